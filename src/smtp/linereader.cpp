// src/smtp/linereader.cpp -- the outgoing line reader (RFC 5321 4.5.2 transparency, RFC 2045
// 6.7 quoted-printable): GetMsgChar is the buffered byte source, ReadMessageLine builds one
// line from it per call.
#include "smtp/linereader.h"

#include <cstring>

#include "codec/base64.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/params.h"
#include "platform/platform.h"

namespace zov {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The hard line length, bounded so that every line fits SendBuffer.
int HardLength() {
  const std::int32_t hard = Timing(kHardLineLength);
  return hard > kLineRoom ? kLineRoom : static_cast<int>(hard);
}

// Moves what is still buffered to the front and fills the rest of MessageBuffer from the
// source. A source that gives nothing has ended.
void Refill(ChannelRecord& ch) {
  const int kept = ch.MessageEnd - ch.MessagePos;
  if (kept > 0 && ch.MessagePos > 0) std::memmove(ch.MessageBuffer, ch.MessageBuffer + ch.MessagePos, kept);
  ch.MessagePos = 0;
  ch.MessageEnd = kept > 0 ? kept : 0;
  const int room = kBigText - ch.MessageEnd;
  if (room <= 0) return;
  int count = 0;
  if (ch.FromMemory) {
    if (ch.MessageText != nullptr) {
      const void* nul = std::memchr(ch.MessageText, 0, static_cast<std::size_t>(room));
      count = nul ? static_cast<int>(static_cast<const char*>(nul) - ch.MessageText) : room;
      std::memcpy(ch.MessageBuffer + ch.MessageEnd, ch.MessageText, static_cast<std::size_t>(count));
      ch.MessageText += count;
    }
  } else {
    count = os::Hooks().fileRead(ch.AttachFile, ch.MessageBuffer + ch.MessageEnd, room);
    LogFormat(ch, "GetMsgChar:Read %d bytes\r\n", count);
  }
  if (count <= 0) {
    ch.MessageEof = 1;
    return;
  }
  ch.BytesReceived += static_cast<std::uint32_t>(count);
  ch.MessageEnd += count;
}

// The next byte without taking it (the read-ahead of the quoted-printable soft break).
int PeekMsgChar(ChannelRecord& ch) {
  if (ch.MessagePos >= ch.MessageEnd && !ch.MessageEof) Refill(ch);
  if (ch.MessagePos >= ch.MessageEnd) return kTextEnd;
  return static_cast<unsigned char>(ch.MessageBuffer[ch.MessagePos]);
}

// Refilling only when fewer than a hard line remain (at most half the buffer, so that every
// refill reads a large block) keeps a line's assembly in memory.
int RefillMark(int hard) { return hard < kBigText / 2 ? hard : kBigText / 2; }

// GetMsgChar with the refill mark worked out by the caller, once per line.
inline int TakeMsgChar(ChannelRecord& ch, int low) {
  if (!ch.MessageEof && ch.MessageEnd - ch.MessagePos <= low) Refill(ch);
  if (ch.MessagePos >= ch.MessageEnd) return kTextEnd;
  return static_cast<unsigned char>(ch.MessageBuffer[ch.MessagePos++]);
}

}  // namespace

int GetMsgChar(ChannelRecord& ch, int reset) {
  if (reset) {
    ch.MessagePos = ch.MessageEnd = 0;
    ch.MessageEof = 0;
    return 0;
  }
  return TakeMsgChar(ch, RefillMark(HardLength()));
}

int DotStuffLine(char* line, int length) {
  std::memmove(line + 1, line, static_cast<std::size_t>(length));
  line[0] = '.';
  return length + 1;
}

int DotStuffText(const char* text, int length, char* out, int* state) {
  int n = 0;
  int st = *state;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\n' && (st & kStuffAfterCr) != 0) {  // the LF of a CR LF pair, already sent
      st = kStuffLineStart;
      continue;
    }
    if (c == '\r' || c == '\n') {
      out[n++] = '\r';
      out[n++] = '\n';
      st = kStuffLineStart | (c == '\r' ? kStuffAfterCr : 0);
      continue;
    }
    if (c == '.' && (st & kStuffLineStart) != 0) out[n++] = '.';
    out[n++] = c;
    st = 0;
  }
  *state = st;
  return n;
}

int ReadMessageLine(ChannelRecord& ch, char* out) {
  const bool raw = TimingSwitch(kRawText);
  const bool quoted = (ch.TextAttachments != 0 || ch.BodyType != 0 || ch.Utf8Body != 0) && !raw;
  const bool unchanged = raw || ch.ForwardMode != 0;
  const bool breakAtBlank = ch.TextAttachments != 0 || ch.ForwardMode != 0;
  const int hard = HardLength();
  const int low = RefillMark(hard);
  const std::int32_t soft = Timing(kSoftLineLength);

  int length = 0;
  int taken = 0;
  int c = kTextEnd;
  for (;;) {
    if (ch.PendingChar != 0) {
      c = ch.PendingChar;
      ch.PendingChar = 0;
    } else {
      c = TakeMsgChar(ch, low);
    }
    if (c == kTextEnd) break;
    ++taken;
    if (c == '\r') continue;
    if (c == '\n') break;
    if (quoted) {
      // A blank at the end of a line would be dropped by readers: UTF-8 bodies write it
      // encoded (RFC 2045 6.7 rule 3).
      const bool lastBlank = (c == ' ' || c == '\t') && ch.Utf8Body != 0 &&
                             (PeekMsgChar(ch) == '\r' || PeekMsgChar(ch) == '\n' || PeekMsgChar(ch) == kTextEnd);
      if (c != '=' && IsPrintable(c) && !lastBlank) {
        out[length++] = static_cast<char>(c);
      } else {
        out[length++] = '=';
        out[length++] = kHexDigits[(c >> 4) & 15];
        out[length++] = kHexDigits[c & 15];
      }
      const int next = PeekMsgChar(ch);
      if (length >= hard || (length == hard - 1 && next != '.')) {
        out[length++] = '=';  // soft line break
        break;
      }
    } else {
      char stored;
      if (unchanged) stored = c == 0 ? ' ' : static_cast<char>(c);
      else stored = IsPrintable(c) ? static_cast<char>(c) : '~';
      out[length++] = stored;
      if (breakAtBlank && ((length >= soft && stored == ' ') || length >= hard)) break;
      if (length >= kLineRoom) break;  // the rest follows as the next line
    }
  }
  if (taken == 0 && c == kTextEnd) {
    out[0] = 0;
    return -1;
  }
  if (length > 0 && out[0] == '.') length = DotStuffLine(out, length);
  out[length] = 0;
  return length;
}

}  // namespace zov
