/*
 * Checks how ZovGetEmailFile turns a POP3 message into files on disk, from a scripted server and
 * from a stored file. A Retrieve test gives the server its rules, connects, retrieves, and
 * compares the files, the channel record and in places the log or the commands received with what
 * was sent. Much of the expected content is built from the shared message constants through
 * Stuffed and WithoutEndLine, which give the form sent over the connection. Rules have to be in
 * place before Connect, which starts the server, and automatic driving is switched off only after
 * Connect, which switches it on again at its end. Source tests need no server and run on a high
 * channel of a larger attach.
 */
#include <chrono>
#include <thread>
// Retrieval to file against the scripted server and from source files: undecoded storing and
// the raw copy byte for byte, status-line handling, long lines in pieces, transfers that end
// early, the argument checks of ZovGetEmailFile, source mode and the closing of every file.
#include <cstring>
#include <string>
#include <vector>

#include "pop3_fixture.h"

namespace {

using pop3test::ErrorText;
using pop3test::fs::exists;
using pop3test::IsOpen;
using pop3test::Pop3Fixture;
using pop3test::ReadFile;
using pop3test::ScriptedServer;
using pop3test::Stuffed;
using pop3test::WriteFile;

// A line longer than the read buffer: its second piece begins with "." and looks like the
// end of the message, but it is not at a line start.
const std::string kLongDotLine = std::string(8191, 'a') + ".\r\n";
// The same cut with two dots: the second piece begins with "..", so a reader that unstuffs at the
// start of a piece instead of a line would lose one of them.
const std::string kLongDotsLine = std::string(8191, 'b') + "..both dots stay\r\n";

// Stuffing adds one dot to each of the two lines that begin with a dot and leaves the long lines
// alone, because their dots follow 8191 letters. With the "." line the sent form is 5 bytes longer
// than this text.
const std::string kMessage =
    "From: sender@example.org\r\n"
    "To: alice@example.org\r\n"
    "Subject: plain test\r\n"
    "\r\n"
    "+OK this body line looks like a status line\r\n"
    ".a line that began with a dot\r\n"
    "..and one with two\r\n" +
    kLongDotLine + kLongDotsLine + "last line\r\n";

// First message line that begins like a status line (only the real status line may go).
const std::string kPlusOkFirst = "+OK first message line\r\nSubject: x\r\n\r\nbody\r\n";

// Drops the 3 bytes ".\r\n" that Stuffed appends, which gives the expected raw copy. The argument
// must come from Stuffed, so it has at least those 3 bytes; an empty message gives an empty
// result.
std::string WithoutEndLine(const std::string& stuffed) {
  return stuffed.substr(0, stuffed.size() - 3);
}

class Retrieve : public Pop3Fixture {
 protected:
  // A server holding one message, answered to RETR with a status line and the message.
  void ServeMessage(ScriptedServer& s, const std::string& message) {
    LoginRules(s);
    // The status line counts the message before stuffing: kPlusOkFirst has 44 bytes, so "+OK 44
    // octets" is followed by 47 bytes, the message and its "." line.
    s.On("RETR", "+OK " + std::to_string(message.size()) + " octets\r\n" + Stuffed(message));
  }
};

TEST_F(Retrieve, UndecodedStoringKeepsTheMessageByteForByte) {
  for (const std::string& message : {kMessage, kPlusOkFirst}) {
    ScriptedServer s;
    ServeMessage(s, message);
    ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
    // The raw letter is set although undecoded mode ignores it; without it, the check below that
    // Rm.txt is absent would prove nothing.
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
    ASSERT_EQ(Connect(s), 0);
    // The counter is compared as a difference, so bytes counted earlier on the channel do not
    // matter. For kPlusOkFirst it has to grow by 47: 44 message bytes plus the "." line.
    const int writtenBefore = ZovStatistics(kCh, 13);
    ASSERT_EQ(GetFile(1, "m.txt"), 0);
    // As received: dot-stuffing kept, the "." line included, only the status line left out.
    EXPECT_EQ(ReadFile(dir_ / "m.txt"), Stuffed(message));
    EXPECT_EQ(ZovStatistics(kCh, 13) - writtenBefore, static_cast<int>(Stuffed(message).size()));
    EXPECT_FALSE(exists(dir_ / "Rm.txt")) << "no raw copy in undecoded mode";
    EXPECT_EQ(Ch().EmailFile, 0);
    ZovClose(kCh);
    ASSERT_TRUE(s.Wait());
    // Two login commands come first, so index 2 is the first command after the login.
    EXPECT_EQ(s.Lines()[2], "RETR 1");
  }
}

TEST_F(Retrieve, RawCopyHoldsEveryLineAsReceived) {
  OpenLog();
  for (const std::string& message : {kMessage, kPlusOkFirst}) {
    ScriptedServer s;
    ServeMessage(s, message);
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
    ASSERT_EQ(Connect(s), 0);
    // The server's rule is keyed on the verb alone, so number 4 gets the same message as number 1
    // would.
    ASSERT_EQ(GetFile(4, "m.txt"), 0);
    // Unlike the undecoded file, the raw copy leaves out the "." line but keeps the stuffed dots.
    EXPECT_EQ(ReadFile(dir_ / "Rm.txt"), WithoutEndLine(Stuffed(message)));
    EXPECT_EQ(Ch().RawFile, 0);
    // The byte count outlives the file: RawFile is already 0 here, while RawBytes still holds the
    // size, 44 for kPlusOkFirst.
    EXPECT_EQ(Ch().RawBytes, static_cast<int>(WithoutEndLine(Stuffed(message)).size()));
    const std::string log = ReadLog();
    EXPECT_NE(log.find("*** ZovGetEmailFile\r\n"), std::string::npos);
    EXPECT_NE(log.find("Email: Saving email file to '" + (dir_ / "m.txt").string() + "'\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Email: Saving raw file to '" + (dir_ / "Rm.txt").string() + "'\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("[CLOSE]\r\n"), std::string::npos);
    ZovClose(kCh);
  }
}

TEST_F(Retrieve, DecodedMessageKeepsBodyLinesAndUnstuffsAtLineStarts) {
  ScriptedServer s;
  ServeMessage(s, kMessage);
  ASSERT_EQ(Connect(s), 0);
  ASSERT_EQ(GetFile(1, "m.txt"), 0) << Ch().FailedPath;
  const std::string file = ReadFile(dir_ / "m.txt");
  // kMessage has 16582 bytes, so its status line begins "+OK 1", while the body line that must
  // survive begins "+OK t". The search therefore finds only the status line.
  EXPECT_EQ(file.find("+OK 1"), std::string::npos) << "the status line is not stored";
  EXPECT_NE(file.find("\r\n+OK this body line looks like a status line\r\n"), std::string::npos);
  // These two lines arrive as "..a line" and "...and one"; exactly one dot is taken from each.
  EXPECT_NE(file.find("\r\n.a line that began with a dot\r\n..and one with two\r\n"),
            std::string::npos);
  EXPECT_NE(file.find(kLongDotLine), std::string::npos);
  EXPECT_NE(file.find(kLongDotsLine), std::string::npos);
  EXPECT_NE(file.find("last line\r\n"), std::string::npos);
  // Catches a stored end line, and also a line break put in where the long line was cut, since
  // that would leave its final dot alone on a line.
  EXPECT_EQ(file.find("\r\n.\r\n"), std::string::npos);
}

// Both decode modes are run against both ways to stop early: a server that closes the connection
// gives ZOV_SOCK_CLOSED, one that falls silent gives ZOV_SOCK_TIMEOUT. In each case the client has
// a full status line, a header and a body line, but no "." line.
TEST_F(Retrieve, ATransferThatEndsBeforeTheEndLineFails) {
  struct Case {
    int decodeMode;
    bool close;
    int expected;
  };
  const Case cases[] = {{1, true, ZOV_SOCK_CLOSED}, {0, true, ZOV_SOCK_CLOSED},
                        {1, false, ZOV_SOCK_TIMEOUT}, {0, false, ZOV_SOCK_TIMEOUT}};
  // The silent cases wait out this time, so 300 ms replaces the fixture's 3000.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 300);
  for (const Case& c : cases) {
    ScriptedServer s;
    LoginRules(s);
    const std::string partial = "+OK\r\nSubject: cut short\r\n\r\npart of the body\r\n";
    if (c.close) {
      s.OnClose("RETR", partial);
    } else {
      s.On("RETR", partial);
    }
    ZovIntegerParam(kCh, ZOV_DECODE_MODE, c.decodeMode);
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
    ASSERT_EQ(Connect(s), 0);
    EXPECT_EQ(GetFile(1, "m.txt"), c.expected) << c.decodeMode << c.close;
    EXPECT_EQ(Ch().RawFile, 0) << "a failed retrieval closes its raw copy";
    // A zero in the record shows only that the handle was given up; IsOpen looks at the
    // descriptors of the process and would reveal a file left open. In undecoded mode there is no
    // raw copy, so these two checks bear on decode mode 0.
    EXPECT_FALSE(IsOpen(dir_ / "Rm.txt"));
    EXPECT_TRUE(IsOpen(dir_ / "m.txt")) << "the e-mail file stays open until ZovAbort";
    // Needed before the next round, which uses the same channel and file name while m.txt is still
    // open.
    ZovAbort(kCh);
    EXPECT_EQ(Ch().EmailFile, 0);
    EXPECT_FALSE(IsOpen(dir_ / "m.txt"));
  }
}

TEST_F(Retrieve, ArgumentChecksInOrderTouchNothing) {
  ScriptedServer s;
  LoginRules(s);
  ASSERT_EQ(Connect(s), 0);
  const std::string dir = Dir();
  const std::string att = AttDir();
  const std::string missing = (dir_ / "missing").string();
  // With the 257-character name both directories exist, so ZOV_NO_SUCH_PATH comes from the name
  // itself and not from a failed directory lookup.
  const std::string longName(257, 'n');
  const std::string longDir = dir + "/" + std::string(300, 'd');
  struct Case {
    int message;
    const char* name;
    const char* emailDir;
    const char* attachDir;
    int expected;
    const char* failedPath;
  };
  // Early rows leave the later arguments bad as well, so the code returned shows which check runs
  // first. With a missing e-mail directory and a null attachment directory the result is
  // ZOV_MISSING_ATTACH_PATH: both null checks come before either directory is looked up.
  const Case cases[] = {
      {0, nullptr, nullptr, nullptr, ZOV_NO_SUCH_MESSAGE, nullptr},
      {1, nullptr, nullptr, nullptr, ZOV_MISSING_FILENAME, nullptr},
      {1, "sub\\m.txt", nullptr, nullptr, ZOV_PATH_NOT_ALLOWED, nullptr},
      {1, "../m.txt", nullptr, nullptr, ZOV_PATH_NOT_ALLOWED, nullptr},
      {1, "m.txt", nullptr, nullptr, ZOV_MISSING_EMAIL_PATH, nullptr},
      {1, "m.txt", missing.c_str(), nullptr, ZOV_MISSING_ATTACH_PATH, nullptr},
      {1, "m.txt", missing.c_str(), att.c_str(), ZOV_NO_SUCH_PATH, missing.c_str()},
      {1, "m.txt", dir.c_str(), missing.c_str(), ZOV_NO_SUCH_PATH, missing.c_str()},
      {1, "m.txt", longDir.c_str(), att.c_str(), ZOV_NO_SUCH_PATH, nullptr},
      {1, longName.c_str(), dir.c_str(), att.c_str(), ZOV_NO_SUCH_PATH, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZovGetEmailFile(kCh, c.message, c.name, c.emailDir, c.attachDir), c.expected)
        << c.expected;
    // A refused call must leave no request behind: no file name in the record and no state for the
    // driver to continue from.
    EXPECT_EQ(Ch().EmailFileName[0], '\0');
    EXPECT_EQ(Ch().NextState, 0);
    if (c.failedPath != nullptr) {
      EXPECT_EQ(ErrorText(ZOV_NO_SUCH_PATH), std::string("No such path. ") + c.failedPath);
    }
  }
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Received().find("RETR"), std::string::npos);
}

TEST_F(Retrieve, EmailPathWithAndWithoutFinalSlash) {
  ScriptedServer s;
  ServeMessage(s, kPlusOkFirst);
  ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
  ASSERT_EQ(Connect(s), 0);
  const std::string expected = (dir_ / "m.txt").string();
  ASSERT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", Dir().c_str(), AttDir().c_str()), 0);
  EXPECT_EQ(std::string(Ch().EmailPath), expected);
  ASSERT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", (Dir() + "/").c_str(), AttDir().c_str()), 0);
  EXPECT_EQ(std::string(Ch().EmailPath), expected);
  // Both retrievals wrote to the same path, so a single copy of the message shows that the second
  // replaced the first and did not append to it.
  EXPECT_EQ(ReadFile(expected), Stuffed(kPlusOkFirst));
}

TEST_F(Retrieve, FileThatCannotBeCreatedFailsBeforeRetr) {
  ScriptedServer s;
  ServeMessage(s, kMessage);
  ASSERT_EQ(Connect(s), 0);
  // SetUp creates "att" as a directory, so the name passes the argument checks and only opening
  // the file fails.
  EXPECT_EQ(GetFile(1, "att"), ZOV_CANNOT_CREATE_FILE);  // a directory of that name
  // rfind with position 0 can match only at the start of the text, which makes this a prefix
  // check.
  EXPECT_EQ(ErrorText(ZOV_CANNOT_CREATE_FILE).rfind("Cannot create file ", 0), 0u);
  EXPECT_EQ(Ch().EmailFile, 0);
  ZovClose(kCh);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(s.Received().find("RETR"), std::string::npos);
}

TEST_F(Retrieve, HostDrivenRetrieval) {
  ScriptedServer s;
  ServeMessage(s, kMessage);
  ZovIntegerParam(kCh, ZOV_DECODE_MODE, 1);
  ASSERT_EQ(Connect(s), 0);
  // Host-driven from here on: GetFile only sets up the request, returning 0 with state 310 and no
  // file yet, and HostDrive does the work.
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  EXPECT_EQ(GetFile(2, "m.txt"), 0);
  EXPECT_EQ(Ch().NextState, 310);
  EXPECT_FALSE(exists(dir_ / "m.txt"));
  EXPECT_EQ(HostDrive(), 0);
  EXPECT_EQ(ReadFile(dir_ / "m.txt"), Stuffed(kMessage));
}

TEST_F(Retrieve, HostDrivenRetrievalPastItsDeadlineClosesTheRawCopy) {
  ScriptedServer s;
  LoginRules(s);
  s.On("RETR", "+OK\r\nSubject: slow\r\n\r\nfirst body line\r\n");  // and then nothing
  ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
  ASSERT_EQ(Connect(s), 0);
  // Shortened only after Connect, so the login still has the fixture's 3000 ms.
  ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 200);
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  ASSERT_EQ(GetFile(1, "m.txt"), 0);
  const int rawSize = static_cast<int>(std::string("Subject: slow\r\n\r\nfirst body line\r\n").size());
  // Steps the driver until the raw copy is open and holds the 34 bytes after the status line (15 +
  // 2 + 17). The limit of 2000 calls keeps a retrieval that never gets there from hanging the
  // test; the assertion below then reports it.
  for (int i = 0; i < 2000 && (Ch().RawFile == 0 || Ch().RawBytes < rawSize); ++i) ZovDriver(kCh);
  ASSERT_NE(Ch().RawFile, 0);
  // The host comes back after the deadline: the driver's own time-out ends the retrieval.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  int r = 0;
  // Stops at the first result that is zero or negative and keeps it in r for the check; the work
  // is done in the loop condition.
  for (int i = 0; i < 50 && (r = ZovDriver(kCh)) > 0; ++i) {
  }
  EXPECT_EQ(r, ZOV_SOCK_TIMEOUT);
  EXPECT_EQ(Ch().RawFile, 0) << "a retrieval that timed out closes its raw copy";
  EXPECT_FALSE(IsOpen(dir_ / "Rm.txt"));
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
  ZovAbort(kCh);
}

// Brings a retrieval to the point where both files are open and the server has gone silent, then
// ends it once with ZovClose and once with ZovAbort. Either call has to close both files.
TEST_F(Retrieve, CloseAndAbortCloseEveryFileOfARetrievalInProgress) {
  for (const bool useClose : {true, false}) {
    ScriptedServer s;
    LoginRules(s);
    s.On("RETR", "+OK\r\nSubject: slow\r\n\r\nfirst body line\r\n");  // and then nothing
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');
    ASSERT_EQ(Connect(s), 0);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
    ASSERT_EQ(GetFile(1, "m.txt"), 0);
    const std::string raw = "Subject: slow\r\n\r\nfirst body line\r\n";
    for (int i = 0; i < 2000 && (Ch().RawFile == 0 || Ch().RawBytes < static_cast<int>(raw.size()));
         ++i) {
      ZovDriver(kCh);
    }
    ASSERT_NE(Ch().RawFile, 0);
    ASSERT_NE(Ch().EmailFile, 0);
    EXPECT_TRUE(IsOpen(dir_ / "m.txt"));
    EXPECT_TRUE(IsOpen(dir_ / "Rm.txt"));
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    if (useClose) {
      ZovClose(kCh);
    } else {
      EXPECT_EQ(ZovAbort(kCh), 1);
    }
    EXPECT_EQ(Ch().RawFile, 0);
    EXPECT_EQ(Ch().EmailFile, 0);
    EXPECT_FALSE(IsOpen(dir_ / "m.txt")) << (useClose ? "ZovClose" : "ZovAbort");
    EXPECT_FALSE(IsOpen(dir_ / "Rm.txt")) << (useClose ? "ZovClose" : "ZovAbort");
    // The raw copy read from disk must hold everything counted before the close, so ending a
    // retrieval early loses none of the received bytes.
    EXPECT_EQ(ReadFile(dir_ / "Rm.txt"), raw);
  }
}

// Runs on channel 100, beyond the 4 channels of the base fixture, so SetUp releases that attach
// and makes one with 128. The base SetUp has to run first, as it installs the hooks and creates
// the directory.
class Source : public Pop3Fixture {
 protected:
  static constexpr int kHigh = 100;
  void SetUp() override {
    Pop3Fixture::SetUp();
    ZovRelease();
    ASSERT_EQ(ZovAttach(128), 999);
  }
  void TearDown() override {
    // The base TearDown aborts only channel 0, so the high channel is closed here, before the
    // release.
    ZovClose(kHigh);
    Pop3Fixture::TearDown();
  }
};

// Source mode differs from undecoded storing over a connection: the stored file comes out
// unstuffed and without the "." line. There is no status line to remove either, so a first line
// that begins with "+OK" must stay.
TEST_F(Source, MessageFromAFileOnAHighChannel) {
  const std::string path = (dir_ / "stored.eml").string();
  WriteFile(path, Stuffed(kPlusOkFirst + kMessage) + "trailing bytes after the end\r\n");
  ZovIntegerParam(kHigh, ZOV_DECODE_MODE, 1);
  const std::string log = (dir_ / "source.log").string();
  ASSERT_GT(ZovStringParam(kHigh, ZOV_LOG_FILE, log.c_str()), 0);
  ASSERT_EQ(ZovPop3Source(kHigh, path.c_str()), 1);
  EXPECT_EQ(Ch(kHigh).Socket, -1) << "source mode takes no vSocket";
  ASSERT_EQ(ZovGetEmailFile(kHigh, 1, "s.txt", Dir().c_str(), AttDir().c_str()), 0);
  // Dots unstuffed, the "." line ends the message; every message line kept.
  EXPECT_EQ(ReadFile(dir_ / "s.txt"), kPlusOkFirst + kMessage);
  EXPECT_NE(ReadFile(log).find("*** ZovPop3Source\r\n"), std::string::npos);
  EXPECT_EQ(ZovClose(kHigh), 1);
  EXPECT_EQ(Ch(kHigh).SourceMode, 0);
}

TEST_F(Source, FileWithoutEndLineIsReadToItsEnd) {
  const std::string path = (dir_ / "noend.eml").string();
  // The file stops after "last line". Over a connection a missing "." line is an error, but here
  // the end of the file ends the message, the result is 0 and the log notes [EOF1].
  WriteFile(path, WithoutEndLine(Stuffed(kMessage)));
  const std::string log = (dir_ / "source.log").string();
  ASSERT_GT(ZovStringParam(kHigh, ZOV_LOG_FILE, log.c_str()), 0);
  ZovIntegerParam(kHigh, ZOV_DECODE_MODE, 1);
  ASSERT_EQ(ZovPop3Source(kHigh, path.c_str()), 1);
  EXPECT_EQ(ZovGetEmailFile(kHigh, 1, "s.txt", Dir().c_str(), AttDir().c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "s.txt"), kMessage);
  EXPECT_NE(ReadFile(log).find("[EOF1]\r\n"), std::string::npos);
  EXPECT_EQ(ZovGetEmailFile(kHigh, 0, "s.txt", Dir().c_str(), AttDir().c_str()), ZOV_NO_SUCH_MESSAGE);
}

TEST_F(Source, MissingFileIsNamedInTheErrorText) {
  const std::string path = (dir_ / "no-such.eml").string();
  EXPECT_EQ(ZovPop3Source(kHigh, path.c_str()), ZOV_NO_SUCH_FILE);
  EXPECT_EQ(ErrorText(ZOV_NO_SUCH_FILE, kHigh), "No such file. " + path);
  // A failed call must leave the channel as it was, not half switched to source mode.
  EXPECT_EQ(Ch(kHigh).SourceMode, 0);
  EXPECT_EQ(Ch(kHigh).ChannelMode, 'P');
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Removes the CR of each CR LF pair, so "a\r\nb" becomes "a\nb". The search restarts at the
// beginning after each removal and ends when no pair is left.
std::string BareLf(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// A server that ends its lines with a bare LF (the status line, the message and the "." line):
// the retrieval reads them as CR LF lines, decoded and undecoded, and the raw copy too.
TEST_F(Retrieve, BareLfFromTheServerReadsAsCrLf) {
  // One message covers the places where line ends matter: header lines, multipart boundaries, a
  // body line that needs stuffing and a Base64 part whose "AAEC" decodes to the bytes 0, 1, 2.
  const std::string message = "Subject: =?utf-8?Q?caf=C3=A9?=\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                              "body\r\n.dot\r\n--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--b--\r\n";
  for (int undecoded : {0, 1}) {
    SCOPED_TRACE(undecoded);
    ScriptedServer s;
    LoginRules(s);
    s.On("RETR", BareLf("+OK " + std::to_string(message.size()) + " octets\r\n" + Stuffed(message)));
    ZovIntegerParam(kCh, ZOV_DECODE_MODE, undecoded);
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, undecoded ? 0 : 'R');
    ASSERT_EQ(Connect(s), 0);
    ASSERT_EQ(GetFile(1, "m.txt"), 0);
    if (undecoded) {
      EXPECT_EQ(ReadFile(dir_ / "m.txt"), Stuffed(message));
    } else {
      EXPECT_EQ(ReadFile(dir_ / "Rm.txt"), WithoutEndLine(Stuffed(message)));
      // The length is given because the data begins with a zero byte; built from the literal
      // alone, the string would be empty.
      EXPECT_EQ(ReadFile(fs::path(AttDir()) / "a.bin"), std::string("\x00\x01\x02", 3));
      const std::string stored = ReadFile(dir_ / "m.txt");
      // The server sent "..dot" with a bare LF, so this also shows that a line start is recognised
      // after LF alone.
      EXPECT_NE(stored.find("body\r\n.dot\r\n"), std::string::npos) << stored;
    }
    ZovClose(kCh);
    ASSERT_TRUE(s.Wait());
  }
}

}  // namespace
