// src/net/datasend.h -- sends of DATA-phase message lines that more message lines follow at
// once (encoded attachment lines, text attachment lines, body lines). They are gathered in the
// vSocket's held buffer (net::Output, 64 KiB) and handed to the kernel in one call when it is
// full, so a 10 MiB attachment costs a few hundred send calls instead of one per line. Results,
// retries and the "S: " trace are those of the plain sends.
//
// Held bytes always leave without delay: the next plain send (the end-of-data line, every
// command, every part header line) sends them first, and the driver pushes them out before it
// pauses and before it hands control back to the host (ChannelPushHeld), so no data line ever
// waits for a later step that is not coming at once.
#pragma once
#include "net/stream.h"

namespace zov {

namespace net {
struct SendHints {
  bool more = false;      // more message data follows at once: the kernel may hold these bytes
  bool writable = false;  // a poll of this moment found the socket writable, no exception
};
// PortSend and PortSendLine with hints.
int PortSendHinted(const Port& p, int sendWait, const char* data, int length, const char* shown,
                   int* partial, SendHints hints);
int PortSendLineHinted(const Port& p, int sendWait, const char* text, const char* shown, int* partial,
                       SendHints hints);
void PortPush(const Port& p);
int PortHeldCount(const Port& p);  // bytes the held buffer still has to send
}  // namespace net

int SockSendMore(int vs, const char* data, int length);  // as SockSend
int SockSendLineMore(int vs, const char* text);          // as SockSendLine
// Sends what the data sends of the vSocket still hold back; nothing to do costs no call.
int SockPushHeld(int vs);

// The driver's writability gate: SockPoll (vs, VS_WRITABLE), asked together with the exception
// condition in one zero-time poll. When the socket is writable without an exception, the first
// send on the vSocket before SockGateEnd takes that answer for the wait before sending, as it
// would find the same a moment later. Through replaced poll hooks it is SockPoll alone.
int SockGatePoll(int vs);
void SockGateEnd(int vs);  // the step is over: the answer no longer stands for the next send

}  // namespace zov
