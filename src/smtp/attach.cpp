// src/smtp/attach.cpp -- inline images and attachments (RFC 2045 base64, RFC 2183
// Content-Disposition, RFC 2392 Content-ID): states 260-268. Each part is a boundary, its
// header lines (from the attachment parameter rows, else chosen from the shown name), an empty
// line and the file, Base64-encoded 57 bytes to a line or sent as text lines through the line
// reader.
#include "smtp/attach.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "frame/paramsets.h"
#include "net/datasend.h"
#include "platform/platform.h"
#include "smtp/compose.h"
#include "smtp/linereader.h"
#include "smtp/seams.h"
#include "smtp/utf8mail.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kTagRoom = 64;
// Room for 1024 characters and the terminator, used for both the shown name and the file path.
constexpr int kNameRoom = 1024 + 1;
constexpr int kBlock = 57;  // input bytes of one Base64 line (76 characters)

const char kEmpty[] = "";

// The row string of a set for the part being sent, or nullptr.
const char* RowString(const ChannelRecord& ch, const ParamSet& set) {
  // Parameter rows are matched to parts by position. A part beyond the last row gets nullptr here,
  // and each header step then forms its own default line.
  if (ch.AttachIndex >= ch.AttachParamCount) return nullptr;
  return stGetPointer(set, ch.AttachIndex);
}

const char* Entry(const ChannelRecord& ch) { return ch.AttachBegPtr ? ch.AttachBegPtr : kEmpty; }

// Last 4 characters of name, case-blind, among the image endings.
const char* ImageType(const char* name) {
  struct Kind { const char* ending; const char* type; };
  static constexpr Kind kKinds[] = {
      {".gif", "Content-Type: Image/GIF"}, {".bmp", "Content-Type: Image/BMP"},
      {".tif", "Content-Type: Image/TIFF"}, {".jpg", "Content-Type: Image/JPEG"}};
  const int n = static_cast<int>(std::strlen(name));
  // A name that is nothing but an ending, such as ".gif", is not taken as an image; at least one
  // character must stand before the last four.
  if (n <= 4) return nullptr;
  for (const Kind& k : kKinds)
    if (PrefixEqualsNoCase(name + n - 4, k.ending, 4)) return k.type;
  return nullptr;
}

std::int32_t SendPartText(ChannelRecord& ch, int length, bool asLine) {
  return SendDataText(ch, length, asLine);
}

// Moves on after the last line of a part, Base64 or text alike: the next entry of the list,
// or after the last inline image the end of the related part and the attachments, or the end.
std::int32_t EndOfEntry(ChannelRecord& ch) {
  // Called by both body steps once their file gives no more data. It closes the file first, since
  // the next entry opens its own through the same channel record.
  CloseInputFile(ch);
  LogFormat(ch, "### AttachBegPtr = [%s]\r\n", Entry(ch));
  LogFormat(ch, "### AttachEndPtr = [%s]\r\n", ch.AttachEndPtr ? ch.AttachEndPtr : kEmpty);
  // SplitAttachEntry left AttachEndPtr at the rest of the list, or at the final NUL after the last
  // entry. More text there means another part of the same kind, so the cycle starts again at the
  // boundary step.
  if (Present(ch.AttachEndPtr)) {
    ch.AttachBegPtr = ch.AttachEndPtr;
    ch.NextState = 260;
    return 0;
  }
  if (!ch.ImagePhase) {
    ch.NextState = 251;
    return 0;
  }
  char tag[kTagRoom];
  GetBoundaryTag(tag, kTagRoom);
  // The closing delimiter must carry the same tag and "REL===" as the ones PartBoundaryStep wrote,
  // with "--" added, or a mail reader would not see the related part end.
  FormatText(ch.SendBuffer, "\r\n\r\n--%sREL===--\r\n", tag);
  const int r = ChannelSendDataLine(ch, ch.SendBuffer);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  if (Present(ch.AttachList)) {
    // The ordinary attachments start only after the inline images. AttachIndex is not reset here,
    // so the parameter rows run on through both lists: after two images the first attachment uses
    // row 2, counted from 0.
    ch.AttachBegPtr = ch.AttachList;
    ch.ImagePhase = 0;
    ch.NextState = 260;
  } else {
    ch.NextState = 251;
  }
  return 0;
}

}  // namespace

void ShownName(const char* entry, char* out, int size) {
  const char* name = FileNamePart(entry);
  if (os::kPathSeparator != '\\' && os::kPathSeparator != ':') {
    const char* slash = std::strrchr(entry + (entry[0] ? 1 : 0), os::kPathSeparator);
    if (slash != nullptr && slash + 1 > name) name = slash + 1;
  }
  // With a separator of 0, strchr would find the terminating NUL and the name would come out
  // empty; the second test prevents that.
  if (const char* shown = std::strchr(name, NameSeparator()); shown != nullptr && NameSeparator() != 0)
    name = shown + 1;
  CopyText(out, name, size - 1);
  // The name goes into header lines, where a line break would end the line and let the rest be
  // read as another header.
  for (char* p = out; *p; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

void SplitAttachEntry(ChannelRecord& ch) {
  // The split is made in the caller's list itself: with ';' as separator, "a.gif;b.txt" becomes
  // "a.gif" and AttachEndPtr points at "b.txt". The separator is gone afterwards, so each entry is
  // split once, just before it is sent.
  char* entry = ch.AttachBegPtr;
  if (entry == nullptr) {
    ch.AttachEndPtr = nullptr;
  } else if (char* sep = FindChar(entry, AttachSeparator()); sep != nullptr && *sep != 0) {
    *sep = 0;
    ch.AttachEndPtr = sep + 1;
  } else {
    // The last entry leaves AttachEndPtr on its terminating NUL, an empty text that EndOfEntry
    // takes as the end of the list.
    ch.AttachEndPtr = entry + std::strlen(entry);
  }
  LogFormat(ch, "$$$ AttachBegPtr = [%s]\r\n", Entry(ch));
  LogFormat(ch, "$$$ AttachEndPtr = [%s]\r\n", ch.AttachEndPtr ? ch.AttachEndPtr : kEmpty);
}

int PartBoundaryStep(ChannelRecord& ch, std::uint32_t) {
  char tag[kTagRoom];
  GetBoundaryTag(tag, kTagRoom);
  // Inline images are parts of the related multipart and attachments parts of the mixed one; each
  // needs the delimiter of its own container.
  const int n = ch.ImagePhase ? FormatText(ch.SendBuffer, "\r\n\r\n--%sREL===", tag)
                              : FormatText(ch.SendBuffer, "\r\n\r\n--%sMIX===", tag);
  if (!ch.ImagePhase) ch.MixedOpen = 1;
  const std::int32_t r = SendPartText(ch, n, true);
  if (r < 0) return r;
  ch.NextState = 261;
  return 0;
}

int PartTypeStep(ChannelRecord& ch, std::uint32_t) {
  // The split has to come before anything else in the part: the name here, the disposition and the
  // file path are all read from AttachBegPtr and rely on the NUL placed now.
  SplitAttachEntry(ch);
  ch.IsImage = 0;
  char name[kNameRoom];
  ShownName(Entry(ch), name, sizeof name);
  int n;
  // A parameter row wins over every default. IsImage then stays 0 even for a .gif, which also
  // affects the default disposition line later.
  if (const char* row = RowString(ch, ContentTypeSet)) {
    n = FormatText(ch.SendBuffer, "%s", row);
  } else if (const char* image = ch.DetectImages ? ImageType(name) : nullptr; image != nullptr && Utf8Name(ch, name)) {
    ch.IsImage = 1;
    n = Utf8TypeLine(ch, image, name);
    // A negative length means no type line was formed, so nothing may be appended at that offset.
    if (n >= 0 && (ch.HtmlMode || ch.BodyType == 2)) {
      // Only images that get a Content-ID use up a number. With the count at 0, an image, a PDF
      // and another image give message-root.1 and message-root.2, not .3.
      ++ch.ContentIdCount;
      char id[48];
      // The fixed text takes 29 characters and an int at most 11, so 48 bytes hold the line and
      // its NUL.
      const int m = FormatText(id, "\r\nContent-ID: <message-root.%1d>", static_cast<int>(ch.ContentIdCount));
      std::memcpy(ch.SendBuffer + n, id, static_cast<std::size_t>(m) + 1);
      n += m;
    }
  } else if (image != nullptr) {
    ch.IsImage = 1;
    if (ch.HtmlMode || ch.BodyType == 2) {
      ++ch.ContentIdCount;
      n = FormatText(ch.SendBuffer, "%s; name=%c%s%c\r\nContent-ID: <message-root.%1d>", image, '"',
                     name, '"', static_cast<int>(ch.ContentIdCount));
    } else {
      n = FormatText(ch.SendBuffer, "%s; name=%c%s%c", image, '"', name, '"');
    }
  } else if (ch.TextAttachments) {
    n = FormatText(ch.SendBuffer, "%s", "Content-Type: text/plain");
  } else if (Utf8Name(ch, name)) {
    n = Utf8TypeLine(ch, "Content-Type: application/octet-stream", name);
  } else {
    n = FormatText(ch.SendBuffer, "%s%c%s%c", "Content-Type: application/octet-stream; name=", '"',
                   name, '"');
  }
  const std::int32_t r = SendPartText(ch, n, true);
  if (r < 0) return r;
  ch.NextState = 262;
  return 0;
}

int PartEncodingStep(ChannelRecord& ch, std::uint32_t) {
  const char* line = RowString(ch, EncodingSet);
  // A row replaces this header line only. How the body is really sent is decided in
  // OpenPartFileStep from TextAttachments and ForwardMode, so the defaults here must stay in step
  // with that test.
  if (line == nullptr) {
    if (ch.TextAttachments) line = "Content-Transfer-Encoding: quoted-printable";
    else if (ch.ForwardMode) line = "Content-Transfer-Encoding: 7bit";  // sent as text lines
    else line = "Content-Transfer-Encoding: base64";
  }
  const int n = FormatText(ch.SendBuffer, "%s", line);
  const std::int32_t r = SendPartText(ch, n, true);
  if (r < 0) return r;
  ch.NextState = 263;
  return 0;
}

int PartDispositionStep(ChannelRecord& ch, std::uint32_t now) {
  int n;
  if (const char* row = RowString(ch, DispositionSet)) {
    n = FormatText(ch.SendBuffer, "%s", row);
  } else {
    char name[kNameRoom];
    ShownName(Entry(ch), name, sizeof name);
    // IsImage was set by PartTypeStep for this same part. Of the TextAttachments values only 1
    // shows the text inline; other non-zero values send it as an attachment.
    const bool inlined = ch.IsImage || ch.TextAttachments == 1;
    n = -1;
    if (Utf8Name(ch, name)) {
      n = Utf8DispositionLine(ch, inlined ? "Content-Disposition: inline" : "Content-Disposition: attachment", name);
    }
    // Serves names that need no UTF-8 form and also those for which Utf8DispositionLine gave a
    // negative length.
    if (n < 0) n = FormatText(ch.SendBuffer, "%s%c%s%c",
                   inlined ? "Content-Disposition: inline; filename="
                           : "Content-Disposition: attachment; filename=",
                   '"', name, '"');
  }
  const std::int32_t r = SendPartText(ch, n, true);
  if (r < 0) return r;
  ch.NextTime = now;
  ch.NextState = 264;
  return 0;
}

int PartExtraLineStep(ChannelRecord& ch, std::uint32_t now) {
  const char* row = RowString(ch, ExtraLineSet);
  // The header block must end with an empty line. The line before is already ended, so without a
  // row a single CR LF is enough; a row needs one to end itself and one for the empty line. Both
  // texts bring their own line ends, hence the false below.
  const int n = row ? FormatText(ch.SendBuffer, "%s\r\n\r\n", row) : FormatText(ch.SendBuffer, "%s", "\r\n");
  const std::int32_t r = SendPartText(ch, n, false);
  if (r < 0) return r;
  ch.NextTime = now;
  // The index moves on only here, after the last of the four header steps that read a row; moving
  // it earlier would mix the rows of two parts.
  if (ch.AttachIndex < ch.AttachParamCount) ++ch.AttachIndex;
  ch.NextState = 265;
  return 0;
}

int OpenPartFileStep(ChannelRecord& ch, std::uint32_t) {
  // The file is the entry up to its first name separator.
  char path[kNameRoom];
  const char* entry = Entry(ch);
  const char separator = NameSeparator();
  int n = 0;
  // ShownName takes the text after the separator, this loop the text before it: with '|' as
  // separator, "/tmp/a1.dat|report.pdf" opens /tmp/a1.dat and shows report.pdf.
  while (n < kNameRoom - 1 && entry[n] != 0 && !(separator != 0 && entry[n] == separator)) {
    path[n] = entry[n];
    ++n;
  }
  path[n] = 0;
  const std::int32_t handle = OpenInputFile(path, ch);
  if (handle <= 0) {
    SetOpenFailName(entry);
    return FailureExit(ch, handle, ZOV_CANNOT_OPEN_FILE);
  }
  ch.Connected = 1;
  // The read-ahead serves both paths: text lines through the line reader, Base64 blocks here.
  GetMsgChar(ch, 1);
  // Text and forwarded parts go line by line through TextPartLineStep, all others through
  // Base64LineStep.
  if (ch.TextAttachments || ch.ForwardMode) {
    ch.PendingChar = 0;
    ch.FromMemory = 0;
    ch.NextState = 268;
  } else {
    ch.NextState = 266;
  }
  return 0;
}

// One Base64 line per step. The file is read through MessageBuffer in large blocks, so a step
// costs no file call most of the time; only 57 bytes at a time are taken from it.
int Base64LineStep(ChannelRecord& ch, std::uint32_t now) {
  // Fewer than 57 bytes left would give a short line in the middle of the file. The rest is moved
  // to the front and the read goes in behind it: 20 bytes left stay at 0 to 19 and new data starts
  // at 20.
  if (ch.MessageEnd - ch.MessagePos < kBlock && !ch.MessageEof) {
    const int kept = ch.MessageEnd - ch.MessagePos;
    if (kept > 0) std::memmove(ch.MessageBuffer, ch.MessageBuffer + ch.MessagePos, static_cast<std::size_t>(kept));
    ch.MessagePos = 0;
    ch.MessageEnd = kept;
    const int count = os::Hooks().fileRead(ch.AttachFile, ch.MessageBuffer + kept, kBigText - kept);
    if (count > 0) ch.MessageEnd += count;
    else ch.MessageEof = 1;
  }
  const int available = ch.MessageEnd - ch.MessagePos;
  // 57 bytes are 19 whole groups of 3, so full lines carry no padding. A 100-byte file gives 57
  // bytes as 76 characters, then 43 as 60; the next step finds nothing left and ends the entry. An
  // empty file ends it at once.
  const int count = available < kBlock ? available : kBlock;
  if (count <= 0) return EndOfEntry(ch);
  ch.BytesDecoded += static_cast<std::uint32_t>(count);
  const int chars = Base64EncodeLine(ch.MessageBuffer + ch.MessagePos, ch.SendBuffer, count);
  ch.MessagePos += count;
  // The encoder's count leaves out the CR LF it writes behind the characters, so a full line sends
  // 78 bytes.
  ch.BytesEncoded += static_cast<std::uint32_t>(chars) + 2u;
  ch.SendBuffer[chars + 2] = 0;
  const int r = ChannelSendDataBytes(ch, ch.SendBuffer, chars + 2);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  ch.NextTime = now + static_cast<std::uint32_t>(Timing(kDataPause));
  // The limit is set anew with each line, so it bounds the wait for one line and not the time for
  // the whole file. NextState is untouched, which brings the driver back here for the next line.
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kDataTimeout));
  ch.Connected = 1;
  return 0;
}

int TextPartLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int n = ReadMessageLine(ch, ch.SendBuffer);
  // Only a negative length ends the part; 0 is an empty line of the file and is sent like any
  // other.
  if (n < 0) return EndOfEntry(ch);
  ch.BytesDecoded += static_cast<std::uint32_t>(n);
  const int r = ChannelSendDataLine(ch, ch.SendBuffer);
  if (r < 0) return FailureExit(ch, r, ZOV_SOCK_WRITE_ERROR);
  ch.NextTime = now + static_cast<std::uint32_t>(Timing(kDataPause));
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kDataTimeout));
  ch.Connected = 1;
  return 0;
}

}  // namespace zov
