// SMTP AUTH and POP3 AUTH with SCRAM-SHA-256, XOAUTH2 and OAUTHBEARER (and POP3 with the
// older mechanisms) against scripted servers: a SCRAM server whose side is computed here with
// OpenSSL and checks the client's proof, servers that send a wrong signature, bad
// server-first messages, OAuth error replies, offers without a usable mechanism, endless
// challenges and closes. Every test that logs reads the log for every form of the secrets.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fast_clock.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

using zov::test::ScriptedServer;

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL, so
// the buffer has one byte more than the text. Seven input bytes need 4 * 3 + 1 = 13 bytes, and the
// resize to the returned 12 drops the NUL.
std::string B64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}
// EVP_DecodeBlock counts three bytes for every four characters and decodes padding as zero bytes,
// so each '=' at the end takes one byte off the length. "QUJDRA==" gives n = 6 and, after two '=',
// the four bytes "ABCD". Input that does not decode yields a marker text instead of an error,
// which then fails the comparison that follows.
std::string Unb64(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "<not base64>";
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) --len;  // padding
  out.resize(len);
  return out;
}
// Returns the 32 raw digest bytes, not hex. The SCRAM steps chain these values as keys and XOR
// them, and they may contain NUL bytes, so they are carried in std::string with an explicit
// length.
std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string Sha(const std::string& in) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

// The server side of SCRAM-SHA-256 (RFC 5802), checking the client's proof. `challenge` and
// `final`/`refuse` frame the replies of the protocol ("334 " / "235 ok" / "535 ..." for SMTP,
// "+ " / "+OK" / "-ERR" for POP3).
struct ScramServer {
  // The defaults suit SMTP and the login "alice"/"secret1" that the tests use; POP3 tests replace
  // the reply texts. The challenge text keeps its trailing blank because the Base64 text is
  // appended to it directly.
  std::string user = "alice", password = "secret1", salt = "NaCl-salt-16byte";
  int iterations = 4096;
  std::string challenge = "334 ", final = "235 2.7.0 ok", refuse = "535 5.7.8 bad proof";
  bool wrongSignature = false;
  std::string serverFirstOverride;  // sent instead of the real server-first (bad input)
  // Results (written by the server's thread: read them through the accessors)
  std::string clientFirst, clientFinal;
  bool proofChecked = false, proofGood = false;
  // Answer() holds this lock for its whole run on the server's thread, and the accessors take it
  // on the test's thread and return copies, so a test can look at a result while the server is
  // still running.
  std::mutex mu;
  bool ProofGood() {
    std::lock_guard<std::mutex> lock(mu);
    return proofGood;
  }
  std::string ClientFirst() {
    std::lock_guard<std::mutex> lock(mu);
    return clientFirst;
  }

  // Which client line comes next: 0 is the AUTH line with the client-first message, 1 the
  // client-final message with the proof, 2 the empty line that accepts the server's signature. It
  // only moves forward, so one object serves one login.
  int stage = 0;
  // The messages are kept exactly as exchanged, because both signatures are computed over their
  // bytes joined by commas. Rebuilding one of them in another form would make a right proof fail.
  std::string bare, serverFirst, serverSignature;

  // This is the slow step of the exchange: PBKDF2 repeats the HMAC `iterations` times. The salt
  // goes in as raw bytes here, while the server-first message carries it as Base64.
  std::string SaltedPassword() const {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      iterations, EVP_sha256(), 32, out);
    return std::string(reinterpret_cast<char*>(out), 32);
  }

  // Takes one client line and writes the reply to it. True means that the exchange goes on and the
  // next line comes here too; false means that the reply just written ends it, whether it is a
  // success or a refusal.
  bool Answer(const std::string& line, std::string* reply) {
    std::lock_guard<std::mutex> lock(mu);
    if (stage == 0) {
      const std::string prefix = "AUTH SCRAM-SHA-256 ";
      // The min() keeps substr from throwing when the line is shorter than the prefix; a bare
      // command then gives an empty message, which fails later at the proof.
      clientFirst = Unb64(line.substr(std::min(line.size(), prefix.size())));
      // Cuts the three characters of the "n,," header, since only the bare message enters the
      // signed text: "n,,n=alice,r=abc" becomes "n=alice,r=abc".
      bare = clientFirst.substr(std::min<std::size_t>(3, clientFirst.size()));
      const std::size_t r = bare.find(",r=");
      const std::string nonce = r == std::string::npos ? "" : bare.substr(r + 3);
      // The server's nonce must begin with the client's and add something of its own, so the
      // client can tell that the reply belongs to its attempt. For a client nonce "abc" the
      // message starts with "r=abcsrvNonce+/0".
      serverFirst = "r=" + nonce + "srvNonce+/0,s=" + B64(salt) + ",i=" + std::to_string(iterations);
      *reply = challenge + B64(serverFirstOverride.empty() ? serverFirst : serverFirstOverride);
      stage = 1;
      return true;
    }
    if (stage == 1) {
      clientFinal = Unb64(line);
      const std::size_t p = clientFinal.find(",p=");
      // Without a ",p=" the position is npos: substr then takes the whole message, the proof stays
      // empty, and the length test below refuses the login.
      const std::string withoutProof = clientFinal.substr(0, p);
      const std::string proof = p == std::string::npos ? "" : Unb64(clientFinal.substr(p + 3));
      const std::string authMessage = bare + "," + serverFirst + "," + withoutProof;
      const std::string salted = SaltedPassword();
      const std::string storedKey = Sha(Hmac(salted, "Client Key"));
      // At this point the variable holds the client signature, not the key. The proof is the
      // client key XOR that signature, so the XOR in the next line brings the client key back, and
      // its hash must equal the stored key.
      std::string clientKey = Hmac(storedKey, authMessage);
      for (std::size_t i = 0; i < clientKey.size() && i < proof.size(); ++i) clientKey[i] ^= proof[i];
      proofChecked = true;
      // The length is tested because the XOR loop stops at the shorter string and would leave a
      // short proof partly applied. The last condition holds the client to the "n,," header, which
      // is "biws" in Base64, and to the full nonce; substr(2, ...) cuts it out between "r=" and
      // the first comma.
      proofGood = proof.size() == 32 && Sha(clientKey) == storedKey &&
                  withoutProof == "c=biws,r=" + serverFirst.substr(2, serverFirst.find(',') - 2);
      if (!proofGood) {
        *reply = refuse;
        return false;
      }
      serverSignature = Hmac(Hmac(salted, "Server Key"), authMessage);
      // One flipped bit keeps the length and the Base64 form intact, so the client can only notice
      // the fault by computing the signature itself and comparing.
      if (wrongSignature) serverSignature[5] ^= 1;
      *reply = challenge + B64("v=" + B64(serverSignature));
      // The last stage accepts only an empty line: that one gets the success reply, anything else
      // the refusal, and both end the exchange.
      stage = 2;
      return true;
    }
    *reply = line.empty() ? final : refuse;
    return false;
  }
};

// Every form of a secret that could leak: itself and its Base64 at each of the three
// alignments it can have inside a longer message.
void ExpectNotIn(const std::string& text, const std::string& secret, const char* what) {
  // An empty secret would be found in every text. The assertion ends only this function, not the
  // test that called it.
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(text.find(secret), std::string::npos) << what << " in the clear";
  // Base64 text depends on where the secret falls in the groups of three bytes, so it is encoded
  // after 0, 1 and 2 filler bytes. The first group (for a shift) and the last one mix with
  // neighbouring bytes and are cut off. The 45-byte token at shift 1 is 46 bytes, 64 characters,
  // of which 56 are searched for. Pieces under six characters are skipped, as they could match by
  // chance.
  for (int shift = 0; shift < 3; ++shift) {
    std::string enc = B64(std::string(static_cast<std::size_t>(shift), 'x') + secret);
    if (shift > 0) enc = enc.substr(4);
    if (enc.size() > 4) enc.resize(enc.size() - 4);
    if (enc.size() >= 6) EXPECT_EQ(text.find(enc), std::string::npos) << what << " as Base64 (shift " << shift << ")";
  }
}

constexpr int kCh = 0;
const char kToken[] = "ya29.a0AfH6SMBx-TestToken_0123456789abcdefXYZ";

// Gives each test one attached channel on the fast clock, a scripted server and a log file of its
// own. Whatever is put into secrets_ is searched for in that log when the test ends, so a test
// that uses a new secret should register it there. Tests that loop over cases attach again and use
// a local server for each case.
class Sasl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are shared by the whole process, so they are set before the channel is attached
    // and put back to the defaults in TearDown; otherwise later tests would run on the fast clock
    // too.
    zov::os::Hooks().sleepMs = &FastSleep;
    zov::os::Hooks().tickMs = &FastTick;
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name is part of the file name, so no two tests of this fixture read each other's
    // log.
    logPath_ = ::testing::TempDir() + "zov_sasl_" + info->name() + ".log";
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
    srv_.SetTimeout(4000);
  }
  // The channel is aborted and released before the log is read, so the search also covers what is
  // written while closing down. Setting ZOV_KEEP_LOGS in the environment leaves the file in place
  // for a look after a failure.
  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    const std::string log = Log();
    for (const std::string& s : secrets_) ExpectNotIn(log, s, "a secret");
    if (std::getenv("ZOV_KEEP_LOGS") == nullptr) std::remove(logPath_.c_str());
  }

  // ---- SMTP ----
  void SmtpLogin(const char* user, const char* password) {
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovStringParam(kCh, ZOV_USER_NAME, user);
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, password);
    secrets_.push_back(password);
  }
  void SetToken(const std::string& token) {
    ASSERT_EQ(ZovStringParam(kCh, ZOV_OAUTH_TOKEN, token.c_str()), 1);
    secrets_.push_back(token);
  }
  // Starts srv_ itself, so the test must have laid down the server's script before the call, and
  // the port is read only after the start.
  int32_t SmtpConnect() {
    srv_.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
    return ZovSmtpConnect(kCh, "127.0.0.1", "Me <alice@example.org>", nullptr);
  }
  // ---- POP3 ----
  int32_t Pop3Connect(const char* user, const char* password) {
    srv_.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, srv_.port());
    // An empty password, as used with a token, is not registered, because ExpectNotIn fails on an
    // empty secret.
    if (password[0] != '\0') secrets_.push_back(password);
    return ZovPop3Connect(kCh, "127.0.0.1", user, password);
  }

  std::string Log() {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string LastReply() {
    char buf[300] = {};
    ZovDebug(kCh, ZOV_DEBUG_LAST_REPLY, buf, 256);
    return buf;
  }
  // Lines the client sent up to now, from the first AUTH on.
  std::vector<std::string> AuthLines() {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& l : srv_.Lines()) {
      if (l.rfind("AUTH", 0) == 0) on = true;
      if (on) out.push_back(l);
    }
    return out;
  }

  ScriptedServer srv_;
  std::string logPath_;
  std::vector<std::string> secrets_;
};

// ---- SMTP: SCRAM-SHA-256 ----

TEST_F(Sasl, SmtpScramAgainstAServerThatChecksTheProof) {
  ScramServer scram;
  srv_.Greet("220 test").On("EHLO", "250-srv\r\n250 AUTH CRAM-MD5 PLAIN SCRAM-SHA-256")
      .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) { return scram.Answer(l, r); });
  SmtpLogin("alice", "secret1");
  ASSERT_EQ(SmtpConnect(), 0);  // SCRAM is taken before CRAM-MD5
  EXPECT_TRUE(scram.ProofGood());
  EXPECT_EQ(scram.ClientFirst().rfind("n,,n=alice,r=", 0), 0u) << scram.ClientFirst();
  // The nonce must have at least 24 characters: the fixed part "n,,n=alice,r=" has 13, so the
  // whole message needs 37 or more.
  EXPECT_GE(scram.ClientFirst().size(), std::strlen("n,,n=alice,r=") + 24);
  ASSERT_EQ(AuthLines().size(), 3u);
  EXPECT_EQ(AuthLines()[2], "");  // the empty answer to the server's signature
  const std::string log = Log();
  EXPECT_NE(log.find("AUTH SCRAM-SHA-256 ok\r\n"), std::string::npos);
  EXPECT_NE(log.find("Challenge 'v="), std::string::npos);  // SCRAM messages are shown
  EXPECT_GE(ZovClose(kCh), 0);
}

// With ZOV_AUTO_CALL at 0 the connect call returns 0 at once and the test drives the login through
// ZovDriver until it no longer returns a positive value. The 20 second limit uses the real clock,
// because the library's own tick is replaced. 100000 iterations is the highest count the client
// accepts; 100001 is refused in a test below.
TEST_F(Sasl, SmtpScramHostDrivenAndWithALongIterationCount) {
  ScramServer scram;
  scram.iterations = 100000;
  srv_.Greet("220 test").On("EHLO", "250 AUTH SCRAM-SHA-256")
      .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) { return scram.Answer(l, r); });
  SmtpLogin("alice", "secret1");
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  ASSERT_EQ(SmtpConnect(), 0);
  int32_t r = 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (r > 0 && std::chrono::steady_clock::now() < end) r = ZovDriver(kCh);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(scram.ProofGood());
}

TEST_F(Sasl, SmtpScramWrongServerSignatureSendsNothingMore) {
  ScramServer scram;
  scram.wrongSignature = true;
  srv_.Greet("220 test").On("EHLO", "250 AUTH SCRAM-SHA-256")
      .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) { return scram.Answer(l, r); });
  SmtpLogin("alice", "secret1");
  EXPECT_EQ(SmtpConnect(), ZOV_SERVER_NOT_PROVEN);
  EXPECT_TRUE(scram.ProofGood());  // the client's side was right; the server's was not
  // The wait is in real time and gives a wrongly sent line the chance to arrive before the lines
  // are counted. Two are right: the AUTH line and the client-final message, without the empty line
  // that would accept the signature.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(AuthLines().size(), 2u) << "a line was sent after the failed proof";
  // Lines() might not show a line that was begun but not ended, so the raw bytes are checked to
  // end with the client-final message's line end.
  EXPECT_EQ(srv_.Received().substr(srv_.Received().size() - 2), "\r\n");
}

// Each case spoils one field of the server-first message and leaves the rest valid. "@NONCE@"
// stands for the client's own nonce, known only at run time, so that cases about the salt or the
// count are not refused because of the nonce.
TEST_F(Sasl, SmtpScramRefusesBadServerFirstMessages) {
  struct Case { const char* what; std::string serverFirst; };
  const Case cases[] = {
      {"not the client's nonce", "r=0123456789abcdefghijklmnopqrstuvSRV,s=QUJDRA==,i=4096"},
      {"iteration count 0", "r=@NONCE@x,s=QUJDRA==,i=0"},
      {"iteration count above 100,000", "r=@NONCE@x,s=QUJDRA==,i=100001"},
      {"salt not Base64", "r=@NONCE@x,s=QU*DRA==,i=4096"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ScriptedServer s;
    s.SetTimeout(3000);
    std::vector<std::string> seen;
    std::mutex mu;
    s.Greet("220 test").On("EHLO", "250 AUTH SCRAM-SHA-256")
        .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) {
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(l);
          std::string first = k.serverFirst;
          const std::size_t at = first.find("@NONCE@");
          if (at != std::string::npos) {
            // "AUTH SCRAM-SHA-256 " has 19 characters, and ",r=" has 3. From "n,,n=alice,r=abc"
            // this takes "abc", which replaces the 7 characters of "@NONCE@" and gives
            // "r=abcx,s=...".
            const std::string cf = Unb64(l.substr(19));
            first.replace(at, 7, cf.substr(cf.find(",r=") + 3));
          }
          *r = "334 " + B64(first);
          return true;
        });
    s.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovStringParam(kCh, ZOV_USER_NAME, "alice");
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "secret1");
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@example.org>", nullptr), ZOV_SERVER_NOT_PROVEN);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The server is stopped before `seen` is read, since its thread is the one that appends to it.
    s.Stop();
    EXPECT_EQ(seen.size(), 1u) << "the client answered a bad server-first message";
  }
}

// In each case the fault comes as the answer to the AUTH line, and the client must stop there: the
// server may have received the EHLO and AUTH lines and nothing else. A "235" at this point is an
// error as well, because no server signature has been checked yet.
TEST_F(Sasl, SmtpFaultsMidExchange) {
  struct Case { const char* what; std::string after; int32_t want; };
  const std::string huge(9000, 'A');
  const Case cases[] = {
      {"a challenge over 8 KiB", "334 " + huge, ZOV_RESPONSE_OVERFLOW},
      {"a close", "", ZOV_SOCK_CLOSED},
      {"success before the server proved itself", "235 ok", ZOV_SERVER_NOT_PROVEN},
      {"a challenge that never ends its line", "334 cj1ub3RoaW5n", ZOV_SOCK_TIMEOUT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 1000);
    ScriptedServer s;
    s.SetTimeout(3000);
    s.SendLine("220 test").ExpectLine("EHLO").SendLine("250 AUTH SCRAM-SHA-256").ExpectLine("AUTH SCRAM-SHA-256 ");
    // An empty text stands for closing the connection. The unfinished challenge is recognised by
    // its beginning and goes out without a line end; the others are full lines. Silence after the
    // text leaves the next move to the client.
    if (k.after.empty()) {
      s.Close();
    } else if (k.after.rfind("334 cj1", 0) == 0) {
      s.Send(k.after).Silence();  // no line end, ever
    } else {
      s.SendLine(k.after).Silence();
    }
    s.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovStringParam(kCh, ZOV_USER_NAME, "alice");
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "secret1");
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@example.org>", nullptr), k.want);
    ZovAbort(kCh);
    s.Stop();
    EXPECT_EQ(s.Lines().size(), 2u) << "sent after the fault";
  }
}

// ---- SMTP: XOAUTH2 and OAUTHBEARER ----

TEST_F(Sasl, SmtpOAuthInitialResponsesAreExactAndNeverLogged) {
  // Both cases see the same offer and differ only in the mask: 255 allows everything and
  // OAUTHBEARER wins, while 255 & ~32 = 223 takes it out and leaves XOAUTH2. `shown` is the log
  // line, with the message replaced by stars.
  struct Case { const char* offer; int mask; std::string line; const char* shown; };
  const Case cases[] = {
      {"250 AUTH PLAIN XOAUTH2 OAUTHBEARER", 255,
       "AUTH OAUTHBEARER " + B64(std::string("n,a=alice,\x01host=127.0.0.1\x01port=@PORT@\x01") +
                                 "auth=Bearer " + kToken + "\x01\x01"),
       "S: AUTH OAUTHBEARER ****\r\n"},
      {"250 AUTH PLAIN XOAUTH2 OAUTHBEARER", 255 & ~32,
       "AUTH XOAUTH2 " + B64(std::string("user=alice\x01") + "auth=Bearer " + kToken + "\x01\x01"),
       "S: AUTH XOAUTH2 ****\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
    ScriptedServer s;
    s.Greet("220 test").On("EHLO", k.offer).On("AUTH", "235 2.7.0 Accepted");
    s.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, k.mask);
    ZovStringParam(kCh, ZOV_USER_NAME, "alice");
    SetToken(kToken);  // no EHLO switch: a token asks for EHLO by itself
    ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@example.org>", nullptr), 0);
    ZovClose(kCh);
    s.Wait(3000);
    const std::vector<std::string> lines = s.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "EHLO example.org");
    std::string line = k.line;
    if (line.rfind("AUTH OAUTHBEARER ", 0) == 0) {
      // The port is known only after the server has started and cannot be patched into Base64
      // text, so the expected message is decoded, filled in and encoded again. "AUTH OAUTHBEARER "
      // has 17 characters and "@PORT@" has 6.
      std::string raw = Unb64(line.substr(17));
      raw.replace(raw.find("@PORT@"), 6, std::to_string(s.port()));
      line = "AUTH OAUTHBEARER " + B64(raw);
    }
    EXPECT_EQ(lines[1], line);
    const std::string log = Log();
    EXPECT_NE(log.find(k.shown), std::string::npos);
    EXPECT_NE(log.find("*** ZovStringParam(0,3010,****)\r\n"), std::string::npos);
    ExpectNotIn(log, kToken, "the token");
  }
}

TEST_F(Sasl, SmtpOAuthBearerMessageIsTheOneCurlSends) {
  // An independent client for the same server, user, port and token: curl's OAUTHBEARER
  // message (sent after a "334 " continuation) must be byte for byte ours.
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  std::vector<std::string> messages;
  std::mutex mu;
  // Serves both ways of sending the message. A bare command gets an empty challenge and the
  // message comes as the next line; otherwise it follows the command. The search for the blank
  // starts at 5, past "AUTH ", so in "AUTH OAUTHBEARER abc" it finds position 16 and the message
  // starts at 17.
  const auto take = [&](const std::string& line, std::string* reply) {
    std::lock_guard<std::mutex> lock(mu);
    const std::size_t blank = line.find(' ', 5);  // after "AUTH OAUTHBEARER" when inline
    if (line == "AUTH OAUTHBEARER") {
      *reply = "334 ";
      return true;
    }
    messages.push_back(Unb64(line.rfind("AUTH ", 0) == 0 ? line.substr(blank + 1) : line));
    *reply = "235 2.7.0 ok";
    return false;
  };
  // Two connections reach the same server, first curl's and then the library's, so each needs its
  // own greeting. Their order decides which message is messages[0].
  for (int session = 0; session < 2; ++session) {
    if (session > 0) srv_.NextSession();
    srv_.Greet("220 test");
  }
  srv_.On("EHLO", "250-srv\r\n250 AUTH OAUTHBEARER").OnExchange("AUTH OAUTHBEARER", take).On("NOOP", "250 ok");
  srv_.Start();
  const std::string curl = "curl -s --max-time 10 smtp://127.0.0.1:" + std::to_string(srv_.port()) +
                           " --user alice --oauth2-bearer " + kToken + " -X NOOP >/dev/null 2>&1";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  SetToken(kToken);
  ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@example.org>", nullptr), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(messages.size(), 2u);
  // The literal is split after "\x01" because the 'a' of "auth" is a hex digit and would otherwise
  // be read as part of the escape.
  EXPECT_EQ(messages[0], std::string("n,a=alice,\x01host=127.0.0.1\x01port=") + std::to_string(srv_.port()) +
                             "\x01" "auth=Bearer " + kToken + "\x01\x01");
  EXPECT_EQ(messages[1], messages[0]);
}

// An OAuth server reports the failure inside a 334 challenge, which is not the final word: the
// client must send an empty line to get the real reply. The result, the last reply and the code
// 535 must all come from that second reply.
TEST_F(Sasl, SmtpOAuthErrorIsAnsweredWithAnEmptyLineAndTheReplyDecides) {
  const std::string error = B64("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"https://mail.google.com/\"}");
  srv_.Greet("220 test").On("EHLO", "250 AUTH XOAUTH2")
      .OnDialog("AUTH XOAUTH2 ", {"334 " + error, "535 5.7.8 Username and Password not accepted"});
  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  SetToken(kToken);
  EXPECT_EQ(SmtpConnect(), ZOV_SMTP_ERROR);
  EXPECT_EQ(LastReply().rfind("535 5.7.8", 0), 0u);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
  ASSERT_EQ(AuthLines().size(), 2u);
  EXPECT_EQ(AuthLines()[1], "");
  EXPECT_NE(Log().find("\"status\":\"401\""), std::string::npos);  // the server's report is kept
}

// The Default rule answers every further line with another challenge, so a client that kept
// sending empty lines would never finish. It may send one and must then give up.
TEST_F(Sasl, SmtpChallengesThatNeverEndFailWithoutAnotherLine) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH OAUTHBEARER").On("AUTH OAUTHBEARER", "334 " + B64("{}"))
      .Default("334 " + B64("{}"));
  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  SetToken(kToken);
  EXPECT_EQ(SmtpConnect(), ZOV_SMTP_ERROR);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(AuthLines().size(), 2u);  // the AUTH line and one empty answer
}

// A token that is set excludes the password mechanisms, even when a password is there and the
// server offers four of them. The same result is wanted when the reply to EHLO has no AUTH line at
// all.
TEST_F(Sasl, SmtpTokenWithoutAnOAuthOffer) {
  const char* replies[] = {"250-srv\r\n250 AUTH PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256", "250 srv"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ScriptedServer s;
    s.Greet("220 test").On("EHLO", reply);
    s.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    ZovStringParam(kCh, ZOV_USER_NAME, "alice");
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "secret1");
    ZovStringParam(kCh, ZOV_OAUTH_TOKEN, kToken);
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "<alice@example.org>", nullptr), ZOV_NO_USABLE_MECHANISM);
    ZovAbort(kCh);
    s.Stop();
    EXPECT_EQ(s.Lines().size(), 1u);  // EHLO only: no password mechanism is tried
  }
  // Once the token is cleared the same offer logs in with a password again.
  EXPECT_EQ(ZovStringParam(kCh, ZOV_OAUTH_TOKEN, ""), 1);
}

// Runs without the fixture, since nothing connects. Blanks and line breaks are refused, and the
// length limit is checked on both sides: 8192 characters are taken, 8193 are not. The channel's
// field is read directly to see that a refused token leaves nothing stored.
TEST(SaslParams, TokenIsCheckedAndTheOldDefaultsStay) {
  ASSERT_EQ(ZovAttach(1), 999);
  EXPECT_EQ(ZovStringParam(0, ZOV_OAUTH_TOKEN, "has blank"), ZOV_NULL_POINTER);
  EXPECT_EQ(ZovStringParam(0, ZOV_OAUTH_TOKEN, "line\r\nQUIT"), ZOV_NULL_POINTER);
  EXPECT_EQ(zov::ChannelTable[0]->OAuthToken[0], '\0');  // a refused token leaves none
  EXPECT_EQ(ZovStringParam(0, ZOV_OAUTH_TOKEN, std::string(8193, 'a').c_str()), ZOV_NULL_POINTER);
  EXPECT_EQ(ZovStringParam(0, ZOV_OAUTH_TOKEN, std::string(8192, 'a').c_str()), 1);
  EXPECT_EQ(ZovIntegerParam(0, ZOV_POP3_SASL, 1), 1);
  EXPECT_EQ(zov::ChannelTable[0]->Pop3Sasl, 1);
  ZovRelease();
}

// ---- POP3 AUTH ----

const char kCapa[] = "+OK\r\nTOP\r\nUIDL\r\nUSER\r\nSASL PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256\r\n.";

TEST_F(Sasl, Pop3ScramThenTheSessionWorksAsAfterUserPass) {
  ScramServer scram;
  scram.challenge = "+ ";
  scram.final = "+OK Logged in.";
  scram.refuse = "-ERR [AUTH] Authentication failed.";
  srv_.Greet("+OK ready <1.2@srv>").On("CAPA", kCapa)
      .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) { return scram.Answer(l, r); })
      .On("STAT", "+OK 2 320");
  ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
  // The greeting carries a timestamp, so APOP would be possible; the command list below shows that
  // AUTH is used all the same.
  ZovIntegerParam(kCh, ZOV_USE_APOP, 1);  // AUTH replaces APOP too
  ASSERT_EQ(Pop3Connect("alice", "secret1"), 0);
  EXPECT_TRUE(scram.ProofGood());
  EXPECT_EQ(ZovGetEmailCount(kCh), 2);
  const std::vector<std::string> lines = srv_.Lines();
  // The order is CAPA, the AUTH line, the client-final message, the empty line and STAT. STAT
  // after the login shows that the session goes on normally, and its reply "+OK 2 320" gives the
  // count of 2.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "CAPA");
  EXPECT_EQ(lines[1].rfind("AUTH SCRAM-SHA-256 ", 0), 0u);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "STAT");
  char mechs[300] = {};
  ZovDebug(kCh, ZOV_DEBUG_AUTH_MECHANISMS, mechs, 256);
  EXPECT_STREQ(mechs, "PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256\r\n");
  EXPECT_NE(Log().find("AUTH SCRAM-SHA-256 ok\r\n"), std::string::npos);
}

TEST_F(Sasl, Pop3ScramWrongSignature) {
  ScramServer scram;
  // Only the challenge text is changed for POP3: the proof is right, so `refuse` is not sent, and
  // the client stops before the line that would bring `final`.
  scram.challenge = "+ ";
  scram.wrongSignature = true;
  srv_.Greet("+OK ready").On("CAPA", kCapa)
      .OnExchange("AUTH SCRAM-SHA-256 ", [&](const std::string& l, std::string* r) { return scram.Answer(l, r); });
  ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
  EXPECT_EQ(Pop3Connect("alice", "secret1"), ZOV_SERVER_NOT_PROVEN);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(AuthLines().size(), 2u);
}

TEST_F(Sasl, Pop3PasswordMechanismsFollowTheMaskAndHideThePassword) {
  // The mask picks the mechanism from the same offer: 4 is PLAIN, 2 LOGIN, 1 CRAM-MD5. The PLAIN
  // message needs its length of 5 + 1 + 5 + 1 + 7 = 19 spelled out, because the constructor
  // without it would stop at the first NUL. CRAM-MD5 leaves `sent` empty, as its answer is
  // computed further down.
  struct Case { int mask; std::vector<std::string> dialog; std::vector<std::string> sent; const char* shown; };
  const Case cases[] = {
      {4, {"+OK Logged in."}, {"AUTH PLAIN " + B64(std::string("alice\0alice\0secret1", 19))}, "S: AUTH PLAIN ****\r\n"},
      {2, {"+ VXNlcm5hbWU6", "+ UGFzc3dvcmQ6", "+OK Logged in."}, {"AUTH LOGIN", B64("alice"), B64("secret1")}, "S: ****\r\n"},
      {1, {"+ " + B64("<1896.697170952@postoffice.reston.mci.net>"), "+OK Logged in."},
       {}, "S: AUTH CRAM-MD5\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
    ScriptedServer s;
    s.Greet("+OK ready").On("CAPA", kCapa).OnDialog("AUTH", k.dialog);
    s.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, k.mask);
    ASSERT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), 0);
    ZovClose(kCh);
    s.Wait(3000);
    std::vector<std::string> auth;
    for (const std::string& l : s.Lines()) if (l != "CAPA" && l != "QUIT") auth.push_back(l);
    if (k.mask == 1) {
      ASSERT_EQ(auth.size(), 2u);
      EXPECT_EQ(auth[0], "AUTH CRAM-MD5");
      const std::string answer = Unb64(auth[1]);
      // HMAC-MD5 with another key than RFC 2195's: compare with OpenSSL's.
      unsigned char d[16];
      unsigned int n = 0;
      const std::string ch = "<1896.697170952@postoffice.reston.mci.net>";
      HMAC(EVP_md5(), "secret1", 7, reinterpret_cast<const unsigned char*>(ch.data()), ch.size(), d, &n);
      char hex[33];
      // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
      // hex[32], which is why the buffer has 33 bytes.
      for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
      EXPECT_EQ(answer, std::string("alice ") + hex);
    } else {
      EXPECT_EQ(auth, k.sent);
    }
    const std::string log = Log();
    EXPECT_NE(log.find(k.shown), std::string::npos);
    ExpectNotIn(log, "secret1", "the password");
  }
}

TEST_F(Sasl, Pop3LongTokenWaitsForTheContinuation) {
  // XOAUTH2 whose AUTH line would pass 255 octets: the command alone, the message after "+ ".
  const std::string token = "tok-" + std::string(300, 'z');
  srv_.Greet("+OK ready").On("CAPA", "+OK\r\nSASL PLAIN XOAUTH2\r\n.")
      .OnDialog("AUTH XOAUTH2", {"+ ", "+OK Logged in."});
  SetToken(token);  // implies POP3 AUTH
  ASSERT_EQ(Pop3Connect("alice", ""), 0);
  const std::vector<std::string> lines = srv_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "AUTH XOAUTH2");
  EXPECT_EQ(lines[2], B64("user=alice\x01" "auth=Bearer " + token + "\x01\x01"));
  EXPECT_NE(Log().find("S: ****\r\n"), std::string::npos);
}

TEST_F(Sasl, Pop3ShortTokenGoesWithTheCommandAndErrorsDecide) {
  srv_.Greet("+OK ready").On("CAPA", "+OK\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n.")
      .OnDialog("AUTH OAUTHBEARER ", {"+ " + B64("{\"status\":\"invalid_token\"}"), "-ERR [AUTH] Invalid token"});
  SetToken(kToken);
  EXPECT_EQ(Pop3Connect("alice", ""), ZOV_POP3_ERROR);
  const std::vector<std::string> lines = srv_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(LastReply().rfind("-ERR [AUTH] Invalid token", 0), 0u);
  EXPECT_NE(Log().find("S: AUTH OAUTHBEARER ****\r\n"), std::string::npos);
}

TEST_F(Sasl, Pop3FaultsMidExchange) {
  // `lines` counts all that the server received, CAPA included. Two means that nothing followed
  // the AUTH line; the LOGIN case has four: CAPA, AUTH LOGIN, the user and the password.
  struct Case { const char* what; std::string reply; bool close; int32_t want; std::size_t lines; };
  const Case cases[] = {
      {"a continuation over 8 KiB", "+ " + std::string(9000, 'A'), false, ZOV_RESPONSE_OVERFLOW, 2},
      {"a close", "", true, ZOV_SOCK_CLOSED, 2},
      {"continuations that never end", "+ ", false, ZOV_POP3_ERROR, 4},  // LOGIN: user, password, then no more
      {"+OK before the server proved itself", "+OK in", false, ZOV_SERVER_NOT_PROVEN, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 1000);
    ScriptedServer s;
    s.SetTimeout(3000);
    s.Greet("+OK ready").On("CAPA", kCapa);
    if (k.close) s.OnClose("AUTH", "");
    else s.On("AUTH", k.reply).Default(k.reply);
    s.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
    // SCRAM, or LOGIN for the endless case (its messages end after the password).
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, k.lines == 4 ? 2 : 8);
    EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), k.want);
    ZovAbort(kCh);
    s.Stop();
    EXPECT_EQ(s.Lines().size(), k.lines) << "sent after the fault";
  }
}

// Once POP3 AUTH is switched on there is no fallback: a missing SASL line, a refused CAPA and an
// offer that the mask rules out (255 & ~4 = 251, without PLAIN) all end the same way, and CAPA
// stays the only command sent.
TEST_F(Sasl, Pop3WithoutAUsableMechanism) {
  struct Case { const char* what; const char* capa; };
  const Case cases[] = {
      {"no SASL line", "+OK\r\nTOP\r\nUSER\r\n."},
      {"CAPA refused", "-ERR unknown command"},
      {"only mechanisms the mask forbids", "+OK\r\nSASL PLAIN\r\n."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ZovAbort(kCh);
    ZovRelease();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ScriptedServer s;
    s.Greet("+OK ready").On("CAPA", k.capa);
    s.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, s.port());
    ZovIntegerParam(kCh, ZOV_POP3_SASL, 1);
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, 255 & ~4);
    EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), ZOV_NO_USABLE_MECHANISM);
    ZovAbort(kCh);
    s.Stop();
    EXPECT_EQ(s.Lines(), std::vector<std::string>{"CAPA"});  // no USER/PASS behind its back
  }
}

}  // namespace
