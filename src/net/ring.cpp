// src/net/ring.cpp -- circular receive buffer operations.
#include "net/ring.h"

namespace zov::net {

int RingCount(const Input& in) { return (in.RingTail - in.RingHead + kRingSize) % kRingSize; }

void RingReset(Input& in) {
  in.RingHead = 0;
  in.RingTail = 0;
}

int RingAppend(Input& in, const char* bytes, int count) {
  int i = 0;
  for (; i < count; ++i) {
    in.Ring[in.RingTail] = bytes[i];
    in.RingTail = (in.RingTail + 1) % kRingSize;
  }
  return i;
}

int RingTake(Input& in, char* buffer, int n) {
  int i = 0;
  while (i < n && in.RingHead != in.RingTail) {
    buffer[i++] = in.Ring[in.RingHead];
    in.RingHead = (in.RingHead + 1) % kRingSize;
  }
  if (in.RingHead == in.RingTail) RingReset(in);
  return i;
}

int RingPeek(const Input& in, char* buffer, int n) {
  int head = in.RingHead;
  int i = 0;
  while (i < n && head != in.RingTail) {
    buffer[i++] = in.Ring[head];
    head = (head + 1) % kRingSize;
  }
  return i;
}

}  // namespace zov::net
