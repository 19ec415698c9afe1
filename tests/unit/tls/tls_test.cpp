// TLS sessions against the scripted server with a TLS side of its own: STARTTLS, STLS and
// implicit TLS, the certificate checks, the hostile and broken servers around the handshake,
// and what the client must never send. Every case runs automatically driven and host-driven.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/params.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "read_file.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;
using zov::test::ScriptedServer;
using Fault = ScriptedServer::TlsFault;

constexpr int kCh = 0;
const char* kFrom = "Me <me@example.org>";

// The test CA and server certificates, made once per run of this program.
const std::string& CertDir() {
  static const std::string dir = [] {
    const std::string d = ::testing::TempDir() + "zov_tls_certs_" + std::to_string(::getpid());
    const std::string cmd = "bash '" ZOV_SOURCE_DIR "/tests/tls/make-certs.sh' '" + d + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return d;
  }();
  return dir;
}
std::string Cert(const std::string& name) { return CertDir() + "/" + name; }
ScriptedServer::TlsOptions Server(const std::string& name = "server", int minV = 0, int maxV = 0) {
  return {Cert(name + ".pem"), Cert(name + ".key"), minV, maxV};
}

void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}
void QuietBox(const char*, const char*) {}

std::atomic<int> gSends{0};
int CountingSend(zov::os::Sock s, const char* data, int count) {
  ++gSends;
  return zov::os::Defaults().send(s, data, count);
}

// Files under `dir` that some descriptor of this process still holds (Linux: /proc/self/fd).
std::vector<std::string> OpenFilesUnder(const fs::path& dir) {
  std::vector<std::string> open;
  std::error_code ec;
  const std::string root = fs::weakly_canonical(dir, ec).string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(e.path(), linkError).string();
    if (!linkError && target.rfind(root, 0) == 0) open.push_back(target);
  }
  return open;
}

// A crowded socket: at most 4 KiB per send, and every tenth send takes nothing.
std::atomic<int> gChoked{0};
int ChokedSend(zov::os::Sock s, const char* data, int count) {
  if (++gChoked % 10 == 0) return 0;
  return zov::os::Defaults().send(s, data, count > 4096 ? 4096 : count);
}

// Input that trickles in: at most 7 bytes per receive, so records arrive in many pieces.
int TricklingRecv(zov::os::Sock s, char* buffer, int count) {
  return zov::os::Defaults().recv(s, buffer, count > 7 ? 7 : count);
}

// The EHLO reply over TLS offers only PLAIN, the plain one only CRAM-MD5: the AUTH exchange
// shows which reply the choice was read from.
const char* kPlainEhlo = "250-test\r\n250-AUTH CRAM-MD5\r\n250 STARTTLS\r\n";
const char* kTlsEhlo = "250-test over tls\r\n250 AUTH PLAIN\r\n";
const char* kAuthPlain = "AUTH PLAIN dQB1AHA=";  // "u\0u\0p"
const char* kApopGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
const char* kApopLine = "APOP mrose c4c9334bac560ecc979e58001b3e22fb";  // RFC 1939's example

class Tls : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CertDir().empty()) << "tests/tls/make-certs.sh failed";
    if (zov::net::TlsAvailable() == 0) GTEST_SKIP() << "a build without TLS";
    zov::os::Hooks().sleepMs = &ShortSleep;
    zov::os::Hooks().messageBox = &QuietBox;
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);  // reaches the socket layer at the next attach
    ZovRelease();
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 0);  // no pacing margins (the connect's settle wait)
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, GetParam() ? 1 : 0);
    ZovStringParam(kCh, ZOV_TLS_CA_FILE, Cert("ca.pem").c_str());
    ZovStringParam(kCh, ZOV_USER_NAME, "u");
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "p");
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("zov_tls_") + std::to_string(::getpid()) + "_" + info->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    dir_ = fs::path(::testing::TempDir()) / name;
    fs::create_directories(dir_ / "att");
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, (dir_ / "trace.log").string().c_str()), 0);
  }
  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kDataPause, 0);
    for (auto t : {zov::kReplyTimeout, zov::kDataTimeout, zov::kReadWait, zov::kConnectTimeout})
      zov::SetTiming(t, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
    std::error_code ec;
    if (std::getenv("ZOV_KEEP_LOGS") == nullptr) fs::remove_all(dir_, ec);
  }

  bool AutoCall() const { return GetParam(); }
  // Host-driven: the export answers 0, then ZovDriver runs the exchange to its end.
  int32_t Drive(int32_t first) {
    if (AutoCall()) return first;
    EXPECT_EQ(first, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int32_t r = 1;
    while (r > 0 && std::chrono::steady_clock::now() < end) {
      if (zov::ChannelTable[kCh]->NextState == 106) zov::ChannelTable[kCh]->NextTime = 0;
      r = ZovDriver(kCh);
    }
    return r;
  }
  int32_t Smtp(int mode, const char* server = "127.0.0.1") {
    ZovIntegerParam(kCh, ZOV_TLS_MODE, mode);
    srv_.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
    return Drive(ZovSmtpConnect(kCh, server, kFrom, nullptr));
  }
  int32_t Pop3(int mode, const char* user = "alice", const char* pass = "secret1") {
    ZovIntegerParam(kCh, ZOV_TLS_MODE, mode);
    srv_.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, srv_.port());
    return Drive(ZovPop3Connect(kCh, "127.0.0.1", user, pass));
  }
  // ZovClose, then the server's end of the script. A host-driven QUIT leaves the socket to the
  // host: ZovAbort closes it.
  void Finish() {
    Drive(ZovClose(kCh));
    if (!AutoCall()) ZovAbort(kCh);
    EXPECT_TRUE(srv_.Wait(8000));
  }
  void ExpectNoServerErrors() {
    const auto errors = srv_.Errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  std::string Log() { return ReadFile((dir_ / "trace.log").string()); }
  std::string Cipher() {
    char text[200] = {};
    ZovDebug(kCh, ZOV_DEBUG_TLS_CIPHER, text, sizeof text - 1);
    return text;
  }
  // A STARTTLS server: plain EHLO reply, the answer to STARTTLS, then (when it is 220) the
  // handshake with `tls` and the TLS EHLO reply.
  void StartTlsServer(const char* plainEhlo, const char* startTls,
                      const ScriptedServer::TlsOptions& tls, Fault fault = Fault::None) {
    srv_.Greet("220 test ready").OnOnce("EHLO", plainEhlo);
    if (std::string(startTls).rfind("220", 0) == 0) {
      srv_.OnLeave("STARTTLS", startTls).StartTls(tls, fault).Serve();
    } else {
      srv_.On("STARTTLS", startTls);
    }
    srv_.On("EHLO", kTlsEhlo).On("AUTH", "235 ok").On("MAIL", "250 ok").On("RCPT", "250 ok")
        .On("DATA", "354 go");
  }
  // A POP3 server: greeting, the CAPA answer, STLS's answer, the handshake, the login rules.
  void StlsServer(const char* greeting, const char* capa, const char* stls,
                  const ScriptedServer::TlsOptions& tls, Fault fault = Fault::None) {
    srv_.Greet(greeting).OnOnce("CAPA", capa);
    if (std::string(stls).rfind("+OK", 0) == 0) {
      srv_.OnLeave("STLS", stls).StartTls(tls, fault).Serve();
    } else {
      srv_.On("STLS", stls);
    }
    srv_.On("USER", "+OK").On("PASS", "+OK in").On("APOP", "+OK in").On("QUIT", "+OK bye");
  }

  ScriptedServer srv_;
  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Driving, Tls, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Auto" : "HostDriven"; });

// ---- SMTP STARTTLS ----

// The whole upgrade: EHLO (integer 29 left at 0), STARTTLS, the handshake verified against the
// CA file for the address 127.0.0.1, EHLO again, and AUTH chosen from the TLS reply alone; a
// message then goes over TLS, its lines gathered into a few large records; QUIT, then
// close_notify.
TEST_P(Tls, StartTlsUpgradesThenAuthenticatesFromTheTlsEhlo) {
  StartTlsServer(kPlainEhlo, "220 go ahead", Server());
  // "QUI": answered without the close a QUIT rule brings, so the client's close_notify is read.
  srv_.OnLeave("QUI", "221 bye").WaitClientClose();
  ASSERT_EQ(Smtp(2), 0);
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS", "EHLO example.org", kAuthPlain}));
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 2);
  const std::string cipher = Cipher();
  EXPECT_EQ(cipher.rfind("TLSv1.3 TLS_", 0), 0u) << cipher;

  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " of the message body\r\n";
  gSends = 0;
  zov::os::Hooks().send = &CountingSend;
  EXPECT_EQ(Drive(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", body.c_str(), nullptr)), 0);
  zov::os::Hooks().send = zov::os::Defaults().send;
  if (AutoCall()) EXPECT_LT(gSends.load(), 100) << "one send per line over TLS";
  Finish();
  ExpectNoServerErrors();
  ASSERT_EQ(srv_.DataBlocks().size(), 1u);
  EXPECT_NE(srv_.DataBlocks()[0].find("line 19999 of the message body\r\n"), std::string::npos);
  EXPECT_EQ(srv_.Lines().back(), "QUIT");
  EXPECT_EQ(srv_.TlsCloseNotifies(), 1) << "QUIT, then close_notify";

  const std::string log = Log();
  EXPECT_NE(log.find("*** TLS: " + cipher + "\r\n"), std::string::npos);
  EXPECT_NE(log.find("250-test over tls"), std::string::npos) << "the clear text of the TLS side is traced";
  EXPECT_NE(log.find("S: AUTH PLAIN ****"), std::string::npos);
  EXPECT_EQ(log.find("dQB1AHA="), std::string::npos) << "the credentials reached the log";
}

// Records that the socket takes only in part, or not at all for a moment, leave later in order:
// the message arrives whole.
TEST_P(Tls, PartialSendsOfRecords) {
  StartTlsServer(kPlainEhlo, "220 go", Server());
  ASSERT_EQ(Smtp(2), 0);
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "record line " + std::to_string(i) + "\r\n";
  zov::os::Hooks().send = &ChokedSend;
  EXPECT_EQ(Drive(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", body.c_str(), nullptr)), 0);
  zov::os::Hooks().send = zov::os::Defaults().send;
  Finish();
  ExpectNoServerErrors();
  ASSERT_EQ(srv_.DataBlocks().size(), 1u);
  const std::string data = srv_.DataBlocks()[0];
  const std::size_t at = data.find("record line 0\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(data.compare(at, body.size(), body), 0) << "bytes lost or out of order";
}

// No offer, a refused EHLO and a refused STARTTLS: mode 2 ends before any AUTH or envelope;
// mode 1 goes on in plain (after a refusal it asks EHLO again).
TEST_P(Tls, StartTlsMissingOrRefused) {
  struct Case {
    int mode;
    const char* plainEhlo;
    const char* startTls;
    int32_t result;
    std::vector<std::string> sent;  // before QUIT
  };
  const std::string noTls = "250-test\r\n250 AUTH PLAIN\r\n";
  const Case cases[] = {
      {2, "250-test\r\n250 AUTH PLAIN\r\n", "", ZOV_TLS_NOT_OFFERED, {"EHLO example.org"}},
      {2, "500 no EHLO here", "", ZOV_TLS_NOT_OFFERED, {"EHLO example.org"}},
      {2, kPlainEhlo, "454 TLS not available now", ZOV_TLS_REFUSED, {"EHLO example.org", "STARTTLS"}},
      {2, kPlainEhlo, "502 not implemented", ZOV_TLS_REFUSED, {"EHLO example.org", "STARTTLS"}},
      {2, kPlainEhlo, "250 fine, but no", ZOV_TLS_REFUSED, {"EHLO example.org", "STARTTLS"}},
      {1, "250-test\r\n250 AUTH PLAIN\r\n", "", 0, {"EHLO example.org", kAuthPlain}},
      {1, kPlainEhlo, "454 later", 0, {"EHLO example.org", "STARTTLS", "EHLO example.org", kAuthPlain}},
      {1, "500 no EHLO here", "", 0, {"EHLO example.org", "HELO example.org"}},  // integer 29 is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plainEhlo) + " / " + c.startTls);
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", c.plainEhlo).On("STARTTLS", c.startTls)
        .On("EHLO", "250-test\r\n250 AUTH PLAIN").On("AUTH", "235 ok").On("HELO", "250 hello");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, c.mode);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), c.result);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 0);
    // A host that goes on after the failure: the connection is gone, so no envelope leaves.
    if (c.result != 0) EXPECT_LT(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), 0);
    Drive(ZovClose(kCh));
    EXPECT_TRUE(s.Wait(5000));
    std::vector<std::string> sent = s.Lines();
    if (c.result == 0 && !sent.empty() && sent.back() == "QUIT") sent.pop_back();
    EXPECT_EQ(sent, c.sent);
  }
  EXPECT_NE(Log().find("the session goes on in plain"), std::string::npos);
}

// Data right behind the 220 (in the same segment as the reply, or just after it): the
// connection is dropped at once, and not one byte more reaches the server, not even QUIT.
TEST_P(Tls, DataAheadOfTheHandshakeDropsTheConnection) {
  for (const char* ahead : {"220 go\r\n250-injected\r\n250 AUTH PLAIN\r\n", "220 go\r\nX"}) {
    SCOPED_TRACE(ahead);
    ScriptedServer s;
    s.Greet("220 test ready").On("EHLO", kPlainEhlo).OnLeave("STARTTLS", ahead).WaitClientClose();
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), ZOV_TLS_DATA_AHEAD);
    EXPECT_EQ(Drive(ZovClose(kCh)), 0);
    EXPECT_TRUE(s.Wait(5000));
    EXPECT_EQ(s.Received(), "EHLO example.org\r\nSTARTTLS\r\n");
    EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
  }
}

// The capabilities of the plain EHLO count for nothing once TLS is up: a TLS reply without
// AUTH means no login at all, though the plain reply offered one.
TEST_P(Tls, CapabilitiesOfThePlainEhloAreForgotten) {
  srv_.Greet("220 test ready").OnOnce("EHLO", "250-test\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS")
      .OnLeave("STARTTLS", "220 go").StartTls(Server()).Serve();
  srv_.On("EHLO", "250 nothing to offer").On("AUTH", "235 ok");
  ASSERT_EQ(Smtp(2), 0);
  Finish();
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS", "EHLO example.org", "QUIT"}));
}

// The server renews its keys (TLS 1.3 KeyUpdate, which the client must answer while it
// reads) or renegotiates (TLS 1.2) between EHLO and AUTH; the session goes on unharmed. A
// 64 KiB line in the EHLO reply over TLS overflows the reply room: a clear code, at once.
TEST_P(Tls, RenegotiationAndAnOverlongReply) {
  for (int version : {13, 12}) {
    SCOPED_TRACE(version);
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", kPlainEhlo).OnLeave("STARTTLS", "220 go")
        .StartTls(Server("server", 0, version)).Serve();
    s.OnLeave("EHLO", kTlsEhlo).Renegotiate().Serve();
    s.On("AUTH", "235 ok").On("NOOP", "250 fine");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), 0);
    EXPECT_EQ(Drive(ZovCommand(kCh, "NOOP")), 0);
    Drive(ZovClose(kCh));
    EXPECT_TRUE(s.Wait(5000));
    EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS", "EHLO example.org",
                                                   kAuthPlain, "NOOP", "QUIT"}));
  }
  // A line that fills the reply room counts as the whole reply (as in plain); what is left of it
  // answers QUIT. Neither waits for anything.
  srv_.Greet("220 test ready").OnOnce("EHLO", kPlainEhlo).OnLeave("STARTTLS", "220 go").StartTls(Server()).Serve();
  srv_.On("EHLO", "250 " + std::string(65536, 'y'));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Smtp(2), 0);
  Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(srv_.Lines().back(), "QUIT");
}

// ---- Certificates and versions ----

// Each server certificate against the client's checks; a failed check ends the session with
// its code, and neither EHLO nor AUTH (nor QUIT) follows.
TEST_P(Tls, CertificateChecks) {
  struct Case {
    const char* cert;
    const char* server;   // the name given to the connect call
    const char* sniName;  // string 3002, or nullptr
    int verify;
    int32_t result;
    int state;        // ZovStatistics 3001 afterwards
    const char* sni;  // the name the server saw in the ClientHello (for a completed handshake)
  };
  const Case cases[] = {
      {"server", "localhost", nullptr, 1, 0, 2, "localhost"},
      {"server", "127.0.0.1", nullptr, 1, 0, 2, ""},  // no SNI for an address
      {"long-chain", "127.0.0.1", nullptr, 1, 0, 2, ""},  // 20 entries
      {"untrusted", "127.0.0.1", nullptr, 1, ZOV_TLS_UNTRUSTED, 0, nullptr},
      {"selfsigned", "127.0.0.1", nullptr, 1, ZOV_TLS_UNTRUSTED, 0, nullptr},
      {"expired", "127.0.0.1", nullptr, 1, ZOV_TLS_UNTRUSTED, 0, nullptr},
      {"future", "127.0.0.1", nullptr, 1, ZOV_TLS_UNTRUSTED, 0, nullptr},
      {"wrongname", "127.0.0.1", nullptr, 1, ZOV_TLS_WRONG_NAME, 0, nullptr},
      {"wrongname", "localhost", nullptr, 1, ZOV_TLS_WRONG_NAME, 0, nullptr},
      {"wrongname", "127.0.0.1", "wrong.example", 1, 0, 2, "wrong.example"},
      {"server", "127.0.0.1", "127.0.0.2", 1, ZOV_TLS_WRONG_NAME, 0, nullptr},  // an address checks IP entries
      {"untrusted", "127.0.0.1", nullptr, 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " for " + c.server + (c.sniName ? std::string(" as ") + c.sniName : ""));
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", kPlainEhlo).OnLeave("STARTTLS", "220 go")
        .StartTls(Server(c.cert)).Serve();
    s.On("EHLO", kTlsEhlo).On("AUTH", "235 ok");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_TLS_VERIFY, c.verify);
    ZovStringParam(kCh, ZOV_TLS_SERVER_NAME, c.sniName ? c.sniName : "");
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, c.server, kFrom, nullptr)), c.result);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), c.state);
    Drive(ZovClose(kCh));
    EXPECT_TRUE(s.Wait(5000));
    const std::vector<std::string> handshakeOnly{"EHLO example.org", "STARTTLS"};
    if (c.result != 0) {
      EXPECT_EQ(s.Lines(), handshakeOnly);
      EXPECT_EQ(s.TlsFailures().size(), 1u);
    } else {
      EXPECT_EQ(s.Lines().size(), 5u);  // ... EHLO, AUTH, QUIT over TLS
      EXPECT_EQ(s.TlsServerNames(), std::vector<std::string>{c.sni});
    }
  }
  ZovIntegerParam(kCh, ZOV_TLS_VERIFY, 1);
  EXPECT_NE(Log().find("*** TLS: the server certificate was not verified"), std::string::npos);
}

// The system store knows nothing of the test CA: "default" goes back to it.
TEST_P(Tls, DefaultStoreDoesNotTrustTheTestCa) {
  EXPECT_EQ(ZovStringParam(kCh, ZOV_TLS_CA_FILE, "default"), 1);
  StartTlsServer(kPlainEhlo, "220 go", Server());
  EXPECT_EQ(Smtp(2), ZOV_TLS_UNTRUSTED);
  Finish();
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS"}));
}

// Versions: a server capped at TLS 1.2 meets a client that takes 1.3 only; the default minimum
// (1.2) takes it; a server that starts at 1.3 gives 1.3.
TEST_P(Tls, MinimumVersion) {
  struct Case { int clientMin; int serverMin; int serverMax; int32_t result; const char* version; };
  const Case cases[] = {
      {13, 0, 12, ZOV_TLS_HANDSHAKE_FAILED, ""},
      {12, 0, 12, 0, "TLSv1.2 "},
      {12, 13, 0, 0, "TLSv1.3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientMin * 100 + c.serverMax);
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", kPlainEhlo).OnLeave("STARTTLS", "220 go")
        .StartTls(Server("server", c.serverMin, c.serverMax)).Serve();
    s.On("EHLO", kTlsEhlo).On("AUTH", "235 ok");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_TLS_MIN_VERSION, c.clientMin);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), c.result);
    EXPECT_EQ(Cipher().rfind(c.version, 0), 0u) << Cipher();
    Drive(ZovClose(kCh));
    EXPECT_TRUE(s.Wait(5000));
  }
}

// Servers that break the handshake: garbage, an alert, a close, and silence (bounded by the
// reply timeout). Each gives its code in time, and nothing after STARTTLS reaches the server.
TEST_P(Tls, BrokenHandshakes) {
  struct Case { Fault fault; int32_t result; };
  const Case cases[] = {
      {Fault::Garbage, ZOV_TLS_HANDSHAKE_FAILED},
      {Fault::Alert, ZOV_TLS_HANDSHAKE_FAILED},
      {Fault::Close, ZOV_TLS_HANDSHAKE_FAILED},
      {Fault::Silence, ZOV_SOCK_TIMEOUT},
  };
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", kPlainEhlo).OnLeave("STARTTLS", "220 go").StartTls(Server(), c.fault);
    // The client may answer the garbage or the alert with an alert of its own; the lines
    // show that nothing of the protocol followed.
    if (c.fault == Fault::Garbage || c.fault == Fault::Alert) s.Silence();
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), c.result);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1500 + 2000);
    EXPECT_EQ(Drive(ZovClose(kCh)), 0);
    EXPECT_TRUE(s.Wait(5000));
    EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS"}));
    EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
  }
}

// ---- Implicit TLS ----

TEST_P(Tls, ImplicitTlsBeforeTheGreeting) {
  srv_.StartTls(Server()).Greet("220 secure ready").On("EHLO", kTlsEhlo).On("AUTH", "235 ok");
  ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
  ASSERT_EQ(Smtp(3), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 2);
  Finish();
  ExpectNoServerErrors();
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"EHLO example.org", kAuthPlain, "QUIT"}));
}

// A plain server on the implicit port: its greeting is no handshake.
TEST_P(Tls, ImplicitTlsAgainstAPlainServer) {
  srv_.Greet("220 plain ready").On("EHLO", kTlsEhlo);
  EXPECT_EQ(Smtp(3), ZOV_TLS_HANDSHAKE_FAILED);
  Finish();
  EXPECT_EQ(srv_.Received().find("EHLO"), std::string::npos);
  EXPECT_EQ(srv_.Received().find("QUIT"), std::string::npos);
}

// ---- POP3 STLS ----

// CAPA, STLS, the handshake, then APOP with the timestamp of the plain greeting.
TEST_P(Tls, StlsThenApopWithTheGreetingsTimestamp) {
  StlsServer(kApopGreeting, "+OK\r\nUSER\r\nSTLS\r\nSASL PLAIN\r\n.\r\n", "+OK begin", Server());
  ZovIntegerParam(kCh, ZOV_USE_APOP, 1);
  ASSERT_EQ(Pop3(2, "mrose", "tanstaaf"), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 2);
  Finish();
  ExpectNoServerErrors();
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"CAPA", "STLS", kApopLine, "QUIT"}));
  EXPECT_NE(Log().find("*** TLS: TLSv1.3 "), std::string::npos);
}

TEST_P(Tls, StlsMissingOrRefused) {
  struct Case {
    int mode;
    const char* capa;
    const char* stls;
    int32_t result;
    std::vector<std::string> sent;  // before QUIT
  };
  const Case cases[] = {
      {2, "-ERR what?", "", ZOV_TLS_NOT_OFFERED, {"CAPA"}},
      {2, "+OK\r\nUSER\r\nXSTLS\r\nTOP STLS\r\n.\r\n", "", ZOV_TLS_NOT_OFFERED, {"CAPA"}},
      {2, "+OK\r\nSTLS\r\n.\r\n", "-ERR not now", ZOV_TLS_REFUSED, {"CAPA", "STLS"}},
      {1, "+OK\r\nUSER\r\n.\r\n", "", 0, {"CAPA", "USER alice", "PASS secret1"}},
      {1, "-ERR", "", 0, {"CAPA", "USER alice", "PASS secret1"}},
      {1, "+OK\r\nSTLS\r\n.\r\n", "-ERR later", 0, {"CAPA", "STLS", "USER alice", "PASS secret1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.capa) + " / " + c.stls);
    ScriptedServer s;
    s.Greet("+OK ready").OnOnce("CAPA", c.capa).On("STLS", c.stls).On("USER", "+OK").On("PASS", "+OK in")
        .On("QUIT", "+OK bye");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, c.mode);
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    EXPECT_EQ(Drive(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1")), c.result);
    if (c.result != 0) EXPECT_LT(Drive(ZovGetEmailCount(kCh)), 0);
    Drive(ZovClose(kCh));
    EXPECT_TRUE(s.Wait(5000));
    std::vector<std::string> sent = s.Lines();
    if (c.result == 0 && !sent.empty() && sent.back() == "QUIT") sent.pop_back();
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_P(Tls, StlsDataAheadDropsTheConnection) {
  srv_.Greet("+OK ready").On("CAPA", "+OK\r\nSTLS\r\n.\r\n").OnLeave("STLS", "+OK go\r\n+OK logged in\r\n")
      .WaitClientClose();
  EXPECT_EQ(Pop3(2), ZOV_TLS_DATA_AHEAD);
  EXPECT_EQ(Drive(ZovClose(kCh)), 0);
  EXPECT_TRUE(srv_.Wait(5000));
  EXPECT_EQ(srv_.Received(), "CAPA\r\nSTLS\r\n");
  ExpectNoServerErrors();
}

// A retrieval over implicit TLS: a 64 KiB line arrives whole in the e-mail file; a server that
// then closes without close_notify, or cuts a record short, in the middle of the next message
// fails the retrieval (-1), never passes for its end.
TEST_P(Tls, RetrievalOverTlsAndItsBrokenEnds) {
  const std::string longLine(65536, 'x');
  const std::string message = "Subject: long\r\n\r\n" + longLine + "\r\nend\r\n";
  srv_.StartTls(Server()).Greet("+OK ready").On("USER", "+OK").On("PASS", "+OK in")
      .OnOnce("RETR 1", "+OK\r\n" + message + ".\r\n").OnLeave("RETR 2", "+OK\r\nSubject: cut\r\n\r\nfirst");
  srv_.CloseWithoutNotify().NextSession();
  srv_.StartTls(Server()).Greet("+OK ready");
  srv_.OnLeave("RETR 3", "");
  srv_.SendTruncatedRecord("+OK\r\nSubject: cut\r\n\r\nsecond line\r\n");
  ASSERT_EQ(Pop3(3), 0);
  ASSERT_EQ(Drive(ZovGetEmailFile(kCh, 1, "m1.txt", dir_.string().c_str(), (dir_ / "att").string().c_str())), 0);
  const std::string saved = ReadFile((dir_ / "m1.txt").string());
  EXPECT_NE(saved.find(longLine + "\r\nend\r\n"), std::string::npos) << saved.size();
  EXPECT_EQ(Drive(ZovGetEmailFile(kCh, 2, "m2.txt", dir_.string().c_str(), (dir_ / "att").string().c_str())),
            ZOV_SOCK_CLOSED);
  ZovAbort(kCh);
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, AutoCall() ? 1 : 0);  // an abort turns automatic driving on

  // The second session: the record that carries the message is cut short.
  ASSERT_EQ(Drive(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1")), 0);
  EXPECT_EQ(Drive(ZovGetEmailFile(kCh, 3, "m3.txt", dir_.string().c_str(), (dir_ / "att").string().c_str())),
            ZOV_SOCK_CLOSED);
  ZovAbort(kCh);
  EXPECT_TRUE(srv_.Wait(5000));
  ExpectNoServerErrors();
  ZovStringParam(kCh, ZOV_LOG_FILE, (dir_ / "next.log").string().c_str());  // lets go of trace.log
  EXPECT_EQ(OpenFilesUnder(dir_), std::vector<std::string>{fs::weakly_canonical(dir_ / "next.log").string()});
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(dir_)) written.push_back(e.path().filename().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"att", "m1.txt", "m2.txt", "m3.txt", "next.log", "trace.log"}));
}

// Records that arrive a few bytes at a time are put together before anything is read from them.
TEST_P(Tls, RecordsArrivingInPieces) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "piece line " + std::to_string(i) + "\r\n";
  const std::string message = "Subject: pieces\r\n\r\n" + body;
  srv_.StartTls(Server()).Greet("+OK ready").On("USER", "+OK").On("PASS", "+OK in")
      .On("RETR 1", "+OK\r\n" + message + ".\r\n").On("QUIT", "+OK bye");
  zov::os::Hooks().recv = &TricklingRecv;
  ASSERT_EQ(Pop3(3), 0);
  ASSERT_EQ(Drive(ZovGetEmailFile(kCh, 1, "p.txt", dir_.string().c_str(), (dir_ / "att").string().c_str())), 0);
  Finish();
  zov::os::Hooks().recv = zov::os::Defaults().recv;
  ExpectNoServerErrors();
  const std::string saved = ReadFile((dir_ / "p.txt").string());
  EXPECT_NE(saved.find(body), std::string::npos) << saved.size();
}

// ---- Parameters ----

TEST_P(Tls, ParameterValues) {
  EXPECT_EQ(ZovIntegerParam(kCh, ZOV_TLS_MODE, 4), -1);
  EXPECT_EQ(ZovIntegerParam(kCh, ZOV_TLS_MODE, -1), -1);
  EXPECT_EQ(ZovIntegerParam(kCh, ZOV_TLS_MIN_VERSION, 11), -1);
  EXPECT_EQ(ZovIntegerParam(kCh, ZOV_TLS_MIN_VERSION, 13), 1);
  EXPECT_EQ(ZovStringParam(kCh, ZOV_TLS_SERVER_NAME, "bad name"), ZOV_NULL_POINTER);
  EXPECT_EQ(ZovStringParam(kCh, ZOV_TLS_CA_FILE, std::string(300, 'a').c_str()), ZOV_NULL_POINTER);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 0);
  EXPECT_EQ(Cipher(), "");
  // A CA file that cannot be read trusts nothing: the session cannot be set up.
  EXPECT_EQ(ZovStringParam(kCh, ZOV_TLS_CA_FILE, (dir_ / "missing.pem").string().c_str()), 1);
  StartTlsServer(kPlainEhlo, "220 go", Server());
  EXPECT_EQ(Smtp(2), ZOV_TLS_HANDSHAKE_FAILED);
  Finish();
  EXPECT_EQ(srv_.Lines(), (std::vector<std::string>{"EHLO example.org", "STARTTLS"}));
  EXPECT_NE(Log().find("missing.pem"), std::string::npos) << "the log names the CA file";
}

// SMTPUTF8 counts from the EHLO reply over TLS alone: offered only in plain, an address
// outside ASCII is refused (-129) before any MAIL; offered over TLS, MAIL carries SMTPUTF8.
TEST_P(Tls, SmtpUtf8IsReadFromTheTlsEhlo) {
  struct Row {
    const char* plainEhlo;
    const char* tlsEhlo;
    int32_t result;
  };
  const Row rows[] = {
      {"250-test\r\n250-SMTPUTF8\r\n250 STARTTLS\r\n", "250-test over tls\r\n250 AUTH PLAIN\r\n", ZOV_NO_SMTPUTF8},
      {"250-test\r\n250 STARTTLS\r\n", "250-test over tls\r\n250-SMTPUTF8\r\n250 AUTH PLAIN\r\n", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result);
    ScriptedServer s;
    s.Greet("220 test ready").OnOnce("EHLO", r.plainEhlo).OnLeave("STARTTLS", "220 go").StartTls(Server()).Serve();
    s.On("EHLO", r.tlsEhlo).On("AUTH", "235 ok").On("MAIL", "250 ok").On("RCPT", "250 ok").On("DATA", "354 go");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, 2);
    ZovIntegerParam(kCh, ZOV_UTF8_MAIL, 1);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ASSERT_EQ(Drive(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr)), 0);
    const int32_t sent = ZovSendEmail(kCh, "<j\xc3\xb6rg@example.org>", nullptr, nullptr, "s", "x", nullptr);
    EXPECT_EQ(r.result == 0 ? Drive(sent) : sent, r.result);
    Drive(ZovClose(kCh));
    if (!AutoCall()) ZovAbort(kCh);
    EXPECT_TRUE(s.Wait(8000));
    const std::vector<std::string> lines = s.Lines();
    const bool smtpUtf8Mail = std::find(lines.begin(), lines.end(), std::string("MAIL FROM:") +
                                        std::string(kFrom).substr(std::string(kFrom).find('<')) + " SMTPUTF8") != lines.end();
    EXPECT_EQ(smtpUtf8Mail, r.result == 0);
    if (r.result != 0) {
      for (const std::string& l : lines) EXPECT_NE(l.rfind("MAIL", 0), 0u) << l;
    }
  }
  ZovIntegerParam(kCh, ZOV_UTF8_MAIL, 0);
}

}  // namespace

namespace {

// A build without TLS (ZOV_TLS=OFF) refuses every TLS mode before it connects: no server
// ever sees a connection that could go on in plain.
TEST(TlsUnavailable, ModesOneToThreeAnswerNotAvailable) {
  if (zov::net::TlsAvailable() != 0) GTEST_SKIP() << "this build has TLS";
  zov::os::Hooks().sleepMs = &ShortSleep;
  ASSERT_EQ(ZovAttach(1), 999);
  for (int mode : {1, 2, 3}) {
    ScriptedServer s;
    s.SetTimeout(300);
    s.Greet("220 plain");
    s.Start();
    ZovIntegerParam(kCh, ZOV_TLS_MODE, mode);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), ZOV_TLS_NOT_AVAILABLE) << mode;
    EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "u", "p"), ZOV_TLS_NOT_AVAILABLE) << mode;
    s.Wait(2000);
    EXPECT_EQ(s.Sessions(), 0);
  }
  ZovAbort(kCh);
  ZovRelease();
  zov::os::Hooks() = zov::os::Defaults();
}

}  // namespace
