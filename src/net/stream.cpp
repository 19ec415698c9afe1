// src/net/stream.cpp -- moving bytes over a Port: the transport seam, the trace, polls and
// waits, peeking and reading through the ring, line assembly, draining and sending.
//
// Nothing here blocks beyond the waits it is given: every wait is a loop of zero-time polls
// and sleeps that end when the socket is ready, a receive is made only after a poll reported
// input, and a send never blocks (a full send buffer is waited out, bounded by the data
// deadline).
#include "net/stream.h"

#include <cstring>

#include "net/datasend.h"
#include "net/tls.h"
#include "platform/sendmore.h"
#include "zovml.h"

namespace zov::net {

// ---- Transport ----

int TransportSend(const Port& p, const char* data, int count) {
  if (p.tls >= 0) return TlsSend(p.tls, data, count);
  return os::Hooks().send(p.sock, data, count);
}

int TransportRecv(const Port& p, char* buffer, int count) {
  if (p.tls >= 0) return TlsRecv(p.tls, buffer, count);
  return os::Hooks().recv(p.sock, buffer, count);
}

void OutputReset(Output& out) {
  out.Start = 0;
  out.Count = 0;
  out.Broken = 0;
}

namespace {

// Hands held bytes to the kernel until none are left or it takes no more: 1 when all are
// gone, 0 when the socket would block (the rest stays held), or the failed send's result.
int FlushHeld(const Port& p) {
  Output& o = *p.out;
  while (o.Count > 0) {
    const int rc = TransportSend(p, o.Data + o.Start, o.Count);
    if (rc <= 0) {
      if (rc < 0) o.Broken = 1;
      return rc;
    }
    o.Start += rc;
    o.Count -= rc;
  }
  o.Start = 0;
  return 1;
}

bool FitsHeld(const Port& p, int count) {
  return p.out != nullptr && p.sock != os::kNoSock && p.out->Start + p.out->Count + count <= kHeldSize;
}

// One send attempt of SendAll: as TransportSend. Data that more data follows at once is kept
// in the held buffer while it fits (answering it as sent); everything else first sends what is
// held, so the bytes reach the wire in the order they were given.
int Transmit(const Port& p, const char* data, int count, bool more) {
  if (more && FitsHeld(p, count)) {
    std::memcpy(p.out->Data + p.out->Start + p.out->Count, data, static_cast<std::size_t>(count));
    p.out->Count += count;
    return count;
  }
  if (p.out != nullptr && p.out->Count > 0) {
    const int f = FlushHeld(p);
    if (f <= 0) return f;
    if (more && FitsHeld(p, count)) return Transmit(p, data, count, more);
  }
  return TransportSend(p, data, count);
}

}  // namespace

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
  char* const end = bytes + count;
  for (char* p = bytes; p < end; ++p) {
    p = static_cast<char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return;
    *p = ' ';
  }
}

bool Reached(std::uint32_t now, std::uint32_t deadline) { return !os::TickAfter(deadline, now); }

// What a source-mode read answers when the file cannot be read: "vSock read error.".

// A TLS read that found only part of a record: no input yet, the connection stands.
constexpr int kNothingYet = -10035;

// One read from the input: the source file (yielding after it), or the socket.
int ReadInput(const Port& p, char* buffer, int n) {
  if (p.in->SourceFile != 0) {
    const int count = os::Hooks().fileRead(p.in->SourceFile, buffer, n);
    os::Yield();
    // A failed read of the file is not its end: it surfaces as a read error of its own.
    return count < 0 ? ZOV_SOCK_READ_ERROR : count;
  }
  if (p.sock == os::kNoSock) return VS_CLOSED;
  return TransportRecv(p, buffer, n);
}

}  // namespace

// ---- Polls and waits ----

int PortPoll(const Port& p, int condition) {
  if (p.in->SourceFile != 0) return (condition == VS_READABLE || condition == VS_WRITABLE) ? 1 : 0;
  if (condition != VS_READABLE && condition != VS_WRITABLE && condition != VS_EXCEPTION)
    return VS_BAD_CONDITION;
  if (p.sock == os::kNoSock) return 0;  // a reserved entry has nothing to ask the platform
  // Over TLS, input is what the session can hand over: decrypted bytes or the end, not a
  // socket that holds part of a record.
  if (p.tls >= 0 && condition == VS_READABLE) return TlsReadable(p.tls);
  return os::Hooks().poll(p.sock, condition) != 0 ? 1 : 0;
}

namespace {

// The exception and the writable condition of one moment, asked in one platform call: 0 on an
// exception, 1 when writable, -1 when neither.
int WriteReady(const Port& p) {
  if (p.in->SourceFile != 0) return 1;  // a source answers writable and never an exception
  if (p.sock == os::kNoSock) return -1;
  const int ready = os::PollWriteReady(p.sock);
  if ((ready & os::kReadyException) != 0) return 0;
  return (ready & os::kReadyWritable) != 0 ? 1 : -1;
}

// The sleep between two polls of a wait. It ends as soon as the socket is ready, so while the
// platform's own waits are in use it takes the whole time left in one call and a wait costs
// no processor time; through replaced hooks it is one poll interval.
std::uint32_t WaitStep(const Port& p, std::uint32_t left) {
  const auto interval = static_cast<std::uint32_t>(p.pollInterval);
  return os::WaitsEndWhenReady() ? left : interval;
}

}  // namespace

int PortWaitWritable(const Port& p, int waitMs) {
  std::uint32_t deadline = 0;
  for (bool first = true;; first = false) {
    const int ready = WriteReady(p);
    if (ready >= 0) return ready;
    const std::uint32_t now = os::TickMs();
    if (first) deadline = now + static_cast<std::uint32_t>(waitMs);
    if (Reached(now, deadline)) return 0;
    if (p.sock != os::kNoSock)
      os::SleepUnlessWritable(p.sock, WaitStep(p, deadline - now));
    else
      os::SleepMs(static_cast<std::uint32_t>(p.pollInterval));
  }
}

// The sleep between two polls ends early when input arrives, so a reply is taken as soon as it
// is there instead of up to a poll interval later.
int PortWaitReadable(const Port& p, int waitMs) {
  if (RingCount(*p.in) > 0 || p.in->SourceFile != 0) return 1;
  std::uint32_t deadline = 0;
  for (bool first = true;; first = false) {
    if (PortPoll(p, VS_READABLE) > 0) return 1;
    const std::uint32_t now = os::TickMs();
    if (first) deadline = now + static_cast<std::uint32_t>(waitMs);
    if (Reached(now, deadline)) return 0;
    if (p.sock != os::kNoSock)
      os::SleepUnlessReadable(p.sock, WaitStep(p, deadline - now));
    else
      os::SleepMs(static_cast<std::uint32_t>(p.pollInterval));
  }
}

// ---- Reads ----

namespace {

// The first part of a peek: refills an empty ring from the input (at most n bytes, n already
// limited to 1..8191) and answers how many bytes a peek of n would copy, or VS_CLOSED.
int FillForPeek(const Port& p, int n) {
  Input& in = *p.in;
  if (RingCount(in) == 0) {
    if (PortPoll(p, VS_WRITABLE) <= 0) return VS_CLOSED;  // not writable: the connection is gone
    if (PortPoll(p, VS_READABLE) > 0) {
      const int count = ReadInput(p, in.ReceiveChunk, n);
      if (p.tls >= 0 && count == kNothingYet) return 0;
      if (count <= 0) return count == ZOV_SOCK_READ_ERROR ? count : VS_CLOSED;
      CleanNuls(in.ReceiveChunk, count);
      RingAppend(in, in.ReceiveChunk, count);
    }
  }
  const int buffered = RingCount(in);
  return buffered < n ? buffered : n;
}

// Position of the first c among the first n buffered bytes, searched in the ring itself (its
// bytes lie in at most two runs), or -1.
int RingFind(const Input& in, char c, int n) {
  int head = in.RingHead;
  int i = 0;
  while (i < n) {
    int run = kRingSize - head;
    if (run > n - i) run = n - i;
    const void* hit = std::memchr(in.Ring + head, c, static_cast<std::size_t>(run));
    if (hit != nullptr) return i + static_cast<int>(static_cast<const char*>(hit) - (in.Ring + head));
    i += run;
    head = (head + run) % kRingSize;
  }
  return -1;
}

}  // namespace

int PortPeek(const Port& p, char* buffer, int n) {
  if (n > kRingSize - 1) n = kRingSize - 1;
  if (n < 1) return 0;
  const int available = FillForPeek(p, n);
  if (available < 0) return available;
  return RingPeek(*p.in, buffer, available);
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
      if (p.tls >= 0 && count == kNothingYet) {
        count = 0;
      } else {
        if (count <= 0) return k > 0 ? k : (count == ZOV_SOCK_READ_ERROR ? count : VS_CLOSED);
        CleanNuls(buffer + k, count);
        TraceTagged(in, "r: ", buffer + k, count);
      }
    }
  }
  buffer[k + count] = '\0';
  return k + count;
}

int PortReadAvailableLine(const Port& p, char* buffer, int size) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  // A peek of size - 1 bytes, without copying them: the line end is looked for in the ring
  // and only the line is copied, by the read.
  const int limit = size - 1 < kRingSize - 1 ? size - 1 : kRingSize - 1;
  if (limit < 1) return 0;
  const int peeked = FillForPeek(p, limit);
  if (peeked <= 0) return peeked;
  const int lf = RingFind(*p.in, '\n', peeked);
  const int take = lf >= 0 ? lf + 1 : peeked;
  // The bytes are in the ring, so this read takes them from memory only.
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
// hints.writable: the caller's poll of this moment found the socket writable and without an
// exception, which is what the wait before the send would find.
int SendAll(const Port& p, int sendWait, const char* data, int length, int* sent, SendHints hints) {
  *sent = 0;
  if (length < 1) return VS_BAD_LENGTH;
  const bool more = hints.more;
  // Data that only enters the held buffer needs no writable socket yet. Once bytes are held,
  // sending has begun: a full socket is waited out within the data deadline below, as for
  // the rest of a partial send.
  const bool toMemory = more && FitsHeld(p, length);
  const bool sending = p.out != nullptr && p.out->Count > 0;
  if (!toMemory && !sending && !hints.writable && PortWaitWritable(p, sendWait) == 0) return VS_CLOSED;
  if (p.sock == os::kNoSock) return -10038;  // not a socket: the entry holds none
  const std::int32_t dataTimeout = SockSettingValue(kSockDataTimeout);
  bool stalled = false;
  std::uint32_t stallEnd = 0;
  while (*sent < length) {
    const int rc = Transmit(p, data + *sent, length - *sent, more);
    if (rc > 0) {
      *sent += rc;
      stalled = false;
      if (*sent < length) os::Yield();  // a partial send: let the peer's side drain first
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

int PortSendHinted(const Port& p, int sendWait, const char* data, int length, const char* shown,
                   int* partial, SendHints hints) {
  *partial = 0;
  if (data == nullptr || length < 1) return VS_BAD_LENGTH;
  int sent = 0;
  const int r = SendAll(p, sendWait, data, length, &sent, hints);
  if (r < 0) {
    *partial = (sent > 0 || (p.out != nullptr && p.out->Broken != 0)) ? 1 : 0;
    return r;
  }
  if (shown != nullptr)
    TraceShown(*p.in, shown);
  else if (p.in->TraceFile != 0)
    TraceTagged(*p.in, "S: ", data, TextLengthWithin(data, length));  // the data as a text
  return length;
}

int PortSendLineHinted(const Port& p, int sendWait, const char* text, const char* shown, int* partial,
                       SendHints hints) {
  *partial = 0;
  if (text == nullptr) text = "";
  const int length = static_cast<int>(std::strlen(text));
  if (length < 126) {
    char line[128];
    std::memcpy(line, text, static_cast<std::size_t>(length));
    line[length] = '\r';
    line[length + 1] = '\n';
    line[length + 2] = '\0';
    return PortSendHinted(p, sendWait, line, length + 2, shown, partial, hints);
  }
  // A long text goes out as it is, followed by its line end.
  int sent = 0;
  int r = SendAll(p, sendWait, text, length, &sent, hints);
  if (r < 0) {
    *partial = (sent > 0 || (p.out != nullptr && p.out->Broken != 0)) ? 1 : 0;
    return r;
  }
  if (shown == nullptr) TraceTagged(*p.in, "S: ", text, length);
  hints.writable = false;  // that poll was before the text went out
  r = SendAll(p, sendWait, "\r\n", 2, &sent, hints);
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

int PortSend(const Port& p, int sendWait, const char* data, int length, const char* shown,
             int* partial) {
  return PortSendHinted(p, sendWait, data, length, shown, partial, SendHints{});
}

int PortSendLine(const Port& p, int sendWait, const char* text, const char* shown, int* partial) {
  return PortSendLineHinted(p, sendWait, text, shown, partial, SendHints{});
}

// Hands the held bytes to the kernel as far as it takes them now; what it cannot take yet
// leaves with the next send, which waits for the socket as every send does.
void PortPush(const Port& p) {
  if (p.out != nullptr && p.out->Count > 0 && p.sock != os::kNoSock) FlushHeld(p);
}

int PortHeldCount(const Port& p) { return p.out != nullptr ? p.out->Count : 0; }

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

namespace {
Input gSources[kSourceEntries];
}  // namespace

Input& SourceEntry(int channel) { return gSources[channel]; }

void CloseChannelSources() {
  for (Input& in : gSources) {
    DetachSourceFile(in);
    in.TraceFile = 0;
  }
}

}  // namespace zov::net
