// src/smtp/auth.cpp -- SMTP authentication after EHLO (RFC 4954): the choice of mechanism
// from the EHLO reply, and the exchanges CRAM-MD5 (RFC 2195, states 150-153), LOGIN
// (states 160, 162-164) and PLAIN (RFC 4616, states 170-171).
//
// Credentials never reach the diagnostic log: the password line of LOGIN and the whole
// PLAIN command are traced as "****". The CRAM-MD5 answer is a digest and stays visible.
#include <cstring>

#include "codec/base64.h"
#include "codec/text.h"
#include "driver/answers.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "smtp/session.h"
#include "zovml.h"

namespace zov {

namespace {

constexpr int kAuthBytesPerLine = 114;     // AUTH texts: 114 input bytes per Base64 line
constexpr int kMechanismRoom = static_cast<int>(sizeof(ChannelRecord::AuthMechanisms));

// Largest decoded challenge: the reply readers use kReplyRoom bytes of ReplyBuffer, and
// every 4 Base64 characters give 3 bytes (the decoder clears 4 more behind them).
constexpr int kChallengeRoom = kReplyRoom / 4 * 3 + 8;

std::uint32_t LoginMargin() { return static_cast<std::uint32_t>(PacingMargin(200)); }

// Base64 of a text as lines of 114 input bytes, each with CR LF, into SendBuffer (with a
// terminator after it). An empty text is sent as an empty line, so the server still gets
// an answer and decides. Answers the byte count.
int EncodeAuthText(ChannelRecord& ch, const char* text) {
  const int n = TextLength(text);
  if (n == 0) {
    CopyText(ch.SendBuffer, "\r\n", 2);
    return 2;
  }
  const int len = Base64EncodeLines(text, ch.SendBuffer, n, kAuthBytesPerLine);
  ch.SendBuffer[len] = 0;
  return len;
}

void Wipe(char* area, int count) {
  volatile char* p = area;
  for (int i = 0; i < count; ++i) p[i] = 0;
}

// Copies what follows each "AUTH" of the EHLO reply, through its LF, into AuthMechanisms,
// stopping when the room is used up.
void CollectAuthMechanisms(ChannelRecord& ch) {
  const char* search = ch.ReplyBuffer;
  char* out = ch.AuthMechanisms;
  int room = kMechanismRoom;
  out[0] = 0;
  while (room > 1) {
    const char* match = FindTextNoCase(search, "AUTH");
    if (match == nullptr) break;
    const char* from = match + 4;
    if (*from != 0) ++from;  // the blank or '=' after the keyword
    int copied = 0;
    while (copied < room - 1 && from[copied] != 0) {
      out[copied] = from[copied];
      ++copied;
      if (from[copied - 1] == '\n') break;
    }
    out[copied] = 0;
    if (copied == 0) break;
    search = from + copied;
    out += copied;
    room -= copied;
  }
}

}  // namespace

std::int32_t ChooseAuthState(ChannelRecord& ch) {
  CollectAuthMechanisms(ch);
  const char* offer = FindTextNoCase(ch.ReplyBuffer, "AUTH");
  if (offer != nullptr) {
    if ((ch.AuthMask & 1) && FindTextNoCase(offer, " CRAM-MD5") != nullptr) return 150;
    if ((ch.AuthMask & 2) &&
        (FindTextNoCase(offer, " LOGIN") != nullptr || FindTextNoCase(offer, "=LOGIN") != nullptr))
      return 160;
    if ((ch.AuthMask & 4) && FindTextNoCase(offer, " PLAIN") != nullptr) return 170;
  }
  WriteLogText(ch, "No protocols!\r\n");
  return 0;
}

// ---- CRAM-MD5 ----

// 150: the command, then at once a first look for the challenge.
int SendAuthCramStep(ChannelRecord& ch, std::uint32_t now) {
  CopyText(ch.SendBuffer, "AUTH CRAM-MD5", kBigText);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  ch.NextTime = now + 2 * StepDelay();
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  ch.NextState = 151;
  return ReadCramChallengeStep(ch, now);
}

// 151: the challenge follows "334 ". It is decoded whole into scratch space and the HMAC
// runs over all of it, so a long challenge is answered correctly; WorkText then holds the
// answer (user name, blank, 32 hexadecimal digits).
int ReadCramChallengeStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;

  char challenge[kChallengeRoom];
  const char* text = ch.ReplyBuffer;
  const int replyLength = TextLength(text);
  int decoded = 0;
  if (replyLength > 4) {
    int n = replyLength - 4;
    if (n > kReplyRoom) n = kReplyRoom;
    decoded = DecodeBuffer(text + 4, challenge, n);
  }
  if (decoded < 0) decoded = 0;
  challenge[decoded] = 0;
  LogFormat(ch, "Challenge '%s'\r\n", challenge);

  CramMd5Answer(ch, challenge, decoded);
  Wipe(challenge, decoded);
  ch.NextState = 152;
  return 0;
}

// 152: the answer, Base64-encoded, as the client's reply to the challenge.
int SendCramAnswerStep(ChannelRecord& ch, std::uint32_t now) {
  EncodeAuthText(ch, ch.WorkText);
  const int r = ChannelSendText(ch, ch.SendBuffer);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  Arm(ch, now, StepDelay() + LoginMargin());
  ch.NextState = 153;
  return 0;
}

// 153: the result; a refusal (535) ends the connect with the reader's error.
int ReadCramResultStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  WriteLogText(ch, "AUTH CRAM-MD5 ok\r\n");
  ch.NextState = 0;
  return 0;
}

// ---- LOGIN ----
// The server's prompts are not looked at: any reply below 400 lets the next step go on.

// 160
int SendAuthLoginStep(ChannelRecord& ch, std::uint32_t now) {
  CopyText(ch.SendBuffer, "AUTH LOGIN", kBigText);
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, 2 * StepDelay() + LoginMargin());
  ch.NextState = 162;
  return 0;
}

// 162: the user name.
int SendLoginUserStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  CopyText(ch.WorkText, ch.UserName, static_cast<int>(sizeof ch.WorkText) - 1);
  const int len = EncodeAuthText(ch, ch.WorkText);
  const int sent = ChannelSendBytes(ch, ch.SendBuffer, len);
  if (sent < 0) return FailureExit(ch, sent, ZOV_SOCK_WRITE_ERROR);
  Arm(ch, now, StepDelay());
  ch.NextState = 163;
  return 0;
}

// 163: the password; traced as "****", and wiped from the buffers once sent.
int SendLoginPasswordStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  CopyText(ch.WorkText, ch.Password, static_cast<int>(sizeof ch.WorkText) - 1);
  const int len = EncodeAuthText(ch, ch.WorkText);
  const std::int32_t sent = SendSecretData(ch, ch.SendBuffer, len, "****", ZOV_SOCK_WRITE_ERROR);
  Wipe(ch.SendBuffer, len);
  Wipe(ch.WorkText, static_cast<int>(sizeof ch.WorkText));
  if (sent < 0) return sent;
  Arm(ch, now, StepDelay() + LoginMargin());
  ch.NextState = 164;
  return 0;
}

// 164
int ReadLoginResultStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  WriteLogText(ch, "AUTH LOGIN ok\r\n");
  ch.NextState = 0;
  return 0;
}

// ---- PLAIN ----

// 170: "AUTH PLAIN " and the Base64 of user NUL user NUL password, always as one line
// (a second line would be read by the server as a separate command).
int SendAuthPlainStep(ChannelRecord& ch, std::uint32_t now) {
  char* message = ch.LineBuffer;
  const int user = TextLength(ch.UserName);
  const int pass = TextLength(ch.Password);
  std::memcpy(message, ch.UserName, static_cast<std::size_t>(user));
  message[user] = 0;
  std::memcpy(message + user + 1, ch.UserName, static_cast<std::size_t>(user));
  message[2 * user + 1] = 0;
  std::memcpy(message + 2 * user + 2, ch.Password, static_cast<std::size_t>(pass));
  const int length = 2 * user + 2 + pass;

  constexpr char kVerb[] = "AUTH PLAIN ";
  constexpr int kVerbLength = static_cast<int>(sizeof kVerb) - 1;
  CopyText(ch.SendBuffer, kVerb, kVerbLength);
  const int total = kVerbLength + Base64EncodeLine(message, ch.SendBuffer + kVerbLength, length) + 2;
  ch.SendBuffer[total] = 0;
  Wipe(message, length);

  const std::int32_t sent = SendSecretData(ch, ch.SendBuffer, total, "AUTH PLAIN ****", ZOV_SOCK_WRITE_ERROR);
  Wipe(ch.SendBuffer, total);
  if (sent < 0) return sent;
  ch.NextTime = now + 2 * StepDelay();
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  ch.NextState = 171;
  return 0;
}

// 171
int ReadPlainResultStep(ChannelRecord& ch, std::uint32_t /*now*/) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) return r;
  WriteLogText(ch, "AUTH PLAIN ok\r\n");
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
