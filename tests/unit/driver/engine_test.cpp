// The step frame of ZovDriver without a network: timers (also across the tick counter's
// wrap), the state trace in the log, idle and unknown states, the step table, and the pure
// helpers (reply numbers, address brackets, server names).
#include <algorithm>
#include <atomic>
#include <regex>
#include <vector>

#include "driver/chanio.h"
#include "driver/states.h"
#include "driver_fixture.h"
#include "net/vsocket.h"

namespace {

using drivertest::DriverFixture;

std::atomic<std::uint32_t> gFakeTick{0};
std::uint32_t FakeTick() { return gFakeTick.load(); }

class Engine : public DriverFixture {
 protected:
  void UseFakeClock(std::uint32_t start) {
    gFakeTick = start;
    zov::os::Hooks().tickMs = &FakeTick;
  }
};

TEST_F(Engine, IdleChannelAnswersZeroAndTracesStateZeroOnEveryCall) {
  OpenLog();
  auto& ch = Ch();
  ch.NextTime = 5;  // long past: only the idle step clears the timers
  ch.TimeLimit = 0;
  EXPECT_EQ(ZovDriver(kCh), 0);
  EXPECT_EQ(ch.NextTime, 0u);
  EXPECT_EQ(ch.ThisState, -1);
  EXPECT_EQ(ch.PrevState, -2);  // state 0 leaves PrevState alone
  EXPECT_EQ(ZovDriver(kCh), 0);
  EXPECT_EQ(ch.StepCount, 0);
  const std::string log = ReadLog();
  EXPECT_EQ(Count(log, "<  0:"), 2) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("<  0:-?[0-9]+>\r\n"))) << log;
}

TEST_F(Engine, TooEarlyReturns9999WithoutSteppingButEmptiesTheBuffers) {
  UseFakeClock(1000);
  auto& ch = Ch();
  ch.NextState = 161;  // not a state: a step would log an error and set PrevState
  ch.NextTime = 1050;
  ch.SendBuffer[0] = 'x';
  ch.ReplyBuffer[0] = 'y';
  EXPECT_EQ(ZovDriver(kCh), ZOV_TOO_EARLY);
  EXPECT_EQ(ch.SendBuffer[0], '\0');
  EXPECT_EQ(ch.ReplyBuffer[0], '\0');
  EXPECT_EQ(ch.StepCount, 0);
  EXPECT_EQ(ch.PrevState, -2);
  gFakeTick = 1050;  // NextTime reached: the step runs
  EXPECT_EQ(ZovDriver(kCh), 161);
  EXPECT_EQ(ch.StepCount, 1);
  EXPECT_EQ(ch.PrevState, 161);
}

TEST_F(Engine, DeadlinePassedFailsWithTimeoutAndKeepsFailingUntilTimersAreCleared) {
  OpenLog();
  UseFakeClock(5000);
  auto& ch = Ch();
  ch.NextState = 299;
  ch.TimeLimit = 4999;
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);
  EXPECT_EQ(ch.NextState, 0);
  EXPECT_EQ(ch.SockCode, 0);
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);
  EXPECT_EQ(Count(ReadLog(), "LyxCode=-8"), 2);
  ch.TimeLimit = 0;  // what an export starting a new exchange does
  EXPECT_EQ(ZovDriver(kCh), 0);
}

// Deadlines near the wrap of the 32-bit tick counter: "later" is a signed difference.
TEST_F(Engine, TimersAreWrapSafe) {
  auto& ch = Ch();
  ch.NextState = 161;
  UseFakeClock(0xFFFFFFF0u);
  ch.NextTime = 0x10;  // 32 ms ahead, across the wrap
  EXPECT_EQ(ZovDriver(kCh), ZOV_TOO_EARLY);
  gFakeTick = 0x10;
  ch.TimeLimit = 0x20;
  EXPECT_EQ(ZovDriver(kCh), 161);  // on time
  gFakeTick = 0xFFFFFFF8u;
  ch.NextTime = 0xFFFFFFF0u;  // in the past, though numerically larger than the limit
  ch.TimeLimit = 0x08;        // ahead, across the wrap
  EXPECT_EQ(ZovDriver(kCh), 161);
  gFakeTick = 0x09;
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);
}

TEST_F(Engine, ArmSetsStepDelayAndReplyDeadline) {
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 700);
  auto& ch = Ch();
  zov::Arm(ch, 1000, 25);
  EXPECT_EQ(ch.NextTime, 1025u);
  EXPECT_EQ(ch.TimeLimit, 1700u);
  zov::Arm(ch, 0xFFFFFF00u, 0x100);  // a sum of exactly 0 would mean "no timer"
  EXPECT_NE(ch.NextTime, 0u);
}

TEST_F(Engine, UnknownStateIsLoggedAndChangesNothingElse) {
  OpenLog();
  auto& ch = Ch();
  ch.NextState = 161;
  EXPECT_EQ(ZovDriver(kCh), 161);
  EXPECT_EQ(ZovDriver(kCh), 161);
  EXPECT_EQ(ch.NextState, 161);
  EXPECT_EQ(ch.ThisState, -1);
  EXPECT_EQ(ch.StepCount, 2);
  const std::string log = ReadLog();
  EXPECT_EQ(Count(log, "ERROR! Unknown state 161\r\n"), 2) << log;
  EXPECT_EQ(Count(log, "<161:"), 1) << log;  // the same state again writes no trace line
}

TEST_F(Engine, WritabilityGateHoldsAConnectedChannelWithoutConnection) {
  // Connected with no vSocket: the poll answers a slot error, which is not "not writable",
  // so an aborted channel can still run its idle step.
  auto& ch = Ch();
  ch.Connected = 1;
  ch.Socket = -1;
  EXPECT_EQ(ZovDriver(kCh), 0);
}

TEST_F(Engine, ChannelChecks) {
  EXPECT_EQ(ZovDriver(4), ZOV_CHANNEL_RANGE);
  EXPECT_EQ(ZovDriver(-1), ZOV_CHANNEL_RANGE);
  EXPECT_EQ(ZovClose(4), ZOV_CHANNEL_RANGE);
  EXPECT_EQ(ZovAbort(-1), ZOV_CHANNEL_RANGE);
  EXPECT_EQ(ZovCommand(7, "NOOP"), ZOV_CHANNEL_RANGE);
  ZovRelease();
  EXPECT_EQ(ZovDriver(0), ZOV_NOT_ATTACHED);
  EXPECT_EQ(ZovClose(0), ZOV_NOT_ATTACHED);
  EXPECT_EQ(ZovAbort(0), ZOV_NOT_ATTACHED);
  EXPECT_EQ(ZovCommand(0, "NOOP"), ZOV_NOT_ATTACHED);
  ASSERT_EQ(ZovAttach(4), 999);
}

TEST(StepTable, HoldsExactlyTheListedStates) {
  std::vector<int> listed;
#define ZOV_COLLECT(num, fn, text) listed.push_back(num);
  ZOV_ALL_STATES(ZOV_COLLECT)
#undef ZOV_COLLECT
  for (int s : listed) EXPECT_EQ(zov::IsDriverState(s), 1) << s;
  int known = 0;
  for (int s = -5; s < 1000; ++s) known += zov::IsDriverState(s);
  EXPECT_EQ(known, static_cast<int>(listed.size()));
  for (int s : {0, 100, 109, 161, 232, 235, 238, 242, 253, 267, 269, 319, 397, 405, 9999}) {
    EXPECT_EQ(zov::IsDriverState(s), 0) << s;
  }
  EXPECT_STREQ(zov::StateDescription(259), "read the QUIT reply, drain the input");
  EXPECT_EQ(zov::StateDescription(161), nullptr);
}

TEST(ReplyNumber, ReadsUpToTenDigitsWithUnsignedWrap) {
  struct Case { const char* text; std::int32_t value; };
  const Case cases[] = {
      {"250 ok", 250}, {"354-go", 354}, {"", 0}, {"+OK", 0}, {"abc", 0}, {"007x", 7},
      {"12345678901", 1234567890},                   // the eleventh digit is not read
      {"4294967295", -1},                            // 0xFFFFFFFF as a signed result
      {"9999999999", static_cast<std::int32_t>(1410065407u)},  // 9999999999 mod 2^32
  };
  for (const Case& c : cases) EXPECT_EQ(zov::ReadReplyNumber(c.text), c.value) << c.text;
  EXPECT_EQ(zov::ReadReplyNumber(nullptr), 0);
}

TEST(ServerName, CharacterTest) {
  struct Case { const char* text; int ok; };
  const Case cases[] = {
      {"mail.example.org", 1}, {"127.0.0.1", 1}, {"my server", 1}, {"", 1},
      {"a\tb", 0}, {"user@host", 0}, {"<host>", 0}, {"ho>st", 0}, {"x\x7f", 0},
      {"x\x80", 0}, {"x\xbf", 0}, {"x\xc0", 1}, {"x\xff", 1}, {"\x1f", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zov::IsServerName(c.text), c.ok) << c.text;
  EXPECT_EQ(zov::IsServerName(nullptr), 0);
}

TEST_F(Engine, AngleAddressCheck) {
  OpenLog();
  auto& ch = Ch();
  struct Case { const char* text; int list; std::int32_t rc; };
  const Case cases[] = {
      {"Me <me@example.org>", 0, 0},
      {"<>", 0, 0},
      {"", 0, ZOV_EMPTY_ADDRESS},
      {"<a@b;c@d", 0, ZOV_MISSING_GT},
      {"a> <b", 0, ZOV_MISSING_GT},
      {"<a@b>;c@d;e@f", 1, 0},  // only the first entry of a list is looked at
      {"<a@b;c@d>", 1, ZOV_MISSING_GT},
      {"a@b;<c@d>", 1, ZOV_MISSING_LT},
  };
  for (const Case& c : cases) {
    ch.NextState = 204;
    EXPECT_EQ(zov::CheckAngleAddress(ch, c.text, c.list), c.rc) << c.text;
  }
  EXPECT_EQ(zov::CheckAngleAddress(ch, nullptr, 0), ZOV_EMPTY_ADDRESS);
  // A missing '<' goes through the failure exit: logged, and the exchange ends.
  ch.NextState = 204;
  EXPECT_EQ(zov::CheckAngleAddress(ch, "me@example.org", 0), ZOV_MISSING_LT);
  EXPECT_EQ(ch.NextState, 0);
  EXPECT_EQ(Count(ReadLog(), "LyxCode=-41"), 2);
}

TEST_F(Engine, BannerLines) {
  OpenLog();
  zov::WriteBanner(Ch());
  const std::string log = ReadLog();
  EXPECT_NE(log.find(" VS Win32 Version 1.2.1 Build 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("OVN Win32 Version 4.0.10 Build 5\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("The Orvane Page") + std::string(35, ' ') + "\r\n"),
            std::string::npos) << log;
}

TEST_F(Engine, CommandArgumentChecks) {
  OpenLog();
  auto& ch = Ch();
  ch.SockCode = -5;
  ch.StateAfterConnect = 7;
  EXPECT_EQ(ZovCommand(kCh, nullptr), ZOV_NULL_POINTER);
  EXPECT_EQ(ch.SockCode, -5);  // nothing stored before the null check
  // No session on the channel: the text is stored, the codes cleared, no state started.
  EXPECT_EQ(ZovCommand(kCh, "0123456789012345678901234567890123456789"), ZOV_BAD_SERVER_NAME);
  EXPECT_STREQ(ch.CommandText, "01234567890123456789012345678901");
  EXPECT_EQ(ch.SockCode, 0);
  EXPECT_EQ(ch.StateAfterConnect, 0);
  EXPECT_EQ(ch.NextState, 0);
  EXPECT_EQ(Count(ReadLog(), "*** ZovCommand\r\n"), 2);
  // Host-driven: the export only sets up.
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  ch.ChannelMode = 'P';
  ch.TimeLimit = 1234;
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), 0);
  EXPECT_EQ(ch.NextState, 398);
  EXPECT_EQ(ch.TimeLimit, 1234u);  // timers are cleared only when the export drives
  ch.ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), 0);
  EXPECT_EQ(ch.NextState, 298);
}

TEST_F(Engine, CloseAndAbortOfAChannelThatNeverConnected) {
  OpenLog();
  auto& ch = Ch();
  ch.NextState = 0;
  ch.TimeLimit = 77;
  EXPECT_EQ(ZovClose(kCh), 0);
  EXPECT_EQ(ch.NextState, 0);
  EXPECT_EQ(ch.TimeLimit, 77u);
  ch.AutoCall = 0;
  ch.SockCode = -3;
  EXPECT_EQ(ZovAbort(kCh), 1);
  EXPECT_EQ(ch.AutoCall, 1);
  EXPECT_EQ(ch.SockCode, 0);
  EXPECT_EQ(ch.TimeLimit, 77u);  // the timers stay
  const std::string log = ReadLog();
  EXPECT_NE(log.find("*** ZovClose\r\n"), std::string::npos);
  EXPECT_NE(log.find("*** ZovAbort\r\n"), std::string::npos);
}

TEST_F(Engine, AbortThenDriverHonoursTheOldDeadline) {
  UseFakeClock(10000);
  auto& ch = Ch();
  ch.NextState = 299;  // an exchange in progress
  ch.TimeLimit = 10500;
  EXPECT_EQ(ZovAbort(kCh), 1);
  EXPECT_EQ(ZovDriver(kCh), 0);  // before the deadline: idle, timers cleared
  EXPECT_EQ(ch.TimeLimit, 0u);

  ch.NextState = 299;
  ch.TimeLimit = 10500;
  EXPECT_EQ(ZovAbort(kCh), 1);
  gFakeTick = 10501;
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);
}

std::vector<int> gClosed;
void RecordingClose(int handle) {
  gClosed.push_back(handle);
  zov::os::Defaults().fileClose(handle);
}

// Every file the channel holds is closed by ZovClose and ZovAbort, whatever path they take.
TEST_F(Engine, CloseAndAbortLeaveNoFileOpen) {
  const std::string base = TempPath("zov_driver_files_");
  for (const char* how : {"close", "abort"}) {
    auto& ch = Ch();
    ch.ChannelMode = 'S';
    const int input = zov::os::Hooks().fileCreate((base + "in").c_str());
    const int alt = zov::os::Hooks().fileCreate((base + "alt").c_str());
    const int raw = zov::os::Hooks().fileCreate((base + "raw").c_str());
    ASSERT_GT(input, 0);
    ASSERT_GT(alt, 0);
    ASSERT_GT(raw, 0);
    ch.AttachFile = input;
    ch.AltFile = alt;
    ch.RawFile = raw;
    gClosed.clear();
    zov::os::Hooks().fileClose = &RecordingClose;
    if (how[0] == 'c') {
      EXPECT_EQ(ZovClose(kCh), 0);  // no connection: nothing else to do
    } else {
      EXPECT_EQ(ZovAbort(kCh), 1);
    }
    zov::os::Hooks().fileClose = zov::os::Defaults().fileClose;
    EXPECT_EQ(ch.AttachFile, 0) << how;
    EXPECT_EQ(ch.AltFile, 0) << how;
    EXPECT_EQ(ch.RawFile, 0) << how;
    std::sort(gClosed.begin(), gClosed.end());
    std::vector<int> want{input, alt, raw};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gClosed, want) << how;
  }
  for (const char* n : {"in", "alt", "raw"}) std::remove((base + n).c_str());
}

TEST_F(Engine, CloseDetachesASourceFile) {
  const std::string path = TempPath("zov_driver_source.txt");
  {
    std::ofstream out(path, std::ios::binary);
    out << "+OK\r\n";
  }
  auto& ch = Ch();
  ch.ChannelMode = 'P';
  ASSERT_EQ(zov::ChannelAttachSource(ch, path.c_str()), zov::VS_OK);
  ASSERT_EQ(ch.SourceMode, 1);
  EXPECT_EQ(ZovClose(kCh), 1);
  EXPECT_EQ(ch.SourceMode, 0);
  EXPECT_EQ(ZovClose(kCh), 0);  // nothing left to close
  std::remove(path.c_str());
}

}  // namespace
