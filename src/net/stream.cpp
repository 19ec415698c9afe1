// src/net/stream.cpp -- moving bytes over a Port: the transport seam, the trace, polls and
// waits, peeking and reading through the ring, line assembly, draining and sending.
//
// Nothing here blocks beyond the waits it is given: every wait is a loop of zero-time polls
// and sleeps of the poll interval, a receive is made only after a poll reported input, and a
// send never blocks (a full send buffer is waited out in poll-interval steps, bounded by the
// data deadline).
#include "net/stream.h"

#include <cstring>

#include "frame/params.h"

namespace zov::net {

// ---- Transport ----

int TransportSend(os::Sock s, const char* data, int count) { return os::Hooks().send(s, data, count); }

int TransportRecv(os::Sock s, char* buffer, int count) { return os::Hooks().recv(s, buffer, count); }

// ---- Trace ----

void TraceBytes(Input& in, const char* data, int count) {
  if (in.TraceFile != 0 && count > 0) os::Hooks().fileWrite(in.TraceFile, data, count);
}

void TraceText(Input& in, const char* text) {
  if (text != nullptr) TraceBytes(in, text, static_cast<int>(std::strlen(text)));
}

namespace {

void TraceTagged(Input& in, const char* tag, const char* data, int count) {
  if (in.TraceFile == 0) return;
  TraceText(in, tag);
  TraceBytes(in, data, count);
}

// Received text never holds a NUL: it would cut the text short for every caller.
void CleanNuls(char* bytes, int count) {
  for (int i = 0; i < count; ++i)
    if (bytes[i] == '\0') bytes[i] = ' ';
}

bool Reached(std::uint32_t now, std::uint32_t deadline) { return !os::TickAfter(deadline, now); }

// One read from the input: the source file (yielding after it), or the socket.
int ReadInput(const Port& p, char* buffer, int n) {
  if (p.in->SourceFile != 0) {
    const int count = os::Hooks().fileRead(p.in->SourceFile, buffer, n);
    os::Yield();
    return count;
  }
  if (p.sock == os::kNoSock) return VS_CLOSED;
  return TransportRecv(p.sock, buffer, n);
}

}  // namespace

// ---- Polls and waits ----

int PortPoll(const Port& p, int condition) {
  if (p.in->SourceFile != 0) return (condition == VS_READABLE || condition == VS_WRITABLE) ? 1 : 0;
  if (condition != VS_READABLE && condition != VS_WRITABLE && condition != VS_EXCEPTION)
    return VS_BAD_CONDITION;
  if (p.sock == os::kNoSock) return 0;  // a reserved entry has nothing to ask the platform
  return os::Hooks().poll(p.sock, condition) != 0 ? 1 : 0;
}

int PortWaitWritable(const Port& p, int waitMs) {
  std::uint32_t deadline = 0;
  for (bool first = true;; first = false) {
    if (PortPoll(p, VS_EXCEPTION) > 0) return 0;
    if (PortPoll(p, VS_WRITABLE) > 0) return 1;
    const std::uint32_t now = os::TickMs();
    if (first) deadline = now + static_cast<std::uint32_t>(waitMs);
    if (Reached(now, deadline)) return 0;
    os::SleepMs(static_cast<std::uint32_t>(p.pollInterval));
  }
}

int PortWaitReadable(const Port& p, int waitMs) {
  if (RingCount(*p.in) > 0 || p.in->SourceFile != 0) return 1;
  std::uint32_t deadline = 0;
  for (bool first = true;; first = false) {
    if (PortPoll(p, VS_READABLE) > 0) return 1;
    const std::uint32_t now = os::TickMs();
    if (first) deadline = now + static_cast<std::uint32_t>(waitMs);
    if (Reached(now, deadline)) return 0;
    os::SleepMs(static_cast<std::uint32_t>(p.pollInterval));
  }
}

// ---- Reads ----

int PortPeek(const Port& p, char* buffer, int n) {
  if (n > kRingSize - 1) n = kRingSize - 1;
  if (n < 1) return 0;
  Input& in = *p.in;
  if (RingCount(in) == 0) {
    if (PortPoll(p, VS_WRITABLE) <= 0) return VS_CLOSED;  // not writable: the connection is gone
    if (PortPoll(p, VS_READABLE) > 0) {
      const int count = ReadInput(p, in.ReceiveChunk, n);
      if (count <= 0) return VS_CLOSED;
      CleanNuls(in.ReceiveChunk, count);
      RingAppend(in, in.ReceiveChunk, count);
    }
  }
  return RingPeek(in, buffer, n);
}

// Delivers buffered bytes first, then reads the rest straight from the input. Bytes already
// taken from the ring are answered even when the input then turns out closed; the closing
// shows on the next call.
int PortRead(const Port& p, char* buffer, int n) {
  if (n < 1) return VS_BAD_LENGTH;
  Input& in = *p.in;
  int k = RingCount(in);
  if (k > n) k = n;
  if (k > 0) {
    RingTake(in, buffer, k);
    buffer[k] = '\0';
    TraceTagged(in, "R: ", buffer, k);
  }
  int count = 0;
  if (k < n) {
    if (PortPoll(p, VS_WRITABLE) <= 0) return k > 0 ? k : VS_CLOSED;
    if (PortPoll(p, VS_READABLE) > 0) {
      count = ReadInput(p, buffer + k, n - k);
      if (count <= 0) return k > 0 ? k : VS_CLOSED;
      CleanNuls(buffer + k, count);
      TraceTagged(in, "r: ", buffer + k, count);
    }
  }
  buffer[k + count] = '\0';
  return k + count;
}

int PortReadAvailableLine(const Port& p, char* buffer, int size) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  const int peeked = PortPeek(p, buffer, size - 1);
  if (peeked <= 0) return peeked;
  int take = peeked;
  for (int i = 0; i < peeked; ++i) {
    if (buffer[i] == '\n') {
      take = i + 1;
      break;
    }
  }
  // The bytes were peeked into the ring, so this read takes them from memory only.
  const int r = PortRead(p, buffer, take);
  if (r <= 0) return r;
  buffer[r] = '\0';
  return r;
}

int PortReadLine(const Port& p, char* buffer, int size, int firstWait, int nextWait) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  if (PortWaitReadable(p, firstWait) == 0) return 0;
  int r = PortReadAvailableLine(p, buffer, size);
  if (r <= 0) return r;
  int total = r;
  for (;;) {
    if (total >= size - 1) return total;
    if (buffer[total - 1] == '\n') return total;
    if (PortWaitReadable(p, nextWait) == 0) return total;  // a line without its end, for now
    r = PortReadAvailableLine(p, buffer + total, size - total);
    if (r == 0) return total;
    if (r < 0) {
      // A file's last line needs no line end: deliver it, the next read reports the end.
      if (r == VS_CLOSED && p.in->SourceFile != 0) {
        buffer[total] = '\0';
        return total;
      }
      return r;  // the connection broke in the middle of a line
    }
    total += r;
  }
}

int PortDrain(const Port& p) {
  char scratch[256];
  while (PortWaitReadable(p, 0) == 1 && PortRead(p, scratch, 255) > 0) {
  }
  return VS_OK;
}

// ---- Sends ----

namespace {

// Sends every byte without ever blocking. A full send buffer is waited out in poll-interval
// steps; when no byte could go out for the whole data deadline, the connection counts as gone.
int SendAll(const Port& p, int sendWait, const char* data, int length, int* sent) {
  *sent = 0;
  if (length < 1) return VS_BAD_LENGTH;
  if (PortWaitWritable(p, sendWait) == 0) return VS_CLOSED;
  if (p.sock == os::kNoSock) return -10038;  // not a socket: the entry holds none
  const std::int32_t dataTimeout = Timing(kDataTimeout);
  bool stalled = false;
  std::uint32_t stallEnd = 0;
  while (*sent < length) {
    const int rc = TransportSend(p.sock, data + *sent, length - *sent);
    if (rc > 0) {
      *sent += rc;
      stalled = false;
      os::Yield();
      continue;
    }
    if (rc < 0) return rc;
    const std::uint32_t now = os::TickMs();
    if (!stalled) {
      stalled = true;
      stallEnd = now + static_cast<std::uint32_t>(dataTimeout > 0 ? dataTimeout : 0);
    }
    if (Reached(now, stallEnd)) return VS_CLOSED;
    if (PortPoll(p, VS_EXCEPTION) > 0) return VS_CLOSED;
    if (PortPoll(p, VS_WRITABLE) > 0) {
      // Writable by the poll, yet the send took nothing: wait one step before trying again.
      os::SleepMs(static_cast<std::uint32_t>(p.pollInterval));
    } else if (PortWaitWritable(p, static_cast<int>(stallEnd - now)) == 0) {
      return VS_CLOSED;
    }
  }
  return length;
}

int TextLengthWithin(const char* data, int length) {
  const void* nul = std::memchr(data, '\0', static_cast<std::size_t>(length));
  return nul == nullptr ? length : static_cast<int>(static_cast<const char*>(nul) - data);
}

void TraceShown(Input& in, const char* shown) {
  if (in.TraceFile == 0) return;
  TraceText(in, "S: ");
  TraceText(in, shown);
  TraceText(in, "\r\n");
}

}  // namespace

int PortSend(const Port& p, int sendWait, const char* data, int length, const char* shown,
             int* partial) {
  *partial = 0;
  if (data == nullptr || length < 1) return VS_BAD_LENGTH;
  int sent = 0;
  const int r = SendAll(p, sendWait, data, length, &sent);
  if (r < 0) {
    *partial = sent > 0 ? 1 : 0;
    return r;
  }
  if (shown != nullptr)
    TraceShown(*p.in, shown);
  else
    TraceTagged(*p.in, "S: ", data, TextLengthWithin(data, length));  // the data as a text
  return length;
}

int PortSendLine(const Port& p, int sendWait, const char* text, const char* shown, int* partial) {
  *partial = 0;
  if (text == nullptr) text = "";
  const int length = static_cast<int>(std::strlen(text));
  if (length < 126) {
    char line[128];
    std::memcpy(line, text, static_cast<std::size_t>(length));
    line[length] = '\r';
    line[length + 1] = '\n';
    line[length + 2] = '\0';
    return PortSend(p, sendWait, line, length + 2, shown, partial);
  }
  // A long text goes out as it is, followed by its line end.
  int sent = 0;
  int r = SendAll(p, sendWait, text, length, &sent);
  if (r < 0) {
    *partial = sent > 0 ? 1 : 0;
    return r;
  }
  if (shown == nullptr) TraceTagged(*p.in, "S: ", text, length);
  r = SendAll(p, sendWait, "\r\n", 2, &sent);
  if (r < 0) {
    *partial = 1;  // the text itself is on the wire already
    return r;
  }
  if (shown != nullptr)
    TraceShown(*p.in, shown);
  else
    TraceTagged(*p.in, "S: ", "\r\n", 2);
  return length + 2;
}

// ---- Source file ----

int AttachSourceFile(Input& in, const char* path) {
  DetachSourceFile(in);
  const int handle = path != nullptr ? os::Hooks().fileOpenRead(path) : -1;
  if (handle <= 0) return VS_NO_SOURCE_FILE;
  in.SourceFile = handle;
  return VS_OK;
}

void DetachSourceFile(Input& in) {
  if (in.SourceFile != 0) os::Hooks().fileClose(in.SourceFile);
  in.SourceFile = 0;
  RingReset(in);
}

}  // namespace zov::net
