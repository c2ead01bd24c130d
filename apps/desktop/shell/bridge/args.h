// Reading one command's arguments from the page's JSON object. Each reader
// fails with the text the page gets for an argument that cannot be had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"

namespace desktop::bridge::args {

template <class T>
using Arg = orvane::errors::Result<T>;

// A JSON string under the key.
Arg<std::string> Text(std::string_view command, const nlohmann::json& args, std::string_view key);
// A JSON string, or no value for null and for a missing key.
Arg<std::optional<std::string>> OptionalText(std::string_view command, const nlohmann::json& args,
                                             std::string_view key);
// A JSON integer from 0 to 65535.
Arg<uint16_t> Port(std::string_view command, const nlohmann::json& args, std::string_view key);
// The value under the key, whatever it is; fails when the key is missing.
Arg<const nlohmann::json*> Value(std::string_view command, const nlohmann::json& args, std::string_view key);

// Fails unless the arguments are one JSON object, as every command's and
// service's are.
orvane::errors::Result<void> Object(std::string_view command, const nlohmann::json& args);

// The failure text of an argument: its key, the command and why.
std::string Invalid(std::string_view command, std::string_view key, std::string_view why);

// What a parsed JSON value is, in the words of the record reader's messages:
// "null", "boolean `true`", "integer `5`", "floating point `5.5`",
// "string \"x\"", "sequence", "map".
std::string Unexpected(const nlohmann::json& value);

}  // namespace desktop::bridge::args
