// Watching the X server for a program's first screen: the moment its
// window first shows a given mark (kept apart from the rest of the
// benchmark: Xlib's macros clash with other names).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvane::bench {

// What a first screen shows: somewhere in the window, a row of pixels of
// exactly `rgb` (0xRRGGBB), between `min_run` and `max_run` long, with
// pixels of another colour (or the window's edge) on both sides. A button
// of a known width filled with one colour is such a row; a window wholly
// of that colour is not.
struct ScreenMark {
  std::uint32_t rgb = 0;
  int min_run = 1;
  int max_run = 1 << 20;
};

// One connection to $DISPLAY that follows the top-level windows made on it.
class ScreenWatch {
 public:
  // Nothing, after printing why on standard error, when the display cannot
  // be opened or lacks the damage extension.
  static std::unique_ptr<ScreenWatch> Open();
  ~ScreenWatch();
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  // Call before starting the program: forgets the windows seen so far.
  void Arm();

  // Waits, by the server's events (the window's mapping, then each time its
  // contents change), until a window titled `title` made since Arm shows
  // `mark`, and returns the moment its pixels were read. Nothing when
  // `deadline` passes first; when `dump` is given, the window's last
  // picture is then written there as a PPM file.
  std::optional<std::chrono::steady_clock::time_point> WaitForMark(const std::string& title, const ScreenMark& mark,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const std::string& dump = {});

 private:
  struct State;
  explicit ScreenWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::bench
