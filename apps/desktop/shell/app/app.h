// The spine of orvane-desktop: the program's run, the setup that makes the
// shared state and starts the background work, and the handlers that turn
// closing the window into hiding it and stop quillet serve on the way out.
#pragma once

#include <string_view>

#include "apps/desktop/shell/framework/framework.h"
#include "apps/desktop/shell/gtk/gtk_app.h"
#include "apps/desktop/shell/pages/pages.h"

namespace desktop::app {

// Main thread, once the window exists: loads the settings, hands AppState
// to the store, builds the tray, starts the periodic audit and quillet
// serve (a failure of the last is written as "[proxy] failed to start:
// ..." and start-up goes on). Fails when the application-data folder cannot
// be named or the tray cannot be built.
orvane::errors::Result<void> SetupApp(framework::App& app);

// A close request of a window hides it instead.
void OnMainWindowEvent(framework::App& app, std::string_view window, gtk::WindowEvent event, bool* prevent_close);

// On the exit request and on the exit: stops quillet serve, when AppState
// is there.
void OnRunEvent(framework::App& app, gtk::RunEvent event);

// The program: reads the command line (only "--automation"), builds the
// manifest over the page on a thread of its own with an 8 MiB stack, and
// runs the framework. Never returns.
[[noreturn]] void Run(int argc, char** argv, const pages::PageTable& page);

}  // namespace desktop::app
