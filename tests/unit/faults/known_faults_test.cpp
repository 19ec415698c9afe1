// The smallest inputs that showed each fault the sweeps found, kept as regression tests of
// the sound behaviour; two of them check behaviour that is as specified on purpose.
#include <gtest/gtest.h>

#include "sessions.h"

namespace faults {
namespace {

class FaultRegression : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHooks();
    NoTarget();
    S().allocFailAt = 0;
    dir_ = TempFolder("known");
    fs::create_directories(dir_ / "mail");
    fs::create_directories(dir_ / "att");
    source_ = (dir_ / "source.eml").string();
    WriteFile(source_, Stuffed(MultipartMessage()));
    ASSERT_TRUE(AttachSmall());
  }
  void TearDown() override {
    NoTarget();
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    RestoreTimings();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int GetFile() {
    const std::string mail = (dir_ / "mail").string(), att = (dir_ / "att").string();
    return ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str());
  }
  fs::path dir_;
  std::string source_;
};

// Input: a message file; the first read of it fails (fileRead answers -1).
TEST_F(FaultRegression, SourceModeReadErrorFailsTheRetrieval) {
  ASSERT_GT(ZovPop3Source(kCh, source_.c_str()), 0);
  ResetCounts();
  Target(kFileRead, 1, Fault::Fail);
  const int r = GetFile();
  NoTarget();
  ZovClose(kCh);
  EXPECT_LT(r, 0);
  EXPECT_TRUE(Documented(r)) << r;
}

// Input: ZovPop3Source on a file, then ZovAbort.
TEST_F(FaultRegression, AbortInSourceModeClosesTheSourceFile) {
  ASSERT_GT(ZovPop3Source(kCh, source_.c_str()), 0);
  ASSERT_FALSE(OpenUnder(dir_).empty()) << "the source is open while the channel reads it";
  EXPECT_EQ(ZovAbort(kCh), 1);
  const auto open = OpenUnder(dir_);
  EXPECT_TRUE(open.empty());
}

// Input: a POP3 server that answers PASS with "+OK lo" and then stays silent.
TEST_F(FaultRegression, Pop3StatusLineCutShortTimesOut) {
  ScriptedServer server;
  server.SetTimeout(3000);
  server.SendLine("+OK POP3 ready").ExpectLine("USER").SendLine("+OK").ExpectLine("PASS").Send("+OK lo").Silence();
  server.Start();
  ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
  const auto t = std::chrono::steady_clock::now();
  const int r = ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1");
  EXPECT_LT(MsSince(t), kCallLimitMs);
  ZovAbort(kCh);
  server.Stop();
  EXPECT_EQ(r, ZOV_SOCK_TIMEOUT);
}

// Input: a UIDL list whose end line arrives as "." alone, then silence.
TEST_F(FaultRegression, UidlListEndMustArriveWhole) {
  ScriptedServer server;
  server.SetTimeout(3000);
  server.SendLine("+OK POP3 ready").ExpectLine("USER").SendLine("+OK").ExpectLine("PASS").SendLine("+OK");
  server.ExpectLine("UIDL").Send("+OK\r\n1 uid-one\r\n.").Silence();
  server.Start();
  ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
  ASSERT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), 0);
  char buf[512] = {};
  const auto t = std::chrono::steady_clock::now();
  const int r = ZovGetEmailUID(kCh, -1, buf, sizeof buf);
  EXPECT_LT(MsSince(t), kCallLimitMs);
  ZovAbort(kCh);
  server.Stop();
  EXPECT_EQ(r, ZOV_SOCK_TIMEOUT);
}

// Input: a POP3 session with automatic driving off; ZovClose, then ZovDriver until idle.
TEST_F(FaultRegression, HostDrivenCloseKeepsTheConnectionUntilAbort) {
  ScriptedServer server;
  Pop3Rules(server);
  server.Start();
  ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  HostDriven() = true;
  ASSERT_EQ(Drive(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1")), 0);
  EXPECT_EQ(Drive(ZovClose(kCh)), 0);
  HostDriven() = false;
  EXPECT_TRUE(server.WaitReceived("QUIT", 2000));
  // Host-driven, ZovClose leaves the connection held after QUIT (the host's ZovAbort or the
  // next connect gives it back), as the close of a host-driven exchange is specified.
  EXPECT_NE(ZovStatistics(kCh, ZOV_STAT_SOCKET), -1);
  EXPECT_EQ(ZovAbort(kCh), 1);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_SOCKET), -1);
  server.Stop();
}

// Input: an SMTP send with one attachment whose first read fails (fileRead answers -1).
TEST_F(FaultRegression, OutgoingAttachmentReadErrorEndsThePart) {
  const SmtpFiles f = MakeSmtpFiles(dir_);
  ScriptedServer server;
  SmtpRules(server);
  server.Start();
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
  ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), 0);
  ResetCounts();
  Target(kFileRead, 1, Fault::Fail);
  const int r = ZovSendEmail(kCh, "<to@example.org>", nullptr, nullptr, "s", "body", f.first.c_str());
  NoTarget();
  ZovClose(kCh);
  server.Stop();
  ASSERT_EQ(S().fired.load(), 1);
  // A file that cannot be read further counts as its end: the part ends there, the message
  // is still completed, and the send answers 0.
  EXPECT_EQ(r, 0);
}

// Input: every write to the e-mail file writes half of its bytes and answers that count (what
// the platform layer answers when a write fails part-way, e.g. a full disk); a message from a
// file, retrieved with automatic driving and driven by the host (where no write is gathered).
TEST_F(FaultRegression, ShortWriteToTheEmailFileFailsTheRetrieval) {
  static std::atomic<int> emailHandle{0};
  zov::os::Hooks().fileCreate = [](const char* path) {
    const int h = Defaults().fileCreate(path);
    if (std::string(path).find("/mail/m.txt") != std::string::npos) emailHandle = h;
    return h;
  };
  zov::os::Hooks().fileWrite = [](int h, const void* d, int c) {
    if (h == emailHandle.load() && c > 1) return Defaults().fileWrite(h, d, c / 2);
    return Defaults().fileWrite(h, d, c);
  };
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "host-driven" : "automatic");
    emailHandle = 0;
    ASSERT_GT(ZovPop3Source(kCh, source_.c_str()), 0);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, host ? 0 : 1);
    HostDriven() = host;
    const int r = Drive(GetFile());
    HostDriven() = false;
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    ZovClose(kCh);
    const std::string mail = ReadFile(dir_ / "mail" / "m.txt");
    const bool complete = mail.find("hello there\r\n") != std::string::npos &&
                          mail.find("[Attachment saved to") != std::string::npos;
    // A write that stored fewer bytes than asked fails the retrieval; it never answers 0
    // with bytes missing from the file.
    EXPECT_TRUE(r < 0 || complete) << "result " << r << ", file:\n" << mail;
    EXPECT_LT(r, 0) << "every write is cut short, so the retrieval cannot succeed";
  }
}

}  // namespace
}  // namespace faults
