// src/driver/command.cpp -- sending command lines (plain and secret) and the raw command of
// ZovCommand: states 298/299 on an SMTP channel, 398/399 on a POP3 channel.
#include <cstdint>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "zovml.h"

namespace zov {
namespace {

// CopyText adds a NUL after this many characters, so CommandText and SendBuffer each need at least
// 33 bytes. A longer command is cut to 32 characters without an error.
constexpr int kCommandChars = 32;

int SendRawCommand(ChannelRecord& ch, std::uint32_t now, std::int32_t next) {
  CopyText(ch.SendBuffer, ch.CommandText, kCommandChars);
  const std::int32_t rc = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (rc < 0) return rc;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  // The state moves on only after the line was sent; a failed send has already returned through
  // FailureExit.
  ch.NextState = next;
  return 0;
}

int ReadRawReply(ChannelRecord& ch, std::int32_t (*reader)(ChannelRecord&)) {
  if (!InputWaiting(ch)) return 0;  // no answer yet: run again
  const std::int32_t rc = reader(ch);
  if (rc < 0) return FailureExit(ch, 0, rc);
  ch.NextState = 0;
  return 0;
}

}  // namespace

// The caller must have put the command into SendBuffer beforehand. On failure the socket result
// and failCode both go to FailureExit, whose answer is returned.
std::int32_t SendCommandLine(ChannelRecord& ch, std::int32_t failCode) {
  const int sent = ChannelSendLine(ch, ch.SendBuffer);
  if (sent < 0) return FailureExit(ch, sent, failCode);
  return 0;
}

// The socket layer traces "S: " + traceText + CR LF in place of a secret's bytes.
std::int32_t SendSecretLine(ChannelRecord& ch, const char* traceText, std::int32_t failCode) {
  const int sent =
      ChannelSendLineMasked(ch, ch.SendBuffer, traceText != nullptr ? traceText : "****");
  if (sent < 0) return FailureExit(ch, sent, failCode);
  return 0;
}

// Unlike SendSecretLine this takes its bytes and their length from the caller, so SendBuffer is
// not involved.
std::int32_t SendSecretData(ChannelRecord& ch, const char* data, int length,
                            const char* traceText, std::int32_t failCode) {
  const int sent =
      ChannelSendBytesMasked(ch, data, length, traceText != nullptr ? traceText : "****");
  if (sent < 0) return FailureExit(ch, sent, failCode);
  return 0;
}

std::int32_t SendBufferBytes(ChannelRecord& ch, int length, const char* mask, std::int32_t failCode) {
  if (mask == nullptr) {
    const int sent = ChannelSendBytes(ch, ch.SendBuffer, length);
    return sent < 0 ? FailureExit(ch, sent, failCode) : 0;
  }
  const std::int32_t rc = SendSecretData(ch, ch.SendBuffer, length, mask, failCode);
  volatile char* p = ch.SendBuffer;
  for (int i = 0; i < length; ++i) p[i] = 0;
  return rc;
}

int SendRawSmtpStep(ChannelRecord& ch, std::uint32_t now) { return SendRawCommand(ch, now, 299); }
int ReadRawSmtpStep(ChannelRecord& ch, std::uint32_t) { return ReadRawReply(ch, &ReadSmtpReply); }
int SendRawPop3Step(ChannelRecord& ch, std::uint32_t now) { return SendRawCommand(ch, now, 399); }
int ReadRawPop3Step(ChannelRecord& ch, std::uint32_t) { return ReadRawReply(ch, &ReadPop3Reply); }

std::int32_t Command(std::int32_t channel, const char* text) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;
  WriteLogText(ch, "*** ZovCommand\r\n");
  if (text == nullptr) return ZOV_NULL_POINTER;
  // The command is copied because it may be sent long after this call returns, when the host
  // drives the states itself.
  CopyText(ch.CommandText, text, kCommandChars);
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  if (ch.ChannelMode == 'P') {
    ch.NextState = 398;
  } else if (ch.ChannelMode == 'S') {
    ch.NextState = 298;
  } else {
    // Any other mode has no raw command states; NextState keeps its value, though CommandText is
    // already replaced.
    return ZOV_BAD_SERVER_NAME;
  }
  // With AutoCall 0 nothing has been sent yet: the 0 only says that the exchange is set up.
  if (ch.AutoCall == 0) return 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  return DriveToEnd(ch);
}

}  // namespace zov
