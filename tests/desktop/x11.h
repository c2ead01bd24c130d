// The program's window as the X server sees it (kept apart from the tests:
// Xlib's macros clash with gtest's names).
#pragma once

#include <string>

namespace desktop::e2e {

struct XWindowState {
  bool found = false;
  bool mapped = false;
  int width = 0, height = 0;
};

// The top-level window titled `title` on $DISPLAY.
XWindowState WindowState(const std::string& title);
// Sends the window manager's close request (WM_DELETE_WINDOW), as the title
// bar's button does; false when there is no such window.
bool RequestClose(const std::string& title);
// Gives the keyboard focus to the top-level window titled `title`, as a
// window manager does when the user picks it, or to no window when the
// title is empty; false when there is no such window.
bool SetInputFocus(const std::string& title);

}  // namespace desktop::e2e
