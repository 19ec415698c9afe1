// The fast path of the socket layer: sends that the kernel may join into full segments, the
// push that ends such a hold, the driver's writability gate whose answer stands in for the wait
// of the step's first send, and read waits whose sleeps end when input arrives.
#include <atomic>
#include <chrono>
#include <string>

#include "net/datasend.h"
#include "net_fixture.h"

namespace zov::nettest {
namespace {

using test::ScriptedServer;

int NeverReady(os::Sock, int) { return 0; }

TEST_F(NetTest, GatePollAnswersAsTheWritablePoll) {
  EXPECT_EQ(SockGatePoll(-1), VS_BAD_SLOT);
  EXPECT_EQ(SockGatePoll(64), VS_BAD_SLOT);
  const int idle = SockCreate();  // a socket that never connected
  ASSERT_GE(idle, 0);
  EXPECT_EQ(SockGatePoll(idle), SockPoll(idle, VS_WRITABLE));

  ScriptedServer server;
  server.Pause(300);
  server.Start();
  const int vs = Connected(server);
  EXPECT_EQ(SockGatePoll(vs), 1);
  EXPECT_EQ(SockPoll(vs, VS_WRITABLE), 1);
  os::Hooks().poll = NeverReady;  // a replaced poll answers the gate itself
  EXPECT_EQ(SockGatePoll(vs), 0);
}

TEST_F(NetTest, GateAnswerServesTheNextSendOnly) {
  ScriptedServer server;
  server.ReadBytesUntil("two\r\n");
  server.Start();
  const int vs = Connected(server);

  ASSERT_EQ(SockGatePoll(vs), 1);
  os::Hooks().poll = NeverReady;
  EXPECT_EQ(SockSendText(vs, "one\r\n"), 5);          // the gate's answer stands for this wait
  EXPECT_EQ(SockSendText(vs, "lost\r\n"), VS_CLOSED);  // this one polls: never writable
  os::Hooks().poll = os::Defaults().poll;

  ASSERT_EQ(SockGatePoll(vs), 1);
  SockGateEnd(vs);  // the step is over
  os::Hooks().poll = NeverReady;
  EXPECT_EQ(SockSendText(vs, "lost\r\n"), VS_CLOSED);
  os::Hooks().poll = os::Defaults().poll;

  ASSERT_EQ(SockGatePoll(vs), 1);
  EXPECT_EQ(SockWaitReadable(vs, 0), 0);  // a wait inside the step: time has passed
  os::Hooks().poll = NeverReady;
  EXPECT_EQ(SockSendText(vs, "lost\r\n"), VS_CLOSED);
  os::Hooks().poll = os::Defaults().poll;

  ASSERT_EQ(SockGatePoll(vs), 1);
  EXPECT_EQ(SockSendLineMore(vs, "two"), 5);
  SockPushHeld(vs);
  ASSERT_TRUE(server.Wait(3000));
  EXPECT_EQ(server.Received(), "one\r\ntwo\r\n");
}

TEST_F(NetTest, DataSendsAnswerAndTraceAsPlainSendsAndLeaveOnPush) {
  const std::string longText(130, 'L');
  const std::string all = "line 1\r\nline 2\r\n" + longText + "\r\n";
  ScriptedServer server;
  server.ReadBytesUntil(all);
  server.Start();
  const std::string tracePath = TempPath("more_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  const int vs = Connected(server);
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);

  EXPECT_EQ(SockSendMore(-1, "x", 1), VS_BAD_SLOT);
  EXPECT_EQ(SockSendLineMore(99, "x"), VS_BAD_SLOT);
  EXPECT_EQ(SockPushHeld(-1), VS_BAD_SLOT);
  EXPECT_EQ(SockSendMore(vs, "x", 0), VS_BAD_LENGTH);

  EXPECT_EQ(SockSendMore(vs, "line 1\r\n", 8), 8);
  EXPECT_EQ(SockSendLineMore(vs, "line 2"), 8);
  EXPECT_EQ(SockSendLineMore(vs, longText.c_str()), 132);
  EXPECT_EQ(SockPushHeld(vs), VS_OK);
  EXPECT_TRUE(server.WaitReceived(all, 100)) << "held bytes did not leave on the push";
  EXPECT_EQ(server.Received(), all);
  EXPECT_EQ(SockPushHeld(vs), VS_OK);  // nothing held: nothing to do

  os::Hooks().fileClose(trace);
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) +
                                     "\r\nS: line 1\r\nS: line 2\r\nS: " + longText + "S: \r\n");
}

TEST_F(NetTest, PlainSendTakesHeldBytesAlong) {
  ScriptedServer server;
  server.ReadBytesUntil("c\r\n");
  server.Start();
  auto ch = Channel(0);
  ch->Socket = Connected(server);
  ch->AutoCall = 1;
  EXPECT_EQ(ChannelSendDataBytes(*ch, "a\r\n", 3), 3);
  EXPECT_EQ(ChannelSendDataLine(*ch, "b"), 3);
  EXPECT_EQ(ChannelSendLine(*ch, "."), 3);  // the end line goes at once, and the data with it
  EXPECT_TRUE(server.WaitReceived("a\r\nb\r\n.\r\n", 100));

  // A host-driven channel sends its data lines plainly: each one leaves by itself.
  ch->AutoCall = 0;
  EXPECT_EQ(ChannelSendDataLine(*ch, "c"), 3);
  EXPECT_TRUE(server.WaitReceived(".\r\nc\r\n", 100));
  EXPECT_EQ(server.Received(), "a\r\nb\r\n.\r\nc\r\n");
}

// Data lines gather in the held buffer and reach the kernel in large sends; more than the
// buffer holds, and more than the socket takes while the peer is not reading, still arrive
// complete and in order, with the plain line after them last.
TEST_F(NetTest, HeldDataLeavesInLargeSendsInOrder) {
  static std::atomic<int> sends;
  sends = 0;
  os::Hooks().send = [](os::Sock s, const char* d, int n) {
    ++sends;
    return os::Defaults().send(s, d, n);
  };
  std::string expected;
  ScriptedServer server;
  server.StopReading(300).ReadBytesUntil(".\r\n");
  server.Start();
  const int vs = Connected(server);
  constexpr int kLines = 60000;  // 4.6 MB: beyond the held buffer and the socket's own buffers
  // As the driver does before every step: no step while the connection cannot take data.
  auto gate = [&] {
    for (int wait = 0; SockGatePoll(vs) == 0; ++wait) {
      if (wait > 1000) return false;
      os::Defaults().sleepMs(10);
    }
    return true;
  };
  for (int i = 0; i < kLines; ++i) {
    std::string line = std::to_string(i) + std::string(70, 'x');
    line.resize(76, 'y');
    ASSERT_TRUE(gate());
    ASSERT_EQ(SockSendLineMore(vs, line.c_str()), 78) << i;
    expected += line + "\r\n";
  }
  ASSERT_TRUE(gate());
  EXPECT_EQ(SockSendLine(vs, "."), 3);
  expected += ".\r\n";
  ASSERT_TRUE(server.Wait(10000));
  EXPECT_TRUE(server.Received() == expected) << "received " << server.Received().size() << " of "
                                             << expected.size() << " bytes";
  EXPECT_LT(sends.load(), kLines / 100) << "the lines went out one by one";
}

// With the platform's own sleep and poll, a read wait sleeps in the system's wait: it wakes up
// when input arrives and otherwise ends at its own time, not a poll interval later.
TEST_F(NetTest, ReadWaitWakesUpWhenInputArrives) {
  using Clock = std::chrono::steady_clock;
  SockShutdown();
  os::Hooks().sleepMs = os::Defaults().sleepMs;
  ASSERT_EQ(SockStartup(128, 400), VS_OK);  // a poll interval of 400 ms
  ScriptedServer server;
  server.Pause(50).SendLine("250 ok").Pause(1500);
  server.Start();
  const int vs = Connected(server);

  auto t0 = Clock::now();
  EXPECT_EQ(SockWaitReadable(vs, 2000), 1);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(250)) << "slept the whole poll interval";
  char line[64];
  EXPECT_EQ(SockReadLine(vs, line, sizeof line, 0, 0), 8);

  t0 = Clock::now();
  EXPECT_EQ(SockWaitReadable(vs, 150), 0);  // nothing more comes
  const auto spent = Clock::now() - t0;
  EXPECT_GE(spent, std::chrono::milliseconds(140));
  EXPECT_LT(spent, std::chrono::milliseconds(390)) << "slept the whole poll interval";
}

}  // namespace
}  // namespace zov::nettest
