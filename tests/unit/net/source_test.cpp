// tests/unit/net/source_test.cpp -- source mode: a channel reads a local file in place of a
// server, through its own source entry, on every channel.
#include <string>

#include "net_fixture.h"

namespace zov::nettest {
namespace {

// Runs channels, and at the end a vSocket entry, on local files in place of a server. Each test
// writes a small file, attaches it, reads it through the same line, peek, poll and drain calls
// that serve a connection, and detaches it. A read at the end of the file first hands over
// whatever text is left and only the next one answers VS_CLOSED. Sends do not go to the file; they
// still need a vSocket.
TEST_F(NetTest, SourceModeDeliversEveryLineAndTheLastOneWithoutLineEnd) {
  // The length is given because the text contains a NUL, where a plain C string would end: 5 bytes
  // for the first line, 13 for the second and 4 for "last" make 22.
  const std::string path = WriteFile("src_lines", std::string("+OK\r\nSub\0ject: x\r\nlast", 22));
  const std::string tracePath = TempPath("src_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  auto ch = Channel(5);
  ASSERT_EQ(ChannelAttachSource(*ch, path.c_str()), VS_OK);
  EXPECT_EQ(ch->SourceMode, 1);
  EXPECT_EQ(ChannelSetTrace(*ch, trace), VS_OK);

  char buf[64];
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 5);
  EXPECT_STREQ(buf, "+OK\r\n");
  EXPECT_EQ(ChannelPeek(*ch, buf, 3), 3);  // looks ahead, takes nothing
  EXPECT_EQ(std::string(buf, 3), "Sub");
  // All 13 bytes come back, including the three just peeked. The NUL has become a space, which
  // lets the text be compared as a C string.
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 13);
  EXPECT_STREQ(buf, "Sub ject: x\r\n");
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 4);
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), VS_CLOSED);
  os::Hooks().fileClose(trace);
  // Setting the trace writes the LogHandle line, then each line read follows behind "R: ". The
  // peek and the read that answered VS_CLOSED leave nothing, and the last line gets no line end
  // added.
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) +
                                     "\r\nR: +OK\r\nR: Sub ject: x\r\nR: last");
  ChannelDetachSource(*ch);
  EXPECT_EQ(ch->SourceMode, 0);
}

TEST_F(NetTest, SourceModeLastLineDeliveredWhenItArrivesInPieces) {
  // Eight bytes of buffer: the line without end comes in pieces, the last piece at the end
  // of the file is still delivered.
  const std::string path = WriteFile("src_pieces", "ab\r\n0123456789");
  auto ch = Channel(0);
  ASSERT_EQ(ChannelAttachSource(*ch, path.c_str()), VS_OK);
  char buf[8];
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 4);
  // A buffer of 8 holds 7 characters and the closing NUL, so the ten digits come as 7 and then 3.
  // The second piece is short because the file ends, not because a line end was found.
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 3);
  EXPECT_STREQ(buf, "789");
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), VS_CLOSED);
  ChannelDetachSource(*ch);
}

TEST_F(NetTest, SourceModePollsAndWaitsAnswerAtOnce) {
  const std::string path = WriteFile("src_poll", "x\r\n");
  auto ch = Channel(127);
  ASSERT_EQ(ChannelAttachSource(*ch, path.c_str()), VS_OK);
  EXPECT_EQ(ChannelPoll(*ch, VS_READABLE), 1);
  EXPECT_EQ(ChannelPoll(*ch, VS_WRITABLE), 1);
  EXPECT_EQ(ChannelPoll(*ch, VS_EXCEPTION), 0);
  // The fixture's counter takes in the 10 ms poll sleeps, so a count still at zero after two waits
  // of up to 5000 ms shows that neither of them slept.
  gSleepsOther = 0;
  EXPECT_EQ(ChannelWaitReadable(*ch, 5000), 1);
  EXPECT_EQ(ChannelWaitWritable(*ch, 5000), 1);
  EXPECT_EQ(gSleepsOther.load(), 0);
  // Draining uses up the input but leaves the file attached, so the read below answers VS_CLOSED
  // and not VS_BAD_SLOT.
  EXPECT_EQ(ChannelDrain(*ch), VS_OK);  // reads the file to its end
  char buf[8];
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), VS_CLOSED);
  // Sends are not the file's: a channel without a vSocket has nowhere to send.
  EXPECT_EQ(ChannelSendLine(*ch, "RETR 1"), VS_BAD_SLOT);
  ChannelDetachSource(*ch);
  // Detached: the channel is back on its (missing) vSocket.
  EXPECT_EQ(ChannelPoll(*ch, VS_READABLE), VS_BAD_SLOT);
}

TEST_F(NetTest, EveryOneOfTheHundredTwentyEightChannelsHasItsOwnSource) {
  std::vector<std::unique_ptr<ChannelRecord>> channels;
  // All files are attached before the first one is read; if two channels shared an entry, the
  // later attach would replace the earlier one's text.
  for (int c = 0; c < kMaxChannels; ++c) {
    const std::string path = WriteFile("src_ch" + std::to_string(c), "channel " + std::to_string(c) + "\r\n");
    channels.push_back(Channel(c));
    ASSERT_EQ(ChannelAttachSource(*channels.back(), path.c_str()), VS_OK) << c;
  }
  // No vSocket was taken for any of them.
  EXPECT_EQ(SockCreate(), 0);
  // Reads in the reverse of the attach order, so each channel must find its own text without help
  // from the sequence.
  for (int c = kMaxChannels - 1; c >= 0; --c) {
    char buf[32];
    const std::string want = "channel " + std::to_string(c) + "\r\n";
    ASSERT_EQ(ChannelReadLine(*channels[c], buf, sizeof buf, 0, 0), static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf), want);
  }
  for (auto& ch : channels) ChannelDetachSource(*ch);
}

TEST_F(NetTest, MissingSourceFileIsRefusedAndReattachDropsOldInput) {
  auto ch = Channel(3);
  EXPECT_EQ(ChannelAttachSource(*ch, "/nonexistent/zov/file"), VS_NO_SOURCE_FILE);
  // A refused attach must leave the channel out of source mode, otherwise later reads would go to
  // a file that was never opened.
  EXPECT_EQ(ch->SourceMode, 0);

  const std::string first = WriteFile("src_first", "one\r\ntwo\r\n");
  const std::string second = WriteFile("src_second", "three\r\n");
  ASSERT_EQ(ChannelAttachSource(*ch, first.c_str()), VS_OK);
  char buf[32];
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 5);  // "two" stays buffered
  // Attaches over the first file without detaching it. The unread "two" must go with the old file,
  // or it would come out ahead of "three".
  ASSERT_EQ(ChannelAttachSource(*ch, second.c_str()), VS_OK);
  EXPECT_EQ(ChannelReadLine(*ch, buf, sizeof buf, 0, 0), 7);
  EXPECT_STREQ(buf, "three\r\n");
  ChannelDetachSource(*ch);
}

TEST_F(NetTest, VSocketSourceFileStandsInForTheNetwork) {
  const std::string path = WriteFile("vs_src", "+OK\r\n");
  // Entry 4 was neither created nor connected here; attaching a file is enough to make it
  // readable.
  ASSERT_EQ(SockAttachSource(4, path.c_str()), VS_OK);
  EXPECT_EQ(SockPoll(4, VS_READABLE), 1);
  EXPECT_EQ(SockPoll(4, VS_EXCEPTION), 0);
  EXPECT_EQ(SockWaitReadable(4, 1000), 1);
  char buf[16];
  EXPECT_EQ(SockReadLine(4, buf, sizeof buf, 0, 0), 5);
  EXPECT_EQ(SockReadLine(4, buf, sizeof buf, 0, 0), VS_CLOSED);
  EXPECT_EQ(SockDetachSource(4), VS_OK);
  // The two refusals differ in cause: entry 4 is valid but the file is missing, while entry 64 is
  // refused for its number although the file exists.
  EXPECT_EQ(SockAttachSource(4, "/nonexistent/zov/file"), VS_NO_SOURCE_FILE);
  EXPECT_EQ(SockAttachSource(64, path.c_str()), VS_BAD_SLOT);
}

}  // namespace
}  // namespace zov::nettest
