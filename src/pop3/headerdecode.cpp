// src/pop3/headerdecode.cpp -- header decoding for the incoming-message decoder: unfolding
// (RFC 5322 2.2.3) by looking ahead at the waiting bytes and reading continuation lines,
// RFC 2047 encoded words in iso-8859-1, windows-1252, big5 and us-ascii (bytes are left as
// they are, no character-set conversion), and the quoted-printable line decoder.
//
// A join never takes in a line that ends the headers (CR LF alone) or the message (".");
// it only reads when a whole line read (8191 characters) still fits behind the current
// line, so a line that is not joined stays the next line the retrieval reads.
#include "pop3/headerdecode.h"

#include <cstring>

#include "codec/base64.h"
#include "codec/encodedword.h"
#include "codec/text.h"
#include "driver/chanio.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/params.h"
#include "pop3/seams.h"

namespace zov {
namespace {

constexpr int kContinuationRead = 8192;  // bytes of one continuation read, terminator included
constexpr int kReplySize = static_cast<int>(sizeof(ChannelRecord{}.ReplyBuffer));
constexpr int kUnfoldPasses = 10;

// Per-channel line-start state (one extra slot for records outside the table's range).
bool gMidLine[kMaxChannels + 1];

int Slot(const ChannelRecord& ch) {
  return (ch.Channel >= 0 && ch.Channel < kMaxChannels) ? ch.Channel : kMaxChannels;
}


struct Charset {
  const char* marker;  // "=?name?"
  const char* q;       // with the Q letter
  const char* b;       // with the B letter
  int removed;         // marker, letter and the "?" after it
};
constexpr Charset kCharsets[] = {
    {"=?iso-8859-1?", "=?iso-8859-1?q?", "=?iso-8859-1?b?", 15},
    {"=?windows-1252?", "=?windows-1252?q?", "=?windows-1252?b?", 17},
    {"=?big5?", "=?big5?q?", "=?big5?b?", 9},
    {"=?us-ascii?", "=?us-ascii?q?", "=?us-ascii?b?", 13},
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // lower-case letters and everything else count 0
}

// What may follow the current line: 1 a line that may be joined, 0 one that must stay the
// next line (blank line, the end-of-message line, or too little seen to tell), -1 nothing
// arrived within the read wait. *stuffed is set for a dot-stuffed line.
int LookAtNextLine(ChannelRecord& ch, bool* stuffed) {
  *stuffed = false;
  if (!NextReadStartsLine(ch)) return 1;  // the rest of a long line, not a line of its own
  char peek[4] = {};
  int r = ChannelPeek(ch, peek, 3);
  if (r == 0) {
    if (ChannelWaitReadable(ch, Timing(kReadWait)) != 1) return -1;
    r = ChannelPeek(ch, peek, 3);
  }
  if (r <= 0) return -1;
  if (peek[0] == '\r' || peek[0] == '\n') return 0;
  if (peek[0] == '.') {
    if (r < 2 || peek[1] == '\r' || peek[1] == '\n') return 0;
    *stuffed = peek[1] == '.';
  }
  return 1;
}

// Reads the next line into the current line at pos (over its CR LF). Answers the bytes
// read; on no data the CR LF is put back and 0 answered.
int ReadContinuation(ChannelRecord& ch, int pos, bool stuffed) {
  char* at = ch.ReplyBuffer + pos;
  const int wait = Timing(kReadWait);
  const int r = ChannelReadLine(ch, at, kContinuationRead, wait, 4 * wait);
  if (r <= 0) {
    at[0] = '\r';
    at[1] = '\n';
    at[2] = '\0';
    return 0;
  }
  at[r] = '\0';
  NoteLineRead(ch, at, r);
  if (stuffed) DropPrefix(at, 1);
  return r;
}

// Room check of a join at pos: a whole continuation read must fit behind it.
bool RoomFor(int pos) { return pos >= 0 && pos + kContinuationRead <= kReplySize; }

}  // namespace

void NoteLineRead(ChannelRecord& ch, const char* text, int length) {
  gMidLine[Slot(ch)] = length > 0 && text[length - 1] != '\n';
}
bool NextReadStartsLine(const ChannelRecord& ch) { return !gMidLine[Slot(ch)]; }
void ResetLineTracking(ChannelRecord& ch) { gMidLine[Slot(ch)] = false; }

int TrimLineEnd(char* text, int size) {
  if (text == nullptr || size < 3) return 0;
  int n = static_cast<int>(strnlen(text, static_cast<std::size_t>(size - 1)));
  while (n > 2) {
    const char c = text[n - 1];
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') break;
    --n;
  }
  if (n > size - 3) n = size - 3;
  text[n] = '\r';
  text[n + 1] = '\n';
  text[n + 2] = '\0';
  return n + 2;
}

int JoinNextLine(ChannelRecord& ch) {
  const int n = TrimLineEnd(ch.ReplyBuffer, kReplySize);
  if (n < 2) return 0;
  const int pos = n - 2;
  if (!RoomFor(pos)) return 0;
  bool stuffed = false;
  const int look = LookAtNextLine(ch, &stuffed);
  if (look == 0) return 0;
  if (look > 0) ReadContinuation(ch, pos, stuffed);
  if (ch.LogHandle != 0) {
    char text[1024];
    FormatText(text, "[Combined line follows]\n%s", ch.ReplyBuffer);
    WriteLogText(ch, text);
  }
  return 1;
}

int JoinParamLine(ChannelRecord& ch, char c) {
  const int n = TrimLineEnd(ch.ReplyBuffer, kReplySize);
  if (n < 3) return 0;
  if (c != 0 && ch.ReplyBuffer[n - 3] != c) return 0;
  const int pos = n - 2;
  if (!RoomFor(pos)) return 0;
  bool stuffed = false;
  const int look = LookAtNextLine(ch, &stuffed);
  if (look == 0) return 0;
  if (look > 0 && ReadContinuation(ch, pos, stuffed) > 0) {
    char* at = ch.ReplyBuffer + pos;
    int blanks = 0;
    while (at[blanks] == ' ' || at[blanks] == '\t') ++blanks;
    if (blanks > 0) DropPrefix(at, blanks);
  }
  return 1;
}

void JoinFoldedLine(ChannelRecord& ch) {
  if (JoinParamLine(ch, ';') != 0) return;
  if (!NextReadStartsLine(ch)) return;
  char peek[6] = {};
  const int r = ChannelPeek(ch, peek, 5);
  // A TAB counts as a blank here too, as it does when header lines are unfolded.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (r > 1 && blank(peek[0]) && !blank(peek[1])) JoinParamLine(ch, 0);
}

void JoinAllContinuations(ChannelRecord& ch) {
  for (int pass = 0; pass < 4096 && NextReadStartsLine(ch); ++pass) {
    char peek[2] = {};
    int r = ChannelPeek(ch, peek, 1);
    if (r == 0 && ChannelWaitReadable(ch, Timing(kReadWait)) == 1) r = ChannelPeek(ch, peek, 1);
    if (r <= 0 || (peek[0] != ' ' && peek[0] != '\t')) return;
    const int before = static_cast<int>(strnlen(ch.ReplyBuffer, kReplySize));
    if (JoinParamLine(ch, 0) == 0) return;
    if (static_cast<int>(strnlen(ch.ReplyBuffer, kReplySize)) <= before) return;  // no room left
  }
}

namespace {
// The encoded words of the current line in any character set, as UTF-8.
void DecodeWordsToUtf8(ChannelRecord& ch) {
  char* line = ch.ReplyBuffer;
  if (FindTextNoCase(line, "=?") == nullptr) return;
  WriteLogText(ch, "[UTF-8]\r\n");
  const int length = static_cast<int>(strnlen(line, kReplySize - 1));
  DecodeWords(line, length, WordCharset::ToUtf8, ch.LineBuffer, kReplySize - 3);
  CopyText(line, ch.LineBuffer, kReplySize - 3);
  TrimLineEnd(line, kReplySize);
}
}  // namespace

int DecodeHeaderLine(ChannelRecord& ch) {
  char* line = ch.ReplyBuffer;
  const bool subject = PrefixEqualsNoCase(line, "Subject:", 8) != 0;
  const bool from = PrefixEqualsNoCase(line, "From:", 5) != 0;
  const bool cc = PrefixEqualsNoCase(line, "CC:", 3) != 0;
  const bool date = PrefixEqualsNoCase(line, "Date:", 5) != 0;
  const bool to = ch.Utf8Decode != 0 && PrefixEqualsNoCase(line, "To:", 3) != 0;
  if (!subject && !from && !cc && !date && !to) return 0;
  WriteLogText(ch, "[From/Subject/CC/Date]\n");

  for (int pass = 0; pass < kUnfoldPasses && NextReadStartsLine(ch); ++pass) {
    char peek[6] = {};
    int r = ChannelPeek(ch, peek, 5);
    if (r == 0 && ChannelWaitReadable(ch, Timing(kReadWait)) == 1) r = ChannelPeek(ch, peek, 5);
    if (r <= 0) break;  // nothing more is coming for now
    // A single waiting byte is enough to tell a continuation (the rest may still be on its
    // way, and a look-ahead cannot see beyond the bytes already received).
    if (peek[0] != ' ' && peek[0] != '\t') break;
    if (JoinNextLine(ch) == 0) break;
  }
  if (ch.Utf8Decode != 0) {
    if (!date) DecodeWordsToUtf8(ch);
    return 1;
  }
  if (cc || date) return 1;

  const int kind = EncodedWordKind(line);
  if (kind == 0) return 1;
  WriteLogText(ch, "[8859/1252]\r\n");
  if (kind == 1) {
    UnwrapEncodedWords(ch, 0);
    CopyText(ch.LineBuffer, line, kBigText);
    QpDecodeLine(ch.LineBuffer, line);
  } else {
    UnwrapEncodedWords(ch, 1);
  }
  return 1;
}

int EncodedWordKind(const char* text) {
  if (text == nullptr) return 0;
  for (const Charset& cs : kCharsets) {
    if (FindTextNoCase(text, cs.q) != nullptr) return 1;
    if (FindTextNoCase(text, cs.b) != nullptr) return 2;
  }
  return 0;
}

void UnwrapEncodedWords(ChannelRecord& ch, int decode) {
  char* line = ch.ReplyBuffer;
  if (static_cast<int>(strnlen(line, kReplySize)) <= 4) return;
  char* body = line + 4;
  for (int pass = 0; pass < 3; ++pass) {
    char* word = nullptr;
    for (const Charset& cs : kCharsets) {
      word = FindTextNoCase(body, cs.marker);
      if (word != nullptr) {
        DropPrefix(word, cs.removed);
        break;
      }
    }
    if (word == nullptr) return;
    char* end = FindTextNoCase(word, "?=");
    if (end == nullptr) return;
    if (decode == 0) {
      DropPrefix(end, 2);
      continue;
    }
    // Base64: the decoded text (and what followed the word) goes over the word, padded with
    // blanks so that the line keeps its length.
    const int total = TextLength(word);  // L
    const int room = total - 2;
    *end = '\0';
    const int decoded = Base64DecodeLine(word, ch.LineBuffer, static_cast<int>(end - word));
    int length = decoded;
    ch.LineBuffer[length] = '\0';
    const char* rest = end + 2;
    if (*rest != '\0') {
      length += CopyText(ch.LineBuffer + length, rest, 256);
      if (length >= 2 && ch.LineBuffer[length - 2] == '\r' && ch.LineBuffer[length - 1] == '\n') {
        length -= 2;
      }
    }
    if (length > room) length = room;  // only malformed input gets here
    std::memcpy(word, ch.LineBuffer, static_cast<std::size_t>(length));
    for (int i = length; i < room; ++i) word[i] = ' ';
    word[room] = '\r';
    word[room + 1] = '\n';
    word[room + 2] = '\0';
  }
}

int QpDecodeLine(const char* source, char* destination) {
  if (destination == nullptr) return 0;
  int out = 0;
  if (source != nullptr) {
    for (const char* p = source; *p != '\0'; ++p) {
      if (*p != '=') {
        destination[out++] = *p;
        continue;
      }
      if (p[1] == '\r') break;  // soft line break
      if (p[1] == '"' || p[1] == '?' || p[1] == '\0' || p[2] == '\0') {
        destination[out++] = '=';  // copied; the next character is taken as it is
        continue;
      }
      destination[out++] = static_cast<char>((HexValue(p[1]) << 4) | HexValue(p[2]));
      p += 2;
    }
  }
  destination[out] = '\0';
  return out;
}

}  // namespace zov
