// The content of the desktop's `proxy_state` cell: the `quillet serve` child
// that the supervisor started, if any.
#pragma once

#include <memory>

#include "pkg/process/process.h"

namespace desktop {

struct ProxyState {
  // The running child, started with Options::detach_on_drop: dropping it
  // lets the program run on. Null when there is none.
  std::unique_ptr<orvane::process::Child> child;
};

}  // namespace desktop
