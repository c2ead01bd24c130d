#include "apps/desktop/shell/settings/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/fsutil/fsutil.h"
#include "pkg/jsonc/jsonc.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::settings {

namespace {

using orvane::errors::Result;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string FilePath(const std::string& dir) { return orvane::fsutil::Join({dir, kFileName}); }

// The mode of a new settings file.
constexpr mode_t kNewFileMode = 0644;

bool IsRecordKey(std::string_view name) {
  for (const orvane::contract::FieldSpec& f : orvane::contract::SchemaOf<AppSettings>().fields)
    if (f.key == name) return true;
  return false;
}

// The file's text without a leading byte-order mark; nothing when it cannot
// be read as UTF-8.
std::optional<std::string> ReadText(const std::string& path) {
  auto text = orvane::fsutil::ReadFile(path);
  if (!text || !orvane::strfmt::ValidUTF8(*text)) return std::nullopt;
  // Editors that save UTF-8 with a byte-order mark put one in front; it is
  // no part of the settings.
  if (std::string_view(*text).starts_with(kByteOrderMark)) text->erase(0, kByteOrderMark.size());
  return std::move(*text);
}

// The members of the file's object that are none of the record's keys, each
// as `"key": value` written as the file has it (the last of a repeated key,
// as readers take it), in the file's order; none when it holds no object.
std::vector<std::string> OtherMembers(const std::string& path) {
  std::vector<std::string> kept;
  auto text = ReadText(path);
  if (!text) return kept;
  auto doc = orvane::jsonc::Parse(*text, orvane::jsonc::Dialect::kStrict);
  if (!doc || !doc->IsObject()) return kept;
  auto slice = [&](orvane::jsonc::Span s) { return std::string_view(*text).substr(s.begin, s.end - s.begin); };
  for (const orvane::jsonc::Member& m : doc->members) {
    if (IsRecordKey(m.name) || doc->Find(m.name) != &m) continue;
    kept.push_back(std::string(slice(m.key)) + ": " + std::string(slice(m.value)));
  }
  return kept;
}

}  // namespace

std::string AppDataDir() {
  std::string base = orvane::platform::RoamingAppDataDir();
  if (base.empty()) return "";
  return orvane::fsutil::Join({base, kAppIdentifier});
}

AppSettings DefaultSettings() { return AppSettings{}; }

AppSettings LoadSettings(const std::string& dir) {
  AppSettings s = DefaultSettings();
  // A save that a kill cut off left its temporary beside the file.
  orvane::fsutil::RemoveStaleTemporaries(FilePath(dir));
  if (auto text = ReadText(FilePath(dir))) {
    if (auto read = orvane::contract::ReadFromText<AppSettings>(*text)) s = std::move(*read);
  }
  const char* env = std::getenv(kGatewayURLEnv);
  if (env != nullptr && *env != '\0' && orvane::strfmt::ValidUTF8(env)) s.gateway_url = env;
  return s;
}

Result<void> SaveSettingsFile(const std::string& dir, const AppSettings& s) {
  TRY(orvane::fsutil::MkdirAll(dir, 0755));
  const std::string path = FilePath(dir);
  std::string text = orvane::contract::WriteIndented(orvane::contract::SchemaOf<AppSettings>(), &s);
  // What the file holds beyond the record (set by another version or by
  // hand) stays, after the record's keys.
  if (std::vector<std::string> others = OtherMembers(path); !others.empty()) {
    text.erase(text.size() - 2);  // "\n}"
    for (const std::string& m : others) text += ",\n  " + m;
    text += "\n}";
  }
  // An existing file keeps its mode: one the user has narrowed stays so.
  mode_t mode = kNewFileMode;
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
  TRY(orvane::fsutil::WriteFile(path, text, mode));
  return {};
}

Result<AppSettings> ReadSettingsArgument(const nlohmann::json& value) {
  return orvane::contract::ReadFromValue<AppSettings>(value);
}

Result<AppSettings> ReadAppSettings(const nlohmann::json& object) {
  return orvane::contract::ReadFromValue<AppSettings>(object);
}

Result<AppSettings> ReadAppSettingsArray(const nlohmann::json& array) {
  return orvane::contract::ReadFromValue<AppSettings>(array);
}

std::string WriteAppSettings(const AppSettings& s) { return orvane::contract::Write(s); }

}  // namespace desktop::settings
