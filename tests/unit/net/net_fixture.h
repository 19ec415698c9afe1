// tests/unit/net/net_fixture.h -- shared set-up of the socket-layer tests: a started layer
// with a short poll interval, small deadlines, fixed sleeps (250 ms, 500 ms) counted instead
// of slept, and helpers for trace files and channel records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "driver/chanio.h"
#include "frame/channel.h"
#include "frame/params.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "scripted_server.h"

namespace zov::nettest {

inline std::atomic<int> gSleeps250{0};
inline std::atomic<int> gSleeps500{0};
inline std::atomic<int> gSleepsOther{0};

// The pauses between send attempts and after a close are counted, not slept; the poll
// interval sleeps stay real so that waits keep their meaning.
inline void CountingSleep(std::uint32_t ms) {
  if (ms == 250) {
    ++gSleeps250;
    return;
  }
  if (ms == 500) {
    ++gSleeps500;
    return;
  }
  if (ms != 0) ++gSleepsOther;
  os::Defaults().sleepMs(ms);
}

constexpr int kTestPollMs = 10;

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::Hooks() = os::Defaults();
    os::Hooks().sleepMs = CountingSleep;
    gSleeps250 = 0;
    gSleeps500 = 0;
    gSleepsOther = 0;
    savedData_ = Timing(kDataTimeout);
    savedConnect_ = Timing(kConnectTimeout);
    SetTiming(kDataTimeout, 300);
    SetTiming(kConnectTimeout, 2000);
    ASSERT_EQ(SockStartup(128, kTestPollMs), VS_OK);
  }
  void TearDown() override {
    SockShutdown();
    os::Hooks() = os::Defaults();
    SetTiming(kDataTimeout, savedData_);
    SetTiming(kConnectTimeout, savedConnect_);
    for (const std::string& p : tempFiles_) std::remove(p.c_str());
  }

  // A vSocket connected to the server (which must be started).
  int Connected(const test::ScriptedServer& server) {
    const int vs = SockCreate();
    EXPECT_GE(vs, 0);
    EXPECT_EQ(SockConnect(vs, "127.0.0.1", static_cast<std::uint16_t>(server.port())), VS_OK);
    return vs;
  }

  std::string TempPath(const std::string& name) {
    std::string p = ::testing::TempDir() + "zovnet_" + name + "_" +
                    std::to_string(reinterpret_cast<std::uintptr_t>(this));
    tempFiles_.push_back(p);
    return p;
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string p = TempPath(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A zero-filled channel record with the given number and no vSocket.
  static std::unique_ptr<ChannelRecord> Channel(int number) {
    auto ch = std::make_unique<ChannelRecord>();
    ch->Channel = number;
    ch->Socket = -1;
    return ch;
  }

 private:
  std::int32_t savedData_ = 0;
  std::int32_t savedConnect_ = 0;
  std::vector<std::string> tempFiles_;
};

}  // namespace zov::nettest
