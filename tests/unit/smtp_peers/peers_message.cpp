// Composed messages sent to real SMTP servers (aiosmtpd and Nodemailer's smtp-server): the
// stored NNNNNN.eml of each is checked with Python's email package, including that every
// attachment and inline image decodes to the bytes of its file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "frame/channel.h"
#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

// The library's clock runs ten times faster than the real one, so the fixed pauses of
// connect and close cost little; every deadline still holds in the library's own time.

struct MessagePeer {
  // Goes into the skip messages only; the test names are built from portVar and hostVar at the end
  // of the file, since this text may hold spaces or hyphens.
  const char* name;
  const char* portVar;
  // Names the environment variable with the directory where the server leaves a NNNNNN.json
  // envelope and a NNNNNN.eml message for each mail.
  const char* spoolVar;
  const char* hostVar;  // the server's address: nullptr for 127.0.0.1
};

// Repeatable filler for the attachments: the seed steps through a linear congruential sequence
// that wraps modulo 2^32, and the top byte of each state is the output. Seed 0 gives state
// 1013904223 (0x3C6EF35F), so its first byte is 0x3C. The same n and seed give the same bytes on
// every run, and they range over all values, NUL, CR and LF included.
std::string Pseudo(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Each test starts with an open session on channel 0. It sends with a subject made by Subject,
// fetches the stored message with Arrived and hands it to Check, whose answer must be "OK".
// Subject has to run before Arrived, which searches for the text it left in subject_.
class PeerMessage : public ::testing::TestWithParam<MessagePeer> {
 protected:
  void SetUp() override {
    const MessagePeer& p = GetParam();
    const char* port = std::getenv(p.portVar);
    const char* spool = std::getenv(p.spoolVar);
    if (port == nullptr || *port == 0 || spool == nullptr || *spool == 0)
      GTEST_SKIP() << p.name << " SMTP peer is not running (" << p.portVar << " or " << p.spoolVar << " unset)";
    const char* host = p.hostVar != nullptr ? std::getenv(p.hostVar) : "127.0.0.1";
    if (host == nullptr || *host == 0)
      GTEST_SKIP() << p.name << " does not listen on IPv6 (" << p.hostVar << " unset: PEER_HOST6 of tests/peers)";
    // Assigned only after both skips, so a port_ that is not 0 tells TearDown that there is a
    // session and a directory to clean up.
    port_ = std::atoi(port);
    spool_ = spool;
    host_ = host;
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("zov_peermsg_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // Real time: against real servers the library's own pacing is part of what is proved.
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 20000);
    ZovIntegerParam(0, ZOV_SMTP_PORT, port_);
    ASSERT_EQ(ZovSmtpConnect(0, host, "Alice <alice@localhost>", nullptr), 0);
    // Taken before the test sends anything, so that Arrived can pass over messages already in the
    // spool.
    before_ = Stored();
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too; in that case nothing was attached or
    // created.
    if (port_ == 0) return;
    ZovClose(0);
    ZovRelease();
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    ZovAttachmentParams(nullptr, nullptr, nullptr, nullptr);
    zov::os::Hooks() = zov::os::Defaults();
    fs::remove_all(dir_);
  }

  // Writes the bytes unchanged into the test's directory and returns the full path. The temporary
  // stream is destroyed at the end of its statement, so the file is complete and closed before the
  // library opens it.
  std::string File(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // Returns the stems of the envelope files, "000012" for 000012.json. A spool directory that does
  // not exist yet counts as empty; iterating over it would throw.
  std::set<std::string> Stored() const {
    std::set<std::string> names;
    if (!fs::is_directory(spool_)) return names;
    for (const auto& e : fs::directory_iterator(spool_))
      if (e.path().extension() == ".json") names.insert(e.path().stem().string());
    return names;
  }

  // A subject no other message in the shared spool carries.
  std::string Subject(const std::string& text) {
    subject_ = text + " " + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterized test's name contains a slash, as in PlainMessageWithAttachments/aiosmtpd,
    // which becomes PlainMessageWithAttachments-aiosmtpd here.
    for (char& c : subject_)
      if (c == '/') c = '-';
    return subject_;
  }

  // The stored bytes of the message with this test's subject that arrived since SetUp.
  std::string Arrived() const {
    // Storing may lag behind the client's success, so this polls up to 300 times with 10 ms
    // pauses, about three seconds plus the reading. An .eml without the subject line yet is simply
    // read again in the next round.
    for (int i = 0; i < 300; ++i) {
      for (const std::string& n : Stored()) {
        if (before_.count(n)) continue;
        const std::string eml = ReadFile(spool_ / (n + ".eml"));
        // The CRLF at the end makes this match the whole header line, not a longer subject that
        // begins alike. It relies on the subject being stored unencoded and unfolded.
        if (eml.find("Subject: " + subject_ + "\r\n") != std::string::npos) {
          envelope_ = ReadFile(spool_ / (n + ".json"));
          return eml;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty string means nothing arrived in time; the tests assert on that before they look at
    // the content.
    return {};
  }

  // Returns what the script printed, without its final newlines. Its stderr is merged in, so a
  // Python traceback shows up in the failed comparison with "OK". The exit status is not used, and
  // a popen that fails gives an empty string, which fails the comparison as well.
  std::string Check(const std::string& eml, const std::string& json) {
    const std::string m = (dir_ / "stored.eml").string(), j = (dir_ / "expected.json").string();
    std::ofstream(m, std::ios::binary) << eml;
    std::ofstream(j) << json;
    std::string out;
    const std::string cmd = std::string("python3 ") + ZOV_SOURCE_DIR + "/tests/peers/check_message.py " + m + " " + j + " 2>&1";
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The buffer starts zeroed, so the result is an empty string if the call writes nothing. Used to
  // explain failed expectations.
  static std::string LastReply() {
    char text[300] = {};
    ZovDebug(0, ZOV_DEBUG_LAST_REPLY, text, sizeof text);
    return text;
  }

  int port_ = 0;
  fs::path spool_, dir_;
  std::set<std::string> before_;
  std::string subject_;
  std::string host_;
  // Mutable because Arrived is const but fills it along with its return value; it is empty until
  // Arrived has found a message.
  mutable std::string envelope_;  // the stored envelope of the message Arrived found
};

TEST_P(PeerMessage, PlainMessageWithAttachments) {
  const std::string bin = File("data.bin", Pseudo(70000, 11));
  const std::string pdf = File("report.pdf", "%PDF-1.4\n" + Pseudo(1000, 5));
  // The line that starts with a dot tests transparency: SMTP doubles such a dot on the wire and
  // the receiver takes it off again, so the stored text must show exactly one. A semicolon
  // separates the two attachment paths.
  ASSERT_EQ(ZovSendEmail(0, "Bob <bob@localhost>", nullptr, nullptr, Subject("Two attachments").c_str(),
                         "Hello Bob,\r\n.a line with a dot\r\nbye\r\n", (bin + ";" + pdf).c_str()),
            0);
  const std::string eml = Arrived();
  ASSERT_FALSE(eml.empty());
  // In the raw string \r\n stays as written and is decoded by the JSON parser, not by C++. The
  // expected text ends at "bye", without the final line break that was sent. The .pdf is expected
  // as application/octet-stream, like the .bin.
  EXPECT_EQ(Check(eml, R"({"structure": "multipart/mixed[text/plain,application/octet-stream,application/octet-stream]",
      "headers": {"Subject": ")" + subject_ + R"(", "To": "Bob <bob@localhost>"},
      "parts": [{"content_type": "text/plain", "text": "Hello Bob,\r\n.a line with a dot\r\nbye"},
                {"filename": "data.bin", "disposition": "attachment", "file": ")" + bin + R"("},
                {"filename": "report.pdf", "file": ")" + pdf + R"("}]})"),
            "OK");
}

// The pipelined envelope where the server offers PIPELINING (smtp-server does, aiosmtpd does
// not): the recipients and DATA leave at once, and a recipient refused among them leaves the
// others their message. Without the offer the envelope goes one by one, where the refusal
// ends the recipients.
TEST_P(PeerMessage, PipelinedEnvelopeWithARefusedRecipient) {
  // SetUp connected without these settings, and the server's extensions are learned from EHLO at
  // connect, so the session is closed and opened anew.
  ZovClose(0);
  ZovIntegerParam(0, ZOV_USE_EHLO, 1);
  ZovIntegerParam(0, ZOV_AUTH_MASK, 0);  // EHLO offers AUTH: no login without an account
  ZovIntegerParam(0, ZOV_PIPELINING, 1);
  ZovIntegerParam(0, ZOV_TOLERATE_REFUSAL, 1);
  ASSERT_EQ(ZovSmtpConnect(0, host_.c_str(), "Alice <alice@localhost>", nullptr), 0) << LastReply();
  const bool pipelined = zov::ChannelTable[0]->ServerPipelines != 0;
  // The peer is recognized by its port variable: only ZOV_SMTP_NODE_PORT contains "NODE".
  EXPECT_EQ(pipelined, std::string(GetParam().portVar).find("NODE") != std::string::npos);
  EXPECT_EQ(ZovSendEmail(0, "<bob@localhost>;<reject-rcpt@localhost>;<carol@localhost>", nullptr, nullptr,
                         Subject("Pipelined").c_str(), "To two of three.", nullptr),
            0)
      << LastReply();
  // Pipelined, bob and carol are accepted around the refusal, which makes 2. One by one, bob is
  // accepted, the refusal ends the list and carol is never offered, which makes 1.
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_ACCEPTED_COUNT), pipelined ? 2 : 1);
  // Has to come before the checks below, because it is this call that fills envelope_.
  ASSERT_FALSE(Arrived().empty());
  EXPECT_NE(envelope_.find("bob@localhost"), std::string::npos) << envelope_;
  EXPECT_EQ(envelope_.find("carol@localhost") != std::string::npos, pipelined) << envelope_;
  EXPECT_EQ(envelope_.find("reject-rcpt"), std::string::npos) << envelope_;
  // TearDown does not touch these four parameters, so the test sets them back itself.
  ZovIntegerParam(0, ZOV_PIPELINING, 0);
  ZovIntegerParam(0, ZOV_TOLERATE_REFUSAL, 0);
  ZovIntegerParam(0, ZOV_USE_EHLO, 0);
  ZovIntegerParam(0, ZOV_AUTH_MASK, 255);
}

TEST_P(PeerMessage, HtmlMessageWithImageAlternativeAndAttachments) {
  const std::string gif = File("logo.gif", "GIF89a" + Pseudo(3000, 2));
  // In base64, 57 bytes fill a line of 76 characters exactly; the 58th is left over alone and
  // needs "==" padding.
  const std::string a1 = File("one.bin", Pseudo(58, 3));
  const std::string a2 = File("two.zip", Pseudo(12345, 4));
  // The line with a single dot would end the DATA phase early if it went out unescaped, and the
  // rest of the message would be lost.
  const std::string alt = File("alt.txt", "Plain version\r\n.\r\nwith a dot line\r\n");
  ZovIntegerParam(0, ZOV_BODY_TYPE, 2);
  ZovIntegerParam(0, ZOV_HTML_CHARSET, 4);
  ASSERT_EQ(ZovSendHTML(0, "<bob@localhost>", "<alice@localhost>", nullptr, Subject("HTML").c_str(),
                        "<html><body><p>caf\xe9</p><img src=\"cid:message-root.1\"></body></html>", gif.c_str(),
                        ("@" + alt).c_str(), (a1 + ";" + a2).c_str()),
            0);
  const std::string eml = Arrived();
  ASSERT_FALSE(eml.empty());
  // The nesting matters to mail readers: the two text versions are alternatives, the image is
  // related to them, and the ordinary attachments sit outside both.
  EXPECT_EQ(Check(eml, R"({"structure":
      "multipart/mixed[multipart/related[multipart/alternative[text/plain,text/html],image/gif],application/octet-stream,application/octet-stream]",
      "headers": {"Subject": ")" + subject_ + R"(", "CC": "<alice@localhost>"},
      "parts": [{"filename": "logo.gif", "content_id": "<message-root.1>", "disposition": "inline", "file": ")" + gif + R"("},
                {"filename": "one.bin", "file": ")" + a1 + R"("},
                {"filename": "two.zip", "file": ")" + a2 + R"("},
                {"content_type": "text/plain", "text": "Plain version\r\n.\r\nwith a dot line"},
                {"content_type": "text/html", "text": "<html><body><p>caf\u00e9</p><img src=\"cid:message-root.1\"></body></html>"}]})"),
            "OK");
}

TEST_P(PeerMessage, ForwardedMessage) {
  // A complete message with its own headers; its dot line must survive inside the outer message
  // too.
  const std::string stored = File("old.eml",
                                  "From: Carol <carol@localhost>\r\nTo: <alice@localhost>\r\nSubject: the original\r\n"
                                  "\r\nOriginal text.\r\n.leading dot\r\nend of it\r\n");
  ASSERT_EQ(ZovForwardEmail(0, "<bob@localhost>", nullptr, nullptr, Subject("Fwd: the original").c_str(), "See the message below.",
                            stored.c_str()),
            0);
  const std::string eml = Arrived();
  ASSERT_FALSE(eml.empty());
  // The forwarded message must be embedded as message/rfc822 in 7bit and match the file it came
  // from.
  EXPECT_EQ(Check(eml, R"({"structure": "multipart/mixed[text/plain,message/rfc822]",
      "headers": {"Subject": ")" + subject_ + R"("},
      "parts": [{"content_type": "message/rfc822", "encoding": "7bit", "rfc822_file": ")" + stored + R"("}]})"),
            "OK");
}

// The first and third entries use the same server and spool and differ only in the address, so one
// spool receives messages from several tests.
INSTANTIATE_TEST_SUITE_P(Peers, PeerMessage,
                         ::testing::Values(MessagePeer{"aiosmtpd", "ZOV_SMTP_AIO_PORT", "ZOV_AIO_SPOOL", nullptr},
                                           MessagePeer{"smtp-server", "ZOV_SMTP_NODE_PORT", "ZOV_NODE_SPOOL", nullptr},
                                           MessagePeer{"aiosmtpd over IPv6", "ZOV_SMTP_AIO_PORT", "ZOV_AIO_SPOOL",
                                                       "ZOV_PEER_HOST6"}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // needs unique names: aiosmtpd, node and aiosmtpd_ipv6.
                           const std::string name = std::string(info.param.portVar).find("AIO") != std::string::npos
                                                        ? "aiosmtpd" : "node";
                           return info.param.hostVar != nullptr ? name + "_ipv6" : name;
                         });

}  // namespace
