// SMTP session, AUTH, VRFY and the message envelope against the scripted server: what goes
// on the wire, byte for byte, what the exports answer, and what the log may (not) hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/text.h"
#include "fast_clock.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

using zov::test::ScriptedServer;

// Independent Base64 for building expected wire text.
std::string B64(const std::string& in) {
  // The expected lines are encoded here and not with the library's own codec, so an encoding error
  // in the library cannot cancel itself out in a comparison.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // After the loop zero, one or two bytes are left.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the other fields. Example:
    // "ali" is 0x616C69, which splits into 24, 22, 49 and 41 and gives "YWxp".
    unsigned w = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += a[w >> 18 & 63]; out += a[w >> 12 & 63]; out += a[w >> 6 & 63]; out += a[w & 63];
  }
  // One byte left fills two digits and takes two pads: the final "1" of "secret1" becomes "MQ==".
  // With nothing left neither branch runs, so an empty input gives an empty string.
  if (in.size() - i == 1) {
    unsigned w = (unsigned char)in[i] << 16;
    out += a[w >> 18 & 63]; out += a[w >> 12 & 63]; out += "==";
  } else if (in.size() - i == 2) {
    // Two bytes left fill three digits and take one pad: the "ce" of "alice" becomes "Y2U=", which
    // makes the whole name "YWxpY2U=".
    unsigned w = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += a[w >> 18 & 63]; out += a[w >> 12 & 63]; out += a[w >> 6 & 63]; out += '=';
  }
  return out;
}

constexpr int kCh = 0;
const char* kFrom = "Me <me@example.org>";

// Fixture for one attached library and one scripted server. A typical test scripts srv_, calls
// Connect(), runs the exports, calls Finish() and only then compares Sent() or Received() and
// Log(). Tests that need several sessions create a local server for each of them.
class SmtpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fast sleep and clock go in before the attach, so the library's waits do not slow the
    // test down. TearDown puts the platform defaults back.
    zov::os::Hooks().sleepMs = &FastSleep;
    zov::os::Hooks().tickMs = &FastTick;
    // A failed ASSERT leaves SetUp and the test body is not run, so no test works on channels that
    // were not set up.
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 5000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 5000);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The file is named after the test without its suite, so test names must stay distinct across
    // SmtpSession and Envelope, or two tests would share one log.
    logPath_ = ::testing::TempDir() + "zov_smtp_" + info->name() + ".log";
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
  }
  void TearDown() override {
    // Ends whatever a test left open, such as a connect that was set up but never driven, before
    // the library is released.
    ZovAbort(kCh);
    ZovRelease();
    // Also undoes hooks that a test installed itself, like the failing send, so they cannot leak
    // into the next test.
    zov::os::Hooks() = zov::os::Defaults();
    if (std::getenv("ZOV_KEEP_LOGS") == nullptr) std::remove(logPath_.c_str());
  }

  // Host-driven mode: the export sets up and answers 0, then ZovDriver runs the exchange.
  int32_t Drive(int32_t first) {
    // In automatic mode the export has already run the whole exchange, so its answer is the final
    // result and there is nothing left to drive.
    if (autoCall_) return first;
    EXPECT_EQ(first, 0);
    // This limit runs on the real steady clock, not on the hooked one, so a stuck exchange ends
    // after 15 seconds even when the library's own time runs fast.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The export answered 0 for "set up", so the loop needs its own positive start value to call
    // ZovDriver at all. A positive answer means more steps, 0 means done and a negative one is the
    // error.
    int32_t r = 1;
    while (r > 0 && std::chrono::steady_clock::now() < end) r = ZovDriver(kCh);
    return r;
  }
  void SetAutoCall(bool on) {
    // Drive() reads this copy, so the flag and the channel parameter must change together. Tests
    // that set ZOV_AUTO_CALL directly leave the copy at true, and must not expect Drive() to step
    // the channel.
    autoCall_ = on;
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, on ? 1 : 0);
  }

  int32_t Connect(const char* from = kFrom) {
    // Replies are scripted before this call, and the port is read only once the server has
    // started. A test that needs another order sets up the connect by hand.
    srv_.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
    return Drive(ZovSmtpConnect(kCh, "127.0.0.1", from, nullptr));
  }
  void Login(const char* user, const char* password) {
    // Only stores parameters; the exchange itself happens inside the next connect, so this must
    // come before Connect(). EHLO is switched on because a HELO session does not try AUTH.
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovStringParam(kCh, ZOV_USER_NAME, user);
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, password);
  }
  // QUIT, then everything the server saw.
  void Finish() {
    // Only a negative result counts as a failure here. In automatic mode this is the answer of
    // ZovClose itself, otherwise that of the last driver step.
    EXPECT_GE(Drive(ZovClose(kCh)), 0);
    // Waiting for the server to end its session first makes sure that its record is complete
    // before a test compares lines or data blocks.
    EXPECT_TRUE(srv_.Wait(5000));
    // The streamed part is evaluated only when the check fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(srv_.Errors().empty()) << srv_.Errors().front();
  }
  std::string Log() {
    // Binary mode keeps the "\r\n" pairs as written; the searches for whole log lines include them
    // and would miss after a newline translation on Windows.
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The lines the client sent, QUIT left out.
  std::vector<std::string> Sent() {
    std::vector<std::string> lines = srv_.Lines();
    // Only a QUIT in last place is dropped. One that shows up anywhere else stays in the list and
    // makes the comparison fail.
    if (!lines.empty() && lines.back() == "QUIT") lines.pop_back();
    return lines;
  }
  // Gives direct access to the channel's live state, for values that the exports do not return.
  // The table entry is dereferenced unchecked, so this is valid only after the attach in SetUp.
  zov::ChannelRecord& Rec() { return *zov::ChannelTable[kCh]; }

  ScriptedServer srv_;
  std::string logPath_;
  // Starts as true to match the channel: SetUp does not touch ZOV_AUTO_CALL, and the tests rely on
  // exports that run to the end by default.
  bool autoCall_ = true;
};

// ---- Greeting and HELO / EHLO ----

TEST_F(SmtpSession, HeloArgumentIsTheSenderDomain) {
  struct Case { const char* from; const char* helo; };
  // The argument is the text between the last '@' and the '>'. Text before or after the brackets
  // plays no part, and an address without '@', or an empty one, falls back to the localhost name.
  const Case cases[] = {
      {"Me <me@example.org>", "HELO example.org"},
      {"<a@b@c.example>", "HELO c.example"},        // the last '@' counts
      {"x <me@dom.example> trailing", "HELO dom.example"},
      {"Name <local>", "HELO localhost.localdomain"},
      {"<>", "HELO localhost.localdomain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    ScriptedServer s;
    s.Greet("220 test ready").On("HELO", "250 hello");
    s.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", c.from, nullptr), 0);
    // The same channel serves every round, so each session is closed before the next connect.
    EXPECT_EQ(ZovClose(kCh), 0);
    ASSERT_TRUE(s.Wait(5000));
    // Must be an ASSERT: the two lines below index the list and would read past its end if the
    // session had broken off early.
    ASSERT_EQ(s.Lines().size(), 2u);
    EXPECT_EQ(s.Lines()[0], c.helo);
    EXPECT_EQ(s.Lines()[1], "QUIT");
  }
  const std::string log = Log();
  EXPECT_NE(log.find("*** ZovSmtpConnect\r\n"), std::string::npos);
  EXPECT_NE(log.find("OVN Win32 Version"), std::string::npos);
}

TEST_F(SmtpSession, HeloNeverAuthenticates) {
  // HELO (the default) tries no AUTH even when the reply offers it.
  srv_.Greet("220 test").On("HELO", "250-hi\r\n250 AUTH LOGIN PLAIN");
  // Both conditions for AUTH but one are present, a user name and an offer in the reply. Only the
  // missing ZOV_USE_EHLO keeps the client from trying.
  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  EXPECT_EQ(Connect(), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 250);
  Finish();
  const std::vector<std::string> want = {"HELO example.org"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(SmtpSession, EhloWithoutAuthEndsAtOnce) {
  srv_.Greet("220 test").On("EHLO", "250-hi\r\n250 SIZE 100");
  // No AUTH line in the reply means that there is nothing to choose from, and the connect succeeds
  // without authentication.
  ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
  EXPECT_EQ(Connect(), 0);
  Finish();
  const std::vector<std::string> want = {"EHLO example.org"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(SmtpSession, GreetingRefusedAndTimeout) {
  // The 554 takes the place of the greeting and the server then stays silent, so the result can
  // come from that one line alone.
  srv_.SendLine("554 go away").Silence();
  EXPECT_EQ(Connect(), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 554);
  // The session never got past the greeting, so it is dropped with an abort and not closed through
  // Finish(), which would expect a complete session on the server side.
  ZovAbort(kCh);
  srv_.Stop();

  ScriptedServer mute;
  mute.Silence();
  mute.Start();
  // Shortened from the fixture's 5000 because this server accepts the connection and never speaks,
  // so the whole reply time has to run out.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 300);
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, mute.port());
  EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), ZOV_SOCK_TIMEOUT);
}

TEST_F(SmtpSession, ConnectArgumentChecks) {
  struct Case { const char* server; const char* from; int32_t want; };
  // The brackets are checked in order: "> me <" holds both characters, yet it reports a missing
  // '>' because none follows the '<'.
  const Case cases[] = {
      {nullptr, kFrom, ZOV_NO_SERVER},
      {"127.0.0.1", nullptr, ZOV_NULL_FROM},
      {"mail@host", kFrom, ZOV_BAD_SERVER_NAME},
      {"mail\thost", kFrom, ZOV_BAD_SERVER_NAME},
      {"127.0.0.1", "", ZOV_EMPTY_ADDRESS},
      {"127.0.0.1", "me@example.org", ZOV_MISSING_LT},
      {"127.0.0.1", "<me@example.org", ZOV_MISSING_GT},
      {"127.0.0.1", "> me <", ZOV_MISSING_GT},
      // A line break in the sender is refused before any connection is made.
      {"127.0.0.1", "<me@example.org>\r\nRSET", ZOV_BAD_ADDRESS_CHAR},
      {"127.0.0.1", "<me@exa\nmple.org>", ZOV_BAD_ADDRESS_CHAR},
  };
  srv_.Greet("220 test");
  srv_.Start();
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from ? c.from : "(null)");
    EXPECT_EQ(ZovSmtpConnect(kCh, c.server, c.from, nullptr), c.want);
    // The mode is already 'S' after the first refused case, so it is set before the arguments are
    // checked. NextState 0 shows that a refusal leaves no step queued for the driver.
    EXPECT_EQ(Rec().ChannelMode, 'S');
    EXPECT_EQ(Rec().NextState, 0);
  }
  srv_.Stop();
  // The server was listening on the configured port during all cases, so a count of 0 proves that
  // each refusal came before a connection was opened.
  EXPECT_EQ(srv_.Sessions(), 0);  // nothing ever connected
  // SetUp attaches with 2, so channel 5 is out of range, and this is reported although the other
  // arguments would pass.
  EXPECT_EQ(ZovSmtpConnect(5, "h", kFrom, nullptr), ZOV_CHANNEL_RANGE);
}

TEST_F(SmtpSession, ReplyToIsStoredCut) {
  const std::string longReply(300, 'r');
  // With automatic driving off, the connect only checks and stores its arguments. The server name
  // is not used, so one that leads nowhere will do.
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(ZovSmtpConnect(kCh, "a server", kFrom, longReply.c_str()), 0);  // a blank passes
  // 300 characters go in and the first 256 stay, with a terminator behind them.
  EXPECT_EQ(std::string(Rec().ReplyTo), longReply.substr(0, 256));
  EXPECT_EQ(std::string(Rec().FromAddress), kFrom);
  // State 200 is where a connect begins: it is queued, but no step has run yet.
  EXPECT_EQ(Rec().NextState, 200);
  // A second connect may replace one that was set up and not driven. The empty text must clear the
  // 256 characters stored before, not leave them in place.
  EXPECT_EQ(ZovSmtpConnect(kCh, "a server", kFrom, ""), 0);
  EXPECT_EQ(Rec().ReplyTo[0], 0);
}

// ---- Choosing the AUTH mechanism ----

TEST_F(SmtpSession, MechanismChoice) {
  struct Case { const char* ehlo; int mask; const char* firstAuth; };
  // The mask selects which offered mechanisms may be used: 255 allows all three, 4 only PLAIN, 0
  // none. The order of the server's list does not matter: "PLAIN LOGIN" with 255 still gives
  // LOGIN, while the same offer of CRAM-MD5 and PLAIN gives PLAIN with mask 4 and CRAM-MD5 with
  // 255.
  const Case cases[] = {
      {"250-srv\r\n250 AUTH PLAIN LOGIN", 255, "AUTH LOGIN"},  // LOGIN before PLAIN
      {"250-srv\r\n250 AUTH=LOGIN", 255, "AUTH LOGIN"},
      {"250-AUTH CRAM-MD5 PLAIN\r\n250 OK", 4, "AUTH PLAIN "},
      {"250-AUTH CRAM-MD5 PLAIN\r\n250 OK", 255, "AUTH CRAM-MD5"},
      {"250-srv\r\n250 auth cram-md5", 255, "AUTH CRAM-MD5"},  // case-blind
      {"250-AUTH CRAM-MD5 LOGIN PLAIN\r\n250 OK", 0, nullptr},
      {"250-srv\r\n250 AUTH GSSAPI", 255, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ehlo) + " mask " + std::to_string(c.mask));
    ScriptedServer s;
    // The server can complete all three mechanisms in every round, so what it receives depends on
    // the client's choice and not on the script.
    s.Greet("220 test")
        .On("EHLO", c.ehlo)
        .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"})
        .OnDialog("AUTH CRAM-MD5", {"334 " + B64("<1.2@srv>"), "235 ok"})
        .On("AUTH PLAIN", "235 ok");
    s.Start();
    Login("alice", "secret1");
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, c.mask);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    ASSERT_TRUE(s.Wait(5000));
    const std::vector<std::string> lines = s.Lines();
    ASSERT_GE(lines.size(), 2u);
    if (c.firstAuth == nullptr) {
      // With no usable mechanism the connect still answers 0 and the session goes on
      // unauthenticated.
      EXPECT_EQ(lines[1], "QUIT");
    } else {
      // rfind with position 0 looks only at the start of the line, so this is a prefix test. PLAIN
      // carries its credentials on the same line, hence the blank at the end of its expected text.
      EXPECT_EQ(lines[1].rfind(c.firstAuth, 0), 0u) << lines[1];
    }
  }
  // Both masked-out cases said so in the log, and nothing failed.
  const std::string log = Log();
  size_t n = 0;
  // Searching on from p + 1 counts each hit once. The log covers all rounds, and the two expected
  // hits are the mask 0 case and the offer of GSSAPI alone.
  for (size_t p = log.find("No protocols!\r\n"); p != std::string::npos; p = log.find("No protocols!\r\n", p + 1)) ++n;
  EXPECT_EQ(n, 2u);
}

TEST_F(SmtpSession, AuthMechanismsAreCollected) {
  srv_.Greet("220 test").On("EHLO", "250-srv\r\n250-AUTH LOGIN PLAIN\r\n250 AUTH=LOGIN")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"});
  Login("alice", "secret1");
  EXPECT_EQ(Connect(), 0);
  // Each AUTH line adds what follows its keyword and separator, plus a line end: "250-AUTH LOGIN
  // PLAIN" gives "LOGIN PLAIN" and "250 AUTH=LOGIN" gives "LOGIN". Repeated names are kept.
  EXPECT_EQ(std::string(Rec().AuthMechanisms), "LOGIN PLAIN\r\nLOGIN\r\n");
  Finish();
}

TEST_F(SmtpSession, AuthMechanismsStopAtTheirRoom) {
  // One AUTH line longer than the field, then a second one: collection ends at the room.
  std::string ehlo = "250-AUTH PLAIN";
  // Ten names of 8 characters and thirty of 9, blanks included, add 350 to the 5 of "PLAIN". That
  // makes 355 characters, well past the room of 255.
  for (int i = 0; i < 40; ++i) ehlo += " X-MECH" + std::to_string(i);
  ehlo += "\r\n250 AUTH LOGIN";
  srv_.Greet("220 test").On("EHLO", ehlo).On("AUTH PLAIN", "235 ok");
  Login("alice", "secret1");
  // PLAIN stands at the very front of the collected text, so it survives the cut and the login can
  // still go through.
  ZovIntegerParam(kCh, ZOV_AUTH_MASK, 4);
  EXPECT_EQ(Connect(), 0);
  const std::string got(Rec().AuthMechanisms);
  EXPECT_EQ(got.size(), 255u);
  // The offset 9 skips "250-AUTH ". Since the first line alone fills the room, nothing of the
  // second AUTH line may appear.
  EXPECT_EQ(got, ehlo.substr(9, 255));
  Finish();
}

// ---- The AUTH exchanges on the wire ----

TEST_F(SmtpSession, LoginExchangeIsExactAndTheLogHidesThePassword) {
  srv_.Greet("220 test").On("EHLO", "250-srv\r\n250 AUTH LOGIN")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 2.7.0 ok"});
  Login("alice", "secret1");
  EXPECT_EQ(Connect(), 0);
  Finish();
  // Compares the raw bytes, so line ends, padding and the absence of any extra command are all
  // checked at once.
  EXPECT_EQ(srv_.Received(),
            "EHLO example.org\r\nAUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0MQ==\r\nQUIT\r\n");
  const std::string log = Log();
  // The password could leak as typed or in its Base64 form, so both are searched for.
  EXPECT_EQ(log.find("secret1"), std::string::npos);
  EXPECT_EQ(log.find("c2VjcmV0MQ=="), std::string::npos);
  EXPECT_NE(log.find("S: ****\r\n"), std::string::npos);
  EXPECT_NE(log.find("S: YWxpY2U=\r\n"), std::string::npos);  // the user name stays visible
  EXPECT_NE(log.find("AUTH LOGIN ok\r\n"), std::string::npos);
}

TEST_F(SmtpSession, LoginWithEmptyTextsSendsEmptyLines) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH LOGIN")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"});
  Login("", "");
  EXPECT_EQ(Connect(), 0);
  Finish();
  // An empty text encodes to nothing, so the name and the password each become a bare line end.
  // The lines must still be sent, because the server answers one step per line.
  EXPECT_EQ(srv_.Received(), "EHLO example.org\r\nAUTH LOGIN\r\n\r\n\r\nQUIT\r\n");
}

TEST_F(SmtpSession, LoginRefusedAfterThePassword) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH LOGIN")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "535 5.7.8 bad credentials"});
  Login("alice", "wrong");
  EXPECT_EQ(Connect(), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
  // Only the start is compared, so whatever follows the reply text in the field does not matter.
  EXPECT_EQ(std::string(Rec().LastReply).rfind("535 5.7.8 bad credentials", 0), 0u);
  Finish();  // the connection stayed open: QUIT still goes out
  // EHLO, AUTH LOGIN, the name and the password: after the refusal no second mechanism and no
  // retry follows.
  EXPECT_EQ(Sent().size(), 4u);
}

TEST_F(SmtpSession, PlainExchangeIsOneExactLine) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH PLAIN").On("AUTH PLAIN", "235 ok");
  Login("alice", "secret1");
  EXPECT_EQ(Connect(), 0);
  Finish();
  // The credentials are the user name twice and then the password, with a zero byte between the
  // parts: 5 + 1 + 5 + 1 + 7 = 19 bytes, which encode to 28 characters.
  EXPECT_EQ(srv_.Received(), "EHLO example.org\r\nAUTH PLAIN YWxpY2UAYWxpY2UAc2VjcmV0MQ==\r\nQUIT\r\n");
  const std::string log = Log();
  EXPECT_EQ(log.find("YWxpY2UAYWxpY2UAc2VjcmV0MQ=="), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos);
  EXPECT_NE(log.find("S: AUTH PLAIN ****\r\n"), std::string::npos);
  EXPECT_NE(log.find("AUTH PLAIN ok\r\n"), std::string::npos);
}

TEST_F(SmtpSession, PlainWithLongCredentialsStaysOneLine) {
  const std::string user(64, 'u'), pass(64, 'p');
  srv_.Greet("220 test").On("EHLO", "250 AUTH PLAIN").On("AUTH PLAIN", "235 ok");
  Login(user.c_str(), pass.c_str());
  EXPECT_EQ(Connect(), 0);
  Finish();
  // The zero bytes are built by count because a "\0" literal would be taken as an empty C string
  // and vanish from the sum.
  const std::string cred = user + std::string(1, '\0') + user + std::string(1, '\0') + pass;
  // 64 + 1 + 64 + 1 + 64 = 194 bytes encode to 260 characters, and all of them must follow "AUTH
  // PLAIN " without a line break.
  ASSERT_EQ(cred.size(), 194u);  // more than 114 bytes: the old line split would have applied
  const std::vector<std::string> want = {"EHLO example.org", "AUTH PLAIN " + B64(cred)};
  EXPECT_EQ(Sent(), want);
}

// A send that fails ends the step with -52 and the send's code, and even then the
// credentials never reach the log.
int FailingSend(zov::os::Sock, const char*, int) { return -10054; }
TEST_F(SmtpSession, FailedCredentialSendIsAWriteError) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH PLAIN").On("AUTH PLAIN", "235 ok");
  Login("alice", "secret1");
  // Connect() would drive the exchange to its end, so the start is done by hand here to stop just
  // before one particular step.
  srv_.Start();
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv_.port());
  SetAutoCall(false);
  ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), 0);
  int32_t r = 1;
  // The step count is bounded so that a driver that never reaches state 170 fails the ASSERT below
  // and does not hang the test.
  for (int i = 0; i < 100000 && r > 0 && r != 170; ++i) r = ZovDriver(kCh);
  ASSERT_EQ(r, 170);  // the next step sends the credentials
  // Installed only now, so that the EHLO went out normally and the credentials are the first thing
  // to fail.
  zov::os::Hooks().send = &FailingSend;
  while (r > 0) r = ZovDriver(kCh);
  // Must be restored before Finish(), since the QUIT needs a working send.
  zov::os::Hooks().send = zov::os::Defaults().send;
  EXPECT_EQ(r, ZOV_SOCK_WRITE_ERROR);
  // The exact value returned by the hook has to come through, next to the general write error.
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_SOCK_CODE), -10054);
  const std::string log = Log();
  EXPECT_EQ(log.find("YWxpY2UAYWxpY2UAc2VjcmV0MQ=="), std::string::npos);
  EXPECT_EQ(log.find("AUTH PLAIN ok"), std::string::npos);
  Finish();
  const std::vector<std::string> want = {"EHLO example.org"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(SmtpSession, CramMd5AnswerMatchesTheRfcVector) {
  // RFC 2195's example: user tim, password tanstaaftanstaaf.
  srv_.Greet("220 test").On("EHLO", "250-srv\r\n250 AUTH CRAM-MD5 LOGIN")
      .OnDialog("AUTH CRAM-MD5", {"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "235 ok"});
  Login("tim", "tanstaaftanstaaf");
  EXPECT_EQ(Connect(), 0);
  Finish();
  // The answer is a single line: the user name, a blank and the HMAC-MD5 of the decoded challenge
  // in hex, all encoded together.
  EXPECT_EQ(srv_.Received(),
            "EHLO example.org\r\nAUTH CRAM-MD5\r\n"
            "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\nQUIT\r\n");
  const std::string log = Log();
  EXPECT_NE(log.find("Challenge '<1896.697170952@postoffice.reston.mci.net>'\r\n"), std::string::npos);
  EXPECT_NE(log.find("AUTH CRAM-MD5 ok\r\n"), std::string::npos);
  EXPECT_EQ(log.find("tanstaaf"), std::string::npos);
}

TEST_F(SmtpSession, CramMd5LongChallengeIsAnsweredOverAllOfIt) {
  // 620 bytes: more than the channel's work text holds. HMAC-MD5 keyed "secret2", computed
  // with Python's hmac: 6c81b344d2791e90856c57a830838282.
  std::string challenge = "<";
  // 1 + 60 * 10 + 19 = 620 bytes.
  for (int i = 0; i < 60; ++i) challenge += "0123456789";
  challenge += "@challenge.example>";
  ASSERT_EQ(challenge.size(), 620u);
  srv_.Greet("220 test").On("EHLO", "250 AUTH CRAM-MD5")
      .OnDialog("AUTH CRAM-MD5", {"334 " + B64(challenge), "235 ok"});
  Login("bob", "secret2");
  EXPECT_EQ(Connect(), 0);
  Finish();
  const std::vector<std::string> want = {"EHLO example.org", "AUTH CRAM-MD5",
                                         B64("bob 6c81b344d2791e90856c57a830838282")};
  // The digest covers every byte of the challenge, so cutting it at any point would give a
  // different answer line.
  EXPECT_EQ(Sent(), want);
}

TEST_F(SmtpSession, CramMd5Refused) {
  srv_.Greet("220 test").On("EHLO", "250 AUTH CRAM-MD5")
      .OnDialog("AUTH CRAM-MD5", {"334 " + B64("<x@y>"), "535 no"});
  Login("bob", "secret2");
  // The refusal comes after the answer was sent and is reported like any other refused command,
  // with its code kept for the statistics.
  EXPECT_EQ(Connect(), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 535);
  Finish();
}

// ---- VRFY ----

TEST_F(SmtpSession, VerifyUserSendsEachEntryAndTheLastAnswerDecides) {
  // The list is split at ';' and each entry is sent as it stands. In "<a@x>; <b@x>" the second
  // entry starts with a blank, hence the rule with two blanks after VRFY.
  srv_.Greet("220 test").On("HELO", "250 hi")
      .On("VRFY <a@x>", "252 cannot verify").On("VRFY  <b@x>", "250 <b@x>")
      .On("VRFY <b@x>", "250 ok").On("VRFY <c@x>", "550 no such user");
  EXPECT_EQ(Connect(), 0);
  // The 252 for the first entry has no effect on the result; the 250 for the last one makes it 1.
  EXPECT_EQ(ZovVerifyUser(kCh, "<a@x>; <b@x>"), 1);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_VERIFY_RESULT), 1);
  EXPECT_EQ(ZovVerifyUser(kCh, "<b@x>;<c@x>"), 0);   // 550 is no error, only a 0
  EXPECT_EQ(ZovVerifyUser(kCh, "<c@x>; <b@x>;"), 1);  // a final separator ends the list
  Finish();
  const std::vector<std::string> want = {"HELO example.org", "VRFY <a@x>", "VRFY  <b@x>",
                                         "VRFY <b@x>", "VRFY <c@x>", "VRFY <c@x>", "VRFY  <b@x>"};
  EXPECT_EQ(Sent(), want);
  EXPECT_NE(Log().find("*** ZovVerifyUser\r\n"), std::string::npos);
}

TEST_F(SmtpSession, VerifyUserChecks) {
  // Before any connect the channel has no SMTP mode, and that is checked ahead of the list.
  EXPECT_EQ(ZovVerifyUser(kCh, "<a@x>"), ZOV_SMTP_ONLY);
  EXPECT_EQ(Log().find("*** ZovVerifyUser"), std::string::npos);  // refused before the entry line
  srv_.Greet("220 test").On("HELO", "250 hi");
  EXPECT_EQ(Connect(), 0);
  EXPECT_EQ(ZovVerifyUser(kCh, nullptr), ZOV_NO_RECIPIENT);
  EXPECT_EQ(ZovVerifyUser(kCh, ""), ZOV_NO_RECIPIENT);
  EXPECT_EQ(ZovVerifyUser(kCh, "<a@x>\r\nDATA"), ZOV_BAD_ADDRESS_CHAR);
  // The break sits in the second entry, yet the first is not sent either: the whole list is
  // checked before the first VRFY.
  EXPECT_EQ(ZovVerifyUser(kCh, "<a@x>;<b@x>\n"), ZOV_BAD_ADDRESS_CHAR);
  Finish();
  const std::vector<std::string> want = {"HELO example.org"};
  EXPECT_EQ(Sent(), want);
}

// ---- Submission and the envelope ----

class Envelope : public SmtpSession {
 protected:
  // Scripts a server that accepts everything, with only the answer to RCPT TO left open, and
  // connects. The ASSERT leaves just this helper when it fails; the calling test goes on.
  void Open(const char* rcptReply = "250 ok") {
    srv_.Greet("220 test").On("HELO", "250 hi").On("MAIL FROM", "250 sender ok")
        .On("RCPT TO", rcptReply).On("DATA", "354 go ahead").On("RSET", "250 reset");
    ASSERT_EQ(Connect(), 0);
  }
};

TEST_F(Envelope, RecipientsGoInOrderToToCcBcc) {
  Open();
  // Display names are left out: a recipient starts at its first '<', so "Ann <a@x>" goes out as
  // "<a@x>".
  EXPECT_EQ(ZovSendEmail(kCh, "Ann <a@x>;<b@x>", "Cy <c@x>", "<d@x>", "subject", "hello", nullptr), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 4);
  EXPECT_EQ(std::string(Rec().LastRecipient), "<d@x>");
  Finish();
  const std::vector<std::string> want = {"HELO example.org", "MAIL FROM:<me@example.org>",
                                         "RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>",
                                         "RCPT TO:<d@x>", "DATA"};
  EXPECT_EQ(Sent(), want);
  ASSERT_EQ(srv_.DataBlocks().size(), 1u);
  const std::string data = srv_.DataBlocks()[0];
  // The recorded block includes the end mark, so its last five bytes are the line end, the single
  // dot and another line end.
  EXPECT_EQ(data.substr(data.size() - 5), "\r\n.\r\n");
  const std::string log = Log();
  EXPECT_NE(log.find("*** ZovSendEmail\r\n"), std::string::npos);
  EXPECT_NE(log.find("*** Sending...\r\n"), std::string::npos);
}

// The pause after the close follows the step delay. At step delay 0 a whole session (connect,
// one message, QUIT) on the platform's own clock and waits takes a few milliseconds; at the
// default step delay the close still pauses 500 ms (counted here, not slept).
std::atomic<int> gClosePauses{0};
void CountPauseShortSleep(std::uint32_t ms) {
  // The hook is a plain function without context, so the count lives in a global. It picks out
  // exactly the 500 ms pause and still sleeps only briefly.
  if (ms == 500) ++gClosePauses;
  FastSleep(ms);
}

TEST_F(SmtpSession, ClosePauseFollowsTheStepDelay) {
  for (const int stepDelay : {0, 25}) {
    SCOPED_TRACE(stepDelay);
    ScriptedServer srv;
    srv.Greet("220 test").On("HELO", "250 hi").On("MAIL FROM", "250 ok").On("RCPT TO", "250 ok")
        .On("DATA", "354 go").OnDataEnd("250 queued");
    srv.Start();
    // Drops the fixture's fast hooks. At step delay 0 the real clock and waits must stay in place,
    // or the time limit below would prove nothing.
    zov::os::Hooks() = zov::os::Defaults();
    if (stepDelay != 0) {
      zov::os::Hooks().sleepMs = &CountPauseShortSleep;
      zov::os::Hooks().tickMs = &FastTick;
    }
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, stepDelay);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv.port());
    // Reset right before the session so that only its own pauses count, not those of an earlier
    // round.
    gClosePauses = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), 0);
    EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "hello", nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    if (stepDelay == 0) {
      // One 500 ms pause left in place would exceed this limit several times over.
      EXPECT_LT(ms, 100) << "a session without pacing waits on nothing";
    } else {
      EXPECT_EQ(gClosePauses.load(), 1);
    }
    EXPECT_TRUE(srv.Wait(5000));
    EXPECT_EQ(srv.DataBlocks().size(), 1u);
  }
}

// A session over IPv6: the literal with or without brackets is a server name, the log and
// the address queries give the IPv6 text (0 when the buffer cannot hold it).
TEST_F(SmtpSession, SessionOverIpv6) {
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    ScriptedServer srv("::1");
    // Binding the address is attempted in the constructor, so a host without IPv6 is noticed
    // before the server starts. The skip ends the whole test, not just this round.
    if (!srv.Errors().empty()) GTEST_SKIP() << "no IPv6 loopback here";
    srv.Greet("220 v6").On("HELO", "250 hi").On("MAIL FROM", "250 ok").On("RCPT TO", "250 ok")
        .On("DATA", "354 go").OnDataEnd("250 queued");
    srv.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, srv.port());
    ASSERT_EQ(ZovSmtpConnect(kCh, host, kFrom, nullptr), 0);
    EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "over v6", nullptr), 0);
    char text[64];
    // The answer is the length of the text without its terminator, and the same for both spellings
    // of the host.
    EXPECT_EQ(ZovDebug(kCh, ZOV_DEBUG_REMOTE_ADDRESS, text, sizeof text), 3);
    EXPECT_STREQ(text, "::1");
    EXPECT_EQ(ZovDebug(kCh, ZOV_DEBUG_LOCAL_ADDRESS, text, sizeof text), 3);
    EXPECT_STREQ(text, "::1");
    // "::1" needs four bytes with its terminator, so a buffer of three is refused with 0.
    EXPECT_EQ(ZovDebug(kCh, ZOV_DEBUG_REMOTE_ADDRESS, text, 3), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    EXPECT_TRUE(srv.Wait(5000));
    ASSERT_EQ(srv.DataBlocks().size(), 1u);
    EXPECT_NE(srv.DataBlocks()[0].find("over v6"), std::string::npos);
    EXPECT_NE(Log().find("ServerIP = ::1\r\n"), std::string::npos);
  }
}

TEST_F(Envelope, OnlyBccAndTextAroundTheBrackets) {
  Open();
  // A null list and an empty one both count as absent; one recipient in any of the three lists is
  // enough. Subject and text may be null as well.
  EXPECT_EQ(ZovSendEmail(kCh, nullptr, "", "<d@x>", nullptr, nullptr, nullptr), 0);
  // Everything from '<' to the separator goes out, a blank before it included; a list that
  // ends with the separator just ends.
  EXPECT_EQ(ZovSendEmail(kCh, "Ann <a@x> ;<b@x> (B);", nullptr, nullptr, "s", "m", nullptr), 0);
  // The count starts again with each message: 2 for this one, not 3 with the Bcc recipient of the
  // message before.
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 2);
  Finish();
  const std::vector<std::string> want = {"HELO example.org",
                                         "MAIL FROM:<me@example.org>", "RCPT TO:<d@x>", "DATA",
                                         "MAIL FROM:<me@example.org>", "RCPT TO:<a@x> ",
                                         "RCPT TO:<b@x> (B)", "DATA"};
  EXPECT_EQ(Sent(), want);
  EXPECT_EQ(srv_.DataBlocks().size(), 2u);
}

TEST_F(Envelope, LaterEntryWithoutBracketFailsAfterTheEarlierOnes) {
  Open();
  // Only the start of a list is checked for brackets at submission. Later entries are looked at
  // when their turn comes, so MAIL FROM and the first RCPT TO have already gone out.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>;b@x", nullptr, nullptr, "s", "m", nullptr), ZOV_EMPTY_ADDRESS);
  // The blank after the separator makes a second entry without a bracket, which fails. A list that
  // ends right at the ';' has no such entry and passes.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>; ", nullptr, nullptr, "s", "m", nullptr), ZOV_EMPTY_ADDRESS);
  Finish();
  const std::vector<std::string> want = {"HELO example.org", "MAIL FROM:<me@example.org>",
                                         "RCPT TO:<a@x>", "MAIL FROM:<me@example.org>",
                                         "RCPT TO:<a@x>"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(Envelope, SubmissionChecksSendNothing) {
  Open();
  struct Case { const char* to; const char* cc; const char* bcc; int32_t want; };
  // Each list is checked on its own, so a valid To does not excuse a broken Cc or Bcc.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, ZOV_NO_RECIPIENT},
      {"", "", "", ZOV_NO_RECIPIENT},
      {"a@x", nullptr, nullptr, ZOV_MISSING_LT},
      {"<a@x>", "<c@x", nullptr, ZOV_MISSING_GT},
      {"<a@x>", nullptr, "d@x>", ZOV_MISSING_LT},
      // Line breaks in any entry of any list are refused before MAIL FROM.
      {"<a@x>\r\nRSET", nullptr, nullptr, ZOV_BAD_ADDRESS_CHAR},
      {"<a@x>", "<c@x>;<e@x>\n", nullptr, ZOV_BAD_ADDRESS_CHAR},
      {"<a@x>", nullptr, "<d@x>;\r<f@x>", ZOV_BAD_ADDRESS_CHAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to ? c.to : "(null)");
    EXPECT_EQ(ZovSendEmail(kCh, c.to, c.cc, c.bcc, "s", "m", nullptr), c.want);
  }
  // A sender set by the string parameter is checked again at submission.
  ZovStringParam(kCh, ZOV_FROM_ADDRESS, "<me@example.org>\r\nRCPT TO:<evil@x>");
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_BAD_ADDRESS_CHAR);
  Finish();
  // Only the HELO of the connect: none of the refused submissions got as far as a MAIL FROM.
  const std::vector<std::string> want = {"HELO example.org"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(Envelope, ModeAndConnectionChecks) {
  // A channel that never became an SMTP session.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ONLY);
  EXPECT_EQ(ZovSendHTML(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr, nullptr, nullptr),
            ZOV_SMTP_ONLY);
  EXPECT_EQ(ZovSendEmail(7, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_CHANNEL_RANGE);
  // SMTP mode, but no connection yet (set up without driving).
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", kFrom, nullptr), 0);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_NOT_CONNECTED);
  // Remembered so that the next comparison sees only what the forward call adds to the log.
  const std::string before = Log();
  EXPECT_EQ(ZovForwardEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", "f.eml"), ZOV_NOT_CONNECTED);
  EXPECT_EQ(Log().substr(before.size()), "*** ZovSendEmail\r\n");  // the forward logs as a send
  EXPECT_EQ(ZovSendHTML(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr, nullptr, nullptr),
            ZOV_NOT_CONNECTED);
  const std::string log = Log();
  EXPECT_NE(log.find("*** ZovSendHTML\r\n"), std::string::npos);
  // The "Sending" line belongs to an accepted submission, and in this test no call gets past the
  // connection check.
  EXPECT_EQ(log.find("*** Sending..."), std::string::npos);
}

TEST_F(Envelope, RefusedRecipientFailsWithoutContinueOnReject) {
  Open("550 5.1.1 unknown user");
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 550);
  Finish();
  const std::vector<std::string> want = {"HELO example.org", "MAIL FROM:<me@example.org>",
                                         "RCPT TO:<a@x>"};
  EXPECT_EQ(Sent(), want);  // no RSET after a failure
}

TEST_F(Envelope, ContinueOnRejectPaths) {
  // The special recipients are listed before the general "RCPT TO" entry, which would also match
  // their commands.
  srv_.Greet("220 test").On("HELO", "250 hi").On("MAIL FROM", "250 ok")
      .On("RCPT TO:<bad@x>", "550 5.1.1 <bad@x>: unknown user")
      .On("RCPT TO:<far@x>", "550 5.7.1 RELAYING denied")
      .On("RCPT TO:<gw@x>", "554 no Gateway for you").On("RCPT TO:<nl@x>", "551 user Not Local")
      .On("RCPT TO", "250 ok").On("DATA", "354 go").On("RSET", "250 flushed");
  ASSERT_EQ(Connect(), 0);
  // Set after the connect; it applies to the submissions that follow. With it, an ordinary refusal
  // no longer ends the message with an error.
  ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, 1);

  // The second of three refused: DATA follows at once, the third is never sent.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>;<bad@x>;<c@x>", nullptr, nullptr, "s", "m", nullptr), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 1);
  EXPECT_EQ(std::string(Rec().LastRecipient), "<a@x>");
  // A refusal about relaying is never tolerated.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>;<far@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovSendEmail(kCh, "<gw@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovSendEmail(kCh, "<nl@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  // The first recipient refused: RSET, result 0, nothing sent.
  EXPECT_EQ(ZovSendEmail(kCh, "<bad@x>", "<c@x>", nullptr, "s", "m", nullptr), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 0);
  Finish();
  // One row per message. The three relaying refusals stop without a RSET, and the next message
  // simply begins with its own MAIL FROM.
  const std::vector<std::string> want = {
      "HELO example.org",
      "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "RCPT TO:<bad@x>", "DATA",
      "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "RCPT TO:<far@x>",
      "MAIL FROM:<me@example.org>", "RCPT TO:<gw@x>",
      "MAIL FROM:<me@example.org>", "RCPT TO:<nl@x>",
      "MAIL FROM:<me@example.org>", "RCPT TO:<bad@x>", "RSET"};
  EXPECT_EQ(Sent(), want);
  EXPECT_EQ(srv_.DataBlocks().size(), 1u);
}

TEST_F(Envelope, SenderMissingWhenMailFromIsDue) {
  Open();
  // Written straight into the record to get past the checks in ZovSmtpConnect, which would refuse
  // such a sender.
  zov::CopyText(Rec().FromAddress, "", 256);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_MISSING_FROM);
  zov::CopyText(Rec().FromAddress, "me@example.org", 256);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_MISSING_LT);
  // MAIL FROM carries the sender from its first '<' to its end.
  zov::CopyText(Rec().FromAddress, "Me <me@example.org> (home)", 256);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), 0);
  Finish();
  // The first two submissions left no trace on the wire, so a missing or bracketless sender is
  // noticed before MAIL FROM is sent.
  const std::vector<std::string> want = {"HELO example.org", "MAIL FROM:<me@example.org> (home)",
                                         "RCPT TO:<a@x>", "DATA"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(Envelope, MailFromAndDataRefused) {
  // The one-time 451 is used up by the first message; the second gets the 250 and fails one stage
  // later, at DATA.
  srv_.Greet("220 test").On("HELO", "250 hi").OnOnce("MAIL FROM", "451 try later")
      .On("MAIL FROM", "250 ok").On("RCPT TO", "250 ok").On("DATA", "554 no data");
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 451);
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, "s", "m", nullptr), ZOV_SMTP_ERROR);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_REPLY_CODE), 554);
  Finish();
  const std::vector<std::string> want = {"HELO example.org", "MAIL FROM:<me@example.org>",
                                         "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "DATA"};
  EXPECT_EQ(Sent(), want);
}

TEST_F(Envelope, SubmitStoresTheArguments) {
  Open();
  // Turned off only after Open() has connected, so the submissions below just store their
  // arguments and the record can be inspected before any step runs.
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(ZovSendHTML(kCh, "<a@x>", nullptr, "<b@x>", "subj", "<p>hi</p>", "img.png", "alt",
                        "f.txt"), 0);
  zov::ChannelRecord& r = Rec();
  EXPECT_EQ(r.NextState, 204);
  EXPECT_EQ(r.HtmlMode, 1);
  EXPECT_EQ(r.ForwardMode, 0);
  EXPECT_STREQ(r.ToList, "<a@x>");
  EXPECT_EQ(r.CcList, nullptr);
  EXPECT_STREQ(r.BccList, "<b@x>");
  EXPECT_STREQ(r.Subject, "subj");
  EXPECT_STREQ(r.MessageText, "<p>hi</p>");
  EXPECT_STREQ(r.ImageList, "img.png");
  // Images are handled before attachments: with an image list the phase is 1 and the walk starts
  // in ImageList. Without one, as in the next submission, the phase is 0 and it starts in
  // AttachList.
  EXPECT_EQ(r.ImagePhase, 1);
  EXPECT_EQ(r.AttachBegPtr, r.ImageList);
  EXPECT_STREQ(r.AltText, "alt");
  EXPECT_STREQ(r.AttachList, "f.txt");

  // Replaces the submission that was never driven. Nothing of it may remain, so the HTML mode and
  // the image list must be cleared again.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@x>", nullptr, nullptr, nullptr, nullptr, "f.txt"), 0);
  EXPECT_EQ(r.HtmlMode, 0);
  EXPECT_EQ(r.Subject, nullptr);
  // A null text is stored as an empty string, while a null subject stays null.
  EXPECT_STREQ(r.MessageText, "");
  EXPECT_EQ(r.ImageList, nullptr);
  EXPECT_EQ(r.ImagePhase, 0);
  EXPECT_EQ(r.AttachBegPtr, r.AttachList);

  // Clears the attachment rows, so that the count of 1 below can only come from the forward call.
  ZovAttachmentParams(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ZovForwardEmail(kCh, "<a@x>", nullptr, nullptr, "fw", nullptr, "msg.eml"), 0);
  EXPECT_EQ(r.ForwardMode, 1);
  EXPECT_EQ(r.AttachParamCount, 1);  // the forward appended its message/rfc822 row first
  ZovAttachmentParams(nullptr, nullptr, nullptr, nullptr);
  // A submission is still pending, so the channel is aborted and not closed with a QUIT.
  EXPECT_EQ(ZovAbort(kCh), 1);
}

// ---- The whole session driven by the host ----

TEST_F(SmtpSession, HostDrivenSession) {
  // Comes before Connect(), so every export in this test only sets up its exchange and Drive()
  // steps it to the end.
  SetAutoCall(false);
  srv_.Greet("220 test").On("EHLO", "250-srv\r\n250 AUTH PLAIN LOGIN")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"})
      .On("MAIL FROM", "250 ok").On("RCPT TO:<bad@x>", "550 unknown user").On("RCPT TO", "250 ok")
      .On("DATA", "354 go").On("RSET", "250 ok").On("VRFY", "250 ok");
  Login("alice", "secret1");
  ASSERT_EQ(Connect(), 0);
  EXPECT_EQ(Drive(ZovSendEmail(kCh, "<a@x>;<b@x>", "<c@x>", nullptr, "s", "m", nullptr)), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 3);
  ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, 1);
  // Here 0 covers a message that was not sent: its only recipient was refused and tolerated, and a
  // RSET followed.
  EXPECT_EQ(Drive(ZovSendEmail(kCh, "<bad@x>", nullptr, nullptr, "s", "m", nullptr)), 0);
  // The driver ends with 0 for "done", not with the answer to the VRFY. The verdict that automatic
  // mode returns directly is read from the statistics here.
  EXPECT_EQ(Drive(ZovVerifyUser(kCh, "<a@x>")), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_VERIFY_RESULT), 1);
  Finish();
  const std::vector<std::string> want = {
      "EHLO example.org", "AUTH LOGIN", "YWxpY2U=", "c2VjcmV0MQ==",
      "MAIL FROM:<me@example.org>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>", "DATA",
      "MAIL FROM:<me@example.org>", "RCPT TO:<bad@x>", "RSET", "VRFY <a@x>"};
  // The commands have to be the same as in automatic mode; only who runs the steps differs.
  EXPECT_EQ(Sent(), want);
  EXPECT_EQ(Log().find("c2VjcmV0MQ=="), std::string::npos);
}

}  // namespace
