/*
 * Looks up single arguments in a command's JSON object and turns one that is absent, of the wrong
 * kind or out of range into a failure text naming the key and the command. The typed readers share
 * one path: a lookup that yields a pointer into the caller's JSON, a check of the value's type,
 * then a copy out or a text built from Invalid and Unexpected. Object is the separate check on the
 * arguments as a whole, whose text has no key to name. The readers do not call it.
 */
#include "apps/desktop/shell/bridge/args.h"

#include "pkg/strfmt/strfmt.h"

namespace desktop::bridge::args {
namespace {

const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  // For an array or a string this makes the readers say the key is missing; Object has to run
  // first to get the text about the wrong type.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view command, std::string_view key) {
  return Invalid(command, key, orvane::strfmt::Sprintf("command %s missing required key %s", command, key));
}

std::string wrongType(std::string_view command, std::string_view key, const nlohmann::json& v,
                      std::string_view expected) {
  return Invalid(command, key, orvane::strfmt::Sprintf("invalid type: %s, expected %s", Unexpected(v), expected));
}

}  // namespace

std::string Invalid(std::string_view command, std::string_view key, std::string_view why) {
  return orvane::strfmt::Sprintf("invalid args `%s` for command `%s`: %s", key, command, why);
}

std::string Unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return orvane::strfmt::Sprintf("boolean `%t`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return orvane::strfmt::Sprintf("integer `%d`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return orvane::strfmt::Sprintf("integer `%d`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string text = orvane::strfmt::FormatFloat(v.get<double>());
      // A whole number gets a fraction so that it does not read like an integer: "5" becomes
      // "5.0", while "5.5" or a text with an exponent stays as it is.
      if (text.find_first_of(".eEIN") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case nlohmann::json::value_t::string:
      return "string " + orvane::strfmt::Quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

orvane::errors::Result<void> Object(std::string_view command, const nlohmann::json& args) {
  if (args.is_object()) return {};
  return orvane::errors::Fail(orvane::strfmt::Sprintf("invalid args for command `%s`: invalid type: %s, expected a map",
                                                      command, Unexpected(args)));
}

Arg<std::string> Text(std::string_view command, const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (v == nullptr) return orvane::errors::Fail(missing(command, key));
  if (!v->is_string()) return orvane::errors::Fail(wrongType(command, key, *v, "a string"));
  return v->get<std::string>();
}

Arg<std::optional<std::string>> OptionalText(std::string_view command, const nlohmann::json& args,
                                             std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return orvane::errors::Fail(wrongType(command, key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Arg<uint16_t> Port(std::string_view command, const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (v == nullptr) return orvane::errors::Fail(missing(command, key));
  if (v->is_number_unsigned() || v->is_number_integer()) {
    // The range is checked before the cast, which would turn 65536 into 0. Signed and unsigned
    // numbers are each compared in their own type.
    bool in_range = v->is_number_unsigned() ? v->get<uint64_t>() <= 65535
                                            : v->get<int64_t>() >= 0 && v->get<int64_t>() <= 65535;
    if (in_range) return static_cast<uint16_t>(v->get<uint64_t>());
    return orvane::errors::Fail(
        Invalid(command, key, orvane::strfmt::Sprintf("invalid value: %s, expected u16", Unexpected(*v))));
  }
  // A float ends up here even when its value is whole: 80.0 is refused for its type, not for its
  // value.
  return orvane::errors::Fail(wrongType(command, key, *v, "u16"));
}

Arg<const nlohmann::json*> Value(std::string_view command, const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find(args, key);
  if (v == nullptr) return orvane::errors::Fail(missing(command, key));
  // The pointer leads into args and is good only while args lives unchanged.
  return v;
}

}  // namespace desktop::bridge::args
