// Sessions over TLS with real servers started by the test run (tests/peers/peers.sh up):
// aiosmtpd and Nodemailer's smtp-server with STARTTLS and with implicit TLS, Dovecot with STLS
// and with implicit TLS, and (as root) Postfix with both, logging in through Dovecot's SASL. Every server holds a certificate of the run's own CA (ZOV_TLS_CA), so
// a session verified against that file is proved end to end, and one against the system store
// must be refused. Without the variables of peers.env every test is skipped.
//
// What each session must show: the login (AUTH, USER/PASS or APOP) over TLS only, the
// message's bytes at the other end (the SMTP spool checked by Python's email package, the
// POP3 attachments decoded and compared byte for byte), ZovStatistics 3001 = 2, the version
// and cipher in ZovDebug 3001 and the trace, and no password in the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Pseudo(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Runs a shell command; answers its output (standard error included), without the last line end.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string DebugText(int code) {
  char buf[300] = {};
  const int n = ZovDebug(0, code, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// One TLS session per test: the common settings of every server.
class TlsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = Env("ZOV_TLS_CA");
    if (ca_.empty() || !fs::exists(ca_))
      GTEST_SKIP() << "ZOV_TLS_CA not set: start the peers with tests/peers/peers.sh up";
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '-';  // a parameterized test's name holds a slash
    dir_ = fs::temp_directory_path() / ("zov_tls_peers_" + std::to_string(getpid()) + "_" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "att");
    ASSERT_EQ(ZovAttach(1), ZOV_ATTACH_OK);
    attached_ = true;
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 20000);
    ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 20000);
    log_ = (dir_ / "trace.log").string();
    ASSERT_GT(ZovStringParam(0, ZOV_LOG_FILE, log_.c_str()), 0);
  }
  void TearDown() override {
    if (attached_) {
      ZovAbort(0);
      ZovRelease();
    }
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    zov::os::Hooks() = zov::os::Defaults();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Tls(int mode, bool withCa = true) {
    ASSERT_EQ(ZovIntegerParam(0, ZOV_TLS_MODE, mode), 1);
    if (withCa) ASSERT_GE(ZovStringParam(0, ZOV_TLS_CA_FILE, ca_.c_str()), 0);
  }

  // The session is encrypted and verified, and says so in the queries and the trace.
  void ExpectVerified() {
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_TLS_STATE), 2);
    const std::string cipher = DebugText(ZOV_DEBUG_TLS_CIPHER);
    EXPECT_EQ(cipher.rfind("TLSv1.", 0), 0u) << cipher;
    EXPECT_NE(Trace().find("*** TLS: " + cipher), std::string::npos) << Trace();
  }

  std::string Trace() const { return ReadFile(log_); }

  std::string File(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // A subject no other message in the shared spools and mailboxes carries.
  std::string Subject(const std::string& text) {
    subject_ = text + " " + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : subject_)
      if (c == '/') c = '-';
    return subject_;
  }

  std::string ca_, log_, subject_;
  fs::path dir_;
  bool attached_ = false;
};

// ---- SMTP -------------------------------------------------------------------------------

struct SmtpCase {
  const char* label;
  const char* portVar;
  const char* spoolVar;
  int mode;  // 2 STARTTLS required, 3 implicit TLS
};

class SmtpOverTls : public TlsPeerTest, public ::testing::WithParamInterface<SmtpCase> {
 protected:
  void SetUp() override {
    TlsPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string port = Env(GetParam().portVar);
    spool_ = Env(GetParam().spoolVar);
    if (port.empty() || spool_.empty())
      GTEST_SKIP() << GetParam().portVar << " / " << GetParam().spoolVar << " not set";
    ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(port.c_str()));
    ZovIntegerParam(0, ZOV_USE_EHLO, 1);
    ZovStringParam(0, ZOV_USER_NAME, "alice");
    ZovStringParam(0, ZOV_AUTH_PASSWORD, "secret1");
    before_ = Stored();
  }

  std::set<std::string> Stored() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(spool_, ec))
      if (e.path().extension() == ".json") names.insert(e.path().stem().string());
    return names;
  }

  // The stem (spool/NNNNNN) of the message with this test's subject stored since SetUp.
  fs::path Arrived() const {
    for (int i = 0; i < 300; ++i) {
      for (const std::string& n : Stored()) {
        if (before_.count(n)) continue;
        if (ReadFile(spool_ / (n + ".eml")).find("Subject: " + subject_ + "\r\n") != std::string::npos)
          return spool_ / n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  fs::path spool_;
  std::set<std::string> before_;
};

TEST_P(SmtpOverTls, AuthAndAMessageWithAttachments) {
  Tls(GetParam().mode);
  // CRAM-MD5 (the first choice) over STARTTLS, PLAIN (whose line holds the password) over
  // implicit TLS.
  if (GetParam().mode == 3) ZovIntegerParam(0, ZOV_AUTH_MASK, 4);
  const std::string bin = File("data.bin", Pseudo(70000, 7));
  const std::string pdf = File("report.pdf", "%PDF-1.4\n" + Pseudo(3000, 9));
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", "Alice <alice@localhost>", nullptr), 0) << Trace();
  ExpectVerified();
  ASSERT_EQ(ZovSendEmail(0, "Bob <bob@localhost>", nullptr, nullptr, Subject("over TLS").c_str(),
                         "Hello Bob,\r\n.a dot line\r\nbye\r\n", (bin + ";" + pdf).c_str()),
            0)
      << Trace();
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_ACCEPTED_COUNT), 1);
  const fs::path stem = Arrived();
  ASSERT_FALSE(stem.empty()) << "no message in " << spool_;
  // The envelope record as each server writes it (with or without blanks after the colons).
  std::string meta;
  for (char c : ReadFile(stem.string() + ".json"))
    if (c != ' ') meta += c;
  EXPECT_NE(meta.find("\"tls\":true"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"auth_user\":\"alice\""), std::string::npos) << meta;
  const std::string expected = File("expected.json", R"({"structure": "multipart/mixed[text/plain,application/octet-stream,application/octet-stream]",
      "headers": {"Subject": ")" + subject_ + R"("},
      "parts": [{"content_type": "text/plain", "text": "Hello Bob,\r\n.a dot line\r\nbye"},
                {"filename": "data.bin", "file": ")" + bin + R"("},
                {"filename": "report.pdf", "file": ")" + pdf + R"("}]})");
  EXPECT_EQ(Shell("python3 " ZOV_SOURCE_DIR "/tests/peers/check_message.py " + stem.string() + ".eml " + expected), "OK");
  ZovClose(0);
  const std::string trace = Trace();
  EXPECT_EQ(trace.find("secret1"), std::string::npos);
  EXPECT_NE(trace.find(GetParam().mode == 3 ? "S: AUTH PLAIN ****\r\n" : "S: AUTH CRAM-MD5\r\n"), std::string::npos)
      << trace;
  EXPECT_NE(trace.find("R: 235"), std::string::npos) << trace;
  if (GetParam().mode == 2) {
    // STARTTLS came first, then EHLO again; AUTH only after the handshake.
    const auto starttls = trace.find("S: STARTTLS"), tls = trace.find("*** TLS: ");
    const auto auth = trace.find("S: AUTH");
    ASSERT_NE(starttls, std::string::npos) << trace;
    EXPECT_LT(starttls, tls);
    EXPECT_LT(tls, auth);
    EXPECT_NE(trace.find("S: EHLO", tls), std::string::npos) << trace;
  } else {
    EXPECT_EQ(trace.find("STARTTLS"), std::string::npos) << trace;
  }
}

TEST_P(SmtpOverTls, TheSystemStoreRefusesTheTestCertificate) {
  Tls(GetParam().mode, /*withCa=*/false);
  EXPECT_EQ(ZovSmtpConnect(0, "127.0.0.1", "Alice <alice@localhost>", nullptr), ZOV_TLS_UNTRUSTED);
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_TLS_STATE), 0);
  const std::string trace = Trace();
  EXPECT_EQ(trace.find("S: AUTH"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("S: MAIL"), std::string::npos) << trace;
}

TEST_P(SmtpOverTls, AnotherNameThanTheCertificatesIsRefused) {
  Tls(GetParam().mode);
  ASSERT_GE(ZovStringParam(0, ZOV_TLS_SERVER_NAME, "mail.example.org"), 0);
  EXPECT_EQ(ZovSmtpConnect(0, "127.0.0.1", "Alice <alice@localhost>", nullptr), ZOV_TLS_WRONG_NAME);
  EXPECT_EQ(Trace().find("S: AUTH"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SmtpOverTls,
    ::testing::Values(SmtpCase{"aiosmtpd_starttls", "ZOV_SMTP_AIO_PORT", "ZOV_AIO_SPOOL", 2},
                      SmtpCase{"aiosmtpd_implicit", "ZOV_SMTPS_AIO_PORT", "ZOV_AIO_SPOOL", 3},
                      SmtpCase{"node_starttls", "ZOV_SMTP_NODE_PORT", "ZOV_NODE_SPOOL", 2},
                      SmtpCase{"node_implicit", "ZOV_SMTPS_NODE_PORT", "ZOV_NODE_SPOOL", 3}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- POP3 -------------------------------------------------------------------------------

struct Pop3Case {
  const char* label;
  const char* portVar;
  int mode;        // 2 STLS required, 3 implicit TLS
  bool apop;       // APOP with the timestamp of the greeting before STLS
  bool hostDriven; // integer 9 = 0: the host calls ZovDriver for every step
};

class Pop3OverTls : public TlsPeerTest, public ::testing::WithParamInterface<Pop3Case> {
 protected:
  void SetUp() override {
    TlsPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string port = Env(GetParam().portVar);
    root_ = Env("ZOV_MAILDIR_ROOT");
    if (port.empty() || root_.empty()) GTEST_SKIP() << GetParam().portVar << " / ZOV_MAILDIR_ROOT not set";
    ZovIntegerParam(0, ZOV_POP3_PORT, std::atoi(port.c_str()));
    if (GetParam().apop) ZovIntegerParam(0, ZOV_USE_APOP, 1);
    std::error_code ec;
    for (const char* sub : {"new", "cur"})
      for (const auto& e : fs::directory_iterator(root_ / "carol" / "Maildir" / sub, ec)) fs::remove(e.path(), ec);
  }

  // A message built by Python's email package with two attachments of these files, dropped
  // into carol's maildir as a delivery agent does (tmp/, then new/, owned like the folder).
  void DeliverWithAttachments(const std::string& a, const std::string& b) {
    const fs::path maildir = root_ / "carol" / "Maildir";
    const std::string name = "1700000001.M1P" + std::to_string(getpid()) + ".zovtls";
    const fs::path tmp = maildir / "tmp" / name;
    const std::string script = File("make.py", R"(import sys
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "Bob <bob@localhost>"
m["To"] = "Carol <carol@localhost>"
m["Subject"] = sys.argv[1]
m.set_content("Two files follow.\n.a dot line\n")
for path, name in ((sys.argv[2], "data.bin"), (sys.argv[3], "notes.txt")):
    m.add_attachment(open(path, "rb").read(), maintype="application", subtype="octet-stream", filename=name)
open(sys.argv[4], "wb").write(m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
)");
    ASSERT_EQ(Shell("python3 " + script + " '" + subject_ + "' " + a + " " + b + " " + tmp.string()), "");
    struct stat st {};
    ASSERT_EQ(::stat(maildir.c_str(), &st), 0);
    ASSERT_EQ(::chown(tmp.c_str(), st.st_uid, st.st_gid), 0);
    fs::rename(tmp, maildir / "new" / name);
  }

  // Runs a call's exchange: itself with AutoCall on, else one ZovDriver call per step.
  int Drive(int started) {
    if (!GetParam().hostDriven || started < 0) return started;
    int r = started;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      r = ZovDriver(0);
    } while (r > 0 && std::chrono::steady_clock::now() < end);
    return r;
  }

  fs::path root_;
};

TEST_P(Pop3OverTls, LoginAndARetrievalWithAttachmentsDecoded) {
  Tls(GetParam().mode);
  if (GetParam().hostDriven) ZovIntegerParam(0, ZOV_AUTO_CALL, 0);
  const std::string bin = Pseudo(200000, 3), txt = "line one\r\n.dot line\r\n" + Pseudo(5000, 4);
  Subject("retrieved over TLS");
  DeliverWithAttachments(File("in.bin", bin), File("in.txt", txt));
  ASSERT_EQ(Drive(ZovPop3Connect(0, "127.0.0.1", "carol", "pa ss w\xC3\xB6rd")), 0) << Trace();
  ExpectVerified();
  ASSERT_GE(Drive(ZovGetEmailCount(0)), 0);
  ASSERT_EQ(ZovStatistics(0, ZOV_STAT_MESSAGE_COUNT), 1);
  ASSERT_GE(Drive(ZovGetEmailFile(0, 1, "message.txt", dir_.string().c_str(), (dir_ / "att").string().c_str())), 0)
      << Trace();
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_ATTACHMENTS_SAVED), 2);
  EXPECT_EQ(ReadFile(dir_ / "att" / "data.bin"), bin);
  EXPECT_EQ(ReadFile(dir_ / "att" / "notes.txt"), txt);
  const std::string text = ReadFile(dir_ / "message.txt");
  EXPECT_NE(text.find("Subject: " + subject_), std::string::npos) << text;
  EXPECT_NE(text.find("Two files follow."), std::string::npos) << text;
  if (GetParam().hostDriven) {
    ASSERT_EQ(ZovClose(0), 0);
    Drive(1);
  } else {
    EXPECT_GE(ZovClose(0), 0);
  }
  const std::string trace = Trace();
  EXPECT_EQ(trace.find("w\xC3\xB6rd"), std::string::npos);  // the password is never traced
  const auto tls = trace.find("*** TLS: ");
  ASSERT_NE(tls, std::string::npos);
  for (const char* secret : {"S: USER", "S: PASS", "S: APOP"}) {
    const auto at = trace.find(secret);
    if (at != std::string::npos) EXPECT_LT(tls, at) << secret << " before the handshake";
  }
  EXPECT_NE(trace.find(GetParam().apop ? "S: APOP carol" : "S: USER carol"), std::string::npos) << trace;
  if (GetParam().mode == 2) EXPECT_LT(trace.find("S: STLS"), tls) << trace;
}

TEST_P(Pop3OverTls, TheSystemStoreRefusesTheTestCertificate) {
  Tls(GetParam().mode, /*withCa=*/false);
  if (GetParam().hostDriven) ZovIntegerParam(0, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(Drive(ZovPop3Connect(0, "127.0.0.1", "carol", "pa ss w\xC3\xB6rd")), ZOV_TLS_UNTRUSTED);
  const std::string trace = Trace();
  for (const char* secret : {"S: USER", "S: PASS", "S: APOP"}) EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Pop3OverTls,
                         ::testing::Values(Pop3Case{"stls", "ZOV_POP3_PORT", 2, false, false},
                                           Pop3Case{"stls_apop_host_driven", "ZOV_POP3_PORT", 2, true, true},
                                           Pop3Case{"implicit", "ZOV_POP3S_PORT", 3, false, false},
                                           Pop3Case{"implicit_host_driven", "ZOV_POP3S_PORT", 3, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- SMTP to POP3 ------------------------------------------------------------------------

// A message sent over STARTTLS lands in carol's mailbox (the SMTP peers deliver into
// Dovecot's maildirs) and comes back over STLS with its attachment decoded, byte for byte.
TEST_F(TlsPeerTest, RoundTripFromStarttlsToStls) {
  const std::string smtp = Env("ZOV_SMTP_NODE_PORT"), pop3 = Env("ZOV_POP3_PORT"), root = Env("ZOV_MAILDIR_ROOT");
  if (smtp.empty() || pop3.empty() || root.empty()) GTEST_SKIP() << "peers.env lacks the SMTP or POP3 ports";
  std::error_code ec;
  for (const char* sub : {"new", "cur"})
    for (const auto& e : fs::directory_iterator(fs::path(root) / "carol" / "Maildir" / sub, ec)) fs::remove(e.path(), ec);
  const std::string bytes = Pseudo(123457, 21);
  const std::string file = File("photo.jpg", bytes);
  Tls(1);  // STARTTLS when offered: these servers offer it
  ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(smtp.c_str()));
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", "<alice@localhost>", nullptr), 0) << Trace();
  ExpectVerified();
  ASSERT_EQ(ZovSendEmail(0, "<carol@localhost>", nullptr, nullptr, Subject("round trip").c_str(), "See the photo.",
                         file.c_str()),
            0);
  ZovClose(0);
  // Then POP3 on the same channel, STLS when offered.
  ZovIntegerParam(0, ZOV_POP3_PORT, std::atoi(pop3.c_str()));
  ASSERT_EQ(ZovPop3Connect(0, "127.0.0.1", "carol", "pa ss w\xC3\xB6rd"), 0) << Trace();
  ExpectVerified();
  // The server delivers before its 250 reply, so the message is there for this login.
  ASSERT_GE(ZovGetEmailCount(0), 0);
  ASSERT_EQ(ZovStatistics(0, ZOV_STAT_MESSAGE_COUNT), 1);
  ASSERT_GE(ZovGetEmailFile(0, 1, "message.txt", dir_.string().c_str(), (dir_ / "att").string().c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "att" / "photo.jpg"), bytes);
  EXPECT_GE(ZovClose(0), 0);
}

// ---- Postfix (root only: Postfix's master) ----------------------------------------------

struct PostfixCase {
  const char* label;
  const char* portVar;
  int mode;
};

class PostfixOverTls : public TlsPeerTest, public ::testing::WithParamInterface<PostfixCase> {};

// A real MTA: the login through Dovecot's SASL over TLS, the message through Postfix's queue
// into carol's maildir, and back over STLS. Postfix's own Received line tells that it saw TLS
// and a login ("ESMTPSA", with the TLS version), which no client can write for it.
TEST_P(PostfixOverTls, LoginQueueAndRetrievalOverTls) {
  const std::string port = Env(GetParam().portVar), pop3 = Env("ZOV_POP3_PORT"), root = Env("ZOV_MAILDIR_ROOT");
  if (port.empty() || pop3.empty() || root.empty())
    GTEST_SKIP() << GetParam().portVar << " not set: Postfix runs only as root (tests/peers/smtp-postfix.sh)";
  const fs::path inbox = fs::path(root) / "carol" / "Maildir";
  std::error_code ec;
  for (const char* sub : {"new", "cur"})
    for (const auto& e : fs::directory_iterator(inbox / sub, ec)) fs::remove(e.path(), ec);
  const std::string bytes = Pseudo(80000, 33);
  const std::string file = File("scan.pdf", bytes);
  Tls(GetParam().mode);
  ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(port.c_str()));
  ZovIntegerParam(0, ZOV_USE_EHLO, 1);
  ZovStringParam(0, ZOV_USER_NAME, "alice");
  ZovStringParam(0, ZOV_AUTH_PASSWORD, "secret1");
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", "<alice@localhost>", nullptr), 0) << Trace();
  ExpectVerified();
  ASSERT_EQ(ZovSendEmail(0, "<carol@localhost>", nullptr, nullptr, Subject("via Postfix").c_str(), "The scan.",
                         file.c_str()),
            0)
      << Trace();
  ZovClose(0);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("R: 235"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("secret1"), std::string::npos);
  // Postfix delivers from its queue a little later.
  bool delivered = false;
  for (int i = 0; i < 500 && !delivered; ++i) {
    delivered = fs::exists(inbox / "new") && !fs::is_empty(inbox / "new");
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(delivered) << "nothing reached " << inbox;
  ZovIntegerParam(0, ZOV_TLS_MODE, 2);  // STLS for the retrieval
  ZovIntegerParam(0, ZOV_POP3_PORT, std::atoi(pop3.c_str()));
  ASSERT_EQ(ZovPop3Connect(0, "127.0.0.1", "carol", "pa ss w\xC3\xB6rd"), 0) << Trace();
  ExpectVerified();
  ASSERT_GE(ZovGetEmailCount(0), 0);
  ASSERT_EQ(ZovStatistics(0, ZOV_STAT_MESSAGE_COUNT), 1);
  ZovIntegerParam(0, ZOV_RAW_LETTER, 'R');  // the message as received beside the decoded one
  ASSERT_GE(ZovGetEmailFile(0, 1, "message.txt", dir_.string().c_str(), (dir_ / "att").string().c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "att" / "scan.pdf"), bytes);
  const std::string text = ReadFile(dir_ / "Rmessage.txt");
  EXPECT_NE(text.find("with ESMTPSA"), std::string::npos) << text;
  EXPECT_NE(text.find("(using TLSv1."), std::string::npos) << text;
  EXPECT_GE(ZovClose(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Postfix, PostfixOverTls,
                         ::testing::Values(PostfixCase{"starttls", "ZOV_SMTP_POSTFIX_PORT", 2},
                                           PostfixCase{"implicit", "ZOV_SMTPS_POSTFIX_PORT", 3}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
