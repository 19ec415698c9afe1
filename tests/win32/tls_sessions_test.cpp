// tests/win32/tls_sessions_test.cpp -- whole sessions over Schannel with the real servers of
// tests/peers, which run on the Linux side: aiosmtpd with STARTTLS and with implicit TLS
// (delivering into Dovecot), Dovecot with STLS and with implicit TLS. scripts/test-windows.sh
// starts them and names a file of their ports and certificates in ZOV_WIN_TLS_PEERS; without it
// these tests skip. The account is "bob" (the example host uses "alice" in the same run).
//
// Each session must show: the login over TLS, the message's attachment back from POP3 byte for
// byte, ZovStatistics 3001 = 2 and the version and cipher in ZovDebug 3001 and the trace; the
// library's own verdicts for a certificate it cannot trust or that names another server.
#include <gtest/gtest.h>

#include <windows.h>
#undef Yield

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

std::map<std::string, std::string> LoadPeers() {
  std::map<std::string, std::string> vars;
  const char* file = std::getenv("ZOV_WIN_TLS_PEERS");
  if (file == nullptr) return vars;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

const std::map<std::string, std::string>& Peers() {
  static const std::map<std::string, std::string> vars = LoadPeers();
  return vars;
}

std::string Var(const char* name) {
  const auto it = Peers().find(name);
  return it != Peers().end() ? it->second : "";
}

std::string Pseudo(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string DebugText(int channel, int code) {
  char buffer[300] = {};
  const int n = ZovDebug(channel, code, buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class Win32TlsSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Var("SMTP_PORT").empty())
      GTEST_SKIP() << "the TLS peers are not running (scripts/test-windows.sh starts them and "
                      "sets ZOV_WIN_TLS_PEERS)";
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    dir_ = std::string(base) + "zov-tls-sessions-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    CreateDirectoryA(dir_.c_str(), nullptr);
    CreateDirectoryA((dir_ + "\\att").c_str(), nullptr);
    ASSERT_EQ(ZovAttach(2), ZOV_ATTACH_OK);
    attached_ = true;
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 20000);
  }
  void TearDown() override {
    if (attached_) {
      ZovAbort(0);
      ZovAbort(1);
      ZovRelease();
    }
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    for (const char* f : {"\\smtp.log", "\\pop3.log", "\\data.bin", "\\got.eml", "\\att\\data.bin"})
      DeleteFileA((dir_ + f).c_str());
    RemoveDirectoryA((dir_ + "\\att").c_str());
    RemoveDirectoryA(dir_.c_str());
  }

  // TLS on `channel`: the mode, the CA file that signed the server's certificate, a trace.
  void Tls(int channel, int mode, const std::string& ca, const char* log) {
    ASSERT_EQ(ZovIntegerParam(channel, ZOV_TLS_MODE, mode), 1);
    ASSERT_GE(ZovStringParam(channel, ZOV_TLS_CA_FILE, ca.c_str()), 0);
    ASSERT_GT(ZovStringParam(channel, ZOV_LOG_FILE, (dir_ + log).c_str()), 0);
  }

  void ExpectVerified(int channel, const char* log) {
    EXPECT_EQ(ZovStatistics(channel, ZOV_STAT_TLS_STATE), 2);
    const std::string cipher = DebugText(channel, ZOV_DEBUG_TLS_CIPHER);
    EXPECT_EQ(cipher.rfind("TLSv1.2 ECDHE-", 0), 0u) << cipher;  // wine's Schannel: TLS 1.2
    EXPECT_NE(ReadFile(dir_ + log).find("*** TLS: " + cipher), std::string::npos);
  }

  int Smtp(int mode, const char* port) {
    ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(Var(port).c_str()));
    ZovIntegerParam(0, ZOV_USE_EHLO, 1);
    ZovStringParam(0, ZOV_USER_NAME, "bob");
    ZovStringParam(0, ZOV_AUTH_PASSWORD, Var("PASSWORD").c_str());
    Tls(0, mode, Var("SMTP_CA"), "\\smtp.log");
    return ZovSmtpConnect(0, "127.0.0.1", "Bob <bob@localhost>", nullptr);
  }

  // Connects POP3 as bob and answers the number of the message with this subject (0: none).
  int FindOverPop3(int mode, const char* port, const std::string& subject) {
    ZovIntegerParam(1, ZOV_POP3_PORT, std::atoi(Var(port).c_str()));
    Tls(1, mode, Var("POP3_CA"), "\\pop3.log");
    for (int attempt = 0; attempt < 20; ++attempt) {  // delivery may follow the 250 a little later
      if (ZovPop3Connect(1, "127.0.0.1", "bob", Var("PASSWORD").c_str()) != 0) return 0;
      const int count = ZovGetEmailCount(1);
      for (int i = 1; i <= count; ++i) {
        char headers[8192] = {};
        if (ZovGetEmailLines(1, i, 0, headers, sizeof headers) >= 0 &&
            std::strstr(headers, ("Subject: " + subject + "\r\n").c_str()) != nullptr) {
          return i;
        }
      }
      ZovClose(1);
      Sleep(200);
    }
    return 0;
  }

  std::string dir_;
  bool attached_ = false;
};

struct Route {
  const char* label;
  int smtpMode;  // 2 STARTTLS, 3 implicit
  const char* smtpPort;
  int pop3Mode;  // 2 STLS, 3 implicit
  const char* pop3Port;
  bool hostDriven;  // the SMTP side with integer 9 = 0: one ZovDriver call per step
};

// Runs a call's exchange: itself with AutoCall on, else one ZovDriver call per step.
int Drive(bool hostDriven, int started) {
  if (!hostDriven || started < 0) return started;
  int r = started;
  const DWORD start = GetTickCount();
  do {
    r = ZovDriver(0);
  } while (r > 0 && GetTickCount() - start < 30000);
  return r;
}

// A message with a binary attachment out over SMTP and back over POP3, both verified.
TEST_F(Win32TlsSessions, AMessageOutAndBackOverTls) {
  const Route routes[] = {
      {"STARTTLS then STLS", 2, "SMTP_PORT", 2, "POP3_PORT", false},
      {"implicit TLS both ways", 3, "SMTPS_PORT", 3, "POP3S_PORT", false},
      {"STARTTLS host-driven, then implicit TLS", 2, "SMTP_PORT", 3, "POP3S_PORT", true},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.label);
    const std::string subject = std::string("over Schannel ") + r.label + " " + std::to_string(GetCurrentProcessId());
    const std::string bytes = Pseudo(50000 + r.smtpMode, static_cast<unsigned>(subject.size()));
    std::ofstream(dir_ + "\\data.bin", std::ios::binary) << bytes;
    ZovIntegerParam(0, ZOV_AUTO_CALL, r.hostDriven ? 0 : 1);
    ASSERT_EQ(Drive(r.hostDriven, Smtp(r.smtpMode, r.smtpPort)), 0) << ReadFile(dir_ + "\\smtp.log");
    ExpectVerified(0, "\\smtp.log");
    ASSERT_EQ(Drive(r.hostDriven, ZovSendEmail(0, "<bob@localhost>", nullptr, nullptr, subject.c_str(),
                                               "Hello over TLS.\r\n", (dir_ + "\\data.bin").c_str())),
              0)
        << ReadFile(dir_ + "\\smtp.log");
    EXPECT_EQ(Drive(r.hostDriven, ZovClose(0)), 0);
    ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
    const std::string smtpTrace = ReadFile(dir_ + "\\smtp.log");
    EXPECT_EQ(smtpTrace.find(Var("PASSWORD")), std::string::npos);  // masked in the trace
    // AUTH only after the handshake: nothing of it before the "*** TLS" line.
    ASSERT_NE(smtpTrace.find("S: AUTH "), std::string::npos) << smtpTrace;
    EXPECT_LT(smtpTrace.find("*** TLS: "), smtpTrace.find("S: AUTH "));

    const int n = FindOverPop3(r.pop3Mode, r.pop3Port, subject);
    ASSERT_GT(n, 0) << ReadFile(dir_ + "\\pop3.log");
    ExpectVerified(1, "\\pop3.log");
    ASSERT_EQ(ZovGetEmailFile(1, n, "got.eml", dir_.c_str(), (dir_ + "\\att").c_str()), 0);
    EXPECT_TRUE(ReadFile(dir_ + "\\att\\data.bin") == bytes) << "the attachment came back changed";
    EXPECT_EQ(ZovDeleteEmail(1, n), 0);
    EXPECT_EQ(ZovClose(1), 0);
    const std::string pop3Trace = ReadFile(dir_ + "\\pop3.log");
    ASSERT_NE(pop3Trace.find("S: USER "), std::string::npos) << pop3Trace;
    EXPECT_LT(pop3Trace.find("*** TLS: "), pop3Trace.find("S: USER "));
    DeleteFileA((dir_ + "\\att\\data.bin").c_str());
  }
}

int gSends = 0;
int CountingSend(zov::os::Sock s, const char* data, int count) {
  ++gSends;
  return zov::os::Defaults().send(s, data, count);
}

// A 1 MiB attachment (about 14000 lines of Base64) leaves in full records, up to four of them
// a socket call, never one record (or one send) per line.
TEST_F(Win32TlsSessions, AMessageLeavesInFullRecords) {
  const std::string subject = "records " + std::to_string(GetCurrentProcessId());
  std::ofstream(dir_ + "\\data.bin", std::ios::binary) << Pseudo(1 << 20, 3);
  ASSERT_EQ(Smtp(2, "SMTP_PORT"), 0) << ReadFile(dir_ + "\\smtp.log");
  ZovStringParam(0, ZOV_LOG_FILE, "");  // no trace: the count is of the data's sends
  gSends = 0;
  zov::os::Hooks().send = CountingSend;
  const int sent = ZovSendEmail(0, "<bob@localhost>", nullptr, nullptr, subject.c_str(), "records\r\n",
                                (dir_ + "\\data.bin").c_str());
  zov::os::Hooks().send = zov::os::Defaults().send;
  EXPECT_EQ(sent, 0);
  const int records = (1 << 20) * 4 / 3 / 16384 + 1;
  EXPECT_GT(gSends, records / 8);  // up to four records leave in one socket call
  EXPECT_LT(gSends, records * 2);  // one send per line would be about 14000
  ZovClose(0);
  // The message is left for nobody to fetch: remove it from bob's mailbox again.
  ZovIntegerParam(1, ZOV_POP3_PORT, std::atoi(Var("POP3_PORT").c_str()));
  const int n = FindOverPop3(2, "POP3_PORT", subject);
  if (n > 0) ZovDeleteEmail(1, n);
  ZovClose(1);
}

// The library's verdicts over a real server: nothing is sent after a refused certificate.
TEST_F(Win32TlsSessions, RefusedCertificatesEndTheSession) {
  struct Case {
    const char* label;
    const char* ca;           // "default": the system store
    const char* serverName;   // string 3002, or nullptr
    int verify;
    int code;
    int state;
  };
  const std::string ca = Var("SMTP_CA");
  const Case cases[] = {
      {"system store", "default", nullptr, 1, ZOV_TLS_UNTRUSTED, 0},
      {"another name", ca.c_str(), "wrong.example", 1, ZOV_TLS_WRONG_NAME, 0},
      {"verification off", "default", nullptr, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(Var("SMTP_PORT").c_str()));
    ZovIntegerParam(0, ZOV_USE_EHLO, 1);
    ZovStringParam(0, ZOV_USER_NAME, "bob");
    ZovStringParam(0, ZOV_AUTH_PASSWORD, Var("PASSWORD").c_str());
    Tls(0, 2, c.ca, "\\smtp.log");
    ZovIntegerParam(0, ZOV_TLS_VERIFY, c.verify);
    ZovStringParam(0, ZOV_TLS_SERVER_NAME, c.serverName != nullptr ? c.serverName : "127.0.0.1");
    EXPECT_EQ(ZovSmtpConnect(0, "127.0.0.1", "Bob <bob@localhost>", nullptr), c.code);
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_TLS_STATE), c.state);
    const std::string trace = ReadFile(dir_ + "\\smtp.log");
    if (c.code != 0) EXPECT_EQ(trace.find("S: AUTH"), std::string::npos) << trace;
    ZovClose(0);
    ZovAbort(0);
    ZovIntegerParam(0, ZOV_TLS_VERIFY, 1);
  }
}

}  // namespace
