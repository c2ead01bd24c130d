/*
 * Loads, checks and rewrites one small YAML file of settings kept under the user's home. Reading
 * goes from the path through the YAML parser to apply, which lays the known keys over a
 * default-built struct; writing goes back through encode, which leaves empty values out. Load,
 * Save and Locked each begin at Path, so the ownership check is repeated for each of them. The
 * functions that change a setting load the file again inside Locked and save before the lock is
 * released, and skip the save when nothing changed.
 */
#include "cmd/quillet/internal/settings/settings.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "pkg/contract/documents.h"
#include "pkg/filelock/filelock.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"
#include "pkg/uuid/uuid.h"

namespace quillet::settings {
namespace {

using orvane::errors::Error;
using orvane::errors::Fail;
using orvane::errors::Result;
using orvane::errors::Wrap;
using orvane::strfmt::Sprintf;

// apply and encode share these names, so a key that is written is a key that is read back.
constexpr std::string_view kProxyPort = "proxy_port";
constexpr std::string_view kConfiguredClients = "configured_clients";
constexpr std::string_view kDeviceID = "device_id";

// A parser's complaint, placed at the line and column where it arose.
Error at(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null()) return Error(std::string(what));
  return Error(Sprintf("line %d, column %d: %s", mark.line + 1, mark.column + 1, what));
}

// An integer in YAML's core-schema forms: decimal with an optional sign,
// 0x hexadecimal, 0o octal. Quoted scalars are texts, not numbers. One too
// large for an int reads as INT_MAX or INT_MIN, which no range admits.
Result<int> readInt(const YAML::Node& n, std::string_view key) {
  auto refuse = [&] {
    std::string shown = n.IsScalar() ? Sprintf("%q", n.Scalar()) : std::string("a collection");
    return Fail(at(n.Mark(), Sprintf("%s: cannot read %s as an integer", key, shown)));
  };
  // yaml-cpp tags a plain scalar "?" and a quoted one "!", so "8080" in quotes is refused here,
  // while an explicit !!int is let through.
  if (!n.IsScalar() || (n.Tag() != "?" && n.Tag() != "tag:yaml.org,2002:int")) return refuse();
  std::string_view text = n.Scalar();
  int base = 10;
  bool negative = false;
  if (text.starts_with("0x") || text.starts_with("0o")) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  } else if (text.starts_with('+') || text.starts_with('-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only one sign may stand before the digits, and none after 0x or 0o: "+-5" leaves "-5" here and
  // is refused, as is a bare "+" or "0x", which leaves nothing.
  if (text.empty() || text[0] == '+' || text[0] == '-') return refuse();
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Overflow is let past for now, because from_chars still moves end beyond all the digits. The
  // next check can then tell a number that is merely too large from one with other characters
  // after it, such as "80.5".
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return refuse();
  if (end != text.data() + text.size()) return refuse();
  // The negative side reaches one further: 2147483648 fits only with a minus sign, as INT_MIN.
  const unsigned long long limit = static_cast<unsigned long long>(INT_MAX) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) return negative ? INT_MIN : INT_MAX;
  // Negated in the wider type, since 2147483648 does not fit an int before its sign is applied.
  long long v = static_cast<long long>(magnitude);
  return static_cast<int>(negative ? -v : v);
}

Result<std::string> readText(const YAML::Node& n, std::string_view key) {
  // A null is not a scalar to yaml-cpp, so a list item "~" is refused; a bare 42 is accepted as
  // the text "42".
  if (!n.IsScalar()) return Fail(at(n.Mark(), Sprintf("%s: expected a text", key)));
  return n.Scalar();
}

// Applies the keys of the document's top-level mapping over s.
Result<void> apply(const YAML::Node& root, Settings& s) {
  if (root.IsNull()) return {};  // empty, or only comments
  if (!root.IsMap()) return Fail(at(root.Mark(), "the document is not a mapping"));
  bool seen[3] = {false, false, false};
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    int slot = key == kProxyPort ? 0 : key == kConfiguredClients ? 1 : key == kDeviceID ? 2 : -1;
    // Unknown keys are passed over without an error. encode writes only the three known ones, so a
    // later Save does not carry the others over.
    if (slot < 0) continue;
    // Tested before the null check below, so a repeated key fails even when one of its values is
    // empty.
    if (seen[slot]) return Fail(at(kv.first.Mark(), Sprintf("key %q given twice", key)));
    seen[slot] = true;
    if (v.IsNull()) continue;  // "key:" or "key: ~" keeps the default
    switch (slot) {
      case 0:
        s.proxy_port = TRY(readInt(v, key));
        break;
      case 1:
        if (!v.IsSequence()) return Fail(at(v.Mark(), Sprintf("%s: expected a list of texts", key)));
        s.configured_clients.clear();
        for (const auto& item : v) s.configured_clients.push_back(TRY(readText(item, key)));
        // Set for an empty list too: this is what tells "configured_clients: []" from a file
        // without the key.
        s.has_configured_clients = true;
        break;
      default:
        s.device_id = TRY(readText(v, key));
    }
  }
  return {};
}

Result<Settings> parse(const std::string& text) {
  Settings s;
  try {
    TRY(apply(YAML::Load(text), s));
  } catch (const YAML::Exception& e) {
    // e.msg is the bare complaint; e.what() already has the position worked into it, which at()
    // would then repeat.
    return Fail(at(e.mark, e.msg));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return s;
}

Result<std::string> encode(const Settings& s) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << std::string(kProxyPort) << YAML::Value << s.proxy_port;
  // has_configured_clients plays no part here: an empty list is not written, and so reads back as
  // an absent key.
  if (!s.configured_clients.empty()) {
    out << YAML::Key << std::string(kConfiguredClients) << YAML::Value << YAML::BeginSeq;
    for (const auto& c : s.configured_clients) out << c;
    out << YAML::EndSeq;
  }
  if (!s.device_id.empty()) out << YAML::Key << std::string(kDeviceID) << YAML::Value << s.device_id;
  out << YAML::EndMap;
  if (!out.good()) return Fail(out.GetLastError());
  return std::string(out.c_str(), out.size()) + "\n";
}

}  // namespace

std::string Settings::ListenAddr() const { return Sprintf("127.0.0.1:%d", proxy_port); }

std::string Settings::ProxyURL() const { return Sprintf("http://127.0.0.1:%d", proxy_port); }

void Settings::WriteJSON(orvane::json::Writer& w) const {
  // Relies on a port within 1..65535, as Load returns it; the cast would turn 70000 into 4464.
  orvane::contract::SettingsDocument doc{{static_cast<uint16_t>(proxy_port)}, std::nullopt, device_id};
  // A client added in memory does not set the flag, so a list with entries counts as present by
  // itself.
  if (has_configured_clients || !configured_clients.empty()) doc.configured_clients = configured_clients;
  doc.WriteJSON(w);
}

Result<std::string> Path() {
  std::string home = TRY_CTX(orvane::platform::HomeDir(), "home directory");
  std::string path = orvane::fsutil::Join({home, ".quillet", "settings.yaml"});
  TRY(orvane::fsutil::CheckOwnFile(path));
  return path;
}

Result<Settings> Load() {
  std::string path = TRY(Path());
  auto data = orvane::fsutil::ReadFile(path, 0, 0, orvane::fsutil::kMaxOwnFileSize);
  if (!data) {
    // Only a missing file means defaults. Were other read errors treated alike, the next change
    // would save defaults over settings that merely could not be read.
    if (data.error().Is(orvane::errors::kNotExist)) return Settings{};
    return Fail(Wrap(std::move(data).error(), "read settings"));
  }
  Settings s = TRY_CTX(parse(*data), "parse settings");
  // Also catches the INT_MAX and INT_MIN that readInt gives for oversized numbers. The file keeps
  // its own value until the next Save.
  if (s.proxy_port < 1 || s.proxy_port > 65535) s.proxy_port = kDefaultProxyPort;
  return s;
}

Result<void> Save(const Settings& s) {
  std::string path = TRY(Path());
  TRY_CTX(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), 0700), "create settings dir");
  // Encoded in full before the file is touched, so a failure here leaves the old settings in
  // place.
  std::string text = TRY_CTX(encode(s), "marshal settings");
  TRY_CTX(orvane::fsutil::WriteFile(path, text, 0600), "write settings");
  return {};
}

Result<void> Locked(const std::function<Result<void>()>& fn) {
  std::string path = TRY(Path());
  TRY_CTX(orvane::fsutil::MkdirAll(orvane::fsutil::Dir(path), 0700), "create settings dir");
  // Path has checked only the settings file; the lock file beside it needs a check of its own
  // before it is opened.
  TRY_CTX(orvane::fsutil::CheckOwnFile(path + ".lock"), "lock settings");
  auto lock = TRY_CTX(orvane::filelock::FileLock::Open(path + ".lock"), "lock settings");
  TRY_CTX(lock.Lock(), "lock settings");
  return fn();
}

Result<void> RecordConfiguredClient(const std::string& key) {
  return Locked([&]() -> Result<void> {
    Settings s = TRY(Load());
    // A linear search, because a list edited by hand need not be sorted.
    if (std::ranges::find(s.configured_clients, key) != s.configured_clients.end()) return {};
    s.configured_clients.push_back(key);
    std::ranges::sort(s.configured_clients);  // std::string compares bytes as unsigned
    return Save(s);
  });
}

Result<void> ForgetConfiguredClient(const std::string& key) {
  return Locked([&]() -> Result<void> {
    Settings s = TRY(Load());
    if (std::erase(s.configured_clients, key) == 0) return {};
    return Save(s);
  });
}

Result<std::string> EnsureDeviceID() {
  // Once made, the id never changes: reading it needs no lock.
  Settings s = TRY(Load());
  if (!s.device_id.empty()) return s.device_id;
  auto make = [&]() -> Result<void> {
    // Read again under the lock: another process may have saved an id, or changed other settings,
    // since the first read. s is captured by reference, so whichever id wins is the one returned
    // below.
    s = TRY(Load());
    if (!s.device_id.empty()) return {};
    s.device_id = TRY_CTX(orvane::uuid::NewV4(), "generate device id");
    return Save(s);
  };
  TRY(Locked(make));
  return s.device_id;
}

}  // namespace quillet::settings
