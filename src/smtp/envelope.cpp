// src/smtp/envelope.cpp -- the envelope of a message (RFC 5321 3.3): MAIL FROM, one RCPT TO
// per entry of the To, CC and BCC lists in that order, DATA (states 204-210), and RSET when
// every recipient was refused (211-212). State 210 hands over to the composition.
//
// Pipelined (RFC 2920, states 213-218): when the host asks for it and the EHLO reply offers
// it, MAIL FROM and every RCPT TO leave in one send, DATA with them when a refused recipient
// does not end the send (ContinueOnReject); otherwise DATA follows only once every RCPT reply
// was positive, so a refusal never opens a data phase. The replies are read one per step, in
// order, and decided as the states above decide them.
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
#include "frame/registry.h"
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

// The first list present starts the recipients.
void StartRecipients(ChannelRecord& ch) {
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
}

// The next entry of the lists, as states 208 and 206 move on: CurrentRecipient at its '<'.
// 1, 0 when every list is used up, -1 for an entry without '<' (state 206 refuses it).
int NextRecipient(ChannelRecord& ch, bool first) {
  if (!first && (ch.RecipientCursor == nullptr || ch.RecipientCursor[0] == 0) && !TakeNextList(ch)) return 0;
  char* entry = ch.RecipientCursor;
  if (entry == nullptr) return -1;
  const int length = EntryLength(entry);
  const int open = FindCharWithin(entry, '<', length);
  if (open < 0) return -1;
  ch.CurrentRecipient = entry + open;
  ch.RecipientCursor = entry[length] != 0 ? entry + length + 1 : entry + length;
  return 1;
}

// The pipelined commands gather in LineBuffer, their trace lines in SendBuffer: the trace
// shows "S: " and the command for each, as when they go one by one.
struct Batch {
  int bytes = 0;
  int shown = 0;
};

int FlushBatch(ChannelRecord& ch, Batch& b) {
  if (b.bytes == 0) return 0;
  ch.SendBuffer[b.shown] = '\0';
  const int sent = ChannelSendBytesMasked(ch, ch.LineBuffer, b.bytes, ch.SendBuffer);
  b = Batch{};
  return sent < 0 ? sent : 0;
}

// Appends "VERB argument" (the argument cut as BuildCommand cuts it) and its line end.
int AddCommand(ChannelRecord& ch, Batch& b, const char* verb, const char* argument, int count) {
  const int verbLength = TextLength(verb);
  const int room = kBigText - verbLength;
  const int take = count < room ? count : room;
  const int need = verbLength + take + 2;
  if (b.bytes + need > kBigText || b.shown + need + 5 > kBigText) {
    if (const int r = FlushBatch(ch, b); r < 0) return r;
  }
  char* out = ch.LineBuffer + b.bytes;
  CopyText(out, verb, verbLength);
  CopyText(out + verbLength, argument, take);
  const int length = TextLength(out);
  if (b.shown > 0) {
    b.shown += CopyText(ch.SendBuffer + b.shown, "\r\nS: ", 5);
  }
  CopyText(ch.SendBuffer + b.shown, out, length);
  b.shown += length;
  out[length] = '\r';
  out[length + 1] = '\n';
  b.bytes += length + 2;
  return 0;
}

// The first failure among the pipelined replies decides the exchange once they are all read;
// its reply is the one the host sees.
void NoteFailure(ChannelRecord& ch, std::int32_t code) {
  if (ch.PipelineFailure != 0) return;
  ch.PipelineFailure = code;
  CopyText(ch.FailureReply, ch.LastReply, static_cast<int>(sizeof ch.FailureReply) - 1);
}

int FailPipelined(ChannelRecord& ch) {
  CopyText(ch.LastReply, ch.FailureReply, static_cast<int>(sizeof ch.LastReply) - 1);
  return FailureExit(ch, 0, ch.PipelineFailure);
}

// Every reply the commands asked for has been read: anything more the server sent is a
// reply to no command, which would pass for the answer to the next one.
int RepliesBeyondCount(ChannelRecord& ch) {
  if (ChannelWaitReadable(ch, 0) <= 0) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  return FailureExit(ch, 0, ZOV_SMTP_ERROR);
}

// The argument of MAIL FROM into out (room bytes): the sender from its first '<' and, when an
// address of the message is outside ASCII, the SMTPUTF8 parameter (RFC 6531 3.4). Answers its
// length.
constexpr int kMailFromRoom = 256 + 16;
int MailFromArgument(const ChannelRecord& ch, const char* open, char* out) {
  int n = CopyText(out, open, kMailFromRoom - 11);
  if (ch.Utf8Mail && ch.Utf8Envelope) n += CopyText(out + n, " SMTPUTF8", 9);
  return n;
}

// The sender of MAIL FROM: the text of FromAddress from its first '<'. Answers nullptr after
// the failure exit (in *failed) when there is no sender or no '<'.
const char* SenderOpen(ChannelRecord& ch, int* failed) {
  if (ch.FromAddress[0] == 0) {
    *failed = FailureExit(ch, 0, ZOV_MISSING_FROM);
    return nullptr;
  }
  const char* open = FindChar(ch.FromAddress, '<');
  if (open == nullptr) *failed = FailureExit(ch, 0, ZOV_MISSING_LT);
  return open;
}

// A recipient the server took: counted, and kept (its first 32 bytes) as the last one.
void NoteAccepted(ChannelRecord& ch) {
  ch.AcceptedCount += 1;
  const int length = EntryLength(ch.CurrentRecipient);
  CopyText(ch.LastRecipient, ch.CurrentRecipient, length < 32 ? length : 32);
}

// A refused recipient the envelope goes on after: ContinueOnReject is set and the refusal
// does not speak of relaying.
bool RefusalPassed(const ChannelRecord& ch) {
  return ch.ContinueOnReject != 0 && !MentionsRelaying(ch.LastReply);
}

// The data phase is open: the composition writes the message next.
int GoToMessage(ChannelRecord& ch, std::uint32_t now) {
  Arm(ch, now, 2 * StepDelay());
  ch.NextState = ch.BodyType == 2 ? 220 : 221;
  return 0;
}

// After the last RCPT TO reply of a pipelined envelope without DATA.
int EndPipelinedRcpts(ChannelRecord& ch, std::uint32_t now) {
  if (ch.PipelineFailure != 0) return FailPipelined(ch);
  if (ch.PipelineCut != 0) return FailureExit(ch, 0, ZOV_EMPTY_ADDRESS);
  if (const int r = RepliesBeyondCount(ch); r < 0) return r;
  GoToData(ch, now);
  return 0;
}

}  // namespace

// 204: MAIL FROM with the sender text from its first '<' to its end.
int SendMailFromStep(ChannelRecord& ch, std::uint32_t now) {
  int failed = 0;
  const char* open = SenderOpen(ch, &failed);
  if (open == nullptr) return failed;
  char argument[kMailFromRoom];
  BuildCommand(ch, "MAIL FROM:", argument, MailFromArgument(ch, open, argument));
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
  StartRecipients(ch);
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
    NoteAccepted(ch);
    if (ch.RecipientCursor != nullptr && ch.RecipientCursor[0] != 0) {
      ch.NextState = 206;
    } else if (TakeNextList(ch)) {
      ch.NextState = 206;
    } else {
      GoToData(ch, now);
    }
    return 0;
  }
  if (r == ZOV_SMTP_ERROR && RefusalPassed(ch)) {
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
  return GoToMessage(ch, now);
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

// ---- pipelined envelope ----

// 213: MAIL FROM, every RCPT TO and, with ContinueOnReject, DATA, in one send (more than one
// only when they do not fit the buffer). An entry without '<' ends the commands; the replies
// to those sent are read before the exchange fails as state 206 fails it.
int SendPipelinedEnvelopeStep(ChannelRecord& ch, std::uint32_t now) {
  int failed = 0;
  const char* open = SenderOpen(ch, &failed);
  if (open == nullptr) return failed;
  ch.AttachIndex = 0;
  ch.PipelinedRcpts = 0;
  ch.RcptRepliesRead = 0;
  ch.PipelineFailure = 0;
  ch.PipelineCut = 0;
  Batch batch;
  char argument[kMailFromRoom];
  int r = AddCommand(ch, batch, "MAIL FROM:", argument, MailFromArgument(ch, open, argument));
  StartRecipients(ch);
  for (int next = NextRecipient(ch, true); r == 0 && next != 0; next = NextRecipient(ch, false)) {
    if (next < 0) {
      ch.PipelineCut = 1;
      break;
    }
    r = AddCommand(ch, batch, "RCPT TO:", ch.CurrentRecipient, EntryLength(ch.CurrentRecipient));
    ++ch.PipelinedRcpts;
  }
  ch.PipelinedData = ch.ContinueOnReject != 0 && ch.PipelineCut == 0 ? 1 : 0;
  if (r == 0 && ch.PipelinedData != 0) r = AddCommand(ch, batch, "DATA", "", 0);
  if (r == 0) r = FlushBatch(ch, batch);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  Arm(ch, now, StepDelay());
  ch.NextState = 214;
  return 0;
}

// 214: the MAIL FROM reply. A refusal is kept until the replies after it are read.
int ReadPipelinedMailStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  if (r < 0) NoteFailure(ch, r);
  StartRecipients(ch);
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  if (ch.PipelinedRcpts > 0) {
    ch.NextState = 215;
  } else if (ch.PipelinedData != 0) {
    ch.NextState = 216;
  } else {
    return EndPipelinedRcpts(ch, now);
  }
  return 0;
}

// 215: one RCPT TO reply, for the entry it answers, decided as state 208 decides it. With
// ContinueOnReject a refusal ends nothing: the later recipients went out with it, and every
// one the server takes is counted, since the message will reach it.
int ReadPipelinedRcptStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  NextRecipient(ch, ch.RcptRepliesRead == 0);
  ++ch.RcptRepliesRead;
  if (ch.PipelineFailure == 0) {
    if (r == 0) {
      NoteAccepted(ch);
    } else if (!RefusalPassed(ch)) {
      NoteFailure(ch, r);
    }
  }
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  if (ch.RcptRepliesRead < ch.PipelinedRcpts) return 0;  // the next reply, in this state
  if (ch.PipelinedData != 0) {
    ch.NextState = 216;
    return 0;
  }
  return EndPipelinedRcpts(ch, now);
}

// 216: the reply to the DATA that went with the envelope. A data phase the message must not
// go into (the exchange failed, or a server opened it for no recipient) carries no text.
int ReadPipelinedDataStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  if (ch.PipelineFailure != 0) {
    // Only an end of the connection keeps what is open from reaching anyone.
    if (r == 0) CloseChannelSocket(ch);
    return FailPipelined(ch);
  }
  if (ch.AcceptedCount == 0) {
    ch.NextState = r == 0 ? 217 : 211;  // every recipient refused: RSET, as state 208 goes on
    return 0;
  }
  if (r < 0) return FailureExit(ch, 0, r);
  if (const int extra = RepliesBeyondCount(ch); extra < 0) return extra;
  return GoToMessage(ch, now);
}

// 217: a server that opened the data phase although it refused every recipient gets its end
// line at once, so the message text is never sent.
int EndEmptyDataStep(ChannelRecord& ch, std::uint32_t now) {
  CopyText(ch.SendBuffer, ".", kBigText);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = 218;
  return 0;
}

// 218: its reply, whatever it says; then RSET as after every refused envelope.
int ReadEmptyDataStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  ch.NextState = 211;
  return 0;
}

}  // namespace zov
