// src/net/vsocket.h -- the socket layer: 64 vSockets, resolution, connect, polls, receive
// ring, line assembly, sends and the traffic trace. Every byte sent or received passes
// through one pair of functions in vsocket.cpp (the seam for a later TLS transport).
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zov {

constexpr int VS_OK = 1000;
constexpr int VS_CLOSED = -1;
constexpr int VS_NO_FREE_SLOT = -1002;
constexpr int VS_BAD_SLOT = -1003;
constexpr int VS_BAD_CONDITION = -1004;
constexpr int VS_SOCKET_FAILED = -1005;
constexpr int VS_BAD_CODE = -1006;
constexpr int VS_NONE = -1007;
constexpr int VS_NAME_TOO_LONG = -1008;
constexpr int VS_HOST_NOT_FOUND = -1009;
constexpr int VS_BAD_LENGTH = -1010;
constexpr int VS_NO_SOURCE_FILE = -1011;

constexpr int VS_READABLE = 1;
constexpr int VS_WRITABLE = 2;
constexpr int VS_EXCEPTION = 3;

constexpr int VS_OPT_TRACE_FILE = 1001;
constexpr int VS_OPT_SEND_WAIT = 1002;
constexpr int VS_GET_VERSION = 1100;
constexpr int VS_GET_BUILD = 1101;
constexpr int VS_GET_OPEN = 1102;

constexpr int kVSocketCount = 64;
constexpr int kRingSize = 8192;

// Library-wide values the socket layer works with. The layer never reads the library's
// parameter tables: whoever owns those settings hands each value down when it changes.
//   kSockConnectTimeout  the deadline of a connect, ms (default 60000)
//   kSockDataTimeout     how long a send may find no room before the connection counts as
//                        gone, ms (default 60000)
//   kSockClosePause      the pause after a close, ms (default 500; 0 for none)
enum SockSetting : int { kSockConnectTimeout = 0, kSockDataTimeout = 1, kSockClosePause = 2 };
void SockSetSetting(int which, std::int32_t value);
std::int32_t SockSettingValue(int which);

int SockStartup(int count, int pollIntervalMs);
int SockShutdown();
int SockCreate();
int SockResolve(int vs, const char* host);
int SockConnect(int vs, const char* host, std::uint16_t port);
int SockSetBlocking(int vs, int blocking);
int SockPoll(int vs, int condition);
int SockWaitWritable(int vs, int waitMs);
int SockWaitReadable(int vs, int waitMs);
// Sleeps ms, ending as soon as the vSocket's socket is ready for condition (VS_READABLE or
// VS_WRITABLE). A plain sleep for an entry without a socket, and through replaced platform
// hooks.
void SockSleepUnless(int vs, int condition, int ms);
int SockClose(int vs);
int SockResetInput(int vs);
int SockRemoteAddress(int vs, char* buffer, int size);
int SockLocalAddress(int vs, char* buffer, int size);
void SockTrace(int vs, const char* text);
int SockSetOption(int vs, int code, int value);
int SockQuery(int vs, int code);
int SockDescription(char* buffer, int size);
int LocalHostName(char* buffer, int size);
int FormatDottedAddress(std::uint32_t address, char* buffer, int size);
// The text of an IPv4 address (as FormatDottedAddress) or an IPv6 address (RFC 5952); 0 when
// the buffer cannot hold the text and its terminator.
int FormatAddress(const os::Address& address, char* buffer, int size);

int SockPeek(int vs, char* buffer, int n);
int SockRead(int vs, char* buffer, int n);
int SockReadAvailableLine(int vs, char* buffer, int size);
int SockReadLine(int vs, char* buffer, int size, int firstWait, int nextWait);
int SockDrain(int vs);
int SockSend(int vs, const char* data, int length);
int SockSendText(int vs, const char* text);
int SockSendLine(int vs, const char* text);
int SockAttachSource(int vs, const char* path);
int SockDetachSource(int vs);

// Sends whose trace shows "S: " + shown + "\r\n" in place of the data (secrets such as
// passwords); otherwise as SockSend and SockSendLine.
int SockSendMasked(int vs, const char* data, int length, const char* shown);
int SockSendLineMasked(int vs, const char* text, const char* shown);
// 1 when the last failed send of the vSocket had already put some of its bytes on the wire
// (sending it again would duplicate them), else 0.
int SockSendWasPartial(int vs);

}  // namespace zov
