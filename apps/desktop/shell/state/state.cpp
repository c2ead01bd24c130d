/*
 * Each call allocates three new cells, so copies of one returned record share their cells while
 * separate calls share nothing.
 */
#include "apps/desktop/shell/state/state.h"

#include <utility>

namespace desktop {

AppState NewAppState(::desktop::settings::AppSettings settings) {
  return AppState{
      std::make_shared<Cell<std::optional<::desktop::records::ScanResult>>>(),
      std::make_shared<Cell<::desktop::settings::AppSettings>>(std::move(settings)),
      std::make_shared<Cell<ProxyState>>(),
  };
}

}  // namespace desktop
