// What the shell's logic asks of the desktop framework: the application
// handle (events to the page, the tray's and its menu's texts, the state
// store, the application-data folder, opening an address, window "main",
// exit) and the reply to one call of the page. The framework over GTK and
// WebKitGTK implements it; the tests use RecordingApp
// (framework/framework_testing.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "pkg/errors/errors.h"

namespace desktop::framework {

// The application's shared values, at most one per type. Any thread.
class StateStore {
 public:
  // Keeps the value under its type; when one of that type is there already,
  // the new one is dropped and false returned.
  template <class T>
  bool Manage(std::shared_ptr<T> value) {
    return put(std::type_index(typeid(T)), std::move(value));
  }
  // The value of that type, or null when none was handed over.
  template <class T>
  std::shared_ptr<T> Get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }

 private:
  bool put(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// One entry of the tray's menu: a separator, or an entry with its id and
// text, whether it can be chosen and its accelerator in the framework's
// notation ("CmdOrCtrl+Q"; empty for none).
struct MenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;
};

// The tray icon as the shell wants it; the picture is the framework's own.
struct TraySpec {
  std::string id;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  bool menu_on_left_click = false;
  bool icon_as_template = false;
  // Called on the main thread with the id of each entry chosen.
  std::function<void(std::string_view entry_id)> on_menu;
};

// The answer to one call of the page. The shell calls exactly one of its
// methods once, from any thread; the framework hands the answer to the page
// on its own thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // The value, as JSON text.
  virtual void Resolve(std::string json) = 0;
  // The failure, as the text the page shows.
  virtual void Reject(std::string text) = 0;
};

// The application handle. Each method says which thread may call it.
class App {
 public:
  virtual ~App() = default;

  // Any thread. Sends the event with its payload (JSON text) to every page;
  // delivered later, on the framework's thread.
  virtual orvane::errors::Result<void> Emit(std::string_view event, std::string payload_json) = 0;

  // Any thread.
  virtual StateStore& State() = 0;

  // The application-data folder: the roaming application-data folder joined
  // with the application's identifier; not created. Any thread.
  virtual orvane::errors::Result<std::string> AppDataDir() = 0;

  // Opens the address with the system's handler for it. Any thread.
  virtual orvane::errors::Result<void> OpenURL(const std::string& url) = 0;

  // Main thread; once. Makes the tray icon with its menu.
  virtual orvane::errors::Result<void> CreateTray(TraySpec spec) = 0;
  // Any thread. Fail when the tray or the entry does not exist; applied on
  // the framework's thread.
  virtual orvane::errors::Result<void> SetTrayTooltip(std::string_view tray_id, std::string text) = 0;
  virtual orvane::errors::Result<void> SetMenuEntryText(std::string_view entry_id, std::string text) = 0;

  // Window "main" and any other window, by label. Main thread.
  virtual bool HasWindow(std::string_view label) = 0;
  virtual orvane::errors::Result<bool> IsWindowVisible(std::string_view label) = 0;
  virtual orvane::errors::Result<bool> IsWindowFocused(std::string_view label) = 0;
  virtual orvane::errors::Result<void> ShowWindow(std::string_view label) = 0;
  virtual orvane::errors::Result<void> HideWindow(std::string_view label) = 0;
  virtual orvane::errors::Result<void> UnminimizeWindow(std::string_view label) = 0;
  virtual orvane::errors::Result<void> FocusWindow(std::string_view label) = 0;

  // Main thread. Asks the framework to end the program with the code; its
  // exit events follow.
  virtual void Exit(int code) = 0;
};

}  // namespace desktop::framework
