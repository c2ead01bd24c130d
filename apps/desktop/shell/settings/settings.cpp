#include "apps/desktop/shell/settings/settings.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pkg/fsutil/fsutil.h"
#include "pkg/platform/platform.h"
#include "pkg/strfmt/strfmt.h"

namespace desktop::records {

template <>
const RecordSchema& SchemaOf<settings::AppSettings>() {
  using R = settings::AppSettings;
  static const RecordSchema s{
      "AppSettings",
      {Field<&R::gateway_url>("gateway_url", Presence::kRequired),
       Field<&R::notifications_enabled>("notifications_enabled", Presence::kRequired),
       Field<&R::start_on_login>("start_on_login", Presence::kRequired)}};
  return s;
}

}  // namespace desktop::records

namespace desktop::settings {

namespace {

using orvane::errors::Result;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string FilePath(const std::string& dir) { return orvane::fsutil::Join({dir, kFileName}); }

}  // namespace

std::string AppDataDir() {
  std::string base = orvane::platform::RoamingAppDataDir();
  if (base.empty()) return "";
  return orvane::fsutil::Join({base, kAppIdentifier});
}

AppSettings DefaultSettings() { return AppSettings{}; }

AppSettings LoadSettings(const std::string& dir) {
  AppSettings s = DefaultSettings();
  if (auto text = orvane::fsutil::ReadFile(FilePath(dir)); text && orvane::strfmt::ValidUTF8(*text)) {
    // Editors that save UTF-8 with a byte-order mark put one in front; it is
    // no part of the settings.
    std::string_view body = *text;
    if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (auto read = records::ReadFromText<AppSettings>(body)) s = std::move(*read);
  }
  const char* env = std::getenv(kGatewayURLEnv);
  if (env != nullptr && *env != '\0' && orvane::strfmt::ValidUTF8(env)) s.gateway_url = env;
  return s;
}

Result<void> SaveSettingsFile(const std::string& dir, const AppSettings& s) {
  TRY(orvane::fsutil::MkdirAll(dir, 0755));
  std::string text = records::WriteIndented(records::SchemaOf<AppSettings>(), &s);
  TRY(orvane::fsutil::WriteFile(FilePath(dir), text, 0644));
  return {};
}

Result<AppSettings> ReadSettingsArgument(const nlohmann::json& value) {
  return records::ReadFromValue<AppSettings>(value);
}

Result<AppSettings> ReadAppSettings(const nlohmann::json& object) {
  return records::ReadFromValue<AppSettings>(object);
}

Result<AppSettings> ReadAppSettingsArray(const nlohmann::json& array) {
  return records::ReadFromValue<AppSettings>(array);
}

std::string WriteAppSettings(const AppSettings& s) { return records::Write(s); }

}  // namespace desktop::settings
