// The page's module of the declarations: the records' types, the client
// ids, the shell's command map and the built-in addresses, as TypeScript.
// The page keeps this text checked in; a test fails when it differs.
#pragma once

#include <string>

namespace orvane::contract {

// The module's whole text; the same declarations always give the same text.
std::string PageModule();

}  // namespace orvane::contract
