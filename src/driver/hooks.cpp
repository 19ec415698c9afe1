// src/driver/hooks.cpp -- the driver's hook table and the entries it starts with.
#include "driver/hooks.h"

namespace zov {
namespace {
int NoLine(ChannelRecord&, const char*, int) { return 0; }
int NoAttachment(ChannelRecord&) { return 0; }
void Nothing(ChannelRecord&) {}
}  // namespace

ProtocolHooks& ProtocolLayerHooks() {
  static ProtocolHooks hooks{&NoLine, &Nothing, &NoAttachment, &Nothing, &Nothing, &Nothing, &Nothing};
  return hooks;
}
}  // namespace zov
