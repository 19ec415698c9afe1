// Shared fixture of the POP3 tests: a fresh attach per test with small timing values, the
// library's fixed sleeps shortened, a private directory and log per test, a scripted POP3
// server with the usual login rules, and helpers to read files and count open descriptors.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace pop3test {

namespace fs = std::filesystem;
using zov::test::ScriptedServer;

// The fixed waits of the library (500 ms after a close, 250 ms between send attempts) shrink
// to a millisecond; short waits stay as they are.
inline void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}
inline void QuietBox(const char*, const char*) {}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// True while some descriptor of this process refers to the file (Linux: /proc/self/fd).
inline bool IsOpen(const fs::path& file) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(file, ec);
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const fs::path link = fs::read_symlink(e.path(), linkError);
    if (!linkError && link == target) return true;
  }
  return false;
}

inline std::string ErrorText(int code, int channel = 0) {
  char buf[512] = {};
  ZovErrorText(channel, code, buf, sizeof buf);
  return buf;
}

// Dot-stuffs a message (CRLF lines) and ends it with the "." line, as a POP3 server sends it.
inline std::string Stuffed(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

class Pop3Fixture : public ::testing::Test {
 protected:
  static constexpr int kCh = 0;
  static constexpr int kChannels = 4;

  void SetUp() override {
    zov::os::Hooks().sleepMs = &ShortSleep;
    zov::os::Hooks().messageBox = &QuietBox;
    // The poll interval reaches the socket layer when it starts: set it, then attach again.
    ASSERT_EQ(ZovAttach(kChannels), 999);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    ZovRelease();
    ASSERT_EQ(ZovAttach(kChannels), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 3000);

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two runs of this program (other build folders) apart.
    std::string name = "zov_pop3_" + std::to_string(::getpid()) + "_" + info->test_suite_name() +
                       "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::path(::testing::TempDir()) / name;
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "att");
  }

  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kDataPause, 0);
    zov::SetTiming(zov::kReplyTimeout, 60000);
    zov::SetTiming(zov::kDataTimeout, 60000);
    zov::SetTiming(zov::kReadWait, 60000);
    zov::SetTiming(zov::kConnectTimeout, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
    zov::SetTiming(zov::kOmitHeaders, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  zov::ChannelRecord& Ch(int n = kCh) { return *zov::ChannelTable[n]; }

  std::string Dir() const { return dir_.string(); }
  std::string AttDir() const { return (dir_ / "att").string(); }
  std::string LogPath() const { return (dir_ / "trace.log").string(); }

  void OpenLog() { ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, LogPath().c_str()), 0); }
  std::string ReadLog() const { return ReadFile(LogPath()); }

  // The usual server: a greeting with an APOP timestamp and a login that succeeds. Further
  // rules are added by the test before Connect.
  static void LoginRules(ScriptedServer& s,
                         const std::string& greeting = "+OK POP3 ready <1896.697170952@dbc.mindspring.com>") {
    s.Greet(greeting).On("USER", "+OK").On("PASS", "+OK logged in").On("APOP", "+OK logged in")
        .On("QUIT", "+OK bye");
  }

  // Opens the session host-driven, cutting the settle wait after the connect call short so
  // that each test stays quick; automatic driving is on again afterwards.
  std::int32_t Connect(ScriptedServer& s, const char* user = "alice", const char* pass = "secret1") {
    s.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
    std::int32_t r = ZovPop3Connect(kCh, "127.0.0.1", user, pass);
    if (r == 0) r = HostDrive(true);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    return r;
  }

  // Host-driven loop: every positive result (9999 included) asks for another call.
  std::int32_t HostDrive(bool skipConnectWait = false, int limitMs = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    std::int32_t r = 1;
    while (r > 0 && std::chrono::steady_clock::now() < end) {
      if (skipConnectWait && Ch().NextState == 106) Ch().NextTime = 0;
      r = ZovDriver(kCh);
    }
    return r;
  }

  std::int32_t GetFile(int message, const std::string& name) {
    return ZovGetEmailFile(kCh, message, name.c_str(), Dir().c_str(), AttDir().c_str());
  }

  fs::path dir_;
};

}  // namespace pop3test
