// The driver against the scripted server on 127.0.0.1: the connect sequence and its
// failures, the reply readers through the raw-command states, QUIT through ZovClose, the
// host-driven mode, the trace in the log and the secret sends.
#include <regex>
#include <string>
#include <vector>

#include "codec/text.h"
#include "driver_fixture.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "scripted_server.h"

namespace {

using drivertest::DriverFixture;
using zov::test::ScriptedServer;

std::string ErrorText(int code) {
  char buf[512] = {};
  ZovErrorText(0, code, buf, sizeof buf);
  return buf;
}

int ResolveFails(const char*, zov::os::Address*, int, int*) { return 11001; }

class Net : public DriverFixture {
 protected:
  // Runs the connect sequence to the server and ends idle (0) or with the failure. The
  // settle wait after the connect call is cut short so the tests stay quick; HostDriven
  // below keeps it.
  std::int32_t Connect(std::uint16_t port, const char* host = "127.0.0.1") {
    zov::StartConnectForTest(Ch(), host, port, 0);
    std::int32_t r = 1;
    for (int i = 0; r > 0 && i < 100000; ++i) {
      if (Ch().NextState == 106) Ch().NextTime = 0;
      r = zov::DriverStep(Ch());
    }
    return r;
  }
  std::int32_t ConnectTo(ScriptedServer& s) {
    s.Start();
    return Connect(static_cast<std::uint16_t>(s.port()));
  }
  static int OpenVSockets() {
    int n = 0;
    for (int i = 0; i < zov::kVSocketCount; ++i) n += zov::SockQuery(i, zov::VS_GET_OPEN) == 1;
    return n;
  }
};

TEST_F(Net, ConnectRefused) {
  ScriptedServer s;  // bound but never listening: the connect is refused
  EXPECT_EQ(Connect(static_cast<std::uint16_t>(s.port())), ZOV_CONNECT_ERROR);
  EXPECT_EQ(Ch().SockCode, -10061);
  EXPECT_EQ(Ch().NextState, 0);
  EXPECT_EQ(ErrorText(Ch().SockCode), "Connection refused by remote host.");
  EXPECT_EQ(ErrorText(ZOV_CONNECT_ERROR).rfind("Error attempting to connect.", 0), 0u);
}

TEST_F(Net, ServerNameNotFound) {
  zov::os::Hooks().resolve = &ResolveFails;
  EXPECT_EQ(Connect(25, "no-such-host.example"), ZOV_SERVER_NOT_FOUND);
  EXPECT_EQ(Ch().SockCode, zov::VS_HOST_NOT_FOUND);
  zov::os::Hooks().resolve = zov::os::Defaults().resolve;
  const std::string tooLong(128, 'a');  // refused by the socket layer before any lookup
  EXPECT_EQ(Connect(25, tooLong.c_str()), ZOV_SERVER_NOT_FOUND);
  EXPECT_EQ(Ch().SockCode, zov::VS_NAME_TOO_LONG);
  EXPECT_EQ(ErrorText(ZOV_SERVER_NOT_FOUND), "Cannot find SMTP/POP3 server.");
}

TEST_F(Net, SixtyFifthConnectionCannotCreateASocket) {
  std::vector<int> taken;
  for (int i = 0; i < zov::kVSocketCount; ++i) {
    const int vs = zov::SockCreate();
    ASSERT_GE(vs, 0) << i;
    taken.push_back(vs);
  }
  EXPECT_EQ(Connect(25), ZOV_CANNOT_CREATE_SOCKET);
  EXPECT_EQ(Ch().SockCode, -1);  // the channel held no vSocket
  EXPECT_EQ(Ch().Socket, -1);
  for (int vs : taken) zov::SockClose(vs);
  ScriptedServer s;
  EXPECT_EQ(ConnectTo(s), 0);  // a freed entry serves again
}

TEST_F(Net, ConnectSequenceIsTracedInTheLog) {
  OpenLog();
  ScriptedServer s;
  s.ExpectLine("NOOP").SendLine("250 ok");
  ASSERT_EQ(ConnectTo(s), 0);
  EXPECT_EQ(Ch().Connected, 1);
  Ch().ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), 0);
  const std::string log = ReadLog();
  for (const char* state : {"<101:", "<102:", "<104:", "<105:", "<106:", "<298:", "<299:"}) {
    EXPECT_EQ(Count(log, state), 1) << state << "\n" << log;
  }
  // Each exchange ends with the step that sets NextState 0; the idle step runs only when
  // the driver is called once more.
  EXPECT_EQ(Count(log, "<  0:"), 0);
  EXPECT_EQ(ZovDriver(kCh), 0);
  EXPECT_EQ(Count(ReadLog(), "<  0:"), 1);
  EXPECT_EQ(Count(log, "<103:"), 0);  // 102 does the work of 103 and goes on to 104
  EXPECT_TRUE(std::regex_search(log, std::regex("<101:-?[0-9]+>\r\nvSocket: 0 created\r\n")));
  EXPECT_NE(log.find("LocalHost = '"), std::string::npos);
  EXPECT_NE(log.find("Server = '127.0.0.1'\r\n"), std::string::npos);
  EXPECT_NE(log.find("ServerIP = 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(log.find("vs: LogHandle = "), std::string::npos);  // the trace handed over
  EXPECT_NE(log.find("S: NOOP\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("250 ok\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("*** ZovCommand\r\n"), std::string::npos);
}

TEST_F(Net, NewConnectionGivesBackTheVSocketStillHeld) {
  OpenLog();
  const int old = zov::SockCreate();
  ASSERT_GE(old, 0);
  Ch().Socket = old;
  ScriptedServer s;
  ASSERT_EQ(ConnectTo(s), 0);
  EXPECT_EQ(OpenVSockets(), 1);
  EXPECT_NE(ReadLog().find("vSocket: " + std::to_string(old) + " closed\r\n"), std::string::npos);
}

// SMTP replies read through the raw command, one connection, one command per case.
TEST_F(Net, SmtpRepliesOfEveryShape) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t chunk;  // 0: sent at once; else in pieces of this size, 15 ms apart
    std::int32_t result;
    std::int32_t code;
    const char* last;
  };
  const Case cases[] = {
      {"multi-line", "250-first\r\n250-second\r\n250 third\r\n", 0, 0, 250, "250 third\r\n"},
      {"only the first code counts", "354-go ahead\r\n550 but no\r\n", 0, 0, 354, "550 but no\r\n"},
      {"error code", "550 no such user\r\n", 0, ZOV_SMTP_ERROR, 550, "550 no such user\r\n"},
      {"code alone", "221\r\n", 0, 0, 221, "221\r\n"},
      {"in pieces", "250-a\r\n250 b\r\n", 3, 0, 250, "250 b\r\n"},
      {"code split across pieces", "550 bad\r\n", 1, ZOV_SMTP_ERROR, 550, "550 bad\r\n"},
      {"continuation mark in its own piece", "250-x\r\n250 y\r\n", 4, 0, 250, "250 y\r\n"},
  };
  ScriptedServer s;
  int n = 0;
  for (const Case& c : cases) {
    s.ExpectLine("C" + std::to_string(n++));
    if (c.chunk == 0) s.Send(c.reply);
    else s.SendSlowly(c.reply, c.chunk, 15);
  }
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'S';
  n = 0;
  for (const Case& c : cases) {
    const std::string cmd = "C" + std::to_string(n++);
    EXPECT_EQ(ZovCommand(kCh, cmd.c_str()), c.result) << c.name;
    EXPECT_EQ(Ch().ReplyCode, c.code) << c.name;
    EXPECT_STREQ(Ch().LastReply, c.last) << c.name;
    EXPECT_EQ(Ch().NextState, 0) << c.name;
    if (c.result == ZOV_SMTP_ERROR) {
      EXPECT_EQ(ErrorText(ZOV_SMTP_ERROR), std::string("SMTP returned error. ") + c.reply) << c.name;
    }
  }
  EXPECT_TRUE(s.Wait(3000));
  EXPECT_TRUE(s.Errors().empty()) << s.Errors()[0];
}

TEST_F(Net, SmtpReplyLargerThanTheBufferOverflows) {
  std::string big;
  for (int i = 0; i < 100; ++i) big += "250-" + std::string(95, 'x') + "\r\n";  // 10100 bytes
  big += "250 end\r\n";
  ScriptedServer s;
  s.ExpectLine("EHLO").Send(big);
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "EHLO"), ZOV_RESPONSE_OVERFLOW);
  EXPECT_EQ(Ch().ReplyCode, 250);
}

TEST_F(Net, PeerClosingBeforeTheReplyIsCompleteIsAnError) {
  for (const char* before : {"", "250-partial\r\n", "250 no line end"}) {
    ScriptedServer s;
    s.ExpectLine("NOOP").Send(before).Close();
    ASSERT_EQ(ConnectTo(s), 0);
    Ch().ChannelMode = 'S';
    EXPECT_EQ(ZovCommand(kCh, "NOOP"), ZOV_SOCK_CLOSED) << before;
    EXPECT_EQ(Ch().NextState, 0);
    ZovAbort(kCh);
  }
  EXPECT_EQ(ErrorText(ZOV_SOCK_CLOSED), "vSock has been closed.");
}

TEST_F(Net, SmtpReplyThatNeverEndsTimesOut) {
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 300);
  ScriptedServer s;
  s.ExpectLine("NOOP").Send("250-first line\r\n").Pause(3000);
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), ZOV_SOCK_TIMEOUT);
  s.Stop();
}

TEST_F(Net, Pop3Replies) {
  ScriptedServer s;
  s.ExpectLine("NOOP").SendLine("+OK fine").ExpectLine("XYZ").SendLine("-ERR nope");
  s.ExpectLine("LAST").Close();
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'P';
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), 0);
  EXPECT_EQ(Ch().ReplyCode, 100);
  EXPECT_STREQ(Ch().LastReply, "+OK fine\r\n");
  EXPECT_EQ(ZovCommand(kCh, "XYZ"), ZOV_POP3_ERROR);
  EXPECT_EQ(Ch().ReplyCode, 500);
  EXPECT_STREQ(Ch().LastReply, "-ERR nope\r\n");
  EXPECT_EQ(ErrorText(ZOV_POP3_ERROR), "POP3 returned error. -ERR nope\r\n");
  EXPECT_EQ(ZovCommand(kCh, "LAST"), ZOV_SOCK_CLOSED);
  EXPECT_EQ(Ch().TimeLimit, 0u);  // the POP3 reader keeps its own time
}

TEST_F(Net, CommandSendsAtMost32Characters) {
  ScriptedServer s;
  s.ExpectLine().SendLine("250 ok");
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "NOOP 6789012345678901234567890123456789"), 0);
  ASSERT_TRUE(s.Wait(3000));
  ASSERT_EQ(s.Lines().size(), 1u);
  EXPECT_EQ(s.Lines()[0], "NOOP 678901234567890123456789012");
}

TEST_F(Net, CloseSendsQuitAndTakesAClosedConnectionAsTheEnd) {
  struct Case { char mode; std::string answer; std::int32_t result; };
  const Case cases[] = {
      {'S', "", 0},                          // the server just closes
      {'S', "221 bye\r\nleft over\r\n", 0},  // what follows the reply is drained
      {'P', "+OK bye\r\n", 0},
      {'P', "", 0},
      {'P', "-ERR not now\r\n", ZOV_POP3_ERROR},  // a refusal is reported; the close still happens
  };
  for (const Case& c : cases) {
    ScriptedServer s;
    s.ExpectLine("QUIT").Send(c.answer).Close();
    ASSERT_EQ(ConnectTo(s), 0);
    Ch().ChannelMode = c.mode;
    ASSERT_NE(zov::AllocAndCopy(kCh, 1, "a text of the session"), nullptr);
    EXPECT_EQ(ZovClose(kCh), c.result) << c.mode << c.answer;
    EXPECT_EQ(Ch().Socket, -1);
    EXPECT_EQ(Ch().ChannelMode, 0);
    EXPECT_EQ(zov::MemorySize(zov::SlotOf(kCh, 1)), 0);  // the session's texts are freed
    EXPECT_EQ(OpenVSockets(), 0);
    EXPECT_TRUE(s.Wait(3000));
    EXPECT_TRUE(s.Errors().empty());
  }
}

TEST_F(Net, CloseHostDrivenLeavesQuitToTheHost) {
  ScriptedServer s;
  s.ExpectLine("QUIT").SendLine("221 bye").Close();
  ASSERT_EQ(ConnectTo(s), 0);
  Ch().ChannelMode = 'S';
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(ZovClose(kCh), 0);
  EXPECT_EQ(Ch().NextState, 258);
  EXPECT_EQ(Ch().Connected, 1);
  EXPECT_EQ(HostDrive(), 0);
  EXPECT_EQ(Ch().ReplyCode, 221);
  // The connection and the session stay until the host ends them.
  EXPECT_EQ(Ch().ChannelMode, 'S');
  EXPECT_GE(Ch().Socket, 0);
  EXPECT_EQ(ZovAbort(kCh), 1);
  EXPECT_EQ(Ch().Socket, -1);
  EXPECT_EQ(Ch().AutoCall, 1);
  EXPECT_EQ(OpenVSockets(), 0);
}

TEST_F(Net, HostDrivenExchange) {
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 300);
  ScriptedServer s;
  s.ExpectLine("NOOP").SendLine("250 ok").ExpectLine("WAIT").Silence();
  s.Start();
  OpenLog();
  zov::StartConnectForTest(Ch(), "127.0.0.1", static_cast<std::uint16_t>(s.port()), 0);
  int tooEarly = 0;
  EXPECT_EQ(HostDrive(&tooEarly), 0);  // the whole connect, with its settle wait
  EXPECT_GT(tooEarly, 0);
  Ch().ChannelMode = 'S';
  EXPECT_EQ(ZovCommand(kCh, "NOOP"), 0);
  EXPECT_EQ(Ch().NextState, 298);
  EXPECT_EQ(HostDrive(), 0);
  EXPECT_EQ(Ch().ReplyCode, 250);
  // A server that never answers: the reply state runs again until the deadline passes.
  EXPECT_EQ(ZovCommand(kCh, "WAIT"), 0);
  EXPECT_EQ(HostDrive(), ZOV_SOCK_TIMEOUT);
  EXPECT_EQ(Ch().NextState, 0);
  EXPECT_EQ(ZovDriver(kCh), ZOV_SOCK_TIMEOUT);  // and so does every later call
  EXPECT_GE(Count(ReadLog(), "LyxCode=-8"), 2);
  s.Stop();
}

// After the connect call the next step waits the step delay plus a settle margin of 500 ms;
// a host that sets the step delay to 0 asks for no pacing, and the margin goes with it.
TEST_F(Net, ConnectSettleMarginFollowsTheStepDelay) {
  struct Case {
    std::int32_t stepDelay;
    std::int32_t wait;
  };
  for (const Case c : {Case{25, 525}, Case{0, 0}}) {
    SCOPED_TRACE(c.stepDelay);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, c.stepDelay);
    ScriptedServer s;
    s.Pause(200);
    s.Start();
    zov::StartConnectForTest(Ch(), "127.0.0.1", static_cast<std::uint16_t>(s.port()), 0);
    for (int i = 0; i < 10 && Ch().NextState != 106; ++i) {
      ASSERT_GT(zov::DriverStep(Ch()), 0);
    }
    ASSERT_EQ(Ch().NextState, 106);
    const auto left = static_cast<std::int32_t>(Ch().NextTime - zov::os::TickMs());
    EXPECT_LE(left, c.wait);
    EXPECT_GE(left + 5, c.wait);
    ZovAbort(kCh);
    s.Stop();
  }
  ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
}

TEST_F(Net, SecretSendsAreMaskedInTheLog) {
  OpenLog();
  ScriptedServer s;
  s.ExpectLine("PASS hunter2").ExpectLine("AUTH PLAIN AGJvYgBodW50ZXIy").ExpectLine("aHVudGVyMg==");
  ASSERT_EQ(ConnectTo(s), 0);
  auto& ch = Ch();
  zov::CopyText(ch.SendBuffer, "PASS hunter2", 100);
  EXPECT_EQ(zov::SendSecretLine(ch, "PASS ****", ZOV_SOCK_READ_ERROR), 0);
  const char plain[] = "AUTH PLAIN AGJvYgBodW50ZXIy\r\n";
  EXPECT_EQ(zov::SendSecretData(ch, plain, sizeof plain - 1, "AUTH PLAIN ****", -52), 0);
  const char login[] = "aHVudGVyMg==\r\n";
  EXPECT_EQ(zov::SendSecretData(ch, login, sizeof login - 1, "****", -52), 0);
  ASSERT_TRUE(s.Wait(3000));
  EXPECT_TRUE(s.Errors().empty()) << s.Errors()[0];
  const std::string log = ReadLog();
  EXPECT_NE(log.find("S: PASS ****\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("S: AUTH PLAIN ****\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("S: ****\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("AGJvYg"), std::string::npos) << log;
  EXPECT_EQ(log.find("aHVudGVyMg"), std::string::npos) << log;
}

TEST_F(Net, FailedSendGoesThroughTheFailureExit) {
  ScriptedServer s;
  ASSERT_EQ(ConnectTo(s), 0);
  auto& ch = Ch();
  zov::SockClose(ch.Socket);  // the vSocket is gone under the channel
  zov::CopyText(ch.SendBuffer, "NOOP", 10);
  ch.NextState = 298;
  const std::int32_t rc = zov::SendCommandLine(ch, -51);
  EXPECT_EQ(rc, -51);
  EXPECT_LT(ch.SockCode, 0);
  EXPECT_EQ(ch.NextState, 0);
}

}  // namespace
