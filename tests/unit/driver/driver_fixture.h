// Shared fixture of the driver tests: a fresh attach per test with small timing values,
// the fixed sleeps of the library shortened, a log file per test and helpers to read it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "zovml.h"

namespace drivertest {

// The library's fixed waits (500 ms after a close, 250 ms between send attempts) shrink to a
// millisecond; the 10 ms waits of the step frame and the poll interval stay as they are.
inline void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}

class DriverFixture : public ::testing::Test {
 protected:
  static constexpr int kCh = 0;

  void SetUp() override {
    zov::os::Hooks().sleepMs = &ShortSleep;
    // The poll interval reaches the socket layer only when it starts, so set it and attach
    // again. The timing table is library-wide and outlives the attach.
    ASSERT_EQ(ZovAttach(4), 999);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    ZovRelease();
    ASSERT_EQ(ZovAttach(4), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 3000);
  }

  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    ZovSetDefaults();
    if (!logPath_.empty()) std::remove(logPath_.c_str());
  }

  static void ZovSetDefaults() {
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kDataPause, 0);
    zov::SetTiming(zov::kReplyTimeout, 60000);
    zov::SetTiming(zov::kDataTimeout, 60000);
    zov::SetTiming(zov::kReadWait, 60000);
    zov::SetTiming(zov::kConnectTimeout, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
  }

  // A file name in the temporary directory, unique per process, so parallel runs of the
  // program never share a file.
  static std::string TempPath(const std::string& stem) {
    static const unsigned kRunId = std::random_device{}();
    return ::testing::TempDir() + std::to_string(kRunId) + "_" + stem;
  }

  zov::ChannelRecord& Ch(int n = kCh) { return *zov::ChannelTable[n]; }

  void OpenLog() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("zov_driver_") + info->test_suite_name() + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    logPath_ = TempPath(name + ".log");
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
  }

  std::string ReadLog() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static int Count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  // Host-driven loop: every positive result (9999 included) asks for another call.
  std::int32_t HostDrive(int* tooEarly = nullptr, int limitMs = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::int32_t r = 1;
    while (r > 0 && std::chrono::steady_clock::now() < end) {
      r = ZovDriver(kCh);
      if (r == ZOV_TOO_EARLY && tooEarly != nullptr) ++*tooEarly;
    }
    return r;
  }

  std::string logPath_;
};

}  // namespace drivertest
