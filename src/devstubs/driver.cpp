// Stand-ins for the state handlers and seams of other subsystems that the driver links
// against. Each state stand-in ends the exchange (NextState 0).
#include <cstdint>

#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "pop3/seams.h"
#include "smtp/seams.h"

namespace zov {

#define ZOV_WEAK_STEP(num, fn, text) \
  __attribute__((weak)) int fn(ChannelRecord& ch, std::uint32_t) { ch.NextState = 0; return 0; }
ZOV_SMTP_SESSION_STATES(ZOV_WEAK_STEP)
ZOV_ENVELOPE_STATES(ZOV_WEAK_STEP)
ZOV_COMPOSE_STATES(ZOV_WEAK_STEP)
ZOV_ATTACH_STATES(ZOV_WEAK_STEP)
ZOV_POP3_STATES(ZOV_WEAK_STEP)
ZOV_RETRIEVE_STATES(ZOV_WEAK_STEP)
#undef ZOV_WEAK_STEP

__attribute__((weak)) int WriteRawLine(ChannelRecord&, const char*, int) { return 0; }
__attribute__((weak)) void FinishEmailFile(ChannelRecord&) {}
__attribute__((weak)) int FinishAttachment(ChannelRecord&) { return 0; }
__attribute__((weak)) void ResetBoundaries(ChannelRecord&) {}
__attribute__((weak)) void CloseInputFile(ChannelRecord&) {}
__attribute__((weak)) void CloseAltFile(ChannelRecord&) {}

}  // namespace zov
