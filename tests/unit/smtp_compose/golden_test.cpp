// The bytes a host that never sets the international switches sends: a set of messages that
// touches every header line, body type, part kind and name form, with 8-bit bytes and UTF-8
// text in every place they can appear, compared with the output recorded before those
// switches existed (tests/data/intl/default_output.txt). ZOV_WRITE_GOLDEN=1 records it anew.
#include "compose_fixture.h"

#include <cstdlib>

namespace zov::test {
namespace {

// Subject, names and texts with bytes above 127: UTF-8 (Cyrillic, Japanese, emoji) and Latin-1.
const char kUtf8Subject[] = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80";
const char kLatin1Subject[] = "Gr\xfc\xdf" "e aus K\xf6ln";

class GoldenTest : public ComposeTest {
 protected:
  // Everything the server received, with the run's boundary tag and folder made neutral.
  std::string Neutral(std::string bytes) const {
    for (std::size_t at; (at = bytes.find(tag_)) != std::string::npos;) bytes.replace(at, tag_.size(), "{B}");
    return bytes;
  }
};

TEST_F(GoldenTest, DefaultOutputIsUnchanged) {
  const std::string bin = File("daten.bin", std::string("\x00\x01\xfe\xff binary", 11));
  const std::string gif = File("bild.gif", "GIF89a image");
  // Shown as "отчёт.pdf", the name after the separator (the file on disk has an ASCII name, as
  // the Windows build's tests write their files through the system code page).
  const std::string utfName = File("report.pdf", "%PDF report") + "|\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82.pdf";
  const std::string text = File("notes.txt", "caf\xc3\xa9 line\n.dot\nlong " + std::string(120, 'x') + "\n");
  const std::string body = File("body.txt", "file body \xe2\x82\xac\r\n");
  // Library-wide settings that other tests of this program change: their defaults (the
  // transfer-encoding text equals the built-in one, which cannot be restored otherwise).
  ZovIntegerParam(0, ZOV_LINE_LENGTH, 1000);
  ZovIntegerParam(0, ZOV_RAW_TEXT, 0);
  ZovIntegerParam(0, ZOV_NO_TO_HEADER, 0);
  ZovIntegerParam(0, ZOV_RECIPIENT_SEPARATOR, ';');
  ZovIntegerParam(0, ZOV_ATTACH_SEPARATOR, ';');
  ZovIntegerParam(0, ZOV_NAME_SEPARATOR, '|');
  ZovIntegerParam(0, ZOV_FILE_MARKER, '@');
  ZovIntegerParam(0, ZOV_COMMA_SEPARATORS, 1);
  ZovStringParam(0, ZOV_TRANSFER_ENCODING, "Content-Transfer-Encoding: quoted-printable");
  server_->Default("250 ok");
  Open("R\xc3\xa9ponse <r@example.org>");
  ZovStringParam(0, ZOV_FROM_ADDRESS, "J\xc3\xb6rg <me@example.org>");
  const char* to = "\"J\xc3\xb6rg M\xc3\xbcller\" <j@example.org>;Ann <a@example.org>";

  struct Message {
    int bodyType, textAttachments, html;
    const char* subject;
    std::string message, images, alt, attachments;
  };
  const std::vector<Message> messages = {
      {0, 0, 0, kUtf8Subject, "plain \xc3\xa9t\xc3\xa9 body\r\n.dot\r\n", "", "", ""},
      {0, 0, 0, kLatin1Subject, "latin \xe9\r\n", "", "", bin + ";" + File("bericht.pdf", "%PDF report") + "|Bericht \xc3\xbc.pdf"},
      {1, 0, 0, kUtf8Subject, "quoted \xc3\xa9 " + std::string(200, 'y') + "\r\n=end", "", "", text},
      {4, 1, 0, nullptr, "latin body \xe9", "", "", text + ";" + gif},
      {2, 0, 1, kUtf8Subject, "<p>\xc3\xa9</p>", gif, "alt \xc3\xa9", utfName},
      {0, 0, 1, "html", "<p>x</p>", "", "@" + body, ""},
      {9, 0, 0, "custom", "@" + body, "", "", ""},
  };
  ZovStringParam(0, ZOV_CONTENT_TYPE, "Content-Type: text/plain; charset=utf-8");
  ZovStringParam(0, ZOV_HEADER_LINES, "X-Extra: \xc3\xa9xtra");
  ZovIntegerParam(0, ZOV_DETECT_IMAGES, 1);
  for (const Message& m : messages) {
    ZovIntegerParam(0, ZOV_BODY_TYPE, m.bodyType);
    ZovIntegerParam(0, ZOV_TEXT_ATTACHMENTS, m.textAttachments);
    const char* att = m.attachments.empty() ? nullptr : m.attachments.c_str();
    const int r = m.html ? ZovSendHTML(0, to, "C\xc3\xa9line <c@example.org>", "<b@example.org>", m.subject,
                                       m.message.c_str(), m.images.empty() ? nullptr : m.images.c_str(),
                                       m.alt.empty() ? nullptr : m.alt.c_str(), att)
                         : ZovSendEmail(0, to, "C\xc3\xa9line <c@example.org>", "<b@example.org>", m.subject,
                                        m.message.c_str(), att);
    ASSERT_EQ(r, 0) << m.message;
  }
  ZovIntegerParam(0, ZOV_BODY_TYPE, 0);
  ZovIntegerParam(0, ZOV_TEXT_ATTACHMENTS, 0);
  ASSERT_EQ(ZovForwardEmail(0, "<f@example.org>", nullptr, nullptr, "Fwd: \xc3\xa9", "see", text.c_str()), 0);
  ZovIntegerParam(0, ZOV_DETECT_IMAGES, 0);
  ZovStringParam(0, ZOV_CONTENT_TYPE, "");
  ASSERT_EQ(Block(messages.size()).empty(), false);
  std::string got = server_->Received();

  // An EHLO session with a server that offers SMTPUTF8: an address outside ASCII goes out as
  // it is while the switch is off.
  ZovClose(0);
  server_->Stop();
  server_ = std::make_unique<ScriptedServer>();
  server_->Greet("220 test ready").On("EHLO", "250-hello\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n").Default("250 ok");
  server_->On("DATA", "354 go ahead");
  ZovIntegerParam(0, ZOV_USE_EHLO, 1);
  Open();
  ZovIntegerParam(0, ZOV_USE_EHLO, 0);
  ZovStringParam(0, ZOV_HEADER_LINES, "X-Reset: 1");  // ZovClose gave up the earlier lines
  ASSERT_EQ(ZovSendEmail(0, "J\xc3\xb6rg <j\xc3\xb6rg@example.org>", nullptr, nullptr, kUtf8Subject, "x", nullptr), 0);
  ASSERT_EQ(Block(0).empty(), false);
  got = Neutral(got + server_->Received());
  const std::string golden = std::string(ZOV_TEST_DATA) + "/intl/default_output.txt";
  if (const char* w = std::getenv("ZOV_WRITE_GOLDEN"); w != nullptr && w[0] == '1') {
    std::ofstream(golden, std::ios::binary) << got;
    GTEST_SKIP() << "recorded " << golden;
  }
  const std::string want = ReadFileBytes(golden);
  ASSERT_FALSE(want.empty()) << golden;
  EXPECT_EQ(got.size(), want.size());
  if (got != want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    ADD_FAILURE() << "first difference at byte " << at << ":\n got: " << got.substr(at > 200 ? at - 200 : 0, 400)
                  << "\nwant: " << want.substr(at > 200 ? at - 200 : 0, 400);
  }
}

}  // namespace
}  // namespace zov::test
