// src/sasl/exchange.cpp -- the channel side of a SASL exchange, shared by SMTP and POP3.
#include "sasl/exchange.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/sha256.h"
#include "codec/text.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "zovml.h"

namespace zov::sasl {
namespace {

// The reply readers use the first kReplyRoom bytes of ReplyBuffer; decoded challenges go
// behind them (a challenge of 8 KiB decodes to 6 KiB).
constexpr int kScratchOffset = kReplyRoom + 1;
// The last byte stays out of the room, so a challenge that fills it still has a place for its
// closing NUL.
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
  // Line end and trailing blanks are left out because the strict decoder refuses a length that is
  // no multiple of 4: "YWJj \r\n" is cut from 5 characters to 4 and decodes to 3 bytes. An empty
  // text answers 0, not -1.
  int n = 0;
  while (text[n] != '\0' && text[n] != '\r' && text[n] != '\n') ++n;
  while (n > 0 && text[n - 1] == ' ') --n;
  const int decoded = DecodeBase64Strict(text, n, reinterpret_cast<unsigned char*>(scratch), kScratchRoom);
  if (decoded < 0) {
    // The decoder may have written some bytes before it met the bad character.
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
  // The 2 counts the CR LF: a 5-byte prefix and a 3-byte message give 5 + 4 + 2 = 11.
  const int total = head + Base64EncodeLine(message, ch.SendBuffer + head, n) + 2;
  ch.SendBuffer[total] = '\0';
  // The plain message can hold the password or token; SendBuffer still carries it in Base64.
  WipeBytes(message, static_cast<std::size_t>(n));
  return total;
}

std::int32_t FailExchange(ChannelRecord& ch, std::int32_t code) {
  End(ch.Sasl);
  return FailureExit(ch, 0, code);
}

int AnswerLine(ChannelRecord& ch, const Credentials& c, const char* text, std::int32_t refused,
               bool* secret) {
  const char* challenge = nullptr;
  int length = DecodeChallenge(ch, text, &challenge);
  if (length < 0) {
    if (ch.Sasl.Mechanism == kScramSha256) return FailExchange(ch, ZOV_SERVER_NOT_PROVEN);
    length = 0;
  }
  if (length > 0) LogFormat(ch, "Challenge '%s'\r\n", challenge);
  const int line = FormLine(ch, c, "", challenge, length, secret);
  // Tested before the other negative codes, so that the caller's code is reported: PLAIN, for
  // example, has nothing more to say once Round is 1.
  if (line == kNothingMore) return FailExchange(ch, refused);
  if (line < 0) return FailExchange(ch, line);
  return line;
}

}  // namespace zov::sasl
