// POP3 against a real Dovecot started by the test run (tests/peers/peers.sh up). The
// environment names its port (ZOV_POP3_PORT) and the folder holding <user>/Maildir
// (ZOV_MAILDIR_ROOT); without them every test is skipped. Messages are delivered straight into
// the maildir (written to tmp/, renamed into new/), then read back through the library and
// compared byte for byte with what was delivered.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCh = 0;
const char* const kCarolPassword = "pa ss w\xC3\xB6rd";

void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}
void QuietBox(const char*, const char*) {}

std::string Stuffed(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

// Messages in CRLF form, as the server sends them.
const std::string kFirst =
    "From: Bob <bob@example.org>\r\n"
    "To: Alice <alice@example.org>\r\n"
    "Subject: first message\r\n"
    "Message-ID: <first@example.org>\r\n"
    "\r\n"
    "Hello Alice,\r\n"
    ".this line begins with a dot\r\n"
    "+OK this one looks like a status line\r\n"
    "..two dots\r\n" +
    std::string(9000, 'x') + "\r\n" + "Bye.\r\n";
const std::string kSecond =
    "From: Carol <carol@example.org>\r\n"
    "To: Alice <alice@example.org>\r\n"
    "Subject: second message\r\n"
    "\r\n"
    "Short.\r\n";

class Pop3Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("ZOV_POP3_PORT");
    const char* root = std::getenv("ZOV_MAILDIR_ROOT");
    if (port == nullptr || root == nullptr || *port == '\0' || *root == '\0') {
      GTEST_SKIP() << "ZOV_POP3_PORT / ZOV_MAILDIR_ROOT not set: start the peers with "
                      "tests/peers/peers.sh up";
    }
    port_ = std::atoi(port);
    root_ = root;
    for (const char* user : {"alice", "carol"}) {
      for (const char* sub : {"new", "cur"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_ / user / "Maildir" / sub, ec)) {
          fs::remove(e.path(), ec);
        }
      }
    }
    zov::os::Hooks().sleepMs = &ShortSleep;
    zov::os::Hooks().messageBox = &QuietBox;
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    ZovRelease();
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 5000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 5000);
    ZovIntegerParam(kCh, ZOV_POP3_PORT, port_);
    dir_ = fs::path(::testing::TempDir()) /
           ("zov_pop3_peers_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "att");
  }

  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kReplyTimeout, 60000);
    zov::SetTiming(zov::kDataTimeout, 60000);
    zov::SetTiming(zov::kReadWait, 60000);
    zov::SetTiming(zov::kConnectTimeout, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Written to tmp/ and renamed into new/, owned like the maildir, as a delivery agent does.
  void Deliver(const char* user, const std::string& message, int order) {
    const fs::path maildir = root_ / user / "Maildir";
    const std::string name = std::to_string(1700000000 + order) + ".M" + std::to_string(order) +
                             "P" + std::to_string(::getpid()) + ".zovtest";
    const fs::path tmp = maildir / "tmp" / name;
    {
      std::ofstream out(tmp, std::ios::binary);
      out << message;
    }
    struct stat st {};
    ASSERT_EQ(::stat(maildir.c_str(), &st), 0);
    ASSERT_EQ(::chown(tmp.c_str(), st.st_uid, st.st_gid), 0);
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, maildir / "new" / name);
  }

  // Opens the session host-driven, cutting the settle wait after the connect call short.
  std::int32_t Connect(const char* user, const char* pass, const char* host = "127.0.0.1") {
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
    std::int32_t r = ZovPop3Connect(kCh, host, user, pass);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (r == 0 && zov::ChannelTable[kCh]->NextState != 0 && std::chrono::steady_clock::now() < end) {
      if (zov::ChannelTable[kCh]->NextState == 106) zov::ChannelTable[kCh]->NextTime = 0;
      r = ZovDriver(kCh);
      if (r > 0) r = 0;
    }
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    return r;
  }

  std::int32_t GetFile(int message, const std::string& name) {
    return ZovGetEmailFile(kCh, message, name.c_str(), dir_.string().c_str(), (dir_ / "att").string().c_str());
  }

  int port_ = 0;
  fs::path root_;
  fs::path dir_;
};

TEST_F(Pop3Peers, MailboxQueriesRetrievalAndDelete) {
  Deliver("alice", kFirst, 1);
  Deliver("alice", kSecond, 2);
  ASSERT_EQ(Connect("alice", "secret1"), 0);

  EXPECT_EQ(ZovGetEmailCount(kCh), 2);
  const int size1 = ZovGetEmailSize(kCh, 1);
  const int size2 = ZovGetEmailSize(kCh, 2);
  std::vector<int> sizes{size1, size2};
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{static_cast<int>(kSecond.size()), static_cast<int>(kFirst.size())}));
  const std::string& m1 = size1 == static_cast<int>(kFirst.size()) ? kFirst : kSecond;
  const std::string& m2 = &m1 == &kFirst ? kSecond : kFirst;

  char uid[256] = {};
  const int one = ZovGetEmailUID(kCh, 1, uid, sizeof uid);
  ASSERT_GT(one, 0);
  const std::string uidLine(uid);
  EXPECT_EQ(uidLine.rfind("+OK 1 ", 0), 0u) << uidLine;
  EXPECT_EQ(uidLine.size(), static_cast<std::size_t>(one));
  char list[1024] = {};
  ASSERT_GT(ZovGetEmailUID(kCh, -1, list, sizeof list), 0);
  const std::string listText(list);
  EXPECT_NE(listText.find("\r\n" + uidLine.substr(4)), std::string::npos) << listText;
  EXPECT_NE(listText.find("\r\n2 "), std::string::npos) << listText;

  // TOP 0: the status line, the header and the empty line after it.
  char top[4096];
  const int topLength = ZovGetEmailLines(kCh, 1, 0, top, sizeof top);
  ASSERT_GT(topLength, 0);
  const std::string topText(top, static_cast<std::size_t>(topLength));
  const std::string header = m1.substr(0, m1.find("\r\n\r\n") + 4);
  ASSERT_EQ(topText.rfind("+OK", 0), 0u);
  EXPECT_EQ(topText.substr(topText.find("\r\n") + 2), header);

  // Undecoded storing: the message as received, dot-stuffed, with its "." line.
  ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
  ASSERT_EQ(GetFile(1, "m1.txt"), 0);
  EXPECT_EQ(ReadFile(dir_ / "m1.txt"), Stuffed(m1));

  // Decoding with the raw copy: the raw copy is the message as received.
  ZovIntegerParam(kCh, ZOV_DECODE_MODE, 0);
  ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
  ASSERT_EQ(GetFile(2, "m2.txt"), 0);
  const std::string stuffed2 = Stuffed(m2);
  EXPECT_EQ(ReadFile(dir_ / "Rm2.txt"), stuffed2.substr(0, stuffed2.size() - 3));
  EXPECT_TRUE(fs::exists(dir_ / "m2.txt"));
  ZovIntegerParam(kCh, ZOV_RAW_LETTER, 0);

  EXPECT_EQ(ZovDeleteEmail(kCh, 1), 0);
  EXPECT_EQ(ZovClose(kCh), 0);

  // The deletion took effect at QUIT.
  ASSERT_EQ(Connect("alice", "secret1"), 0);
  EXPECT_EQ(ZovGetEmailCount(kCh), 1);
  EXPECT_EQ(ZovGetEmailSize(kCh, 1), static_cast<int>(m2.size()));
  ZovClose(kCh);
}

TEST_F(Pop3Peers, ApopAndUserPassWithAUtf8Password) {
  Deliver("carol", kSecond, 1);
  for (const int apop : {1, 0}) {
    ZovIntegerParam(kCh, ZOV_USE_APOP, apop);
    ASSERT_EQ(Connect("carol", kCarolPassword), 0) << "APOP " << apop;
    EXPECT_EQ(ZovGetEmailCount(kCh), 1);
    ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
    const std::string name = "c" + std::to_string(apop) + ".txt";
    ASSERT_EQ(GetFile(1, name), 0);
    EXPECT_EQ(ReadFile(dir_ / name), Stuffed(kSecond));
    EXPECT_EQ(ZovClose(kCh), 0);
  }
}

// Dovecot on its IPv6 address, the literal given with and without brackets.
TEST_F(Pop3Peers, RetrievalOverIpv6) {
  const char* host6 = std::getenv("ZOV_PEER_HOST6");
  if (host6 == nullptr || *host6 == '\0') GTEST_SKIP() << "Dovecot does not listen on IPv6 (PEER_HOST6 of tests/peers unset)";
  Deliver("carol", kSecond, 1);
  const std::string bracketed = std::string("[") + host6 + "]";
  for (const std::string& host : {std::string(host6), bracketed}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(Connect("carol", kCarolPassword, host.c_str()), 0);
    char text[64] = {};
    EXPECT_GT(ZovDebug(kCh, ZOV_DEBUG_REMOTE_ADDRESS, text, sizeof text), 0);
    EXPECT_STREQ(text, host6);
    EXPECT_EQ(ZovGetEmailCount(kCh), 1);
    ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
    ASSERT_EQ(GetFile(1, "v6.txt"), 0);
    EXPECT_EQ(ReadFile(dir_ / "v6.txt"), Stuffed(kSecond));
    EXPECT_EQ(ZovClose(kCh), 0);
  }
}

TEST_F(Pop3Peers, WrongPasswordIsRefused) {
  // The server delays a refusal, longer after each recent failure from the same address (up
  // to 15 s): one attempt, and a reply timeout longer than that delay.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 20000);
  ZovIntegerParam(kCh, ZOV_USE_APOP, 1);
  EXPECT_EQ(Connect("alice", "not the password"), ZOV_POP3_ERROR);
  char text[512] = {};
  ZovErrorText(kCh, ZOV_POP3_ERROR, text, sizeof text);
  EXPECT_NE(std::string(text).find("-ERR"), std::string::npos) << text;
}

// POP3 AUTH (RFC 5034) with Dovecot: SCRAM-SHA-256 (taken first), PLAIN, LOGIN and CRAM-MD5,
// for an ASCII and a UTF-8 password; then the session works as after USER/PASS.
TEST_F(Pop3Peers, SaslLoginsWithEveryMechanism) {
  const std::string log = (dir_ / "sasl.log").string();
  ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, log.c_str()), 0);
  Deliver("alice", kSecond, 1);
  Deliver("carol", kSecond, 2);
  ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
  struct Mech { int mask; const char* name; };
  for (const Mech m : {Mech{255, "SCRAM-SHA-256"}, Mech{4, "PLAIN"}, Mech{2, "LOGIN"}, Mech{1, "CRAM-MD5"}}) {
    for (const auto& [user, pass] : {std::pair{"alice", "secret1"}, std::pair{"carol", kCarolPassword}}) {
      SCOPED_TRACE(std::string(m.name) + " as " + user);
      ZovIntegerParam(kCh, ZOV_AUTH_MASK, m.mask);
      ASSERT_EQ(Connect(user, pass), 0);
      EXPECT_EQ(ZovGetEmailCount(kCh), 1);
      ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
      ASSERT_EQ(GetFile(1, "s.txt"), 0);
      EXPECT_EQ(ReadFile(dir_ / "s.txt"), Stuffed(kSecond));
      EXPECT_EQ(ZovClose(kCh), 0);
      EXPECT_NE(ReadFile(log).find(std::string("AUTH ") + m.name + " ok\r\n"), std::string::npos);
    }
  }
  // Dovecot's own log names the mechanism of each login.
  if (const char* peer = std::getenv("ZOV_PEER_DIR")) {
    const std::string dovecot = ReadFile(fs::path(peer) / "dovecot" / "logs" / "dovecot.log");
    EXPECT_NE(dovecot.find("user=<carol>, method=SCRAM-SHA-256"), std::string::npos);
  }
  // SCRAM with a wrong password: Dovecot refuses the proof.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 20000);
  ZovIntegerParam(kCh, ZOV_AUTH_MASK, 255);
  EXPECT_EQ(Connect("alice", "not-the-password"), ZOV_POP3_ERROR);
  ZovAbort(kCh);

  const std::string text = ReadFile(log);
  for (const char* secret : {"secret1", "pa ss w", "not-the-password"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text.find("c2VjcmV0MQ"), std::string::npos);  // Base64 of "secret1" at the line start
  EXPECT_EQ(text.find("YWxpY2UAYWxpY2UAc2VjcmV0MQ"), std::string::npos);  // the PLAIN message
}

// The same logins over TLS, verified against the test CA: STLS on the plain port (mode 2) and
// implicit TLS on the POP3S port (mode 3). Skipped while the peers run without TLS.
TEST_F(Pop3Peers, SaslLoginsOverTls) {
  const char* pop3s = std::getenv("ZOV_POP3S_PORT");
  const char* ca = std::getenv("ZOV_TLS_CA");
  if (pop3s == nullptr || ca == nullptr || *pop3s == '\0' || *ca == '\0')
    GTEST_SKIP() << "Dovecot runs without TLS (ZOV_POP3S_PORT / ZOV_TLS_CA unset)";
  const std::string log = (dir_ / "sasl-tls.log").string();
  ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, log.c_str()), 0);
  ASSERT_EQ(ZovStringParam(kCh, ZOV_TLS_CA_FILE, ca), 1);
  ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
  Deliver("carol", kSecond, 1);
  struct Way { int mode; int port; };
  for (const Way w : {Way{2, port_}, Way{3, std::atoi(pop3s)}}) {
    for (const int mask : {255, 4}) {  // SCRAM-SHA-256, then PLAIN
      SCOPED_TRACE("TLS mode " + std::to_string(w.mode) + ", mask " + std::to_string(mask));
      ZovIntegerParam(kCh, ZOV_TLS_MODE, w.mode);
      ZovIntegerParam(kCh, ZOV_POP3_PORT, w.port);
      ZovIntegerParam(kCh, ZOV_AUTH_MASK, mask);
      ASSERT_EQ(Connect("carol", kCarolPassword), 0);
      EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 2);  // encrypted and verified
      EXPECT_EQ(ZovGetEmailCount(kCh), 1);
      EXPECT_EQ(ZovClose(kCh), 0);
      EXPECT_NE(ReadFile(log).find(mask == 255 ? "AUTH SCRAM-SHA-256 ok\r\n" : "AUTH PLAIN ok\r\n"),
                std::string::npos);
    }
  }
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("pa ss w"), std::string::npos);
  EXPECT_EQ(text.find("Y2Fyb2wAY2Fyb2wAcGEgc3Mgd8O2cmQ"), std::string::npos);  // the PLAIN message
}

}  // namespace
