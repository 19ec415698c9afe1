// The pipelined envelope: MAIL FROM and every RCPT TO (and DATA when a refusal does not end
// the send) leave together when the host asks for it and the server offers PIPELINING; the
// replies are decided as one by one. Against the scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

using zov::test::ScriptedServer;

constexpr int kCh = 0;

// Every line of `part`, in its order, among the lines of `whole`.
bool InOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t at = 0;
  for (const std::string& line : whole)
    if (at < part.size() && line == part[at]) ++at;
  return at == part.size();
}
const char* kEhloPipelining = "250-test\r\n250-SIZE 1000000\r\n250 PIPELINING";

class Pipelining : public ::testing::Test {
 protected:
  void SetUp() override {
    zov::os::Hooks() = zov::os::Defaults();
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 3000);
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovIntegerParam(kCh, ZOV_PIPELINING, 1);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    logPath_ = ::testing::TempDir() + "zov_pipe_" + info->name() + ".log";
    ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str()), 0);
  }
  void TearDown() override {
    ZovAbort(kCh);
    ZovRelease();
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 60000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 60000);
    std::remove(logPath_.c_str());
  }
  // The export's result, driven to the end by the host when AutoCall is off.
  static std::int32_t Drive(std::int32_t first, bool autoCall) {
    if (autoCall) return first;
    std::int32_t r = first == 0 ? 1 : first;
    while (r > 0) r = ZovDriver(kCh);
    return r;
  }
  std::int32_t Connect(ScriptedServer& s, bool autoCall = true) {
    s.Start();
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, autoCall ? 1 : 0);
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, s.port());
    return Drive(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), autoCall);
  }
  std::int32_t Send(const char* to, bool autoCall = true) {
    return Drive(ZovSendEmail(kCh, to, nullptr, nullptr, "s", "hello", nullptr), autoCall);
  }
  std::string Log() const {
    std::ifstream in(logPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The trace lines of one direction ("S: " or "R: "), in order.
  std::vector<std::string> Trace(const std::string& tag) const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(tag, 0) == 0) lines.push_back(line);
    return lines;
  }
  static std::string LastReply() {
    char text[300] = {};
    ZovDebug(kCh, ZOV_DEBUG_LAST_REPLY, text, sizeof text);
    return text;
  }

  std::string logPath_;
};

// The server reads up to DATA and answers nothing before: a client that waited for a reply
// after any command would never send the rest.
TEST_F(Pipelining, CommandsLeaveTogetherBeforeAnyReply) {
  for (const int continueOnReject : {1, 0}) {
    SCOPED_TRACE(continueOnReject);
    ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, continueOnReject);
    const std::string last = continueOnReject ? "DATA\r\n" : "RCPT TO:<b@x>\r\n";
    ScriptedServer s;
    s.SetTimeout(2000);
    s.SendLine("220 ready").ExpectLine("EHLO").SendLine(kEhloPipelining);
    s.ReadBytesUntil(last).Send(continueOnReject ? "250 sender\r\n250 a\r\n250 b\r\n354 go\r\n"
                                                 : "250 sender\r\n250 a\r\n250 b\r\n");
    if (!continueOnReject) s.ExpectLine("DATA").SendLine("354 go");
    s.ReadBytesUntil("\r\n.\r\n").SendLine("250 queued").ExpectLine("QUIT").SendLine("221 bye");
    ASSERT_EQ(Connect(s), 0);
    EXPECT_EQ(Send("<a@x>;<b@x>"), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    ASSERT_TRUE(s.Wait(3000));
    EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
    ASSERT_EQ(s.DataBlocks().size(), 2u);
    EXPECT_EQ(s.DataBlocks()[0], "MAIL FROM:<me@example.org>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@x>\r\n" +
                                     std::string(continueOnReject ? "DATA\r\n" : ""));
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 2);
  }
}

// Without PIPELINING in the EHLO reply (or without the parameter) each command waits for its
// reply: in the trace every command is followed by its reply before the next one goes.
TEST_F(Pipelining, OneCommandPerReplyUnlessBothSidesWantIt) {
  struct Case {
    const char* ehlo;
    int parameter;
  };
  for (const Case c : {Case{"250-test\r\n250 SIZE 1000", 1}, Case{kEhloPipelining, 0}}) {
    SCOPED_TRACE(c.ehlo);
    ZovIntegerParam(kCh, ZOV_PIPELINING, c.parameter);
    ScriptedServer s;
    s.Greet("220 ready").On("EHLO", c.ehlo).On("MAIL", "250 ok").On("RCPT", "250 ok").On("DATA", "354 go");
    ASSERT_EQ(Connect(s), 0);
    EXPECT_EQ(Send("<a@x>;<b@x>"), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    ASSERT_TRUE(s.Wait(3000));
    const std::string log = Log();
    const auto mail = log.find("S: MAIL FROM:<me@example.org>\r\n");
    const auto rcpt1 = log.find("S: RCPT TO:<a@x>\r\n");
    const auto rcpt2 = log.find("S: RCPT TO:<b@x>\r\n");
    ASSERT_NE(rcpt2, std::string::npos) << log;
    EXPECT_NE(log.substr(mail, rcpt1 - mail).find("R: 250 ok"), std::string::npos);
    EXPECT_NE(log.substr(rcpt1, rcpt2 - rcpt1).find("R: 250 ok"), std::string::npos);
    ZovClose(kCh);
  }
}

// The texts with every "Date: ..." line's value left out.
std::vector<std::string> WithoutDate(std::vector<std::string> texts) {
  for (std::string& t : texts) {
    for (std::size_t at = t.find("Date: "); at != std::string::npos; at = t.find("Date: ", at + 6)) {
      const std::size_t end = t.find_first_of("\r\n", at);
      t.replace(at + 6, (end == std::string::npos ? t.size() : end) - (at + 6), "*");
    }
  }
  return texts;
}

// The same envelopes with and without pipelining: the same results, counters, last
// recipient and reply, commands at the server, message data, and trace lines in each
// direction. Driven automatically and by the host.
TEST_F(Pipelining, ResultsEqualTheUnpipelinedSession) {
  struct Case {
    const char* name;
    int continueOnReject;
    const char* mailReply;
    const char* rcptReply;  // to <r@x>; every other recipient is taken
    const char* to;
    int result;
    bool sameCommands;  // false: pipelined, commands went out that one by one never would
  };
  const Case cases[] = {
      {"all taken", 0, "250 ok", "250 ok", "<a@x>;<r@x>;<b@x>", 0, true},
      {"all taken, ContinueOnReject", 1, "250 ok", "250 ok", "<a@x>;<r@x>;<b@x>", 0, true},
      {"last one refused, ContinueOnReject", 1, "250 ok", "550 no", "<a@x>;<b@x>;<r@x>", 0, true},
      {"last one refused", 0, "250 ok", "550 no such user", "<a@x>;<b@x>;<r@x>", ZOV_SMTP_ERROR, true},
      {"entry without bracket", 0, "250 ok", "250 ok", "<a@x>;b@x", ZOV_EMPTY_ADDRESS, true},
      {"refusal ends the send", 0, "250 ok", "550 no such user", "<a@x>;<r@x>;<b@x>", ZOV_SMTP_ERROR, false},
      {"sender refused", 0, "553 not you", "250 ok", "<a@x>;<b@x>", ZOV_SMTP_ERROR, false},
      {"sender refused, ContinueOnReject", 1, "553 not you", "250 ok", "<a@x>;<b@x>", ZOV_SMTP_ERROR, false},
      {"only one, refused, ContinueOnReject", 1, "250 ok", "550 no", "<r@x>", 0, false},
      {"relaying refused, ContinueOnReject", 1, "250 ok", "550 relaying denied", "<r@x>;<a@x>", ZOV_SMTP_ERROR, false},
  };
  for (const bool autoCall : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (autoCall ? ", automatic" : ", by the host"));
      ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, c.continueOnReject);
      struct Run {
        std::int32_t result;
        std::int32_t accepted;
        std::string lastRecipient, lastReply;
        std::vector<std::string> lines, data, sent, received;
      } runs[2];
      for (int pipelined = 0; pipelined < 2; ++pipelined) {
        ZovIntegerParam(kCh, ZOV_PIPELINING, pipelined);
        ZovStringParam(kCh, ZOV_LOG_FILE, logPath_.c_str());
        ScriptedServer s;
        s.Greet("220 ready").On("EHLO", kEhloPipelining).On("MAIL", c.mailReply)
            .On("RCPT TO:<r@x>", c.rcptReply).On("RCPT", "250 ok").On("DATA", "354 go")
            .On("RSET", "250 reset");
        ASSERT_EQ(Connect(s, autoCall), 0);
        Run& run = runs[pipelined];
        run.result = Send(c.to, autoCall);
        run.accepted = ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT);
        char text[64] = {};
        ZovDebug(kCh, ZOV_DEBUG_LAST_RECIPIENT, text, sizeof text);
        run.lastRecipient = text;
        run.lastReply = LastReply();
        Drive(ZovClose(kCh), autoCall);
        ASSERT_TRUE(s.Wait(3000));
        run.lines = s.Lines();
        run.data = s.DataBlocks();
        run.sent = Trace("S: ");
        run.received = Trace("R: ");
        ZovAbort(kCh);
      }
      EXPECT_EQ(runs[0].result, c.result);
      EXPECT_EQ(runs[1].result, runs[0].result);
      EXPECT_EQ(runs[1].accepted, runs[0].accepted);
      EXPECT_EQ(runs[1].lastRecipient, runs[0].lastRecipient);
      EXPECT_EQ(runs[1].lastReply, runs[0].lastReply);
      if (c.sameCommands) {
        // The two runs may fall in different seconds: their Date lines are not compared.
        EXPECT_EQ(WithoutDate(runs[1].data), WithoutDate(runs[0].data));
        EXPECT_EQ(runs[1].lines, runs[0].lines);
        EXPECT_EQ(WithoutDate(runs[1].sent), WithoutDate(runs[0].sent));
        EXPECT_EQ(runs[1].received, runs[0].received);
      } else {
        // A refusal ends the envelope one by one; pipelined, the commands after it had gone
        // already and only their replies are read. No message text reaches the server (a
        // data phase opened after a failure ends with the connection, before any QUIT).
        std::vector<std::string> commands = runs[0].lines;
        if (!commands.empty() && commands.back() == "QUIT") commands.pop_back();
        EXPECT_TRUE(InOrderWithin(commands, runs[1].lines));
        for (const std::string& block : runs[1].data) EXPECT_EQ(block.find("hello"), std::string::npos);
      }
    }
  }
}

// With ContinueOnReject a refusal in the middle ends nothing: the recipients after it went
// out with the envelope, and every one the server takes is counted, as it gets the message.
TEST_F(Pipelining, RefusalInTheMiddleCountsTheRecipientsAfterIt) {
  ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, 1);
  ScriptedServer s;
  s.Greet("220 ready").On("EHLO", kEhloPipelining).On("MAIL", "250 ok").On("RCPT TO:<r@x>", "550 no")
      .On("RCPT", "250 ok").On("DATA", "354 go");
  ASSERT_EQ(Connect(s), 0);
  EXPECT_EQ(Send("<a@x>;<r@x>;<b@x>"), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 2);
  char text[64] = {};
  ZovDebug(kCh, ZOV_DEBUG_LAST_RECIPIENT, text, sizeof text);
  EXPECT_STREQ(text, "<b@x>");
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait(3000));
  EXPECT_EQ(s.DataBlocks().size(), 1u);
}

// Every recipient refused, DATA already sent: its refusal is read and RSET ends the
// exchange; a server that opens the data phase anyway gets only its end line.
TEST_F(Pipelining, AllRefusedSendsNoMessageText) {
  ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, 1);
  for (const char* dataReply : {"554 no valid recipients", "354 go"}) {
    SCOPED_TRACE(dataReply);
    ScriptedServer s;
    s.Greet("220 ready").On("EHLO", kEhloPipelining).On("MAIL", "250 ok").On("RCPT", "550 no")
        .On("DATA", dataReply).OnDataEnd("554 no recipients").On("RSET", "250 reset");
    ASSERT_EQ(Connect(s), 0);
    EXPECT_EQ(Send("<a@x>;<b@x>"), 0);
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 0);
    ZovClose(kCh);
    ASSERT_TRUE(s.Wait(3000));
    const std::vector<std::string> lines = s.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "RSET");
    if (dataReply[0] == '3') {
      ASSERT_EQ(s.DataBlocks().size(), 1u);
      EXPECT_EQ(s.DataBlocks()[0], ".\r\n");
    } else {
      EXPECT_TRUE(s.DataBlocks().empty());
    }
  }
}

// Servers that break the count or the connection: every fault ends the send with its code,
// nothing hangs, and no message text goes out where the server did not ask for it.
TEST_F(Pipelining, ServersThatAnswerOutOfCount) {
  struct Case {
    const char* name;
    int continueOnReject;
    std::string replies;  // sent once the whole envelope has arrived
    bool closeAfter;
    std::int32_t result;
  };
  const std::string room(9000, 'x');
  const Case cases[] = {
      {"fewer replies than commands", 0, "250 sender\r\n250 a\r\n", false, ZOV_SOCK_TIMEOUT},
      {"more replies than commands", 0, "250 sender\r\n250 a\r\n250 b\r\n250 surplus\r\n", false, ZOV_SMTP_ERROR},
      {"closed after the RCPT replies", 1, "250 sender\r\n250 a\r\n250 b\r\n", true, ZOV_SOCK_CLOSED},
      {"reply larger than the room", 0, "250 sender\r\n250-" + room + "\r\n250 b\r\n", false, ZOV_RESPONSE_OVERFLOW},
  };
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZovIntegerParam(kCh, ZOV_TOLERATE_REFUSAL, c.continueOnReject);
    ScriptedServer s;
    s.SetTimeout(2000);
    s.SendLine("220 ready").ExpectLine("EHLO").SendLine(kEhloPipelining);
    s.ReadBytesUntil(c.continueOnReject ? "DATA\r\n" : "RCPT TO:<b@x>\r\n").Send(c.replies);
    if (c.closeAfter) s.Close(); else s.Pause(700);
    ASSERT_EQ(Connect(s), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send("<a@x>;<b@x>"), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    ZovAbort(kCh);
    s.Stop();
    EXPECT_EQ(s.Received().find("Subject:"), std::string::npos) << "message text was sent";
    if (c.result == ZOV_SMTP_ERROR) EXPECT_EQ(LastReply(), "250 surplus\r\n");
  }
}

// Multi-line replies that arrive in small pieces are put together before they are decided.
TEST_F(Pipelining, MultiLineRepliesInPieces) {
  ScriptedServer s;
  s.SendLine("220 ready").ExpectLine("EHLO").SendLine(kEhloPipelining);
  s.ReadBytesUntil("RCPT TO:<b@x>\r\n")
      .SendSlowly("250-sender\r\n250 ok\r\n250-a is\r\n250-known\r\n250 here\r\n250 b\r\n", 3, 2);
  s.ExpectLine("DATA").SendLine("354 go").ReadBytesUntil("\r\n.\r\n").SendLine("250 queued");
  s.ExpectLine("QUIT").SendLine("221 bye");
  ASSERT_EQ(Connect(s), 0);
  EXPECT_EQ(Send("<a@x>;<b@x>"), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ACCEPTED_COUNT), 2);
  EXPECT_EQ(ZovClose(kCh), 0);
  ASSERT_TRUE(s.Wait(3000));
  EXPECT_TRUE(s.Errors().empty()) << s.Errors().front();
}

}  // namespace
