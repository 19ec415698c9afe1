// src/pop3/mimedecode.cpp -- the incoming MIME decoder (RFC 2045, 2046, 2183): a line-at-a-time
// state machine that decides which lines of a received message go into the e-mail file,
// recognises boundaries and part headers, and decodes attachment parts (Base64,
// quoted-printable, 7-bit) into files of their own in the attachment directory.
//
// Order of the file: small helpers, boundaries, part headers, attachment files, then
// DecodeLine with one function per decoder state.
//
// Names that arrive in a message never leave the attachment directory: only the part after
// their last "\\", "/" or ":" is kept, the other characters a file name may not hold become
// "_", and a name that cannot make a regular file there becomes NONAME.BIN. RFC 2231 names
// are preferred over plain ones; within one retrieval no two parts share a file.
#include <cstdarg>
#include <cstring>

#include "codec/base64.h"
#include "codec/encodedword.h"
#include "codec/rfc2231.h"
#include "codec/text.h"
#include "codec/utf8.h"
#include "driver/diskwriter.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "pop3/headerdecode.h"
#include "pop3/heldwrites.h"
#include "pop3/seams.h"
#include "pop3/uniquenames.h"

namespace zov {
namespace {

constexpr int kReplySize = static_cast<int>(sizeof(ChannelRecord{}.ReplyBuffer));
constexpr int kListLimit = 1024;   // characters of an attachment list, separators included
constexpr int kNameLimit = 255;    // longest file name the file systems accept
constexpr char kQuote = '"';
constexpr const char* kNoName = "NONAME.BIN";

// Decoder state that outlives one line but is not part of the record: what the last line
// start was answered (a continuation piece of a long line gets the same answer) and the
// Base64 characters of an incomplete group at the end of a piece.
struct PieceState {
  int lastAnswer;
  bool lastToAttach;
  bool attachWritten;  // the open attachment file has received bytes
  bool extendedName;   // the part's name came in RFC 2231 form: a plain name does not replace it
  int carryLength;
  char carry[4];
};
PieceState gPieces[kMaxChannels + 1];

PieceState& Pieces(const ChannelRecord& ch) {
  return gPieces[(ch.Channel >= 0 && ch.Channel < kMaxChannels) ? ch.Channel : kMaxChannels];
}

void Log(ChannelRecord& ch, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(ChannelRecord& ch, const char* fmt, ...) {
  if (ch.LogHandle == 0) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  FormatTextV(text, fmt, args);
  va_end(args);
  WriteLogText(ch, text);
}

bool Begins(const char* line, const char* keyword) {
  return PrefixEqualsNoCase(line, keyword, TextLength(keyword)) != 0;
}

int LineLength(const ChannelRecord& ch) {
  return static_cast<int>(strnlen(ch.ReplyBuffer, kReplySize - 1));
}

// Index of the first CR or LF (or of the terminator) at or after from.
int LineEndFrom(const char* line, int from) {
  int i = from;
  while (line[i] != '\0' && line[i] != '\r' && line[i] != '\n') ++i;
  return i;
}

void WriteEmail(ChannelRecord& ch, const char* data, int length) {
  if (ch.EmailFile != 0 && length > 0) WriteEmailBytes(ch, data, length, false);
}

void WriteAttach(ChannelRecord& ch, const char* data, int length) {
  if (ch.AttachFile == 0 || length <= 0) return;
  WriteAttachBytes(ch, data, length);
  Pieces(ch).attachWritten = true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

// ---- Boundaries ----

// "--" and the boundary named in the line from position at, into out (258 bytes).
int ParseBoundary(ChannelRecord& ch, int at, char* out) {
  JoinParamLine(ch, ';');
  JoinParamLine(ch, ';');
  const char* line = ch.ReplyBuffer;
  const int length = LineLength(ch);
  if (at > length) at = length;
  const char* key = FindTextNoCase(line + at, "Boundary=");
  if (key == nullptr) return 0;
  const char* value = key + 9;
  const char* semi = FindChar(value, ';');
  const char* limit = semi != nullptr ? semi : value + TextLength(value);  // the value is cut here
  const char* start = nullptr;
  const char* end = nullptr;
  const char* quote = static_cast<const char*>(std::memchr(value, kQuote, static_cast<std::size_t>(limit - value)));
  if (quote != nullptr) {
    start = quote + 1;
    if (start >= limit || start + 1 >= limit) return 0;
    end = static_cast<const char*>(std::memchr(start + 1, kQuote, static_cast<std::size_t>(limit - start - 1)));
    if (end == nullptr) return 0;
  } else {
    start = value;
    end = semi;
    if (end == nullptr) end = static_cast<const char*>(std::memchr(value, '\r', static_cast<std::size_t>(limit - value)));
    if (end == nullptr) return 0;
  }
  const int n = static_cast<int>(end - start);
  if (n <= 0) return 0;
  out[0] = '-';
  out[1] = '-';
  return 2 + CopyText(out + 2, start, n < 254 ? n : 254);
}

bool CheckBoundaryLine(ChannelRecord& ch) {
  const char* line = ch.ReplyBuffer;
  bool match = ch.MainBoundaryLength > 0 && PrefixEqualsNoCase(line, ch.MainBoundary, ch.MainBoundaryLength);
  for (int i = 0; !match && i < 8; ++i) {
    const BoundaryRecord& r = ch.OtherBoundaries[i];
    match = r.Length > 0 && PrefixEqualsNoCase(line, r.Text, r.Length);
  }
  if (!match) return false;
  ch.BoundaryLineCount += 1;
  ch.DecodeState = 5;
  ch.RFC822WriteFlag = 0;
  ch.PartEncoding = 0;
  ch.InlinePart = 0;
  Pieces(ch).extendedName = false;
  CopyText(ch.PartFileName, "incoming.txt", 256);
  Log(ch, "[Boundary line #%d found]\r\n", static_cast<int>(ch.BoundaryLineCount));
  return true;
}

void EmptyOtherBoundaries(ChannelRecord& ch) {
  for (BoundaryRecord& r : ch.OtherBoundaries) {
    r.Length = 0;
    r.Text[0] = '\0';
  }
}

bool TakeMainBoundary(ChannelRecord& ch) {
  if (!Begins(ch.ReplyBuffer, "Content-Type:")) return false;
  char boundary[258];
  const int n = ParseBoundary(ch, 13, boundary);
  if (n <= 0) return false;
  CopyText(ch.MainBoundary, boundary, 256);
  ch.MainBoundaryLength = n;
  EmptyOtherBoundaries(ch);
  ch.DecodeState = 4;
  FinishAttachment(ch);  // an attachment still open is finished, never lost
  if (ch.LogHandle != 0) {
    Log(ch, "[MIME boundary defined %d (", n);
    WriteLogText(ch, ch.MainBoundary);
    WriteLogText(ch, ")]\r\n");
  }
  return true;
}

bool ProcessOtherBoundary(ChannelRecord& ch, int i) {
  Log(ch, "[ProcessOtherBoundary %d]\n", i);
  BoundaryRecord& r = ch.OtherBoundaries[i];
  char boundary[258];
  const int n = ParseBoundary(ch, 29, boundary);
  if (n <= 0) return false;
  CopyText(r.Text, boundary, 256);
  r.Length = n;
  if (ch.LogHandle != 0) {
    Log(ch, "[alternate MIME boundary #%d defined %d (", i, n);
    WriteLogText(ch, r.Text);
    WriteLogText(ch, ")]\r\n");
  }
  return true;
}

bool TakeOtherBoundary(ChannelRecord& ch) {
  if (!Begins(ch.ReplyBuffer, "Content-Type: Multipart")) return false;
  for (int i = 0; i < 8; ++i) {
    if (ch.OtherBoundaries[i].Length == 0) return ProcessOtherBoundary(ch, i);
  }
  WriteLogText(ch, "[WARNING: Boundary definition not saved!]\r\n");
  return false;
}

// ---- Part headers ----

bool TakeTransferEncoding(ChannelRecord& ch) {
  if (!Begins(ch.ReplyBuffer, "Content-Transfer-Encoding:")) return false;
  const char* rest = ch.ReplyBuffer + 26;
  if (FindTextNoCase(rest, "base64") != nullptr) {
    ch.PartEncoding = 2;
    WriteLogText(ch, "[Encoding is BASE64]\r\n");
  } else if (FindTextNoCase(rest, "quoted-printable") != nullptr) {
    ch.PartEncoding = 3;
    WriteLogText(ch, "[Encoding is QUOTED]\r\n");
  } else if (FindTextNoCase(rest, "7bit") != nullptr) {
    ch.PartEncoding = 1;
    WriteLogText(ch, "[Encoding is 7-bit]\r\n");
  } else {
    return false;
  }
  return true;
}

bool TakeDisposition(ChannelRecord& ch) {
  if (!Begins(ch.ReplyBuffer, "Content-Disposition:")) return false;
  const char* word = FindTextNoCase(ch.ReplyBuffer + 20, "inline");
  if (word != nullptr && word[6] != ';') {
    ch.InlinePart = 1;
    WriteLogText(ch, "[inline]\r\n");
  }
  if (ch.Rfc822Part != 0) ch.Rfc822HasDisposition = 1;
  return true;
}

// Only the part after the last "\\", "/" or ":" of a received name, in place.
void CutAtSeparators(char* name) {
  const char* last = nullptr;
  for (const char* p = name; *p != '\0'; ++p)
    if (IsSeparator(*p)) last = p;
  if (last != nullptr) DropPrefix(name, static_cast<int>(last + 1 - name));
}

// Bytes of a name into PartFileName: converted to UTF-8 when integer 3021 asks for it and
// the platform knows the character set, else as they are.
void StoreName(ChannelRecord& ch, const char* bytes, int n, const char* charset) {
  int k = -1;
  const bool own = charset[0] == '\0' || PrefixEqualsNoCase(charset, "utf-8", 6) != 0 ||
                   PrefixEqualsNoCase(charset, "us-ascii", 9) != 0;
  if (ch.Utf8Decode != 0 && !own) k = os::CharsetToUtf8(charset, bytes, n, ch.PartFileName, 256);
  if (k < 0) {
    k = n < 256 ? n : 256;
    std::memcpy(ch.PartFileName, bytes, static_cast<std::size_t>(k));
  }
  ch.PartFileName[k] = '\0';
  CutAtSeparators(ch.PartFileName);
}

// RFC 2231 forms of the name (filename*, then name*): true when the line holds one.
bool TakeExtendedName(ChannelRecord& ch, int at) {
  const char* line = ch.ReplyBuffer + at;
  if (FindTextNoCase(line, "name*") == nullptr) return false;
  JoinAllContinuations(ch);
  line = ch.ReplyBuffer + at;
  char bytes[1024];
  char charset[64];
  int n = FindExtendedParam(line, "filename", bytes, sizeof bytes, charset, sizeof charset);
  if (n < 0) n = FindExtendedParam(line, "name", bytes, sizeof bytes, charset, sizeof charset);
  if (n < 0) return false;
  StoreName(ch, bytes, n, charset);
  Pieces(ch).extendedName = true;
  Log(ch, "[Filename*='%s']\r\n", ch.PartFileName);
  return true;
}

// The value of "name=" (also found as "filename=") from key on: quoted or a token.
bool PlainValue(const char* key, const char** start, const char** end) {
  const char* value = key + 5;
  const char* quote = value[0] == kQuote ? value : (value[0] != '\0' && value[1] == kQuote) ? value + 1 : nullptr;
  if (quote != nullptr) {
    *start = quote + 1;
    if ((*start)[0] == '\0') return false;
    *end = FindChar(*start + 1, kQuote);
  } else {
    *start = value;
    if (value[0] == '\0') return false;
    *end = FindChar(value + 1, ';');
    if (*end == nullptr) *end = FindChar(value + 1, '\r');
  }
  return *end != nullptr;
}

// With integer 3021: a plain name whose encoded words, in any character set, become UTF-8.
bool TakeUtf8Name(ChannelRecord& ch, int at) {
  if (FindTextNoCase(ch.ReplyBuffer + at, "=?") != nullptr) JoinAllContinuations(ch);
  const char* key = FindTextNoCase(ch.ReplyBuffer + at, "name=");
  const char* start = nullptr;
  const char* end = nullptr;
  if (key == nullptr || !PlainValue(key, &start, &end)) return false;
  const int n = static_cast<int>(end - start);
  char text[1024];
  int k = DecodeSingleWord(start, n, WordCharset::ToUtf8, text, sizeof text);
  if (k < 0) k = DecodeWords(start, n, WordCharset::ToUtf8, text, sizeof text);
  const char none[] = "";
  StoreName(ch, text, k, none);
  Log(ch, "[Filename='%s']\r\n", ch.PartFileName);
  return true;
}

// The file name of a Content-Type or Content-Disposition line ("name=" also finds
// "filename="), encoded words undone, only the part after the last "\\", "/" or ":" kept.
bool TakePartName(ChannelRecord& ch) {
  JoinFoldedLine(ch);
  char* line = ch.ReplyBuffer;
  const int at = LineLength(ch) < 13 ? LineLength(ch) : 13;
  if (TakeExtendedName(ch, at)) return true;
  if (Pieces(ch).extendedName) return false;  // the part's RFC 2231 name stays
  if (ch.Utf8Decode != 0) return TakeUtf8Name(ch, at);
  const int kind = EncodedWordKind(line + at);
  if (kind != 0) {
    WriteLogText(ch, "[iso-8859]\r\n");
    JoinParamLine(ch, '=');
    Log(ch, "[r:%s]\r\n", line);
    UnwrapEncodedWords(ch, 0);
  }
  const char* key = FindTextNoCase(line + at, "name=");
  const char* start = nullptr;
  const char* end = nullptr;
  if (key == nullptr || !PlainValue(key, &start, &end)) return false;
  for (const char* p = end - 1; p >= start; --p) {
    if (*p == '\\' || *p == ':') {
      start = p + 1;
      break;
    }
  }
  int n = static_cast<int>(end - start);
  char raw[352];
  if (n > static_cast<int>(sizeof raw) - 1) n = static_cast<int>(sizeof raw) - 1;
  CopyCount(raw, start, n);
  if (kind == 1) {
    raw[256] = '\0';  // the decoded name is never longer than its encoded form
    QpDecodeLine(raw, ch.PartFileName);
  } else if (kind == 2) {
    char bytes[sizeof raw + 4];
    const int k = Base64DecodeLine(raw, bytes, n);
    CopyCount(ch.PartFileName, bytes, k < 256 ? k : 256);
  } else {
    CopyText(ch.PartFileName, raw, 256);
  }
  CutAtSeparators(ch.PartFileName);
  Log(ch, "[Filename='%s']\r\n", ch.PartFileName);
  return true;
}

// ---- Attachment files ----

void CleanFileName(char* name, bool utf8) {
  static constexpr unsigned char kHigh[] = {129, 141, 142, 143, 144, 157, 158};
  // Those bytes have no character in windows-1252; in a UTF-8 name they are parts of one.
  const bool keepHigh = utf8 && IsValidUtf8(name, TextLength(name));
  for (char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    bool bad = c < 32 || std::strchr("\"*/:<=>?\\|", c) != nullptr;
    for (unsigned char h : kHigh) bad = bad || (c == h && !keepHigh);
    if (bad) *p = '_';
  }
}

bool SameText(const char* a, const char* b) {
#ifdef _WIN32
  return PrefixEqualsNoCase(a, b, TextLength(a) + 1) != 0;
#else
  return std::strcmp(a, b) == 0;
#endif
}

// The directory text without its final separators, compared.
bool SameDirectory(const char* a, const char* b) {
  int na = TextLength(a);
  int nb = TextLength(b);
  while (na > 1 && (a[na - 1] == '/' || a[na - 1] == '\\')) --na;
  while (nb > 1 && (b[nb - 1] == '/' || b[nb - 1] == '\\')) --nb;
  if (na != nb) return false;
  char ca[258];
  char cb[258];
  CopyText(ca, a, na < 256 ? na : 256);
  CopyText(cb, b, nb < 256 ? nb : 256);
  return SameText(ca, cb);
}

#ifdef _WIN32
bool IsDeviceName(const char* name) {
  static constexpr const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  int stem = 0;
  while (name[stem] != '\0' && name[stem] != '.') ++stem;
  while (stem > 0 && name[stem - 1] == ' ') --stem;  // Windows ignores blanks before the dot
  for (const char* d : kDevices) {
    if (TextLength(d) == stem && PrefixEqualsNoCase(name, d, stem)) return true;
  }
  if (stem == 4 && (PrefixEqualsNoCase(name, "COM", 3) || PrefixEqualsNoCase(name, "LPT", 3)) &&
      name[3] >= '1' && name[3] <= '9') {
    return true;
  }
  return false;
}
#endif

// A name that cannot be a regular file of its own in the attachment directory.
bool UnusableName(const ChannelRecord& ch, const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
#ifdef _WIN32
  if (IsDeviceName(name)) return true;
#endif
  return ch.EmailFile != 0 && SameText(name, ch.EmailFileName) && SameDirectory(ch.EmailDir, ch.AttachDir);
}

void FormatName(const ChannelRecord& ch, const char* base, char* out) {
  if (ch.AttNumber > 0) {
    FormatText(out, "%1d.att", static_cast<int>(ch.AttNumber));
  } else if (ch.NumberingOn != 0) {
    FormatText(out, "%1d-%1s", static_cast<int>(ch.NumberingBase + ch.NumberingCount), base);
  } else {
    FormatText(out, "%1s", base);
  }
  out[kNameLimit] = '\0';
  // A UTF-8 name cut at the limit loses the whole of its last character, not a part of it.
  if (ch.Utf8Decode != 0 && TextLength(out) == kNameLimit) {
    int n = kNameLimit - 1;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    if (Utf8SequenceLength(reinterpret_cast<const unsigned char*>(out + n), kNameLimit - n) == 0) out[n] = '\0';
  }
  CleanFileName(out, ch.Utf8Decode != 0);
}

// The file name for the current part, into out (at least 1024 bytes).
void MakeAttachmentName(const ChannelRecord& ch, char* out) {
  FormatName(ch, ch.PartFileName, out);
  const char* base = ch.PartFileName;
  const bool emptyBase = base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0;
  if (!emptyBase && !UnusableName(ch, out)) return;
  FormatName(ch, kNoName, out);
  if (UnusableName(ch, out)) FormatName(ch, "_NONAME.BIN", out);  // the e-mail file has that name
}

void CloseAttachment(ChannelRecord& ch) {
  if (ch.AttachFile == 0) return;
  Log(ch, "Closing file %d\r\n", static_cast<int>(ch.AttachFile));
  FlushAttachBytes(ch);
  os::Hooks().fileClose(ch.AttachFile);
  ch.AttachFile = 0;
}

bool CreateAttachment(ChannelRecord& ch) {
  Log(ch, "[AttachDir = '%s']\r\n", ch.AttachDir);
  Log(ch, "[Filename = '%s']\r\n", ch.PartFileName);
  // A part that names its file twice (name= and filename=) opens it twice; an earlier file
  // that got no byte and has another name is removed instead of being left behind empty.
  // A file still open that already holds bytes (an embedded message's first lines, say) is
  // finished like any other attachment, so it is noted, listed and counted, never left behind.
  if (ch.AttachFile != 0 && Pieces(ch).attachWritten) FinishAttachment(ch);
  char unused[sizeof ch.AttachPath] = "";
  if (ch.AttachFile != 0 && !Pieces(ch).attachWritten) CopyText(unused, ch.AttachPath, sizeof unused - 1);
  char name[1024];
  MakeAttachmentName(ch, name);
  ChooseUniqueName(ch, ch.AttachDir, name);
  const int dirLength = TextLength(ch.AttachDir);
  int n = CopyText(ch.AttachPath, ch.AttachDir, 256);
  if (n > 0 && ch.AttachPath[n - 1] != '/' && ch.AttachPath[n - 1] != '\\') {
    ch.AttachPath[n++] = os::kPathSeparator;
    ch.AttachPath[n] = '\0';
  }
  CopyText(ch.AttachPath + n, name, 256);
  CloseAttachment(ch);
  // Names converted to UTF-8 are UTF-8 on the file system too (Windows takes them through its
  // wide calls); the directory stays as the host gave it.
  const bool utf8 = ch.Utf8Decode != 0;
  if (unused[0] != '\0' && std::strcmp(unused, ch.AttachPath) != 0) {
    if (utf8) os::FileDeleteUtf8Name(unused, n);
    else os::Hooks().fileDelete(unused);
  }
  Log(ch, "[Creating '%s']\r\n", ch.AttachPath);
  // Without a directory the name would land wherever the process happens to be.
  int handle = -1;
  if (dirLength > 0) handle = utf8 ? os::FileCreateUtf8Name(ch.AttachPath, n) : os::Hooks().fileCreate(ch.AttachPath);
  if (handle <= 0) {
    Log(ch, "[Cannot open '%s']\r\n", ch.AttachPath);
    ch.AttachFile = 0;
    return false;
  }
  ch.AttachFile = handle;
  Pieces(ch).attachWritten = false;
  return true;
}

void OpenUnnamedPart(ChannelRecord& ch) {
  if (ch.PartEncoding != 2 || ch.AttachFile != 0 || ch.SaveUnnamed == 0) return;
  if (ch.PartFileName[0] == '\0') CopyText(ch.PartFileName, kNoName, 256);
  CreateAttachment(ch);
}

void AppendEntry(char* list, const char* entry) {
  const int length = TextLength(list);
  const int separator = length > 0 ? 1 : 0;
  const int add = TextLength(entry);
  if (length + separator + add > kListLimit) return;
  if (separator != 0) list[length] = AttachSeparator();
  std::memcpy(list + length + separator, entry, static_cast<std::size_t>(add) + 1);
}

void RecordAttachment(ChannelRecord& ch) {
  const char* name = ch.AttachPath;
  for (const char* p = ch.AttachPath; *p != '\0'; ++p) {
    if (IsSeparator(*p)) name = p + 1;
  }
  AppendEntry(ch.AttachNameList, name);
  AppendEntry(ch.ContentTypeList, ch.PartContentType);
  AppendEntry(ch.ContentIdList, ch.PartContentId);
}

// ---- Body lines ----

// Base64 of a line or piece into out; an incomplete group at the end of a piece (a line
// longer than one read) is kept for the next piece.
int DecodeBase64(PieceState& ps, const char* text, int length, char* out, bool complete) {
  int used = 0;
  int written = 0;
  if (ps.carryLength > 0) {
    while (ps.carryLength < 4 && used < length) ps.carry[ps.carryLength++] = text[used++];
    if (ps.carryLength < 4 && !complete) return 0;
    written = ps.carryLength == 4 ? Base64DecodeLine(ps.carry, out, 4) : 0;
    ps.carryLength = 0;
  }
  int data = length - used;
  // The line end is no Base64: left in, the CR of a line whose last group is short would
  // decode as a byte of its own.
  while (data > 0 && (text[used + data - 1] == '\r' || text[used + data - 1] == '\n')) --data;
  if (!complete) {
    const int rest = data % 4;
    std::memcpy(ps.carry, text + used + data - rest, static_cast<std::size_t>(rest));
    ps.carryLength = rest;
    data -= rest;
  }
  if (data >= 4) written += Base64DecodeLine(text + used, out + written, data);
  out[written] = '\0';
  return written;
}

void DecodeBodyLine(ChannelRecord& ch, bool complete) {
  const int length = LineLength(ch);
  ch.BytesDecoded += static_cast<std::uint32_t>(length);
  int n = 0;
  if (ch.PartEncoding == 2) {
    n = DecodeBase64(Pieces(ch), ch.ReplyBuffer, length, ch.LineBuffer, complete);
  } else if (ch.PartEncoding == 3) {
    n = QpDecodeLine(ch.ReplyBuffer, ch.LineBuffer);
  } else {
    std::memcpy(ch.LineBuffer, ch.ReplyBuffer, static_cast<std::size_t>(length) + 1);
    n = length;
  }
  WriteAttach(ch, ch.LineBuffer, n);
  if (ch.InlinePart != 0) WriteEmail(ch, ch.LineBuffer, n);
}

// ---- Decoder states ----

int HeaderAnswer() { return TimingSwitch(kOmitHeaders) ? 0 : 1; }

int TopHeaders(ChannelRecord& ch) {  // state 3
  const char* line = ch.ReplyBuffer;
  if (line[0] == '\r') {
    // A file named by the top-level headers gets the body, MIME-Version line or not: going on
    // without MIME would leave it empty behind a note that says it was saved.
    if ((ch.MimeSeen != 0 && ch.PartEncoding != 0) || ch.AttachFile != 0) {
      ch.DecodeState = 6;
      WriteLogText(ch, "[EOH:MIME w/o boundary]\r\n");
      ch.HeadersDone = 1;
      OpenUnnamedPart(ch);
      return 1;
    }
    ch.DecodeState = 0;
    WriteLogText(ch, ch.MimeSeen != 0 ? "[EOH:Not doing MIME]\r\n" : "[EOH:Not doing MIME/2]\r\n");
    return 1;
  }
  if (Begins(line, "MIME-Version: 1.0")) {
    ch.MimeSeen = 1;
    WriteLogText(ch, "[MIME version seen]\r\n");
    return 0;
  }
  if (DecodeHeaderLine(ch) != 0 || Begins(line, "To:")) return HeaderAnswer();
  if (TakeMainBoundary(ch) || TakeTransferEncoding(ch)) return 0;
  if (TakeDisposition(ch) && TakePartName(ch)) CreateAttachment(ch);
  if (Begins(line, "Content-Type:") && TakePartName(ch)) CreateAttachment(ch);
  return 0;
}

int TopMultipart(ChannelRecord& ch) {  // state 4
  const char* line = ch.ReplyBuffer;
  if (DecodeHeaderLine(ch) != 0 || Begins(line, "To:")) return HeaderAnswer();
  CheckBoundaryLine(ch);
  if (ch.HeadersDone != 0 || !(line[0] == '\r' && line[1] == '\n')) return ch.MimeSeen != 0 ? 0 : 1;
  ch.HeadersDone = 1;
  return 1;
}

int PartHeaderBlank(ChannelRecord& ch) {
  WriteLogText(ch, "[Blank line; end of headers]\r\n");
  if (ch.Rfc822Part != 0) {
    ch.Rfc822Part = 0;
    if (ch.KeepRfc822 != 0) {
      if (ch.PartEncoding == 0) ch.PartEncoding = 1;
      if (ch.Rfc822HasDisposition == 0) {
        CopyText(ch.PartFileName, "rfc822.txt", 256);
        CreateAttachment(ch);
      }
    }
  }
  if (ch.Rfc822Pending != 0) {
    ch.InlinePart = 0;
    ch.Rfc822Pending = 0;
    ch.RFC822WriteFlag = 1;
    WriteLogText(ch, "[RFC822: Decoding; ignoring blank line]\r\n");
    return 1;
  }
  ch.DecodeState = 6;
  if (ch.InlinePart == 0) OpenUnnamedPart(ch);
  return 0;
}

void TakeContentType(ChannelRecord& ch) {
  const char* line = ch.ReplyBuffer;
  int end = FindCharWithin(line, ';', 256);
  if (end < 0) end = LineEndFrom(line, 14);
  if (end > 14) {
    const int n = end - 14;
    CopyText(ch.PartContentType, line + 14, n < 256 ? n : 256);
  }
}

int PartHeaders(ChannelRecord& ch) {  // state 5
  WriteLogText(ch, "[Looking for headers]\r\n");
  char* line = ch.ReplyBuffer;
  if (line[0] == '\r') return PartHeaderBlank(ch);
  if (TakeOtherBoundary(ch)) {
    if (ch.RFC822WriteFlag != 0 && ch.AttachFile != 0) WriteAttach(ch, "\r\n", 2);
    ch.RFC822WriteFlag = 0;
    return 0;
  }
  if (ch.RFC822WriteFlag != 0) {
    if (ch.AttachFile != 0) {
      WriteAttach(ch, line, LineLength(ch));
      Pieces(ch).lastToAttach = true;
    }
    WriteLogText(ch, "[RFC822WriteFlag]\r\n");
    return 0;
  }
  if (TakeTransferEncoding(ch)) return 0;
  if (Begins(line, "Content-Type: ")) TakeContentType(ch);
  if (Begins(line, "Content-ID: ")) {
    CopyText(ch.PartContentId, line + 12, 244);
    ch.PartContentId[LineEndFrom(ch.PartContentId, 0)] = '\0';
  }
  if (Begins(line, "Content-Type: message/rfc822")) {
    ch.Rfc822Part = 1;
    ch.Rfc822HasDisposition = 0;
    WriteLogText(ch, ch.KeepRfc822 != 0 ? "[message/rfc822 seen (keep intact)]\r\n"
                                        : "[message/rfc822 seen (decode)]\r\n");
    if (ch.KeepRfc822 == 0) {
      ch.InlinePart = 1;
      ch.Rfc822Pending = 1;
      return 0;
    }
  }
  if (ch.MarkTextParts != 0 && Begins(line, "Content-Type: text")) {
    JoinFoldedLine(ch);
    char marker[72];
    GetMarkerText(marker, sizeof marker);
    WriteEmail(ch, marker, TextLength(marker));
    WriteEmail(ch, line, LineLength(ch));
    line[0] = '\0';
    return 1;
  }
  bool accepted = TakeDisposition(ch);
  if (!accepted && Begins(line, "Content-Type:")) {
    CopyText(ch.PartContentId, "nul", 256);
    accepted = true;
  }
  if (accepted && TakePartName(ch)) CreateAttachment(ch);
  return 0;
}

int PartBody(ChannelRecord& ch, bool complete) {  // state 6
  if (CheckBoundaryLine(ch)) {
    FinishAttachment(ch);
    return 0;
  }
  if (ch.InlinePart != 0 || ch.AttachFile != 0) {
    DecodeBodyLine(ch, complete);
    return 0;
  }
  return 1;
}

// The rest of a line longer than one read: it belongs to the line it continues.
int ContinuationPiece(ChannelRecord& ch, PieceState& ps, bool complete) {
  switch (ch.DecodeState) {
    case 3:
    case 4:
    case 5:
      if (ps.lastToAttach) WriteAttach(ch, ch.ReplyBuffer, LineLength(ch));
      return ps.lastAnswer;
    case 6:
      if (ch.InlinePart != 0 || ch.AttachFile != 0) {
        DecodeBodyLine(ch, complete);
        return 0;
      }
      return ps.lastAnswer;
    default:
      return 1;
  }
}

}  // namespace

int DecodeLine(ChannelRecord& ch) {
  PieceState& ps = Pieces(ch);
  if (ch.DecodeState == 2) {
    ResetLineTracking(ch);
    ps = PieceState{};
  }
  const bool lineStart = NextReadStartsLine(ch);
  const int length = LineLength(ch);
  NoteLineRead(ch, ch.ReplyBuffer, length);
  const bool complete = NextReadStartsLine(ch);
  if (!lineStart) return ContinuationPiece(ch, ps, complete);

  ps.lastToAttach = false;
  if (ch.DecodeState == 6 && ch.PartEncoding == 2 && !complete) {
    ps.carryLength = 0;  // a new long Base64 line starts with whole groups
  }
  int answer = 1;
  switch (ch.DecodeState) {
    case 2:
      ch.DecodeState = 3;
      answer = TopHeaders(ch);
      break;
    case 3: answer = TopHeaders(ch); break;
    case 4: answer = TopMultipart(ch); break;
    case 5: answer = PartHeaders(ch); break;
    case 6: answer = PartBody(ch, complete); break;
    default: break;
  }
  ps.lastAnswer = answer;
  return answer;
}

int FinishAttachment(ChannelRecord& ch) {
  if (ch.AttachFile == 0) return 0;
  CloseAttachment(ch);
  const bool named = ch.PartContentId[0] != '\0' && PrefixEqualsNoCase(ch.PartContentId, "nul", 4) == 0;
  const int n = named ? FormatText(ch.LineBuffer, "[Attachment %s saved to %c%s%c]\r\n", ch.PartContentId, kQuote,
                                   ch.AttachPath, kQuote)
                      : FormatText(ch.LineBuffer, "[Attachment saved to %c%s%c]\r\n", kQuote, ch.AttachPath, kQuote);
  if (!TimingSwitch(kNoAttachNote)) WriteEmail(ch, ch.LineBuffer, n);
  WriteLogText(ch, ch.LineBuffer);
  RecordAttachment(ch);
  NoteSavedName(ch);
  ch.AttachmentsSaved += 1;
  ch.NumberingCount += 1;
  if (ch.AttNumber > 0) ch.AttNumber += 1;
  return 1;
}

void ResetBoundaries(ChannelRecord& ch) {
  ch.MainBoundaryLength = 0;
  ch.MainBoundary[0] = '\0';
  ch.BoundaryLineCount = 0;
  EmptyOtherBoundaries(ch);
  ResetLineTracking(ch);
  Pieces(ch) = PieceState{};
  ResetSavedNames(ch);
}

}  // namespace zov
