/*
 * Plays the tray's side of a desktop session for a test, then reads and clicks the program's tray
 * menu over D-Bus. The constructor exports a watcher object, asks for its bus name and starts a
 * thread that answers calls; a registering item leaves its address in the shared State. The test
 * waits for that address with WaitItem before it asks for properties or the menu. Those requests
 * run on the caller's thread, and each takes a copy of the address under the mutex first.
 */
#include "tests/desktop/tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

namespace desktop::e2e {
namespace {

// GDBus checks incoming calls against this description, so the method handler can unpack its one
// string argument without testing the type.
const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// How a host shows a menu label: "__" is one underscore, a lone one marks
// the mnemonic and is not shown.
std::string shownLabel(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_') {
      // The pair is taken as one, so "_Save__as" becomes "Save_as", and "___" gives a single
      // underscore: the first two make it and the third is dropped as a lone one.
      if (i + 1 < label.size() && label[i + 1] == '_') {
        out += '_';
        ++i;
      }
      continue;
    }
    out += label[i];
  }
  return out;
}

}  // namespace

// Null and zero mean that a start-up step was not reached; the destructor relies on this to undo
// only what the constructor did.
struct TrayHost::State {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint owner = 0, object = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  // Both are set under one lock, so a path that is not empty means that the bus name belongs to
  // the same registration.
  std::string item_bus, item_path;  // guarded by mu
};

TrayHost::TrayHost() : s_(std::make_unique<State>()) {
  GError* error = nullptr;
  s_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (s_->bus == nullptr) {
    ADD_FAILURE() << "session bus: " << error->message;
    g_error_free(error);
    return;
  }
  s_->info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The handlers capture nothing, as GDBus takes plain function pointers; they reach the State
  // through the user data given at registration.
  static const GDBusInterfaceVTable vtable = {
      // Method calls.
      +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
          GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* st = static_cast<State*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // Handlers run on the loop's thread while the test reads from its own. A later
          // registration replaces the earlier one.
          std::lock_guard lock(st->mu);
          // The item names either its bus name or its object path.
          if (service[0] == '/') {
            // A path alone does not say who owns it, so the caller's unique name completes it:
            // "/a/b" from ":1.7" is stored as ":1.7" and "/a/b".
            st->item_bus = sender;
            st->item_path = service;
          } else {
            st->item_bus = service;
            st->item_path = "/StatusNotifierItem";
          }
          st->cv.notify_all();
        }
        g_dbus_method_invocation_return_value(call, nullptr);
      },
      // Properties.
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
          gpointer data) -> GVariant* {
        auto* st = static_cast<State*>(data);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        std::lock_guard lock(st->mu);
        // With no item yet the first entry is null and ends the list at once, giving an empty
        // array. The strings are copied into the variant while the lock is still held.
        const gchar* items[] = {st->item_bus.empty() ? nullptr : st->item_bus.c_str(), nullptr};
        return g_variant_new_strv(items, -1);
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the object already there.
  s_->object = g_dbus_connection_register_object(s_->bus, "/StatusNotifierWatcher", s_->info->interfaces[0], &vtable,
                                                 s_.get(), nullptr, &error);
  if (s_->object == 0) {
    ADD_FAILURE() << "register the watcher: " << error->message;
    g_error_free(error);
    return;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      s_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) {
    ADD_FAILURE() << "own the watcher's name: " << error->message;
    g_error_free(error);
    return;
  }
  g_variant_unref(owned);
  // The bus's calls are answered on the context the connection was made
  // in: the default one, run here.
  s_->thread = std::thread([loop = s_->loop] { g_main_loop_run(loop); });
}

TrayHost::~TrayHost() {
  // The thread exists only when the constructor got to its end. It is joined before anything is
  // released, so no handler is still using the State.
  if (s_->thread.joinable()) {
    g_main_loop_quit(s_->loop);
    s_->thread.join();
  }
  if (s_->object) g_dbus_connection_unregister_object(s_->bus, s_->object);
  if (s_->info) g_dbus_node_info_unref(s_->info);
  if (s_->bus) g_object_unref(s_->bus);
  g_main_loop_unref(s_->loop);
}

bool TrayHost::WaitItem() {
  std::unique_lock lock(s_->mu);
  // The wait gives up the mutex, which lets the handler store the address. A registration that
  // came earlier satisfies it at once; false means that the time ran out.
  return s_->cv.wait_for(lock, orvane::testutil::kPatience, [this] { return !s_->item_path.empty(); });
}

std::string TrayHost::Property(const std::string& name) {
  std::string bus, path;
  {
    // The lock ends before the blocking call below: held any longer, it would stall a handler that
    // needs it while the item is being asked.
    std::lock_guard lock(s_->mu);
    bus = s_->item_bus;
    path = s_->item_path;
  }
  GVariant* reply = g_dbus_connection_call_sync(s_->bus, bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties",
                                                "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // A value of any other type gives "", the same as a failed call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::vector<MenuItem> TrayHost::Menu() {
  std::vector<MenuItem> items;
  std::string bus;
  {
    std::lock_guard lock(s_->mu);
    bus = s_->item_bus;
  }
  // Property locks the same mutex, which is not recursive, so the block above has to be closed
  // first.
  const std::string menu = Property("Menu");
  if (menu.empty()) return items;
  const gchar* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      s_->bus, bus.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (reply == nullptr) return items;
  GVariant* root = g_variant_get_child_value(reply, 1);
  // The root is (id, properties, children). Only its direct children are read below, so entries of
  // submenus do not appear in the result.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child arrives boxed in a variant and has to be unwrapped before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &item.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* text = nullptr;
    // "&s" lends a pointer into the reply, so the text is copied into the item before the
    // references are dropped.
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) item.label = shownLabel(text);
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) item.separator = g_strcmp0(text, "separator") == 0;
    // An entry may leave the property out, which counts as enabled.
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) item.enabled = enabled;
    if (GVariant* shortcut = g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
      // A shortcut is a list of key presses, each a list of keys. Only the first press is kept:
      // [["Control", "q"]] becomes "Control+q".
      if (g_variant_n_children(shortcut) > 0) {
        GVariant* keys = g_variant_get_child_value(shortcut, 0);
        for (gsize k = 0; k < g_variant_n_children(keys); ++k) {
          const gchar* key = nullptr;
          g_variant_get_child(keys, k, "&s", &key);
          item.shortcut += (k ? "+" : "") + std::string(key);
        }
        g_variant_unref(keys);
      }
      g_variant_unref(shortcut);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    items.push_back(item);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

bool TrayHost::Click(const std::string& label) {
  // Labels are compared as shown, without mnemonic marks, so "Quit" finds "_Quit". When several
  // entries share a label the last one wins.
  int id = -1;
  for (const auto& item : Menu())
    if (item.label == label) id = item.id;
  if (id < 0) return false;
  std::string bus;
  {
    std::lock_guard lock(s_->mu);
    bus = s_->item_bus;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      s_->bus, bus.c_str(), Property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  // The pointer is only compared here, not read, after its release. True means that the item
  // answered the event, not that the action has finished.
  return reply != nullptr;
}

}  // namespace desktop::e2e
