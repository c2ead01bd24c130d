// The background loops of `quillet serve`.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "pkg/timeutil/timeutil.h"

namespace quillet::cmd {

// Calls body once first_delay has passed, then on every tick of period,
// until stop is requested; returns then, without waiting for the next tick.
// Runs never overlap: when a run outlasts the period the next one starts as
// soon as it ends, and further ticks missed meanwhile are dropped.
// The waits are on clock.
void ConfigSyncLoop(std::stop_token stop, std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                    const std::function<void(std::stop_token)>& body,
                    const orvane::timeutil::SteadyClock& clock = orvane::timeutil::RealSteadyClock());

}  // namespace quillet::cmd
