// The formatter that log lines are built with, and the log writers.
#include <cstring>
#include <string>

#include "frame/log.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;
using zovtest::ReadFile;

// Checks the log formatter by its exact output and the log writers by the bytes that reach a file.
// Format passes its arguments to zov::FormatTextV, checks that the returned count is the length of
// the text, and hands the text to the FormatText tests. The FrameTest cases then follow a channel
// without a log, with an open one, and through a release, with writers and parameter exports
// sharing the handle in the channel record.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char out[1100];
  // The fill leaves no zero byte, so strlen can match n only if the formatter ends the text
  // itself.
  std::memset(out, '#', sizeof out);
  va_list args;
  va_start(args, fmt);
  const int n = zov::FormatTextV(out, fmt, args);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
  return out;
}

TEST(FormatText, ConversionsAsTheLogLinesUseThem) {
  EXPECT_EQ(Format("<%3d:%ld>\r\n", 5, 1234L), "<  5:1234>\r\n");
  EXPECT_EQ(Format("%s: Chan=%d, Index=%d, Code=%d", "X", 1, 2, -106), "X: Chan=1, Index=2, Code=-106");
  EXPECT_EQ(Format("vSocket: %i created", 3), "vSocket: 3 created");
  EXPECT_EQ(Format("%1d %1ld", 7, 99L), "7 99");
  EXPECT_EQ(Format("%c%c|%-4s|%4s|%.2s|%05d|%x|%X|%u|%%", 'a', 'b', "ab", "cd", "xyz", 42, 255, 255, 7u),
            "ab|ab  |  cd|xy|00042|ff|FF|7|%");
  // Each * takes its width from the arguments: 4 and then 1 give three spaces and a 1.
  EXPECT_EQ(Format("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |");
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(Format("no conversions"), "no conversions");
  EXPECT_EQ(Format("%"), "");
}

TEST(FormatText, LongValuesAreRead32Bit) {
  // A tick count past 2^31 prints negative, as a 32-bit %ld always did.
  EXPECT_EQ(Format("ERROR(%ld)", static_cast<long>(0x80000005UL)), "ERROR(-2147483643)");
  EXPECT_EQ(Format("%lx", 0x1FFFFFFFFUL), "ffffffff");
  EXPECT_EQ(Format("%lx", 0x7F000001UL), "7f000001");
  // The %d after the long still reads 3, so the long argument was consumed at its full width.
  EXPECT_EQ(Format("%ld|%d", static_cast<long>(-1), 3), "-1|3");
}

TEST(FormatText, OutputIsCutAt1023Characters) {
  const std::string big(3000, 'q');
  const std::string s = Format("%s and more", big.c_str());
  EXPECT_EQ(s, std::string(1023, 'q'));
  // One x and a field of 2000 columns would make 2001 characters; the cut falls inside the
  // padding, before the 5.
  const std::string w = Format("%s%2000d", "x", 5);
  EXPECT_EQ(w.size(), 1023u);
  // The full text has 1024 characters, so just the final \n is lost.
  EXPECT_EQ(Format("%s\r\n", std::string(1022, 'r').c_str()), std::string(1022, 'r') + "\r");
}

int writes = 0;
int CountWrite(int handle, const void* data, int count) {
  ++writes;
  return zov::os::Defaults().fileWrite(handle, data, count);
}

TEST_F(FrameTest, WritersDoNothingWithoutALog) {
  writes = 0;
  zov::os::Hooks().fileWrite = &CountWrite;
  zov::ChannelRecord& ch = Ch(0);
  std::strcpy(ch.LineBuffer, "line\r\n");
  zov::WriteLogLine(ch);
  zov::WriteLogText(ch, "text");
  zov::WriteLogBytes(ch, "bytes", 5);
  zov::LogFormat(ch, "%d", 5);
  EXPECT_STREQ(ch.LineBuffer, "line\r\n");  // not even formatted
  EXPECT_EQ(ZovIntegerParam(0, ZOV_STEP_DELAY, 25), 1);
  EXPECT_EQ(writes, 0);
}

TEST_F(FrameTest, WritersPutExactlyTheirBytesInTheLog) {
  const auto log = OpenLog(2);
  zov::ChannelRecord& ch = Ch(2);
  std::strcpy(ch.LineBuffer, "from the buffer|");
  zov::WriteLogLine(ch);
  zov::WriteLogText(ch, "a text without line end|");
  // Length 14 is 5 for the word, 1 for the zero byte and 8 for the rest, so the writer must go by
  // the count.
  zov::WriteLogBytes(ch, "bytes\0with nul", 14);
  zov::LogFormat(ch, "|%s=%d\r\n", "n", 5);
  EXPECT_EQ(ReadFile(log), std::string("from the buffer|a text without line end|bytes\0with nul|n=5\r\n", 60));
  EXPECT_EQ(zov::LastLogHandleValue(), ch.LogHandle);
}

TEST_F(FrameTest, LogSpansCallsUntilRelease) {
  const auto log = OpenLog(0);
  EXPECT_EQ(ZovIntegerParam(0, ZOV_SMTP_PORT, 2525), 1);
  EXPECT_EQ(ZovStringParam(0, ZOV_LOG_TEXT, "host note"), Ch(0).LogHandle);
  EXPECT_EQ(ZovIntegerParam(1, ZOV_SMTP_PORT, 2525), 1);  // another channel: not in this log
  EXPECT_EQ(ZovRelease(), 1);
  EXPECT_EQ(ReadFile(log),
            "*** ZovIntegerParam(0,15,2525)\r\n"
            "*** ZovStringParam(0,52,host note)\r\n"
            "host note\r\n"
            "*** Releasing channel 0 ***\r\n");
  EXPECT_EQ(zov::LastLogHandleValue(), 0);
}

}  // namespace
