// src/net/ring.h -- the receive ring of a vSocket or of a channel's source file (internal).
//
// 8192 bytes, refilled only when empty and then with at most 8191 bytes, so it never
// overflows. A take that empties it puts both positions back to 0.
#pragma once
#include <cstdint>

#include "net/vsocket.h"

namespace zov::net {

// The receive side shared by vSockets and channel sources: the input file that stands in for
// the network (0 = read the socket), the traffic trace file (0 = off) and the ring.
struct Input {
  std::int32_t SourceFile;
  std::int32_t TraceFile;
  std::int32_t RingHead;  // next position to read
  std::int32_t RingTail;  // next position to write; empty when equal to RingHead
  char ReceiveChunk[kRingSize];  // one receive call before it enters the ring
  char Ring[kRingSize];
};

int RingCount(const Input& in);
void RingReset(Input& in);
int RingAppend(Input& in, const char* bytes, int count);
int RingTake(Input& in, char* buffer, int n);
int RingPeek(const Input& in, char* buffer, int n);

}  // namespace zov::net
