// Stand-ins for the socket layer, the channel wrappers and the POP3 exports, so the library
// frame and its tests link before their real definitions exist. Real definitions win.
#include "exports/api.h"
#include "frame/channel.h"
#include "net/chanio.h"
#include "net/vsocket.h"

namespace zov {
#define ZOV_WEAK __attribute__((weak))
ZOV_WEAK int SockStartup(int, int) { return VS_OK; }
ZOV_WEAK int SockShutdown() { return VS_OK; }
// No slot is ever handed out, which is why the calls below that work on a connection answer
// VS_BAD_SLOT whatever slot they get.
ZOV_WEAK int SockCreate() { return VS_NO_FREE_SLOT; }
ZOV_WEAK int SockResolve(int, const char*) { return VS_BAD_SLOT; }
ZOV_WEAK int SockConnect(int, const char*, std::uint16_t) { return VS_BAD_SLOT; }
ZOV_WEAK int SockSetBlocking(int, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockPoll(int, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockWaitWritable(int, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockWaitReadable(int, int) { return VS_BAD_SLOT; }
// Closing answers VS_OK, as do SockShutdown and SockDetachSource, so teardown succeeds although
// nothing was opened.
ZOV_WEAK int SockClose(int) { return VS_OK; }
ZOV_WEAK int SockResetInput(int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockRemoteAddress(int, char* buffer, int size) {
  // The buffer becomes an empty text even though the call fails: ResolveServerStep logs the
  // address without looking at the result. The size test keeps a zero-length buffer untouched.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return VS_BAD_SLOT;
}
ZOV_WEAK int SockLocalAddress(int, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return VS_BAD_SLOT;
}
ZOV_WEAK void SockTrace(int, const char*) {}
ZOV_WEAK int SockSetOption(int, int, int) { return VS_OK; }
// Codes other than the two named answer 0. For VS_GET_OPEN that means not open, so Close, outside
// source mode, returns before it sets up QUIT.
ZOV_WEAK int SockQuery(int, int code) { return code == VS_GET_VERSION ? 0x0121 : code == VS_GET_BUILD ? 1 : 0; }
ZOV_WEAK int SockDescription(char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}
ZOV_WEAK int LocalHostName(char* buffer, int size) {
  // FindLocalHost ignores the result and may log the buffer, so it must hold a terminated text
  // here too.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return -12;
}
ZOV_WEAK int FormatDottedAddress(std::uint32_t, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}
ZOV_WEAK int SockPeek(int, char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockRead(int, char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockReadAvailableLine(int, char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockReadLine(int, char*, int, int, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockDrain(int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockSend(int, const char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int SockSendText(int, const char*) { return VS_BAD_SLOT; }
ZOV_WEAK int SockSendLine(int, const char*) { return VS_BAD_SLOT; }
ZOV_WEAK int SockAttachSource(int, const char*) { return VS_NO_SOURCE_FILE; }
ZOV_WEAK int SockDetachSource(int) { return VS_OK; }

ZOV_WEAK int ChannelReadLine(ChannelRecord&, char*, int, int, int) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelPoll(ChannelRecord& ch, int) { return ch.Socket < 0 ? VS_BAD_SLOT : 0; }
ZOV_WEAK int ChannelWaitWritable(ChannelRecord&, int) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelWaitReadable(ChannelRecord&, int) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelSendBytes(ChannelRecord&, const char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelSendText(ChannelRecord&, const char*) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelSendLine(ChannelRecord&, const char*) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelPeek(ChannelRecord&, char*, int) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelDrain(ChannelRecord&) { return VS_BAD_SLOT; }
ZOV_WEAK int ChannelSetTrace(ChannelRecord& ch, int handle) {
  // This wrapper forwards instead of failing, so the trace handle still reaches the socket layer
  // when only SockSetOption has its real definition.
  return SockSetOption(ch.Socket, VS_OPT_TRACE_FILE, handle);
}
ZOV_WEAK int ChannelAttachSource(ChannelRecord&, const char*) { return VS_NO_SOURCE_FILE; }
ZOV_WEAK void ChannelDetachSource(ChannelRecord&) {}

// From here to GetEmailFile the answer is -1 for any arguments; neither the channel number nor the
// output buffers are touched.
ZOV_WEAK std::int32_t Pop3Connect(std::int32_t, const char*, const char*, const char*) { return -1; }
ZOV_WEAK std::int32_t Pop3Source(std::int32_t, const char*) { return -1; }
ZOV_WEAK std::int32_t GetEmailCount(std::int32_t) { return -1; }
ZOV_WEAK std::int32_t GetEmailSize(std::int32_t, std::int32_t) { return -1; }
ZOV_WEAK std::int32_t GetEmailLines(std::int32_t, std::int32_t, std::int32_t, char*, std::int32_t) { return -1; }
ZOV_WEAK std::int32_t GetEmailUID(std::int32_t, std::int32_t, char*, std::int32_t) { return -1; }
ZOV_WEAK std::int32_t DeleteEmail(std::int32_t, std::int32_t) { return -1; }
ZOV_WEAK std::int32_t GetEmailFile(std::int32_t, std::int32_t, const char*, const char*, const char*) { return -1; }
#undef ZOV_WEAK
}  // namespace zov
