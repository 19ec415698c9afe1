// The platform calls outside the sweeps: socket layer start, socket creation, name lookup, a
// connect that times out, and a log that cannot be created. Each gives its documented code,
// leaves nothing behind, and the library works again once the call works.
#include <gtest/gtest.h>

#include "sessions.h"

namespace faults {
namespace {

// Each test swaps one entry of the process-wide hook table for a stub that fails, checks the code
// the library answers, puts the default entry back and runs a normal session on the same channel.
// SetUp takes the baselines for memory blocks and descriptors, and TearDown releases the library
// before comparing against them, so a leak on a failure path shows up there.
class PlatformFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHooks();
    NoTarget();
    // These counters outlive a single test, so they start from zero here for the final block check
    // to count this test alone.
    S().allocFailAt = 0;
    S().liveBlocks = 0;
    dir_ = TempFolder("platform");
    fds_ = CountFds();
  }
  void TearDown() override {
    ZovRelease();
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
    EXPECT_EQ(S().liveBlocks.load(), 0);
    // Hooks and timings are global, and AttachSmall shortens the timings, so both go back before
    // another test runs.
    zov::os::Hooks() = zov::os::Defaults();
    RestoreTimings();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    EXPECT_EQ(CountFds(), fds_);
  }
  // A normal SMTP session on channel 0 (the library works again).
  void ExpectWorkingSession() {
    // Needs an attached library. The server is local, so it is destroyed before TearDown counts
    // descriptors.
    ScriptedServer server;
    SmtpRules(server);
    server.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_SOCKET), -1);
  }
  fs::path dir_;
  int fds_ = 0;
};

TEST_F(PlatformFailure, SocketLayerThatCannotStart) {
  // Set before the attach, because startup runs inside ZovAttach.
  zov::os::Hooks().netStartup = [](char*, int) { return 10091; };
  EXPECT_EQ(ZovAttach(2), ZOV_WSASYSNOTREADY);
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
  EXPECT_EQ(ZovDriver(0), ZOV_NOT_ATTACHED);
  zov::os::Hooks().netStartup = Defaults().netStartup;
  ASSERT_TRUE(AttachSmall());
  ExpectWorkingSession();
}

TEST_F(PlatformFailure, NoSocketCanBeCreated) {
  ASSERT_TRUE(AttachSmall());
  zov::os::Hooks().sockOpen = [](int, int* error) {
    *error = 10024;
    return zov::os::kNoSock;
  };
  EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), ZOV_CANNOT_CREATE_SOCKET);
  EXPECT_EQ(ZovAbort(kCh), 1);
  zov::os::Hooks().sockOpen = Defaults().sockOpen;
  ExpectWorkingSession();
}

TEST_F(PlatformFailure, NameThatCannotBeResolved) {
  ASSERT_TRUE(AttachSmall());
  zov::os::Hooks().resolve = [](const char*, zov::os::Address*, int, int*) { return 11001; };
  EXPECT_EQ(ZovSmtpConnect(kCh, "mail.invalid", "Me <me@example.org>", nullptr), ZOV_SERVER_NOT_FOUND);
  EXPECT_EQ(ZovAbort(kCh), 1);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_SOCKET), -1);
  zov::os::Hooks().resolve = Defaults().resolve;
  ExpectWorkingSession();
}

TEST_F(PlatformFailure, ConnectThatTimesOut) {
  ASSERT_TRUE(AttachSmall());
  // The stub answers 10060 at once, so the limit below measures only time the library itself adds.
  zov::os::Hooks().connect = [](Sock, const zov::os::Address&, std::uint16_t, std::uint32_t) { return 10060; };
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), ZOV_CONNECT_ERROR);
  // The connect answers a general error; the specific socket code is read separately.
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_SOCK_CODE), ZOV_WSAETIMEDOUT);
  EXPECT_LT(MsSince(t), kCallLimitMs);
  EXPECT_EQ(ZovAbort(kCh), 1);
  zov::os::Hooks().connect = Defaults().connect;
  ExpectWorkingSession();
}

TEST_F(PlatformFailure, LogThatCannotBeCreated) {
  ASSERT_TRUE(AttachSmall());
  zov::os::Hooks().fileCreatePrivate = [](const char*) { return -1; };
  EXPECT_EQ(ZovStringParam(kCh, ZOV_LOG_FILE, (dir_ / "trace.log").c_str()), -1);
  EXPECT_EQ(ZovStringParam(kCh, ZOV_LOG_TEXT, "a line"), 0) << "no log is open";
  // Log creation still fails here, which shows mail works without a log.
  ExpectWorkingSession();
  zov::os::Hooks().fileCreatePrivate = Defaults().fileCreatePrivate;
  EXPECT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, (dir_ / "trace.log").c_str()), 0);
}

}  // namespace
}  // namespace faults
