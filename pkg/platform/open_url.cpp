#include <gio/gio.h>

#include "pkg/platform/platform.h"

namespace orvane::platform {

errors::Result<void> OpenURL(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "no handler for the address";
  if (error != nullptr) g_error_free(error);
  return errors::Fail(message);
}

}  // namespace orvane::platform
