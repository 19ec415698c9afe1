// src/pop3/stls.cpp -- CAPA (RFC 2449) and STLS (RFC 2595), states 330-336: after the greeting
// of a session that is to be upgraded, CAPA; when it lists STLS, STLS; on +OK the TLS
// handshake, then the login as configured (APOP with the greeting's timestamp, kept in
// WorkText since state 301; AUTH with its own CAPA, states 340-344).
#include <cstring>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/securestart.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "net/vsocket.h"
#include "pop3/session.h"
#include "zovml.h"

namespace zov {
namespace {

std::int32_t LoginState(const ChannelRecord& ch) { return Pop3LoginState(ch); }

int SendAndArm(ChannelRecord& ch, std::uint32_t now, const char* command, std::int32_t next) {
  CopyText(ch.SendBuffer, command, 8);
  if (const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_READ_ERROR); r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = next;
  return 0;
}

}  // namespace

// 330: CAPA.
int SendCapaStep(ChannelRecord& ch, std::uint32_t now) {
  ch.TlsOffered = 0;
  ch.TlsMidLine = 0;
  return SendAndArm(ch, now, "CAPA", 331);
}

// 331: the CAPA status line; -ERR means no capability list, so no STLS either.
int ReadCapaStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadPop3Reply(ch);
  if (r == ZOV_POP3_ERROR) return NoTlsOffer(ch, "CAPA was refused", LoginState(ch));
  if (r < 0) return FailureExit(ch, 0, r);
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  ch.NextState = 332;
  return 0;
}

// 332: one capability line (a long one in pieces, tested at its start only), up to ".".
int ReadCapaLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) return 0;
  const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, wait);
  if (n == VS_CLOSED) return FailureExit(ch, ZOV_SOCK_CLOSED, ZOV_SOCK_CLOSED);
  if (n < 0) return FailureExit(ch, n, n);
  if (n == 0) return 0;
  const bool lineStart = ch.TlsMidLine == 0;
  ch.TlsMidLine = ch.ReplyBuffer[n - 1] == '\n' ? 0 : 1;
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  if (!lineStart) return 0;
  if (ch.ReplyBuffer[0] == '.' && (ch.ReplyBuffer[1] == '\r' || ch.ReplyBuffer[1] == '\n')) {
    if (ch.TlsOffered != 0) {
      ch.NextState = 333;
      return 0;
    }
    return NoTlsOffer(ch, "CAPA does not list STLS", LoginState(ch));
  }
  if (ListsCapability(ch.ReplyBuffer, "STLS", 0) != 0) ch.TlsOffered = 1;
  return 0;
}

// 333: STLS.
int SendStlsStep(ChannelRecord& ch, std::uint32_t now) {
  ch.TlsAttempted = 1;
  return SendAndArm(ch, now, "STLS", 334);
}

// 334: +OK goes on to the handshake at once; -ERR is a refusal.
int ReadStlsStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadPop3Reply(ch);
  if (r == ZOV_POP3_ERROR) return TlsRefused(ch, LoginState(ch));
  if (r < 0) return FailureExit(ch, 0, r);
  ch.NextTime = 0;
  ch.NextState = 335;
  return 0;
}

// 335: the session begins on the vSocket (bytes already there were sent ahead: -125).
int BeginStlsStep(ChannelRecord& ch, std::uint32_t now) { return BeginTls(ch, now, 336); }

// 336: one handshake step; then the login.
int StlsHandshakeStep(ChannelRecord& ch, std::uint32_t now) { return StepTls(ch, now, LoginState(ch)); }

}  // namespace zov
