// src/frame/hooks.cpp -- the frame's hook table and the entries it starts with.
#include "frame/hooks.h"

#include "frame/channel.h"
#include "net/vsocket.h"

namespace zov {
namespace {
int PollSocket(ChannelRecord& ch, int condition) { return SockPoll(ch.Socket, condition); }
int TraceSocket(ChannelRecord& ch, int handle) {
  return SockSetOption(ch.Socket, VS_OPT_TRACE_FILE, handle);
}
}  // namespace

FrameHooks& FrameLayerHooks() {
  static FrameHooks hooks{&PollSocket, &TraceSocket};
  return hooks;
}
}  // namespace zov
