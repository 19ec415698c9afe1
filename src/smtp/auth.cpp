// src/smtp/auth.cpp -- SMTP authentication after EHLO (RFC 4954): the choice of mechanism
// from the EHLO reply, and the exchanges CRAM-MD5 (RFC 2195, states 150-153), LOGIN
// (states 160, 162-164), PLAIN (RFC 4616, states 170-171) and, in states 184-185,
// SCRAM-SHA-256, XOAUTH2 and OAUTHBEARER. The messages come from the SASL engine (src/sasl).
//
// Credentials never reach the diagnostic log: the password line of LOGIN and the whole
// PLAIN command are traced as "****", the token commands as "AUTH XOAUTH2 ****" and
// "AUTH OAUTHBEARER ****". The CRAM-MD5 answer is a digest and the SCRAM messages hold no
// secret: they stay visible.
#include <cstring>

#include "codec/base64.h"
#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "sasl/exchange.h"
#include "sasl/sasl.h"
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

// The engine's message for the old exchanges, into WorkText (as the LOGIN and CRAM-MD5
// states always formed them there).
void StepIntoWorkText(ChannelRecord& ch, const char* challenge, int length) {
  bool secret = false;
  const int n = sasl::Step(ch.Sasl, sasl::SmtpCredentials(ch), challenge, length, ch.WorkText,
                           static_cast<int>(sizeof ch.WorkText) - 1, &secret);
  ch.WorkText[n > 0 ? n : 0] = 0;
}

}  // namespace

std::int32_t ChooseAuthState(ChannelRecord& ch) {
  CollectAuthMechanisms(ch);
  const bool token = sasl::HasToken(ch) != 0;
  const int mechanism = sasl::ChooseMechanism(FindTextNoCase(ch.ReplyBuffer, "AUTH"), ch.AuthMask, token);
  sasl::Begin(ch.Sasl, mechanism);
  switch (mechanism) {
    case sasl::kCramMd5: return 150;
    case sasl::kLogin: return 160;
    case sasl::kPlain: return 170;
    case sasl::kNoMechanism: break;
    default: return 184;
  }
  WriteLogText(ch, "No protocols!\r\n");
  // With a token the host asked for an OAuth login; going on without one is no success.
  return token ? ZOV_NO_USABLE_MECHANISM : 0;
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

  StepIntoWorkText(ch, challenge, decoded);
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
  StepIntoWorkText(ch, nullptr, 0);  // the user name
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
  StepIntoWorkText(ch, nullptr, 0);  // the password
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
  bool secret = false;
  int length = sasl::Step(ch.Sasl, sasl::SmtpCredentials(ch), nullptr, 0, message, kBigText, &secret);
  if (length < 0) length = 0;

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

// ---- SCRAM-SHA-256, XOAUTH2, OAUTHBEARER ----
// Each starts with its first message on the AUTH line; every 334 challenge is answered by the
// engine's next message until a final reply comes. A refusal (535) fails with -49.

namespace {

// A 334 whose line did not fit the reply room (a challenge over 8 KiB) is refused whole.
bool ReplyLineComplete(const ChannelRecord& ch) {
  const int n = TextLength(ch.ReplyBuffer);
  return n > 0 && ch.ReplyBuffer[n - 1] == '\n';
}

// The answer to a 334: the challenge decoded, the next message sent, the same state again.
int AnswerChallenge(ChannelRecord& ch, std::uint32_t now) {
  if (!ReplyLineComplete(ch)) return sasl::FailExchange(ch, ZOV_RESPONSE_OVERFLOW);
  const char* text = TextLength(ch.ReplyBuffer) > 4 ? ch.ReplyBuffer + 4 : "";
  bool secret = false;
  const int line = sasl::AnswerLine(ch, sasl::SmtpCredentials(ch), text, ZOV_SMTP_ERROR, &secret);
  if (line < 0) return line;
  const std::int32_t sent = SendBufferBytes(ch, line, secret ? "****" : nullptr, ZOV_SOCK_WRITE_ERROR);
  if (sent < 0) sasl::End(ch.Sasl);
  if (sent < 0) return sent;
  Arm(ch, now, StepDelay() + LoginMargin());
  return 0;
}

}  // namespace

// 184: "AUTH <mechanism> <first message>", always one line.
int SendSaslAuthStep(ChannelRecord& ch, std::uint32_t now) {
  char verb[32];
  char mask[40];
  const char* name = sasl::MechanismName(ch.Sasl.Mechanism);
  FormatText(verb, "AUTH %s ", name);
  FormatText(mask, "AUTH %s ****", name);
  bool secret = false;
  const int line = sasl::FormLine(ch, sasl::SmtpCredentials(ch), verb, nullptr, 0, &secret);
  if (line < 0) return sasl::FailExchange(ch, line);
  const std::int32_t sent = SendBufferBytes(ch, line, secret ? mask : nullptr, ZOV_SOCK_WRITE_ERROR);
  if (sent < 0) sasl::End(ch.Sasl);
  if (sent < 0) return sent;
  Arm(ch, now, 2 * StepDelay() + LoginMargin());
  ch.NextState = 185;
  return 0;
}

// 185: a challenge is answered here; the final reply ends the exchange. SCRAM succeeds only
// once the server has shown that it knows the password.
int ReadSaslReplyStep(ChannelRecord& ch, std::uint32_t now) {
  if (!InputWaiting(ch)) return 0;
  const std::int32_t r = ReadSmtpReplyOrFail(ch);
  if (r < 0) {
    sasl::End(ch.Sasl);
    return r;
  }
  if (ch.ReplyCode == 334) return AnswerChallenge(ch, now);
  if (sasl::Complete(ch.Sasl) == 0) return sasl::FailExchange(ch, ZOV_SERVER_NOT_PROVEN);
  LogFormat(ch, "AUTH %s ok\r\n", sasl::MechanismName(ch.Sasl.Mechanism));
  sasl::End(ch.Sasl);
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
