// src/driver/chanio.cpp -- channel-level input and output: the wrappers the driver and the
// protocol states use, the send retry policy, and the per-channel source files of source
// mode (a local file read in place of a server).
//
// A channel's source entry lives in the socket layer, indexed by channel number, so source mode needs no
// vSocket and works on every channel; it reads, peeks, polls and traces exactly as a vSocket
// whose input is a file.
#include "driver/chanio.h"
#include "driver/hooks.h"
#include "net/datasend.h"
#include "net/lineends.h"

#include <cstdio>

#include "frame/channel.h"
#include "net/stream.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "platform/sendmore.h"

namespace zov {
namespace {

constexpr int kSendAttempts = 12;
constexpr std::uint32_t kSendRetryPauseMs = 250;

static_assert(kMaxChannels <= net::kSourceEntries, "every channel has its source entry");

// The channel's source port while it is in source mode, else nothing (use the vSocket).
bool SourcePort(const ChannelRecord& ch, net::Port* port) {
  if (ch.SourceMode == 0 || ch.Channel < 0 || ch.Channel >= kMaxChannels) return false;
  *port = net::Port{&net::SourceEntry(ch.Channel), os::kNoSock, net::LayerPollInterval()};
  return true;
}

// Up to 12 attempts, 250 ms after each failed one; the first result of 0 or more is the
// answer. A failure that had already put bytes on the wire is final: repeating the send
// would put them there twice.
template <typename Attempt>
int WithRetries(const ChannelRecord& ch, Attempt attempt) {
  int r = 0;
  for (int i = 0; i < kSendAttempts; ++i) {
    r = attempt();
    if (r >= 0) return r;
    os::SleepMs(kSendRetryPauseMs);
    if (SockSendWasPartial(ch.Socket) != 0) break;
  }
  return r;
}

}  // namespace

namespace {
// Per channel: the last line piece read ended with a CR (one slot for records outside the table).
bool gLineAfterCr[kMaxChannels + 1];
}  // namespace

int ChannelReadLine(ChannelRecord& ch, char* buffer, int size, int firstWait, int nextWait) {
  net::Port port{};
  int r = SourcePort(ch, &port) ? net::PortReadLine(port, buffer, size, firstWait, nextWait)
                                : SockReadLine(ch.Socket, buffer, size, firstWait, nextWait);
  r = EndLineWithCrLf(buffer, r, size, &gLineAfterCr[ch.Channel >= 0 && ch.Channel < kMaxChannels ? ch.Channel : kMaxChannels]);
  ProtocolLayerHooks().writeRawLine(ch, buffer, r);
  return r;
}

int ChannelPoll(ChannelRecord& ch, int condition) {
  net::Port port{};
  if (SourcePort(ch, &port)) return net::PortPoll(port, condition);
  return SockPoll(ch.Socket, condition);
}

int ChannelWaitWritable(ChannelRecord& ch, int waitMs) {
  net::Port port{};
  if (SourcePort(ch, &port)) return net::PortWaitWritable(port, waitMs);
  return SockWaitWritable(ch.Socket, waitMs);
}

int ChannelWaitReadable(ChannelRecord& ch, int waitMs) {
  net::Port port{};
  if (SourcePort(ch, &port)) return net::PortWaitReadable(port, waitMs);
  return SockWaitReadable(ch.Socket, waitMs);
}

int ChannelAwaitInput(ChannelRecord& ch, int waitMs) {
  return ChannelWaitReadable(ch, os::WaitsEndWhenReady() ? waitMs : 0);
}

void ChannelPause(ChannelRecord& ch, int condition, int ms) {
  if (ch.SourceMode != 0) {
    os::SleepMs(static_cast<std::uint32_t>(ms > 0 ? ms : 0));
    return;
  }
  SockSleepUnless(ch.Socket, condition, ms);
}

int ChannelSendBytes(ChannelRecord& ch, const char* data, int length) {
  return WithRetries(ch, [&] { return SockSend(ch.Socket, data, length); });
}

int ChannelSendText(ChannelRecord& ch, const char* text) {
  return WithRetries(ch, [&] { return SockSendText(ch.Socket, text); });
}

int ChannelSendLine(ChannelRecord& ch, const char* text) {
  return WithRetries(ch, [&] { return SockSendLine(ch.Socket, text); });
}

// A host-driven channel returns to the host after every step, and the driver pushes held bytes
// out then, so only automatic driving holds data lines back.
int ChannelSendDataBytes(ChannelRecord& ch, const char* data, int length) {
  if (ch.AutoCall == 0) return ChannelSendBytes(ch, data, length);
  return WithRetries(ch, [&] { return SockSendMore(ch.Socket, data, length); });
}

int ChannelSendDataLine(ChannelRecord& ch, const char* text) {
  if (ch.AutoCall == 0) return ChannelSendLine(ch, text);
  return WithRetries(ch, [&] { return SockSendLineMore(ch.Socket, text); });
}

void ChannelPushHeld(ChannelRecord& ch) { SockPushHeld(ch.Socket); }

int ChannelGatePoll(ChannelRecord& ch) {
  if (ch.SourceMode != 0) return ChannelPoll(ch, VS_WRITABLE);
  return SockGatePoll(ch.Socket);
}

int ChannelSendLineMasked(ChannelRecord& ch, const char* text, const char* shown) {
  return WithRetries(ch, [&] { return SockSendLineMasked(ch.Socket, text, shown); });
}

int ChannelSendBytesMasked(ChannelRecord& ch, const char* data, int length, const char* shown) {
  return WithRetries(ch, [&] { return SockSendMasked(ch.Socket, data, length, shown); });
}

int ChannelPeek(ChannelRecord& ch, char* buffer, int n) {
  net::Port port{};
  if (SourcePort(ch, &port)) return net::PortPeek(port, buffer, n);
  return SockPeek(ch.Socket, buffer, n);
}

int ChannelDrain(ChannelRecord& ch) {
  net::Port port{};
  if (SourcePort(ch, &port)) return net::PortDrain(port);
  return SockDrain(ch.Socket);
}

int ChannelSetTrace(ChannelRecord& ch, int handle) {
  net::Port port{};
  if (!SourcePort(ch, &port)) return SockSetOption(ch.Socket, VS_OPT_TRACE_FILE, handle);
  net::SetVSocketTraceQuietly(ch.Socket, handle);  // a connection the channel still holds
  port.in->TraceFile = handle;
  char line[48];
  std::snprintf(line, sizeof line, "vs: LogHandle = %d\r\n", handle);
  net::TraceText(*port.in, line);
  return VS_OK;
}

int ChannelAttachSource(ChannelRecord& ch, const char* path) {
  if (ch.Channel < 0 || ch.Channel >= kMaxChannels) return VS_NO_SOURCE_FILE;
  net::Input& in = net::SourceEntry(ch.Channel);
  in.TraceFile = 0;  // the retrieval hands the channel's log over when it starts
  const int r = net::AttachSourceFile(in, path);
  if (r == VS_OK) ch.SourceMode = 1;
  return r;
}

void ChannelDetachSource(ChannelRecord& ch) {
  if (ch.Channel >= 0 && ch.Channel < kMaxChannels) {
    net::Input& in = net::SourceEntry(ch.Channel);
    net::DetachSourceFile(in);
    in.TraceFile = 0;
  }
  ch.SourceMode = 0;
}

}  // namespace zov
