// src/smtp/session.cpp -- opening an SMTP session (RFC 5321 3.1, 4.1.1.1) and VRFY
// (RFC 5321 3.5.1): the exports SmtpConnect and VerifyUser, the greeting and HELO/EHLO
// states 200-203 and the VRFY states 270-272. The AUTH exchanges that may follow the EHLO
// reply live in auth.cpp.
#include "smtp/session.h"

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/hooks.h"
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
#include "sasl/exchange.h"
#include "zovml.h"

namespace zov {

namespace {

constexpr int kTextRoom = 256;                    // ServerName, FromAddress, ReplyTo

// An empty text that list cursors can point at when a list is used up.
char gEmptyText[1] = {0};

// Puts "VERB argument" into SendBuffer without the formatter's 1024-character limit, so a
// long argument is sent whole.
void BuildCommand(ChannelRecord& ch, const char* verb, const char* argument) {
  const int n = CopyText(ch.SendBuffer, verb, kBigText);
  CopyText(ch.SendBuffer + n, argument, kBigText - n);
}

// A refused EHLO of a session to be upgraded: no upgrade is offered. Mode 1 goes on in plain
// as integer 29 asks: HELO when it is 0, else the refusal stands as in any EHLO session.
std::int32_t RefusedEhlo(ChannelRecord& ch) {
  if (ch.TlsMode == 1 && ch.SendEhlo != 0) return FailureExit(ch, 0, ZOV_SMTP_ERROR);
  ch.TlsAttempted = kTlsHeloFallback;
  return NoTlsOffer(ch, "EHLO was refused", 202);
}

}  // namespace

std::int32_t ReadSmtpReplyOrFail(ChannelRecord& ch) {
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0) return FailureExit(ch, 0, r);
  return 0;
}


// ---- Exports ----

std::int32_t SmtpConnect(std::int32_t channel, const char* server, const char* from,
                         const char* replyTo) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;

  ch.ChannelMode = 'S';
  WriteLogText(ch, "*** ZovSmtpConnect\r\n");
  if (server == nullptr) return ZOV_NO_SERVER;
  if (from == nullptr) return ZOV_NULL_FROM;
  if (IsServerName(server) != 1) return ZOV_BAD_SERVER_NAME;

  if (replyTo != nullptr && replyTo[0] != 0) {
    CopyText(ch.ReplyTo, replyTo, kTextRoom);
  } else {
    ch.ReplyTo[0] = 0;
  }
  CopyText(ch.ServerName, server, kTextRoom);

  const std::int32_t address = CheckAngleAddress(ch, from, 0);
  if (address != 0) return address;
  // A line break in the sender would let the text after it reach the server as a command.
  if (HasLineBreak(from)) return ZOV_BAD_ADDRESS_CHAR;
  CopyText(ch.FromAddress, from, kTextRoom);

  ch.Port = ch.SmtpPort;
  ch.Connected = 0;
  ch.NextState = 200;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.AttachmentsSaved = 0;
  ch.ServerPipelines = 0;
  ch.NumberingBase = 1;
  ProtocolLayerHooks().resetDecoder(ch);
  SockResetInput(ch.Socket);
  ch.NextTime = 0;
  ch.TimeLimit = 0;

  if (ch.AutoCall == 0) return 0;
  return DriveToEnd(ch);
}

std::int32_t VerifyUser(std::int32_t channel, const char* addresses) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;

  if (ch.ChannelMode != 'S') return ZOV_SMTP_ONLY;
  WriteLogText(ch, "*** ZovVerifyUser\r\n");
  if (addresses == nullptr || addresses[0] == 0) return ZOV_NO_RECIPIENT;
  if (HasLineBreak(addresses)) return ZOV_BAD_ADDRESS_CHAR;
  char* copy = AllocAndCopy(ch.Channel, 1, addresses);
  if (copy == nullptr) return ZOV_NO_MEMORY;

  ch.RecipientCursor = copy;
  ch.NextState = 270;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  if (ch.AutoCall == 0) return 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  const std::int32_t r = DriveToEnd(ch);
  if (r < 0) return r;
  return ch.VerifyResult;
}

// ---- Session opening ----

// 200: banner lines, then the connect sequence, which continues at 201.
int StartSmtpStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  WriteBanner(ch);
  if (const std::int32_t r = CheckTlsMode(ch); r < 0) return r;
  ch.StateAfterConnect = ch.TlsMode == 3 ? 107 : 201;  // implicit TLS: the handshake first
  ch.NextState = 101;
  return 0;
}

// 201: the server's greeting.
int ReadGreetingStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  // The reader itself waits for every line of the reply; the pause lets a slow server finish.
  if (const std::int32_t pause = PacingMargin(200); pause > 0) os::SleepMs(static_cast<std::uint32_t>(pause));
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = 202;
  return 0;
}

// 202: HELO or EHLO with the domain of the sender address (the text after its last '@' up
// to the first '>'), or the default domain when the sender has no '@'.
int SendHeloStep(ChannelRecord& ch, std::uint32_t now) {
  ch.BytesReceived = 0;
  ch.BytesDecoded = 0;
  ch.BytesWritten = 0;
  ch.BytesEncoded = 0;

  ch.SmtpUtf8Offered = 0;
  const char* verb = UsesEhlo(ch) ? "EHLO " : "HELO ";
  const char* at = FindLastChar(ch.FromAddress, '@');
  if (at != nullptr) {
    BuildCommand(ch, verb, at + 1);
    char* close = FindChar(ch.SendBuffer, '>');
    if (close != nullptr) *close = 0;
  } else {
    BuildCommand(ch, verb, kDefaultHeloDomain);
  }
  ChannelWaitWritable(ch, 1000);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, static_cast<std::uint32_t>(2 * Timing(kStepDelay) + PacingMargin(200)));
  ch.NextState = 203;
  return 0;
}

// 203: the HELO/EHLO reply. A session to be upgraded to TLS goes to STARTTLS first (its plain
// reply is forgotten); only an EHLO session whose reply offers AUTH logs in. With a token the
// login is required (-127 when the reply offers no AUTH).
int ReadHeloStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const bool upgrade = UpgradeWanted(ch) != 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0) return upgrade && r == ZOV_SMTP_ERROR ? RefusedEhlo(ch) : FailureExit(ch, 0, r);
  NoteEhloExtensions(ch);
  if (upgrade) {
    if (ListsCapability(ch.ReplyBuffer, "STARTTLS", 4) != 0) {
      ch.NextState = 180;
      return 0;
    }
    if (const std::int32_t f = NoTlsOffer(ch, "the EHLO reply does not list STARTTLS", 0); f < 0) return f;
  }
  // International addresses need SMTPUTF8 (RFC 6531), read from the reply that counts (the
  // one over TLS when the session is upgraded).
  ch.SmtpUtf8Offered = UsesEhlo(ch) && ListsCapability(ch.ReplyBuffer, "SMTPUTF8", 4) != 0 ? 1 : 0;
  if (!UsesEhlo(ch) || FindTextNoCase(ch.ReplyBuffer, "AUTH") == nullptr) {
    if (sasl::HasToken(ch) != 0) return FailureExit(ch, 0, ZOV_NO_USABLE_MECHANISM);
    ch.NextState = 0;
    return 0;
  }
  const std::int32_t next = ChooseAuthState(ch);
  if (next < 0) return FailureExit(ch, 0, next);
  ch.NextState = next;
  return 0;
}

void NoteEhloExtensions(ChannelRecord& ch) {
  ch.ServerPipelines = UsesEhlo(ch) && ListsCapability(ch.ReplyBuffer, "PIPELINING", 4) != 0 ? 1 : 0;
}

// ---- VRFY ----

// 270: cut the next entry off the list (the separator becomes its terminator).
int TakeVerifyEntryStep(ChannelRecord& ch, std::uint32_t now) {
  char* entry = ch.RecipientCursor;
  ch.CurrentRecipient = entry;
  if (entry == nullptr || entry[0] == 0) {
    ch.NextState = 0;
    return 0;
  }
  char* sep = FindChar(entry, RecipientSeparator());
  if (sep != nullptr) {
    *sep = 0;
    ch.RecipientCursor = sep + 1;
  } else {
    ch.RecipientCursor = gEmptyText;
  }
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  ch.Connected = 1;
  ch.NextState = 271;
  return 0;
}

// 271: VRFY with the entry exactly as written, blanks included.
int SendVrfyStep(ChannelRecord& ch, std::uint32_t now) {
  BuildCommand(ch, "VRFY ", ch.CurrentRecipient);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = 272;
  return 0;
}

// 272: a refusal only clears VerifyResult; a broken connection or a time-out still ends
// the exchange, since no later VRFY could be answered.
int ReadVrfyStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  ch.VerifyResult = (r == 0 && ch.ReplyCode == 250) ? 1 : 0;
  ch.NextState = 270;
  return 0;
}

}  // namespace zov
