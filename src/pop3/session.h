// src/pop3/session.h -- POP3 session helpers used outside the session code.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Puts a channel into a fresh POP3 state before a session or source mode starts: source
// file detached, flags, counters, decoder boundaries and timers cleared.
void ResetPop3Channel(ChannelRecord& ch);

// The first state of the login once the greeting (and any STLS) is done: 340 (CAPA, then
// AUTH) when integer 3010 is set or the channel holds a token, else 302 (APOP) or 303 (USER).
std::int32_t Pop3LoginState(const ChannelRecord& ch);
}  // namespace zov
