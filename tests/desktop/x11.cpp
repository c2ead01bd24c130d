/*
 * Finds a window by its title, then reads its state, asks it to close or gives it the keyboard
 * focus. Each entry point opens its own display connection and closes it before returning, so no
 * Display or Window outlives a call. A display that cannot be opened gives the same result as a
 * missing window.
 */
#include "tests/desktop/x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace desktop::e2e {
namespace {

// Searches depth first, a window before its children, and returns the first whose title matches
// exactly, or 0.
Window find(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

XWindowState WindowState(const std::string& title) {
  XWindowState s;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return s;
  if (Window w = find(d, DefaultRootWindow(d), title)) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, w, &a)) {
      // IsViewable also needs every ancestor mapped, so a mapped window inside an unmapped parent
      // reports mapped = false.
      s = {true, a.map_state == IsViewable, a.width, a.height};
    }
  }
  XCloseDisplay(d);
  return s;
}

bool RequestClose(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Window w = find(d, DefaultRootWindow(d), title);
  if (w != 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, even where a long has 64 bits.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

bool SetInputFocus(const std::string& title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  Window w = title.empty() ? None : find(d, DefaultRootWindow(d), title);
  if (w != None || title.empty()) {
    // Focus that falls back to no window when ours goes, and never to the
    // window under the pointer.
    XSetInputFocus(d, w, RevertToNone, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return w != None || title.empty();
}

}  // namespace desktop::e2e
