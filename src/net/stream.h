// src/net/stream.h -- reads, line assembly, sends and the trace over one input/output pair
// (internal). A vSocket and a channel in source mode both come down to a Port: the receive
// side (ring, source file, trace) and the platform socket, if any. Every byte that goes to
// or comes from the network passes TransportSend / TransportRecv, the one place where a
// secure transport can later be put between the layer and the socket.
#pragma once
#include <cstdint>

#include "net/ring.h"
#include "platform/platform.h"

namespace zov::net {

// Message data that data sends (datasend.h) have accepted but not yet handed to the kernel: up
// to kHeldSize bytes, sent in one call when it is full, before any plain send, and on a push.
constexpr int kHeldSize = 65536;
struct Output {
  std::int32_t Start;   // first byte not yet sent
  std::int32_t Count;   // bytes from Start on still to send
  std::int32_t Broken;  // a send of held bytes failed: the data stream is cut short
  char Data[kHeldSize];
};
void OutputReset(Output& out);

struct Port {
  Input* in;
  os::Sock sock;               // os::kNoSock when there is no platform socket
  std::int32_t pollInterval;   // sleep between two polls of every wait
  Output* out = nullptr;       // held data sends; none for a source file
  int tls = -1;                // the TLS session's slot (tls.h) once one carries the data
};

// The transport: plain TCP, or the port's TLS session once its handshake has begun.
int TransportSend(const Port& p, const char* data, int count);  // >0 sent, 0 would block, -error
int TransportRecv(const Port& p, char* buffer, int count);      // >0 bytes, 0 closed, -error

// Trace: the bytes go to the trace file as they are, nothing added.
void TraceBytes(Input& in, const char* data, int count);
void TraceText(Input& in, const char* text);

int PortPoll(const Port& p, int condition);
int PortWaitWritable(const Port& p, int waitMs);
int PortWaitReadable(const Port& p, int waitMs);
int PortPeek(const Port& p, char* buffer, int n);
int PortRead(const Port& p, char* buffer, int n);
int PortReadAvailableLine(const Port& p, char* buffer, int size);
int PortReadLine(const Port& p, char* buffer, int size, int firstWait, int nextWait);
int PortDrain(const Port& p);

// Sends. `shown`, when not null, is traced as "S: " + shown + "\r\n" in place of the data
// (for secrets). *partial becomes 1 when the send failed after some of its bytes had
// already been accepted by the network, else 0.
int PortSend(const Port& p, int sendWait, const char* data, int length, const char* shown,
             int* partial);
int PortSendLine(const Port& p, int sendWait, const char* text, const char* shown, int* partial);

// Input file in place of the network: VS_OK or VS_NO_SOURCE_FILE. Attaching drops what the
// ring still holds, so nothing of an earlier input reaches the new one.
int AttachSourceFile(Input& in, const char* path);
void DetachSourceFile(Input& in);

// Points a vSocket's trace at another file without writing anything (keeps a vSocket that a
// channel in source mode still holds from tracing into a closed file).
void SetVSocketTraceQuietly(int vs, int handle);

// The poll interval the layer was started with (for ports that belong to no vSocket).
std::int32_t LayerPollInterval();
// The source entries of source mode, one per channel number (0 .. kSourceEntries - 1): a
// channel reads a local file there in place of a server, without taking a vSocket.
constexpr int kSourceEntries = 128;
Input& SourceEntry(int channel);
// Closes every channel source file still attached (layer shut-down).
void CloseChannelSources();

}  // namespace zov::net
