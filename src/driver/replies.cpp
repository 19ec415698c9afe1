// src/driver/replies.cpp -- the SMTP and POP3 reply readers, the reply-number parser and
// the angle-bracket check of envelope addresses.
//
// The SMTP reader looks at whole lines only: a line that arrives in pieces is put together
// in place before its code and its fourth character (blank = last line, '-' = more lines
// follow) are read. A connection closed before the reply is complete is an error; the QUIT
// state alone takes that as the normal end.
#include <cstdint>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kLastReplyChars = 256;

// A line is the last of an SMTP reply when its fourth character is a blank or CR.
bool EndsReply(const char* line, int length) {
  return length > 3 && (line[3] == ' ' || line[3] == '\r');
}

}  // namespace

// A step that waits for a reply sleeps in the system's wait until input comes: driven
// automatically up to the step's deadline (the next step would only find it passed), driven
// by the host at most a poll interval, so the host has its call back soon.
int InputWaiting(ChannelRecord& ch) {
  int wait = Timing(kPollInterval);
  if (ch.AutoCall != 0 && ch.TimeLimit != 0) {
    const auto left = static_cast<std::int32_t>(ch.TimeLimit - os::TickMs());
    wait = left > 0 ? left : 0;
  }
  return ChannelAwaitInput(ch, wait > 0 ? wait : 0) > 0 ? 1 : 0;
}

std::int32_t ReadReplyNumber(const char* text) {
  if (text == nullptr) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 10 && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t ReadSmtpReply(ChannelRecord& ch) {
  ch.ReplyCode = 0;
  int pos = 0;      // start of the line being read
  int partial = 0;  // bytes of that line that arrived so far without their LF
  int room = kReplyRoom;
  const int nextWait = Timing(kReplyTimeout) > 1 ? 1 : 0;
  const std::uint32_t deadline = os::TickMs() +
      static_cast<std::uint32_t>(Timing(kPollInterval)) +
      static_cast<std::uint32_t>(Timing(kReplyTimeout));

  while (os::TickAfter(deadline, os::TickMs())) {
    char* line = ch.ReplyBuffer + pos;
    const int space = room - partial;
    const int n = ChannelReadLine(ch, line + partial, space, 0, nextWait);
    if (n == VS_CLOSED) return ZOV_SOCK_CLOSED;
    if (n < 0) return n;
    if (n == 0) {
      ChannelPause(ch, VS_READABLE, 10);  // the rest of the reply is on its way
      continue;
    }
    const int length = partial + n;
    const bool complete = line[length - 1] == '\n' || n >= space - 1;
    if (!complete) {
      partial = length;  // wait for the rest of this line
      continue;
    }
    partial = 0;
    CopyText(ch.LastReply, line, kLastReplyChars - 1);
    if (ch.ReplyCode == 0) {
      ch.ReplyCode = ReadReplyNumber(line);
      if (ch.ReplyCode >= 400) return ZOV_SMTP_ERROR;
    }
    if (EndsReply(line, length)) return 0;
    pos += length;
    room -= length;
    if (room <= 1) return ZOV_RESPONSE_OVERFLOW;
  }
  // The reply did not end in time. A reply that never completed must not pass for an answer.
  return ZOV_SOCK_TIMEOUT;
}

std::int32_t ReadPop3Reply(ChannelRecord& ch) {
  ch.TimeLimit = 0;  // this reader keeps its own time
  if (ChannelWaitReadable(ch, Timing(kReadWait)) <= 0) return ZOV_SOCK_TIMEOUT;
  const int wait = Timing(kReplyTimeout);
  ch.ReplyBuffer[0] = '\0';
  const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, wait);
  if (n == VS_CLOSED) return ZOV_SOCK_CLOSED;
  CopyText(ch.LastReply, ch.ReplyBuffer, kLastReplyChars);
  if (n < 0) return n;
  // Only a whole line is a reply: one that stopped arriving before its line end (or never
  // came) within the wait has timed out, whatever its first character.
  if (n == 0 || (n < kReplyRoom - 1 && ch.ReplyBuffer[n - 1] != '\n')) return ZOV_SOCK_TIMEOUT;
  if (ch.ReplyBuffer[0] == '+') {
    ch.ReplyCode = 100;
    return 0;
  }
  ch.ReplyCode = 500;
  return ZOV_POP3_ERROR;
}

std::int32_t CheckAngleAddress(ChannelRecord& ch, const char* text, int listFlag) {
  if (text == nullptr || text[0] == '\0') return ZOV_EMPTY_ADDRESS;
  // In a list only the first address counts: the searches stop at the separator.
  const char stop = listFlag != 0 ? RecipientSeparator() : '\0';
  int lt = -1;
  int gt = -1;
  for (int i = 0; text[i] != '\0' && (listFlag == 0 || text[i] != stop); ++i) {
    if (text[i] == '<' && lt < 0) lt = i;
    if (text[i] == '>' && gt < 0) gt = i;
  }
  if (lt < 0) return FailureExit(ch, 0, ZOV_MISSING_LT);
  if (gt < 0 || gt < lt) return ZOV_MISSING_GT;
  return 0;
}

}  // namespace zov
