// Inline images and attachments: automatic header lines, parameter rows, text parts,
// Content-ID numbering, open failures, and forwarded messages.
#include "compose_fixture.h"

#include <algorithm>

namespace zov::test {
namespace {

using Lines = std::vector<std::string>;

// The lines of the part whose header starts right after the n-th boundary line `open`,
// through its empty line.
Lines PartHeader(const Lines& lines, const std::string& open, int n) {
  // The counter n goes down only on a line that equals `open`, because the || skips the right side
  // for other lines. So 0 picks the first such boundary and 1 the second, which in a mixed message
  // is the first part after the body.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != open || n-- > 0) continue;
    Lines out;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      out.push_back(lines[j]);
      // The break comes after the push, so the empty line that ends the header is part of the
      // result and the expected lists end with "".
      if (lines[j].empty()) break;
    }
    return out;
  }
  // One odd line instead of an empty list makes a failed comparison say that the boundary was
  // missing.
  return {"<boundary not found>"};
}

TEST_F(ComposeTest, FiftyEightBytesMakeTwoBase64Lines) {
  // 57 bytes are 19 groups of three and fill a Base64 line of 76 characters. The 58th byte is left
  // over and becomes a short padded line: 'z' is 0x7A, which encodes to "eg==".
  const std::string path = File("data.bin", std::string(58, 'z'));
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", path.c_str()), 0);
  const Lines lines = SplitCrLf(Block());
  // The last seven lines are the empty line that ends the part header, the two Base64 lines, an
  // empty line, the closing boundary, another empty line and the final dot.
  const Lines tail(lines.end() - 7, lines.end());
  ASSERT_EQ(tail[0], "");
  EXPECT_EQ(tail[1].size(), 76u);
  EXPECT_EQ(tail[2], "eg==");
  EXPECT_EQ(Lines(tail.begin() + 3, tail.end()), WithTag({"", "--{B}MIX===--", "", "."}));
  // The first value is the size of the file itself, 58 bytes. The second counts what goes out for
  // it, line ends included: 76 + 2 for the full line and 4 + 2 for "eg==".
  EXPECT_EQ(ZovStatistics(0, 11), 58);
  EXPECT_EQ(ZovStatistics(0, 14), 78 + 6);
}

TEST_F(ComposeTest, AutomaticHeadersByShownName) {
  struct Row {
    const char* entry;   // "{D}/" is the test directory with the platform's separator
    int detect;
    int bodyType;
    Lines header;
  };
  File("photo.JPG", "jpegdata");
  File("x.gif", "gif");
  File("plain.dat", "data");
  // An entry may be "path|shown name". The shown name alone decides the type: plain.dat sent as
  // shown.tif becomes Image/TIFF. A detected image is inline, anything else an attachment, and
  // with detection off even photo.JPG is plain octet-stream.
  const std::vector<Row> rows = {
      {"{D}/photo.JPG", 1, 0,
       {"Content-Type: Image/JPEG; name=\"photo.JPG\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: inline; filename=\"photo.JPG\"", ""}},
      {"{D}/photo.JPG", 1, 2,  // body type 2: a Content-ID even without HTML
       {"Content-Type: Image/JPEG; name=\"photo.JPG\"", "Content-ID: <message-root.1>",
        "Content-Transfer-Encoding: base64", "Content-Disposition: inline; filename=\"photo.JPG\"", ""}},
      {"{D}/photo.JPG", 0, 0,
       {"Content-Type: application/octet-stream; name=\"photo.JPG\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=\"photo.JPG\"", ""}},
      {"{D}/plain.dat|shown.tif", 1, 0,
       {"Content-Type: Image/TIFF; name=\"shown.tif\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: inline; filename=\"shown.tif\"", ""}},
      {"{D}/plain.dat|.gif", 1, 0,  // four characters are not an image name
       {"Content-Type: application/octet-stream; name=\".gif\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment; filename=\".gif\"", ""}},
      {"{D}/plain.dat|two\r\nlines.bmp", 1, 0,  // a line break in a shown name is a blank
       {"Content-Type: Image/BMP; name=\"two  lines.bmp\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: inline; filename=\"two  lines.bmp\"", ""}},
  };
  // One session carries all rows, so the message of row n is data block n and the counter must
  // advance once per send.
  Open();
  std::size_t n = 0;
  for (const Row& r : rows) {
    std::string entry = r.entry;
    // Joining the path with "" adds the trailing separator, so the four characters "{D}/" become
    // the directory and its separator. An entry without that marker would make replace throw.
    entry.replace(entry.find("{D}/"), 4, (std::filesystem::path(dir_) / "").string());
    SCOPED_TRACE(entry);
    // Both parameters are set for every row, since a value left by the row before would change the
    // header.
    ZovIntegerParam(0, ZOV_DETECT_IMAGES, r.detect);
    ZovIntegerParam(0, ZOV_BODY_TYPE, r.bodyType);
    ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", entry.c_str()), 0);
    const Lines lines = SplitCrLf(Block(n++));
    // Index 1 steps over the boundary in front of the message body.
    EXPECT_EQ(PartHeader(lines, WithTag({"--{B}MIX==="})[0], 1), r.header);
  }
}

TEST_F(ComposeTest, TextAttachments) {
  // Each line of the file tests one rule: the byte E9 and the "=" must be escaped as =E9 and =3D,
  // and the line that begins with a dot must get a second one.
  const std::string path = File("notes.txt", "caf\xe9 = ok\n.dot line\n");
  Open();
  // The two modes send the same encoded text and differ only in the disposition, inline for 1 and
  // attachment for 2.
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ZovIntegerParam(0, ZOV_TEXT_ATTACHMENTS, mode);
    ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "body", path.c_str()), 0);
    // Modes 1 and 2 are sent in turn over one session, so they land in blocks 0 and 1.
    const std::string block = Block(static_cast<std::size_t>(mode - 1));
    const Lines lines = SplitCrLf(block);
    // Eleven lines reach from the boundary of the attachment to the final dot.
    const Lines part(lines.end() - 11, lines.end());
    EXPECT_EQ(part, WithTag({"--{B}MIX===", "Content-Type: text/plain",
                             "Content-Transfer-Encoding: quoted-printable",
                             mode == 1 ? "Content-Disposition: inline; filename=\"notes.txt\""
                                       : "Content-Disposition: attachment; filename=\"notes.txt\"",
                             "", "caf=E9 =3D ok", "..dot line", "", "--{B}MIX===--", "", "."}));
    // The body is quoted-printable too while text attachments are on.
    EXPECT_EQ(CheckMessage(block, std::string(R"({"structure": "multipart/mixed[text/plain,text/plain]",
        "parts": [{"filename": "notes.txt", "disposition": ")") + (mode == 1 ? "inline" : "attachment") +
                               R"(", "encoding": "quoted-printable", "text": "caf\u00e9 = ok\r\n.dot line"}]})",
                           true),
              "OK");
  }
}

TEST_F(ComposeTest, ContentIdsWithTwoImagesAndOneAttachment) {
  const std::string a = File("a.gif", "GIF89a first image bytes");
  // A hundred FF bytes are not valid text, so the file comparison below shows that the image
  // travels as binary data.
  const std::string b = File("b.jpg", std::string(100, '\xff'));
  const std::string c = File("c.pdf", "%PDF-1.4 attachment");
  ZovIntegerParam(0, ZOV_BODY_TYPE, 2);
  Open();
  // The images and the attachment go in as separate lists. Only the images are numbered, in list
  // order, so message-root.2 in the HTML means b.jpg.
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, "imgs", "<img src=\"cid:message-root.2\">",
                        (a + ";" + b).c_str(), nullptr, c.c_str()),
            0);
  const std::string block = Block();
  const Lines lines = SplitCrLf(block);
  // Boundary 0 of the related part opens the alternative texts, so the images are at 1 and 2. Line
  // [1] of their header follows the Content-Type.
  EXPECT_EQ(PartHeader(lines, WithTag({"--{B}REL==="})[0], 1)[1], "Content-ID: <message-root.1>");
  EXPECT_EQ(PartHeader(lines, WithTag({"--{B}REL==="})[0], 2)[1], "Content-ID: <message-root.2>");
  // The full header is compared here to show that the attachment has no Content-ID, although the
  // body type is 2.
  EXPECT_EQ(PartHeader(lines, WithTag({"--{B}MIX==="})[0], 1),
            (Lines{"Content-Type: application/octet-stream; name=\"c.pdf\"", "Content-Transfer-Encoding: base64",
                   "Content-Disposition: attachment; filename=\"c.pdf\"", ""}));
  // Without an alternative text the plain alternative holds only its header.
  const Lines alt = PartHeader(lines, WithTag({"--{B}ALT==="})[0], 0);
  EXPECT_EQ(alt, (Lines{"Content-Type: text/plain", ""}));
  // The nesting is part of the check: the alternative texts sit inside the related part with the
  // images, and that sits inside the mixed part beside the attachment.
  EXPECT_EQ(CheckMessage(block, R"({"structure":
      "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/gif,image/jpeg],application/octet-stream]",
      "parts": [{"filename": "a.gif", "content_id": "<message-root.1>", "file": ")" + a + R"("},
                {"filename": "b.jpg", "content_id": "<message-root.2>", "file": ")" + b + R"("},
                {"filename": "c.pdf", "disposition": "attachment", "file": ")" + c + R"("}]})",
                         true),
            "OK");
}

TEST_F(ComposeTest, ParameterRowFirstPartOnly) {
  const std::string one = File("one.txt", "first\r\n");
  const std::string two = File("two.bin", "second");
  // Each field of the row stands for one header line. The empty second field leaves the automatic
  // transfer encoding in place, and the last one adds a line after the others.
  ASSERT_EQ(ZovAttachmentParams("Content-Type: text/x-row; name=\"one.txt\"", "",
                                "Content-Disposition: attachment; filename=\"row.txt\"", "X-Row: 1"),
            1);
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", (one + ";" + two).c_str()), 0);
  const std::string block = Block();
  const Lines lines = SplitCrLf(block);
  const std::string mix = WithTag({"--{B}MIX==="})[0];
  EXPECT_EQ(PartHeader(lines, mix, 1),
            (Lines{"Content-Type: text/x-row; name=\"one.txt\"", "Content-Transfer-Encoding: base64",
                   "Content-Disposition: attachment; filename=\"row.txt\"", "X-Row: 1", ""}));
  // The second part is back to the automatic header, so the row was used up by the first one.
  EXPECT_EQ(PartHeader(lines, mix, 2),
            (Lines{"Content-Type: application/octet-stream; name=\"two.bin\"", "Content-Transfer-Encoding: base64",
                   "Content-Disposition: attachment; filename=\"two.bin\"", ""}));
  // The two names in the row differ on purpose: the parsed file name is row.txt from the
  // disposition, not one.txt from the content type. The data is still that of one.txt.
  EXPECT_EQ(CheckMessage(block, R"({"parts": [{"filename": "row.txt", "content_type": "text/x-row", "file": ")" +
                                    one + R"("}, {"filename": "two.bin", "file": ")" + two + R"("}]})",
                         true),
            "OK");
}

TEST_F(ComposeTest, OpenFailuresName) {
  struct Row {
    const char* what;
    std::string message, alt, attachments;
    bool html;
    std::string name;  // expected in the error text
  };
  const std::string good = File("good.txt", "ok");
  // Entries are not trimmed after the separator. The second row names an existing file, but with a
  // blank in front it is a different path and the open fails after the first attachment was found.
  const std::vector<Row> rows = {
      {"attachment", "x", "", dir_ + "/missing.pdf", false, dir_ + "/missing.pdf"},
      {"blank after the separator", "x", "", good + "; " + good, false, " " + good},
      {"message file", "@" + dir_ + "/nobody.txt", "", "", false, dir_ + "/nobody.txt"},
      {"alternative file", "<p>x</p>", "@" + dir_ + "/noalt.txt", "", true, dir_ + "/noalt.txt"},
  };
  server_->Default("250 ok");
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // An empty string in the table means no attachment list, which is passed as null.
    const char* att = r.attachments.empty() ? nullptr : r.attachments.c_str();
    const int result = r.html ? ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, r.message.c_str(),
                                            nullptr, r.alt.c_str(), att)
                              : ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, r.message.c_str(), att);
    EXPECT_EQ(result, ZOV_CANNOT_OPEN_FILE);
    // The error text holds at most 50 characters of the name, and a leading blank counts as one of
    // them. For shorter names substr returns the whole name.
    EXPECT_EQ(Error(ZOV_CANNOT_OPEN_FILE), "Cannot open file " + r.name.substr(0, 50));
    // A failed open must leave no handle behind, neither for the file that failed nor for one
    // opened earlier in the same message.
    EXPECT_EQ(Ch().AttachFile, 0);
    EXPECT_EQ(Ch().AltFile, 0);
    // The failure stops the send partway, so the next row gets a session of its own.
    NewSession();
  }
}

TEST_F(ComposeTest, EmptyTextIsAFileNameWithoutFileMarker) {
  // With the marker off, the message argument is itself taken as a file name, so a null text ends
  // in a failed open instead of an empty body.
  ZovIntegerParam(0, ZOV_FILE_MARKER, 0);
  Open();
  EXPECT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, nullptr, nullptr), ZOV_CANNOT_OPEN_FILE);
  ZovIntegerParam(0, ZOV_FILE_MARKER, '@');
  ZovAbort(0);  // the server still waits for the end of the data
}

TEST_F(ComposeTest, BodyFromFileKeepsNulBytes) {
  // The length 15 is needed because the text holds a NUL. Built from the literal alone, the string
  // would stop after "one".
  const std::string path = File("body.txt", std::string("one\0two\n.three\n", 15));
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, ("@" + path).c_str(), nullptr), 0);
  const Lines lines = SplitCrLf(Block());
  const Lines tail(lines.end() - 4, lines.end());
  // In a plain body the NUL goes out as "~" and does not end the text: the rest of its line and
  // the next line still follow.
  EXPECT_EQ(tail, (Lines{"one~two", "..three", "", "."}));
  EXPECT_EQ(Ch().AttachFile, 0);  // closed at the end of the text
}

TEST_F(ComposeTest, ForwardedMessage) {
  // The stored message holds the two cases that forwarding may alter: a line that begins with a
  // dot, and one of 1200 characters without a blank.
  const std::string stored =
      "From: Old <old@example.org>\r\nSubject: original\r\nMessage-ID: <1@example.org>\r\n\r\n"
      "first line\r\n.starts with a dot\r\n" + std::string(1200, 'w') + "\r\nlast\r\n";
  const std::string path = File("stored.eml", stored);
  const std::string notes = File("notes.txt", "second attachment\r\n");
  Open();
  ASSERT_EQ(ZovForwardEmail(0, "<a@example.org>", nullptr, nullptr, "Fwd: original", "see below",
                            (path + ";" + notes).c_str()),
            0);
  const std::string block = Block();
  const Lines lines = SplitCrLf(block);
  const std::string mix = WithTag({"--{B}MIX==="})[0];
  EXPECT_EQ(PartHeader(lines, mix, 1), (Lines{"Content-Type: message/rfc822", "Content-Transfer-Encoding: 7bit",
                                              "Content-Disposition: attachment", ""}));
  // The stored lines go out unchanged apart from dot-stuffing (a line without blanks longer
  // than the hard length is broken there).
  const auto at = std::find(lines.begin(), lines.end(), "first line");
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "..starts with a dot");
  // Without a blank there is no earlier place to break, so the line is cut at the hard length of
  // 1000 and the other 200 characters follow.
  EXPECT_EQ(*(at + 2), std::string(1000, 'w'));
  EXPECT_EQ(*(at + 3), std::string(200, 'w'));
  // A part after the row also goes out as text lines, so it is not declared Base64.
  EXPECT_EQ(PartHeader(lines, mix, 2),
            (Lines{"Content-Type: application/octet-stream; name=\"notes.txt\"", "Content-Transfer-Encoding: 7bit",
                   "Content-Disposition: attachment; filename=\"notes.txt\"", ""}));
  EXPECT_EQ(CheckMessage(block, R"({"structure": "multipart/mixed[text/plain,message/rfc822,application/octet-stream]",
      "headers": {"Subject": "Fwd: original"},
      "parts": [{"filename": "notes.txt", "file": ")" + notes + R"("}]})", true),
            "OK");
}

// Text parts in the inline-image list end their entry like Base64 parts: after the last image
// the related part is closed and the attachments follow.
TEST_F(ComposeTest, TextPartsInTheImageList) {
  const std::string img = File("pic.gif", "GIF text");
  const std::string att = File("doc.txt", "document");
  // Text mode covers the image list too, so pic.gif goes out as readable text here, though the
  // structure below still calls it image/gif.
  ZovIntegerParam(0, ZOV_TEXT_ATTACHMENTS, 2);
  Open();
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "<p>x</p>", img.c_str(), nullptr,
                        att.c_str()),
            0);
  const std::string block = Block();
  const Lines lines = SplitCrLf(block);
  const auto close = std::find(lines.begin(), lines.end(), WithTag({"--{B}REL===--"})[0]);
  ASSERT_NE(close, lines.end());
  // Two lines stand between the image text and the boundary that closes the related part.
  EXPECT_EQ(*(close - 3), "GIF text");
  // Boundary 0 of the mixed part opens the related part, so index 1 is doc.txt. Finding it shows
  // that the composition went on to the attachments after the last text image.
  EXPECT_EQ(PartHeader(lines, WithTag({"--{B}MIX==="})[0], 1)[0], "Content-Type: text/plain");
  EXPECT_EQ(CheckMessage(block, R"({"structure":
      "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/gif],text/plain]",
      "parts": [{"filename": "doc.txt", "text": "document"}]})", true),
            "OK");
}

TEST_F(ComposeTest, FileAndListLogLines) {
  const std::string body = File("body.txt", "from a file\n");
  const std::string a = File("a.bin", "AAA");
  const std::string alt = File("alt.txt", "alternative");
  const std::string log = dir_ + "/trace.log";
  ASSERT_GT(ZovStringParam(0, ZOV_LOG_FILE, log.c_str()), 0);
  Open();
  // The separator after the only attachment leaves nothing behind it, which is why the log is
  // expected to show an empty AttachEndPtr.
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, ("@" + body).c_str(), nullptr,
                        ("@" + alt).c_str(), (a + ";").c_str()),
            0);
  ZovClose(0);
  const std::string text = ReadFileBytes(log);
  // The handle is chosen at run time, so it is read back from the log. It starts after "Opening
  // file [" (14 characters), the path and "]. Handle = " (12 characters), and atoi stops at the
  // line end. A missing line gives -1 and fails the assertion below.
  const int bodyHandle = [&] {
    const auto at = text.find("Opening file [" + body + "]. Handle = ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 14 + body.size() + 12);
  }();
  ASSERT_GT(bodyHandle, 0) << text;
  // The body "from a file" with its LF is 12 bytes, so one read returns 12 and the next returns 0,
  // which marks the end. The closing line must carry the same handle as the opening one.
  for (const std::string& want : std::vector<std::string>{"Opening ALT file [" + alt + "]. ALT Handle = ", std::string("Closing ALT file "),
        "Opening message file [" + body + "]\r\n", std::string("GetMsgChar:Read 12 bytes\r\n"), std::string("GetMsgChar:Read 0 bytes\r\n"),
        "Closing file " + std::to_string(bodyHandle) + "\r\n", "$$$ AttachBegPtr = [" + a + "]\r\n",
        std::string("$$$ AttachEndPtr = []\r\n"), "Opening file [" + a + "]. Handle = ",
        "### AttachBegPtr = [" + a + "]\r\n", std::string("### AttachEndPtr = []\r\n")})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

// Ending the session in the middle of a part closes the files the composition holds open.
TEST_F(ComposeTest, AbortClosesTheOpenInputFiles) {
  // Both files are much larger than one 16384-byte read, so each is still open when the loop below
  // stops in the middle of it.
  const std::string alt = File("alt.txt", std::string(40000, 'a'));
  const std::string big = File("big.bin", std::string(200000, 'b'));
  // With automatic calls off, the connect and send calls return before the work is done, and the
  // test runs each step itself through ZovDriver. That makes it possible to stop inside a part.
  ZovIntegerParam(0, ZOV_AUTO_CALL, 0);
  server_->Start();
  ZovIntegerParam(0, ZOV_SMTP_PORT, server_->port());
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", kFrom, nullptr), 0);
  int r = 1;
  // A positive result means there is more to do and 0 means finished. The bound turns a session
  // that never ends into a failed assertion instead of a hang.
  for (int i = 0; i < 100000 && r > 0; ++i) r = ZovDriver(0);
  ASSERT_EQ(r, 0);
  // These are the ZovDriver results at which the run is cut: 403 is used to catch the alternative
  // file open, 266 the attachment.
  for (int stopAt : {403, 266}) {
    SCOPED_TRACE(stopAt);
    ZovIntegerParam(0, ZOV_AUTO_CALL, 0);  // ZovAbort turns it back on
    ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, nullptr, "<p>x</p>", nullptr,
                          ("@" + alt).c_str(), big.c_str()),
              0);
    r = 1;
    std::string seen;
    for (int i = 0; i < 100000 && r > 0 && r != stopAt; ++i) {
      r = ZovDriver(0);
      // Calls that came too early did no step, so they are left out of the trace printed when the
      // stop value is never reached.
      if (r != ZOV_TOO_EARLY) seen += std::to_string(r) + " ";
    }
    ASSERT_EQ(r, stopAt) << seen.substr(0, 600);
    // One more step is run before the handle is checked. The check must find an open file, or the
    // zeros after the abort would prove nothing.
    ZovDriver(0);
    EXPECT_NE(stopAt == 403 ? Ch().AltFile : Ch().AttachFile, 0);
    ZovAbort(0);
    EXPECT_EQ(Ch().AltFile, 0);
    EXPECT_EQ(Ch().AttachFile, 0);
    // The abort has just turned automatic calls on, so they are switched off again before the next
    // session begins.
    ZovIntegerParam(0, ZOV_AUTO_CALL, 0);
    NewSession();
  }
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
}

}  // namespace
}  // namespace zov::test
