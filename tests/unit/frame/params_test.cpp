// The two parameter exports: every integer code with what it stores, every string code with
// its result, the extra header lines, the log file, and the entry lines.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstring>
#include <functional>
#include <string>

#include "frame/log.h"
#include "frame/params.h"
#include "frame/registry.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;
using zovtest::ReadFile;

// Library-wide settings outlive a release, so every test here puts them back.
class ParamTest : public FrameTest {
 protected:
  // Drives ZovIntegerParam and ZovStringParam code by code and reads back what each call stored:
  // channel settings from the channel record, shared ones through the zov accessors. SetUp notes
  // the shared settings once the base fixture is ready, and TearDown writes them back before the
  // base fixture goes. The two big tests walk tables of cases in order on one channel, so a row
  // can depend on what earlier rows left behind. The log tests compare the whole file, which also
  // pins the entry line that a call writes.
  void SetUp() override {
    FrameTest::SetUp();
    for (int i = 0; i < 15; ++i) saved_[i] = zov::Timing(i);
    sep_ = zov::AttachSeparator();
    name_ = zov::NameSeparator();
    marker_ = zov::FileMarker();
    comma_ = zov::CommaSeparators();
    zov::GetMarkerText(markerText_, sizeof markerText_);
  }
  // The base TearDown comes last because the lines before it still use the record of channel 0.
  void TearDown() override {
    for (int i = 0; i < 15; ++i) zov::SetTiming(i, saved_[i]);
    ZovIntegerParam(0, ZOV_ATTACH_SEPARATOR, sep_);
    ZovIntegerParam(0, ZOV_NAME_SEPARATOR, name_);
    ZovIntegerParam(0, ZOV_FILE_MARKER, marker_);
    ZovIntegerParam(0, ZOV_COMMA_SEPARATORS, comma_);
    // This must come before the marker text is restored: while AltText is set, the export answers
    // 0 and keeps the old marker. A test that stopped early could have left the pointer set.
    Ch(0).AltText = nullptr;
    ZovStringParam(0, ZOV_MARKER_TEXT, markerText_);
    ZovStringParam(0, ZOV_TIME_ZONE, "");
    FrameTest::TearDown();
  }
  std::int32_t saved_[15];
  char sep_, name_, marker_;
  int comma_;
  char markerText_[80];
};

// Read before main() runs, before any test changed a setting: the table is set when the
// library is loaded.
struct LoadTimeValues {
  std::int32_t timing[15];
  LoadTimeValues() {
    for (int i = 0; i < 15; ++i) timing[i] = zov::Timing(i);
  }
};
const LoadTimeValues atLoad;

TEST_F(ParamTest, TimingTableDefaults) {
  const std::int32_t expected[15] = {25, 0, 60000, 60000, 60000, 60000, 100, 900, 1000, 1, 0, 0, 0, 0, ';'};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(atLoad.timing[i], expected[i]) << i;
  // From here on the values are read live, not from atLoad, so they show the defaults only as long
  // as earlier tests have put their changes back.
  EXPECT_EQ(zov::RecipientSeparator(), ';');
  EXPECT_EQ(zov::AttachSeparator(), ';');
  EXPECT_EQ(zov::NameSeparator(), '|');
  EXPECT_EQ(zov::FileMarker(), '@');
  EXPECT_EQ(zov::CommaSeparators(), 1);
  char text[80];
  zov::GetMarkerText(text, sizeof text);
  EXPECT_STREQ(text, "OVN:");
}

struct IntCase {
  int code;
  std::int32_t value;
  // Gets the record of the channel under test; readers of library-wide settings ignore it.
  std::function<long long(zov::ChannelRecord&)> stored;
  long long expected;
};

// Widens an entry to long long, so that a case can pack two entries into one number and compare
// both at once.
long long T(int entry) { return zov::Timing(entry); }

// The rows share channel 1 and run in order. Code 10 with 5 sets the switch to 5 and the base to
// 5, read as 505; the next row sends -1, which changes the switch alone and gives -100 + 5 = -95.
// Swapping such rows breaks the expected values.
TEST_F(ParamTest, EveryIntegerCodeStoresItsValue) {
  using R = zov::ChannelRecord;
  // Many values are wider than their field, to show what is kept: 0x12C leaves 0x2C, the comma,
  // and port 65561 leaves 65561 - 65536 = 25. Code 17 fills two entries 25 apart: 500 gives 500
  // and 475, packed as 5000475, while 100000 is held at 16380 and 16355. Rows whose reader returns
  // a plain 1 check the result of the call alone.
  const IntCase cases[] = {
      {1, 100, [](R&) { return T(0); }, 100},
      {1, 100, [](R&) { return T(1); }, 100},
      {2, 5000, [](R&) { return T(2); }, 5000},
      {2, 5001, [](R&) { return T(3); }, 5001},
      {2, 5002, [](R&) { return T(4); }, 5002},
      {3, 700, [](R&) { return T(5); }, 700},
      {8, 0x39, [](R& c) { return c.BodyType; }, 9},
      {9, 2, [](R& c) { return c.AutoCall; }, 0},
      {9, 3, [](R& c) { return c.AutoCall; }, 1},
      {10, 5, [](R& c) { return c.NumberingOn * 100 + c.NumberingBase; }, 505},
      {10, -1, [](R& c) { return c.NumberingOn * 100 + c.NumberingBase; }, -100 + 5},  // base kept
      {13, 20, [](R&) { return T(6); }, 20},
      {14, 7, [](R& c) { return c.SaveUnnamed; }, 7},
      {15, 65561, [](R& c) { return c.SmtpPort; }, 25},
      {16, 995, [](R& c) { return c.Pop3Port; }, 995},
      {17, 500, [](R&) { return T(8) * 10000 + T(7); }, 5000475},
      {17, 100000, [](R&) { return T(8) * 100000 + T(7); }, 16380LL * 100000 + 16355},
      {18, 0, [](R& c) { return c.NonBlockingConnect; }, 1},
      {18, 5, [](R& c) { return c.NonBlockingConnect; }, 0},
      {19, 0x101, [](R&) { return T(10); }, 1},
      {21, 0x1FF, [](R&) { return T(11); }, 0xFF},
      {22, 2, [](R&) { return T(12); }, 2},
      {23, 0x12C, [](R&) { return zov::RecipientSeparator(); }, ','},
      {24, 0x100, [](R&) { return T(9); }, 0},
      {25, '+', [](R&) { return zov::AttachSeparator(); }, '+'},
      {26, '#', [](R&) { return zov::NameSeparator(); }, '#'},
      {27, 0x100, [](R& c) { return c.DetectImages; }, 0},
      {28, 1, [](R& c) { return c.DecodeState; }, 1},
      {29, 256, [](R& c) { return c.SendEhlo; }, 0},
      {29, 1, [](R& c) { return c.SendEhlo; }, 1},
      {30, 1, [](R& c) { return c.UseApop; }, 1},
      {31, 300, [](R& c) { return c.AttNumber; }, 300},
      {32, 1, [](R& c) { return c.ContinueOnReject; }, 1},
      {33, 1, [](R& c) { return c.MarkTextParts; }, 1},
      {34, 0x24, [](R&) { return zov::FileMarker(); }, '$'},
      {35, 4, [](R& c) { return c.HtmlCharset; }, 4},
      {36, 1, [](R&) { return T(13); }, 1},
      {37, 1, [](R& c) { return c.KeepRfc822; }, 1},
      {60, 2, [](R& c) { return c.TextAttachments; }, 2},
      {62, 0x106, [](R& c) { return c.AuthMask; }, 6},
      {64, 0, [](R& c) { return c.XMailerOn * 10 + c.XMailAgentOn; }, 1},
      {64, 3, [](R& c) { return c.XMailerOn * 10 + c.XMailAgentOn; }, 10},
      {67, 0xFF, [](R&) { return zov::CommaSeparators(); }, -1},  // sign-extended
      {67, 0x100, [](R&) { return zov::CommaSeparators(); }, 0},
      {68, 3, [](R& c) { return c.MultipartKind; }, 3},
      {70, 'R', [](R& c) { return c.RawLetter; }, 'R'},
      {1000, 42, [](R&) { return 1; }, 1},
      {1001, 0x100, [](R& c) { return c.XOemOn; }, 0},
      {1002, 9, [](R&) { return 1; }, 1},
      {1003, 1, [](R& c) { return c.XMailerOn + c.XMailAgentOn; }, 0},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ZovIntegerParam(1, c.code, c.value), 1) << c.code;
    // Read right after the call, because a later row may overwrite the same field.
    EXPECT_EQ(c.stored(Ch(1)), c.expected) << "code " << c.code << " value " << c.value;
  }
}

TEST_F(ParamTest, AutoCallClearsTheTimers) {
  // The nonzero start values make sure that the zeros below come from the call.
  Ch(0).NextTime = 5;
  Ch(0).TimeLimit = 6;
  EXPECT_EQ(ZovIntegerParam(0, ZOV_AUTO_CALL, 1), 1);
  EXPECT_EQ(Ch(0).NextTime, 0u);
  EXPECT_EQ(Ch(0).TimeLimit, 0u);
}

TEST_F(ParamTest, UnknownIntegerCodesStoreNothingButAreLogged) {
  const auto log = OpenLog(0);
  // A copy of the whole record, so that a stray write to any field shows up in the comparison, not
  // just one to an expected field.
  zov::ChannelRecord before = Ch(0);
  for (int code : {0, -1, 4, 11, 20, 99, 1004, 2001}) EXPECT_EQ(ZovIntegerParam(0, code, 77), -1) << code;
  // Logging formats the entry lines in LineBuffer, so that field does change and is evened out
  // before the comparison.
  std::memcpy(before.LineBuffer, Ch(0).LineBuffer, sizeof before.LineBuffer);  // the entry lines
  EXPECT_EQ(std::memcmp(&before, &Ch(0), sizeof before), 0);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(zov::Timing(i), saved_[i]) << i;
  // A known code with a negative value is accepted and logged with its sign. It comes after the
  // timing check because it does change the table.
  EXPECT_EQ(ZovIntegerParam(0, 1, -5), 1);
  EXPECT_EQ(ReadFile(log),
            "*** ZovIntegerParam(0,0,77)\r\n*** ZovIntegerParam(0,-1,77)\r\n*** ZovIntegerParam(0,4,77)\r\n"
            "*** ZovIntegerParam(0,11,77)\r\n*** ZovIntegerParam(0,20,77)\r\n*** ZovIntegerParam(0,99,77)\r\n"
            "*** ZovIntegerParam(0,1004,77)\r\n*** ZovIntegerParam(0,2001,77)\r\n*** ZovIntegerParam(0,1,-5)\r\n");
}

TEST_F(ParamTest, SettingsAreSharedByAllChannelsAndSurviveRelease) {
  EXPECT_EQ(ZovIntegerParam(3, ZOV_STEP_DELAY, 11), 1);
  EXPECT_EQ(ZovRelease(), 1);
  // An assertion that stops the test, since Ch(0) below needs the channels attached again.
  ASSERT_EQ(ZovAttach(kChannels), 999);
  EXPECT_EQ(zov::Timing(zov::kStepDelay), 11);
  EXPECT_EQ(Ch(0).SmtpPort, 25);  // channel settings start again from their defaults
}

struct StringCase {
  int code;
  std::string text;
  int result;
  std::function<std::string(zov::ChannelRecord&)> stored;
  std::string expected;
};

// Makes a std::string of a char array, so that texts are compared by content and not by address.
std::string Text(const char* s) { return s; }

// Results are the stored length, so an overlong text answers its limit: 300 characters give 256.
// The rows for codes 61, 66, 99 and 0 read a field that an earlier row filled and expect it
// unchanged, so they must stay after the rows for 50 and 58.
TEST_F(ParamTest, StringCodesStoreTheirTexts) {
  using R = zov::ChannelRecord;
  // Each text is longer than the limit it tests: 300 against 256, 70 against 64 and 40 against 31.
  const std::string s300(300, 'a'), s70(70, 'p'), s40(40, 'z');
  // The buffers in these readers are larger than the limits, so a cut seen in the result was made
  // when the text was stored, not when it was read.
  auto customType = [](R&) { char t[300]; zov::GetCustomContentType(t, sizeof t); return std::string(t); };
  auto customEnc = [](R&) { char t[300]; zov::GetCustomTransferEncoding(t, sizeof t); return std::string(t); };
  auto marker = [](R&) { char t[80]; zov::GetMarkerText(t, sizeof t); return std::string(t); };
  auto zone = [](R&) { char t[40]; zov::TimeZoneText(t, sizeof t, 0, 0); return std::string(t); };
  const StringCase cases[] = {
      {50, "reply@example.org", 17, [](R& c) { return Text(c.ReplyTo); }, "reply@example.org"},
      {50, s300, 256, [](R& c) { return Text(c.ReplyTo); }, s300.substr(0, 256)},
      {53, "me@example.org", 14, [](R& c) { return Text(c.FromAddress); }, "me@example.org"},
      {53, s300, 256, [](R& c) { return Text(c.FromAddress); }, s300.substr(0, 256)},
      {54, "application/x-thing", 19, customType, "application/x-thing"},
      {54, s300, 256, customType, s300.substr(0, 256)},
      {55, "8bit", 4, customEnc, "8bit"},
      {57, s70, 64, [](R& c) { return Text(c.Password); }, s70.substr(0, 64)},
      {58, "user", 4, [](R& c) { return Text(c.UserName); }, "user"},
      {58, s70, 64, [](R& c) { return Text(c.UserName); }, s70.substr(0, 64)},
      {63, "MARK:", 5, marker, "MARK:"},
      {63, s70, 64, marker, s70.substr(0, 64)},
      {65, "EST", 3, zone, "EST"},
      {69, s40, 31, zone, s40.substr(0, 31)},
      {61, "anything", 0, [](R& c) { return Text(c.ReplyTo); }, s300.substr(0, 256)},
      {66, "anything", 0, [](R& c) { return Text(c.ReplyTo); }, s300.substr(0, 256)},
      {99, "anything", -1, [](R& c) { return Text(c.UserName); }, s70.substr(0, 64)},
      {0, "anything", -1, [](R& c) { return Text(c.UserName); }, s70.substr(0, 64)},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(ZovStringParam(2, c.code, c.text.c_str()), c.result) << c.code << " " << c.text;
    EXPECT_EQ(c.stored(Ch(2)), c.expected) << c.code << " " << c.text;
  }
}

TEST_F(ParamTest, EmptyAndNullTexts) {
  const auto log = OpenLog(0);
  // These codes refuse an empty text, but only after the entry line is written, so each one still
  // appears in the log below.
  for (int code : {20, 41, 50, 51, 52, 53, 54, 55, 56, 57, 58, 63}) EXPECT_EQ(ZovStringParam(0, code, ""), -47) << code;
  EXPECT_EQ(ZovStringParam(0, 2001, ""), -77);
  EXPECT_EQ(ZovStringParam(0, 61, ""), 0);
  EXPECT_EQ(ZovStringParam(0, 65, ""), 0);
  EXPECT_EQ(ZovStringParam(0, 50, nullptr), -47);  // refused before the entry line
  // Code 99 is unknown and would answer -1 with a text; -47 shows that the null check comes before
  // the code is looked at.
  EXPECT_EQ(ZovStringParam(0, 99, nullptr), -47);
  EXPECT_EQ(ReadFile(log),
            "*** ZovStringParam(0,20,)\r\n*** ZovStringParam(0,41,)\r\n*** ZovStringParam(0,50,)\r\n"
            "*** ZovStringParam(0,51,)\r\n*** ZovStringParam(0,52,)\r\n*** ZovStringParam(0,53,)\r\n"
            "*** ZovStringParam(0,54,)\r\n*** ZovStringParam(0,55,)\r\n*** ZovStringParam(0,56,)\r\n"
            "*** ZovStringParam(0,57,****)\r\n*** ZovStringParam(0,58,)\r\n*** ZovStringParam(0,63,)\r\n"
            "*** ZovStringParam(0,2001,)\r\n*** ZovStringParam(0,61,)\r\n*** ZovStringParam(0,65,)\r\n");
}

TEST_F(ParamTest, PasswordNeverReachesTheLog) {
  const auto log = OpenLog(0);
  EXPECT_EQ(ZovStringParam(0, ZOV_AUTH_PASSWORD, "s3cret-Pa55"), 11);
  EXPECT_STREQ(Ch(0).Password, "s3cret-Pa55");
  const std::string text = ReadFile(log);
  // The mask is the same four stars that an empty password gets, so the log does not give away the
  // length either.
  EXPECT_EQ(text, "*** ZovStringParam(0,57,****)\r\n");
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(ParamTest, MarkerTextIsKeptWhileASendHoldsAnAlternativeText) {
  char alt[] = "alternative";
  Ch(0).AltText = alt;
  // The result 0 means that nothing was stored, and the old marker is read back below.
  EXPECT_EQ(ZovStringParam(0, ZOV_MARKER_TEXT, "NEW:"), 0);
  char text[80];
  zov::GetMarkerText(text, sizeof text);
  EXPECT_STREQ(text, "OVN:");
  Ch(0).AltText = nullptr;
  EXPECT_EQ(ZovStringParam(0, ZOV_MARKER_TEXT, "NEW:"), 4);
  zov::GetMarkerText(text, sizeof text);
  EXPECT_STREQ(text, "NEW:");
}

// The results are not lengths. They fit one more than what is left of the last three characters
// once line ends are dropped: "1\r\n" leaves 1 and gives 2, " 22" gives 4, " c\n" gives 3, and a
// bare "\r\n" gives 1.
TEST_F(ParamTest, HeaderLinesAreJoinedByOneLineEnd) {
  EXPECT_EQ(ZovStringParam(0, ZOV_HEADER_LINES, "X-One: 1\r\n"), 2);  // "1" kept of "1\r\n"
  EXPECT_STREQ(Ch(0).HeaderLines, "X-One: 1");
  EXPECT_EQ(ZovStringParam(0, ZOV_ADD_HEADER_LINE, "X-Two: 22"), 4);
  EXPECT_STREQ(Ch(0).HeaderLines, "X-One: 1\r\nX-Two: 22");
  // The joined text lives in registry slot 9 of the channel, and the record's pointer must follow
  // the block there after a join.
  EXPECT_EQ(Ch(0).HeaderLines, zov::MemoryPointer(zov::SlotOf(0, 9)));
  EXPECT_EQ(ZovStringParam(0, ZOV_ADD_HEADER_LINE, "X-3: c\n"), 3);
  EXPECT_STREQ(Ch(0).HeaderLines, "X-One: 1\r\nX-Two: 22\r\nX-3: c");
  // String 51 replaces everything.
  EXPECT_EQ(ZovStringParam(0, ZOV_HEADER_LINES, "ab"), 3);
  EXPECT_STREQ(Ch(0).HeaderLines, "ab");
  EXPECT_EQ(ZovStringParam(0, ZOV_HEADER_LINES, "\r\n"), 1);
  EXPECT_STREQ(Ch(0).HeaderLines, "");
  // The count is one block per channel and one for the header lines, so replaced texts were freed.
  EXPECT_EQ(ZovStatistics(0, 1001), kChannels + 1);  // one block in slot 9 all along
  // Adding to nothing stores the line alone.
  EXPECT_EQ(ZovStringParam(1, ZOV_ADD_HEADER_LINE, "X-Solo: yes"), 4);
  EXPECT_STREQ(Ch(1).HeaderLines, "X-Solo: yes");
}

TEST_F(ParamTest, JoinedHeaderLinesStopAt16384Characters) {
  const std::string a(10000, 'a'), b(10000, 'b');
  ASSERT_EQ(ZovStringParam(0, ZOV_HEADER_LINES, a.c_str()), 4);
  EXPECT_EQ(ZovStringParam(0, ZOV_ADD_HEADER_LINE, b.c_str()), 4);
  // The first text and the line end take 10002 characters, which leaves room for 6382 of the
  // second. The call still answers 4, so a caller cannot tell from the result that the line was
  // cut.
  EXPECT_EQ(std::string(Ch(0).HeaderLines), a + "\r\n" + b.substr(0, 16384 - 10002));
}

TEST_F(ParamTest, LogTextGoesToTheOpenLog) {
  EXPECT_EQ(ZovStringParam(0, ZOV_LOG_TEXT, "abc"), 0);  // no log: nothing, 0
  const auto log = OpenLog(0);
  // With a log open the result is its handle, and the text follows the entry line with a line end
  // added.
  EXPECT_EQ(ZovStringParam(0, ZOV_LOG_TEXT, "abc"), Ch(0).LogHandle);
  EXPECT_EQ(ReadFile(log), "*** ZovStringParam(0,52,abc)\r\nabc\r\n");
}

TEST_F(ParamTest, SecondLogFileTakesOverAndIsPrivate) {
  const auto first = OpenLog(0, "first.log");
  const int firstHandle = Ch(0).LogHandle;
  EXPECT_EQ(zov::LastLogHandleValue(), firstHandle);
  const auto second = dir_ / "second.log";
  // Old content shows that opening a log empties an existing file instead of appending to it.
  zovtest::WriteFile(second, "old content that must go");
  const int handle = ZovStringParam(0, ZOV_LOG_FILE, second.string().c_str());
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Ch(0).LogHandle, handle);
  EXPECT_EQ(zov::LastLogHandleValue(), handle);
  ZovIntegerParam(0, 1, 25);
  // The entry line is written before the switch, so the call that opens the second log is recorded
  // in the first.
  EXPECT_EQ(ReadFile(first), "*** ZovStringParam(0,20," + second.string() + ")\r\n");
  EXPECT_EQ(ReadFile(second), "*** ZovIntegerParam(0,1,25)\r\n");
#ifndef _WIN32
  // Owner-only file modes are a POSIX fact; Windows files carry no such mode bits.
  struct stat st {};
  ASSERT_EQ(::stat(second.string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  // A log that cannot be created leaves the channel without one.
  EXPECT_EQ(ZovStringParam(0, ZOV_LOG_FILE, (dir_ / "missing" / "x.log").string().c_str()), -1);
  EXPECT_EQ(Ch(0).LogHandle, 0);
  EXPECT_EQ(zov::LastLogHandleValue(), 0);
  ZovIntegerParam(0, 1, 25);
  // The failed call was still logged here, before the channel lost its log; the integer call after
  // it left no line.
  EXPECT_EQ(ReadFile(second), "*** ZovIntegerParam(0,1,25)\r\n*** ZovStringParam(0,20," +
                                  (dir_ / "missing" / "x.log").string() + ")\r\n");
}

TEST_F(ParamTest, TextBlockIsSavedToAFile) {
  const auto out = dir_ / "block.txt";
  EXPECT_EQ(ZovStringParam(0, ZOV_SAVE_TEXT_BLOCK, out.string().c_str()), -47);  // no block
  // The missing block is noticed before the file is created.
  EXPECT_FALSE(std::filesystem::exists(out));
  ASSERT_NE(zov::AllocAndCopy(0, 10, "+OK top lines\r\nline\r\n"), nullptr);
  zovtest::WriteFile(out, "much longer old content of the file");
  // The result counts the text, 15 + 6 = 21 characters, not the block, which is two bytes larger.
  // The longer old content must be gone as well.
  EXPECT_EQ(ZovStringParam(0, ZOV_SAVE_TEXT_BLOCK, out.string().c_str()), 21);
  EXPECT_EQ(ReadFile(out), "+OK top lines\r\nline\r\n");
  EXPECT_EQ(ZovStringParam(0, ZOV_SAVE_TEXT_BLOCK, (dir_ / "no" / "b.txt").string().c_str()), -67);
}

TEST_F(ParamTest, CheckDirectoryThroughStringParam) {
  EXPECT_EQ(ZovStringParam(0, ZOV_CHECK_DIRECTORY, dir_.string().c_str()), 1);
  EXPECT_STREQ(Ch(0).FailedPath, "");
  const std::string missing = (dir_ / "does-not-exist").string();
  EXPECT_EQ(ZovStringParam(0, ZOV_CHECK_DIRECTORY, missing.c_str()), -77);
  // The refused path is kept in the record, where ZovErrorText picks it up to complete the message
  // for -77.
  EXPECT_EQ(std::string(Ch(0).FailedPath), missing);
  char text[256];
  ZovErrorText(0, -77, text, sizeof text);
  EXPECT_EQ(std::string(text), "No such path. " + missing);
}

}  // namespace
