// src/smtp/compose.cpp -- the message composition after DATA was accepted (RFC 5322 header,
// RFC 2045/2046 MIME structure, RFC 5321 4.5.2 transparency): the header lines (221-233), the
// MIME structure and the plain alternative of HTML messages (234, 400-404), the body part
// (236-245), the end of the message (251, 252), and the opening and closing of the input
// files. Each step writes one header line, one body line or one block of the alternative
// text. Helpers first, then the states in the order they run.
#include "smtp/compose.h"

#include <cstdarg>
#include <cstring>

#include "codec/qpwriter.h"
#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/dateline.h"
#include "frame/errors.h"
#include "frame/info.h"
#include "frame/log.h"
#include "frame/params.h"
#include "net/datasend.h"
#include "platform/platform.h"
#include "smtp/linereader.h"
#include "smtp/seams.h"
#include "smtp/utf8mail.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr char kMailerLine[] = "X-Mailer: Orvane Tarvix V 4.0.9";
constexpr char kMailAgentLine[] = "X-Mail-Agent: Orvane Tarvix V  4.0.9";
constexpr char kMimeVersion[] = "MIME-Version: 1.0";
constexpr char kMixedType[] = "Content-Type: multipart/mixed; boundary=";
constexpr char kRelatedType[] = "Content-Type: multipart/related; boundary=";
constexpr char kAlternativeType[] = "Content-Type: multipart/alternative; boundary=";
constexpr char kTextPlain[] = "Content-Type: text/plain";
constexpr char kTextHtml[] = "Content-Type: text/html";
constexpr char kQuotedPrintable[] = "Content-Transfer-Encoding: quoted-printable";

constexpr int kTagRoom = 64;
constexpr int kPathRoom = 2048;
// Bytes of the alternative text stuffed into SendBuffer at a time (they may double).
constexpr int kAltChunk = (kBigText - 8) / 2;  // stuffed (twice as long at most) + tail + NUL fit SendBuffer

void Boundary(char* tag) { GetBoundaryTag(tag, kTagRoom); }

int TextLengthOf(const char* text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

// A one-line header value must not break the header: CR and LF go out as blanks.
void BlankLineEnds(char* text) {
  for (; *text; ++text)
    if (*text == '\r' || *text == '\n') *text = ' ';
}

// Copies the path up to its first CR or LF (and at most kPathRoom - 1 characters).
void CutPath(const char* path, char* out) {
  int n = 0;
  if (path != nullptr)
    while (n < kPathRoom - 1 && path[n] != 0 && path[n] != '\r' && path[n] != '\n') {
      out[n] = path[n];
      ++n;
    }
  out[n] = 0;
}

// "To: " / "CC: " with the list, its separators shown as commas when that switch is on.
std::int32_t SendListHeader(ChannelRecord& ch, const char* label, const char* list) {
  if (const int u = Utf8ListHeader(ch, label, list); u >= 0) return SendDataText(ch, u, true);
  const int prefix = TextLengthOf(label);
  int n = FormatText(ch.SendBuffer, "%s%s", label, list);
  const char separator = RecipientSeparator();
  const bool commas = CommaSeparators() != 0;
  for (int i = prefix; i < n; ++i) {
    char& c = ch.SendBuffer[i];
    if (commas && c == separator) c = ',';
    if (c == '\r' || c == '\n') c = ' ';
  }
  return SendDataText(ch, n, true);
}

std::int32_t SendValueHeader(ChannelRecord& ch, const char* fmt, const char* value) {
  const int n = FormatText(ch.SendBuffer, fmt, value);
  BlankLineEnds(ch.SendBuffer);
  return SendDataText(ch, n, true);
}

std::int32_t SendBoundary(ChannelRecord& ch, const char* fmt) {
  char tag[kTagRoom];
  Boundary(tag);
  return SendDataFormat(ch, true, fmt, tag);
}

std::int32_t SendMultipartLine(ChannelRecord& ch, const char* fmt, const char* type) {
  char tag[kTagRoom];
  Boundary(tag);
  return SendDataFormat(ch, true, fmt, type, '"', tag, '"');
}

std::int32_t SendBytes(ChannelRecord& ch, const char* data, int length) {
  const int r = ChannelSendDataBytes(ch, data, length);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  return 0;
}

// Stuffs up to kAltChunk bytes of text into SendBuffer, with tail (line ends) added, and sends
// it. *state carries the position across pieces (DotStuffText).
std::int32_t SendStuffedPiece(ChannelRecord& ch, const char* text, int length, int* state,
                              const char* tail) {
  int n = 0;
  if (length > 0) n = DotStuffText(text, length, ch.SendBuffer, state);
  const int tailLength = TextLengthOf(tail);
  std::memcpy(ch.SendBuffer + n, tail, static_cast<std::size_t>(tailLength));
  n += tailLength;
  ch.SendBuffer[n] = 0;
  if (n == 0) return 0;
  return SendBytes(ch, ch.SendBuffer, n);
}

// The quoted-printable form of the alternative text (UTF-8 mail): pieces of kQpChunk bytes,
// the writer's state kept in the record between the steps of a file.
constexpr int kQpChunk = (kBigText - 16) / 4;
static_assert(QpRoom(kQpChunk) + 4 < kBigText, "a quoted piece and its tail fit SendBuffer");

std::int32_t SendQuotedText(ChannelRecord& ch, const char* text, int length, bool last, const char* tail) {
  QpWriter w{ch.QpColumn, ch.QpAfterCr != 0};
  for (int done = 0; done < length || (done == 0 && length == 0);) {
    const int piece = length - done < kQpChunk ? length - done : kQpChunk;
    const bool end = done + piece == length;
    int n = QpEncodeText(w, text + done, piece, last && end, ch.SendBuffer);
    if (end) {
      const int tailLength = TextLengthOf(tail);
      std::memcpy(ch.SendBuffer + n, tail, static_cast<std::size_t>(tailLength));
      n += tailLength;
    }
    ch.SendBuffer[n] = 0;
    if (n > 0) {
      const std::int32_t r = SendBytes(ch, ch.SendBuffer, n);
      if (r < 0) return r;
    }
    done += piece;
    if (length == 0) break;
  }
  ch.QpColumn = w.column;
  ch.QpAfterCr = w.afterCr ? 1 : 0;
  return 0;
}

// The end of the body: closes the alternative part (and the related part when no inline image
// follows) and goes on to the images and attachments, or to the end of the message.
std::int32_t CloseBody(ChannelRecord& ch) {
  ch.Utf8Body = 0;  // the parts that follow are read as the host's own
  if (ch.HtmlMode) {
    std::int32_t r = SendBoundary(ch, "--%sALT===--\r\n");
    if (r < 0) return r;
    if (ch.ImageList == nullptr) {
      r = SendBoundary(ch, "--%sREL===--\r\n");
      if (r < 0) return r;
    }
  }
  ch.NextState = Present(ch.AttachBegPtr) ? 260 : 251;
  return 0;
}

// One body line (states 241 and 245).
std::int32_t BodyLine(ChannelRecord& ch, std::uint32_t now, std::uint32_t deadline) {
  const int n = ReadMessageLine(ch, ch.SendBuffer);
  if (n < 0) {
    if (!ch.FromMemory) CloseInputFile(ch);
    return CloseBody(ch);
  }
  ch.BytesWritten += static_cast<std::uint32_t>(n) + 2u;
  const int r = ChannelSendDataLine(ch, ch.SendBuffer);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  ch.NextTime = now + static_cast<std::uint32_t>(Timing(kDataPause));
  ch.TimeLimit = now + deadline;
  ch.Connected = 1;
  return 0;
}

}  // namespace

// ---- Shared pieces ----

std::int32_t SendDataText(ChannelRecord& ch, int length, bool asLine) {
  char* text = ch.SendBuffer;
  // Formatted texts hold at most 1023 characters, so the stuffed form (at most twice as long)
  // fits LineBuffer; it goes back into SendBuffer to be sent.
  if (length > 0 && 2 * length < kBigText) {
    int state = kStuffLineStart;
    const int n = DotStuffText(text, length, ch.LineBuffer, &state);
    std::memcpy(text, ch.LineBuffer, static_cast<std::size_t>(n));
    text[n] = 0;
    length = n;
  }
  // Header and part lines go with the message data around them (held, leaving in large sends).
  const int r = asLine ? ChannelSendDataLine(ch, text) : ChannelSendDataBytes(ch, text, length);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  return 0;
}

std::int32_t SendDataFormat(ChannelRecord& ch, bool asLine, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = FormatTextV(ch.SendBuffer, fmt, args);
  va_end(args);
  return SendDataText(ch, n, asLine);
}

std::int32_t OpenInputFile(const char* path, ChannelRecord& ch) {
  CloseInputFile(ch);
  char cut[kPathRoom];
  CutPath(path, cut);
  LogFormat(ch, "Opening file [%s]. ", cut);
  const int handle = os::Hooks().fileOpenRead(cut);
  ch.AttachFile = handle > 0 ? handle : 0;
  LogFormat(ch, "Handle = %d\r\n", handle);
  return handle;
}

void CloseInputFile(ChannelRecord& ch) {
  if (ch.AttachFile == 0) return;
  LogFormat(ch, "Closing file %d\r\n", static_cast<int>(ch.AttachFile));
  os::Hooks().fileClose(ch.AttachFile);
  ch.AttachFile = 0;
}

std::int32_t OpenAltFile(ChannelRecord& ch) {
  CloseAltFile(ch);
  const char* name = Present(ch.AltText) ? ch.AltText + 1 : "";
  LogFormat(ch, "Opening ALT file [%s]. ", name);
  char cut[kPathRoom];
  CutPath(name, cut);
  const int handle = os::Hooks().fileOpenRead(cut);
  ch.AltFile = handle > 0 ? handle : 0;
  LogFormat(ch, "ALT Handle = %d\r\n", handle);
  return handle;
}

void CloseAltFile(ChannelRecord& ch) {
  if (ch.AltFile == 0) return;
  LogFormat(ch, "Closing ALT file %d\r\n", static_cast<int>(ch.AltFile));
  os::Hooks().fileClose(ch.AltFile);
  ch.AltFile = 0;
}

// ---- Header lines ----

int HtmlBodyEntryStep(ChannelRecord& ch, std::uint32_t) {
  ch.NextState = 221;
  return 0;
}

int MailerLineStep(ChannelRecord& ch, std::uint32_t) {
  if (ch.XMailerOn) {
    const std::int32_t r = SendDataFormat(ch, true, "%s", kMailerLine);
    if (r < 0) return r;
  }
  if (ch.XMailAgentOn) {
    const std::int32_t r = SendDataFormat(ch, true, "%s", kMailAgentLine);
    if (r < 0) return r;
  }
  ch.NextState = 222;
  return 0;
}

int OemLineStep(ChannelRecord& ch, std::uint32_t) {
  if (ch.XOemOn) {
    const std::int32_t r = SendDataFormat(ch, true, "X-OEM: %s", kNameText);
    if (r < 0) return r;
  }
  ch.NextState = 223;
  return 0;
}

int DateHeaderStep(ChannelRecord& ch, std::uint32_t) {
  DateLine(ch.SendBuffer);
  const std::int32_t r = SendDataText(ch, TextLengthOf(ch.SendBuffer), true);
  if (r < 0) return r;
  ch.NextState = 224;
  return 0;
}

int ToHeaderStep(ChannelRecord& ch, std::uint32_t now) {
  ch.NextState = 225;
  if (TimingSwitch(kNoToHeader)) return 0;
  if (Present(ch.ToList)) {
    const std::int32_t r = SendListHeader(ch, "To: ", ch.ToList);
    if (r < 0) return r;
  }
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  return 0;
}

int FromHeaderStep(ChannelRecord& ch, std::uint32_t) {
  if (ch.FromAddress[0] != 0) {
    const int u = Utf8MailboxHeader(ch, "From: ", ch.FromAddress);
    const std::int32_t r = u >= 0 ? SendDataText(ch, u, true) : SendValueHeader(ch, "From: %s", ch.FromAddress);
    if (r < 0) return r;
  }
  ch.NextState = 226;
  return 0;
}

int ReplyToHeaderStep(ChannelRecord& ch, std::uint32_t) {
  if (ch.ReplyTo[0] != 0) {
    const int u = Utf8MailboxHeader(ch, "Reply-To: ", ch.ReplyTo);
    const std::int32_t r = u >= 0 ? SendDataText(ch, u, true) : SendValueHeader(ch, "Reply-To: %s", ch.ReplyTo);
    if (r < 0) return r;
  }
  ch.NextState = 227;
  return 0;
}

int SubjectHeaderStep(ChannelRecord& ch, std::uint32_t) {
  if (Present(ch.Subject)) {
    const int u = Utf8TextHeader(ch, "Subject: ", ch.Subject);
    const std::int32_t r = u >= 0 ? SendDataText(ch, u, true) : SendValueHeader(ch, "Subject: %s", ch.Subject);
    if (r < 0) return r;
  }
  ch.NextState = 228;
  return 0;
}

int ExtraHeaderStep(ChannelRecord& ch, std::uint32_t) {
  if (Present(ch.HeaderLines)) {
    const std::int32_t r = SendDataFormat(ch, true, "%s", ch.HeaderLines);
    if (r < 0) return r;
  }
  ch.NextState = 229;
  return 0;
}

int CcHeaderStep(ChannelRecord& ch, std::uint32_t) {
  if (Present(ch.CcList)) {
    const std::int32_t r = SendListHeader(ch, "CC: ", ch.CcList);
    if (r < 0) return r;
  }
  ch.NextState = (ch.HtmlMode || ch.BodyType != 0 || ch.Utf8Body || Present(ch.AttachList)) ? 230 : 233;
  return 0;
}

int MimeVersionStep(ChannelRecord& ch, std::uint32_t) {
  const std::int32_t r = SendDataFormat(ch, true, "%s", kMimeVersion);
  if (r < 0) return r;
  ch.NextState = 231;
  return 0;
}

int MultipartTypeStep(ChannelRecord& ch, std::uint32_t) {
  const char* type = ch.MultipartKind == 2 ? kAlternativeType
                     : ch.MultipartKind == 3 ? kRelatedType
                                             : kMixedType;
  const std::int32_t r = SendMultipartLine(ch, "%s%c%sMIX===%c", type);
  if (r < 0) return r;
  ch.MixedOpen = 1;
  ch.NextState = 233;
  return 0;
}

int EndHeaderStep(ChannelRecord& ch, std::uint32_t) {
  const std::int32_t r = SendBytes(ch, "\r\n", 2);
  if (r < 0) return r;
  ch.NextState = (ch.HtmlMode || ch.BodyType != 0 || ch.MixedOpen) ? 234 : 239;
  return 0;
}

// ---- MIME structure and the plain alternative ----

int OpenStructureStep(ChannelRecord& ch, std::uint32_t) {
  std::int32_t r = SendBoundary(ch, "--%sMIX===");
  if (r < 0) return r;
  ch.MixedOpen = 1;
  if (!ch.HtmlMode) {
    ch.NextState = 236;
    return 0;
  }
  if ((r = SendMultipartLine(ch, "%s%c%sREL===%c\r\n", kRelatedType)) < 0) return r;
  if ((r = SendBoundary(ch, "--%sREL===")) < 0) return r;
  if ((r = SendMultipartLine(ch, "%s%c%sALT===%c\r\n", kAlternativeType)) < 0) return r;
  if ((r = SendBoundary(ch, "--%sALT===")) < 0) return r;
  ch.NextState = 400;
  return 0;
}

int AltHeaderStep(ChannelRecord& ch, std::uint32_t) {
  const std::int32_t r = ch.Utf8Alt ? SendDataFormat(ch, true, "%s; charset=utf-8\r\n%s\r\n", kTextPlain, kQuotedPrintable)
                                    : SendDataFormat(ch, true, "%s\r\n", kTextPlain);
  if (r < 0) return r;
  if (!Present(ch.AltText)) ch.NextState = 404;
  else if (ch.AltText[0] == FileMarker()) ch.NextState = 402;
  else ch.NextState = 401;
  return 0;
}

int AltTextStep(ChannelRecord& ch, std::uint32_t) {
  const char* text = ch.AltText;
  int left = TextLengthOf(text);
  if (ch.Utf8Alt) {
    ch.QpColumn = 0;
    ch.QpAfterCr = 0;
    const std::int32_t r = SendQuotedText(ch, text, left, true, "\r\n\r\n");
    if (r < 0) return r;
    ch.NextState = 404;
    return 0;
  }
  int state = kStuffLineStart;
  for (;;) {
    const int piece = left < kAltChunk ? left : kAltChunk;
    const bool last = piece == left;
    const std::int32_t r = SendStuffedPiece(ch, text, piece, &state, last ? "\r\n\r\n" : "");
    if (r < 0) return r;
    if (last) break;
    text += piece;
    left -= piece;
  }
  ch.NextState = 404;
  return 0;
}

int OpenAltFileStep(ChannelRecord& ch, std::uint32_t) {
  const std::int32_t handle = OpenAltFile(ch);
  if (handle <= 0) {
    SetOpenFailName(ch.AltText);
    return FailureExit(ch, handle, ZOV_CANNOT_OPEN_FILE);
  }
  ch.PendingChar = 0;  // 0: nothing sent yet; bit 0: sent; bits 1-2: the stuffing state << 1
  ch.QpColumn = 0;
  ch.QpAfterCr = 0;
  ch.NextState = 403;
  return 0;
}

// The file goes out as one continuous text: its blocks are joined, dot-stuffed across their
// boundaries, and only the end gets CR LF (and the empty line after the part).
int AltFileBlockStep(ChannelRecord& ch, std::uint32_t now) {
  const int n = os::Hooks().fileRead(ch.AltFile, ch.MessageBuffer, kBigText);
  if (n > 0) {
    for (int i = 0; i < n; ++i)
      if (ch.MessageBuffer[i] == 0) ch.MessageBuffer[i] = ' ';
    int state = ch.PendingChar == 0 ? kStuffLineStart : (ch.PendingChar >> 1) & 3;
    if (ch.Utf8Alt) {
      const std::int32_t r = SendQuotedText(ch, ch.MessageBuffer, n, false, "");
      if (r < 0) return r;
    }
    for (int done = 0; !ch.Utf8Alt && done < n; done += kAltChunk) {
      const int piece = n - done < kAltChunk ? n - done : kAltChunk;
      const std::int32_t r = SendStuffedPiece(ch, ch.MessageBuffer + done, piece, &state, "");
      if (r < 0) return r;
    }
    ch.PendingChar = static_cast<std::uint8_t>(1 | (state << 1));
    ch.NextTime = now + static_cast<std::uint32_t>(Timing(kDataPause));
    ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
    ch.Connected = 1;
    return 0;
  }
  CloseAltFile(ch);
  const bool sent = ch.PendingChar != 0;
  ch.PendingChar = 0;
  const std::int32_t r = sent ? SendBytes(ch, "\r\n\r\n", 4) : SendBytes(ch, "\r\n", 2);
  if (r < 0) return r;
  ch.NextState = 404;
  return 0;
}

int AltEndStep(ChannelRecord& ch, std::uint32_t) {
  const std::int32_t r = SendBoundary(ch, "--%sALT===");
  if (r < 0) return r;
  ch.NextState = 236;
  return 0;
}

// ---- The body part ----

namespace {
const char* PlainBodyType(int bodyType) {
  switch (bodyType) {
    case 1: return kTextPlain;
    case 2: return kTextHtml;
    case 3: return "Content-Type: text/enriched";
    case 4: return "Content-Type: text/plain; charset=iso-8859-1";
    case 5: return "Content-Type: text/plain; charset=iso-8859-8";
    case 6: return "Content-Type: text/plain; charset=windows-1252";
    case 7: return "Content-Type: text/plain; charset=windows-1255";
    default: return nullptr;
  }
}

const char* HtmlBodyType(int charset) {
  switch (charset) {
    case 1: return "Content-Type: text/html;  charset=us-ascii";
    case 4: return "Content-Type: text/html; charset=iso-8859-1";
    case 5: return "Content-Type: text/html; charset=iso-8859-8";
    case 6: return "Content-Type: text/html; charset=windows-1252";
    case 7: return "Content-Type: text/html; charset=windows-1255";
    default: return kTextHtml;
  }
}
}  // namespace

int BodyHeaderStep(ChannelRecord& ch, std::uint32_t) {
  std::int32_t r;
  ch.NextState = 237;
  if (ch.Utf8Body) {
    const bool html = ch.HtmlMode || ch.BodyType == 2;
    r = SendDataFormat(ch, true, "%s", html ? "Content-Type: text/html; charset=utf-8"
                                              : "Content-Type: text/plain; charset=utf-8");
  } else if (ch.HtmlMode) {
    if (ch.BodyType == 2) {
      r = SendDataFormat(ch, true, "%s", HtmlBodyType(ch.HtmlCharset));
    } else {
      r = SendDataFormat(ch, true, "%s\r\n", kTextHtml);
      ch.NextState = 239;
    }
  } else if (ch.BodyType == 9) {
    char custom[260];
    GetCustomContentType(custom, sizeof custom);
    r = SendDataFormat(ch, true, "%s", custom);
  } else if (const char* type = PlainBodyType(ch.BodyType)) {
    r = SendDataFormat(ch, true, "%s", type);
  } else {
    r = SendDataFormat(ch, true, "%s\r\n", kTextPlain);
    ch.NextState = 239;
  }
  return r < 0 ? r : 0;
}

int BodyEncodingStep(ChannelRecord& ch, std::uint32_t) {
  char custom[260];
  GetCustomTransferEncoding(custom, sizeof custom);
  if (ch.Utf8Body) custom[0] = 0;  // the body lines are quoted-printable
  const std::int32_t r = SendDataFormat(ch, true, "%s\r\n", custom[0] ? custom : kQuotedPrintable);
  if (r < 0) return r;
  ch.NextState = 239;
  return 0;
}

int ResetBodyStep(ChannelRecord& ch, std::uint32_t) {
  GetMsgChar(ch, 1);
  ch.PendingChar = 0;
  const char* text = ch.MessageText ? ch.MessageText : "";
  ch.NextState = text[0] == FileMarker() ? 244 : 240;
  return 0;
}

int BodyFromMemoryStep(ChannelRecord& ch, std::uint32_t) {
  ch.PendingChar = 0;
  ch.FromMemory = 1;
  ch.NextState = 241;
  return 0;
}

int BodyLineStep(ChannelRecord& ch, std::uint32_t now) {
  return BodyLine(ch, now, static_cast<std::uint32_t>(Timing(kDataTimeout)));
}

int OpenBodyFileStep(ChannelRecord& ch, std::uint32_t) {
  const char* text = ch.MessageText ? ch.MessageText : "";
  const char* path = (FileMarker() != 0 && text[0] != 0) ? text + 1 : text;
  ch.FromMemory = 0;
  LogFormat(ch, "Opening message file [%s]\r\n", path);
  const std::int32_t handle = OpenInputFile(path, ch);
  if (handle <= 0) {
    SetOpenFailName(path);
    return FailureExit(ch, handle, ZOV_CANNOT_OPEN_FILE);
  }
  ch.NextState = 245;
  return 0;
}

int BodyFileLineStep(ChannelRecord& ch, std::uint32_t now) {
  return BodyLine(ch, now, static_cast<std::uint32_t>(Timing(kReplyTimeout)));
}

// ---- The end of the message ----

// The end-of-data line itself must not be dot-stuffed, so this text goes out as it is.
int EndMessageStep(ChannelRecord& ch, std::uint32_t now) {
  char tag[kTagRoom];
  Boundary(tag);
  if (ch.BodyType != 0 || ch.HtmlMode || ch.MixedOpen) FormatText(ch.SendBuffer, "\r\n--%sMIX===--\r\n\r\n.", tag);
  else FormatText(ch.SendBuffer, "%s", "\r\n.");
  const std::int32_t r = SendCommandLine(ch, ZOV_SOCK_WRITE_ERROR);
  if (r < 0) return r;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = 252;
  return 0;
}

int ReadMessageReplyStep(ChannelRecord& ch, std::uint32_t) {
  if (ChannelWaitReadable(ch, 100) <= 0) return 0;
  const std::int32_t r = ReadSmtpReply(ch);
  if (r < 0) return FailureExit(ch, 0, r);
  ch.NextState = 0;
  return 0;
}

}  // namespace zov
