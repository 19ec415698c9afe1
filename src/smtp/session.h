// src/smtp/session.h -- SMTP session helpers shared by the session, AUTH, envelope and
// submission code.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// The HELO/EHLO argument used when the sender text has no '@'.
constexpr const char kDefaultHeloDomain[] = "localhost.localdomain";

// Reads an SMTP reply; a failure ends the step through the failure exit (socket code 0).
// Answers 0 or the failure exit's negative result.
std::int32_t ReadSmtpReplyOrFail(ChannelRecord& ch);

// After an EHLO reply that offers AUTH: collects AuthMechanisms and picks the next state
// (150 CRAM-MD5, 160 LOGIN, 170 PLAIN, 184 SCRAM-SHA-256, XOAUTH2, OAUTHBEARER), or 0 when
// no allowed mechanism is offered (-127 when the channel holds a token).
std::int32_t ChooseAuthState(ChannelRecord& ch);

// EHLO in place of HELO: integer 29, or a session that may be upgraded to TLS (unless its
// EHLO was refused in mode 1: TlsAttempted then holds kTlsHeloFallback and HELO follows).
bool UsesEhlo(const ChannelRecord& ch);

// Notes what an EHLO reply in ReplyBuffer offers of the extensions the session uses
// (PIPELINING); after a HELO nothing is offered. Every EHLO reply of a session passes here.
void NoteEhloExtensions(ChannelRecord& ch);
constexpr std::int32_t kTlsHeloFallback = 2;
}  // namespace zov
