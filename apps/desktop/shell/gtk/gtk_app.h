// The desktop framework over GTK 3, WebKitGTK and Ayatana AppIndicator:
// the event loop and its run events, window "main" with the page served
// from our own scheme, the page's bridge (carrying the service calls its
// capability grants to the shell's services table), the tray, the state
// store and posting work to the main loop. It holds none of the shell's
// logic: the shell comes in through Hooks and the services table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/manifest/manifest.h"

namespace desktop::gtk {

// The event loop's events, in the order they come: kReady once window
// "main" exists and setup has run; on an exit, kExitRequested and then
// kExit, both before the framework's own clean-up.
enum class RunEvent { kReady, kExitRequested, kExit };

// Events of a window. For kCloseRequested the handler sets *prevent_close
// to keep the window; the others ignore it.
enum class WindowEvent { kCloseRequested, kFocused, kBlurred };

struct Hooks {
  // Runs once, on the main thread, after window "main" exists; an error
  // ends start-up with "Failed to setup app: {}".
  std::function<orvane::errors::Result<void>(framework::App&)> setup;
  // Main thread.
  std::function<void(framework::App&, std::string_view window, WindowEvent event, bool* prevent_close)>
      window_event;
  // Main thread. One of the application's own commands from the page; false
  // when the name is not one of them. Otherwise the reply is answered once.
  std::function<bool(std::string name, nlohmann::json args, std::shared_ptr<framework::Reply> reply)> command;
  // Main thread.
  std::function<void(framework::App&, RunEvent event)> run_event;
  // Any thread: stops quillet serve; the updater calls it once a new
  // version is in place, before it restarts into it.
  std::function<void(framework::App&)> stop_serve;
  // Main thread, once: window "main"'s first page has finished loading (its
  // document, scripts and styles), or failed to. It may come before setup.
  std::function<void(framework::App&)> page_loaded;
};

struct Options {
  // Let WebKit's WebDriver drive window "main".
  bool automation = false;
};

// Sets what WebKit's processes read from the environment as they start,
// once; this process's own script engine keeps its usual options. Main
// thread, before any other thread starts (the environment is not safe to
// change beside threads that read it); Run calls it if it has not run.
void PrepareEnvironment();

// Runs the program on the calling (main) thread until it exits, then ends
// the process with the exit status (background threads that hold the
// application handle end with it). Without a display: a message on
// standard error and status 2. A process restart that was asked for starts
// the program anew once the exit events have run.
[[noreturn]] void Run(const manifest::DesktopManifest& manifest, Hooks hooks, Options options, int argc, char** argv);

// Runs fn on the main loop. Any thread.
void Post(std::function<void()> fn);

}  // namespace desktop::gtk
