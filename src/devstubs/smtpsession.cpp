// Stand-ins for the composition states, so the envelope can be driven before the message
// writer exists: the message is sent as an empty body and the final dot, and the reply to
// the dot ends the exchange. Real definitions replace these.
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "net/chanio.h"

namespace zov {
namespace {
int SendEmptyMessage(ChannelRecord& ch, std::uint32_t now) {
  const int r = ChannelSendBytes(ch, "\r\n.\r\n", 5);
  if (r < 0) return FailureExit(ch, r, -52);
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = 252;
  return 0;
}
}  // namespace

__attribute__((weak)) int HtmlBodyEntryStep(ChannelRecord& ch, std::uint32_t now) {
  return SendEmptyMessage(ch, now);
}
__attribute__((weak)) int MailerLineStep(ChannelRecord& ch, std::uint32_t now) {
  return SendEmptyMessage(ch, now);
}
__attribute__((weak)) int ReadMessageReplyStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (ChannelWaitReadable(ch, 0) <= 0) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0) return FailureExit(ch, 0, r);
  ch.NextState = 0;
  return 0;
}
}  // namespace zov
