// tests/unit/scripted/scripted_server_test.cpp -- the scripted test server checked with a plain
// POSIX socket client: exact bytes, recording, pauses, closes, slow sends, timeouts, the rule
// loop, sessions and case files.
#include "scripted_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zov::test {
namespace {

// Milliseconds on the steady clock, so a change of the system time cannot bend a measured gap. A
// single value means nothing; the tests only use differences.
long long Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One string per line, as the text shown with a failed check on recorded errors.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// A blocking loopback client whose reads all give up after a time limit.
class Client {
 public:
  // A failed connect is not asserted here but kept in connected_, because the sessions test
  // expects one once the listener is gone. With sndbuf 0 the system's own send buffer size stays
  // in force.
  explicit Client(int port, int sndbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, so the limit already holds for the first send.
    if (sndbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // May be called more than once: fd_ goes to -1, so a test can close early and the destructor
  // then does nothing. Otherwise the destructor could close a descriptor number already given to
  // another socket.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // For short texts that one send takes whole; a partial send counts as a failure. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return, where SIGPIPE would end the test
  // process. A failed ASSERT leaves only this function, and the calling test goes on.
  void Write(const std::string& s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // One recv: >0 bytes appended to *out, 0 EOF, -1 nothing within ms, -2 error (errno kept).
  int ReadOnce(std::string* out, int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A failed poll gives the same -1 as the time limit.
    if (poll(&p, 1, ms) <= 0) return -1;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // Nothing is called between recv and this return, so errno still holds the cause;
    // ResetAbortsTheConnection reads it.
    if (n < 0) return -2;
    out->append(buf, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  // Reads through the next LF (kept) or returns what came before EOF / the time limit.
  std::string Line(int ms = 3000) {
    // The end time is fixed once, so a server that sends a byte now and then cannot stretch the
    // wait beyond ms.
    long long end = Now() + ms;
    // One recv may bring several lines. If "250-test\r\n250 AUTH LOGIN\r\n" arrives at once, the
    // first call returns "250-test\r\n" and the next is served from pending_ without touching the
    // socket.
    while (pending_.find('\n') == std::string::npos) {
      int left = static_cast<int>(end - Now());
      if (left <= 0 || ReadOnce(&pending_, left) <= 0) break;
    }
    std::size_t lf = pending_.find('\n');
    // Without an LF the whole rest is handed out and removed, so a caller sees an incomplete line
    // by its missing line end.
    std::size_t n = lf == std::string::npos ? pending_.size() : lf + 1;
    std::string line = pending_.substr(0, n);
    pending_.erase(0, n);
    return line;
  }
  // Everything until EOF (true) or the time limit (false).
  bool ReadToEof(std::string* out, int ms = 3000) {
    *out = pending_;
    // Bytes that Line read ahead have just moved to *out; without this hand-over they would be
    // lost to the caller, and without the clear they would be returned twice.
    pending_.clear();
    long long end = Now() + ms;
    for (;;) {
      int left = static_cast<int>(end - Now());
      if (left <= 0) return false;
      int r = ReadOnce(out, left);
      if (r == 0) return true;
      // A reset (-2) gives false just as the time limit does. So a true result proves an orderly
      // close, which CloseKeepsBytesTheClientAlreadySent relies on.
      if (r < 0) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned by Line. A test that calls ReadOnce directly goes past
  // this buffer.
  std::string pending_;
};

TEST(ScriptedServer, SendsExactBytesAndClosesAtScriptEnd) {
  ScriptedServer s;
  // Send passes its text on untouched while SendLine adds CR LF: "partial" and "x" join to
  // "partialx\r\n". No Close step is given, so the EOF the client sees comes from the script
  // running out.
  s.Send("220 a\r\n").Send("partial").SendLine("x");
  s.Start();
  Client c(s.port());
  ASSERT_TRUE(c.connected());
  std::string all;
  EXPECT_TRUE(c.ReadToEof(&all));
  EXPECT_EQ(all, "220 a\r\npartialx\r\n");
  EXPECT_TRUE(s.Wait());
  EXPECT_EQ(s.Sessions(), 1);
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

TEST(ScriptedServer, RecordsLinesAndReportsPrefixMismatch) {
  ScriptedServer s;
  // The argument is a prefix: "EHLO " accepts "EHLO me". ExpectLine with no argument takes
  // whatever line comes. A wrong line is recorded as an error but does not stop the script, so
  // "NOOP" uses up the QUIT step and "last" still reaches the next one.
  s.SendLine("220 hi").ExpectLine("EHLO ").SendLine("250 ok").ExpectLine("QUIT").ExpectLine().Close();
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "220 hi\r\n");
  c.Write("EHLO me\r\n");
  EXPECT_EQ(c.Line(), "250 ok\r\n");
  c.Write("NOOP\r\nlast\n");  // two lines in one write; the second ends in a bare LF
  std::string rest;
  EXPECT_TRUE(c.ReadToEof(&rest));
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO me", "NOOP", "last"}));
  EXPECT_EQ(s.Received(), "EHLO me\r\nNOOP\r\nlast\n");
  std::vector<std::string> errors = s.Errors();
  ASSERT_EQ(errors.size(), 2u) << Joined(errors);
  EXPECT_NE(errors[0].find("\"QUIT\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("\"NOOP\""), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("bare LF"), std::string::npos) << errors[1];
}

TEST(ScriptedServer, PauseDelaysTheNextStep) {
  ScriptedServer s;
  s.SendLine("one").Pause(200).SendLine("two");
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "one\r\n");
  long long t0 = Now();
  EXPECT_EQ(c.Line(), "two\r\n");
  long long gap = Now() - t0;
  // The server's pause may already be running when the client takes t0, so the gap can measure a
  // little under 200 ms. The upper limit is wide to allow for a loaded machine.
  EXPECT_GE(gap, 180);
  EXPECT_LT(gap, 2000);
  EXPECT_TRUE(s.Wait());
}

TEST(ScriptedServer, SendSlowlyDeliversPiecesWithGaps) {
  ScriptedServer s;
  s.SendSlowly("250-first\r\n250 second\r\n", 5, 50);
  s.Start();
  Client c(s.port());
  std::string got;
  std::vector<std::string> pieces;
  long long t0 = Now();
  for (;;) {
    std::string piece;
    // ReadOnce and not Line, because Line would join the pieces and hide where each one ended.
    int r = c.ReadOnce(&piece, 3000);
    if (r <= 0) break;
    pieces.push_back(piece);
    got += piece;
  }
  long long took = Now() - t0;
  EXPECT_EQ(got, "250-first\r\n250 second\r\n");
  // 23 bytes in pieces of 5: 5 pieces with 4 gaps of 50 ms. The client reads before the
  // next piece is due, so its first read sees the first piece alone.
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "250-f");
  EXPECT_GE(took, 4 * 50 - 20);
  EXPECT_TRUE(s.Wait());
}

TEST(ScriptedServer, CloseAfterSendsThenEnds) {
  ScriptedServer s;
  // CloseAfter sends its text before it closes. The SendLine behind it can no longer run and must
  // turn up as an error, while Wait still succeeds.
  s.CloseAfter("421 going away\r\n").SendLine("never sent");
  s.Start();
  Client c(s.port());
  std::string all;
  EXPECT_TRUE(c.ReadToEof(&all));
  EXPECT_EQ(all, "421 going away\r\n");
  ASSERT_TRUE(s.Wait());
  // A step after the server closed is a script fault and says so.
  ASSERT_EQ(s.Errors().size(), 1u) << Joined(s.Errors());
  EXPECT_NE(s.Errors()[0].find("already closed"), std::string::npos);
}

TEST(ScriptedServer, CloseKeepsBytesTheClientAlreadySent) {
  ScriptedServer s;
  // The pause gives the client's line time to arrive before the close. Closing a TCP socket with
  // unread input commonly sends a reset, so the bytes have to be taken in first. They show up in
  // Received but not in Lines, since no step read them as a line.
  s.SendLine("220 hi").Pause(150).Close();
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "220 hi\r\n");
  c.Write("EHLO early\r\n");  // never read by a step, taken in on close
  std::string rest;
  EXPECT_TRUE(c.ReadToEof(&rest));  // a FIN, not a reset
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Received(), "EHLO early\r\n");
  EXPECT_TRUE(s.Lines().empty());
}

TEST(ScriptedServer, ResetAbortsTheConnection) {
  ScriptedServer s;
  s.SendLine("220 hi").Pause(100).Reset();
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "220 hi\r\n");
  std::string rest;
  int r = 0;
  long long end = Now() + 3000;
  // Reads past whatever arrives before the reset; the loop ends at the first result that is not
  // data. An orderly close would leave r at 0 and fail the check below.
  while (Now() < end && (r = c.ReadOnce(&rest, 3000)) > 0) {
  }
  EXPECT_EQ(r, -2);
  // Checked before Wait, as later calls may overwrite errno.
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(s.Wait());
}

TEST(ScriptedServer, ReadBytesUntilCollectsDataThenLinesGoOn) {
  ScriptedServer s;
  // The CR LF that ends "body" is also the start of the end mark, and the block keeps the mark.
  // Reading must stop right behind it: the QUIT that came in the same write belongs to the next
  // step.
  s.ReadBytesUntil("\r\n.\r\n").ExpectLine("QUIT").SendLine("221 bye");
  s.Start();
  Client c(s.port());
  c.Write("Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n");  // data and the next command together
  EXPECT_EQ(c.Line(), "221 bye\r\n");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.DataBlocks(), (std::vector<std::string>{"Subject: x\r\n\r\nbody\r\n.\r\n"}));
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"QUIT"}));
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

TEST(ScriptedServer, SilenceNeverAnswersUntilTheClientCloses) {
  ScriptedServer s;
  s.SendLine("220 hi").Silence();
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "220 hi\r\n");
  c.Write("EHLO me\r\n");
  std::string none;
  // -1 and not 0: the connection is still open, the server just says nothing.
  EXPECT_EQ(c.ReadOnce(&none, 250), -1);  // no answer
  EXPECT_FALSE(s.Finished());
  c.Close();
  ASSERT_TRUE(s.Wait(2000));
  EXPECT_EQ(s.Received(), "EHLO me\r\n");
  EXPECT_TRUE(s.Lines().empty());
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

TEST(ScriptedServer, StopEndsAWaitingScriptQuickly) {
  {  // no client ever connects
    long long t0 = Now();
    {
      // The inner scope runs the destructor while the server still waits for a client, so the time
      // covers ending that wait without a call to Stop.
      ScriptedServer s;
      s.SendLine("220 hi");
      s.Start();
    }
    EXPECT_LT(Now() - t0, 1000);
  }
  ScriptedServer s;
  s.Silence();
  s.Start();
  Client c(s.port());
  // A limit of 0 asks only about the present, and nothing has been sent yet.
  EXPECT_FALSE(s.WaitReceived("x", 0));
  c.Write("x");
  // Makes sure the server has accepted the client and is inside Silence before Stop is called;
  // otherwise Stop might only meet a server still waiting for a connection.
  EXPECT_TRUE(s.WaitReceived("x", 2000));
  long long t0 = Now();
  s.Stop();
  EXPECT_LT(Now() - t0, 1000);
  EXPECT_TRUE(s.Finished());
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
  std::string rest;
  EXPECT_TRUE(c.ReadToEof(&rest));  // Stop closed the connection
}

TEST(ScriptedServer, WaitClientCloseFlagsUnexpectedBytes) {
  struct Case {
    const char* clientSends;
    bool wantError;
  } cases[] = {{"", false}, {"RSET\r\n", true}};
  for (const Case& k : cases) {
    ScriptedServer s;
    s.SendLine("221 bye").WaitClientClose();
    s.Start();
    Client c(s.port());
    EXPECT_EQ(c.Line(), "221 bye\r\n");
    // The empty case sends nothing at all, so the server sees a plain close; the other case puts a
    // command in front of the close and must give one error.
    if (*k.clientSends) c.Write(k.clientSends);
    c.Close();
    ASSERT_TRUE(s.Wait(2000));
    EXPECT_EQ(s.Errors().size(), k.wantError ? 1u : 0u) << Joined(s.Errors());
  }
}

TEST(ScriptedServer, TimeoutsEndBrokenScripts) {
  {  // the client connects but never sends the expected line
    ScriptedServer s;
    // A timeout ends the script, unlike a line with the wrong prefix: "250 never" is not sent and
    // the client reads only EOF. The limit of 1500 ms below shows that the 200 ms set here were
    // used.
    s.SetTimeout(200).ExpectLine("EHLO").SendLine("250 never");
    s.Start();
    Client c(s.port());
    long long t0 = Now();
    ASSERT_TRUE(s.Wait(3000));
    EXPECT_LT(Now() - t0, 1500);
    ASSERT_EQ(s.Errors().size(), 1u) << Joined(s.Errors());
    EXPECT_NE(s.Errors()[0].find("within 200 ms"), std::string::npos) << s.Errors()[0];
    std::string rest;
    EXPECT_TRUE(c.ReadToEof(&rest));
    EXPECT_EQ(rest, "");
  }
  {  // no client at all
    ScriptedServer s;
    s.SetTimeout(150).SendLine("220 hi");
    s.Start();
    ASSERT_TRUE(s.Wait(3000));
    EXPECT_EQ(s.Sessions(), 0);
    ASSERT_EQ(s.Errors().size(), 1u);
    EXPECT_NE(s.Errors()[0].find("no client connected"), std::string::npos);
  }
  {  // a client that closes while a line is expected
    ScriptedServer s;
    s.ExpectLine("EHLO");
    s.Start();
    Client c(s.port());
    // Two bytes without a line end do not make a line. The close that follows must be reported as
    // such, not as a timeout.
    c.Write("EH");
    c.Close();
    ASSERT_TRUE(s.Wait(3000));
    ASSERT_EQ(s.Errors().size(), 1u);
    EXPECT_NE(s.Errors()[0].find("client closed"), std::string::npos) << s.Errors()[0];
  }
}

TEST(ScriptedServer, StopReadingMakesClientSendsBlock) {
  ScriptedServer s;
  s.StopReading(300).ReadBytesUntil("\r\n.\r\n");
  s.Start();
  // With a small send buffer on the client's side, the system cannot swallow much of the 1 MB
  // text, and sending stalls soon after the server stops reading.
  Client c(s.port(), 8192);
  std::string big(1 << 20, 'a');
  big += "\r\n.\r\n";
  // Non-blocking, so a full buffer shows as EAGAIN instead of holding up the test thread. The
  // flags already set are read first and kept.
  fcntl(c.fd(), F_SETFL, fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  bool blocked = false;
  long long t0 = Now();
  while (sent < big.size() && Now() - t0 < 5000) {
    ssize_t n = send(c.fd(), big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    // Only the first stall is checked. Later ones may happen after the 300 ms hold, when the
    // server is reading again and the amount sent says nothing.
    if (!blocked) {
      blocked = true;
      // About 16 KB here with the small receive buffer, about 80 KB without it.
      EXPECT_LT(sent, 48u * 1024u) << "the server took in too much while not reading";
      EXPECT_EQ(s.Received(), "");
    }
    // Waits until there is room again, at most 100 ms at a time, so the loop neither spins nor
    // misses its 5 second limit by much.
    pollfd p{c.fd(), POLLOUT, 0};
    poll(&p, 1, 100);
  }
  EXPECT_TRUE(blocked);
  EXPECT_EQ(sent, big.size());  // reading resumed after the hold
  ASSERT_TRUE(s.Wait(5000));
  ASSERT_EQ(s.DataBlocks().size(), 1u);
  EXPECT_EQ(s.DataBlocks()[0].size(), big.size());
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

// ---- Rule mode ----

TEST(ScriptedServer, RuleModeRunsAnSmtpExchange) {
  ScriptedServer s;
  // No rule is given for QUIT: the rule loop answers it with "221 bye" and closes. A reply without
  // a line end gets CR LF, while the EHLO reply brings its own.
  s.Greet("220 test ready")
      .On("EHLO", "250-test\r\n250 AUTH LOGIN\r\n")
      .On("MAIL FROM:", "250 sender ok")
      .On("RCPT TO:", "250 rcpt ok")
      .On("DATA", "354 go")
      .OnDataEnd("250 queued");
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "220 test ready\r\n");
  c.Write("EHLO me\r\n");
  EXPECT_EQ(c.Line(), "250-test\r\n");
  EXPECT_EQ(c.Line(), "250 AUTH LOGIN\r\n");
  // Pipelined envelope and the message, with a dot-stuffed line kept as sent.
  c.Write("MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nHi\r\n..dot\r\n.\r\n");
  EXPECT_EQ(c.Line(), "250 sender ok\r\n");
  EXPECT_EQ(c.Line(), "250 rcpt ok\r\n");
  EXPECT_EQ(c.Line(), "354 go\r\n");
  EXPECT_EQ(c.Line(), "250 queued\r\n");
  c.Write("QUIT\r\n");
  std::string rest;
  EXPECT_TRUE(c.ReadToEof(&rest));
  EXPECT_EQ(rest, "221 bye\r\n");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"EHLO me", "MAIL FROM:<a@x>", "RCPT TO:<b@y>",
                                                 "DATA", "QUIT"}));
  // The message lines stand only in the data block, not in Lines, and the block includes the final
  // dot line.
  EXPECT_EQ(s.DataBlocks(), (std::vector<std::string>{"Hi\r\n..dot\r\n.\r\n"}));
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

// Each case: rules, the client's lines, the replies the client must see in order.
TEST(ScriptedServer, RuleTable) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*rules)(ScriptedServer&);
    std::vector<std::string> client;
    std::string want;  // everything the client reads until EOF
    std::vector<std::string> blocks;
  };
  const Case cases[] = {
      {"default reply and case-insensitive match",
       [](ScriptedServer& s) { s.On("noop", "250 fine").Default("502 what"); },
       {"NOOP\r\n", "HELP\r\n", "quit\r\n"},
       "250 fine\r\n502 what\r\n221 bye\r\n",
       {}},
      {"first matching rule wins, once-rules are used up",
       [](ScriptedServer& s) {
         // The once-rule serves the first RCPT and is gone. From then on "550 later" stands first
         // and matches each time, so "250 never" is not reached.
         s.OnOnce("RCPT", "250 first").On("RCPT", "550 later").On("RCPT", "250 never");
       },
       {"RCPT TO:<a>\r\n", "RCPT TO:<b>\r\n", "RCPT TO:<c>\r\n", "QUIT\r\n"},
       "250 first\r\n550 later\r\n550 later\r\n221 bye\r\n",
       {}},
      {"dialog answers the following lines whatever they say",
       [](ScriptedServer& s) {
         // The first reply answers AUTH LOGIN itself, the other two the next two lines. The first
         // QUIT is therefore taken as dialog input and gets "235 ok" without closing; NOOP then
         // meets the default reply, and only the second QUIT ends the session.
         s.OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"});
       },
       {"AUTH LOGIN\r\n", "dXNlcg==\r\n", "QUIT\r\n", "NOOP\r\n", "QUIT\r\n"},
       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n500 unrecognized command\r\n221 bye\r\n",
       {}},
      {"closing rule",
       [](ScriptedServer& s) { s.OnClose("RSET", "421 dropping"); },
       {"RSET\r\n"},
       "421 dropping\r\n",
       {}},
      {"own QUIT rule still closes",
       [](ScriptedServer& s) { s.On("QUIT", "+OK bye"); },
       {"QUIT\r\n"},
       "+OK bye\r\n",
       {}},
      {"refused DATA reads no message; empty message; data-end answers in order",
       [](ScriptedServer& s) {
         // After "554 no" the next DATA is read as a command, not as message text. The three
         // accepted messages get "250 one", "552 full" and "552 full": the last data-end reply
         // repeats once the list is used up. An empty message still leaves a block, ".\r\n".
         s.OnOnce("DATA", "554 no").On("DATA", "354 go").OnDataEnd("250 one").OnDataEnd("552 full");
       },
       {"DATA\r\n", "DATA\r\n.\r\n", "DATA\r\nx\r\n.\r\n", "DATA\r\ny\r\n.\r\n", "QUIT\r\n"},
       "554 no\r\n354 go\r\n250 one\r\n354 go\r\n552 full\r\n354 go\r\n552 full\r\n221 bye\r\n",
       {".\r\n", "x\r\n.\r\n", "y\r\n.\r\n"}},
      {"empty reply sends nothing, a reply ending in LF goes as it is",
       [](ScriptedServer& s) { s.On("NOOP", "").On("HELP", "214 a\n214 b\n"); },
       {"NOOP\r\n", "HELP\r\n", "QUIT\r\n"},
       "214 a\n214 b\n221 bye\r\n",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedServer s;
    // Rule mode without a greeting, so the expected text of a case begins with the first reply.
    s.Serve();
    k.rules(s);
    s.Start();
    Client c(s.port());
    std::string all;
    // Everything is sent before anything is read, so replies must follow the order of the lines
    // even when several are already waiting.
    for (const auto& line : k.client) c.Write(line);
    EXPECT_TRUE(c.ReadToEof(&all));
    EXPECT_EQ(all, k.want);
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.DataBlocks(), k.blocks);
    EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
  }
}

TEST(ScriptedServer, ScriptAndRulesCompose) {
  ScriptedServer s;
  s.SendLine("+OK POP3 ready").ExpectLine("CAPA").Send("+OK\r\nUSER\r\n.\r\n");
  // OnLeave answers PASS and then leaves the rule loop, which lets the script go on with the STAT
  // step below.
  s.Serve().On("USER", "+OK").OnLeave("PASS", "+OK logged in");
  s.ExpectLine("STAT").CloseAfter("-ERR dropped\r\n");
  s.Start();
  Client c(s.port());
  EXPECT_EQ(c.Line(), "+OK POP3 ready\r\n");
  c.Write("CAPA\r\n");
  EXPECT_EQ(c.Line(), "+OK\r\n");
  EXPECT_EQ(c.Line(), "USER\r\n");
  EXPECT_EQ(c.Line(), ".\r\n");
  // STAT may already have been received when the rules end. It must pass on to the script and not
  // be dropped with the loop.
  c.Write("USER me\r\nPASS pw\r\nSTAT\r\n");
  std::string rest;
  EXPECT_TRUE(c.ReadToEof(&rest));
  EXPECT_EQ(rest, "+OK\r\n+OK logged in\r\n-ERR dropped\r\n");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"CAPA", "USER me", "PASS pw", "STAT"}));
  EXPECT_TRUE(s.Errors().empty()) << Joined(s.Errors());
}

TEST(ScriptedServer, SessionsPlayInOrderThenTheListenerCloses) {
  ScriptedServer s;
  s.SendLine("220 first").ExpectLine("QUIT").NextSession().Greet("220 second");
  s.Start();
  {
    Client c(s.port());
    EXPECT_EQ(c.Line(), "220 first\r\n");
    c.Write("QUIT\r\n");
    std::string rest;
    EXPECT_TRUE(c.ReadToEof(&rest));
  }
  {
    Client c(s.port());
    EXPECT_EQ(c.Line(), "220 second\r\n");
    c.Write("QUIT\r\n");
    EXPECT_EQ(c.Line(), "221 bye\r\n");
  }
  // Wait comes before the late client, so both sessions are over and the listener is closed when
  // that client tries to connect.
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Sessions(), 2);
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"QUIT", "QUIT"}));
  Client late(s.port());
  EXPECT_FALSE(late.connected());
}

// ---- Case files ----

TEST(ScriptedServer, CaseFilePlaysAndHandsBackHarnessLines) {
  // A bar splits a reply into lines, and quotes allow a blank inside a command pattern. The greet
  // line ends in CR LF and the others in LF; both must parse alike, with no extra CR in the
  // greeting. Keywords the server does not know go to the harness with their text unsplit.
  const std::string text =
      "# rcpt refused\n"
      "greet   220 test ready\r\n"
      "reply   EHLO  250-test|250 SIZE 10240000\n"
      "reply   \"RCPT TO:<bad\"  550 no such user\n"
      "reply   RCPT  250 ok\n"
      "reply   NOOP\n"
      "data-end 250 queued\n"
      "\n"
      "run     SmtpConnect; SendEmail\n"
      "expect-sent   EHLO ... | RCPT TO:<bad@x>\n";
  ScriptedServer s;
  std::vector<CaseDirective> harness;
  std::string error;
  ASSERT_TRUE(ParseCase(text, s, &harness, &error)) << error;
  ASSERT_EQ(harness.size(), 2u);
  // Comment and blank lines count too: "run" is the ninth line of the text.
  EXPECT_EQ(harness[0].line, 9);
  EXPECT_EQ(harness[0].keyword, "run");
  EXPECT_EQ(harness[0].text, "SmtpConnect; SendEmail");
  EXPECT_EQ(harness[1].keyword, "expect-sent");
  EXPECT_EQ(harness[1].text, "EHLO ... | RCPT TO:<bad@x>");
  s.Start();
  Client c(s.port());
  // The quoted pattern stands before the plain RCPT rule, so <bad@x> gets 550 and <good@x> falls
  // through to 250. DATA has no rule here, hence no message is read and the data-end reply stays
  // unused.
  c.Write("EHLO me\r\nRCPT TO:<bad@x>\r\nRCPT TO:<good@x>\r\nNOOP\r\nDATA\r\n");
  EXPECT_EQ(c.Line(), "220 test ready\r\n");
  EXPECT_EQ(c.Line(), "250-test\r\n");
  EXPECT_EQ(c.Line(), "250 SIZE 10240000\r\n");
  EXPECT_EQ(c.Line(), "550 no such user\r\n");
  EXPECT_EQ(c.Line(), "250 ok\r\n");
  EXPECT_EQ(c.Line(), "500 unrecognized command\r\n");  // NOOP got no reply, DATA the default
  c.Write("QUIT\r\n");
  EXPECT_EQ(c.Line(), "221 bye\r\n");
  EXPECT_TRUE(s.Wait());
}

TEST(ScriptedServer, CaseFileScriptStepsAndErrors) {
  {
    ScriptedServer s;
    std::string error;
    // "send late" is valid to the parser; that it follows a close shows only when the script runs.
    ASSERT_TRUE(ParseCase("send 220 a|220 b\npause 50\nclose\nsend late\n", s, nullptr, &error));
    s.Start();
    Client c(s.port());
    std::string all;
    EXPECT_TRUE(c.ReadToEof(&all));
    EXPECT_EQ(all, "220 a\r\n220 b\r\n");
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(s.Errors().size(), 1u);  // "send late" after close
  }
  const struct {
    const char* text;
    const char* where;
  } bad[] = {
      {"greet 220 x\npause soon\n", "line 2"},
      {"pause\n", "line 1"},
      {"close now\n", "line 1"},
      {"reply\n", "line 1"},
      {"\n\nreply \"AUTH LOGIN 334 x\n", "line 3"},
  };
  for (const auto& b : bad) {
    ScriptedServer s;
    std::string error;
    EXPECT_FALSE(ParseCase(b.text, s, nullptr, &error)) << b.text;
    // rfind with position 0 tests for a prefix: the message must begin with the line number.
    EXPECT_EQ(error.rfind(b.where, 0), 0u) << error;
  }
  {
    // The process id keeps test processes that run side by side from sharing the file.
    std::string path = ::testing::TempDir() + "scripted_case_" + std::to_string(getpid()) + ".case";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before LoadCase opens it.
    std::ofstream(path) << "greet +OK ready\nreply QUIT +OK bye\n";
    ScriptedServer s;
    std::string error;
    ASSERT_TRUE(LoadCase(path, s, nullptr, &error)) << error;
    // Removed before Start: the server must play from what it loaded and not go back to the file.
    std::remove(path.c_str());
    s.Start();
    Client c(s.port());
    c.Write("QUIT\r\n");
    std::string all;
    EXPECT_TRUE(c.ReadToEof(&all));
    EXPECT_EQ(all, "+OK ready\r\n+OK bye\r\n");
    EXPECT_FALSE(LoadCase(path + ".missing", s, nullptr, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
  }
}

}  // namespace
}  // namespace zov::test
