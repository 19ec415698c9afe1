// The error table and its export, the two file-name slots, and the failure exit.
#include <cstring>
#include <string>

#include "frame/errors.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;
using zovtest::ReadFile;

// One error code and the exact text the export must give for it. An empty text marks a code that
// has no entry in the table, for which the answer is an empty string and a length of 0.
struct TextCase {
  int code;
  const char* text;
};

// Codes whose text varies are left out here and tested further down: -35 and -67 carry a file
// name, and -36, -49, -63, -75 and -77 get a reply or a path appended. A changed message in the
// library has to be changed here too, since the comparison is exact, down to the missing full
// stops.
constexpr TextCase kTexts[] = {
    {0, "Cannot comply"},
    {-1, "vSock has been closed."},
    {-7, "Invalid socket."},
    {-8, "vSock timed out."},
    {-9, "No available sockaddr structures."},
    {-12, "No host name."},
    {-18, "Cannot create socket."},
    {-31, "Response buffer has overflowed."},
    {-32, "Bad character in email address."},
    {-34, "Cannot access DLL"},
    {-37, "EMPTY email address."},
    {-38, "Required 'From:' argument is NULL."},
    {-39, "Missing '@' character in email address."},
    {-40, "Missing FROM email address."},
    {-41, "Missing '<' delimiter in email address."},
    {-43, "Missing '>' terminating email address."},
    {-44, "Not connected to server"},
    {-45, "Must have at least one recipient."},
    {-46, "Cannot find SMTP/POP3 server."},
    {-47, "Unexpected NULL pointer."},
    {-50, "SMTP/POP3 server not specified."},
    {-51, "vSock read error."},
    {-52, "vSock write error."},
    {-53, "Too many '@' symbols in email address."},
    {-55, "Cannot allocate memory."},
    {-56, "Illegal chars in server name."},
    {-57, "APOP timestamp missing."},
    {-58, "SMTP function ONLY."},
    {-59, "POP3 function ONLY."},
    {-60, "Parameter is obsolete."},
    {-61, "USER name not specified."},
    {-62, "PASSWORD not specified."},
    {-64, "No such message number."},
    {-65, "Missing filename."},
    {-66, "Missing email path."},
    {-68, "Buffer is NULL."},
    {-69, "Buffer size < 128."},
    {-70, "Missing path for attachments."},
    {-71, "Must call ZovAttach first."},
    {-72, "Already attached."},
    {-73, "Channel out of range."},
    {-76, "Filename only - path not allowed."},
    {-10004, "Interrupted system call."},
    {-10009, "Bad file number."},
    {-10013, "Access denied."},
    {-10014, "Bad address."},
    {-10022, "Invalid argument."},
    {-10024, "Too many open files."},
    {-10035, "Would block socket in non-blocking mode."},
    {-10036, "Blocking call already in progress."},
    {-10037, "Operation already completed."},
    {-10038, "Not a valid socket"},
    {-10039, "Destination address required."},
    {-10040, "Message too big for buffer."},
    {-10041, "Protocol mismatch."},
    {-10042, "Protocol option invalid."},
    {-10043, "Protocol not supported."},
    {-10044, "vSock type not supported."},
    {-10045, "vSock operation not supported."},
    {-10047, "vSock address family not supported."},
    {-10048, "vSock address already in use."},
    {-10049, "vSock address not available."},
    {-10050, "Network error."},
    {-10051, "Cannot reach network."},
    {-10052, "Connection dropped."},
    {-10053, "Connection timed-out or aborted."},
    {-10054, "Connection reset by remote host."},
    {-10055, "Out of buffer space."},
    {-10056, "vSock already connected."},
    {-10057, "vSock not connected."},
    {-10058, "vSock functionality shut down."},
    {-10060, "Timed-out attempting to connect."},
    {-10061, "Connection refused by remote host."},
    {-10064, "Host is down"},
    {-10065, "No route to host"},
    {-10091, "Network not yet ready."},
    {-10092, "WINSOCK doesn't support requested version."},
    {-10093, "vSocks not initialized. Call WSAStartup."},
    {-11001, "Host does not exist."},
    {-11002, "Host not found. Try again."},
    {-11003, "Non-recoverable error has occurred."},
    {-11004, "No data is available."},
    // Codes with no entry, among them the socket layer's own numbers and the table's end mark.
    {-2, ""},
    {-42, ""},
    {-74, ""},
    {-78, ""},
    {-1002, ""},
    {-1011, ""},
    {-10000, ""},
    {1, ""},
    {999, ""},
};

TEST_F(FrameTest, EveryCodeGivesItsText) {
  for (const TextCase& c : kTexts) {
    // The buffer is refilled with '#' for each code, so an empty text passes only if the call
    // really writes a terminator; a leftover from the code before cannot match.
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    // The answer counts the characters without the terminator, so "Cannot comply" gives 13.
    const int n = ZovErrorText(0, c.code, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text) << c.code;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text))) << c.code;
  }
}

// The slots keep the last name written library-wide: read them as loaded, before main().
const std::string openAtLoad = zov::ErrorTableText(-35);
// Both strings are copies, so names stored later by other tests or by library calls do not change
// them. Reading the slots inside a test instead would make the result depend on which tests ran
// earlier in the process.
const std::string createAtLoad = zov::ErrorTableText(-67);

// Two separate slots sit inside the table's own texts, one for -35 and one for -67. They belong to
// no channel: the names are set without one, then read back through channels 1 and 2.
TEST_F(FrameTest, FileNameSlotsStartAsXAndNameTheLastFile) {
  const std::string xs(50, 'X');
  EXPECT_EQ(openAtLoad, "Cannot open file " + xs);
  EXPECT_EQ(createAtLoad, "Cannot create file " + xs);
  char buffer[256];

  // The leading '@' is dropped before the name is stored. "Cannot open file " has 17 characters
  // and "body.txt" has 8, which makes the 25 expected below.
  zov::SetOpenFailName("@body.txt");
  EXPECT_EQ(ZovErrorText(1, -35, buffer, sizeof buffer), 25);
  EXPECT_STREQ(buffer, "Cannot open file body.txt");
  // A name of 70 characters is cut to 50, the same width as the run of X the slot starts with.
  const std::string longName(70, 'n');
  zov::SetCreateFailName(longName.c_str());
  ZovErrorText(2, -67, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "Cannot create file " + std::string(50, 'n'));
  // A short name after a long one must leave no trailing 'n' behind, so the old content has to be
  // ended or cleared and not just overwritten at the front.
  zov::SetCreateFailName("/tmp/m.txt");
  ZovErrorText(2, -67, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Cannot create file /tmp/m.txt");
  // The export and the internal lookup must agree, and writing the create slot must leave the open
  // slot's name alone.
  EXPECT_STREQ(buffer, zov::ErrorTableText(-67));
  EXPECT_STREQ("Cannot open file body.txt", zov::ErrorTableText(-35));
}

// Here the size includes the terminator: 10 gives 9 characters, "Channel o", and 1 gives an empty
// string. ZovDebug counts differently, its size leaving the terminator out.
TEST_F(FrameTest, TextIsCutToTheBufferSize) {
  char buffer[32];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(ZovErrorText(0, -73, buffer, 10), 9);
  EXPECT_STREQ(buffer, "Channel o");
  EXPECT_EQ(ZovErrorText(0, -73, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
  // A marker in the first byte shows whether a size of 0 or below writes even a terminator.
  buffer[0] = '#';
  EXPECT_EQ(ZovErrorText(0, -73, buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');  // nothing written
  EXPECT_EQ(ZovErrorText(0, -73, buffer, -5), 0);
  EXPECT_EQ(ZovErrorText(0, -73, nullptr, 10), -47);
}

// A code, the buffer size handed to the call, and the text that must come back for that size.
struct AppendCase {
  int code;
  int size;
  const char* expected;
};

// The base text goes in first, then one space, then the channel's reply or failed path, each step
// limited by what is left of the size. -36, -49 and -63 take the reply; -75 and -77 take the path.
TEST_F(FrameTest, ReplyAndPathAreAppendedWithinTheRoom) {
  std::strcpy(Ch(0).ReplyBuffer, "550 no such user\r\n");
  std::strcpy(Ch(0).FailedPath, "/no/such/dir");
  // "SMTP returned error." has 20 characters. Size 21 holds just that and the terminator, 22 adds
  // the space, and 25 leaves room for three characters of the reply, "550". At size 10 the base
  // text itself is cut to 9.
  const AppendCase cases[] = {
      {-49, 256, "SMTP returned error. 550 no such user\r\n"},
      {-36, 256, "Error attempting to connect. 550 no such user\r\n"},
      {-63, 256, "POP3 returned error. 550 no such user\r\n"},
      {-77, 256, "No such path. /no/such/dir"},
      {-75, 256, "No such file. /no/such/dir"},
      {-49, 21, "SMTP returned error."},    // no room for the space
      {-49, 22, "SMTP returned error. "},   // the space, nothing after it
      {-49, 25, "SMTP returned error. 550"},
      {-49, 10, "SMTP retu"},
      {-52, 256, "vSock write error."},     // other codes append nothing
  };
  for (const AppendCase& c : cases) {
    char buffer[256];
    const int n = ZovErrorText(0, c.code, buffer, c.size);
    EXPECT_STREQ(buffer, c.expected) << c.code << " size " << c.size;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected))) << c.code << " size " << c.size;
  }
}

// Counter for CountSleep, kept outside the test because the hook takes only the milliseconds. The
// test resets it before use.
int zeroSleeps = 0;
void CountSleep(std::uint32_t ms) {
  if (ms == 0) ++zeroSleeps;
}
// A fixed tick makes the number in the log's "ERROR(1234)" predictable, so whole log lines can be
// compared.
std::uint32_t Tick1234() { return 1234; }

// On a negative code the states shift: the old ThisState 105 moves to PrevState, ThisState becomes
// -1 and NextState 0. The socket code is stored and the library code is handed back, so callers
// can return the result directly.
TEST_F(FrameTest, FailureExitWithoutLogChangesOnlyStatesAndSockCode) {
  zov::ChannelRecord& ch = Ch(0);
  ch.PrevState = 104;
  ch.ThisState = 105;
  ch.NextState = 106;
  zeroSleeps = 0;
  zov::os::Hooks().sleepMs = &CountSleep;
  EXPECT_EQ(zov::FailureExit(ch, -10061, -36), -36);
  EXPECT_EQ(ch.NextState, 0);
  EXPECT_EQ(ch.PrevState, 105);
  EXPECT_EQ(ch.ThisState, -1);
  EXPECT_EQ(ch.SockCode, -10061);
  EXPECT_EQ(zeroSleeps, 1);

  // A non-negative code ends nothing.
  ch.PrevState = 1;
  ch.ThisState = 2;
  ch.NextState = 3;
  // With 7 the code passes straight through: the states stay, and SockCode keeps -10061 although
  // -1 was passed. The zero-length sleep still happens, which brings the count to 2.
  EXPECT_EQ(zov::FailureExit(ch, -1, 7), 7);
  EXPECT_EQ(ch.PrevState, 1);
  EXPECT_EQ(ch.ThisState, 2);
  EXPECT_EQ(ch.NextState, 3);
  EXPECT_EQ(ch.SockCode, -10061);
  EXPECT_EQ(zeroSleeps, 2);
}

TEST_F(FrameTest, FailureExitLogsTheLineAndBothTexts) {
  const auto log = OpenLog(0);
  zov::ChannelRecord& ch = Ch(0);
  ch.PrevState = 104;
  ch.ThisState = 105;
  ch.NextState = 106;
  std::strcpy(ch.ReplyBuffer, "refused");
  zov::os::Hooks().tickMs = &Tick1234;
  zov::FailureExit(ch, -10061, -36);
  // The second line shows the states left by the first call, 105, -1 and 0, while the first shows
  // 104, 105 and 106: the line is written before the states move. A socket code of 0 adds no
  // second text, and the texts get no line end of their own.
  zov::FailureExit(ch, 0, -49);
  EXPECT_EQ(ReadFile(log),
            "ERROR(1234): SockCode=-10061 LyxCode=-36 PrevState=104 ThisState=105 NextState=106\r\n"
            "Error attempting to connect. refused"
            "Connection refused by remote host."
            "ERROR(1234): SockCode=0 LyxCode=-49 PrevState=105 ThisState=-1 NextState=0\r\n"
            "SMTP returned error. refused");
}

TEST_F(FrameTest, FailureExitCutsLongTextsTo255) {
  const auto log = OpenLog(0);
  // A reply of 4000 characters is far longer than the text the log takes, so the cut must come
  // from the failure exit and not from the reply's own end.
  std::memset(Ch(0).ReplyBuffer, 'r', 4000);
  Ch(0).ReplyBuffer[4000] = '\0';
  zov::os::Hooks().tickMs = &Tick1234;
  zov::FailureExit(Ch(0), 0, -63);
  const std::string text = ReadFile(log);
  const std::string head = "ERROR(1234): SockCode=0 LyxCode=-63 PrevState=-2 ThisState=-1 NextState=0\r\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The 255 characters include the base text: "POP3 returned error. " takes 21 with its space,
  // leaving 234 for the reply.
  EXPECT_EQ(text.substr(head.size()), "POP3 returned error. " + std::string(255 - 21, 'r'));
}

}  // namespace
