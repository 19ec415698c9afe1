// src/pop3/session.cpp -- the POP3 side of a channel (RFC 1939): opening a session
// (greeting, then APOP or USER/PASS), the mailbox queries STAT, LIST, TOP, UIDL and DELE,
// and source mode, in which a channel reads a stored message from a local file.
//
// Order: helpers, the session states 300-306, the query states 307-321, the exports.
#include "pop3/session.h"

#include <cstring>

#include "codec/text.h"
#include "driver/answers.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/securestart.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "pop3/retrieve.h"
#include "pop3/seams.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kServerChars = 256;
constexpr int kUserChars = 64;
constexpr int kPasswordChars = 64;
constexpr int kWorkTextChars = static_cast<int>(sizeof(ChannelRecord::WorkText)) - 1;
constexpr int kTextBlockIndex = 10;   // memory block of the no-buffer TOP text
constexpr int kMinUserBuffer = 128;
constexpr std::uint32_t kLoginExtraDelay = 200;  // login replies are slow

void PollPause() { os::SleepMs(static_cast<std::uint32_t>(Timing(kPollInterval))); }

// Sends SendBuffer as one command line and arms the timers for its reply.
int SendAndArm(ChannelRecord& ch, std::uint32_t now, std::int32_t failCode, std::int32_t next) {
  if (const std::int32_t rc = SendCommandLine(ch, failCode); rc < 0) return rc;
  Arm(ch, now, StepDelay());
  ch.NextState = next;
  return 0;
}

// Reads a reply of a query whose refusal is no error (STAT, LIST, DELE): answers 1 when it
// was accepted, 0 when refused, or the failure (closed connection, read error) as negative.
int ReadQueryReply(ChannelRecord& ch) {
  const std::int32_t rc = ReadPop3Reply(ch);
  if (rc == 0) return 1;
  if (rc == ZOV_POP3_ERROR) return 0;
  return FailureExit(ch, rc == ZOV_SOCK_CLOSED ? ZOV_SOCK_CLOSED : 0, rc);
}

// The first "<" of the greeting through the first ">" after it; empty when there is no such
// pair or the timestamp could never be answered (it would not fit WorkText).
void TakeApopTimestamp(ChannelRecord& ch) {
  ch.WorkText[0] = '\0';
  const char* lt = std::strchr(ch.ReplyBuffer, '<');
  if (lt == nullptr) return;
  const char* gt = std::strchr(lt, '>');
  if (gt == nullptr) return;
  const int length = static_cast<int>(gt - lt) + 1;
  if (length > kWorkTextChars) return;
  CopyCount(ch.WorkText, lt, length);
}

// Up to the room left in UserBuffer, the rest of the line dropped.
void CopyToUserBuffer(ChannelRecord& ch, const char* line, int length) {
  for (int i = 0; i < length && ch.UserBufferUsed < ch.UserBufferSize; ++i) {
    ch.UserBuffer[ch.UserBufferUsed++] = line[i];
  }
}

// End of input in the middle of a transfer: a closed connection before the "." line is a
// failure; the end of a source file is the end of its message.
int EndOfInput(ChannelRecord& ch, int result, std::int32_t nextInSourceMode) {
  if (ch.SourceMode == 0) return FailureExit(ch, result, result);
  ch.NextState = nextInSourceMode;
  return 0;
}

// Common start of the query exports: -59 unless the channel is a POP3 channel.
int QueryChannel(std::int32_t channel, const char* trace, ChannelRecord** out) {
  if (const int check = CheckChannel(channel, out); check != 0) return check;
  WriteLogText(**out, trace);
  if ((*out)->ChannelMode != 'P') return ZOV_POP3_ONLY;
  return 0;
}

void PrepareQuery(ChannelRecord& ch, std::int32_t firstState) {
  ch.Connected = 1;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  ch.NextState = firstState;
}

// Automatic driving: the exchange runs to its end here. With AutoCall off the host drives.
std::int32_t Drive(ChannelRecord& ch) {
  if (ch.AutoCall == 0) return 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  return DriveToEnd(ch);
}

}  // namespace

void ResetPop3Channel(ChannelRecord& ch) {
  if (ch.SourceMode != 0) ChannelDetachSource(ch);  // closes the file of an earlier source
  ch.SourceMode = 0;
  ch.Connected = 0;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.MessageCount = 0;
  ch.AttachmentsSaved = 0;
  ResetBoundaries(ch);
  ch.NextTime = 0;
  ch.TimeLimit = 0;
}

std::int32_t Pop3LoginState(const ChannelRecord& ch) {
  // AUTH (RFC 5034) replaces USER/PASS and APOP when asked for, and always with a token.
  if (ch.Pop3Sasl != 0 || ch.OAuthToken[0] != '\0') return 340;
  return ch.UseApop != 0 ? 302 : 303;
}

// ---- session states ----

// 300: banner, then the connect sequence, which continues with the greeting.
int StartPop3Step(ChannelRecord& ch, std::uint32_t) {
  WriteBanner(ch);
  if (const std::int32_t r = CheckTlsMode(ch); r < 0) return r;
  ch.StateAfterConnect = ch.TlsMode == 3 ? 107 : 301;  // implicit TLS: the handshake first
  ch.NextState = 101;
  return 0;
}

// 301: the greeting, and the APOP timestamp it may carry.
int ReadPop3GreetingStep(ChannelRecord& ch, std::uint32_t now) {
  if (ChannelPoll(ch, VS_WRITABLE) <= 0) {
    PollPause();
    return 0;
  }
  if (!InputWaiting(ch)) return 0;
  WriteLogText(ch, "Greeting seen\r\n");
  if (const std::int32_t rc = ReadPop3Reply(ch); rc < 0) return FailureExit(ch, 0, rc);
  TakeApopTimestamp(ch);
  Arm(ch, now, StepDelay());
  if (UpgradeWanted(ch) != 0) {
    ch.NextState = 330;  // CAPA, then STLS when listed, before any word of the login
    return 0;
  }
  ch.NextState = Pop3LoginState(ch);
  return 0;
}

// 302: APOP user digest, digest = MD5(timestamp + password).
int SendApopStep(ChannelRecord& ch, std::uint32_t now) {
  const int stampLength = TextLength(ch.WorkText);
  if (stampLength == 0 ||
      stampLength + TextLength(ch.Pop3Password) > kWorkTextChars) {
    return FailureExit(ch, 0, ZOV_NO_APOP_TIMESTAMP);
  }
  AppendText(ch.WorkText, ch.Pop3Password, kPasswordChars);
  ch.WorkText[sizeof ch.WorkText - 1] = '\0';
  ApopAnswer(ch);
  FormatText(ch.SendBuffer, "APOP %s", ch.WorkText);
  if (const std::int32_t rc = SendCommandLine(ch, ZOV_SOCK_READ_ERROR); rc < 0) return rc;
  ch.NextTime = TimerAt(now, StepDelay() + static_cast<std::uint32_t>(PacingMargin(kLoginExtraDelay)));
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  ch.NextState = 306;
  return 0;
}

// 303: USER.
int SendUserStep(ChannelRecord& ch, std::uint32_t now) {
  FormatText(ch.SendBuffer, "USER %s", ch.UserName);
  return SendAndArm(ch, now, ZOV_SOCK_READ_ERROR, 304);
}

// 304: the USER reply.
int ReadUserStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) {
    PollPause();
    return 0;
  }
  if (const std::int32_t rc = ReadPop3Reply(ch); rc < 0) return FailureExit(ch, 0, rc);
  ch.Connected = 1;
  ch.NextState = 305;
  return 0;
}

// 305: PASS; the trace shows "PASS ****", never the password.
int SendPassStep(ChannelRecord& ch, std::uint32_t now) {
  FormatText(ch.SendBuffer, "PASS %s", ch.Pop3Password);
  const std::int32_t rc = SendSecretLine(ch, "PASS ****", ZOV_SOCK_READ_ERROR);
  std::memset(ch.SendBuffer, 0, static_cast<std::size_t>(TextLength(ch.SendBuffer)));
  if (rc < 0) return rc;
  ch.NextTime = TimerAt(now, StepDelay() + static_cast<std::uint32_t>(PacingMargin(kLoginExtraDelay)));
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  ch.NextState = 306;
  return 0;
}

// 306: the login reply ends the opening of the session.
int ReadLoginStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) {
    PollPause();
    return 0;
  }
  if (const std::int32_t rc = ReadPop3Reply(ch); rc < 0) return FailureExit(ch, 0, rc);
  ch.NextState = 0;
  return 0;
}

// ---- query states ----

// 307: STAT.
int SendStatStep(ChannelRecord& ch, std::uint32_t now) {
  std::memcpy(ch.SendBuffer, "STAT", 5);
  if (const int rc = SendAndArm(ch, now, ZOV_SOCK_READ_ERROR, 308); rc < 0) return rc;
  ch.MessageCount = 0;
  return 0;
}

// 308: "+OK count size": the count starts at the fifth character.
int ReadStatStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;
  const int accepted = ReadQueryReply(ch);
  if (accepted < 0) return accepted;
  if (accepted == 1 && TextLength(ch.ReplyBuffer) > 4) {
    ch.MessageCount = static_cast<std::uint32_t>(ReadReplyNumber(ch.ReplyBuffer + 4));
  }
  ch.NextState = 0;
  return 0;
}

// 311: TOP message lines.
int SendTopStep(ChannelRecord& ch, std::uint32_t now) {
  WriteLogText(ch, "[Saving to buffer]\r\n");
  FormatText(ch.SendBuffer, "TOP %d %d", static_cast<int>(ch.MessageNumber),
             static_cast<int>(ch.TopLineCount));
  if (const int rc = SendAndArm(ch, now, ZOV_SOCK_READ_ERROR, 314); rc < 0) return rc;
  StartLineTracking(ch);
  return 0;
}

// 314: one line of the TOP answer into UserBuffer, status line included, dots unstuffed.
int ReadTopLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) return 0;
  int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, wait);
  if (n == VS_CLOSED) {
    WriteLogText(ch, "[EOF]\r\n");
    return EndOfInput(ch, n, 313);
  }
  if (n < 0) return FailureExit(ch, n, n);
  if (n == 0) return 0;
  const char* line = ch.ReplyBuffer;
  if (PieceStartsLine(ch) && line[0] == '.') {
    if (n >= 2 && line[1] == '\r') {
      ch.NextState = 313;
      return 0;
    }
    ++line;
    --n;
  }
  ch.BytesReceived += static_cast<std::uint32_t>(n);
  CopyToUserBuffer(ch, line, n);
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  return 0;
}

// 315: DELE.
int SendDeleStep(ChannelRecord& ch, std::uint32_t now) {
  FormatText(ch.SendBuffer, "DELE %d", static_cast<int>(ch.MessageNumber));
  return SendAndArm(ch, now, ZOV_SOCK_READ_ERROR, 316);
}

// 316: the DELE reply; a refusal is no error.
int ReadDeleStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;
  if (const int accepted = ReadQueryReply(ch); accepted < 0) return accepted;
  ch.NextState = 0;
  return 0;
}

// 317: LIST message.
int SendListStep(ChannelRecord& ch, std::uint32_t now) {
  FormatText(ch.SendBuffer, "LIST %d", static_cast<int>(ch.MessageNumber));
  if (const int rc = SendAndArm(ch, now, ZOV_SOCK_READ_ERROR, 318); rc < 0) return rc;
  ch.MessageSize = 0;
  return 0;
}

// 318: "+OK number size": the size follows the second blank.
int ReadListStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;
  const int accepted = ReadQueryReply(ch);
  if (accepted < 0) return accepted;
  if (accepted == 1) {
    const char* first = std::strchr(ch.ReplyBuffer, ' ');
    const char* second = first != nullptr ? std::strchr(first + 1, ' ') : nullptr;
    if (second != nullptr) {
      ch.MessageSize = static_cast<std::uint32_t>(ReadReplyNumber(second + 1));
    }
  }
  ch.NextState = 0;
  return 0;
}

// 320: UIDL for one message, or the whole list for a negative number.
int SendUidlStep(ChannelRecord& ch, std::uint32_t now) {
  if (ch.MessageNumber >= 0) {
    FormatText(ch.SendBuffer, "UIDL %d", static_cast<int>(ch.MessageNumber));
  } else {
    std::memcpy(ch.SendBuffer, "UIDL", 5);
  }
  if (const int rc = SendAndArm(ch, now, ZOV_SOCK_WRITE_ERROR, 321); rc < 0) return rc;
  StartLineTracking(ch);
  return 0;
}

// 321: one line of the UIDL answer, copied whole (CR LF and doubled dots kept).
int ReadUidlLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) return 0;
  const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, 4 * wait);
  if (n == VS_CLOSED) return EndOfInput(ch, n, 0);
  if (n < 0) return FailureExit(ch, n, n);
  if (n == 0) return 0;
  const char* line = ch.ReplyBuffer;
  // The end line counts only when it arrived whole: a lone "." followed by silence is not it.
  if (PieceStartsLine(ch) && PieceEndsLine(ch) && line[0] == '.' && (n < 2 || line[1] != '.')) {
    if (ch.UserBufferUsed < ch.UserBufferSize) ch.UserBuffer[ch.UserBufferUsed] = '\0';
    ch.NextState = 0;
    return 0;
  }
  CopyToUserBuffer(ch, line, n);
  ch.UserBuffer[ch.UserBufferUsed] = '\0';
  if (ch.MessageNumber > 0 && PieceEndsLine(ch)) {
    ch.NextState = 0;  // the answer for one message is one line
    return 0;
  }
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  return 0;
}

// ---- exports ----

std::int32_t Pop3Connect(std::int32_t channel, const char* server, const char* user,
                         const char* password) {
  ChannelRecord* rec = nullptr;
  if (const int check = CheckChannel(channel, &rec); check != 0) return check;
  ChannelRecord& ch = *rec;
  ch.ChannelMode = 'P';
  WriteLogText(ch, "*** ZovPop3Connect\r\n");
  if (server == nullptr) return ZOV_NO_SERVER;
  // A line break would end the command early and let the rest pass as a command of its own.
  if (user == nullptr || HasLineBreak(user)) return ZOV_NO_USER;
  if (password == nullptr || HasLineBreak(password)) return ZOV_NO_PASSWORD;
  if (IsServerName(server) == 0) return ZOV_BAD_SERVER_NAME;

  CopyText(ch.ServerName, server, kServerChars);
  CopyText(ch.UserName, user, kUserChars);
  CopyText(ch.Pop3Password, password, kPasswordChars);
  ResetPop3Channel(ch);
  SockResetInput(ch.Socket);
  ch.Port = ch.Pop3Port;
  ch.NextState = 300;
  return Drive(ch);
}

std::int32_t Pop3Source(std::int32_t channel, const char* path) {
  ChannelRecord* rec = nullptr;
  if (const int check = CheckChannel(channel, &rec); check != 0) return check;
  ChannelRecord& ch = *rec;
  ch.ChannelMode = 'P';
  WriteLogText(ch, "*** ZovPop3Source\r\n");
  ResetPop3Channel(ch);
  if (ChannelAttachSource(ch, path) != VS_OK) {
    ch.SourceMode = 0;
    CopyText(ch.FailedPath, path != nullptr ? path : "", static_cast<int>(sizeof ch.FailedPath) - 1);
    return ZOV_NO_SUCH_FILE;
  }
  ch.FailedPath[0] = '\0';
  ch.Connected = 0;
  ch.SourceMode = 1;
  return 1;
}

std::int32_t GetEmailCount(std::int32_t channel) {
  ChannelRecord* rec = nullptr;
  if (const int check = QueryChannel(channel, "*** ZovGetEmailCount\r\n", &rec); check != 0) {
    return check;
  }
  ChannelRecord& ch = *rec;
  PrepareQuery(ch, 307);
  const std::int32_t r = Drive(ch);
  if (ch.AutoCall == 0 || r < 0) return r;
  return static_cast<std::int32_t>(ch.MessageCount);
}

std::int32_t GetEmailSize(std::int32_t channel, std::int32_t message) {
  ChannelRecord* rec = nullptr;
  if (const int check = QueryChannel(channel, "*** ZovGetEmailSize\r\n", &rec); check != 0) {
    return check;
  }
  ChannelRecord& ch = *rec;
  if (message < 1) return ZOV_NO_SUCH_MESSAGE;
  ch.MessageNumber = message;
  PrepareQuery(ch, 317);
  const std::int32_t r = Drive(ch);
  if (ch.AutoCall == 0 || r < 0) return r;
  return static_cast<std::int32_t>(ch.MessageSize);
}

std::int32_t DeleteEmail(std::int32_t channel, std::int32_t message) {
  ChannelRecord* rec = nullptr;
  if (const int check = QueryChannel(channel, "*** ZovDelete\r\n", &rec); check != 0) return check;
  ChannelRecord& ch = *rec;
  if (message < 1) return ZOV_NO_SUCH_MESSAGE;
  ch.MessageNumber = message;
  PrepareQuery(ch, 315);
  return Drive(ch);
}

std::int32_t GetEmailLines(std::int32_t channel, std::int32_t message, std::int32_t lines,
                           char* buffer, std::int32_t size) {
  ChannelRecord* rec = nullptr;
  if (const int check = QueryChannel(channel, "*** ZovGetEmailLines\r\n", &rec); check != 0) {
    return check;
  }
  ChannelRecord& ch = *rec;
  if (message < 1) return ZOV_NO_SUCH_MESSAGE;
  if (buffer != nullptr && buffer[0] == '*' && buffer[1] == '\0') buffer = nullptr;
  char* target = buffer;
  if (target == nullptr) {
    // The text goes to the channel's text block, two bytes longer than asked, zero-filled,
    // so that it is always terminated.
    FreeMemory(SlotOf(ch.Channel, kTextBlockIndex));
    if (size < 0 || size > kMaxBlockSize) return ZOV_NO_MEMORY;
    target = AllocateMemory(ch.Channel, kTextBlockIndex, size + 2);
    if (target == nullptr) return ZOV_NO_MEMORY;
  } else if (size < kMinUserBuffer) {
    return ZOV_BUFFER_TOO_SMALL;
  }
  ch.TopLineCount = lines < 0 ? 0u : static_cast<std::uint32_t>(lines);
  ch.MessageNumber = message;
  ch.UserBuffer = target;
  ch.UserBufferSize = size;
  ch.UserBufferUsed = 0;
  ch.BytesReceived = 0;
  ch.BytesDecoded = 0;
  ch.Connected = 1;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  ch.NextState = 311;
  const std::int32_t r = Drive(ch);
  if (ch.AutoCall == 0 || r < 0) return r;
  return ch.UserBufferUsed;
}

std::int32_t GetEmailUID(std::int32_t channel, std::int32_t message, char* buffer,
                         std::int32_t size) {
  ChannelRecord* rec = nullptr;
  if (const int check = QueryChannel(channel, "*** ZovGetEmailUID\r\n", &rec); check != 0) {
    return check;
  }
  ChannelRecord& ch = *rec;
  if (buffer == nullptr) return ZOV_NULL_BUFFER;
  if (size < kMinUserBuffer) return ZOV_BUFFER_TOO_SMALL;
  ch.MessageNumber = message;
  ch.UserBuffer = buffer;
  ch.UserBufferSize = size - 1;
  ch.UserBufferUsed = 0;
  ch.Connected = 1;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  ch.NextState = 320;
  const std::int32_t r = Drive(ch);
  if (ch.AutoCall == 0 || r < 0) return r;
  return ch.UserBufferUsed;
}

}  // namespace zov
