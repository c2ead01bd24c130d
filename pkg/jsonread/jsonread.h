// Reading the JSON replies of the organisation's services into records:
// members read by name, each of the expected kind when present; a missing
// or null member leaves the field as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"

namespace orvane::jsonread {

// The text as one JSON object; fails with the parser's message (one that
// says where, also for nesting deeper than jsonc::kMaxDepth), or "not a JSON
// object".
errors::Result<nlohmann::json> Object(std::string_view text);

// True when the member is present and not null.
bool Has(const nlohmann::json& object, std::string_view key);

// Each reads the member into out when it is present and not null, and fails
// with "<key> is not a text" (a whole number, a number, true or false) when
// it is of another kind.
errors::Result<void> Text(const nlohmann::json& object, std::string_view key, std::string& out);
errors::Result<void> Int(const nlohmann::json& object, std::string_view key, int64_t& out);
errors::Result<void> Number(const nlohmann::json& object, std::string_view key, double& out);
errors::Result<void> Bool(const nlohmann::json& object, std::string_view key, bool& out);

}  // namespace orvane::jsonread
