// tests/support/fast_clock.h -- the test clock of the session and peer tests, set with
// zov::os::Hooks().tickMs = &FastTick and .sleepMs = &FastSleep.
//
// The tick is the library's own plus a skip. A sleep of 10 ms or more (the driver's "too
// early" pause, the fixed waits before the greeting and between send attempts) takes a
// millisecond of real time and moves the clock on by the rest, so armed delays pass quickly;
// shorter sleeps (socket poll intervals) stay real. Deadlines still pass in order. Each test
// file that includes this has a skip of its own.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace {

std::atomic<std::uint32_t> gSkip{0};

inline std::uint32_t FastTick() { return zov::os::Defaults().tickMs() + gSkip.load(); }

inline void FastSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (ms >= 10) gSkip += ms - 1;
}

}  // namespace
