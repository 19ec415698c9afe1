// tests/unit/net/transfer_test.cpp -- reads through the ring, line assembly, sends, the
// send retry policy and the send deadline, against a scripted server on 127.0.0.1.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "net_fixture.h"

namespace zov::nettest {
namespace {

using test::ScriptedServer;

// Drives the socket layer over real connections to a scripted server that sends, pauses, closes,
// resets or stops reading on cue. Received bytes pass through a ring per vSocket, from which line
// reads, peeks and plain reads take their data. For sends, the tests replace the platform's send
// or poll hook to count calls or force failures; the fixture puts the real ones back after each
// test. The 250 ms pauses between send attempts are counted instead of slept, so the counter shows
// how often a send was retried.
TEST_F(NetTest, TwoLinesOfOneNetworkReadComeOneByOne) {
  ScriptedServer server;
  // The closing pause keeps the connection open and silent, so the third read answers 0 for
  // nothing yet; after a close it would be VS_CLOSED.
  server.Send("250 OK\r\n221 bye\r\n").Pause(300);
  server.Start();
  const int vs = Connected(server);
  char buf[64];
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 8);
  EXPECT_STREQ(buf, "250 OK\r\n");
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 9);  // buffered: no wait needed
  EXPECT_STREQ(buf, "221 bye\r\n");
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 0);  // nothing more within no wait
}

TEST_F(NetTest, ALineInTwoPiecesIsJoinedWhenTheNextWaitCoversTheGap) {
  ScriptedServer server;
  server.Send("250 O").Pause(80).Send("K\r\n").Pause(300);
  server.Start();
  const int vs = Connected(server);
  char buf[64];
  // The first wait covers only the arrival of "250 O". The 80 ms gap falls under the next wait of
  // 1000 ms, so the 5 and 3 bytes are returned as one line of 8.
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 1000), 8);
  EXPECT_STREQ(buf, "250 OK\r\n");
}

TEST_F(NetTest, ALineInTwoPiecesWithoutNextWaitAnswersThePiece) {
  ScriptedServer server;
  server.Send("250 O").Pause(150).Send("K\r\n").Pause(300);
  server.Start();
  const int vs = Connected(server);
  char buf[64];
  // With no next wait the read returns what it has. A positive answer therefore does not promise a
  // whole line; a caller has to look for the LF itself.
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 5);
  EXPECT_STREQ(buf, "250 O");
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 3);
  EXPECT_STREQ(buf, "K\r\n");
}

TEST_F(NetTest, NulBecomesSpaceAndALongLineComesInBufferSizedPieces) {
  ScriptedServer server;
  // The explicit length carries the NUL along: 5 bytes for the first line and 15 for the second
  // make 20.
  server.Send(std::string("a\0b\r\n0123456789ABC\r\n", 20)).Pause(300);
  server.Start();
  const int vs = Connected(server);
  char buf[8];
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "a b\r\n");
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 7);
  EXPECT_STREQ(buf, "0123456");
  // The 15 bytes of the long line come as 7, 7 and 1, which splits its CR from its LF: the last
  // piece is a lone "\n".
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 7);
  EXPECT_STREQ(buf, "789ABC\r");
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 1);
  EXPECT_STREQ(buf, "\n");
}

TEST_F(NetTest, PeerCloseIsClosedForReadsAndPeeks) {
  ScriptedServer server;
  server.Send("last\r\n").Close();
  server.Start();
  const int vs = Connected(server);
  // Waits until the script has run to its close, so the data and the close both precede the reads.
  // The six bytes must still be delivered before VS_CLOSED appears.
  ASSERT_TRUE(server.Wait(3000));
  char buf[64];
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 6);
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), VS_CLOSED);
  EXPECT_EQ(SockPeek(vs, buf, 10), VS_CLOSED);
  EXPECT_EQ(SockRead(vs, buf, 10), VS_CLOSED);
  // A length of 0 is refused as such even on a closed connection, so the length is judged before
  // the state.
  EXPECT_EQ(SockRead(vs, buf, 0), VS_BAD_LENGTH);
}

TEST_F(NetTest, PeekConsumesNothingReadTracesRingAndNetworkBytesApart) {
  ScriptedServer server;
  server.Send("abc").Pause(150).Send("defg").Pause(300);
  server.Start();
  const std::string tracePath = TempPath("read_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  const int vs = Connected(server);
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
  char buf[16];
  ASSERT_EQ(SockWaitReadable(vs, 2000), 1);
  EXPECT_EQ(SockPeek(vs, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  // The peek received only the two bytes it asked for, and a ring that holds bytes is not
  // topped up.
  EXPECT_EQ(SockPeek(vs, buf, 10), 2);
  // Two bytes from the ring, then (once more arrived) the rest straight from the socket.
  os::Defaults().sleepMs(300);
  // Seven bytes are the two in the ring plus "c" and "defg" from the socket. The text is also
  // ended with a NUL, as the string comparison below needs.
  EXPECT_EQ(SockRead(vs, buf, 10), 7);
  EXPECT_STREQ(buf, "abcdefg");
  os::Hooks().fileClose(trace);
  // Bytes taken from the ring are traced behind "R: " and those straight from the socket behind
  // "r: ". The peeks leave no trace.
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) + "\r\nR: abr: cdefg");
}

TEST_F(NetTest, DrainThrowsAwayWhatIsBuffered) {
  ScriptedServer server;
  server.Send(std::string(1000, 'x') + "\r\n").Pause(300);
  server.Start();
  const int vs = Connected(server);
  ASSERT_EQ(SockWaitReadable(vs, 2000), 1);
  // Gives all 1002 bytes time to arrive; any that came after the drain would turn up in the read
  // below, which expects 0.
  os::Defaults().sleepMs(100);
  EXPECT_EQ(SockDrain(vs), VS_OK);
  char buf[16];
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 0, 0), 0);
  EXPECT_EQ(SockDrain(99), VS_BAD_SLOT);
}

TEST_F(NetTest, BufferedInputNeverReachesTheNextHolderOfTheEntry) {
  ScriptedServer server;
  server.Send("one\r\ntwo\r\n").Pause(300);
  server.Start();
  const std::string tracePath = TempPath("reuse_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  int vs = Connected(server);
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
  char buf[16];
  ASSERT_EQ(SockReadLine(vs, buf, sizeof buf, 2000, 0), 5);  // "two" stays in the ring
  EXPECT_EQ(SockResetInput(vs), VS_OK);
  EXPECT_EQ(SockWaitReadable(vs, 0), 0);
  EXPECT_EQ(SockClose(vs), VS_OK);

  // The next holder starts with an empty ring and no trace.
  vs = SockCreate();
  // Entry 0 is handed out again, which makes this the same entry and so the case where leftovers
  // would show.
  ASSERT_EQ(vs, 0);
  SockTrace(vs, "not traced");
  os::Hooks().fileClose(trace);
  // The trace ends after "one": neither the dropped "two" nor the new holder's text got into it.
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) + "\r\nR: one\r\n");
  EXPECT_EQ(SockResetInput(64), VS_BAD_SLOT);
}

// Counts (and passes on) every platform send.
std::mutex gSendMu;
std::vector<int> gSendSizes;
// The lock covers only the list and is released before the real send, which may block.
int RecordingSend(os::Sock s, const char* d, int n) {
  {
    std::lock_guard<std::mutex> lock(gSendMu);
    gSendSizes.push_back(n);
  }
  return os::Defaults().send(s, d, n);
}

TEST_F(NetTest, SendLineUpTo125CharactersIsOneSendLongerIsTwo) {
  ScriptedServer server;
  server.ReadBytesUntil("\r\n").ReadBytesUntil("\r\n");
  server.Start();
  const std::string tracePath = TempPath("send_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  const int vs = Connected(server);
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
  gSendSizes.clear();
  os::Hooks().send = RecordingSend;

  const std::string t125(125, 'a');
  const std::string t126(126, 'b');
  EXPECT_EQ(SockSendLine(vs, t125.c_str()), 127);
  EXPECT_EQ(SockSendLine(vs, t126.c_str()), 128);
  // The text of 125 goes out with its CRLF as 125 + 2 = 127 bytes in one call. At 126 the text is
  // sent alone and the CRLF follows as a second send of 2.
  EXPECT_EQ(gSendSizes, (std::vector<int>{127, 126, 2}));
  ASSERT_TRUE(server.Wait(3000));
  EXPECT_EQ(server.Received(), t125 + "\r\n" + t126 + "\r\n");
  os::Hooks().fileClose(trace);
  // The trace mirrors the platform sends, so the separate CRLF of the longer line gets its own "S:
  // ".
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) + "\r\nS: " + t125 +
                                     "\r\nS: " + t126 + "S: \r\n");
}

TEST_F(NetTest, EmptySendsAreRefusedWithoutTouchingTheSocket) {
  ScriptedServer server;
  server.Pause(200);
  server.Start();
  const int vs = Connected(server);
  gSendSizes.clear();
  os::Hooks().send = RecordingSend;
  // The list of sizes must stay empty: the refusal comes before the platform is called, and even a
  // valid pointer does not help a zero length.
  EXPECT_EQ(SockSend(vs, "abc", 0), VS_BAD_LENGTH);
  EXPECT_EQ(SockSendText(vs, ""), VS_BAD_LENGTH);
  EXPECT_TRUE(gSendSizes.empty());
}

TEST_F(NetTest, MaskedSendTracesTheShownText) {
  ScriptedServer server;
  server.ReadBytesUntil("secret\r\n");
  server.Start();
  const std::string tracePath = TempPath("masked_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  auto ch = Channel(0);
  ch->Socket = Connected(server);
  SockSetOption(ch->Socket, VS_OPT_TRACE_FILE, trace);
  // The result counts what went out, 11 + 2 = 13 for "PASS secret", not the 11 that the shown text
  // would give.
  EXPECT_EQ(ChannelSendLineMasked(*ch, "PASS secret", "PASS ****"), 13);
  ASSERT_TRUE(server.Wait(3000));
  EXPECT_EQ(server.Received(), "PASS secret\r\n");
  os::Hooks().fileClose(trace);
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) + "\r\nS: PASS ****\r\n");
}

// ---- Retry policy ----

std::atomic<int> gSendCalls{0};
std::atomic<int> gFailuresLeft{0};

// Counts each call, failed or not, and uses up the ordered failures before passing calls on. Both
// counters must be set before the hook is installed.
int FailingSend(os::Sock s, const char* d, int n) {
  ++gSendCalls;
  if (gFailuresLeft > 0) {
    --gFailuresLeft;
    return -10054;
  }
  return os::Defaults().send(s, d, n);
}

// Denies only writability; other conditions get the real answer, so reads keep working.
int NeverWritable(os::Sock s, int condition) {
  return condition == os::kPollWritable ? 0 : os::Defaults().poll(s, condition);
}

TEST_F(NetTest, SendWrappersTryTwelveTimesAQuarterSecondApart) {
  struct Case {
    const char* name;
    int failures;          // sends that fail before one succeeds
    bool unwritable;       // the socket never becomes writable
    int result;
    int sendCalls;
    int pauses;
  };
  // A pause follows every failed attempt, the twelfth included: 100 ordered failures give 12 calls
  // and 12 pauses, while 2 failures give 3 calls and 2 pauses. A socket that never becomes
  // writable uses up its attempts without one platform send. The result 7 is "HELLO" plus CRLF.
  const Case cases[] = {
      {"every send fails", 100, false, -10054, 12, 12},
      {"third attempt succeeds", 2, false, 7, 3, 2},
      {"first attempt succeeds", 0, false, 7, 1, 0},
      {"never writable", 0, true, VS_CLOSED, 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Pause(300);
    server.Start();
    auto ch = Channel(0);
    ch->Socket = Connected(server);
    gSendCalls = 0;
    gFailuresLeft = c.failures;
    gSleeps250 = 0;
    os::Hooks().send = FailingSend;
    os::Hooks().poll = c.unwritable ? NeverWritable : os::Defaults().poll;
    EXPECT_EQ(ChannelSendLine(*ch, "HELLO"), c.result);
    EXPECT_EQ(gSendCalls.load(), c.sendCalls);
    EXPECT_EQ(gSleeps250.load(), c.pauses);
    // The real calls go back before the close and before the next case connects, so the forced
    // failures stay within their case.
    os::Hooks().send = os::Defaults().send;
    os::Hooks().poll = os::Defaults().poll;
    SockClose(ch->Socket);
  }
}

// Takes the first four bytes, then fails.
int PartlyAcceptingSend(os::Sock s, const char* d, int n) {
  // The old value of the counter picks the first call, so the counter must be zero beforehand.
  if (gSendCalls++ == 0) return os::Defaults().send(s, d, n < 4 ? n : 4);
  return -10054;
}

TEST_F(NetTest, ALinePartlyOnTheWireIsNotSentAgain) {
  ScriptedServer server;
  server.ReadBytesUntil("HELL").Pause(200);
  server.Start();
  auto ch = Channel(0);
  ch->Socket = Connected(server);
  gSendCalls = 0;
  os::Hooks().send = PartlyAcceptingSend;
  // Of the 13 bytes "HELL" gets through, then the second call fails. Starting the line over would
  // put "HELL" on the wire twice, so the retries end after one pause and the partial mark stays
  // set for the caller.
  EXPECT_EQ(ChannelSendLine(*ch, "HELLO WORLD"), -10054);
  EXPECT_EQ(gSendCalls.load(), 2);
  EXPECT_EQ(gSleeps250.load(), 1);
  EXPECT_EQ(SockSendWasPartial(ch->Socket), 1);
  ASSERT_TRUE(server.Wait(3000));
  EXPECT_EQ(server.Received(), "HELL");
}

TEST_F(NetTest, SendToAPeerThatStopsReadingEndsAtTheDataDeadline) {
  ScriptedServer server;
  server.StopReading(5000);
  server.Start();
  auto ch = Channel(0);
  ch->Socket = Connected(server);
  SetTiming(kDataTimeout, 300);
  // At 32 MiB the block is meant to be far more than the socket buffers take, so the send stalls
  // with part of it already gone.
  const std::string block(32 * 1024 * 1024, 'z');
  const std::uint32_t start = os::TickMs();
  EXPECT_EQ(ChannelSendBytes(*ch, block.c_str(), static_cast<int>(block.size())), VS_CLOSED);
  const std::uint32_t elapsed = os::TickMs() - start;
  EXPECT_GE(elapsed, 300u);
  // The upper limit also rules out retries: twelve attempts of 300 ms each would take 3600 ms.
  EXPECT_LT(elapsed, 2500u);
  EXPECT_EQ(SockSendWasPartial(ch->Socket), 1);
  EXPECT_EQ(gSleeps250.load(), 1);  // the bytes already sent are not sent again
  server.Stop();
}

TEST_F(NetTest, LineByLineSendsToAPeerThatStopsReadingEndClosed) {
  ScriptedServer server;
  server.StopReading(5000);
  server.Start();
  auto ch = Channel(0);
  ch->Socket = Connected(server);
  const std::string line(1000, 'q');
  const std::uint32_t start = os::TickMs();
  int r = 0;
  int lines = 0;
  // The early lines succeed because the system buffers them even though the peer reads nothing.
  // The count limit keeps the loop finite if the send never fails.
  while (r >= 0 && lines < 200000) {
    r = ChannelSendLine(*ch, line.c_str());
    ++lines;
  }
  EXPECT_EQ(r, VS_CLOSED);
  EXPECT_GT(lines, 10);
  EXPECT_LT(os::TickMs() - start, 3000u);  // the 250 ms pauses are counted, not slept
  server.Stop();
}

TEST_F(NetTest, PeerResetMakesTheSendFailWithTheResetNumber) {
  ScriptedServer server;
  server.Reset();
  server.Start();
  const int vs = Connected(server);
  ASSERT_TRUE(server.Wait(3000));
  os::Defaults().sleepMs(50);
  int r = 0;
  // Tries up to three times, since a send can still be accepted locally before the reset is
  // noticed; the loop stops at the first negative answer.
  for (int i = 0; i < 3 && r >= 0; ++i) r = SockSendLine(vs, "NOOP");
  EXPECT_EQ(r, -10054);
  char buf[16];
  // Reads report the same reset as VS_CLOSED; only the send passes the error number on.
  EXPECT_EQ(SockReadLine(vs, buf, sizeof buf, 100, 0), VS_CLOSED);
}

}  // namespace
}  // namespace zov::nettest
