// POP3 sessions against the scripted server: USER/PASS and APOP logins, refusals, argument
// checks, STAT, LIST, DELE, TOP into a caller's buffer and into the text block, UIDL for one
// message and for the list, and host-driven queries.
#include <cstring>
#include <string>
#include <vector>

#include "md5_reference.h"
#include "pop3_fixture.h"

namespace {

using pop3test::ErrorText;
using pop3test::Pop3Fixture;
using pop3test::ReadFile;
using pop3test::ScriptedServer;

class Session : public Pop3Fixture {};

TEST_F(Session, UserPassLoginKeepsThePasswordOutOfTheLog) {
  // The log is opened before the connect, so that the login itself is in it. The password is then
  // searched for in the whole log, not just in the PASS entry.
  OpenLog();
  ScriptedServer s;
  LoginRules(s);
  ASSERT_EQ(Connect(s), 0);
  EXPECT_EQ(ZovClose(kCh), 0);
  ASSERT_TRUE(s.Wait());
  const std::vector<std::string> expected{"USER alice", "PASS secret1", "QUIT"};
  EXPECT_EQ(s.Lines(), expected);
  EXPECT_TRUE(s.Errors().empty());

  const std::string log = ReadLog();
  EXPECT_NE(log.find("*** ZovPop3Connect\r\n"), std::string::npos);
  EXPECT_NE(log.find("Greeting seen\r\n"), std::string::npos);
  EXPECT_NE(log.find("S: USER alice\r\n"), std::string::npos);
  EXPECT_NE(log.find("S: PASS ****\r\n"), std::string::npos);
  EXPECT_EQ(log.find("secret1"), std::string::npos);
}

TEST_F(Session, ApopLoginSendsTheDigestOfTimestampAndPassword) {
  // Two known digests check the reference first, so that a mistake in it does not look like one in
  // the library.
  ASSERT_EQ(pop3test::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");  // the reference itself
  ASSERT_EQ(pop3test::Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
  ScriptedServer s;
  // The greeting holds two bracketed parts. The digest is taken over the first one, angle brackets
  // included, followed directly by the password; "<x>" must be left alone.
  LoginRules(s, "+OK POP3 server ready <1896.697170952@dbc.mindspring.com> more text <x>");
  ZovIntegerParam(kCh, ZOV_USE_APOP, 1);
  ASSERT_EQ(Connect(s, "mrose", "tanstaaf"), 0);
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  ASSERT_FALSE(s.Lines().empty());
  EXPECT_EQ(s.Lines()[0],
            "APOP mrose " + pop3test::Md5Hex("<1896.697170952@dbc.mindspring.com>tanstaaf"));
  EXPECT_EQ(s.Received().find("USER"), std::string::npos);
}

TEST_F(Session, ApopWithoutUsableTimestampFailsBeforeSending) {
  struct Case {
    std::string greeting;
    const char* pass;
  };
  // No angle brackets; and a timestamp that with the password would not fit the work text.
  const std::string longStamp = "+OK ready <" + std::string(500, 'x') + ">";
  // The second stamp has 502 characters with its brackets and its password 25, which makes 527
  // together.
  const Case cases[] = {{"+OK POP3 ready, no stamp", "pw"}, {longStamp, "a password of some length"}};
  for (const Case& c : cases) {
    ScriptedServer s;
    LoginRules(s, c.greeting);
    ZovIntegerParam(kCh, ZOV_USE_APOP, 1);
    EXPECT_EQ(Connect(s, "u", c.pass), ZOV_NO_APOP_TIMESTAMP) << c.greeting.size();
    ZovAbort(kCh);
    s.Stop();
    EXPECT_TRUE(s.Lines().empty()) << "nothing may reach the server";
  }
  EXPECT_EQ(ErrorText(ZOV_NO_APOP_TIMESTAMP), "APOP timestamp missing.");
}

TEST_F(Session, RefusalsFailWithTheServersText) {
  struct Case {
    const char* greeting;
    const char* user;
    const char* pass;
    const char* refusal;
  };
  // Each row refuses one step later than the one before: the greeting, then USER, then PASS.
  // LoginRules sets up a login that succeeds, so the answers are given one by one here.
  const Case cases[] = {
      {"-ERR not today", "+OK", "+OK", "-ERR not today"},
      {"+OK hi", "-ERR unknown user", "+OK", "-ERR unknown user"},
      {"+OK hi", "+OK", "-ERR bad password", "-ERR bad password"},
  };
  for (const Case& c : cases) {
    ScriptedServer s;
    s.Greet(c.greeting).On("USER", c.user).On("PASS", c.pass).On("QUIT", "+OK");
    EXPECT_EQ(Connect(s), ZOV_POP3_ERROR) << c.refusal;
    // Statistic 3 gives 500 after a refusal at any of the three steps, although the "-ERR" lines
    // carry no number.
    EXPECT_EQ(ZovStatistics(kCh, 3), 500);
    EXPECT_EQ(ErrorText(ZOV_POP3_ERROR).rfind(std::string("POP3 returned error.") , 0), 0u);
    EXPECT_NE(ErrorText(ZOV_POP3_ERROR).find(c.refusal), std::string::npos) << ErrorText(ZOV_POP3_ERROR);
    ZovAbort(kCh);
  }
}

TEST_F(Session, ConnectArgumentChecks) {
  OpenLog();
  struct Case {
    const char* server;
    const char* user;
    const char* pass;
    int expected;
  };
  // A line end closes a POP3 command, so "u\r\nDELE 1" as a user name would reach the server as
  // two commands. Such names and passwords are turned down before a connection is tried, which is
  // why this test runs no server.
  const Case cases[] = {
      {nullptr, "u", "p", ZOV_NO_SERVER},
      {"127.0.0.1", nullptr, "p", ZOV_NO_USER},
      {"127.0.0.1", "u", nullptr, ZOV_NO_PASSWORD},
      {"127.0.0.1", "u\r\nDELE 1", "p", ZOV_NO_USER},
      {"127.0.0.1", "u", "p\nDELE 1", ZOV_NO_PASSWORD},
      {"127.0.0.1", "u", "p\r", ZOV_NO_PASSWORD},
      {"mail@host", "u", "p", ZOV_BAD_SERVER_NAME},
      {"host\x01", "u", "p", ZOV_BAD_SERVER_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZovPop3Connect(kCh, c.server, c.user, c.pass), c.expected) << c.expected;
    EXPECT_EQ(Ch().NextState, 0);
  }
  EXPECT_EQ(Ch().ChannelMode, 'P');
  EXPECT_EQ(ZovPop3Connect(99, "h", "u", "p"), ZOV_CHANNEL_RANGE);
  EXPECT_EQ(ReadLog().find("DELE"), std::string::npos);
}

TEST_F(Session, QueriesRefuseAChannelThatIsNotPop3) {
  char buf[200];
  // kCh has not been connected here, so it is not in POP3 mode. The other arguments are acceptable
  // (the 200 bytes of buf are above the minimum of 128), which leaves the mode as the reason to
  // refuse.
  EXPECT_EQ(ZovGetEmailCount(kCh), ZOV_POP3_ONLY);
  EXPECT_EQ(ZovGetEmailSize(kCh, 1), ZOV_POP3_ONLY);
  EXPECT_EQ(ZovDeleteEmail(kCh, 1), ZOV_POP3_ONLY);
  EXPECT_EQ(ZovGetEmailLines(kCh, 1, 0, buf, sizeof buf), ZOV_POP3_ONLY);
  EXPECT_EQ(ZovGetEmailUID(kCh, 1, buf, sizeof buf), ZOV_POP3_ONLY);
  EXPECT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", Dir().c_str(), AttDir().c_str()), ZOV_POP3_ONLY);
  ZovRelease();
  // After the release the same call gives another error: being attached is checked before the
  // channel's mode.
  EXPECT_EQ(ZovGetEmailCount(kCh), ZOV_NOT_ATTACHED);
}

TEST_F(Session, StatListAndDele) {
  OpenLog();
  ScriptedServer s;
  LoginRules(s);
  // Each OnOnce answer is used up by one request, in the order given. The three STAT calls below
  // thus meet a count, a bare "+OK" and a refusal in turn.
  s.OnOnce("STAT", "+OK 3 4567").OnOnce("STAT", "+OK").OnOnce("STAT", "-ERR busy")
      .OnOnce("LIST", "+OK 1 1234").OnOnce("LIST", "+OK 1").OnOnce("LIST", "-ERR no such message")
      .OnOnce("DELE", "+OK deleted").OnOnce("DELE", "-ERR already deleted");
  ASSERT_EQ(Connect(s), 0);

  EXPECT_EQ(ZovGetEmailCount(kCh), 3);
  EXPECT_EQ(ZovStatistics(kCh, 17), 3);
  EXPECT_EQ(ZovGetEmailCount(kCh), 0);  // accepted without a number
  EXPECT_EQ(ZovGetEmailCount(kCh), 0);  // a refusal is no error

  EXPECT_EQ(ZovGetEmailSize(kCh, 1), 1234);
  EXPECT_EQ(ZovStatistics(kCh, 18), 1234);
  EXPECT_EQ(ZovGetEmailSize(kCh, 1), 0);
  EXPECT_EQ(ZovGetEmailSize(kCh, 1), 0);
  // Turned down before sending: the expected commands below hold only three LIST lines and two
  // DELE lines.
  EXPECT_EQ(ZovGetEmailSize(kCh, 0), ZOV_NO_SUCH_MESSAGE);

  EXPECT_EQ(ZovDeleteEmail(kCh, 2), 0);
  // A refused DELE returns 0 just like an accepted one, so this result says only that the server
  // answered.
  EXPECT_EQ(ZovDeleteEmail(kCh, 2), 0);
  EXPECT_EQ(ZovDeleteEmail(kCh, 0), ZOV_NO_SUCH_MESSAGE);
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  const std::vector<std::string> expected{"USER alice", "PASS secret1", "STAT", "STAT", "STAT",
                                          "LIST 1", "LIST 1", "LIST 1", "DELE 2", "DELE 2", "QUIT"};
  EXPECT_EQ(s.Lines(), expected);
  const std::string log = ReadLog();
  for (const char* entry : {"*** ZovGetEmailCount\r\n", "*** ZovGetEmailSize\r\n", "*** ZovDelete\r\n"}) {
    EXPECT_NE(log.find(entry), std::string::npos) << entry;
  }
}

TEST_F(Session, AQueryWhoseConnectionClosesFails) {
  ScriptedServer s;
  LoginRules(s);
  s.OnClose("STAT", "");
  ASSERT_EQ(Connect(s), 0);
  EXPECT_EQ(ZovGetEmailCount(kCh), ZOV_SOCK_CLOSED);
}

TEST_F(Session, TopFillsExactlyTheCallersBuffer) {
  OpenLog();
  ScriptedServer s;
  LoginRules(s);
  std::string body;
  // Ten lines of 24 bytes and ten of 25 make 490; with the 17 of the status line the whole answer
  // has 507.
  for (int i = 0; i < 20; ++i) body += "Line " + std::to_string(i) + " of the top text\r\n";
  s.On("TOP", "+OK top follows\r\n" + body + ".\r\n");
  ASSERT_EQ(Connect(s), 0);

  char buf[200];
  std::memset(buf, '#', sizeof buf);
  // 128 of the 507 bytes are copied, status line first. Statistic 19 then tells the copied bytes
  // and statistic 10 the full 507, counted without the "." line.
  EXPECT_EQ(ZovGetEmailLines(kCh, 1, -5, buf, 128), 128);
  const std::string answer = "+OK top follows\r\n" + body;
  EXPECT_EQ(std::string(buf, 128), answer.substr(0, 128));
  EXPECT_EQ(buf[128], '#') << "the caller's buffer is not terminated";
  EXPECT_EQ(ZovStatistics(kCh, 19), 128);
  EXPECT_EQ(ZovStatistics(kCh, 10), static_cast<int>(answer.size()));

  EXPECT_EQ(ZovGetEmailLines(kCh, 0, 1, buf, 128), ZOV_NO_SUCH_MESSAGE);
  EXPECT_EQ(ZovGetEmailLines(kCh, 1, 1, buf, 127), ZOV_BUFFER_TOO_SMALL);
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Lines()[2], "TOP 1 0");  // a negative line count asks for none
  const std::string log = ReadLog();
  const std::size_t entry = log.find("*** ZovGetEmailLines\r\n");
  ASSERT_NE(entry, std::string::npos);
  EXPECT_NE(log.find("[Saving to buffer]\r\n", entry), std::string::npos);
  EXPECT_NE(log.find("[CLOSE]\r\n"), std::string::npos);
}

TEST_F(Session, TopIntoTheTextBlockUnstuffsDotsAtLineStartsOnly) {
  // A line longer than the read buffer arrives in pieces; a piece that begins with a dot is
  // not a line start and is neither unstuffed nor taken for the end.
  const std::string longLine = std::string(8191, 'a') + ".\r\n";
  const std::string longLine2 = std::string(8191, 'b') + "..kept\r\n";
  const std::string answer = "+OK\r\nSubject: top\r\n\r\n..one dot\r\n" + longLine + longLine2 + "...\r\n";
  ScriptedServer s;
  LoginRules(s);
  s.On("TOP", answer + ".\r\n");
  ASSERT_EQ(Connect(s), 0);

  // Only line starts change: "..one dot" loses a dot and "..." becomes "..", which must not be
  // taken for the end line either. Both long lines come through whole, for 16428 bytes in all.
  const std::string expected = "+OK\r\nSubject: top\r\n\r\n.one dot\r\n" + longLine + longLine2 + "..\r\n";
  // With a null buffer the size argument limits the text block instead: 40000 leaves room for
  // everything, while the 1000 of the last call cuts the text to 1000 bytes.
  ASSERT_EQ(ZovGetEmailLines(kCh, 2, 10, nullptr, 40000), static_cast<int>(expected.size()));
  std::string block(40010, '\0');
  ZovDebug(kCh, ZOV_DEBUG_TEXT_BLOCK, block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(std::string(block.c_str()), expected);

  const std::string saved = (dir_ / "top.txt").string();
  EXPECT_EQ(ZovStringParam(kCh, ZOV_SAVE_TEXT_BLOCK, saved.c_str()), static_cast<int>(expected.size()));
  EXPECT_EQ(ReadFile(saved), expected);

  // "*" stands for no buffer as well.
  char star[] = "*";
  EXPECT_EQ(ZovGetEmailLines(kCh, 2, 10, star, 1000), 1000);
}

TEST_F(Session, UidlForOneMessageAndForTheList) {
  std::string list = "+OK unique-id listing follows\r\n";
  for (int i = 1; i <= 12; ++i) list += std::to_string(i) + " QhdPYR:00WBw1Ph7x7-" + std::to_string(i) + "\r\n";
  list += "13 ..dotted-id\r\n";
  ScriptedServer s;
  LoginRules(s);
  // The bare "UIDL" rule would fit a command with a number as well, as the "TOP" rule does, so the
  // two numbered rules are given first.
  s.On("UIDL 3", "+OK 3 QhdPYR:00WBw1Ph7x7").On("UIDL 0", list + ".\r\n").On("UIDL", list + ".\r\n");
  ASSERT_EQ(Connect(s), 0);

  char buf[1024];
  std::memset(buf, '#', sizeof buf);
  const char* one = "+OK 3 QhdPYR:00WBw1Ph7x7\r\n";
  EXPECT_EQ(ZovGetEmailUID(kCh, 3, buf, 128), static_cast<int>(std::strlen(one)));
  EXPECT_STREQ(buf, one);

  std::memset(buf, '#', sizeof buf);
  // A negative number asks for the list with a plain "UIDL", whereas 0 is sent as it stands, as
  // "UIDL 0".
  ASSERT_EQ(ZovGetEmailUID(kCh, -1, buf, sizeof buf), static_cast<int>(list.size()));
  EXPECT_EQ(std::string(buf), list);  // doubled dots kept, terminated

  std::memset(buf, '#', sizeof buf);
  // 127 characters and the terminator fill the 128 bytes. ZovGetEmailLines adds no terminator and
  // so returns 128 for a buffer of the same size.
  EXPECT_EQ(ZovGetEmailUID(kCh, 0, buf, 128), 127);  // cut to size - 1
  EXPECT_EQ(std::string(buf), list.substr(0, 127));

  EXPECT_EQ(ZovGetEmailUID(kCh, 1, nullptr, 128), ZOV_NULL_BUFFER);
  EXPECT_EQ(ZovGetEmailUID(kCh, 1, buf, 127), ZOV_BUFFER_TOO_SMALL);
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Lines()[2], "UIDL 3");
  EXPECT_EQ(s.Lines()[3], "UIDL");
  EXPECT_EQ(s.Lines()[4], "UIDL 0");
}

TEST_F(Session, TopAndUidlListThatEndEarlyFail) {
  // Bounds the wait in the third block, where the server stays connected but silent after its one
  // line.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 300);
  {
    ScriptedServer s;
    LoginRules(s);
    s.OnClose("TOP", "+OK\r\nSubject: cut\r\n");
    ASSERT_EQ(Connect(s), 0);
    char buf[256];
    EXPECT_EQ(ZovGetEmailLines(kCh, 1, 0, buf, sizeof buf), ZOV_SOCK_CLOSED);
    ZovAbort(kCh);
  }
  {
    ScriptedServer s;
    LoginRules(s);
    s.OnClose("UIDL", "+OK\r\n1 abc\r\n");
    ASSERT_EQ(Connect(s), 0);
    char buf[256];
    EXPECT_EQ(ZovGetEmailUID(kCh, -1, buf, sizeof buf), ZOV_SOCK_CLOSED);
    ZovAbort(kCh);
  }
  {
    ScriptedServer s;
    LoginRules(s);
    s.On("TOP", "-ERR no such message");  // the "." line never comes
    ASSERT_EQ(Connect(s), 0);
    char buf[256];
    // The "-ERR" line does not end the call as a refusal; it goes on waiting for the "." line and
    // runs into the time-out.
    EXPECT_EQ(ZovGetEmailLines(kCh, 9, 0, buf, sizeof buf), ZOV_SOCK_TIMEOUT);
  }
}

TEST_F(Session, HostDrivenQueries) {
  ScriptedServer s;
  LoginRules(s);
  s.On("STAT", "+OK 7 999").On("LIST", "+OK 2 321");
  ASSERT_EQ(Connect(s), 0);
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  // With auto-call off, 0 means that the query is queued, not that the mailbox is empty. The count
  // is read from statistic 17 once HostDrive has run, and the size further down from statistic 18.
  EXPECT_EQ(ZovGetEmailCount(kCh), 0);
  EXPECT_EQ(Ch().NextState, 307);
  EXPECT_EQ(HostDrive(), 0);
  EXPECT_EQ(ZovStatistics(kCh, 17), 7);
  EXPECT_EQ(ZovGetEmailSize(kCh, 2), 0);
  EXPECT_EQ(HostDrive(), 0);
  EXPECT_EQ(ZovStatistics(kCh, 18), 321);
}

}  // namespace
