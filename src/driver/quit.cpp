// src/driver/quit.cpp -- QUIT, states 258/259, for SMTP and POP3 channels alike.
#include <cstdint>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "net/vsocket.h"

namespace zov {

int SendQuitStep(ChannelRecord& ch, std::uint32_t now) {
  CopyText(ch.SendBuffer, "QUIT", 4);
  const std::int32_t rc = SendCommandLine(ch, -52);
  if (rc < 0) return rc;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = 259;
  return 0;
}

int ReadQuitStep(ChannelRecord& ch, std::uint32_t) {
  if (!InputWaiting(ch)) return 0;  // no answer yet: run again
  std::int32_t rc = ch.ChannelMode == 'S' ? ReadSmtpReply(ch) : ReadPop3Reply(ch);
  // A server may close the connection as its answer to QUIT: that is the normal end here.
  if (rc == VS_CLOSED) rc = 0;
  if (rc < 0) return FailureExit(ch, 0, rc);
  ChannelDrain(ch);
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
