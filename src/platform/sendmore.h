// src/platform/sendmore.h -- the fast path of the socket layer: the writability wait asked in
// one zero-time poll, and the sleeps of the waits that end when the socket is ready.
//
// posix.cpp implements these with poll, win32.cpp with select on the one socket. A test that
// replaced the poll or sleep entry of Hooks() sees every call through its own entry.
#pragma once
#include "platform/platform.h"

namespace zov::os {

// Bits of PollWriteReady.
constexpr int kReadyWritable = 1;
constexpr int kReadyException = 2;

// The writable and the exception condition of one zero-time poll: kReadyWritable and
// kReadyException bits, as poll(kPollWritable) and poll(kPollException) would answer.
int PollWriteReady(Sock s);
// The sleeps of a wait for input and of a wait for room to send: Hooks().sleepMs (ms), except
// that they end as soon as the socket has input (or is closed by the peer), or room to send
// (or an exception), so the wait's next poll sees it at once.
void SleepUnlessReadable(Sock s, std::uint32_t ms);
void SleepUnlessWritable(Sock s, std::uint32_t ms);
// True while those sleeps end when the socket is ready (the platform's own sleep and poll are
// in use): a wait may then sleep its whole remaining time in one call. Through replaced hooks
// they are plain sleeps, and a wait sleeps in poll-interval steps as the hooks expect.
bool WaitsEndWhenReady();

}  // namespace zov::os
