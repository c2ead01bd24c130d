/*
 * Hands files and URLs to the desktop through GIO functions reached by a table of pointers. The
 * public functions check that the table was bound before using it, and the helpers rely on that
 * check. Showing a file first asks the file manager over the session bus, then falls back to
 * opening the parent folder as a URL.
 */
#include <gio/gio.h>
#include <sys/stat.h>

#include "pkg/dynlib/dynlib.h"
#include "pkg/platform/platform.h"

namespace orvane::platform {
namespace {

// GIO is loaded when a URL or file is first opened, not at start-up.
#define GIO_FUNCTIONS(X)                                                                          \
  X(g_app_info_launch_default_for_uri) X(g_error_free) X(g_filename_to_uri) X(g_free) X(g_bus_get_sync) \
  X(g_dbus_connection_call_sync) X(g_variant_new_strv) X(g_variant_new_string) X(g_variant_new_tuple)  \
  X(g_variant_unref) X(g_object_unref)

struct GioApi {
  GIO_FUNCTIONS(ORVANE_DYNLIB_POINTER)
};

errors::Result<GioApi> bindGio(const dynlib::Library& lib) {
  GioApi table;
  GIO_FUNCTIONS(ORVANE_DYNLIB_BIND)
  return table;
}

const errors::Result<GioApi>& gio() {
  // Initialised once, even with several threads calling. A failure is kept as well, so later calls
  // return the same error without another try. The library object is static too, so it outlives
  // this function as the pointers bound from it must.
  static const errors::Result<GioApi> api = [] {
    static const dynlib::Library lib("libgio-2.0.so.0");
    return bindGio(lib);
  }();
  return api;
}

// The message of a GError, which is then freed; `otherwise` for none.
std::string take(GError* error, const char* otherwise) {
  if (error == nullptr) return otherwise;
  std::string message = error->message;
  gio()->g_error_free(error);
  return message;
}

errors::Result<std::string> fileURI(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = gio()->g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) return errors::Fail(take(error, "not a file name"));
  std::string text = uri;
  // GLib allocated the string, so it goes back through g_free once copied.
  gio()->g_free(uri);
  return text;
}

// Asks the session's file manager to show the item selected.
errors::Result<void> showItem(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = gio()->g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return errors::Fail(take(error, "no session bus"));
  const gchar* uris[] = {uri.c_str()};
  GVariant* args[] = {gio()->g_variant_new_strv(uris, 1), gio()->g_variant_new_string("")};
  // The new variants start with floating references: the tuple takes over its two children and the
  // call takes over the tuple, so none is released here. The wait for an answer is limited to 3000
  // ms.
  GVariant* answer = gio()->g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", gio()->g_variant_new_tuple(args, 2), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  // Released before the answer is checked, so success and failure both drop the reference.
  gio()->g_object_unref(bus);
  if (answer == nullptr) return errors::Fail(take(error, "no file manager"));
  gio()->g_variant_unref(answer);
  return {};
}

}  // namespace

errors::Result<void> ShowFile(const std::string& path) {
  struct stat st;
  // The empty test must come before path[0]. stat follows symbolic links, so a link to a regular
  // file passes.
  if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Fail("not an absolute path to a file: " + path);
  if (!gio()) return errors::Fail(errors::Wrap(gio().error(), "no desktop to show the file with"));
  std::string uri = TRY(fileURI(path));
  if (showItem(uri)) return {};
  // No file manager on the bus: its folder, never the file, which could be
  // a program.
  std::string folder = path.substr(0, path.find_last_of('/'));
  // For "/a.txt" the last slash is at 0 and the cut leaves nothing, so the root is named instead.
  if (folder.empty()) folder = "/";
  return OpenURL(TRY(fileURI(folder)));
}

errors::Result<void> OpenURL(const std::string& url) {
  if (!gio()) return errors::Fail(errors::Wrap(gio().error(), "no desktop to open the address with"));
  GError* error = nullptr;
  if (gio()->g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "no handler for the address";
  if (error != nullptr) gio()->g_error_free(error);
  return errors::Fail(message);
}

}  // namespace orvane::platform
