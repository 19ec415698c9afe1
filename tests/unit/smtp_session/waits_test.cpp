// Waiting for the server costs no processor time: a step that waits for a reply sleeps in the
// system's wait until the reply comes, whether the library drives the exchange itself or the
// host calls ZovDriver as fast as it can. The worst case of old: step delay 0, poll interval 1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <time.h>
#endif

#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

using zov::test::ScriptedServer;

constexpr int kLateMs = 40;  // every reply comes this late

#if !defined(_WIN32)
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}
#endif

// A server that answers a whole session, each reply kLateMs after the command.
void LateSession(ScriptedServer& s) {
  s.Pause(kLateMs).SendLine("220 late server");
  for (const char* command : {"HELO", "MAIL FROM", "RCPT TO", "RCPT TO", "DATA"}) {
    s.ExpectLine(command).Pause(kLateMs);
    s.SendLine(std::string(command) == "DATA" ? "354 go" : "250 ok");
  }
  s.ReadBytesUntil("\r\n.\r\n").Pause(kLateMs).SendLine("250 queued");
  s.ExpectLine("QUIT").Pause(kLateMs).SendLine("221 bye").Close();
}

class Waits : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    zov::os::Hooks() = zov::os::Defaults();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(0, ZOV_POLL_INTERVAL, 1);  // reaches the socket layer at the next attach
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 5000);
    ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 5000);
    ZovIntegerParam(0, ZOV_AUTO_CALL, GetParam() ? 1 : 0);
  }
  void TearDown() override {
    ZovAbort(0);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 60000);
    ZovIntegerParam(0, ZOV_POLL_INTERVAL, 100);
    ZovRelease();
  }
  // The export's result, driven to its end by the host when AutoCall is off.
  static std::int32_t Run(std::int32_t first) {
    if (GetParam()) return first;
    std::int32_t r = first == 0 ? 1 : first;
    while (r > 0) r = ZovDriver(0);
    return r;
  }
};

TEST_P(Waits, ASessionWithSlowRepliesSleepsWhileItWaits) {
#if defined(_WIN32)
  GTEST_SKIP() << "thread processor time is read on Linux";
#else
  ScriptedServer s;
  LateSession(s);
  s.Start();
  ZovIntegerParam(0, ZOV_SMTP_PORT, s.port());
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = ThreadCpuMs();
  ASSERT_EQ(Run(ZovSmtpConnect(0, "127.0.0.1", "<me@example.org>", nullptr)), 0);
  EXPECT_EQ(Run(ZovSendEmail(0, "<a@x>;<b@x>", nullptr, nullptr, "s", "hello", nullptr)), 0);
  EXPECT_EQ(Run(ZovClose(0)), 0);
  const double cpu = ThreadCpuMs() - cpu0;
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(s.Wait(5000));
  EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_ACCEPTED_COUNT), 2);
  EXPECT_GE(wall, 8 * kLateMs);  // eight replies, each one late
  EXPECT_LT(cpu, wall / 10) << "the thread used " << cpu << " ms of processor time in " << wall << " ms";
#endif
}

INSTANTIATE_TEST_SUITE_P(Driving, Waits, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Automatic" : "ByTheHost"; });

}  // namespace
