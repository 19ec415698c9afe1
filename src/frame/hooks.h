// src/frame/hooks.h -- what the frame needs of the layer above it.
//
// The channel wrappers of the driver know whether a channel reads a server or its source
// file. The frame's parameter and query exports reach them through this table, which the
// exported ZovAttach fills before the first channel exists. Until then the entries work on
// the channel's vSocket alone.
#pragma once

namespace zov {
struct ChannelRecord;

struct FrameHooks {
  int (*channelPoll)(ChannelRecord& ch, int condition);   // as SockPoll, for the channel
  int (*channelSetTrace)(ChannelRecord& ch, int handle);  // points the traffic trace at a file
};

FrameHooks& FrameLayerHooks();
}  // namespace zov
