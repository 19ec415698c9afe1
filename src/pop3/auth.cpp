// src/pop3/auth.cpp -- POP3 login with AUTH (RFC 5034), states 340-344: CAPA, the mechanism
// from its SASL line, then the exchange of the SASL engine (src/sasl). Used instead of
// USER/PASS and APOP when integer 3010 is set or the channel holds a token; the session
// then continues as after a USER/PASS login.
//
// The first message goes with the AUTH command when that line stays within 255 octets
// (RFC 5034 4), else after the server's empty "+ " continuation. Secrets never reach the
// trace: "AUTH PLAIN ****", "AUTH XOAUTH2 ****", "AUTH OAUTHBEARER ****", or "****" for a
// message line of their own.
#include <cstring>

#include "codec/sha256.h"
#include "codec/text.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "driver/chanio.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "pop3/retrieve.h"
#include "sasl/exchange.h"
#include "sasl/sasl.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kMaxAuthLine = 255;  // octets of an AUTH command with its first message, CR LF included
constexpr int kMechanismRoom = static_cast<int>(sizeof(ChannelRecord::AuthMechanisms));

void PollPause() { os::SleepMs(static_cast<std::uint32_t>(Timing(kPollInterval))); }

std::uint32_t LoginDelay() {
  return StepDelay() + static_cast<std::uint32_t>(PacingMargin(200));
}

bool HasInitialResponse(int mechanism) {
  return mechanism == sasl::kPlain || mechanism == sasl::kScramSha256 ||
         mechanism == sasl::kXOAuth2 || mechanism == sasl::kOAuthBearer;
}

// "SASL PLAIN LOGIN ...": the mechanisms (kept for ZovDebug 31) and the choice among them.
void TakeSaslLine(ChannelRecord& ch, const char* line) {
  if (PrefixEqualsNoCase(line, "SASL ", 5) == 0) return;
  const int n = CopyLine(line + 5, ch.AuthMechanisms, kMechanismRoom);
  if (n == 0) CopyText(ch.AuthMechanisms, line + 5, kMechanismRoom - 1);
  const int chosen = sasl::ChooseMechanism(line, ch.AuthMask, sasl::HasToken(ch) != 0);
  sasl::Begin(ch.Sasl, chosen);
}

// The answer to a "+" continuation: its challenge decoded, the next message sent.
int AnswerContinuation(ChannelRecord& ch, std::uint32_t now) {
  // A continuation that filled the reply room (a challenge over 8 KiB) is refused whole.
  const int n = TextLength(ch.ReplyBuffer);
  if (n == 0 || ch.ReplyBuffer[n - 1] != '\n') return sasl::FailExchange(ch, ZOV_RESPONSE_OVERFLOW);
  const char* text = ch.ReplyBuffer + 1;
  if (*text == ' ') ++text;
  bool secret = false;
  const int line = sasl::AnswerLine(ch, sasl::Pop3Credentials(ch), text, ZOV_POP3_ERROR, &secret);
  if (line < 0) return line;
  const std::int32_t sent = SendBufferBytes(ch, line, secret ? "****" : nullptr, ZOV_SOCK_READ_ERROR);
  if (sent < 0) sasl::End(ch.Sasl);
  if (sent < 0) return sent;
  Arm(ch, now, LoginDelay());
  return 0;
}

}  // namespace

// 340: CAPA, to learn the SASL mechanisms.
int SendSaslCapaStep(ChannelRecord& ch, std::uint32_t now) {
  std::memcpy(ch.SendBuffer, "CAPA", 5);
  if (const std::int32_t rc = SendCommandLine(ch, ZOV_SOCK_READ_ERROR); rc < 0) return rc;
  Arm(ch, now, StepDelay());
  ch.NextState = 341;
  return 0;
}

// 341: the status line. A server without CAPA offers no mechanism.
int ReadSaslCapaStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) {
    PollPause();
    return 0;
  }
  const std::int32_t rc = ReadPop3Reply(ch);
  if (rc == ZOV_POP3_ERROR) return FailureExit(ch, 0, ZOV_NO_USABLE_MECHANISM);
  if (rc < 0) return FailureExit(ch, rc == ZOV_SOCK_CLOSED ? rc : 0, rc);
  ch.Connected = 1;
  ch.AuthMechanisms[0] = '\0';
  sasl::Begin(ch.Sasl, sasl::kNoMechanism);
  StartLineTracking(ch);
  ch.NextState = 342;
  return 0;
}

// 342: one capability line; the "." line ends the list and the choice is made.
int ReadSaslCapaLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) return 0;
  const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, wait);
  if (n < 0) return FailureExit(ch, n, n == VS_CLOSED ? ZOV_SOCK_CLOSED : n);
  if (n == 0) return 0;
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  if (!PieceStartsLine(ch)) return 0;  // the rest of a long line
  const char* line = ch.ReplyBuffer;
  if (line[0] == '.' && (line[1] == '\r' || line[1] == '\n') && PieceEndsLine(ch)) {
    if (ch.Sasl.Mechanism == sasl::kNoMechanism) {
      WriteLogText(ch, "No protocols!\r\n");
      return FailureExit(ch, 0, ZOV_NO_USABLE_MECHANISM);
    }
    ch.NextState = 343;
    return 0;
  }
  TakeSaslLine(ch, line);
  return 0;
}

// 343: AUTH with the mechanism, and its first message when the line stays short enough.
int SendPop3AuthStep(ChannelRecord& ch, std::uint32_t now) {
  const int mechanism = ch.Sasl.Mechanism;
  const char* name = sasl::MechanismName(mechanism);
  char verb[32];
  char mask[40];
  FormatText(verb, "AUTH %s ", name);
  FormatText(mask, "AUTH %s ****", name);
  bool secret = false;
  int line = 0;
  if (HasInitialResponse(mechanism)) {
    line = sasl::FormLine(ch, sasl::Pop3Credentials(ch), verb, nullptr, 0, &secret);
    if (line < 0) return sasl::FailExchange(ch, line);
  }
  if (line == 0 || line > kMaxAuthLine) {
    // Too long, or no first message: the command alone, the message at the first "+ ".
    WipeBytes(ch.SendBuffer, static_cast<std::size_t>(line));
    sasl::Begin(ch.Sasl, mechanism);
    FormatText(ch.SendBuffer, "AUTH %s\r\n", name);
    line = TextLength(ch.SendBuffer);
    secret = false;
  }
  const std::int32_t sent = SendBufferBytes(ch, line, secret ? mask : nullptr, ZOV_SOCK_READ_ERROR);
  if (sent < 0) sasl::End(ch.Sasl);
  if (sent < 0) return sent;
  Arm(ch, now, LoginDelay());
  ch.NextState = 344;
  return 0;
}

// 344: "+ challenge" is answered; "+OK" ends the login (SCRAM only once the server has proved
// that it knows the password); "-ERR" refuses it with -63.
int ReadPop3AuthStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) {
    PollPause();
    return 0;
  }
  const std::int32_t rc = ReadPop3Reply(ch);
  if (rc < 0) return sasl::FailExchange(ch, rc);
  const char* reply = ch.ReplyBuffer;
  const bool final = (reply[1] == 'O' || reply[1] == 'o') && (reply[2] == 'K' || reply[2] == 'k');
  if (!final) return AnswerContinuation(ch, now);
  if (sasl::Complete(ch.Sasl) == 0) return sasl::FailExchange(ch, ZOV_SERVER_NOT_PROVEN);
  LogFormat(ch, "AUTH %s ok\r\n", sasl::MechanismName(ch.Sasl.Mechanism));
  sasl::End(ch.Sasl);
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
