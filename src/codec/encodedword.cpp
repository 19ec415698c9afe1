// src/codec/encodedword.cpp -- RFC 2047 encoded words, written in UTF-8 and read in any
// character set the platform converts.
#include "codec/encodedword.h"

#include <cstring>

#include "codec/text.h"
#include "codec/utf8.h"
#include "platform/platform.h"

namespace zov {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPrefixB[] = "=?UTF-8?B?";
constexpr char kPrefixQ[] = "=?UTF-8?Q?";
constexpr int kOverhead = 12;  // "=?UTF-8?B?" and "?="
constexpr int kMaxWord = 75;

// A byte that Q writes as itself; the blank becomes "_". Display names allow fewer.
bool QLiteral(unsigned char c, bool phrase) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (phrase) return c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
  return c > 32 && c < 127 && c != '=' && c != '?' && c != '_' && c != '"' && c != '(' && c != ')';
}

int QCost(unsigned char c, bool phrase) { return (c == ' ' || QLiteral(c, phrase)) ? 1 : 3; }

int QWrite(unsigned char c, bool phrase, char* out) {
  if (c == ' ') {
    out[0] = '_';
    return 1;
  }
  if (QLiteral(c, phrase)) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '=';
  out[1] = kHex[c >> 4];
  out[2] = kHex[c & 15];
  return 3;
}

int BWrite(const unsigned char* in, int n, char* out) {
  int k = 0;
  for (int i = 0; i < n; i += 3) {
    const unsigned v = (unsigned{in[i]} << 16) | (i + 1 < n ? unsigned{in[i + 1]} << 8 : 0u) |
                       (i + 2 < n ? unsigned{in[i + 2]} : 0u);
    out[k++] = kB64[(v >> 18) & 63];
    out[k++] = kB64[(v >> 12) & 63];
    out[k++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out[k++] = i + 2 < n ? kB64[v & 63] : '=';
  }
  return k;
}

// The bytes of the character at in (a malformed byte counts alone; callers validate first).
int CharLength(const unsigned char* in, int left) {
  const int n = Utf8SequenceLength(in, left);
  return n > 0 ? n : 1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int B64Digit(char c) {
  const char* at = c != 0 ? std::strchr(kB64, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - kB64) : -1;
}

// Strict Base64 of an encoded word: whole groups, padding only at the end. -1 when broken.
int DecodeB(const char* text, int n, char* out, int room) {
  if (n % 4 != 0) return -1;
  int k = 0;
  for (int i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      if (text[i + j] == '=' && i + 4 == n && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad > 0 || (v[j] = B64Digit(text[i + j])) < 0) {
        return -1;
      }
    }
    const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    for (int j = 0; j < 3 - pad; ++j) {
      if (k >= room) return -1;
      out[k++] = static_cast<char>((bits >> (16 - 8 * j)) & 0xFF);
    }
  }
  return k;
}

int DecodeQ(const char* text, int n, char* out, int room) {
  int k = 0;
  for (int i = 0; i < n && k < room; ++i) {
    const char c = text[i];
    const int hi = (c == '=' && i + 2 < n) ? HexDigit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
    if (lo >= 0) {
      out[k++] = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out[k++] = c == '_' ? ' ' : c;
    }
  }
  return k;
}

bool SameNoCase(const char* a, int n, const char* b) {
  return TextLength(b) == n && PrefixEqualsNoCase(a, b, n) != 0;
}

// One encoded word at text (which starts with "=?"): its parts, or false when it is none.
struct Word {
  const char* charset;
  int charsetLength;
  char kind;          // 'B' or 'Q'
  const char* data;
  int dataLength;
  int total;          // characters of the whole word
};

bool ParseWord(const char* text, int length, Word* w) {
  if (length < 8 || text[0] != '=' || text[1] != '?') return false;
  int i = 2;
  while (i < length && text[i] != '?' && text[i] > ' ' && i < 66) ++i;
  if (i >= length || text[i] != '?' || i == 2) return false;
  w->charset = text + 2;
  w->charsetLength = i - 2;
  // RFC 2231 allows a language after the character set: "utf-8*en".
  for (int j = 0; j < w->charsetLength; ++j)
    if (w->charset[j] == '*') w->charsetLength = j;
  if (i + 2 >= length || text[i + 2] != '?') return false;
  const char kind = static_cast<char>(text[i + 1] & ~0x20);
  if (kind != 'B' && kind != 'Q') return false;
  const int start = i + 3;
  int end = start;
  while (end + 1 < length && !(text[end] == '?' && text[end + 1] == '=')) {
    if (text[end] == ' ' || text[end] == '\t' || text[end] == '\r' || text[end] == '\n') return false;
    ++end;
  }
  if (end + 1 >= length) return false;
  w->kind = kind;
  w->data = text + start;
  w->dataLength = end - start;
  w->total = end + 2;
  return true;
}

// The word's text into out, converted as asked; -1 when its Base64 is broken.
int WordText(const Word& w, WordCharset mode, char* out, int room) {
  char bytes[1024];
  const int n = w.kind == 'B' ? DecodeB(w.data, w.dataLength, bytes, sizeof bytes)
                              : DecodeQ(w.data, w.dataLength, bytes, sizeof bytes);
  if (n < 0) return -1;
  if (mode == WordCharset::ToUtf8 && !SameNoCase(w.charset, w.charsetLength, "utf-8") &&
      !SameNoCase(w.charset, w.charsetLength, "us-ascii")) {
    char charset[68];
    CopyCount(charset, w.charset, w.charsetLength);
    const int converted = os::CharsetToUtf8(charset, bytes, n, out, room);
    if (converted >= 0) return converted;
  }
  const int k = n < room ? n : room;
  std::memcpy(out, bytes, static_cast<std::size_t>(k));
  return k;
}

}  // namespace

int EncodeWords(const char* text, int length, bool phrase, int reserve, int* column, char* out, int room) {
  const int limit = kHeaderLineLimit - reserve;
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  int qTotal = 0;
  for (int i = 0; i < length; ++i) qTotal += QCost(in[i], phrase);
  const bool useQ = qTotal <= (length + 2) / 3 * 4;
  int col = *column;
  int k = 0;
  bool first = true;
  for (int i = 0; i < length;) {
    // Room for the word on this line; a word that would hold less than one character goes on
    // a new line (a blank, then the word).
    int lineRoom = limit - col - (first ? 0 : 1);
    int budget = (lineRoom < kMaxWord ? lineRoom : kMaxWord) - kOverhead;
    const int firstChar = CharLength(in + i, length - i);
    int firstCost = 0;
    for (int j = 0; j < firstChar; ++j) firstCost += useQ ? QCost(in[i + j], phrase) : 0;
    if (!useQ) firstCost = (firstChar + 2) / 3 * 4;
    bool fold = false;
    if (budget < firstCost && !(first && col <= 1)) {
      fold = true;
      lineRoom = limit - 1;
      budget = (lineRoom < kMaxWord ? lineRoom : kMaxWord) - kOverhead;
    }
    // Whole characters while the encoded form fits the budget.
    int end = i;
    int cost = 0;
    while (end < length) {
      const int c = CharLength(in + end, length - end);
      int next = 0;
      if (useQ) {
        next = cost;
        for (int j = 0; j < c; ++j) next += QCost(in[end + j], phrase);
      } else {
        next = (end + c - i + 2) / 3 * 4;
      }
      if (next > budget && end > i) break;
      cost = next;
      end += c;
    }
    const int need = (fold ? 3 : (first ? 0 : 1)) + kOverhead + cost + 1;
    if (k + need > room) return -1;
    if (fold) {
      out[k++] = '\r';
      out[k++] = '\n';
      out[k++] = ' ';
      col = 1;
    } else if (!first) {
      out[k++] = ' ';
      ++col;
    }
    std::memcpy(out + k, useQ ? kPrefixQ : kPrefixB, 10);
    k += 10;
    if (useQ) {
      for (int j = i; j < end; ++j) k += QWrite(in[j], phrase, out + k);
    } else {
      k += BWrite(in + i, end - i, out + k);
    }
    out[k++] = '?';
    out[k++] = '=';
    col += kOverhead + cost;
    first = false;
    i = end;
  }
  if (k >= room) return -1;
  out[k] = '\0';
  *column = col;
  return k;
}

int DecodeWords(const char* text, int length, WordCharset mode, char* out, int room) {
  if (room < 1) return 0;
  int k = 0;
  int pendingFrom = -1;  // blanks after a decoded word, dropped when another word follows
  bool afterWord = false;
  int wordEnd = -1;  // where the last decoded word ended
  for (int i = 0; i < length && k < room - 1;) {
    Word w;
    // A word counts only as a token of its own (RFC 2047 5): at the start, after a blank, a
    // quote or a parenthesis, or right after another word; "x=?...?=" is text.
    const char before = i > 0 ? text[i - 1] : ' ';
    const bool tokenStart = i == wordEnd || before == ' ' || before == '\t' || before == '\r' ||
                            before == '\n' || before == '"' || before == '(';
    if (text[i] == '=' && tokenStart && ParseWord(text + i, length - i, &w)) {
      const int n = WordText(w, mode, out + (afterWord && pendingFrom >= 0 ? pendingFrom : k),
                             room - 1 - (afterWord && pendingFrom >= 0 ? pendingFrom : k));
      if (n >= 0) {
        if (afterWord && pendingFrom >= 0) k = pendingFrom;
        k += n;
        i += w.total;
        wordEnd = i;
        afterWord = true;
        pendingFrom = -1;
        continue;
      }
    }
    const char c = text[i];
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (afterWord && blank) {
      if (pendingFrom < 0) pendingFrom = k;
    } else {
      afterWord = false;
      pendingFrom = -1;
    }
    out[k++] = c;
    ++i;
  }
  out[k] = '\0';
  return k;
}

int DecodeSingleWord(const char* text, int length, WordCharset mode, char* out, int room) {
  if (room < 1) return -1;
  int k = 0;
  int i = 0;
  bool any = false;
  // A long name may come as several words separated by blanks or folds.
  while (i < length) {
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= length) break;
    Word w;
    if (!ParseWord(text + i, length - i, &w)) return -1;
    const int n = WordText(w, mode, out + k, room - 1 - k);
    if (n < 0) return -1;
    k += n;
    i += w.total;
    any = true;
  }
  if (!any) return -1;
  out[k] = '\0';
  return k;
}

}  // namespace zov
