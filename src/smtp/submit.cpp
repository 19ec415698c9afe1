// src/smtp/submit.cpp -- handing a message to the server on an open SMTP session: the
// exports SendEmail, SendHTML and ForwardEmail, which all go through SubmitMessage. It checks
// the arguments, copies every text into the channel's memory blocks (1 To, 2 CC, 3 BCC,
// 4 subject, 5 message, 6 inline images, 7 alternative text, 8 attachments) and starts the
// envelope at state 204 (213 when it is pipelined).
#include "exports/api.h"

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/paramsets.h"
#include "frame/registry.h"
#include "smtp/session.h"
#include "smtp/utf8mail.h"
#include "zovml.h"

namespace zov {

namespace {

enum Block : int {
  kToBlock = 1, kCcBlock = 2, kBccBlock = 3, kSubjectBlock = 4, kMessageBlock = 5,
  kImageBlock = 6, kAltBlock = 7, kAttachBlock = 8,
};

// MessageText when no message was given.
char gEmptyMessage[1] = {0};

struct MessageArgs {
  const char* to;
  const char* cc;
  const char* bcc;
  const char* subject;
  const char* message;
  const char* images;
  const char* altText;
  const char* attachments;
};

// Checks one recipient list and copies it into its block. An absent list leaves *field none.
std::int32_t TakeList(ChannelRecord& ch, const char* list, int block, char** field) {
  *field = nullptr;
  if (!Present(list)) return 0;
  const std::int32_t r = CheckAngleAddress(ch, list, 1);
  if (r != 0) return r;
  // A line break in any entry would smuggle a command into the envelope.
  if (HasLineBreak(list)) return ZOV_BAD_ADDRESS_CHAR;
  *field = AllocAndCopy(ch.Channel, block, list);
  return *field == nullptr ? ZOV_NO_MEMORY : 0;
}

// Copies an optional text into its block; *field stays none when the text is absent.
bool TakeText(ChannelRecord& ch, const char* text, int block, char** field) {
  *field = nullptr;
  if (!Present(text)) return true;
  *field = AllocAndCopy(ch.Channel, block, text);
  return *field != nullptr;
}

std::int32_t SubmitMessage(const char* traceName, int html, int forward, std::int32_t channel,
                           const MessageArgs& a) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;

  if (ch.ChannelMode != 'S') return ZOV_SMTP_ONLY;
  LogFormat(ch, "*** %s\r\n", traceName);
  // Anything but a plain "writable" (a channel without a vSocket answers an error code)
  // means there is no session to send on.
  if (ChannelWaitWritable(ch, 0) != 1) return ZOV_NOT_CONNECTED;

  ch.HtmlMode = html ? 1 : 0;
  ch.ForwardMode = forward ? 1 : 0;
  ch.BytesReceived = 0;
  ch.BytesDecoded = 0;
  ch.BytesWritten = 0;
  ch.BytesEncoded = 0;
  ch.ContentIdCount = 0;
  ch.AcceptedCount = 0;
  ch.DecodeState = 0;
  ch.MimeSeen = 0;
  ch.MixedOpen = 0;
  ch.AttachList = nullptr;
  ch.AttachIndex = 0;
  ch.AttachParamCount = static_cast<std::uint8_t>(ParamSetCountValue());
  ch.ToList = nullptr;

  // The sender may have been set by a string parameter since the session was opened.
  if (HasLineBreak(ch.FromAddress)) return ZOV_BAD_ADDRESS_CHAR;

  std::int32_t r = TakeList(ch, a.to, kToBlock, &ch.ToList);
  if (r != 0) return r;
  r = TakeList(ch, a.cc, kCcBlock, &ch.CcList);
  if (r != 0) return r;
  r = TakeList(ch, a.bcc, kBccBlock, &ch.BccList);
  if (r != 0) return r;
  if (ch.ToList == nullptr && ch.CcList == nullptr && ch.BccList == nullptr) return ZOV_NO_RECIPIENT;

  if (!TakeText(ch, a.subject, kSubjectBlock, &ch.Subject)) return ZOV_NO_MEMORY;
  if (!TakeText(ch, a.message, kMessageBlock, &ch.MessageText)) return ZOV_NO_MEMORY;
  if (ch.MessageText == nullptr) ch.MessageText = gEmptyMessage;
  if (!TakeText(ch, a.images, kImageBlock, &ch.ImageList)) return ZOV_NO_MEMORY;
  ch.ImagePhase = ch.ImageList != nullptr ? 1 : 0;
  ch.AttachBegPtr = ch.ImageList;
  if (!TakeText(ch, a.altText, kAltBlock, &ch.AltText)) return ZOV_NO_MEMORY;
  if (!TakeText(ch, a.attachments, kAttachBlock, &ch.AttachList)) return ZOV_NO_MEMORY;
  if (ch.AttachBegPtr == nullptr) ch.AttachBegPtr = ch.AttachList;
  // International texts are checked before anything of the message is sent.
  if (const std::int32_t u = PrepareUtf8Message(ch); u != 0) return u;

  ch.Connected = 1;
  ch.NextState = ch.Pipelining != 0 && ch.ServerPipelines != 0 ? 213 : 204;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  if (ch.AutoCall == 0) return 0;
  WriteLogText(ch, "*** Sending...\r\n");
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  return DriveToEnd(ch);
}

}  // namespace

std::int32_t SendEmail(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                       const char* subject, const char* message, const char* attachments) {
  const MessageArgs a{to, cc, bcc, subject, message, nullptr, nullptr, attachments};
  return SubmitMessage("ZovSendEmail", 0, 0, channel, a);
}

std::int32_t SendHTML(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                      const char* subject, const char* html, const char* images, const char* altText,
                      const char* attachments) {
  const MessageArgs a{to, cc, bcc, subject, html, images, altText, attachments};
  return SubmitMessage("ZovSendHTML", 1, 0, channel, a);
}

// The stored message goes on as an attachment: a parameter row declaring it a message/rfc822
// part is appended first (after any rows already stored; when the sets are full, none is).
std::int32_t ForwardEmail(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                          const char* subject, const char* message, const char* attachments) {
  AttachmentParams("Content-Type: message/rfc822", "Content-Transfer-Encoding: 7bit",
                   "Content-Disposition: attachment", nullptr);
  const MessageArgs a{to, cc, bcc, subject, message, nullptr, nullptr, attachments};
  return SubmitMessage("ZovSendEmail", 0, 1, channel, a);
}

}  // namespace zov
