// src/driver/securestart.h -- what the TLS states of SMTP (STARTTLS), POP3 (STLS) and implicit
// TLS share: the checks of the TLS mode, the capability test, and the two steps that begin a
// session on the channel's vSocket and run its handshake. Failures of both steps drop the
// connection at once: after bytes sent ahead of the handshake, or a handshake that did not
// complete, nothing more may reach the server in any form.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// At the start of a session: FailureExit with -126 when a TLS mode is set in a build without
// TLS, else 0. Also forgets the last session's upgrade.
std::int32_t CheckTlsMode(ChannelRecord& ch);
// 1 when the session is to be upgraded (mode 1 or 2) and is still plain and has not tried yet.
int UpgradeWanted(const ChannelRecord& ch);
// 1 when one line of the reply text carries `keyword` as its first word after `skip`
// characters (SMTP: the "250-" of each line; POP3: 0), case-insensitive.
int ListsCapability(const char* reply, const char* keyword, int skip);

// The server offers no upgrade (`why` says how): mode 2 fails with -120 and drops the
// connection; mode 1 logs that the session goes on in plain and continues at `next`.
std::int32_t NoTlsOffer(ChannelRecord& ch, const char* why, std::int32_t next);
// STARTTLS / STLS answered with anything but the go-ahead: mode 2 fails with -121 and drops the
// connection; mode 1 logs it and continues at `next`.
std::int32_t TlsRefused(ChannelRecord& ch, std::int32_t next);

// Begins the TLS session on the connected vSocket (the settings of integer 3002-3003 and
// string 3001-3002), then the handshake state `handshakeState` runs within the reply timeout.
std::int32_t BeginTls(ChannelRecord& ch, std::uint32_t now, std::int32_t handshakeState);
// One handshake step; when it completes, "*** TLS: <version> <cipher>" goes to the log and the
// session continues at `next`.
std::int32_t StepTls(ChannelRecord& ch, std::uint32_t now, std::int32_t next);

// A failure or time-out of the channel's step: a TLS session begun on its vSocket whose
// handshake never completed leaves the connection unusable, so it is closed.
void DropUnfinishedTls(ChannelRecord& ch);
}  // namespace zov
