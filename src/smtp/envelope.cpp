// src/smtp/envelope.cpp -- the envelope of a message (RFC 5321 3.3): MAIL FROM, one RCPT TO
// per entry of the To, CC and BCC lists in that order, DATA (states 204-210), and RSET when
// every recipient was refused (211-212). State 210 hands over to the composition.
//
// The recipient lists are read in place and never changed: the header lines show them as
// the host gave them. The cursor is a pointer into the list; an entry runs from its '<' to
// the next recipient separator or the end of the list.
#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "smtp/session.h"
#include "zovml.h"

namespace zov {

namespace {


// Characters of the entry at `entry` before the next recipient separator (or the end).
int EntryLength(const char* entry) {
  const char sep = RecipientSeparator();
  int n = 0;
  while (entry[n] != 0 && entry[n] != sep) ++n;
  return n;
}

// "VERB" followed by count characters of argument, into SendBuffer.
void BuildCommand(ChannelRecord& ch, const char* verb, const char* argument, int count) {
  const int n = CopyText(ch.SendBuffer, verb, kBigText);
  const int room = kBigText - n;
  CopyText(ch.SendBuffer + n, argument, count < room ? count : room);
}

// Refusals that a host's ContinueOnReject must not hide: the server will not relay for us,
// so every further recipient would be refused as well.
bool MentionsRelaying(const char* reply) {
  return FindTextNoCase(reply, "relay") != nullptr || FindTextNoCase(reply, "gateway") != nullptr ||
         FindTextNoCase(reply, "not local") != nullptr;
}

// Moves to the next list after the current one is used up; false when none is left.
bool TakeNextList(ChannelRecord& ch) {
  if (ch.CcDone == 0) {
    ch.RecipientCursor = ch.CcList;
    ch.CcDone = 1;
    return true;
  }
  if (ch.BccDone == 0) {
    ch.RecipientCursor = ch.BccList;
    ch.BccDone = 1;
    return true;
  }
  return false;
}

void GoToData(ChannelRecord& ch, std::uint32_t now) {
  ch.NextTime = now + StepDelay();
  ch.NextState = 209;
}

}  // namespace

// 204: MAIL FROM with the sender text from its first '<' to its end.
int SendMailFromStep(ChannelRecord& ch, std::uint32_t now) {
  if (ch.FromAddress[0] == 0) return FailureExit(ch, 0, ZOV_MISSING_FROM);
  const char* open = FindChar(ch.FromAddress, '<');
  if (open == nullptr) return FailureExit(ch, 0, ZOV_MISSING_LT);
  BuildCommand(ch, "MAIL FROM:", open, TextLength(open));
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = 205;
  return 0;
}

// 205: the MAIL FROM reply; the first list present starts the recipients.
int ReadMailFromStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  ch.CcDone = ch.CcList == nullptr ? 1 : 0;
  ch.BccDone = ch.BccList == nullptr ? 1 : 0;
  if (ch.ToList != nullptr) {
    ch.RecipientCursor = ch.ToList;
  } else if (ch.CcList != nullptr) {
    ch.RecipientCursor = ch.CcList;
    ch.CcDone = 1;
  } else {
    ch.RecipientCursor = ch.BccList;
    ch.BccDone = 1;
  }
  ch.NextState = 206;
  return 0;
}

// 206: the next entry of the list; it must hold a '<' before the next separator.
int TakeRecipientStep(ChannelRecord& ch, std::uint32_t now) {
  char* entry = ch.RecipientCursor;
  if (entry == nullptr) return FailureExit(ch, 0, ZOV_EMPTY_ADDRESS);
  const int length = EntryLength(entry);
  const int open = FindCharWithin(entry, '<', length);
  if (open < 0) return FailureExit(ch, 0, ZOV_EMPTY_ADDRESS);
  ch.CurrentRecipient = entry + open;
  ch.RecipientCursor = entry[length] != 0 ? entry + length + 1 : entry + length;
  ch.TimeLimit = now + ReplyTimeout();
  ch.Connected = 1;
  ch.NextState = 207;
  return 0;
}

// 207: RCPT TO with everything from the '<' to the separator, trailing blanks included.
int SendRcptToStep(ChannelRecord& ch, std::uint32_t now) {
  BuildCommand(ch, "RCPT TO:", ch.CurrentRecipient, EntryLength(ch.CurrentRecipient));
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  ch.TimeLimit = now + ReplyTimeout();
  ch.NextState = 208;
  return 0;
}

// 208: the RCPT TO reply decides where the envelope goes on.
int ReadRcptStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r == 0) {
    ch.AcceptedCount += 1;
    const int length = EntryLength(ch.CurrentRecipient);
    CopyText(ch.LastRecipient, ch.CurrentRecipient, length < 32 ? length : 32);
    if (ch.RecipientCursor != nullptr && ch.RecipientCursor[0] != 0) {
      ch.NextState = 206;
    } else if (TakeNextList(ch)) {
      ch.NextState = 206;
    } else {
      GoToData(ch, now);
    }
    return 0;
  }
  if (r == ZOV_SMTP_ERROR && ch.ContinueOnReject != 0 && !MentionsRelaying(ch.LastReply)) {
    // The entries after the refused one are not sent; the message goes to those accepted.
    if (ch.AcceptedCount >= 1) {
      GoToData(ch, now);
    } else {
      ch.NextState = 211;
    }
    return 0;
  }
  return FailureExit(ch, 0, r);
}

// 209
int SendDataStep(ChannelRecord& ch, std::uint32_t now) {
  ch.AttachIndex = 0;
  CopyText(ch.SendBuffer, "DATA", kBigText);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = 210;
  return 0;
}

// 210: the 354 (any code below 400 is taken); the composition writes the message next.
int ReadDataStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  Arm(ch, now, 2 * StepDelay());
  ch.NextState = ch.BodyType == 2 ? 220 : 221;
  return 0;
}

// 211: every recipient was refused under ContinueOnReject; the transaction is reset.
int SendRsetStep(ChannelRecord& ch, std::uint32_t now) {
  CopyText(ch.SendBuffer, "RSET", kBigText);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = 212;
  return 0;
}

// 212
int ReadRsetStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ch.ChannelMode == 'S' ? ReadSmtpReply(ch) : ReadPop3Reply(ch);
  if (r < 0) return FailureExit(ch, 0, r);
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
