// International mail (integer 3020): the messages the library writes are read back by two
// readers nobody here wrote, Python's email package and Nodemailer's mailparser, which must
// give back the subject, every display name and file name exactly and the bytes of every
// part; the header forms (encoded words, folding, RFC 2231 names), the checks made before
// anything is sent (-130, -129) and SMTPUTF8.
#include "compose_fixture.h"

#include <algorithm>
#include <cstdio>

namespace zov::test {
namespace {

using Lines = std::vector<std::string>;

// Two lowercase digits for each byte, high half first, so 0xfe gives "fe". The loop variable is
// unsigned because a plain char may be negative, and c >> 4 would then index before the table.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Runs both readers on a DATA block; "OK", the differences, or "NO-MAILPARSER".
std::string ReadBack(const std::string& block, const std::string& expected) {
  // The counter gives each call its own pair of files, even when one test calls several times
  // within the same run.
  static int serial = 0;
  const std::string base = (ScratchRoot() / ("zov_readers_" + RunToken() + "_" + std::to_string(++serial))).string();
  // Each temporary stream is destroyed at the end of its statement, so both files are flushed and
  // closed before the readers open them. Binary mode keeps the CRLF line ends of the block as they
  // were sent.
  std::ofstream(base + ".msg", std::ios::binary) << block;
  std::ofstream(base + ".json", std::ios::binary) << expected;
  // Error output is merged into the result, so a Python traceback reaches the caller and shows up
  // in its comparison with "OK". If popen fails the result is empty, which also differs from "OK".
  const std::string cmd = "/usr/bin/python3 " + std::string(ZOV_SOURCE_DIR) + "/tests/readers/expect.py " + base +
                          ".msg " + base + ".json 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  std::remove((base + ".msg").c_str());
  std::remove((base + ".json").c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The header ends at the first empty line, which is left out. Without an empty line all the lines
// are returned.
Lines HeaderOf(const Lines& lines) {
  return Lines(lines.begin(), std::find(lines.begin(), lines.end(), std::string()));
}

// Every header line within 77 characters and every encoded word within 75.
void ExpectFoldedHeader(const std::string& block) {
  for (const std::string& line : HeaderOf(SplitCrLf(block))) {
    EXPECT_LE(line.size(), 77u) << line;
    for (std::size_t at = 0; (at = line.find("=?", at)) != std::string::npos;) {
      // The prefix "=?UTF-8?Q?" is 10 characters long. When the encoded text begins with an
      // escape, as in "=?UTF-8?Q?=C3", the last ? of the prefix and the = after it look like the
      // closing "?=", so the search starts behind the prefix.
      const std::size_t end = line.find("?=", at + 10);
      ASSERT_NE(end, std::string::npos) << line;
      // The length counts both delimiters: at is the first character of "=?" and end + 2 is one
      // past "?=".
      EXPECT_LE(end + 2 - at, 75u) << line;
      at = end + 2;
    }
  }
}

// Runs every test with ZOV_UTF8_MAIL on. It is set after the base fixture is up and cleared before
// the base goes down, so tests of other fixtures don't inherit it.
class Utf8MailTest : public ComposeTest {
 protected:
  void SetUp() override {
    ComposeTest::SetUp();
    ZovIntegerParam(0, ZOV_UTF8_MAIL, 1);
  }
  void TearDown() override {
    ZovIntegerParam(0, ZOV_UTF8_MAIL, 0);
    ComposeTest::TearDown();
  }
};

// One session sends one message per row. Each message is checked twice: its header lines for
// length here, its meaning by the two outside readers.
TEST_F(Utf8MailTest, ReadersGetBackEveryTextAndByte) {
  if (UnderWine()) GTEST_SKIP() << "the readers run on the Linux side only";
  struct Row {
    const char* script;
    std::string words;  // repeated into a subject long enough for several encoded words
    std::string name;   // display names and file name stem
  };
  const std::vector<Row> rows = {
      {"Cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! ",
       "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd \xd0\x9f\xd0\xb5\xd1\x82\xd1\x80\xd0\xbe\xd0\xb2"},
      {"Greek", "\xce\x93\xce\xb5\xce\xb9\xce\xac \xcf\x83\xce\xbf\xcf\x85 \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5 ",
       "\xce\x9d\xce\xaf\xce\xba\xce\xbf\xcf\x82"},
      {"Japanese", "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe4\xb8\x96\xe7\x95\x8c",
       "\xe5\xb1\xb1\xe7\x94\xb0 \xe5\xa4\xaa\xe9\x83\x8e"},
      {"Chinese", "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c ", "\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e"},
      {"emoji", "\xf0\x9f\x98\x80 \xf0\x9f\x8e\x89 party \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ",
       "Fran\xc3\xa7oise \xf0\x9f\x8c\xb8"},
      {"mixed with quotes", "Caf\xc3\xa9 \"quoted\" (x) _=? ", "\"M\xc3\xbcller, J\xc3\xb6rg\""},
  };
  // The length is given because the first byte is zero: built from the bare literal, the string
  // would end there and be empty.
  const std::string data = std::string("\x00\x01\xfe\xff payload \xd0\xb4", 13);
  server_->Default("250 ok");
  Open();
  std::size_t n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.script);
    // Whole copies of the words are added until there are at least 200 bytes, so the subject can't
    // end in the middle of a character.
    std::string subject;
    while (subject.size() < 200) subject += r.words;
    // A display name in quotes is shown without them.
    std::string shown = r.name;
    // The quotes in the last row are needed in the address, since its name has a comma. They are
    // syntax and not part of the name, so the expected values use the text between them.
    if (shown.front() == '"') shown = shown.substr(1, shown.size() - 2);
    const std::string from = r.name + " <me@example.org>";
    ZovStringParam(0, ZOV_FROM_ADDRESS, from.c_str());
    ZovStringParam(0, ZOV_REPLY_TO, (r.name + " <r@example.org>").c_str());
    // A file name long enough to be continued.
    std::string stem;
    while (stem.size() < 90) stem += shown + " ";
    // The dash before "report.pdf" is not ASCII, so the name needs the encoded form whatever the
    // row's script is.
    const std::string fileName = stem + "\xe2\x80\x94 report.pdf";
    const std::string path = File("attach" + std::to_string(n) + ".bin", data);
    const std::string to = r.name + " <a@example.org>;Plain Name <b@example.org>";
    // The last line starts with a dot, which SMTP doubles on the wire. The expected text below has
    // it with one dot again, with bare newlines and no final line end.
    const std::string body = subject + "\r\nsecond line \xc3\xa9\r\n.dot line\r\n";
    ASSERT_EQ(ZovSendEmail(0, to.c_str(), (r.name + " <c@example.org>").c_str(), nullptr, subject.c_str(),
                           body.c_str(), (path + "|" + fileName).c_str()),
              0);
    // Until this point n is both the number in the attachment's path and the index of the message
    // just sent; the increment moves both on to the next row.
    const std::string block = Block(n++);
    ExpectFoldedHeader(block);
    const std::string s = Json(shown);
    // Each address is a pair of name and address, and both recipients of the one semicolon list
    // must come back in the order given.
    const std::string expected = "{\"data_block\": true, \"subject\": " + Json(subject) + ", \"from\": [[" + s +
                                 ", \"me@example.org\"]], \"reply_to\": [[" + s + ", \"r@example.org\"]], \"to\": [[" +
                                 s + ", \"a@example.org\"], [\"Plain Name\", \"b@example.org\"]], \"cc\": [[" + s +
                                 ", \"c@example.org\"]], \"text\": " +
                                 Json(subject + "\nsecond line \xc3\xa9\n.dot line") +
                                 ", \"max_header_line\": 77, \"files\": [{\"filename\": " + Json(fileName) +
                                 ", \"data\": \"" + Hex(data) + "\"}]}";
    const std::string got = ReadBack(block, expected);
    // The skip returns from the whole test, so without mailparser only the first row is sent and
    // only its header folding is checked.
    if (got == "NO-MAILPARSER") GTEST_SKIP() << "mailparser is not installed (scripts/install-deps.sh)";
    EXPECT_EQ(got, "OK") << block.substr(0, 3000);
  }
}

TEST_F(Utf8MailTest, HtmlImagesAndAlternativeText) {
  if (UnderWine()) GTEST_SKIP() << "the readers run on the Linux side only";
  const std::string gif = File("a.gif", "GIF89a \x01\x02");
  const std::string pdf = File("b.pdf", "%PDF");
  const std::string imageName = "\xe5\x9b\xbe\xe7\x89\x87.gif";
  const std::string pdfName = "\xd0\x94\xd0\xbe\xd0\xba\xd1\x83\xd0\xbc\xd0\xb5\xd0\xbd\xd1\x82.pdf";
  ZovIntegerParam(0, ZOV_DETECT_IMAGES, 1);
  Open();
  // A hundred letters exceed the 76 characters that a quoted-printable line may have, so a soft
  // break is needed. The space before the line end must survive too, and the next line starts with
  // a dot.
  const std::string alt = "Alt \xc3\xa9 " + std::string(100, 'a') + " end \r\n.line";
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, "\xe2\x82\xac 5", "<p>\xe2\x82\xac</p>",
                        (gif + "|" + imageName).c_str(), alt.c_str(), (pdf + "|" + pdfName).c_str()),
            0);
  ZovIntegerParam(0, ZOV_DETECT_IMAGES, 0);
  const std::string block = Block();
  const Lines lines = SplitCrLf(block);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: text/html; charset=utf-8"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: text/plain; charset=utf-8"), lines.end());
  // The HTML holds a euro sign and the alternative text an accented letter, so both text parts
  // need the encoding and no other part may use it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Content-Transfer-Encoding: quoted-printable"), 2);
  for (const std::string& l : lines) EXPECT_LE(l.size(), 998u);
  // The image must also carry the type image/gif, while for the PDF only the name and the bytes
  // are compared. The names are those given after the | and not those of the files on disk.
  const std::string expected = "{\"data_block\": true, \"subject\": " + Json("\xe2\x82\xac 5") + ", \"text\": " +
                               Json("Alt \xc3\xa9 " + std::string(100, 'a') + " end \n.line") +
                               ", \"files\": [{\"filename\": " + Json(imageName) + ", \"data\": \"" +
                               Hex("GIF89a \x01\x02") + "\", \"content_type\": \"image/gif\"}, {\"filename\": " +
                               Json(pdfName) + ", \"data\": \"" + Hex("%PDF") + "\"}]}";
  const std::string got = ReadBack(block, expected);
  if (got == "NO-MAILPARSER") GTEST_SKIP() << "mailparser is not installed (scripts/install-deps.sh)";
  EXPECT_EQ(got, "OK") << block;
}

// Three messages go out in one session first; Block(0) to Block(2) then pick them out in the order
// sent.
TEST_F(Utf8MailTest, HeaderForms) {
  Open();
  ASSERT_EQ(ZovSendEmail(0, "\"Caf\xc3\xa9, Bar\" <a@example.org>;<b@example.org>", nullptr, nullptr,
                         "Caf\xc3\xa9 au lait", "ascii body", nullptr),
            0);
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                         "x", nullptr),
            0);
  ASSERT_EQ(ZovSendEmail(0, "Ann <a@example.org>", nullptr, nullptr, "plain ascii", "x", nullptr), 0);
  const Lines one = HeaderOf(SplitCrLf(Block(0)));

  // Q where it is shorter, with the narrow alphabet of a display name; B for Cyrillic.
  EXPECT_NE(std::find(one.begin(), one.end(), "Subject: =?UTF-8?Q?Caf=C3=A9_au_lait?="), one.end());
  // The quotes are dropped and the comma is written =2C, since a bare comma would separate two
  // addresses. For these 10 bytes Q and B both take 16 characters, and Q is the one used. The
  // second recipient has no name, so it stands as a bare address in angle brackets.
  EXPECT_NE(std::find(one.begin(), one.end(), "To: =?UTF-8?Q?Caf=C3=A9=2C_Bar?= <a@example.org>, <b@example.org>"),
            one.end());
  // An ASCII body needs no MIME structure, as with the switch off.
  EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const std::string& l) { return l.rfind("MIME", 0) == 0; }), 0);
  const Lines two = HeaderOf(SplitCrLf(Block(1)));
  // The six letters are 12 bytes: 16 characters in Base64 but 36 in Q, where each byte takes
  // three. The subject of the first message goes the other way, with 17 characters in Q against 20
  // in Base64.
  EXPECT_NE(std::find(two.begin(), two.end(), "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?="), two.end());
  const Lines three = HeaderOf(SplitCrLf(Block(2)));
  EXPECT_NE(std::find(three.begin(), three.end(), "Subject: plain ascii"), three.end());
  EXPECT_NE(std::find(three.begin(), three.end(), "To: Ann <a@example.org>"), three.end());
}

TEST_F(Utf8MailTest, LongNameIsContinuedWithoutSplittingCharacters) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "\xe6\x97\xa5";  // 120 bytes, 360 characters encoded
  name += ".txt";
  const std::string path = File("x.bin", "x");
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", (path + "|" + name).c_str()), 0);
  const std::string block = Block();
  ExpectFoldedHeader(block);
  const Lines lines = SplitCrLf(block);
  std::string joined;
  int pieces = 0;
  for (const std::string& l : lines) {
    const std::size_t at = l.find("filename*");
    if (at == std::string::npos) continue;
    ++pieces;
    // The value begins after the first = behind the parameter name, so the piece number needs no
    // parsing. The semicolon that leads to the next parameter is not part of the value. Pieces are
    // joined in the order of their lines.
    std::string value = l.substr(l.find('=', at) + 1);
    if (value.back() == ';') value.pop_back();
    // The character set and the two apostrophes, 7 characters, may stand on the first piece only.
    // On a later piece they would fail the %E6 check below.
    if (pieces == 1) {
      ASSERT_EQ(value.rfind("UTF-8''", 0), 0u) << l;
      value = value.substr(7);
    }
    // Each piece holds whole characters: it begins with the lead byte of one.
    EXPECT_TRUE(value.rfind("%E6", 0) == 0 || value == ".txt") << l;
    joined += value;
  }
  // The 360 encoded characters can't fit on four lines of at most 77, which hold 308, so at least
  // five pieces are needed.
  EXPECT_GT(pieces, 4);
  std::string decoded;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '%') {
      // Takes the two hex digits after the percent sign: %E6 becomes the byte 0xE6. Adding 2 here
      // and 1 in the loop header steps over all three characters.
      decoded += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += joined[i];
    }
  }
  EXPECT_EQ(decoded, name);
}

TEST_F(Utf8MailTest, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
  struct Row {
    const char* what;
    std::string to, subject, message, attachments;
  };
  const std::string path = File("ok.bin", "x");
  // Byte 0xE9 is an accented e in Latin-1, but in UTF-8 it starts a three-byte character, and the
  // line end that follows can't continue one. The last row sends this file as the body by means of
  // the @ prefix.
  const std::string latin1 = File("latin1.txt", "caf\xe9\r\n");
  // The cut sequence is a euro sign without its third byte. The overlong form spells the slash,
  // 0x2F, in two bytes, and the surrogate is U+D800, which UTF-8 does not allow. The other rows
  // put a stray byte into each further kind of text a caller can pass.
  const std::vector<Row> rows = {
      {"subject", "<a@example.org>", "caf\xe9", "x", ""},
      {"display name", "Jos\xe9 <a@example.org>", "s", "x", ""},
      {"cut sequence", "<a@example.org>", "end \xe2\x82", "x", ""},
      {"overlong form", "<a@example.org>", "\xc0\xaf", "x", ""},
      {"surrogate", "<a@example.org>", "\xed\xa0\x80", "x", ""},
      {"attachment name", "<a@example.org>", "s", "x", path + "|n\xe9.bin"},
      {"body", "<a@example.org>", "s", "body \xff", ""},
      {"body file", "<a@example.org>", "s", "@" + latin1, ""},
  };
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ZovSendEmail(0, r.to.c_str(), nullptr, nullptr, r.subject.c_str(), r.message.c_str(),
                           r.attachments.empty() ? nullptr : r.attachments.c_str()),
              ZOV_BAD_UTF8);
  }
  EXPECT_EQ(Error(ZOV_BAD_UTF8), "Text is not valid UTF-8.");
  // Nothing of those messages reached the server, and the session still sends.
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "ok", "x", nullptr), 0);
  ASSERT_FALSE(Block().empty());
  const std::string received = server_->Received();
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n') > 0, true);
  // Eight rows were refused and one message was sent, so a single MAIL FROM in the whole session
  // shows that the text is checked before the envelope starts.
  std::size_t mails = 0;
  for (std::size_t at = 0; (at = received.find("MAIL FROM", at)) != std::string::npos; ++at) ++mails;
  EXPECT_EQ(mails, 1u);
}

// The address itself has a letter outside ASCII before the @. Encoded words can carry such a
// display name but not such an envelope address, so the server has to offer the extension.
TEST_F(Utf8MailTest, InternationalAddressesNeedSmtpUtf8) {
  const char* to = "J\xc3\xb6rg <j\xc3\xb6rg@example.org>";
  // HELO session: no extensions at all.
  Open();
  EXPECT_EQ(ZovSendEmail(0, to, nullptr, nullptr, "s", "x", nullptr), ZOV_NO_SMTPUTF8);
  EXPECT_EQ(Error(ZOV_NO_SMTPUTF8), "Server cannot take international addresses.");
  EXPECT_EQ(server_->Received().find("MAIL FROM"), std::string::npos);
  ZovClose(0);
  server_->Stop();
  // EHLO without SMTPUTF8, then with it.
  for (const char* ehlo : {"250-hello\r\n250 8BITMIME\r\n", "250-hello\r\n250-SMTPUTF8\r\n250 8BITMIME\r\n"}) {
    SCOPED_TRACE(ehlo);
    // A new server for each pass keeps the lines of the passes apart, so the envelope commands
    // below can be compared as a complete list.
    server_ = std::make_unique<ScriptedServer>();
    server_->Greet("220 test ready").On("EHLO", ehlo).On("DATA", "354 go ahead").Default("250 ok");
    ZovIntegerParam(0, ZOV_USE_EHLO, 1);
    Open();
    ZovIntegerParam(0, ZOV_USE_EHLO, 0);
    // The expected result comes from the scripted reply itself, so another EHLO text can be added
    // to the loop without touching the checks.
    const bool offered = std::string(ehlo).find("SMTPUTF8") != std::string::npos;
    ASSERT_EQ(ZovSendEmail(0, to, nullptr, nullptr, "s", "x", nullptr), offered ? 0 : ZOV_NO_SMTPUTF8);
    // An ASCII envelope needs no SMTPUTF8 either way.
    ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", "x", nullptr), 0);
    const Lines got = server_->Lines();
    std::vector<std::string> mail;
    for (const std::string& l : got)
      if (l.rfind("MAIL FROM", 0) == 0 || l.rfind("RCPT TO", 0) == 0) mail.push_back(l);
    if (offered) {
      // The SMTPUTF8 keyword belongs to the one transaction that needs it. The ASCII message that
      // follows in the same session goes without it, although the server offers it.
      EXPECT_EQ(mail, (Lines{"MAIL FROM:<me@example.org> SMTPUTF8", "RCPT TO:<j\xc3\xb6rg@example.org>",
                             "MAIL FROM:<me@example.org>", "RCPT TO:<a@example.org>"}));
    } else {
      // The refused message leaves no trace here: neither its MAIL FROM nor its RCPT TO was sent,
      // and the session stayed usable for the second one.
      EXPECT_EQ(mail, (Lines{"MAIL FROM:<me@example.org>", "RCPT TO:<a@example.org>"}));
    }
    ZovClose(0);
    server_->Stop();
  }
  // Leaves the fixture a new server object in place of the one stopped at the end of the last
  // pass.
  server_ = std::make_unique<ScriptedServer>();
}

TEST_F(Utf8MailTest, EightBitBodyIsQuotedPrintableUtf8) {
  const std::string file = File("body.txt", "from a file \xc3\xa9\n");
  Open();
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", "caf\xc3\xa9 = ok\r\n", nullptr), 0);
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", ("@" + file).c_str(), nullptr), 0);
  ZovIntegerParam(0, ZOV_BODY_TYPE, 4);  // the host's own character set stays
  // The lone byte 0xE9 is not valid UTF-8, yet the message is accepted: with this body type the
  // text is labelled iso-8859-1 and not held to UTF-8.
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", "caf\xe9", nullptr), 0);
  ZovIntegerParam(0, ZOV_BODY_TYPE, 0);
  const Lines one = SplitCrLf(Block(0));
  const Lines part = WithTag({"--{B}MIX===", "Content-Type: text/plain; charset=utf-8",
                              "Content-Transfer-Encoding: quoted-printable", "", "caf=C3=A9 =3D ok"});
  // The search wants these lines next to each other, so the two headers, the empty line and the
  // text must belong to the same part. The equals sign of the text has to appear as =3D, or a
  // reader would take it for the start of an escape.
  EXPECT_NE(std::search(one.begin(), one.end(), part.begin(), part.end()), one.end());
  const Lines two = SplitCrLf(Block(1));
  EXPECT_NE(std::find(two.begin(), two.end(), "from a file =C3=A9"), two.end());
  const Lines three = SplitCrLf(Block(2));
  EXPECT_NE(std::find(three.begin(), three.end(), "Content-Type: text/plain; charset=iso-8859-1"), three.end());
  EXPECT_NE(std::find(three.begin(), three.end(), "caf=E9"), three.end());
}

}  // namespace
}  // namespace zov::test
