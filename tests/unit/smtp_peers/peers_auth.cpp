// SMTP sessions against real servers started by the test run: aiosmtpd (AUTH LOGIN, PLAIN)
// and Nodemailer's smtp-server (AUTH CRAM-MD5, LOGIN, PLAIN). Each accepted message lands
// in the server's spool as NNNNNN.eml and NNNNNN.json (the json written last), which tells
// us the envelope and the authenticated user the server saw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

// Holds the names of environment variables and not their values, which SetUp reads when the test
// runs.
struct Peer {
  const char* name;
  const char* portVar;
  const char* spoolVar;
  std::vector<int> masks;  // AuthMask bits of the mechanisms the server offers
};

// Knows the masks 1, 2 and 4, one bit at a time; whatever is neither 1 nor 2 is reported as PLAIN.
const char* MechanismName(int mask) {
  return mask == 1 ? "CRAM-MD5" : mask == 2 ? "LOGIN" : "PLAIN";
}

struct Account {
  const char* user;
  const char* password;
};
// The third password has spaces and a two-byte UTF-8 letter, so each mechanism must carry its
// bytes unchanged.
const Account kAccounts[] = {{"alice", "secret1"}, {"bob", "secret2"}, {"carol", "pa ss w\xC3\xB6rd"}};

// Reads a string value up to the next quote, so values with escaped quotes are not supported, and
// the key goes into the pattern as it is. A missing key gives a text that names it, which then
// shows in the failed comparison.
std::string JsonText(const std::string& json, const std::string& key) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + key + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "(missing " + key + ")";
}

// A missing key and an empty list both give an empty result. The list ends at the first closing
// bracket, so no item may contain one.
std::vector<std::string> JsonList(const std::string& json, const std::string& key) {
  std::vector<std::string> out;
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\"\\s*:\\s*\\[([^\\]]*)\\]"))) return out;
  // The iterator below keeps references to the text it searches and to its pattern, so both are
  // named variables that outlive the loop.
  const std::string items = m[1];
  const std::regex item("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(items.begin(), items.end(), item); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

constexpr int kCh = 0;

// Each test runs once per server. SetUp attaches the library and points it at the server's port,
// Connect opens a session, and the spool helpers show what the server received.
class PeerAuth : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    const Peer& p = GetParam();
    const char* port = std::getenv(p.portVar);
    // On this path port_ stays 0, which is how TearDown knows that nothing was attached.
    // GoogleTest calls TearDown even after a skip in SetUp.
    if (port == nullptr || *port == 0) {
      GTEST_SKIP() << p.name << " SMTP peer is not running (" << p.portVar << " is unset)";
    }
    port_ = std::atoi(port);
    const char* spool = std::getenv(p.spoolVar);
    // The spool is optional here, since some tests don't look at it. The tests that can't do
    // without it check for it themselves.
    if (spool != nullptr) spool_ = spool;
    // These hooks are shared by the process, so they must be put back in TearDown or later tests
    // would run on the fast clock.
    zov::os::Hooks().sleepMs = &FastSleep;
    zov::os::Hooks().tickMs = &FastTick;
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 10000);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, port_);
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterized test has a slash, as in "RefusedRecipients/Aiosmtpd", which
    // would make the log path point into a directory that does not exist.
    for (char& c : name) if (c == '/') c = '_';
    logPath_ = ::testing::TempDir() + "zov_peer_" + name + ".log";
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
  }
  void TearDown() override {
    if (port_ == 0) return;
    // The order matters: the session ends and the library is released while the fast clock is
    // still in place, then the hooks go back, and the log is removed last.
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    if (std::getenv("ZOV_KEEP_LOGS") == nullptr) fs::remove(logPath_);
  }

  // The mask limits which mechanisms may be used, so a single bit forces one of them. Port and
  // EHLO come from the parameters in force, which lets a test change them before it calls this.
  int32_t Connect(const Account& a, int mask, const char* from) {
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, mask);
    ZovStringParam(kCh, ZOV_USER_NAME, a.user);
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, a.password);
    return ZovSmtpConnect(kCh, "127.0.0.1", from, nullptr);
  }

  // Gives a snapshot of the messages in the spool. Counting only the json files, which are written
  // last, means the eml of each listed message is already complete. A missing directory gives an
  // empty set.
  std::set<std::string> SpoolJsons() const {
    std::set<std::string> names;
    if (spool_.empty() || !fs::is_directory(spool_)) return names;
    for (const auto& e : fs::directory_iterator(spool_))
      if (e.path().extension() == ".json") names.insert(e.path().filename().string());
    return names;
  }
  // The json of the one message that arrived since `before`, empty when none.
  std::string NewMessage(const std::set<std::string>& before, std::string* eml = nullptr) const {
    for (const std::string& n : SpoolJsons()) {
      if (before.count(n) == 0) {
        // Cuts the five characters of ".json", so 000007.json leads to 000007.eml. If several
        // messages are new, the first by name is taken; if none is, eml keeps its old value.
        if (eml != nullptr) *eml = ReadFile(fs::path(spool_) / (n.substr(0, n.size() - 5) + ".eml"));
        return ReadFile(fs::path(spool_) / n);
      }
    }
    return "";
  }
  std::string Log() const { return ReadFile(logPath_); }

  int port_ = 0;
  std::string spool_;
  std::string logPath_;
};

// Every pair of mechanism and account gets its own session, and the server's own record is
// compared with what the client was told to send.
TEST_P(PeerAuth, EveryMechanismAndAccountLogsInAndSends) {
  ASSERT_FALSE(spool_.empty()) << "no spool directory given with " << GetParam().spoolVar;
  for (int mask : GetParam().masks) {
    for (const Account& a : kAccounts) {
      SCOPED_TRACE(std::string(MechanismName(mask)) + " as " + a.user);
      const std::string from = std::string("Sender <") + a.user + "@localhost>";
      ASSERT_EQ(Connect(a, mask, from.c_str()), 0);
      EXPECT_NE(Log().find(std::string("AUTH ") + MechanismName(mask) + " ok\r\n"), std::string::npos);

      // Taken right before the send, so that the messages of earlier rounds count as old.
      const auto before = SpoolJsons();
      const std::string subject = std::string("peer ") + MechanismName(mask) + " " + a.user;
      ASSERT_EQ(ZovSendEmail(kCh, "Bob <bob@localhost>", "<alice@localhost>", nullptr,
                             subject.c_str(), "Hello from the peer test.\r\n.leading dot", nullptr), 0);
      std::string eml;
      const std::string json = NewMessage(before, &eml);
      ASSERT_FALSE(json.empty()) << "no new message in " << spool_;
      EXPECT_EQ(JsonText(json, "auth_user"), a.user);
      EXPECT_EQ(JsonText(json, "mail_from"), std::string(a.user) + "@localhost");
      // The envelope lists the To address first and the Cc address after it, both without display
      // names.
      const std::vector<std::string> rcpts = {"bob@localhost", "alice@localhost"};
      EXPECT_EQ(JsonList(json, "rcpt_tos"), rcpts);
      EXPECT_EQ(JsonText(json, "helo"), "localhost");
      EXPECT_NE(eml.find("Subject: " + subject), std::string::npos);
      EXPECT_EQ(ZovClose(kCh), 0);
    }
  }
  // Neither a password nor its Base64 reached the log.
  const std::string log = Log();
  // Read once after all the rounds, the log covers every session of this test. For the third
  // account the search uses the ASCII start of the password.
  EXPECT_EQ(log.find("secret1"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0MQ=="), std::string::npos);  // "secret1"
  EXPECT_EQ(log.find("pa ss w"), std::string::npos);
}

TEST_P(PeerAuth, WrongPasswordIsRefusedWith535) {
  for (int mask : GetParam().masks) {
    SCOPED_TRACE(MechanismName(mask));
    const Account wrong{"alice", "not-the-password"};
    EXPECT_EQ(Connect(wrong, mask, "<alice@localhost>"), ZOV_SMTP_ERROR);
    // The call returns one general error for any refusal; the server's own code has to be asked
    // for separately.
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
    ZovClose(kCh);
  }
}

TEST_P(PeerAuth, RefusedRecipients) {
  ASSERT_FALSE(spool_.empty()) << "no spool directory given with " << GetParam().spoolVar;
  // The last mask is 4 for both servers, so these sessions log in with PLAIN.
  const int mask = GetParam().masks.back();
  // A failed send leaves the server's transaction open (no RSET follows a failure), so each
  // refusal gets a session of its own.
  struct Refusal { const char* to; int32_t code; };
  // One refusal is permanent and one temporary. The result is the same error for both, and only
  // the reply code tells them apart.
  for (const Refusal& r : {Refusal{"<reject-rcpt@localhost>", 550}, Refusal{"<tempfail-rcpt@localhost>", 451}}) {
    SCOPED_TRACE(r.to);
    ASSERT_EQ(Connect(kAccounts[0], mask, "Alice <alice@localhost>"), 0);
    EXPECT_EQ(ZovSendEmail(kCh, r.to, nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), r.code);
    EXPECT_EQ(ZovClose(kCh), 0);
  }

  // Tolerated: the message goes to the recipient accepted before the refusal, and the
  // one after it is never offered.
  ASSERT_EQ(Connect(kAccounts[0], mask, "Alice <alice@localhost>"), 0);
  // Set on the open session, it holds for the remaining messages of this test, so the same
  // tempfail address that gave an error above now gives 0.
  ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, 1);
  auto before = SpoolJsons();
  EXPECT_EQ(ZovSendEmail(kCh, "<bob@localhost>;<reject-rcpt@localhost>;<carol@localhost>", nullptr,
                         nullptr, "partial", "m", nullptr), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 1);
  const std::string json = NewMessage(before);
  ASSERT_FALSE(json.empty());
  const std::vector<std::string> rcpts = {"bob@localhost"};
  EXPECT_EQ(JsonList(json, "rcpt_tos"), rcpts);

  // Every recipient refused: RSET, 0, and nothing lands.
  before = SpoolJsons();
  EXPECT_EQ(ZovSendEmail(kCh, "<tempfail-rcpt@localhost>", nullptr, nullptr, "none", "m", nullptr), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 250);  // the RSET reply
  EXPECT_TRUE(NewMessage(before).empty());

  // After the RSET the session takes the next message.
  before = SpoolJsons();
  EXPECT_EQ(ZovSendEmail(kCh, "<alice@localhost>", nullptr, nullptr, "after", "m", nullptr), 0);
  EXPECT_FALSE(NewMessage(before).empty());
  EXPECT_EQ(ZovClose(kCh), 0);
}

TEST_P(PeerAuth, VerifyIsAnsweredWithoutVerifying) {
  ASSERT_EQ(Connect(kAccounts[1], GetParam().masks.back(), "<bob@localhost>"), 0);
  // Both servers answer VRFY with 252 (not 250): no error, result 0.
  EXPECT_EQ(ZovVerifyUser(kCh, "<alice@localhost>;<bob@localhost>"), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 252);
  EXPECT_EQ(ZovClose(kCh), 0);
}

// Every form of a secret that could leak: itself and its Base64 at the three alignments it
// can have inside a longer message.
void ExpectNotInLog(const std::string& log, const std::string& secret) {
  // A secret needs at least five bytes here. With four, shift 1 leaves an empty text, which is
  // found in any log, so the check would fail for no reason.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(log.find(secret), std::string::npos) << "the secret in the clear";
  for (int shift = 0; shift < 3; ++shift) {
    const std::string in = std::string(static_cast<std::size_t>(shift), 'x') + secret;
    std::string enc;
    // Encodes whole groups of three bytes only, because the characters of an unfinished group
    // would depend on what follows the secret. For "secret1" with shift 0 this gives "c2VjcmV0"
    // and leaves out the final 1.
    for (std::size_t i = 0; i + 2 < in.size(); i += 3) {
      const unsigned w = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                         static_cast<unsigned char>(in[i + 2]);
      // The shift binds tighter than the &, so each step takes six bits, from the top of the 24
      // down.
      for (int k = 18; k >= 0; k -= 6) enc += a[w >> k & 63];
    }
    // With a shift, the first four characters also encode the filler, which is not what a real
    // message has there. For "secret1" that leaves 4 characters at shift 1 and 8 at shift 2.
    if (shift > 0) enc = enc.substr(4);
    EXPECT_EQ(log.find(enc), std::string::npos) << "the secret as Base64 (shift " << shift << ")";
  }
}

// OAuth 2: smtp-server's onAuth checks the token of tokens.tsv. A wrong token is reported as a
// 334 challenge; the client answers it with an empty line and the 535 decides.
TEST_P(PeerAuth, OAuthTokenLogsInWithXOAuth2) {
  if (std::string(GetParam().name) != "smtp-server") GTEST_SKIP() << GetParam().name << " offers no XOAUTH2";
  const char* tokens = std::getenv("ZOV_PEER_TOKENS");
  if (tokens == nullptr || !fs::exists(tokens)) GTEST_SKIP() << "ZOV_PEER_TOKENS is not set";
  const std::string table = ReadFile(tokens);
  const std::size_t tab = table.find('\t');
  ASSERT_EQ(table.substr(0, tab), "alice");
  // The token stands between the tab and the first line end: for "alice", a tab, "abc" and a
  // newline the positions are 5 and 9, so the length is 3. Without a newline, the rest of the
  // table is taken.
  const std::string token = table.substr(tab + 1, table.find('\n') - tab - 1);

  ZovIntegerParam(kCh, ZOV_USE_EHLO, 0);  // a token asks for EHLO by itself
  ASSERT_EQ(ZovStringParam(kCh, ZOV_OAUTH_TOKEN, token.c_str()), 1);
  // The password is not the account's own and the mask does not single out a mechanism, so a login
  // as alice shows that the token was used.
  ASSERT_EQ(Connect(Account{"alice", "unused-password"}, 255, "Alice <alice@localhost>"), 0);
  const auto before = SpoolJsons();
  ASSERT_EQ(ZovSendEmail(kCh, "<bob@localhost>", nullptr, nullptr, "oauth", "Sent with a token.", nullptr), 0);
  const std::string json = NewMessage(before);
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(JsonText(json, "auth_user"), "alice");
  EXPECT_EQ(ZovClose(kCh), 0);

  const std::string wrong = token + "x";
  ASSERT_EQ(ZovStringParam(kCh, ZOV_OAUTH_TOKEN, wrong.c_str()), 1);
  EXPECT_EQ(Connect(Account{"alice", "unused-password"}, 255, "<alice@localhost>"), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
  ZovClose(kCh);

  const std::string log = Log();
  EXPECT_NE(log.find("S: AUTH XOAUTH2 ****\r\n"), std::string::npos);
  EXPECT_NE(log.find("AUTH XOAUTH2 ok\r\n"), std::string::npos);
  EXPECT_NE(log.find("\"status\":\"401\""), std::string::npos);  // the server's report
  // The wrong token is the right one with a letter added, so searching for the right one covers
  // both logins.
  ExpectNotInLog(log, token);
  ExpectNotInLog(log, "unused-password");
}

// XOAUTH2 over STARTTLS (mode 2) and implicit TLS (mode 3), verified against the test CA.
TEST_P(PeerAuth, OAuthTokenOverTls) {
  if (std::string(GetParam().name) != "smtp-server") GTEST_SKIP() << GetParam().name << " offers no XOAUTH2";
  const char* tokens = std::getenv("ZOV_PEER_TOKENS");
  const char* smtps = std::getenv("ZOV_SMTPS_NODE_PORT");
  const char* ca = std::getenv("ZOV_TLS_CA");
  if (tokens == nullptr || smtps == nullptr || ca == nullptr || *smtps == '\0' || *ca == '\0')
    GTEST_SKIP() << "smtp-server runs without TLS (ZOV_SMTPS_NODE_PORT / ZOV_TLS_CA unset)";
  const std::string table = ReadFile(tokens);
  const std::size_t tab = table.find('\t');
  const std::string token = table.substr(tab + 1, table.find('\n') - tab - 1);
  ASSERT_EQ(ZovStringParam(kCh, ZOV_OAUTH_TOKEN, token.c_str()), 1);
  ASSERT_EQ(ZovStringParam(kCh, ZOV_TLS_CA_FILE, ca), 1);
  struct Way { int mode; int port; };
  // STARTTLS begins in the clear on the port that SetUp chose, while implicit TLS needs a port of
  // its own. The token and the CA file were set once above and serve both connections.
  for (const Way w : {Way{2, port_}, Way{3, std::atoi(smtps)}}) {
    SCOPED_TRACE("TLS mode " + std::to_string(w.mode));
    ZovIntegerParam(kCh, ZOV_TLS_MODE, w.mode);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, w.port);
    ASSERT_EQ(Connect(Account{"alice", "unused-password"}, 255, "Alice <alice@localhost>"), 0);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_TLS_STATE), 2);
    const auto before = SpoolJsons();
    ASSERT_EQ(ZovSendEmail(kCh, "<bob@localhost>", nullptr, nullptr, "oauth tls", "Sent with a token.", nullptr), 0);
    const std::string json = NewMessage(before);
    EXPECT_EQ(JsonText(json, "auth_user"), "alice");
    // JsonText reads quoted values only, so this true is looked for as plain text, written without
    // a space after the colon.
    EXPECT_NE(json.find("\"tls\":true"), std::string::npos) << json;
    EXPECT_EQ(ZovClose(kCh), 0);
  }
  const std::string log = Log();
  EXPECT_NE(log.find("S: AUTH XOAUTH2 ****\r\n"), std::string::npos);
  ExpectNotInLog(log, token);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, PeerAuth,
    ::testing::Values(Peer{"aiosmtpd", "ZOV_SMTP_AIO_PORT", "ZOV_AIO_SPOOL", {2, 4}},
                      Peer{"smtp-server", "ZOV_SMTP_NODE_PORT", "ZOV_NODE_SPOOL", {1, 2, 4}}),
    [](const ::testing::TestParamInfo<Peer>& info) {
      // The server name can't serve as the test name, because GoogleTest allows no hyphen there.
      // The choice goes by the first letter, so a further server would need a case of its own to
      // keep the names distinct.
      return std::string(info.param.name[0] == 'a' ? "Aiosmtpd" : "SmtpServer");
    });

}  // namespace
