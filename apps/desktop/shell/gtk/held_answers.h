// Large answers to the page's calls, held for the page to fetch from our
// own scheme, so that they never pass through the UI process's script
// engine (whose heap keeps them until it happens to collect). Each is held
// under a one-time id and let go as soon as it is taken, when the page
// that asked has gone, or when it is dropped. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace desktop::gtk {

class HeldAnswers {
 public:
  // Holds the text for the page `page`; its id, 32 characters drawn from
  // the system's secure random source. Fails only when that source does.
  orvane::errors::Result<std::string> Hold(std::string text, uint64_t page);
  // The text held under `id`, given up: once only, and only to the page it
  // is held for (another page's asking drops it). nullopt otherwise.
  std::optional<std::string> Take(std::string_view id, uint64_t page);
  // Lets the answer go; true when it was still held.
  bool Drop(std::string_view id);
  // Lets every answer held for a page other than `page` go; true when
  // there was one.
  bool KeepOnly(uint64_t page);
  bool Empty() const { return held_.empty(); }

 private:
  struct Held {
    std::string text;
    uint64_t page;
  };
  std::map<std::string, Held, std::less<>> held_;
};

}  // namespace desktop::gtk
