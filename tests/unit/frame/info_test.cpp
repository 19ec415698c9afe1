// The query exports: every statistics type, every debug type, and the dump of the
// attachment parameter sets.
#include <cstring>
#include <functional>
#include <string>

#include "frame/info.h"
#include "frame/registry.h"
#include "frame_fixture.h"

namespace {

using zovtest::Boxes;
using zovtest::FrameTest;

// The same two numbers come back through ZovStatistics as types 16 and 26, so a version change has
// to be made in the table of StatisticsTypes as well.
TEST(Info, VersionFromTheTag) {
  EXPECT_EQ(zov::LibraryVersion(), 1034);
  EXPECT_EQ(zov::LibraryBuild(), 5);
}

// Plain TEST is used because the fixture would attach first. Type 1001 is answered without an
// attach and whatever the channel, while type 2 needs one and gives -71. ZovDebug empties the
// caller's buffer even when it refuses.
TEST(Info, QueriesBeforeAttach) {
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  EXPECT_EQ(ZovStatistics(5, 1001), 0);
  EXPECT_EQ(ZovStatistics(0, 2), -71);
  char buffer[16] = "full";
  EXPECT_EQ(ZovDebug(0, 21, buffer, 10), -71);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(ZovDebug(-2, 0, nullptr, 0), 0);  // memory check needs no attach
}

// One statistics type, a function that prepares the channel record before the query, and the
// answer expected afterwards.
struct StatCase {
  int type;
  std::function<void(zov::ChannelRecord&)> set;
  int expected;
};

TEST_F(FrameTest, StatisticsTypes) {
  using R = zov::ChannelRecord;
  // The rows share channel 3's record, so a value set by one row is still there for the next.
  // Counters are unsigned 32-bit but answered as int: 0x80000000 comes back as INT32_MIN, and
  // 0xFFFFFFFF + 3 wraps to 2. Type 1001 counts memory blocks, here one record for each of the
  // four channels.
  const StatCase cases[] = {
      {2, [](R& c) { c.StepCount = 12; }, 12},
      {3, [](R& c) { c.ReplyCode = 250; }, 250},
      {4, [](R& c) { c.SockCode = -10061; }, -10061},
      {10, [](R& c) { c.BytesReceived = 0x80000000u; }, INT32_MIN},
      {11, [](R& c) { c.BytesDecoded = 7; }, 7},
      {12, [](R& c) { c.BytesReceived = 0xFFFFFFFFu; c.BytesDecoded = 3; }, 2},  // wraps
      {13, [](R& c) { c.BytesWritten = 100; }, 100},
      {14, [](R& c) { c.BytesEncoded = 60; }, 60},
      {15, [](R& c) { c.BytesWritten = 100; c.BytesEncoded = 60; }, 160},
      {16, [](R&) {}, 1034},
      {17, [](R& c) { c.MessageCount = 3; }, 3},
      {18, [](R& c) { c.MessageSize = 4096; }, 4096},
      {19, [](R& c) { c.UserBufferUsed = 77; }, 77},
      {20, [](R&) {}, -36},  // no connection
      {22, [](R& c) { c.AttachmentsSaved = 2; }, 2},
      {24, [](R& c) { c.VerifyResult = 252; }, 252},
      {26, [](R&) {}, 5},
      {27, [](R&) {}, -1},
      {30, [](R& c) { c.AcceptedCount = 4; }, 4},
      {1001, [](R&) {}, kChannels},
      {0, [](R&) {}, -1},
      {1, [](R&) {}, -1},
      {5, [](R&) {}, -1},
      {21, [](R&) {}, -1},
      {999, [](R&) {}, -1},
  };
  for (const StatCase& c : cases) {
    c.set(Ch(3));
    EXPECT_EQ(ZovStatistics(3, c.type), c.expected) << c.type;
  }
  EXPECT_EQ(ZovStatistics(4, 2), -73);
  EXPECT_TRUE(Boxes().empty());
}

// Each call adds one string to each of the four sets, and the dump shows one box per set, in
// argument order.
TEST_F(FrameTest, StatisticsDumpShowsTheFourParameterSets) {
  ASSERT_EQ(ZovAttachmentParams("text/plain", "7bit", "inline", ""), 1);
  ASSERT_EQ(ZovAttachmentParams("image/gif", "base64", "attachment", "X-A: b"), 1);
  EXPECT_EQ(ZovStatistics(0, 1000), 1000);
  ASSERT_EQ(Boxes().size(), 4u);
  for (const auto& b : Boxes()) EXPECT_EQ(b.title, "Info");
  // A '$' ends each string. The length leaves out the last '$': 10 + 1 + 9 = 20. The second string
  // starts at offset 11, just after the first '$'.
  EXPECT_EQ(Boxes()[0].text,
            "StringLength = 20\nSubStrCount = 2\nStrings = 'text/plain$image/gif$'\r\nOffsets:  0 11 \n");
  EXPECT_EQ(Boxes()[1].text, "StringLength = 11\nSubStrCount = 2\nStrings = '7bit$base64$'\r\nOffsets:  0  5 \n");
  // An empty argument still takes a place: its '$' stands at offset 0 and the next string starts
  // at 1, so the sets stay in step with each other.
  EXPECT_EQ(Boxes()[3].text, "StringLength = 7\nSubStrCount = 2\nStrings = '$X-A: b$'\r\nOffsets:  0  1 \n");
  // Attach empties the sets.
  ZovRelease();
  ASSERT_EQ(ZovAttach(1), 999);
  Boxes().clear();
  EXPECT_EQ(ZovStatistics(0, 1000), 1000);
  ASSERT_EQ(Boxes().size(), 4u);
  EXPECT_EQ(Boxes()[2].text, "StringLength = 0\nSubStrCount = 0\nStrings = '$'\r\nOffsets: \n");
}

// One debug type with its buffer size, record setup, expected text and expected result. The result
// is kept apart from the text because it is not always the text's length.
struct DebugCase {
  int type;
  int size;
  std::function<void(zov::ChannelRecord&)> set;
  const char* text;
  int result;
};

TEST_F(FrameTest, DebugTypes) {
  using R = zov::ChannelRecord;
  // Order matters: the second row of type 29 reads the list set by the first, and type 40 gives
  // -47 until a row allocates its block. For type 23 a final CR LF is copied but not counted, so
  // "250 OK\r\n" gives 6. Cut at 7 it ends in CR alone and counts in full, and a reply of nothing
  // but CR LF still gives 2.
  const DebugCase cases[] = {
      {21, 10, [](R&) {}, "The Orvane", 10},
      {21, 100, [](R&) {}, "The Orvane Page                                   ", 50},
      {23, 256, [](R& c) { std::strcpy(c.LastReply, "250 OK\r\n"); }, "250 OK\r\n", 6},
      {23, 4, [](R& c) { std::strcpy(c.LastReply, "250 OK\r\n"); }, "250 ", 4},
      {23, 7, [](R& c) { std::strcpy(c.LastReply, "250 OK\r\n"); }, "250 OK\r", 7},
      {23, 256, [](R& c) { std::strcpy(c.LastReply, "\r\n"); }, "\r\n", 2},
      {23, 256, [](R& c) { std::strcpy(c.LastReply, "+OK\r\n"); }, "+OK\r\n", 3},
      {29, 100, [](R& c) { std::strcpy(c.AttachNameList, "a.pdf;b.gif"); }, "a.pdf;b.gif", 11},
      {29, 5, [](R&) {}, "a.pdf", 5},
      {30, 100, [](R& c) { std::strcpy(c.LastRecipient, "<x@y>"); }, "<x@y>", 5},
      {31, 100, [](R& c) { std::strcpy(c.AuthMechanisms, "250-AUTH LOGIN PLAIN"); }, "250-AUTH LOGIN PLAIN", 20},
      {32, 100, [](R& c) { std::strcpy(c.ContentTypeList, "application/pdf"); }, "application/pdf", 15},
      {33, 100, [](R& c) { std::strcpy(c.ContentIdList, "<id1>"); }, "<id1>", 5},
      {99, 100, [](R&) {}, "?", 0},
      {0, 100, [](R&) {}, "?", 0},
      {40, 100, [](R&) {}, "", -47},
      {40, 100, [](R& c) { zov::AllocAndCopy(c.Channel, 10, "top text"); }, "top text", 8},
      {40, 3, [](R&) {}, "top", 3},
  };
  for (const DebugCase& c : cases) {
    c.set(Ch(1));
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ZovDebug(1, c.type, buffer, c.size), c.result) << c.type << " size " << c.size;
    EXPECT_STREQ(buffer, c.text) << c.type << " size " << c.size;
  }
}

// Refused and empty queries: a null buffer gives 0, and a channel out of range gives -73 with the
// buffer emptied.
TEST_F(FrameTest, DebugEdgeCases) {
  char buffer[64] = "full";
  EXPECT_EQ(ZovDebug(0, 21, nullptr, 10), 0);
  EXPECT_EQ(ZovDebug(kChannels, 21, buffer, 10), -73);
  EXPECT_STREQ(buffer, "");
  std::strcpy(buffer, "full");
  EXPECT_EQ(ZovDebug(0, 21, buffer, 0), 0);  // room for the terminator only
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(ZovDebug(-2, 21, buffer, 10), 0);  // intact memory: nothing shown
  EXPECT_TRUE(Boxes().empty());
  // A block of size 0 copies nothing.
  ASSERT_NE(zov::AllocateMemory(0, 10, 0), nullptr);
  // A block of size 0 gives 0, unlike the -47 for a block that was never allocated.
  EXPECT_EQ(ZovDebug(0, 40, buffer, 10), 0);
  EXPECT_STREQ(buffer, "");
  // The last reply is never copied past its 256 characters.
  std::memset(Ch(0).LastReply, 'r', 256);
  Ch(0).LastReply[256] = '\0';
  char big[400];
  // The size of 399 is larger than the reply, so the answer of 256 comes from the text's length
  // and not from the buffer.
  EXPECT_EQ(ZovDebug(0, 23, big, 399), 256);
}

}  // namespace
