// SMTP AUTH with SCRAM-SHA-256 against Postfix, which hands the login to Dovecot's SASL
// (tests/peers/smtp-postfix.sh, started by the test run as root). Without it (ZOV_SMTP_POSTFIX_PORT
// unset) the tests skip.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fast_clock.h"
#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCh = 0;

TEST(PostfixSasl, ScramSha256LoginThroughDovecot) {
  const char* port = std::getenv("ZOV_SMTP_POSTFIX_PORT");
  const char* postfixLog = std::getenv("ZOV_POSTFIX_LOG");
  if (port == nullptr || *port == '\0' || postfixLog == nullptr) {
    GTEST_SKIP() << "Postfix is not running (ZOV_SMTP_POSTFIX_PORT is unset: it needs root)";
  }
  zov::os::Hooks().sleepMs = &FastSleep;
  zov::os::Hooks().tickMs = &FastTick;
  ASSERT_EQ(ZovAttach(1), 999);
  ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 20000);  // Dovecot delays a refusal
  ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, std::atoi(port));
  ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
  const std::string log = ::testing::TempDir() + "zov_postfix_sasl.log";
  ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, log.c_str()), 0);

  struct Account { const char* user; const char* password; };
  for (const Account a : {Account{"alice", "secret1"}, Account{"carol", "pa ss w\xC3\xB6rd"}}) {
    SCOPED_TRACE(a.user);
    ZovStringParam(kCh, ZOV_USER_NAME, a.user);
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, a.password);
    const std::string from = std::string("<") + a.user + "@localhost>";
    ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", from.c_str(), nullptr), 0);
    EXPECT_EQ(ZovSendEmail(kCh, "<dave@localhost>", nullptr, nullptr, "zov postfix scram",
                           "Sent after SCRAM.", nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
  }
  // Postfix names the mechanism of each login in its log.
  std::string seen;
  for (int i = 0; i < 40 && seen.find("sasl_method=SCRAM-SHA-256, sasl_username=carol") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ReadFile(postfixLog);
  }
  EXPECT_NE(seen.find("sasl_method=SCRAM-SHA-256, sasl_username=alice"), std::string::npos);
  EXPECT_NE(seen.find("sasl_method=SCRAM-SHA-256, sasl_username=carol"), std::string::npos);

  // Postfix delivers in the background, so the messages go to dave, whose mailbox no test counts
  // (the POP3 tests count alice's and carol's); wait for both there and take them out again.
  if (const char* root = std::getenv("ZOV_MAILDIR_ROOT")) {
    // A POP3 session of another test may have moved them on from new/ to cur/ already.
    const fs::path maildir = fs::path(root) / "dave" / "Maildir";
    const auto ours = [&] {
      std::vector<fs::path> found;
      for (const char* sub : {"new", "cur"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(maildir / sub, ec))
          if (ReadFile(e.path()).find("Subject: zov postfix scram") != std::string::npos) found.push_back(e.path());
      }
      return found;
    };
    std::vector<fs::path> found;
    for (int i = 0; i < 100 && found.size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      found = ours();
    }
    EXPECT_EQ(found.size(), 2u) << "delivered into " << maildir;
    std::error_code ec;
    for (const fs::path& p : found) fs::remove(p, ec);
  }

  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "not-the-password");
  EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@localhost>", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
  ZovAbort(kCh);
  ZovRelease();
  zov::os::Hooks() = zov::os::Defaults();

  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("AUTH SCRAM-SHA-256 ok\r\n"), std::string::npos);
  for (const char* secret : {"secret1", "pa ss w", "not-the-password", "c2VjcmV0MQ"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  if (std::getenv("ZOV_KEEP_LOGS") == nullptr) fs::remove(log);
}

}  // namespace
