// The fixed description of orvane-desktop that the framework is built from:
// its identity, window "main", its page, its plug-ins' settings and the
// capability that says which framework services the page may call. Every
// value is a constant of the build; nothing changes it once made.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/pages/pages.h"
#include "pkg/errors/errors.h"

namespace desktop::manifest {

inline constexpr std::string_view kProductName = "Orvane";
inline constexpr std::string_view kVersion = "0.4.7";
inline constexpr std::string_view kProgramName = "orvane-desktop";

// The page origin: one fixed host of our own scheme.
inline constexpr std::string_view kScheme = "orvane";
inline constexpr std::string_view kOrigin = "orvane://localhost";

struct WindowRecord {
  std::string label = "main";
  std::string title = "Orvane";
  std::string page = "index.html";  // opened as the origin's root
  int width = 720, height = 500;
  int min_width = 560, min_height = 400;
  bool resizable = true, decorated = true, visible = true, focus = true, skip_taskbar = false;
};

// Which framework operations ("service:operation") the page of a window
// may call. Read-only once made; any thread.
class Capability {
 public:
  Capability(std::string window, std::set<std::string, std::less<>> allowed)
      : window_(std::move(window)), allowed_(std::move(allowed)) {}
  // Fails, with the text the page gets, unless the operation is allowed for
  // the window's label and the call came from the program's own page.
  orvane::errors::Result<void> Check(std::string_view window, bool own_page, std::string_view operation) const;
  const std::set<std::string, std::less<>>& Allowed() const { return allowed_; }

 private:
  std::string window_;
  std::set<std::string, std::less<>> allowed_;
};

// The capability of window "main", its grants resolved: each set replaced
// by its members until only operations remain.
Capability MainWindowCapability();

struct DesktopManifest {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier;
  WindowRecord window;
  const pages::PageTable* pages = nullptr;
  // The shell plug-in may open addresses (only those IsOpenableAddress
  // accepts).
  bool shell_open = true;
  // The updater's one endpoint, with {{target}}, {{arch}} and
  // {{current_version}} to fill.
  std::string update_endpoint;
  Capability capability = MainWindowCapability();
};

// The manifest over the built page's table. Reads and writes nothing else.
DesktopManifest GeneratedContext(const pages::PageTable& pages);

// Whether the shell's open service may open the address: "mailto:",
// "tel:", "http://" or "https://", then a word character (a letter of any
// script, a digit or "_"), then at least one more character that is not a
// line end.
bool IsOpenableAddress(std::string_view address);

// The endpoint template filled for this program.
std::string FillEndpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                         std::string_view version);

// What an update check's answer means: null for "no update" (204, or a
// release not newer than `current`), else the update's descriptor
// {version, currentVersion, date, body}. Fails for a status outside
// 200..299 and for a body that is no release record.
orvane::errors::Result<nlohmann::json> ReadUpdateAnswer(int status, std::string_view body, std::string_view current);

}  // namespace desktop::manifest
