// src/driver/answers.cpp -- the CRAM-MD5 answer (RFC 2195) and the APOP digest (RFC 1939),
// formed in the channel's WorkText as "user hexdigest".
#include "driver/answers.h"

#include <cstdio>
#include <cstring>

#include "codec/md5.h"
#include "frame/channel.h"

namespace zov {

void DigestAnswer(ChannelRecord& ch, const unsigned char digest[16]) {
  char hex[33];
  HexDigest(digest, hex);
  std::snprintf(ch.WorkText, sizeof ch.WorkText, "%.*s %s",
                static_cast<int>(sizeof ch.UserName - 1), ch.UserName, hex);
}

namespace {
// The password field is read up to its NUL and never past its end.
int PasswordLength(const ChannelRecord& ch) {
  int n = 0;
  while (n < static_cast<int>(sizeof ch.Password) && ch.Password[n] != '\0') ++n;
  return n;
}
}  // namespace

void CramMd5Answer(ChannelRecord& ch) {
  ch.WorkText[sizeof ch.WorkText - 1] = '\0';
  CramMd5Answer(ch, ch.WorkText, static_cast<int>(std::strlen(ch.WorkText)));
}

void CramMd5Answer(ChannelRecord& ch, const char* challenge, int length) {
  // The challenge ends at its first CR, so a line's CR LF does not change the answer.
  int msgLen = 0;
  if (challenge != nullptr)
    while (msgLen < length && challenge[msgLen] != '\r') ++msgLen;
  unsigned char digest[16];
  HmacMd5(challenge, msgLen, ch.Password, PasswordLength(ch), digest);
  DigestAnswer(ch, digest);
}

void ApopAnswer(ChannelRecord& ch) {
  unsigned char digest[16];
  ch.WorkText[sizeof ch.WorkText - 1] = '\0';
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, ch.WorkText, std::strlen(ch.WorkText));
  Md5Final(digest, &ctx);
  DigestAnswer(ch, digest);
}

}  // namespace zov
