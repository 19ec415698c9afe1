// src/sasl/exchange.cpp -- the channel side of a SASL exchange, shared by SMTP and POP3.
#include "sasl/exchange.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/sha256.h"
#include "codec/text.h"
#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "driver/chanio.h"

namespace zov::sasl {
namespace {

// The reply readers use the first kReplyRoom bytes of ReplyBuffer; decoded challenges go
// behind them (a challenge of 8 KiB decodes to 6 KiB).
constexpr int kScratchOffset = kReplyRoom + 1;
constexpr int kScratchRoom = static_cast<int>(sizeof(ChannelRecord::ReplyBuffer)) - kScratchOffset - 1;

Credentials Make(const ChannelRecord& ch, const char* password) {
  return Credentials{ch.UserName, password, ch.OAuthToken, ch.ServerName, ch.Port};
}

}  // namespace

Credentials SmtpCredentials(const ChannelRecord& ch) { return Make(ch, ch.Password); }
Credentials Pop3Credentials(const ChannelRecord& ch) { return Make(ch, ch.Pop3Password); }
int HasToken(const ChannelRecord& ch) { return ch.OAuthToken[0] != '\0' ? 1 : 0; }

int DecodeChallenge(ChannelRecord& ch, const char* text, const char** out) {
  char* scratch = ch.ReplyBuffer + kScratchOffset;
  scratch[0] = '\0';
  *out = scratch;
  int n = 0;
  while (text[n] != '\0' && text[n] != '\r' && text[n] != '\n') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  const int decoded = DecodeBase64Strict(text, n, reinterpret_cast<unsigned char*>(scratch), kScratchRoom);
  if (decoded < 0) {
    scratch[0] = '\0';
    return -1;
  }
  scratch[decoded] = '\0';
  return decoded;
}

int FormLine(ChannelRecord& ch, const Credentials& c, const char* prefix, const char* challenge,
             int length, bool* secret) {
  char message[kMessageRoom];
  const int n = Step(ch.Sasl, c, challenge, length, message, kMessageRoom, secret);
  if (n < 0) return n;
  const int head = CopyText(ch.SendBuffer, prefix, kBigText);
  const int total = head + Base64EncodeLine(message, ch.SendBuffer + head, n) + 2;
  ch.SendBuffer[total] = '\0';
  WipeBytes(message, static_cast<std::size_t>(n));
  return total;
}

std::int32_t SendFormedLine(ChannelRecord& ch, int length, bool secret, const char* mask,
                            std::int32_t failCode) {
  if (!secret) {
    const int sent = ChannelSendBytes(ch, ch.SendBuffer, length);
    if (sent >= 0) return 0;
    End(ch.Sasl);
    return FailureExit(ch, sent, failCode);
  }
  const std::int32_t rc = SendSecretData(ch, ch.SendBuffer, length, mask, failCode);
  WipeBytes(ch.SendBuffer, static_cast<std::size_t>(length));
  if (rc < 0) End(ch.Sasl);
  return rc;
}

std::int32_t FailExchange(ChannelRecord& ch, std::int32_t code) {
  End(ch.Sasl);
  return FailureExit(ch, 0, code);
}

}  // namespace zov::sasl
