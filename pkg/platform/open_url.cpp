#include <gio/gio.h>

#include "pkg/dynlib/dynlib.h"
#include "pkg/platform/platform.h"

namespace orvane::platform {
namespace {

// GIO is loaded when a URL is first opened, not at start-up.
#define GIO_FUNCTIONS(X) X(g_app_info_launch_default_for_uri) X(g_error_free)

struct GioApi {
  GIO_FUNCTIONS(ORVANE_DYNLIB_POINTER)
};

errors::Result<GioApi> bindGio(const dynlib::Library& lib) {
  GioApi table;
  GIO_FUNCTIONS(ORVANE_DYNLIB_BIND)
  return table;
}

const errors::Result<GioApi>& gio() {
  static const errors::Result<GioApi> api = [] {
    static const dynlib::Library lib("libgio-2.0.so.0");
    return bindGio(lib);
  }();
  return api;
}

}  // namespace

errors::Result<void> OpenURL(const std::string& url) {
  if (!gio()) return errors::Fail(errors::Wrap(gio().error(), "no desktop to open the address with"));
  GError* error = nullptr;
  if (gio()->g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "no handler for the address";
  if (error != nullptr) gio()->g_error_free(error);
  return errors::Fail(message);
}

}  // namespace orvane::platform
