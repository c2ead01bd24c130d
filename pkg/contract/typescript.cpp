/*
 * Generates the TypeScript module the page compiles against, as one string built from the record
 * tables, the client list and the command table. PageModule appends its sections in a fixed order;
 * Interface turns one table into a declaration, and small helpers spell the types of fields,
 * arguments and replies. Nothing here touches a file, and the output depends only on those
 * declarations, so equal declarations give equal text.
 */
#include "pkg/contract/typescript.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "pkg/contract/addresses.h"
#include "pkg/contract/clients.h"
#include "pkg/contract/commands.h"
#include "pkg/contract/records.h"

namespace orvane::contract {

namespace {

// The number kinds all become number, so width and sign are lost. Lists and nested records are
// named after their own table: the servers of ClientScanResult become DiscoveredServer[].
std::string TypeOf(const FieldSpec& f) {
  switch (f.kind) {
    case FieldKind::kText: return "string";
    case FieldKind::kBool: return "boolean";
    case FieldKind::kU16:
    case FieldKind::kU32:
    case FieldKind::kI64:
    case FieldKind::kF64: return "number";
    case FieldKind::kTexts: return "string[]";
    case FieldKind::kList: return std::string(f.schema().name) + "[]";
    case FieldKind::kRecord: return std::string(f.schema().name);
  }
  return "unknown";
}

// Adds the quotes and escapes nothing, so the text must hold no quote or backslash.
std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

void Records(std::string& out) {
  for (const RecordSchema* schema : AllRecords()) out += "\n" + Interface(*schema);
}

// The result may mention R, the type parameter of ShellCommandTable, so it only makes sense inside
// that interface. A required text under the key "id" gives { id: string }.
std::string ArgsOf(const CommandArg& arg) {
  if (arg.key.empty()) return "None";
  // Any type other than text or port is spelled as the settings record, so a new ArgType needs its
  // own branch.
  std::string type = arg.type == ArgType::kText ? "string" : arg.type == ArgType::kPort ? "number" : "R[\"AppSettings\"]";
  switch (arg.presence) {
    case ArgPresence::kRequired: return "{ " + std::string(arg.key) + ": " + type + " }";
    case ArgPresence::kNullable: return "{ " + std::string(arg.key) + ": " + type + " | null }";
    // The question mark lets the caller leave the key out; the nullable form above demands the key
    // but accepts null.
    case ArgPresence::kOptional: return "{ " + std::string(arg.key) + "?: " + type + " | null }";
  }
  return "None";
}

std::string ReplyOf(const Reply& reply) {
  // Built before the form is known; the null and text forms ignore it, so their record name may be
  // empty.
  std::string record = "R[" + Quoted(reply.record) + "]";
  switch (reply.form) {
    case ReplyForm::kNull: return "null";
    case ReplyForm::kRecord: return record;
    case ReplyForm::kRecordOrNull: return record + " | null";
    case ReplyForm::kListOrNull: return record + "[] | null";
    case ReplyForm::kText: return "unknown";
  }
  return "unknown";
}

// The records the commands name, each once, in the order they are first named.
std::vector<std::string_view> ReplyRecords() {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view name) {
    // A linear search keeps the order of first mention, which a sorted set would lose.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const Command& c : kCommands) {
    // ArgsOf names AppSettings without taking it from the command, so it has to be added by hand
    // or R["AppSettings"] would have no member to refer to.
    if (c.arg.type == ArgType::kSettings) add("AppSettings");
    add(c.reply.record);
  }
  return names;
}

}  // namespace

std::string Interface(const RecordSchema& schema) {
  std::string out = "export interface " + std::string(schema.name) + " {\n";
  for (const FieldSpec& f : schema.fields) {
    // No property gets a question mark, even one whose key may be left out: total_plugins, a
    // defaulted count, is still declared as present.
    out += "  " + std::string(f.key) + ": " + TypeOf(f) + (f.Nullable() ? " | null;" : ";");
    if (f.flags.text == Text::kTime) out += " // an RFC 3339 time";
    out += "\n";
  }
  return out + "}\n";
}

std::string PageModule() {
  std::string out =
      "// The declarations that quillet, the desktop and this page share, written\n"
      "// from pkg/contract by its test (ORVANE_UPDATE_CONTRACT=1 rewrites this\n"
      "// file); edit the declarations, not this file.\n";
  Records(out);
  out += "\n// The nine AI tools, in the order of every scan.\nexport const CLIENT_IDS = [";
  // The separator goes before every element but the first. The word "nine" above is fixed text and
  // doesn't follow the size of kClients.
  for (size_t i = 0; i < kClients.size(); ++i) out += (i ? ", " : "") + Quoted(kClients[i]);
  out += "] as const;\nexport type ClientId = (typeof CLIENT_IDS)[number];\n";
  out += "\nexport const DASHBOARD_URL = " + Quoted(kDashboardURL) + ";\n";
  out += "export const DEFAULT_PLATFORM_API_URL = " + Quoted(kDefaultPlatformAPIURL) + ";\n";
  // An object type without usable keys; ArgsOf returns this name for commands that take no
  // argument, so the two must match.
  out += "\nexport type None = Record<string, never>;\n";
  out +=
      "\n// The records that the commands carry, by name; the page gives each the\n"
      "// type it reads it as.\nexport interface CommandRecords {\n";
  // Each name indexed through R below must be a member here, which is why ReplyRecords walks the
  // same commands.
  for (std::string_view name : ReplyRecords()) out += "  " + std::string(name) + ": unknown;\n";
  out += "}\n";
  out +=
      "\n// The shell's commands: each one's argument object and reply.\n"
      "export interface ShellCommandTable<R extends CommandRecords> {\n";
  for (const Command& c : kCommands) {
    out += "  " + std::string(c.name) + ": { args: " + ArgsOf(c.arg) + "; reply: " + ReplyOf(c.reply) + " };\n";
  }
  out += "}\n";
  return out;
}

}  // namespace orvane::contract
