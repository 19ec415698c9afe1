// Attach and release: channel counts, the common channel checks, creation values, the
// boundary tag, and what release closes and frees.
#include <cstring>
#include <regex>
#include <set>

#include "frame/log.h"
#include "frame/params.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;

// Every channel function answers code for the channel.
void ExpectChannelFunctionsAnswer(int channel, int code) {
  // The buffer starts with text so that the check for an empty string after ZovDebug proves
  // something.
  char buffer[64] = "untouched";
  EXPECT_EQ(ZovIntegerParam(channel, ZOV_STEP_DELAY, 25), code);
  EXPECT_EQ(ZovStringParam(channel, ZOV_REPLY_TO, "a@b"), code);
  EXPECT_EQ(ZovErrorText(channel, -73, buffer, sizeof buffer), code);
  EXPECT_EQ(ZovDebug(channel, 21, buffer, 10), code);
  EXPECT_STREQ(buffer, "");  // emptied before the checks
  EXPECT_EQ(ZovStatistics(channel, 2), code);
}

// No fixture here, since it would already have attached. The limit is 128 channels, numbered 0 to
// 127; 129 is refused with -73, and a second attach while channels exist with -72.
TEST(Lifecycle, ChannelCountLimitsAndRepeatedAttach) {
  EXPECT_EQ(ZovRelease(), 1);  // nothing attached: nothing to do
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  EXPECT_EQ(ZovAttach(129), -73);
  ExpectChannelFunctionsAnswer(0, -71);

  ASSERT_EQ(ZovAttach(128), 999);
  EXPECT_EQ(ZovStatistics(0, 1001), 128);
  EXPECT_EQ(ZovAttach(1), -72);
  EXPECT_EQ(ZovStatistics(127, 2), 0);
  EXPECT_EQ(ZovStatistics(128, 2), -73);
  EXPECT_EQ(ZovRelease(), 1);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  ExpectChannelFunctionsAnswer(0, -71);

  // The count is taken as a 16-bit number: 65536 + 2 makes two channels.
  ASSERT_EQ(ZovAttach(65536 + 2), 999);
  EXPECT_EQ(ZovStatistics(1, 2), 0);
  EXPECT_EQ(ZovStatistics(2, 2), -73);
  EXPECT_EQ(ZovRelease(), 1);
  // As a 16-bit number -1 is 65535, which is above the limit, so it fails like 129.
  EXPECT_EQ(ZovAttach(-1), -73);  // 65535 channels
}

// Attaching no channels succeeds, yet the channel functions still answer -71 as if nothing were
// attached. That is also why a later attach is accepted instead of giving -72.
TEST(Lifecycle, AttachOfNoChannelsLeavesLibraryUnattached) {
  ASSERT_EQ(ZovAttach(0), 999);
  ExpectChannelFunctionsAnswer(0, -71);
  // The socket layer runs all the same, and release shuts it down.
  const int vs = zov::SockCreate();
  EXPECT_GE(vs, 0);
  EXPECT_EQ(ZovRelease(), 1);
  // After the release the socket layer has no slot to give, which shows that it was shut down even
  // though there was no channel to free.
  EXPECT_EQ(zov::SockCreate(), zov::VS_NO_FREE_SLOT);
  ASSERT_EQ(ZovAttach(0), 999);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  ASSERT_EQ(ZovAttach(2), 999);  // accepted again
  EXPECT_EQ(ZovStatistics(1, 2), 0);
  EXPECT_EQ(ZovRelease(), 1);
  ASSERT_EQ(ZovAttach(0), 999);
  EXPECT_EQ(ZovRelease(), 1);
}

// The valid range is 0 to kChannels - 1. Both neighbours of that range give -73, and a value set
// on the last channel must reach that channel's own record.
TEST_F(FrameTest, ChannelOutOfRangeAndLastChannelWorks) {
  ExpectChannelFunctionsAnswer(kChannels, -73);
  ExpectChannelFunctionsAnswer(-1, -73);
  EXPECT_EQ(ZovIntegerParam(kChannels - 1, ZOV_SMTP_PORT, 2525), 1);
  EXPECT_EQ(Ch(kChannels - 1).SmtpPort, 2525);
}

// Fields whose start value is not zero, such as the ports, the states and the socket, need setting
// explicitly when a record is made. Socket is -1 because vSocket numbers start at 0, so 0 could
// not mean "none".
TEST_F(FrameTest, RecordsStartWithTheirCreationValues) {
  for (int n = 0; n < kChannels; ++n) {
    const zov::ChannelRecord& ch = Ch(n);
    EXPECT_EQ(ch.Channel, n);
    EXPECT_EQ(ch.Socket, -1);
    EXPECT_EQ(ch.PrevState, -2);
    EXPECT_EQ(ch.ThisState, -1);
    EXPECT_EQ(ch.NextState, 0);
    EXPECT_EQ(ch.AutoCall, 1);
    EXPECT_EQ(ch.SmtpPort, 25);
    EXPECT_EQ(ch.Pop3Port, 110);
    EXPECT_EQ(ch.DetectImages, 1);
    EXPECT_EQ(ch.AuthMask, 255);
    EXPECT_EQ(ch.XMailerOn, 1);
    EXPECT_EQ(ch.XMailAgentOn, 0);
    EXPECT_EQ(ch.XOemOn, 1);
    EXPECT_EQ(ch.NonBlockingConnect, 0);
    EXPECT_EQ(ch.LogHandle, 0);
    EXPECT_EQ(ch.ChannelMode, 0);
    EXPECT_EQ(ch.HeaderLines, nullptr);
    EXPECT_STREQ(ch.FailedPath, "");
  }
  // Each record lives in slot index 0 of its channel.
  EXPECT_EQ(zov::MemoryPointer(zov::SlotOf(2, 0)), reinterpret_cast<char*>(&Ch(2)));
}

// The value lies above INT32_MAX on purpose: 0x80000005 is 2147483653 unsigned, and -2147483643
// when read as a signed 32-bit number.
std::uint32_t FixedTick() { return 0x80000005u; }

TEST(Lifecycle, BoundaryTagCarriesTheTickAsA32BitNumber) {
  zov::os::Hooks() = zov::os::Defaults();
  zov::os::Hooks().tickMs = &FixedTick;
  ASSERT_EQ(ZovAttach(1), 999);
  char tag[64];
  zov::GetBoundaryTag(tag, sizeof tag);
  // The minus sign before 2147483643 belongs to the signed tick and is not a separator. The digit
  // after "ZOV" is left open. The tag has 23 characters, within the 31 checked below.
  EXPECT_TRUE(std::regex_match(tag, std::regex("===ZOV[0-9]99-2147483643===")));
  EXPECT_LE(std::strlen(tag), 31u);
  ZovRelease();
  zov::os::Hooks() = zov::os::Defaults();
}

// How many more channel records may be allocated before the hook fails; -1 turns the failing off.
int failAllocAfter = -1;
// Smaller blocks pass through uncounted, so the countdown does not shift when other parts of the
// library allocate.
void* CountedAlloc(std::size_t bytes) {
  // Only channel records count (the blocks large enough to hold one).
  if (bytes >= sizeof(zov::ChannelRecord) && failAllocAfter >= 0) {
    if (failAllocAfter == 0) return nullptr;
    --failAllocAfter;
  }
  return zov::os::Defaults().allocZeroed(bytes);
}

// Records 0 and 1 are created and the third allocation returns null. Attach must then undo
// everything: free both records, shut down the socket layer and stay unattached, while answering
// -55.
TEST(Lifecycle, FailedAttachFreesWhatItCreated) {
  zov::os::Hooks() = zov::os::Defaults();
  zov::os::Hooks().allocZeroed = &CountedAlloc;
  failAllocAfter = 2;  // the third record cannot be allocated
  EXPECT_EQ(ZovAttach(4), -55);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  EXPECT_EQ(zov::SockCreate(), zov::VS_NO_FREE_SLOT);  // the socket layer was shut down again
  EXPECT_EQ(ZovStatistics(0, 2), -71);
  // The countdown has reached 0 and would go on failing, so it is switched off before the retry.
  // No release is called in between, so the retry succeeds only if the failed attach left nothing
  // behind.
  failAllocAfter = -1;
  EXPECT_EQ(ZovAttach(4), 999);
  EXPECT_EQ(ZovStatistics(0, 1001), 4);
  EXPECT_EQ(ZovRelease(), 1);
  zov::os::Hooks() = zov::os::Defaults();
}

// The handles closed through the hook. Being a set, it shows which handles were closed, not how
// often.
std::set<int>& Closed() {
  static std::set<int> closed;
  return closed;
}
// Notes the handle and then really closes it, so the log is complete on disk when the test reads
// it back.
void RecordClose(int handle) {
  Closed().insert(handle);
  zov::os::Defaults().fileClose(handle);
}

TEST_F(FrameTest, ReleaseClosesEveryFileAndEndsTheLog) {
  const auto log = OpenLog(1);
  // A reference to the live hook table, not a copy: assigning fileClose below changes what the
  // library itself calls.
  auto& files = zov::os::Hooks();
  zov::ChannelRecord& ch = Ch(1);
  ch.AttachFile = files.fileCreate((dir_ / "a").string().c_str());
  ch.AltFile = files.fileCreate((dir_ / "b").string().c_str());
  ch.EmailFile = files.fileCreate((dir_ / "c").string().c_str());
  ch.RawFile = files.fileCreate((dir_ / "d").string().c_str());
  // The handles are gathered before the release because the record is gone afterwards. The size
  // check makes sure that all five differ; otherwise the set could match with a file left open.
  const std::set<int> expected = {ch.AttachFile, ch.AltFile, ch.EmailFile, ch.RawFile, ch.LogHandle};
  ASSERT_EQ(expected.size(), 5u);
  Closed().clear();
  files.fileClose = &RecordClose;
  ASSERT_NE(zov::AllocAndCopy(1, 5, "message text"), nullptr);
  // The text block counts as one more block beside the four records, giving 5, and the release
  // must bring the count to 0.
  EXPECT_EQ(ZovStatistics(0, 1001), kChannels + 1);

  EXPECT_EQ(ZovRelease(), 1);
  EXPECT_EQ(Closed(), expected);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  EXPECT_EQ(zovtest::ReadFile(log), "*** Releasing channel 1 ***\r\n");
  EXPECT_EQ(zov::LastLogHandleValue(), 0);
}

// A channel without a socket is not an error here: the call answers 999 and leaves -1 in place.
TEST_F(FrameTest, CloseChannelSocketWithoutSocketAnswers999) {
  EXPECT_EQ(zov::CloseChannelSocket(Ch(0)), 999);
  EXPECT_EQ(Ch(0).Socket, -1);
}

}  // namespace

namespace {

// Lets sleeps asked for through the hook return at once, so the release does not wait.
void NoSleep(std::uint32_t) {}

TEST_F(FrameTest, ReleaseClosesTheChannelSocketBeforeTheLastLogLine) {
  zov::os::Hooks().sleepMs = &NoSleep;
  const int vs = zov::SockCreate();
  ASSERT_GE(vs, 0);
  // The socket is stored before the log is opened, so that opening the log also hands the handle
  // to the vSocket. That produces the first line expected in the log.
  Ch(0).Socket = vs;
  const auto log = OpenLog(0);  // the vSocket's trace shares the log
  // Kept now because the record cannot be read after the release.
  const int handle = Ch(0).LogHandle;
  EXPECT_EQ(ZovStatistics(0, 27), vs);
  EXPECT_EQ(ZovRelease(), 1);
  // The socket has to be closed while the log is still open, or its "closed" line would be lost;
  // the channel's own line comes last.
  EXPECT_EQ(zovtest::ReadFile(log), "vs: LogHandle = " + std::to_string(handle) +
                                        "\r\nvSocket: " + std::to_string(vs) +
                                        " closed\r\n*** Releasing channel 0 ***\r\n");
}

}  // namespace

namespace {

// Stands in for a network startup that fails. The code is positive here and attach returns it
// negated, as -10091.
int NetworkNotReady(char*, int) { return 10091; }

// A failed start leaves the library unattached with no blocks allocated, so the next attach works
// without a release first.
TEST(Lifecycle, SocketLayerStartFailureIsReturnedUnchanged) {
  zov::os::Hooks() = zov::os::Defaults();
  zov::os::Hooks().netStartup = &NetworkNotReady;
  EXPECT_EQ(ZovAttach(2), -10091);
  EXPECT_EQ(ZovStatistics(0, 2), -71);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
  zov::os::Hooks() = zov::os::Defaults();
  EXPECT_EQ(ZovAttach(2), 999);
  EXPECT_EQ(ZovRelease(), 1);
}

}  // namespace
