// src/smtp/utf8mail.cpp -- international mail: submission checks, header lines with RFC 2047
// encoded words, RFC 2231 names.
//
// Only what holds a byte above 127 changes form; a header or name in ASCII is sent exactly as
// it would be with the switch off.
#include "smtp/utf8mail.h"

#include <cstring>

#include "codec/encodedword.h"
#include "codec/rfc2231.h"
#include "codec/text.h"
#include "codec/utf8.h"
#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "smtp/attach.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kRoom = kBigText;
constexpr int kNameRoom = 1024 + 1;

bool High(const char* text) { return text != nullptr && HasHighByte(text, TextLength(text)); }

bool ValidText(const char* text) { return text == nullptr || IsValidUtf8(text, TextLength(text)); }

// The value with CR and LF as blanks, into out.
void Flatten(const char* value, char* out, int room) {
  CopyText(out, value, room - 1);
  for (char* p = out; *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

// The "<...>" of an entry of at most length characters: start and length, or false.
bool AngleAddress(const char* entry, int length, const char** at, int* n) {
  const int open = FindCharWithin(entry, '<', length);
  if (open < 0) return false;
  int close = open;
  while (close < length && entry[close] != '>' && entry[close] != '\0') ++close;
  *at = entry + open;
  *n = close - open + (close < length && entry[close] == '>' ? 1 : 0);
  return true;
}

bool HighAddress(const char* entry, int length) {
  const char* at = nullptr;
  int n = 0;
  return AngleAddress(entry, length, &at, &n) && HasHighByte(at, n);
}

// Reads a whole file to see whether it holds 8-bit bytes, and whether they are UTF-8.
// Answers 1 (8-bit, valid), 0 (ASCII only, or the file cannot be opened: its open fails
// later, as it would without the switch) or -1 (not UTF-8).
int ScanFile(ChannelRecord& ch, const char* path) {
  char cut[2048];
  int n = 0;
  while (n < 2047 && path[n] != '\0' && path[n] != '\r' && path[n] != '\n') {
    cut[n] = path[n];
    ++n;
  }
  cut[n] = '\0';
  const int file = os::Hooks().fileOpenRead(cut);
  if (file <= 0) return 0;
  bool high = false;
  bool valid = true;
  int carry = 0;  // bytes of a sequence cut by the end of a block, kept at the front
  char* block = ch.MessageBuffer;
  for (;;) {
    const int got = os::Hooks().fileRead(file, block + carry, kBigText - 4 - carry);
    if (got <= 0) break;
    const int total = carry + got;
    high = high || HasHighByte(block + carry, got);
    const auto* p = reinterpret_cast<const unsigned char*>(block);
    int i = 0;
    while (i < total) {
      const int len = Utf8SequenceLength(p + i, total - i);
      if (len > 0) {
        i += len;
        continue;
      }
      // A sequence that the end of the block cuts short goes on in the next block.
      const int want = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC0 ? 2 : 0;
      bool open = want > total - i;
      for (int j = i + 1; open && j < total; ++j) open = (p[j] & 0xC0) == 0x80;
      if (open) break;
      valid = false;
      break;
    }
    if (!valid) break;
    carry = total - i;
    std::memmove(block, block + i, static_cast<std::size_t>(carry));
  }
  os::Hooks().fileClose(file);
  if (valid && carry > 0) valid = false;  // the file ends inside a sequence
  if (!high) return 0;
  return valid ? 1 : -1;
}

// A text part: 1 when it goes as UTF-8 (it holds 8-bit bytes, all valid), 0 ASCII, -1 invalid.
int ScanText(ChannelRecord& ch, const char* text) {
  if (!Present(text)) return 0;
  if (FileMarker() != 0 && text[0] == FileMarker()) return ScanFile(ch, text + 1);
  if (!High(text)) return 0;
  return ValidText(text) ? 1 : -1;
}

// Checks every entry of an attachment or image list: shown names must be valid UTF-8.
bool ValidNames(const char* list) {
  if (!Present(list)) return true;
  const char separator = AttachSeparator();
  char entry[kNameRoom];
  char name[kNameRoom];
  for (const char* p = list; *p != '\0';) {
    int n = 0;
    while (p[n] != '\0' && p[n] != separator) ++n;
    CopyText(entry, p, n < kNameRoom - 1 ? n : kNameRoom - 1);
    ShownName(entry, name, sizeof name);
    if (!ValidText(name)) return false;
    p += n;
    if (*p == separator) ++p;
  }
  return true;
}

// Each entry of a recipient list: its text valid, and whether its address is outside ASCII.
bool CheckList(const char* list, bool* highAddress) {
  if (!Present(list)) return true;
  if (!ValidText(list)) return false;
  const char separator = RecipientSeparator();
  for (const char* p = list; *p != '\0';) {
    int n = 0;
    while (p[n] != '\0' && p[n] != separator) ++n;
    if (HighAddress(p, n)) *highAddress = true;
    p += n;
    if (*p == separator) ++p;
  }
  return true;
}

// A mailbox "Display <address>" written with its display name as encoded words, after
// *column characters of the line. Answers the characters written or -1.
int WriteMailbox(const char* entry, int length, int reserve, int* column, char* out, int room) {
  const char* addr = nullptr;
  int addrLength = 0;
  int start = 0;
  while (start < length && (entry[start] == ' ' || entry[start] == '\t')) ++start;
  const bool angle = AngleAddress(entry, length, &addr, &addrLength);
  int nameEnd = angle ? static_cast<int>(addr - entry) : 0;
  while (nameEnd > start && (entry[nameEnd - 1] == ' ' || entry[nameEnd - 1] == '\t')) --nameEnd;
  if (!angle || !HasHighByte(entry + start, nameEnd - start)) {
    // Nothing to encode: the entry as it is.
    if (length + 1 > room) return -1;
    std::memcpy(out, entry, static_cast<std::size_t>(length));
    out[length] = '\0';
    *column += length;
    return length;
  }
  // A quoted display name loses its quotes (and the backslashes of its quoted pairs).
  char display[kNameRoom];
  int d = 0;
  const bool quoted = nameEnd - start >= 2 && entry[start] == '"' && entry[nameEnd - 1] == '"';
  for (int i = quoted ? start + 1 : start; i < (quoted ? nameEnd - 1 : nameEnd) && d < kNameRoom - 1; ++i) {
    if (quoted && entry[i] == '\\' && i + 1 < nameEnd - 1) ++i;
    display[d++] = entry[i];
  }
  int k = EncodeWords(display, d, true, reserve, column, out, room);
  if (k < 0) return -1;
  // The address on the same line when it fits, else on a folded line.
  const int rest = length - static_cast<int>(addr - entry);
  if (*column + 1 + rest + reserve <= kHeaderLineLimit) {
    if (k + 1 + rest + 1 > room) return -1;
    out[k++] = ' ';
    *column += 1;
  } else {
    if (k + 3 + rest + 1 > room) return -1;
    out[k++] = '\r';
    out[k++] = '\n';
    out[k++] = ' ';
    *column = 1;
  }
  std::memcpy(out + k, addr, static_cast<std::size_t>(rest));
  k += rest;
  *column += rest;
  out[k] = '\0';
  return k;
}

int Label(ChannelRecord& ch, const char* label) { return CopyText(ch.SendBuffer, label, 64); }

}  // namespace

std::int32_t PrepareUtf8Message(ChannelRecord& ch) {
  ch.Utf8Envelope = 0;
  ch.Utf8Body = 0;
  ch.Utf8Alt = 0;
  if (!ch.Utf8Mail) return 0;
  bool highAddress = false;
  if (!ValidText(ch.Subject) || !ValidText(ch.FromAddress) || !ValidText(ch.ReplyTo)) return ZOV_BAD_UTF8;
  if (!CheckList(ch.ToList, &highAddress) || !CheckList(ch.CcList, &highAddress) ||
      !CheckList(ch.BccList, &highAddress)) {
    return ZOV_BAD_UTF8;
  }
  if (!ValidNames(ch.AttachList) || !ValidNames(ch.ImageList)) return ZOV_BAD_UTF8;
  // The body is declared UTF-8 unless the host chose another character set for it.
  const bool ownCharset = ch.HtmlMode ? (ch.BodyType == 2 && ch.HtmlCharset != 0)
                                      : !(ch.BodyType == 0 || ch.BodyType == 1 || ch.BodyType == 2);
  if (!ownCharset && !ch.ForwardMode) {
    const int body = ScanText(ch, ch.MessageText);
    if (body < 0) return ZOV_BAD_UTF8;
    ch.Utf8Body = body > 0 ? 1 : 0;
  }
  if (ch.HtmlMode) {
    const int alt = ScanText(ch, ch.AltText);
    if (alt < 0) return ZOV_BAD_UTF8;
    ch.Utf8Alt = alt > 0 ? 1 : 0;
  }
  const int from = TextLength(ch.FromAddress);
  if (HighAddress(ch.FromAddress, from)) highAddress = true;
  if (highAddress && !ch.SmtpUtf8Offered) return ZOV_NO_SMTPUTF8;
  ch.Utf8Envelope = highAddress ? 1 : 0;
  return 0;
}

int Utf8TextHeader(ChannelRecord& ch, const char* label, const char* value) {
  if (!ch.Utf8Mail || !High(value)) return -1;
  char* text = ch.ReplyBuffer;  // free while the message is composed
  Flatten(value, text, kRoom);
  int k = Label(ch, label);
  int column = k;
  const int n = EncodeWords(text, TextLength(text), false, 0, &column, ch.SendBuffer + k, kRoom - k);
  return n < 0 ? -1 : k + n;
}

int Utf8MailboxHeader(ChannelRecord& ch, const char* label, const char* value) {
  if (!ch.Utf8Mail || !High(value)) return -1;
  char* text = ch.ReplyBuffer;
  Flatten(value, text, kRoom);
  int k = Label(ch, label);
  int column = k;
  const int n = WriteMailbox(text, TextLength(text), 0, &column, ch.SendBuffer + k, kRoom - k);
  return n < 0 ? -1 : k + n;
}

int Utf8ListHeader(ChannelRecord& ch, const char* label, const char* list) {
  if (!ch.Utf8Mail || !High(list)) return -1;
  char* text = ch.ReplyBuffer;
  Flatten(list, text, kRoom);
  const char separator = RecipientSeparator();
  const char shown = CommaSeparators() != 0 ? ',' : separator;
  int k = Label(ch, label);
  int column = k;
  for (const char* p = text; *p != '\0';) {
    int n = 0;
    while (p[n] != '\0' && p[n] != separator) ++n;
    // Each mailbox after the first goes on the line after a blank, or on a folded line.
    char one[kNameRoom * 2];
    int probe = 0;
    const int w = WriteMailbox(p, n, 1, &probe, one, sizeof one);
    if (w < 0) return -1;
    if (p != text) {
      const int firstLine = static_cast<int>(std::strcspn(one, "\r"));
      if (column + 1 + firstLine > kHeaderLineLimit) {
        if (k + 3 >= kRoom) return -1;
        ch.SendBuffer[k++] = '\r';
        ch.SendBuffer[k++] = '\n';
        ch.SendBuffer[k++] = ' ';
        column = 1;
      } else {
        if (k + 1 >= kRoom) return -1;
        ch.SendBuffer[k++] = ' ';
        column += 1;
      }
    }
    const int m = WriteMailbox(p, n, 1, &column, ch.SendBuffer + k, kRoom - k);
    if (m < 0) return -1;
    k += m;
    p += n;
    if (*p == separator) {
      ++p;
      if (k + 1 >= kRoom) return -1;
      ch.SendBuffer[k++] = shown;
      column += 1;
    }
  }
  ch.SendBuffer[k] = '\0';
  return k;
}

bool Utf8Name(const ChannelRecord& ch, const char* name) { return ch.Utf8Mail && High(name); }

int Utf8TypeLine(ChannelRecord& ch, const char* typeLine, const char* name) {
  int k = CopyText(ch.SendBuffer, typeLine, 256);
  k += CopyText(ch.SendBuffer + k, ";\r\n name=\"", 16);
  int column = 7;
  // The closing quote must still fit behind the last word.
  const int n = EncodeWords(name, TextLength(name), false, 1, &column, ch.SendBuffer + k, kRoom - k - 2);
  if (n < 0) return -1;
  k += n;
  ch.SendBuffer[k++] = '"';
  ch.SendBuffer[k] = '\0';
  return k;
}

int Utf8DispositionLine(ChannelRecord& ch, const char* dispositionLine, const char* name) {
  int k = CopyText(ch.SendBuffer, dispositionLine, 256);
  int column = k;
  const int n = EncodeExtendedParam("filename", name, TextLength(name), &column, ch.SendBuffer + k, kRoom - k);
  if (n < 0) return -1;
  return k + n;
}

}  // namespace zov
