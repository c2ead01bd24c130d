// The desktop's one shared record: three cells, each shared by reference
// counting and behind a lock of its own. No operation holds two of the
// locks at once. The record lives until the process ends; it is never
// replaced nor emptied.
#pragma once

#include <memory>
#include <optional>

#include "apps/desktop/shell/records/records.h"
#include "apps/desktop/shell/settings/settings.h"
#include "apps/desktop/shell/state/cell.h"
#include "apps/desktop/shell/state/proxy_state.h"

namespace desktop {

struct AppState {
  // The last audit result; empty until the first audit has stored one.
  std::shared_ptr<Cell<std::optional<::desktop::records::ScanResult>>> latest_scan;
  // The desktop's settings as last loaded or saved.
  std::shared_ptr<Cell<::desktop::settings::AppSettings>> app_settings;
  // The `quillet serve` child, if one was started.
  std::shared_ptr<Cell<ProxyState>> proxy_state;
};

// A state as start-up makes it: no scan, the given settings, no child.
AppState NewAppState(::desktop::settings::AppSettings settings);

}  // namespace desktop
