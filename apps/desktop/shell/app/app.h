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
// to the store and builds the tray. The periodic audit and quillet serve
// start later, each on a thread of its own, so that they do not hold up the
// first screen: once the start's own whoami (see Run) has found someone
// signed in, whose first screen shows the audit; otherwise once the page's
// first check_auth has been answered, or a second after the page's load
// when it has asked none, or a few seconds after the load when the answer
// is late. A failure to start serve is written as "[proxy]
// failed to start: ..." and the program goes on. Fails when the
// application-data folder cannot be named or the tray cannot be built.
orvane::errors::Result<void> SetupApp(framework::App& app);

// A close request of a window hides it instead.
void OnMainWindowEvent(framework::App& app, std::string_view window, gtk::WindowEvent event, bool* prevent_close);

// Stops quillet serve, when AppState is there, and keeps a start that has
// not happened yet from happening. Any thread.
void StopServe(framework::App& app);

// On the exit request and on the exit: ends the short runs under way (none
// starts after it) and StopServe.
void OnRunEvent(framework::App& app, gtk::RunEvent event);

// The program: reads the command line (only "--automation"), starts
// `quillet whoami` on a thread of its own, whose answer is the reply to the
// page's first command when that is check_auth, builds the manifest over
// the page on a thread of its own with an 8 MiB stack, and runs the
// framework. Never returns.
[[noreturn]] void Run(int argc, char** argv, const pages::PageTable& page);

}  // namespace desktop::app
