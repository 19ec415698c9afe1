// src/net/vsocket.cpp -- the vSocket table: start-up and shut-down, taking an entry, name
// resolution, connect and close, polls and waits, address texts, the traffic trace, options
// and queries; then the data operations of a vSocket, which hand its Port to stream.cpp.
//
// An entry's state (free, reserved, open) is a field of its own; the platform socket is kept
// apart and is os::kNoSock while there is none, so no placeholder value ever reaches the
// operating system.
#include "net/vsocket.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "codec/text.h"
#include "net/datasend.h"
#include "net/socktls.h"
#include "net/stream.h"
#include "net/tls.h"
#include "platform/platform.h"
#include "platform/sendmore.h"
#include "zovml.h"

namespace zov {
namespace {

enum class EntryState : std::int32_t { Free = 0, Reserved = 1, Open = 2 };

struct VSocket {
  net::Input In;           // source file, trace file, receive ring
  std::atomic<EntryState> State;  // read by the free-entry search of any thread
  os::Sock Handle;         // the platform socket, os::kNoSock when none
  std::int32_t PollInterval;
  char HostText[128];
  os::Address Remote;      // the address connected to, or the first of the last resolution
  os::Address Candidates[os::kMaxAddresses];  // every address of the last resolution, in order
  std::int32_t CandidateCount;
  std::int32_t Family;     // of Handle: 4 or 6
  std::uint16_t RemotePort;
  std::int32_t SendWait;
  std::int32_t Open;
  std::int32_t SendPartial;  // the last failed send had put bytes on the wire
  std::int32_t GateReady;    // the gate poll of this step found it writable, no exception
  std::int32_t GateTick;     // tick of the last gate poll that found it writable
  std::int32_t GateFresh;    // ... and no send has reached the kernel since
  net::Output Out;           // data sends held back for one larger send
  std::int32_t Tls;          // 1 once a TLS session (slot = entry index) carries the data
};

VSocket gTable[kVSocketCount];
static_assert(net::kTlsSlots >= kVSocketCount, "a TLS session slot for every vSocket");
std::uint16_t gCount = 0;
bool gStarted = false;
os::Lock gLock;
std::int32_t gPollInterval = 100;
char gDescription[257];

// The socket layer's own version tag ("$VER vvvv BLD bbbb ...").
constexpr const char kSocketVersionTag[] = "$VER 0121 BLD 0001 JUN06 VS$";

// The library's defaults until other values are handed down (SockSetSetting).
constexpr int kSettingCount = 3;
std::atomic<std::int32_t> gSettings[kSettingCount] = {{60000}, {60000}, {500}};

VSocket* Entry(int vs) {
  if (vs < 0 || vs >= static_cast<int>(gCount)) return nullptr;
  return &gTable[vs];
}

// The entry for an operation that polls, waits or reads by itself: time may pass and the
// connection may change, so the gate's answer of this step no longer stands for a send.
VSocket* EntryPastGate(int vs) {
  VSocket* e = Entry(vs);
  if (e != nullptr) e->GateReady = 0;
  return e;
}

int IndexOf(const VSocket& e) { return static_cast<int>(&e - gTable); }

net::Port PortOf(VSocket& e) {
  return net::Port{&e.In, e.Handle, e.PollInterval, &e.Out, e.Tls != 0 ? IndexOf(e) : -1};
}

// Gives the entry's TLS session back: the close_notify leaves if the socket takes it at once.
void EndTls(VSocket& e) {
  if (e.Tls != 0) net::TlsEnd(IndexOf(e));
  e.Tls = 0;
}

void ResetEntry(VSocket& e, std::int32_t pollInterval) {
  e.State = EntryState::Free;
  e.Handle = os::kNoSock;
  e.PollInterval = pollInterval;
  e.HostText[0] = '\0';
  e.Remote = os::Address{};
  e.CandidateCount = 0;
  e.Family = 4;
  e.RemotePort = 0;
  e.SendWait = 0;
  e.Open = 0;
  e.SendPartial = 0;
  e.GateReady = 0;
  e.GateFresh = 0;
  net::OutputReset(e.Out);
  e.Tls = 0;
  e.In.TraceFile = 0;
  e.In.SourceFile = 0;
  net::RingReset(e.In);
}

// Reads up to four dotted decimal fields. True with the address when the text is a dotted
// address; anything after a '.' that ends the fourth field is ignored.
bool ParseDotted(const char* text, std::uint32_t* address) {
  std::uint32_t value = 0;
  const char* p = text;
  for (int field = 0; field < 4; ++field) {
    std::uint32_t part = 0;
    while (*p >= '0' && *p <= '9') {
      part = part * 10 + static_cast<std::uint32_t>(*p - '0');
      if (part >= 256) return false;
      ++p;
    }
    if (*p == '\0') {
      if (field < 3) return false;  // the text ends before the fourth field
    } else if (*p == '.') {
      ++p;
    } else {
      return false;
    }
    value = (value << 8) | part;
  }
  *address = value;
  return true;
}

}  // namespace

void SockSetSetting(int which, std::int32_t value) {
  if (which >= 0 && which < kSettingCount) gSettings[which].store(value, std::memory_order_relaxed);
}

std::int32_t SockSettingValue(int which) {
  if (which < 0 || which >= kSettingCount) return 0;
  return gSettings[which].load(std::memory_order_relaxed);
}

namespace net {
std::int32_t LayerPollInterval() { return gPollInterval; }

void SetVSocketTraceQuietly(int vs, int handle) {
  if (VSocket* e = Entry(vs)) e->In.TraceFile = handle;
}
}  // namespace net

// ---- Start and end ----

int SockStartup(int count, int pollIntervalMs) {
  if (count < 0) count = 0;
  if (count > kVSocketCount) count = kVSocketCount;
  gCount = 0;
  gPollInterval = pollIntervalMs;
  for (VSocket& e : gTable) ResetEntry(e, pollIntervalMs);
  gDescription[0] = '\0';
  const int rc = os::Hooks().netStartup(gDescription, static_cast<int>(sizeof gDescription));
  if (rc != 0) return -rc;
  if (!gStarted) os::Hooks().lockInit(&gLock);
  gStarted = true;
  gCount = static_cast<std::uint16_t>(count);
  return VS_OK;
}

// Ends the layer. Anything still held is given back to the platform, so no descriptor
// outlives the attach.
int SockShutdown() {
  for (int i = 0; i < static_cast<int>(gCount); ++i) {
    VSocket& e = gTable[i];
    EndTls(e);
    if (e.Handle != os::kNoSock) os::Hooks().close(e.Handle);
    net::DetachSourceFile(e.In);
    ResetEntry(e, e.PollInterval);
  }
  net::CloseChannelSources();
  gCount = 0;
  if (gStarted) os::Hooks().lockDelete(&gLock);
  gStarted = false;
  return VS_OK;
}

// ---- Entries ----

int SockCreate() {
  if (!gStarted || gCount == 0) return VS_NO_FREE_SLOT;
  int found = -1;
  os::Hooks().lockEnter(&gLock);
  for (int i = 0; i < static_cast<int>(gCount); ++i) {
    if (gTable[i].State == EntryState::Free) {
      gTable[i].State = EntryState::Reserved;
      found = i;
      break;
    }
  }
  os::Hooks().lockLeave(&gLock);
  if (found < 0) return VS_NO_FREE_SLOT;
  VSocket& e = gTable[found];
  net::RingReset(e.In);
  e.In.TraceFile = 0;  // the new holder switches the trace on when it keeps a log
  e.SendPartial = 0;
  e.GateReady = 0;
  e.GateFresh = 0;
  net::OutputReset(e.Out);
  EndTls(e);
  if (e.In.SourceFile != 0) return found;
  int error = 0;
  const os::Sock s = os::Hooks().sockOpen(4, &error);
  if (s == os::kNoSock) {
    e.State = EntryState::Free;
    return VS_SOCKET_FAILED;
  }
  e.Handle = s;
  e.Family = 4;
  e.State = EntryState::Open;
  e.Open = 1;
  return found;
}

int SockResolve(int vs, const char* host) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (host == nullptr) host = "";
  if (std::strlen(host) >= sizeof e->HostText) return VS_NAME_TOO_LONG;
  CopyText(e->HostText, host, static_cast<int>(sizeof e->HostText) - 1);
  std::uint32_t address = 0;
  if (ParseDotted(e->HostText, &address)) {
    e->Remote = os::Ipv4Address(address);
    e->Candidates[0] = e->Remote;
    e->CandidateCount = 1;
    return VS_OK;
  }
  // An address literal in brackets ("[::1]") names the address inside them.
  char name[sizeof e->HostText];
  const int length = static_cast<int>(std::strlen(e->HostText));
  if (length >= 2 && e->HostText[0] == '[' && e->HostText[length - 1] == ']') {
    CopyText(name, e->HostText + 1, length - 2);
  } else {
    CopyText(name, e->HostText, length);
  }
  // Name lookup. No call of this layer is ever left in progress on a thread here, so there
  // is nothing to wait for before asking the resolver.
  os::Address found[os::kMaxAddresses];
  int count = 0;
  if (os::Hooks().resolve(name, found, os::kMaxAddresses, &count) != 0) return VS_HOST_NOT_FOUND;
  int kept = 0;
  for (int i = 0; i < count && i < os::kMaxAddresses; ++i) {
    const bool none = found[i].family == 4 && os::Ipv4Number(found[i]) == 0;
    if ((found[i].family == 4 || found[i].family == 6) && !none) e->Candidates[kept++] = found[i];
  }
  if (kept == 0) return VS_HOST_NOT_FOUND;
  e->CandidateCount = kept;
  e->Remote = e->Candidates[0];
  return VS_OK;
}

namespace {

void TraceConnect(VSocket& e, const os::Address& to, std::uint16_t port) {
  if (e.In.TraceFile == 0) return;
  char line[128];
  const long shownHandle =
      e.Handle != os::kNoSock ? static_cast<long>(e.Handle) : static_cast<long>(e.State.load());
  if (to.family == 6) {
    char text[48];
    FormatAddress(to, text, static_cast<int>(sizeof text));
    std::snprintf(line, sizeof line, "Socket=%ld, RemoteIP=%s, RemotePort=%u\r\n", shownHandle, text,
                  static_cast<unsigned>(port));
  } else {
    std::snprintf(line, sizeof line, "Socket=%ld, RemoteIP=%x, RemotePort=%u\r\n", shownHandle,
                  static_cast<unsigned>(os::Ipv4Number(to)), static_cast<unsigned>(port));
  }
  net::TraceText(e.In, line);
}

// A fresh socket of the address's family in place of the entry's (a socket whose connect
// failed cannot be used again): 0, or the platform's error number.
int ReopenFor(VSocket& e, const os::Address& to) {
  if (e.Handle != os::kNoSock) os::Hooks().close(e.Handle);
  e.Handle = os::kNoSock;
  int error = 0;
  const os::Sock s = os::Hooks().sockOpen(to.family, &error);
  if (s == os::kNoSock) return error != 0 ? error : 10047;
  e.Handle = s;
  e.Family = to.family;
  return 0;
}

}  // namespace

// Every address of the name is tried in its order, each with what is left of the connect
// deadline; the first that answers is the connection. Fails with the last attempt's error.
int SockConnect(int vs, const char* host, std::uint16_t port) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  e->RemotePort = port;
  SockResolve(vs, host);  // on failure the addresses of the last resolution stay
  const int count = e->CandidateCount > 0 ? e->CandidateCount : 1;
  const os::Address first = e->CandidateCount > 0 ? e->Candidates[0] : e->Remote;
  TraceConnect(*e, first, port);
  if (e->Handle == os::kNoSock) return -10038;  // nothing to connect: not a socket
  const std::int32_t setting = SockSettingValue(kSockConnectTimeout);
  const std::uint32_t limit = static_cast<std::uint32_t>(setting > 0 ? setting : 0);
  const std::uint32_t start = os::TickMs();
  int rc = 0;
  for (int i = 0; i < count; ++i) {
    const os::Address to = e->CandidateCount > 0 ? e->Candidates[i] : e->Remote;
    const std::uint32_t spent = os::TickMs() - start;
    if (i > 0) {
      if (spent >= limit) return -10060;  // the deadline has passed: no time for the next one
      TraceConnect(*e, to, port);
    }
    if ((i > 0 || (to.family == 6) != (e->Family == 6)) && (rc = ReopenFor(*e, to)) != 0) continue;
    rc = os::Hooks().connect(e->Handle, to, port, i == 0 ? limit : limit - spent);
    if (rc == 0 || rc == 10035) {
      e->Remote = to;
      return VS_OK;
    }
  }
  return -rc;
}

// Sockets stay in blocking mode for their whole life (reads come only after a poll, sends
// never block), so the request is only checked.
int SockSetBlocking(int vs, int /*blocking*/) { return Entry(vs) == nullptr ? VS_BAD_SLOT : VS_OK; }

int SockPoll(int vs, int condition) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortPoll(PortOf(*e), condition);
}

int SockWaitWritable(int vs, int waitMs) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortWaitWritable(PortOf(*e), waitMs);
}

int SockWaitReadable(int vs, int waitMs) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortWaitReadable(PortOf(*e), waitMs);
}

void SockSleepUnless(int vs, int condition, int ms) {
  const auto time = static_cast<std::uint32_t>(ms > 0 ? ms : 0);
  VSocket* e = Entry(vs);
  if (e == nullptr || e->Handle == os::kNoSock) {
    os::SleepMs(time);
  } else if (condition == VS_WRITABLE) {
    os::SleepUnlessWritable(e->Handle, time);
  } else {
    os::SleepUnlessReadable(e->Handle, time);
  }
}

// The operating system finishes a graceful close in the background; the pause after the
// close (kSockClosePause) gives the peer time to see it before the entry is handed out again.
int SockClose(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (e->Open == 0) {
    // Never opened: a reservation without a socket is given back all the same.
    if (e->State == EntryState::Reserved) e->State = EntryState::Free;
    return VS_NONE;
  }
  if (e->State == EntryState::Free) return VS_OK;
  int rc = 0;
  EndTls(*e);
  if (e->Handle != os::kNoSock) {
    rc = os::Hooks().close(e->Handle);
    const std::int32_t pause = SockSettingValue(kSockClosePause);
    if (pause > 0) os::SleepMs(static_cast<std::uint32_t>(pause));
  }
  // Every field is settled before the entry is marked free: from that moment another thread
  // may take it, and no write of this close may reach the new holder.
  e->Handle = os::kNoSock;
  // Bytes still held here belong to a message whose session was cut short (every finished
  // message leaves with its end-of-data line): they are dropped with it.
  net::OutputReset(e->Out);
  e->GateReady = 0;
  e->GateFresh = 0;
  if (rc == 0) e->Open = 0;  // a failed close frees the entry all the same
  e->State = EntryState::Free;
  return rc != 0 ? -rc : VS_OK;
}

int SockResetInput(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  net::RingReset(e->In);
  return VS_OK;
}

// ---- Address texts ----

int FormatDottedAddress(std::uint32_t address, char* buffer, int size) {
  if (buffer == nullptr || size < 17) return 0;
  return std::snprintf(buffer, static_cast<std::size_t>(size), "%u.%u.%u.%u", (address >> 24) & 0xFFu,
                       (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
}

// RFC 5952 text: lower-case groups without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written "::", an IPv4-mapped address as ::ffff:a.b.c.d.
int FormatAddress(const os::Address& address, char* buffer, int size) {
  if (address.family != 6) return FormatDottedAddress(os::Ipv4Number(address), buffer, size);
  if (buffer == nullptr || size < 1) return 0;
  const unsigned char* b = address.bytes;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  char text[48];
  int n = 0;
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    n = std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  } else {
    int bestStart = -1;
    int bestLength = 1;  // a single zero group stays "0"
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > bestLength) {
        bestStart = i;
        bestLength = j - i;
      }
      i = j > i ? j : i + 1;
    }
    bool colon = false;
    for (int i = 0; i < 8;) {
      if (i == bestStart) {
        text[n++] = ':';
        text[n++] = ':';
        colon = false;
        i += bestLength;
        continue;
      }
      if (colon) text[n++] = ':';
      n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%x", groups[i]);
      colon = true;
      ++i;
    }
    text[n] = '\0';
  }
  if (n + 1 > size) return 0;  // the buffer cannot hold the text
  std::memcpy(buffer, text, static_cast<std::size_t>(n) + 1);
  return n;
}

int SockRemoteAddress(int vs, char* buffer, int size) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return FormatAddress(e->Remote, buffer, size);
}

int SockLocalAddress(int vs, char* buffer, int size) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (e->Handle == os::kNoSock) return 0;
  os::Address address;
  if (os::Hooks().localAddress(e->Handle, &address) != 0) return 0;
  return FormatAddress(address, buffer, size);
}

// ---- Trace, options, queries ----

void SockTrace(int vs, const char* text) {
  VSocket* e = Entry(vs);
  if (e != nullptr) net::TraceText(e->In, text);
}

int SockSetOption(int vs, int code, int value) {
  if (vs == -1 && code == VS_OPT_TRACE_FILE) return VS_OK;  // the channel holds no vSocket yet
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  switch (code) {
    case VS_OPT_TRACE_FILE: {
      e->In.TraceFile = value;
      char line[48];
      std::snprintf(line, sizeof line, "vs: LogHandle = %d\r\n", value);
      net::TraceText(e->In, line);
      return VS_OK;
    }
    case VS_OPT_SEND_WAIT:
      e->SendWait = value;
      return VS_OK;
    default:
      return VS_BAD_CODE;
  }
}

int SockQuery(int vs, int code) {
  if (code == VS_GET_VERSION) return static_cast<int>(ParseHex(kSocketVersionTag + 5, 4));
  if (code == VS_GET_BUILD) return static_cast<int>(ParseHex(kSocketVersionTag + 14, 4));
  VSocket* e = Entry(vs);
  if (code == VS_GET_OPEN) return e == nullptr ? 0 : e->Open;
  return e == nullptr ? VS_BAD_SLOT : VS_BAD_CODE;
}

int SockDescription(char* buffer, int size) {
  if (buffer == nullptr || size < 0) return 0;
  return CopyText(buffer, gDescription, size);
}

int LocalHostName(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return -10014;
  buffer[0] = '\0';
  const int rc = os::Hooks().hostName(buffer, size);
  if (rc != 0) return -rc;
  if (buffer[0] == '\0') return -12;
  return 1;
}

// ---- Data ----

int SockPeek(int vs, char* buffer, int n) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortPeek(PortOf(*e), buffer, n);
}

int SockRead(int vs, char* buffer, int n) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortRead(PortOf(*e), buffer, n);
}

int SockReadAvailableLine(int vs, char* buffer, int size) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortReadAvailableLine(PortOf(*e), buffer, size);
}

int SockReadLine(int vs, char* buffer, int size, int firstWait, int nextWait) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortReadLine(PortOf(*e), buffer, size, firstWait, nextWait);
}

int SockDrain(int vs) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::PortDrain(PortOf(*e));
}

int SockSend(int vs, const char* data, int length) { return SockSendMasked(vs, data, length, nullptr); }

namespace {
// The gate's answer stands for the wait of the first send after it only.
net::SendHints TakeHints(VSocket& e, bool more) {
  net::SendHints h;
  h.more = more;
  h.writable = e.GateReady != 0;
  e.GateReady = 0;
  return h;
}

// A send that may have reached the kernel: the socket may be full now, so the next gate polls.
template <typename Send>
int Sending(VSocket& e, bool more, Send send) {
  const int before = e.Out.Count;
  const int r = send(TakeHints(e, more));
  if (!more || r < 0 || e.Out.Count != before + r) e.GateFresh = 0;
  return r;
}
}  // namespace

// A plain send sends every byte that earlier data sends hold back first.
int SockSendMasked(int vs, const char* data, int length, const char* shown) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return Sending(*e, false, [&](net::SendHints h) {
    return net::PortSendHinted(PortOf(*e), e->SendWait, data, length, shown, &e->SendPartial, h);
  });
}

int SockSendText(int vs, const char* text) {
  return SockSend(vs, text, text == nullptr ? 0 : static_cast<int>(std::strlen(text)));
}

int SockSendLine(int vs, const char* text) { return SockSendLineMasked(vs, text, nullptr); }

int SockSendLineMasked(int vs, const char* text, const char* shown) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return Sending(*e, false, [&](net::SendHints h) {
    return net::PortSendLineHinted(PortOf(*e), e->SendWait, text, shown, &e->SendPartial, h);
  });
}

int SockSendMore(int vs, const char* data, int length) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return Sending(*e, true, [&](net::SendHints h) {
    return net::PortSendHinted(PortOf(*e), e->SendWait, data, length, nullptr, &e->SendPartial, h);
  });
}

int SockSendLineMore(int vs, const char* text) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return Sending(*e, true, [&](net::SendHints h) {
    return net::PortSendLineHinted(PortOf(*e), e->SendWait, text, nullptr, &e->SendPartial, h);
  });
}

// The driver's gate before every step. Two answers need no system call: while data sends are
// gathering in the held buffer with room for more, the step's data go to memory, which is
// always writable; and a writable answer of this same millisecond stands while no send has
// reached the kernel since (a retrieval steps thousands of lines a millisecond and sends
// nothing). Either way the step's first send waits for the socket by itself.
int SockGatePoll(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  e->GateReady = 0;
  if (e->In.SourceFile != 0 || e->Handle == os::kNoSock || os::Hooks().poll != os::Defaults().poll)
    return net::PortPoll(PortOf(*e), VS_WRITABLE);
  constexpr int kGateRoom = 4096;  // more than any data step sends
  if (e->Out.Count > 0 && net::kHeldSize - e->Out.Start - e->Out.Count >= kGateRoom) return 1;
  const std::int32_t tick = static_cast<std::int32_t>(os::TickMs());
  if (e->GateFresh != 0 && e->GateTick == tick) return 1;
  const int ready = os::PollWriteReady(e->Handle);
  e->GateReady = ready == os::kReadyWritable ? 1 : 0;
  e->GateFresh = e->GateReady;
  e->GateTick = tick;
  return (ready & os::kReadyWritable) != 0 ? 1 : 0;
}

void SockGateEnd(int vs) {
  if (VSocket* e = Entry(vs)) e->GateReady = 0;
}

int SockPushHeld(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (e->Out.Count > 0) {
    net::PortPush(PortOf(*e));
    e->GateFresh = 0;
  }
  return VS_OK;
}

int SockSendWasPartial(int vs) {
  VSocket* e = Entry(vs);
  return e == nullptr ? 0 : e->SendPartial;
}

int SockAttachSource(int vs, const char* path) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  return net::AttachSourceFile(e->In, path);
}

int SockDetachSource(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  net::DetachSourceFile(e->In);
  return VS_OK;
}

// ---- TLS ----

int SockTlsStart(int vs, const net::TlsSettings& settings) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (e->Handle == os::kNoSock || e->In.SourceFile != 0) return ZOV_TLS_HANDSHAKE_FAILED;
  // The server speaks only after the ClientHello: whatever is here already came from
  // someone answering ahead (or meddling), and must never pass for the secure session's.
  if (net::RingCount(e->In) > 0 || os::Hooks().poll(e->Handle, os::kPollReadable) != 0)
    return ZOV_TLS_DATA_AHEAD;
  EndTls(*e);
  const int rc = net::TlsBegin(vs, e->Handle, settings);
  if (rc != VS_OK) return rc;
  e->Tls = 1;
  return VS_OK;
}

int SockTlsHandshake(int vs) {
  VSocket* e = EntryPastGate(vs);
  if (e == nullptr) return VS_BAD_SLOT;
  if (e->Tls == 0) return ZOV_TLS_HANDSHAKE_FAILED;
  return net::TlsHandshakeStep(vs);
}

int SockTlsWantsWrite(int vs) {
  VSocket* e = Entry(vs);
  return e != nullptr && e->Tls != 0 ? net::TlsWantsWrite(vs) : 0;
}

int SockTlsDescribe(int vs, char* buffer, int size) {
  VSocket* e = Entry(vs);
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (e == nullptr || e->Tls == 0) return 0;
  return net::TlsDescribe(vs, buffer, size);
}

int SockTlsBegun(int vs) {
  VSocket* e = Entry(vs);
  return e != nullptr && e->Tls != 0 ? 1 : 0;
}

int SockTlsState(int vs) {
  VSocket* e = Entry(vs);
  if (e == nullptr || e->Tls == 0) return 0;
  return net::TlsState(vs);
}

}  // namespace zov
