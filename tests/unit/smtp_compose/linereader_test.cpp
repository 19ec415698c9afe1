// Tests of the outgoing line reader: the byte source (GetMsgChar) and the line builder
// (ReadMessageLine) in every mode, from memory and from files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "smtp/linereader.h"

namespace zov {
namespace {

struct Mode {
  int bodyType = 0;
  int textAttachments = 0;
  int forward = 0;
  int raw = 0;
};

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ch_ = std::make_unique<ChannelRecord>();
    savedSoft_ = Timing(kSoftLineLength);
    savedHard_ = Timing(kHardLineLength);
    savedRaw_ = Timing(kRawText);
  }
  void TearDown() override {
    SetTiming(kSoftLineLength, savedSoft_);
    SetTiming(kHardLineLength, savedHard_);
    SetTiming(kRawText, savedRaw_);
    if (ch_->AttachFile > 0) os::Hooks().fileClose(ch_->AttachFile);
    os::Hooks() = os::Defaults();
    for (const std::string& p : files_) std::remove(p.c_str());
  }

  void Apply(const Mode& m) {
    ch_->BodyType = m.bodyType;
    ch_->TextAttachments = static_cast<std::uint8_t>(m.textAttachments);
    ch_->ForwardMode = static_cast<std::uint8_t>(m.forward);
    SetTiming(kRawText, m.raw);
  }

  // All lines of a text from memory (-1 ends them; at most 100000 lines).
  std::vector<std::string> FromMemory(const std::string& text, const Mode& m = {}) {
    Apply(m);
    memory_ = text;
    ch_->MessageText = memory_.data();
    ch_->FromMemory = 1;
    GetMsgChar(*ch_, 1);
    ch_->PendingChar = 0;
    return Drain();
  }

  // A new file of its own in the temporary folder (the process id keeps parallel runs apart).
  std::string TempFile(const std::string& bytes) {
    static int serial = 0;
    const std::string name = (std::filesystem::temp_directory_path() /
                              ("zov_linereader_" + std::to_string(getpid()) + "_" + std::to_string(++serial)))
                                 .string();
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    EXPECT_TRUE(f.good()) << name;
    files_.push_back(name);
    return name;
  }

  std::vector<std::string> FromFile(const std::string& bytes, const Mode& m = {}) {
    Apply(m);
    const std::string path = TempFile(bytes);
    ch_->AttachFile = os::Hooks().fileOpenRead(path.c_str());
    EXPECT_GT(ch_->AttachFile, 0);
    ch_->FromMemory = 0;
    GetMsgChar(*ch_, 1);
    ch_->PendingChar = 0;
    return Drain();
  }

  std::vector<std::string> Drain() {
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
      const int n = ReadMessageLine(*ch_, out_);
      if (n < 0) return lines;
      EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(out_));
      lines.emplace_back(out_, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the reader never reported the end of the text";
    return lines;
  }

  std::unique_ptr<ChannelRecord> ch_;
  std::string memory_;
  std::vector<std::string> files_;
  char out_[kBigText + 2];
  std::int32_t savedSoft_ = 0, savedHard_ = 0, savedRaw_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(LineReaderTest, ByteSourceFromMemory) {
  memory_ = "ab";
  ch_->MessageText = memory_.data();
  ch_->FromMemory = 1;
  EXPECT_EQ(GetMsgChar(*ch_, 1), 0);
  EXPECT_EQ(GetMsgChar(*ch_, 0), 'a');
  EXPECT_EQ(GetMsgChar(*ch_, 0), 'b');
  EXPECT_EQ(GetMsgChar(*ch_, 0), kTextEnd);
  EXPECT_EQ(GetMsgChar(*ch_, 0), kTextEnd);
  EXPECT_EQ(ch_->MessageText, memory_.data() + 2);  // the text is consumed
  EXPECT_EQ(ch_->BytesReceived, 2u);
}

struct Case {
  const char* name;
  std::string text;
  Mode mode;
  Lines expected;
};

TEST_F(LineReaderTest, ModesTable) {
  const Mode plain{}, qp{1, 0, 0, 0}, raw{0, 0, 0, 1}, qpRaw{1, 0, 0, 1}, textAtt{0, 1, 0, 0};
  const std::vector<Case> cases = {
      {"empty text", "", plain, {}},
      {"letter LF LF", "x\n\n", plain, {"x", ""}},
      {"no final LF", "one\ntwo", plain, {"one", "two"}},
      {"CR LF ends", "a\r\nb\r\n", plain, {"a", "b"}},
      {"CR only joins", "a\rb\rc\r", plain, {"abc"}},
      {"lone CR line", "\r", plain, {""}},
      {"single dot", ".\n", plain, {".."}},
      {"leading dot", ".abc\nx.y\n", plain, {"..abc", "x.y"}},
      {"plain unprintable", "a\tb\x7f\xe9\x01", plain, {"a~b~~~"}},
      {"raw passes", "a\tb\x7f\xe9", raw, {"a\tb\x7f\xe9"}},
      {"qp escapes", "a=b\tc\xe9\x7f", qp, {"a=3Db=09c=E9=7F"}},
      {"qp trailing blank", "end \n", qp, {"end "}},
      {"qp leading dot", ".x\n", qp, {"..x"}},
      {"qp off with raw", "a=\t", qpRaw, {"a=\t"}},
      {"text attachments qp", "\xff\n", textAtt, {"=FF"}},
      {"body type 9 qp", "=", Mode{9, 0, 0, 0}, {"=3D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromMemory(c.text, c.mode), c.expected);
  }
}

TEST_F(LineReaderTest, QuotedPrintableSoftBreaks) {
  const std::string text(2500, 'a');
  const Lines lines = FromMemory(text, {1, 0, 0, 0});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(999, 'a') + "=");
  EXPECT_EQ(lines[1], std::string(999, 'a') + "=");
  EXPECT_EQ(lines[2], std::string(502, 'a'));

  // A "." right after the 999th character stays on the line, so no continuation line
  // begins with it.
  std::string dotted = std::string(999, 'b') + "." + std::string(10, 'c');
  const Lines d = FromMemory(dotted, {1, 0, 0, 0});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], std::string(999, 'b') + ".=");
  EXPECT_EQ(d[1], std::string(10, 'c'));

  // An escape that crosses the hard length still ends the line there.
  std::string esc = std::string(998, 'e') + "\xe9" + "z";
  const Lines e = FromMemory(esc, {1, 0, 0, 0});
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], std::string(998, 'e') + "=E9=");
  EXPECT_EQ(e[1], "z");
}

TEST_F(LineReaderTest, PlainLinesAreNotBrokenButNeverOverrunTheBuffer) {
  EXPECT_EQ(FromMemory(std::string(2500, 'p')), Lines{std::string(2500, 'p')});
  // A line longer than SendBuffer ends where the buffer is full; the rest follows.
  const Lines lines = FromMemory(std::string(20000, 'q') + "\nnext");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kLineRoom, 'q'));
  EXPECT_EQ(lines[1], std::string(20000 - kLineRoom, 'q'));
  EXPECT_EQ(lines[2], "next");
}

TEST_F(LineReaderTest, ForwardModeBreaksAtTheFirstBlankFrom900) {
  std::string text;
  while (text.size() < 1200) text += "word ";
  text.resize(1200);
  const Lines lines = FromMemory(text, {0, 0, 1, 0});
  ASSERT_EQ(lines.size(), 2u);
  // Positions 899.. : the first blank at or after the 900th character ends the line.
  std::size_t firstBlank = text.find(' ', 899);
  EXPECT_EQ(lines[0], text.substr(0, firstBlank + 1));
  EXPECT_EQ(lines[1], text.substr(firstBlank + 1));
  // Without any blank the hard length ends the line.
  const Lines hard = FromMemory(std::string(1500, 'w'), {0, 0, 1, 0});
  ASSERT_EQ(hard.size(), 2u);
  EXPECT_EQ(hard[0].size(), 1000u);
  EXPECT_EQ(hard[1].size(), 500u);
}

TEST_F(LineReaderTest, LineLengthParameterChangesTheBreaks) {
  SetTiming(kHardLineLength, 76);
  SetTiming(kSoftLineLength, 51);
  const Lines lines = FromMemory(std::string(200, 'k'), {1, 0, 0, 0});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(75, 'k') + "=");
  EXPECT_EQ(lines[2], std::string(50, 'k'));
}

TEST_F(LineReaderTest, NulBytesOfAFileDoNotEndTheText) {
  const std::string bytes = std::string("a\0b\n\0tail\n", 10);
  EXPECT_EQ(FromFile(bytes, {1, 0, 0, 0}), (Lines{"a=00b", "=00tail"}));
  EXPECT_EQ(FromFile(bytes, {}), (Lines{"a~b", "~tail"}));
  EXPECT_EQ(FromFile(bytes, {0, 0, 0, 1}), (Lines{"a b", " tail"}));
  EXPECT_EQ(FromFile(bytes, {0, 0, 1, 0}), (Lines{"a b", " tail"}));
}

TEST_F(LineReaderTest, LargeFileAcrossRefillsInLargeBlocks) {
  std::string bytes;
  Lines expected;
  for (int i = 0; bytes.size() < 100000; ++i) {
    std::string line = (i % 7 == 0 ? "." : "") + std::to_string(i) + std::string(90 + i % 37, 'x');
    bytes += line + "\r\n";
    expected.push_back(line[0] == '.' ? "." + line : line);
  }
  static int reads;
  reads = 0;
  os::Hooks().fileRead = [](int h, void* b, int n) {
    ++reads;
    return os::Defaults().fileRead(h, b, n);
  };
  EXPECT_EQ(FromFile(bytes), expected);
  EXPECT_EQ(ch_->BytesReceived, bytes.size());
  EXPECT_LE(reads, 12);  // 16384-byte blocks, never a call per line or byte
}

TEST_F(LineReaderTest, FailedReadCountsAsTheEnd) {
  os::Hooks().fileRead = [](int, void*, int) { return -1; };
  EXPECT_EQ(FromFile("never seen\n"), Lines{});
}

TEST_F(LineReaderTest, DotStuffHelpers) {
  char line[8] = ".ab";
  EXPECT_EQ(DotStuffLine(line, 3), 4);
  line[4] = 0;
  EXPECT_STREQ(line, "..ab");
  char out[64];
  // Dots at line starts are doubled; a bare LF or CR goes out as CR LF, a CR LF pair stays one.
  const std::string text = ".a\r\n.b\nc.\n.d\r.e\r\r\n";
  int state = kStuffLineStart;
  const int n = DotStuffText(text.data(), static_cast<int>(text.size()), out, &state);
  EXPECT_EQ(std::string(out, n), "..a\r\n..b\r\nc.\r\n..d\r\n..e\r\n\r\n");
  EXPECT_EQ(state, kStuffLineStart);
  state = 0;
  EXPECT_EQ(std::string(out, DotStuffText(".x", 2, out, &state)), ".x");
  // A CR LF pair split between two pieces is still one line end, and the line after it starts.
  state = 0;
  std::string joined(out, DotStuffText("a\r", 2, out, &state));
  joined.append(out, DotStuffText("\n.b", 3, out, &state));
  EXPECT_EQ(joined, "a\r\n..b");
}

}  // namespace
}  // namespace zov
