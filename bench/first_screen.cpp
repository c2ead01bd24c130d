/*
 * Follows new top-level windows through X events and reads their pixels until one shows the wanted
 * run of colour. Open connects, finds the damage extension and listens on the root window. Arm
 * then forgets earlier windows, so it has to come before the program starts. WaitForMark drains
 * the event queue, reads each changed window once, then sleeps on the socket until more comes or
 * the deadline passes. The map in State ties these calls together: creation events fill it, and a
 * window gets its damage object only once it is viewable under the right title.
 */
#include "bench/first_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace orvane::bench {
namespace {

// A window that went away between an event and our request is no fault of
// the run: such errors are ignored.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // row by row, 0xRRGGBB
};

// Counts the zero bits below a channel's mask: 0xff00 gives 8. A mask of 0 gives 0 instead of
// looping for ever.
int shiftOf(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

std::optional<Picture> grab(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width <= 0 || a.height <= 0)
    return std::nullopt;
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  Picture p{a.width, a.height, std::vector<std::uint32_t>(static_cast<size_t>(a.width) * a.height)};
  // In this layout the bytes of a pixel lie blue, green, red, so they can be read without a call
  // to XGetPixel for each.
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                      img->green_mask == 0xff00 && img->blue_mask == 0xff;
  const int rs = shiftOf(img->red_mask), gs = shiftOf(img->green_mask), bs = shiftOf(img->blue_mask);
  for (int y = 0; y < a.height; ++y) {
    auto* out = &p.rgb[static_cast<size_t>(y) * a.width];
    if (direct) {
      // Rows are found by bytes_per_line, since the server may pad them.
      const auto* row = reinterpret_cast<const unsigned char*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
      for (int x = 0; x < a.width; ++x)
        out[x] = (row[4 * x + 2] << 16) | (row[4 * x + 1] << 8) | row[4 * x];
    } else {
      for (int x = 0; x < a.width; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        out[x] = (((px & img->red_mask) >> rs) << 16) | (((px & img->green_mask) >> gs) << 8) |
                 ((px & img->blue_mask) >> bs);
      }
    }
  }
  XDestroyImage(img);
  return p;
}

bool shows(const Picture& p, const ScreenMark& mark) {
  for (int y = 0; y < p.height; ++y) {
    const auto* row = &p.rgb[static_cast<size_t>(y) * p.width];
    for (int x = 0; x < p.width;) {
      if (row[x] != mark.rgb) {
        ++x;
        continue;
      }
      int end = x;
      while (end < p.width && row[end] == mark.rgb) ++end;
      // The run is measured to its end before it is judged: with both limits at 280, a row of 720
      // matching pixels is refused, not accepted for its first 280.
      if (end - x >= mark.min_run && end - x <= mark.max_run) return true;
      x = end;
    }
  }
  return false;
}

void writePpm(const Picture& p, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  for (std::uint32_t c : p.rgb) {
    unsigned char px[3] = {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                           static_cast<unsigned char>(c)};
    std::fwrite(px, 1, 3, f);
  }
  std::fclose(f);
}

std::string titleOf(Display* d, Window w) {
  std::string title;
  XTextProperty prop;
  if (XGetWMName(d, w, &prop) && prop.value != nullptr) {
    title.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return title;
}

}  // namespace

struct ScreenWatch::State {
  Display* display = nullptr;
  // The server assigns the extension's event codes, so this base is asked for in Open and added to
  // XDamageNotify when events are told apart.
  int damage_event = 0;
  // Top-level windows made since Arm, and the damage followed on each.
  std::map<Window, Damage> windows;
};

ScreenWatch::ScreenWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenWatch::~ScreenWatch() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

std::unique_ptr<ScreenWatch> ScreenWatch::Open() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "bench_desktop: cannot open the X display\n");
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->display = d;
  int error_base = 0;
  if (!XDamageQueryExtension(d, &state->damage_event, &error_base)) {
    std::fprintf(stderr, "bench_desktop: the X server has no damage extension\n");
    // State does not close its display, and no ScreenWatch exists yet to do it.
    XCloseDisplay(d);
    return nullptr;
  }
  int major = 1, minor = 1;
  XDamageQueryVersion(d, &major, &minor);
  XSetErrorHandler(ignoreErrors);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Waits until the server has taken the event selection, so that a window made after Open returns
  // is reported.
  XSync(d, False);
  return std::unique_ptr<ScreenWatch>(new ScreenWatch(std::move(state)));
}

void ScreenWatch::Arm() {
  Display* d = state_->display;
  for (auto& [w, damage] : state_->windows)
    if (damage != 0) XDamageDestroy(d, damage);
  state_->windows.clear();
  XSync(d, True);  // drops the events of earlier runs
}

std::optional<std::chrono::steady_clock::time_point> ScreenWatch::WaitForMark(
    const std::string& title, const ScreenMark& mark, std::chrono::steady_clock::time_point deadline,
    const std::string& dump) {
  Display* d = state_->display;
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  std::optional<Picture> last;
  // Starts following a window's contents once it is mapped with the title.
  auto follow = [&](Window w) -> bool {
    // True only when following begins. Title and mapping may come in either order, so both events
    // try this; a damage of 0 marks a window not yet followed.
    auto it = state_->windows.find(w);
    if (it == state_->windows.end() || it->second != 0) return false;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || titleOf(d, w) != title) return false;
    it->second = XDamageCreate(d, w, XDamageReportNonEmpty);
    return true;
  };
  for (;;) {
    std::vector<Window> changed;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == DefaultRootWindow(d)) {
        state_->windows.emplace(e.xcreatewindow.window, 0);
        XSelectInput(d, e.xcreatewindow.window, StructureNotifyMask | PropertyChangeMask);
      } else if (e.type == MapNotify) {
        if (follow(e.xmap.window)) changed.push_back(e.xmap.window);
      } else if (e.type == PropertyNotify &&
                 (e.xproperty.atom == XA_WM_NAME || e.xproperty.atom == net_wm_name)) {
        if (follow(e.xproperty.window)) changed.push_back(e.xproperty.window);
      } else if (e.type == DestroyNotify) {
        state_->windows.erase(e.xdestroywindow.window);
      } else if (e.type == state_->damage_event + XDamageNotify) {
        auto* de = reinterpret_cast<XDamageNotifyEvent*>(&e);
        // The server reports only a change from no damage to some, so the damage is cleared to get
        // the next event. Clearing before the pixels are read means that later drawing raises a
        // new one.
        XDamageSubtract(d, de->damage, None, None);
        changed.push_back(de->drawable);
      }
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (Window w : changed) {
      // A later event of the same batch may have told of the window's end.
      if (!state_->windows.contains(w)) continue;
      // What the picture shows was drawn before the event that told of it.
      const auto seen = std::chrono::steady_clock::now();
      auto picture = grab(d, w);
      if (!picture) continue;
      if (shows(*picture, mark)) return seen;
      last = std::move(picture);
    }
    XFlush(d);
    // Whole milliseconds: with 0.9 ms left this is 0 and the wait ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // Reading a picture can pull events into Xlib's own queue, where poll does not see them;
    // sleeping then could miss them until the deadline.
    if (XPending(d) == 0) poll(&pfd, 1, static_cast<int>(left.count()));
  }
  if (last && !dump.empty()) writePpm(*last, dump);
  return std::nullopt;
}

}  // namespace orvane::bench
