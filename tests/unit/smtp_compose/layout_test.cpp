// Byte-exact composition of whole messages sent through the exports to a scripted server:
// the plain and HTML layouts, the body part headers, and the checks by Python's email package.
#include "compose_fixture.h"

namespace zov::test {
namespace {

using Lines = std::vector<std::string>;

// Pseudo-random test data from a linear congruential step. The same length and seed give the same
// bytes, so the expected Base64 text can be rebuilt and a failure repeats. Unsigned arithmetic
// wraps without undefined behaviour.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the lowest bits of such a generator repeat after a
    // very short cycle.
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// Base64 lines of 76 characters, as the library writes them.
Lines Base64Lines(const std::string& data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Lines out;
  // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters. As 57 divides by three,
  // padding can occur only in the last line.
  for (std::size_t at = 0; at < data.size(); at += 57) {
    std::string line;
    const std::size_t n = std::min<std::size_t>(57, data.size() - at);
    for (std::size_t i = 0; i < n; i += 3) {
      // The cast to unsigned char matters: where char is signed, a byte from 0x80 up would be
      // sign-extended and the OR of the second or third byte would overwrite the bits of those
      // before it.
      unsigned v = static_cast<unsigned char>(data[at + i]) << 16;
      if (i + 1 < n) v |= static_cast<unsigned char>(data[at + i + 1]) << 8;
      if (i + 2 < n) v |= static_cast<unsigned char>(data[at + i + 2]);
      line += a[(v >> 18) & 63];
      line += a[(v >> 12) & 63];
      // A group of one byte ends in "==", a group of two in "=". The 136-byte image below leaves
      // 136 - 2 * 57 = 22 bytes for its last line, which is seven full groups and one byte: 32
      // characters ending in "==".
      line += i + 1 < n ? a[(v >> 6) & 63] : '=';
      line += i + 2 < n ? a[v & 63] : '=';
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(ComposeTest, PlainMessageWithOneAttachment) {
  const std::string pdf = Bytes(300, 7);
  const std::string path = File("report.pdf", pdf);
  Open();
  // The input holds three things the library changes on the way out: the ";" between recipients
  // becomes ",", the tab in the body becomes "~", and the line that begins with "." gets a second
  // dot.
  ASSERT_EQ(ZovSendEmail(0, "Ann <ann@example.org>;<bob@example.org>", nullptr, nullptr, "Quarterly",
                         "Hello\tworld\r\n.hidden line", path.c_str()),
            0);
  // Block waits for the server to have the message and answers an empty string if it does not come
  // in time, so a lost message shows up as a failed comparison below.
  const std::string block = Block();
  const Lines expected = Concat({HeaderTop(),
                                 {"To: Ann <ann@example.org>,<bob@example.org>",
                                  "From: Me <me@example.org>", "Subject: Quarterly", "MIME-Version: 1.0",
                                  "Content-Type: multipart/mixed; boundary=\"{B}MIX===\"", "", "--{B}MIX===",
                                  "Content-Type: text/plain", "", "Hello~world", "..hidden line", "", "",
                                  "--{B}MIX===", "Content-Type: application/octet-stream; name=\"report.pdf\"",
                                  "Content-Transfer-Encoding: base64",
                                  "Content-Disposition: attachment; filename=\"report.pdf\"", ""},
                                 Base64Lines(pdf),
                                 {"", "--{B}MIX===--", "", "."}});
  EXPECT_EQ(SplitCrLf(block), WithTag(expected));
  // The checker expects the text with a single dot again, since the stuffed dot belongs to the
  // transfer and not to the message. The path is spliced into the JSON so that the decoded
  // attachment can be compared with the file itself.
  EXPECT_EQ(CheckMessage(block, R"({"structure": "multipart/mixed[text/plain,application/octet-stream]",
      "headers": {"Subject": "Quarterly", "From": "Me <me@example.org>"},
      "parts": [{"filename": "report.pdf", "content_type": "application/octet-stream",
                 "disposition": "attachment", "encoding": "base64", "file": ")" + path + R"("},
                {"content_type": "text/plain", "text": "Hello~world\r\n.hidden line"}]})",
                         true),
            "OK");
  EXPECT_EQ(ZovStatistics(0, 11), 300);                       // attachment bytes read
  // 300 bytes make five full lines of 76 characters plus CR LF, and the remaining 15 bytes make 20
  // characters plus CR LF: 412 in all.
  EXPECT_EQ(ZovStatistics(0, 14), 5 * 78 + 20 + 2);           // Base64 lines sent
  // Counted after dot-stuffing: "..hidden line" has 13 characters where the caller's text had 12.
  // Each line adds two for its CR LF.
  EXPECT_EQ(ZovStatistics(0, 13), 11 + 2 + 13 + 2);           // body lines sent
}

// With neither an attachment nor a body type set, no MIME lines or boundaries go out. Bare line
// feeds leave as CR LF, and the one that ends the body adds no further line before the closing
// empty line and dot.
TEST_F(ComposeTest, MessageWithoutMime) {
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<ann@example.org>", nullptr, nullptr, "Hi", "line one\nline two\n", nullptr), 0);
  const Lines expected = Concat({HeaderTop(),
                                 {"To: <ann@example.org>", "From: Me <me@example.org>", "Subject: Hi", "",
                                  "line one", "line two", "", "."}});
  const std::string block = Block();
  EXPECT_EQ(SplitCrLf(block), expected);
  EXPECT_EQ(CheckMessage(block, R"({"structure": "text/plain", "absent_headers": ["MIME-Version", "CC"]})", true),
            "OK");
}

TEST_F(ComposeTest, HtmlMessageWithAlternativeTextAndInlineImage) {
  // The GIF89a signature only makes the data look like an image; the rest is arbitrary bytes.
  const std::string gif = "GIF89a" + Bytes(130, 3);
  const std::string logo = File("logo.gif", gif);
  ZovIntegerParam(0, ZOV_BODY_TYPE, 2);
  ZovIntegerParam(0, ZOV_HTML_CHARSET, 4);
  Open();
  ASSERT_EQ(ZovSendHTML(0, "<ann@example.org>", "Bob <bob@example.org>", nullptr, "News",
                        "<p>caf\xe9 = <img src=\"cid:message-root.1\"></p>", logo.c_str(),
                        "Plain words\r\n.\r\nend", nullptr),
            0);
  const std::string block = Block();
  // The parts nest as mixed, related, alternative, and each level closes its own boundary before
  // the outer one goes on. The empty lines between them are part of the exact layout. The mixed
  // level is there even though no attachment is passed.
  const Lines expected = Concat(
      {HeaderTop(),
       {"To: <ann@example.org>", "From: Me <me@example.org>", "Subject: News", "CC: Bob <bob@example.org>",
        "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"{B}MIX===\"", "", "--{B}MIX===",
        "Content-Type: multipart/related; boundary=\"{B}REL===\"", "", "--{B}REL===",
        "Content-Type: multipart/alternative; boundary=\"{B}ALT===\"", "", "--{B}ALT===",
        "Content-Type: text/plain", "", "Plain words", "..", "end", "", "--{B}ALT===",
        "Content-Type: text/html; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable", "",
        "<p>caf=E9 =3D <img src=3D\"cid:message-root.1\"></p>", "--{B}ALT===--", "", "", "",
        "--{B}REL===", "Content-Type: Image/GIF; name=\"logo.gif\"", "Content-ID: <message-root.1>",
        "Content-Transfer-Encoding: base64", "Content-Disposition: inline; filename=\"logo.gif\"", ""},
       Base64Lines(gif),
       {"", "", "--{B}REL===--", "", "", "--{B}MIX===--", "", "."}});
  EXPECT_EQ(SplitCrLf(block), WithTag(expected));
  EXPECT_EQ(CheckMessage(block, R"({"structure":
      "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/gif]]",
      "parts": [{"filename": "logo.gif", "content_type": "image/gif", "disposition": "inline",
                 "content_id": "<message-root.1>", "file": ")" + logo + R"("},
                {"content_type": "text/plain", "text": "Plain words\r\n.\r\nend"},
                {"content_type": "text/html", "text": "<p>caf\u00e9 = <img src=\"cid:message-root.1\"></p>"}]})",
                         true),
            "OK");
}

// The body part header and the line encoding, by HTML mode, body type and character set.
TEST_F(ComposeTest, BodyPartHeaders) {
  struct Row {
    int html, bodyType, charset;
    Lines header;        // the lines after the boundary, through the empty line
    std::string body;    // the body line for the text "a=b"
  };
  // The texts are compared byte for byte, including the two blanks before charset=us-ascii. The
  // "=" in the body shows the encoding: "a=3Db" is quoted-printable, "a=b" is plain.
  const std::vector<Row> rows = {
      {0, 1, 0, {"Content-Type: text/plain", "Content-Transfer-Encoding: quoted-printable", ""}, "a=3Db"},
      {0, 3, 0, {"Content-Type: text/enriched", "Content-Transfer-Encoding: quoted-printable", ""}, "a=3Db"},
      {0, 6, 0, {"Content-Type: text/plain; charset=windows-1252", "Content-Transfer-Encoding: quoted-printable", ""}, "a=3Db"},
      {0, 8, 0, {"Content-Type: text/plain", ""}, "a=3Db"},
      {1, 0, 0, {"Content-Type: text/html", ""}, "a=b"},
      {1, 2, 1, {"Content-Type: text/html;  charset=us-ascii", "Content-Transfer-Encoding: quoted-printable", ""}, "a=3Db"},
      {1, 2, 9, {"Content-Type: text/html", "Content-Transfer-Encoding: quoted-printable", ""}, "a=3Db"},
      {1, 5, 0, {"Content-Type: text/html", ""}, "a=3Db"},
  };
  server_->OnDataEnd("250 ok");
  Open();
  std::size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE("html " + std::to_string(r.html) + " body type " + std::to_string(r.bodyType));
    // Both parameters are set for every row, so that no row inherits a value from the one before
    // it.
    ZovIntegerParam(0, ZOV_BODY_TYPE, r.bodyType);
    ZovIntegerParam(0, ZOV_HTML_CHARSET, r.charset);
    const int result = r.html ? ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "a=b", nullptr,
                                            nullptr, nullptr)
                              : ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "a=b", nullptr);
    ASSERT_EQ(result, 0);
    // All rows share one session, so the n-th row's message is the n-th DATA block.
    const Lines lines = SplitCrLf(Block(n++));
    // The body part follows the last boundary before the body.
    const std::string open = WithTag({r.html ? "--{B}ALT===" : "--{B}MIX==="})[0];
    std::size_t at = 0;
    // Later matches overwrite earlier ones, which leaves the last opening boundary. The closing
    // one, with "--" at its end, does not match because whole lines are compared.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == open) at = i + 1;
    ASSERT_GT(at, 0u);
    // Takes the header lines and one body line, four lines for the first row. The end is clamped
    // to the block, so a message cut short fails the comparison instead of being read past its
    // end.
    Lines got(lines.begin() + static_cast<long>(at),
              lines.begin() + static_cast<long>(std::min(lines.size(), at + r.header.size() + 1)));
    Lines want = r.header;
    want.push_back(r.body);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lines.back(), ".");
  }
}

// Body type 9 takes the two header lines from the caller's strings, which are passed whole, with
// their field names. The body "x" goes out unchanged.
TEST_F(ComposeTest, CustomContentTypeAndTransferEncoding) {
  ZovIntegerParam(0, ZOV_BODY_TYPE, 9);
  ZovStringParam(0, ZOV_CONTENT_TYPE, "Content-Type: text/x-custom; charset=utf-8");
  ZovStringParam(0, ZOV_TRANSFER_ENCODING, "Content-Transfer-Encoding: 8bit");
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", nullptr), 0);
  const Lines lines = SplitCrLf(Block());
  // The last nine lines run from the opening boundary to the final dot, so the check covers the
  // whole body part and leaves out the message headers.
  const Lines tail(lines.end() - 9, lines.end());
  EXPECT_EQ(tail, WithTag({"--{B}MIX===", "Content-Type: text/x-custom; charset=utf-8",
                           "Content-Transfer-Encoding: 8bit", "", "x", "", "--{B}MIX===--", "", "."}));
  // TearDown does not reset these two strings, so the test clears them itself.
  ZovStringParam(0, ZOV_CONTENT_TYPE, "");
  ZovStringParam(0, ZOV_TRANSFER_ENCODING, "");
}

}  // namespace
}  // namespace zov::test
