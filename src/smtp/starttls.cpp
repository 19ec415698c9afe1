// src/smtp/starttls.cpp -- STARTTLS (RFC 3207), states 180-183: after an EHLO reply that lists
// it, STARTTLS; on 220 the TLS handshake, then EHLO again (state 202), whose reply alone decides
// the AUTH choice. Nothing the server said in plain survives the upgrade.
#include "smtp/session.h"

#include "codec/text.h"
#include "driver/driver.h"
#include "driver/securestart.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "sasl/exchange.h"
#include "zovml.h"

namespace zov {

// TLS modes 1 and 2 need the EHLO keywords (unless mode 1 fell back to HELO after a refused
// EHLO); a token asks for an OAuth login, which only an EHLO session can make.
bool UsesEhlo(const ChannelRecord& ch) {
  if (ch.SendEhlo != 0 || sasl::HasToken(ch) != 0) return true;
  return (ch.TlsMode == 1 || ch.TlsMode == 2) && ch.TlsAttempted != kTlsHeloFallback;
}

// 180: STARTTLS.
int SendStartTlsStep(ChannelRecord& ch, std::uint32_t now) {
  ch.TlsAttempted = 1;
  CopyText(ch.SendBuffer, "STARTTLS", 8);
  if (const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR); r < 0) return r;
  Arm(ch, now, StepDelay());
  ch.NextState = 181;
  return 0;
}

// 181: 220 goes on to the handshake at once; any other reply is a refusal (in mode 1 the plain
// session asks EHLO again, since the refusal took the place of its capabilities).
int ReadStartTlsStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0 && r != ZOV_SMTP_ERROR) return FailureExit(ch, 0, r);
  if (r < 0 || ch.ReplyCode != 220) return TlsRefused(ch, 202);
  ch.NextTime = 0;
  ch.NextState = 182;
  return 0;
}

// 182: the session begins on the vSocket (bytes already there were sent ahead: -125).
int BeginStartTlsStep(ChannelRecord& ch, std::uint32_t now) { return BeginTls(ch, now, 183); }

// 183: one handshake step; then EHLO over TLS.
int StartTlsHandshakeStep(ChannelRecord& ch, std::uint32_t now) { return StepTls(ch, now, 202); }

}  // namespace zov
