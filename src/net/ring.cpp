// src/net/ring.cpp -- circular receive buffer operations.
#include "net/ring.h"

#include <cstring>

namespace zov::net {

int RingCount(const Input& in) { return (in.RingTail - in.RingHead + kRingSize) % kRingSize; }

void RingReset(Input& in) {
  in.RingHead = 0;
  in.RingTail = 0;
}

// The ring's bytes lie in at most two runs: from a position to the end of the array, then
// from its start. Each operation copies run by run.

int RingAppend(Input& in, const char* bytes, int count) {
  int done = 0;
  while (done < count) {
    int run = kRingSize - in.RingTail;
    if (run > count - done) run = count - done;
    std::memcpy(in.Ring + in.RingTail, bytes + done, static_cast<std::size_t>(run));
    done += run;
    in.RingTail = (in.RingTail + run) % kRingSize;
  }
  return done;
}

int RingTake(Input& in, char* buffer, int n) {
  const int i = RingPeek(in, buffer, n);
  in.RingHead = (in.RingHead + i) % kRingSize;
  if (in.RingHead == in.RingTail) RingReset(in);
  return i;
}

int RingPeek(const Input& in, char* buffer, int n) {
  int want = RingCount(in);
  if (want > n) want = n;
  int head = in.RingHead;
  int i = 0;
  while (i < want) {
    int run = kRingSize - head;
    if (run > want - i) run = want - i;
    std::memcpy(buffer + i, in.Ring + head, static_cast<std::size_t>(run));
    i += run;
    head = (head + run) % kRingSize;
  }
  return i;
}

}  // namespace zov::net
