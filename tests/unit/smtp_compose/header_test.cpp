// Header lines and the safety rules of the DATA phase: header switches, line breaks in header
// values, dot-stuffing of multi-line sends, the alternative-text file sent as one text, the
// refusal of the message and a host that drives the channel itself.
#include "compose_fixture.h"

#include <algorithm>

namespace zov::test {
namespace {

using Lines = std::vector<std::string>;

Lines HeaderOf(const Lines& lines) {
  return Lines(lines.begin(), std::find(lines.begin(), lines.end(), std::string()));
}

TEST_F(ComposeTest, HeaderSwitches) {
  struct Row {
    const char* what;
    int code, value;     // channel or library parameter set before the send
    Lines header;        // the header lines, Date excluded
  };
  const std::string oem = "X-OEM: The Orvane Page                                   ";
  const std::vector<Row> rows = {
      {"mail agent line", ZOV_X_MAILER, 0,
       {"X-Mail-Agent: Orvane Tarvix V  4.0.9", oem, "To: <a@example.org>,<b@example.org>", "From: Me <me@example.org>"}},
      {"no program lines", ZOV_NO_MAILER_LINES, 1,
       {oem, "To: <a@example.org>,<b@example.org>", "From: Me <me@example.org>"}},
      {"no OEM line", ZOV_X_OEM, 0,
       {"X-Mailer: Orvane Tarvix V 4.0.9", "To: <a@example.org>,<b@example.org>", "From: Me <me@example.org>"}},
      {"no To line", ZOV_NO_TO_HEADER, 1, {"X-Mailer: Orvane Tarvix V 4.0.9", oem, "From: Me <me@example.org>"}},
      {"separators kept", ZOV_COMMA_SEPARATORS, 0,
       {"X-Mailer: Orvane Tarvix V 4.0.9", oem, "To: <a@example.org>;<b@example.org>", "From: Me <me@example.org>"}},
  };
  Open();
  std::size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ZovIntegerParam(0, ZOV_X_MAILER, 1);
    ZovIntegerParam(0, ZOV_X_OEM, 1);
    ZovIntegerParam(0, ZOV_NO_TO_HEADER, 0);
    ZovIntegerParam(0, ZOV_COMMA_SEPARATORS, 1);
    ZovIntegerParam(0, r.code, r.value);
    ASSERT_EQ(ZovSendEmail(0, "<a@example.org>;<b@example.org>", nullptr, nullptr, nullptr, "x", nullptr), 0);
    Lines header = HeaderOf(SplitCrLf(Block(n++)));
    header.erase(std::remove_if(header.begin(), header.end(),
                                [](const std::string& l) { return l.rfind("Date: ", 0) == 0; }),
                 header.end());
    EXPECT_EQ(header, r.header);
  }
  ZovIntegerParam(0, ZOV_NO_TO_HEADER, 0);
  ZovIntegerParam(0, ZOV_COMMA_SEPARATORS, 1);
}

TEST_F(ComposeTest, RelatedTopLevelKeepsTheMixBoundary) {
  const std::string path = File("a.bin", "abc");
  ZovIntegerParam(0, ZOV_MULTIPART_KIND, 3);
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", path.c_str()), 0);
  const Lines header = HeaderOf(SplitCrLf(Block()));
  EXPECT_EQ(header.back(), WithTag({"Content-Type: multipart/related; boundary=\"{B}MIX===\""})[0]);
}

TEST_F(ComposeTest, LineBreaksInHeaderValuesBecomeBlanks) {
  Open("Reply <r@example.org>\r\nBcc: <evil@example.org>");
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", "<c@example.org>", nullptr, "Two\r\nlines\nhere", "x", nullptr), 0);
  const std::string block = Block();
  const Lines header = HeaderOf(SplitCrLf(block));
  EXPECT_NE(std::find(header.begin(), header.end(), "Subject: Two  lines here"), header.end());
  EXPECT_NE(std::find(header.begin(), header.end(), "Reply-To: Reply <r@example.org>  Bcc: <evil@example.org>"),
            header.end());
  EXPECT_EQ(CheckMessage(block, R"({"absent_headers": ["Bcc"], "headers": {"Subject": "Two  lines here"}})", true),
            "OK");
}

TEST_F(ComposeTest, MultiLineSendsAreDotStuffed) {
  ZovStringParam(0, ZOV_HEADER_LINES, "X-One: 1\r\n.X-Dot: 2");
  Open();
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "<p>x</p>", nullptr,
                        ".first\r\nmid\r\n.\r\n..two", nullptr),
            0);
  const Lines lines = SplitCrLf(Block());
  const auto one = std::find(lines.begin(), lines.end(), "X-One: 1");
  ASSERT_NE(one, lines.end());
  EXPECT_EQ(*(one + 1), "..X-Dot: 2");
  const auto alt = std::find(lines.begin(), lines.end(), "Content-Type: text/plain");
  ASSERT_NE(alt, lines.end());
  EXPECT_EQ(Lines(alt + 1, alt + 8), WithTag({"", "..first", "mid", "..", "...two", "", "--{B}ALT==="}));
}

// An alternative-text file larger than one read block goes out as one text: no line break
// where the blocks meet, and a "." that begins a line right after the meeting point stuffed.
TEST_F(ComposeTest, LongAlternativeFileIsOneText) {
  std::string text;
  for (int i = 0; i < 163; ++i) text += std::string(98, 'a') + "\r\n";
  text += std::string(82, 'b') + "\r\n";  // byte 16384 of the file ends a line ...
  text += ".dot after the block\r\n";     // ... and the next block begins with "."
  text += std::string(20000, 'm') + "\r\n" + std::string("ta\0il", 5);
  ASSERT_EQ(text.compare(16384, 1, "."), 0);
  const std::string path = File("alt.txt", text);
  Open();
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "<p>x</p>", nullptr,
                        ("@" + path).c_str(), nullptr),
            0);
  std::string stuffed = text;
  stuffed.insert(16384, ".");
  stuffed[stuffed.size() - 3] = ' ';  // a NUL byte goes out as a blank
  const std::string block = Block();
  const std::string expected = "Content-Type: text/plain\r\n\r\n" + stuffed + "\r\n\r\n" + WithTag({"--{B}ALT===\r\n"})[0];
  EXPECT_NE(block.find(expected), std::string::npos);
  EXPECT_EQ(Ch().AltFile, 0);
}

// Lines longer than SendBuffer: plain lines end where the buffer is full, quoted-printable
// lines break at the hard length as always.
TEST_F(ComposeTest, LongBodyLines) {
  Open();
  const std::string body = std::string(20000, 'L') + "\nend";
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, body.c_str(), nullptr), 0);
  Lines lines = SplitCrLf(Block(0));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{std::string(16380, 'L'), std::string(20000 - 16380, 'L'), "end", "", "."}));
  ZovIntegerParam(0, ZOV_BODY_TYPE, 1);
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, body.c_str(), nullptr), 0);
  lines = SplitCrLf(Block(1));
  const auto first = std::find(lines.begin(), lines.end(), std::string(999, 'L') + "=");
  ASSERT_NE(first, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(999, 'L') + "="), 20);
  EXPECT_EQ(*(first + 20), std::string(20, 'L'));
}

TEST_F(ComposeTest, EmptyAlternativeFile) {
  const std::string path = File("empty.txt", "");
  Open();
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "<p>x</p>", nullptr,
                        ("@" + path).c_str(), nullptr),
            0);
  EXPECT_NE(Block().find("Content-Type: text/plain\r\n\r\n\r\n" + WithTag({"--{B}ALT===\r\n"})[0]), std::string::npos);
}

// A data line that cannot be sent ends the exchange with -52 and nothing more is sent.
TEST_F(ComposeTest, FailedSendInsideData) {
  const std::string path = File("a.bin", std::string(5000, 'x'));
  Open();
  // The connection is reset once the headers are out, in the middle of the attachment's lines
  // (they may go out one by one or gathered into fewer sends).
  static std::atomic<long> bytes;
  bytes = 0;
  os::Hooks().send = [](os::Sock s, const char* d, int n) {
    if (bytes > 2500) return -10054;
    const int r = os::Defaults().send(s, d, n);
    if (r > 0) bytes += r;
    return r;
  };
  EXPECT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", path.c_str()), ZOV_SOCK_WRITE_ERROR);
  EXPECT_EQ(Ch().NextState, 0);
  os::Hooks().send = os::Defaults().send;
  ZovAbort(0);
  EXPECT_EQ(Ch().AttachFile, 0);
}

TEST_F(ComposeTest, RefusedMessage) {
  server_->OnDataEnd("554 5.7.1 message refused");
  Open();
  EXPECT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", "x", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(Ch().ReplyCode, 554);
}

// With automatic driving off the host calls ZovDriver; every data line takes a step of its own.
TEST_F(ComposeTest, HostDrivenSendOneLinePerStep) {
  ZovIntegerParam(0, ZOV_AUTO_CALL, 0);
  server_->Start();
  ZovIntegerParam(0, ZOV_SMTP_PORT, server_->port());
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", kFrom, nullptr), 0);
  int r = 1;
  for (int i = 0; i < 100000 && r > 0; ++i) r = ZovDriver(0);
  ASSERT_EQ(r, 0);
  std::string body;
  for (int i = 0; i < 300; ++i) body += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, body.c_str(), nullptr), 0);
  int steps = 0;
  int bodySteps = 0;
  r = 1;
  for (int i = 0; i < 100000 && r > 0; ++i) {
    r = ZovDriver(0);
    if (r != ZOV_TOO_EARLY) ++steps;
    if (r == 241) ++bodySteps;
  }
  ASSERT_EQ(r, 0);
  EXPECT_GE(bodySteps, 300);
  const Lines lines = SplitCrLf(Block());
  EXPECT_EQ(lines[lines.size() - 3], "line 299");
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
}

}  // namespace
}  // namespace zov::test

namespace zov::test {
namespace {

// ZovClose gives the channel's texts back to the registry, the extra header lines among them:
// the next session's messages carry none (they were read from freed memory before).
TEST_F(ComposeTest, ExtraHeaderLinesEndWithTheSession) {
  ZovStringParam(0, ZOV_HEADER_LINES, "X-First: 1");
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "one", "x", nullptr), 0);
  ASSERT_FALSE(Block().empty());
  ZovClose(0);
  server_->Stop();
  server_ = std::make_unique<ScriptedServer>();
  Rules(*server_);
  server_->Default("250 ok");
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "two", "x", nullptr), 0);
  const std::string block = Block();
  EXPECT_EQ(block.find("X-First"), std::string::npos) << block;
  EXPECT_EQ(Ch().HeaderLines, nullptr);
}

}  // namespace
}  // namespace zov::test
