// src/platform/sendmore.h -- the fast path of the socket layer: the writability wait asked in
// one zero-time poll, and the sleep of a read wait that ends when input arrives.
//
// posix.cpp implements these (poll with POLLOUT|POLLPRI, poll with POLLIN as the sleep of a
// read wait); on Windows they fall back to the plain calls of the Hooks() table. A test that
// replaced the poll or sleep entry of Hooks() sees every call through its own entry.
#pragma once
#include "platform/platform.h"

namespace zov::os {

// Bits of PollWriteReady.
constexpr int kReadyWritable = 1;
constexpr int kReadyException = 2;

#if !defined(_WIN32)
// The writable and the exception condition of one zero-time poll: kReadyWritable and
// kReadyException bits, as poll(kPollWritable) and poll(kPollException) would answer.
int PollWriteReady(Sock s);
// The sleep of a wait for input: Hooks().sleepMs (ms), except that it ends as soon as the
// socket has input (or is closed by the peer), so the wait's next poll sees it at once.
void SleepUnlessReadable(Sock s, std::uint32_t ms);
#else
inline int PollWriteReady(Sock s) {
  if (Hooks().poll(s, kPollException) != 0) return kReadyException;
  return Hooks().poll(s, kPollWritable) != 0 ? kReadyWritable : 0;
}
inline void SleepUnlessReadable(Sock, std::uint32_t ms) { Hooks().sleepMs(ms); }
#endif

}  // namespace zov::os
