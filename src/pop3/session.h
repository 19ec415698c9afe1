// src/pop3/session.h -- POP3 session helpers used outside the session code.
#pragma once

namespace zov {
struct ChannelRecord;

// Puts a channel into a fresh POP3 state before a session or source mode starts: source
// file detached, flags, counters, decoder boundaries and timers cleared.
void ResetPop3Channel(ChannelRecord& ch);
}  // namespace zov
