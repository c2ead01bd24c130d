// The page's module of the declarations: the records' types, the client
// ids, the shell's command map and the built-in addresses, as TypeScript.
// The page keeps this text checked in; a test fails when it differs.
#pragma once

#include <string>

#include "pkg/contract/record_table.h"

namespace orvane::contract {

// The module's whole text; the same declarations always give the same text.
std::string PageModule();

// One record's interface: a field per key in declaration order, a list of
// texts as string[], a field that may be null as `T | null`.
std::string Interface(const RecordSchema& schema);

}  // namespace orvane::contract
