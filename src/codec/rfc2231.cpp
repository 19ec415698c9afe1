// src/codec/rfc2231.cpp -- RFC 2231 parameter values and continuations.
#include "codec/rfc2231.h"

#include <cstring>

#include "codec/encodedword.h"
#include "codec/text.h"
#include "codec/utf8.h"

namespace zov {
namespace {

// Writes a parameter value as percent-encoded UTF-8 and reads such values back out of a header
// line. Writing uses one cost rule and one byte encoder, so the length worked out beforehand
// decides between the current line, a folded line and numbered pieces. Reading first collects
// pointers into the line by piece number and then joins and decodes them, so the pieces may stand
// in any order. No state outlives a call.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr int kMaxPieces = 256;  // numbers beyond are not read (a name is at most 255 bytes)

// attribute-char of RFC 2231 (a token character other than "*", "'" and "%").
bool PlainChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL, so without the test for 0 a NUL byte would pass as
  // plain.
  return c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// Must agree with Put, because line lengths are added up from this before the bytes are written.
int Cost(unsigned char c) { return PlainChar(c) ? 1 : 3; }

// out needs room for 3 bytes; a blank (0x20) becomes %20.
int Put(unsigned char c, char* out) {
  if (PlainChar(c)) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '%';
  out[1] = kHex[c >> 4];
  out[2] = kHex[c & 15];
  return 3;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// text points into the caller's header line and has no NUL of its own, so reads must be bounded by
// length.
struct Piece {
  const char* text;
  int length;
  bool encoded;  // "*" after the number: %XX applies (and piece 0 holds the charset)
  bool quoted;
  bool present;
};

// Case-blind "attribute*" at p, preceded by a parameter start (";" or a blank).
bool AttributeAt(const char* line, const char* p, const char* attribute, int n) {
  // Without this test a search for "name" would also match inside "filename*=".
  if (p > line) {
    const char before = p[-1];
    if (before != ';' && before != ' ' && before != '\t' && before != '\r' && before != '\n') return false;
  }
  return PrefixEqualsNoCase(p, attribute, n) != 0 && p[n] == '*';
}

// The value after "=" at p: a quoted string or a token; *end is set past it.
void ReadValue(const char* p, Piece* piece, const char** end) {
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '"') {
    // A backslash takes the next character with it, so an escaped quote does not close the string;
    // an unclosed string runs to the NUL. The backslashes stay in the piece until AppendPiece
    // drops them.
    const char* q = p + 1;
    while (*q != '\0' && *q != '"') q += (q[0] == '\\' && q[1] != '\0') ? 2 : 1;
    piece->text = p + 1;
    piece->length = static_cast<int>(q - p - 1);
    piece->quoted = true;
    *end = *q == '"' ? q + 1 : q;
    return;
  }
  const char* q = p;
  while (*q != '\0' && *q != ';' && *q != ' ' && *q != '\t' && *q != '\r' && *q != '\n') ++q;
  piece->text = p;
  piece->length = static_cast<int>(q - p);
  piece->quoted = false;
  *end = q;
}

// Appends a piece's bytes to out at *k.
void AppendPiece(const Piece& piece, const char* from, char* out, int room, int* k) {
  const char* end = piece.text + piece.length;
  // One byte of out is kept for the NUL; a value too long for the rest is cut, not refused.
  for (const char* p = from; p < end && *k < room - 1; ++p) {
    if (piece.quoted && p[0] == '\\' && p + 1 < end) {
      out[(*k)++] = *++p;
    } else if (piece.encoded && p[0] == '%' && end - p > 2 && HexDigit(p[1]) >= 0 && HexDigit(p[2]) >= 0) {
      // Both digits must lie within this piece, else the "%" is copied as it stands. %C3 gives 12
      // * 16 + 3 = 195.
      out[(*k)++] = static_cast<char>(HexDigit(p[1]) * 16 + HexDigit(p[2]));
      p += 2;
    } else {
      out[(*k)++] = *p;
    }
  }
}

}  // namespace

// On -1 *column is unchanged, and out may hold an unfinished text without a NUL.
int EncodeExtendedParam(const char* attribute, const char* value, int length, int* column, char* out, int room) {
  const auto* in = reinterpret_cast<const unsigned char*>(value);
  const int nameLength = TextLength(attribute);
  int total = 0;
  for (int i = 0; i < length; ++i) total += Cost(in[i]);
  int k = 0;
  int col = *column;
  auto put = [&](const char* text, int n) {
    // The >= keeps one byte free for the final NUL.
    if (k + n >= room) return false;
    std::memcpy(out + k, text, static_cast<std::size_t>(n));
    k += n;
    col += n;
    return true;
  };
  // One piece: "; attribute*=UTF-8''value" on this line, or on a folded one.
  const int single = nameLength + 10 + total;  // attribute "*=UTF-8''" value
  // single is one more than the characters it stands for, as the marker has 9. For "filename" and
  // the value "a b" it is 8 + 10 + 5 = 23, so the same line needs 25 free places and a folded one
  // 24.
  if (col + 2 + single <= kHeaderLineLimit || 1 + single <= kHeaderLineLimit) {
    if (col + 2 + single <= kHeaderLineLimit) {
      if (!put("; ", 2)) return -1;
    } else {
      if (!put(";\r\n ", 4)) return -1;
      // put has counted the fold itself; the new line so far holds just its blank.
      col = 1;
    }
    if (!put(attribute, nameLength) || !put("*=UTF-8''", 9)) return -1;
    for (int i = 0; i < length; ++i) {
      char enc[3];
      if (!put(enc, Put(in[i], enc))) return -1;
    }
    out[k] = '\0';
    *column = col;
    return k;
  }
  int piece = 0;
  for (int i = 0; i < length; ++piece) {
    // head takes at most 20 characters of the name, so a longer name cannot be continued.
    if (nameLength > 20 || piece > 9999) return -1;
    char head[48];
    int headLength = CopyText(head, attribute, 20);
    head[headLength++] = '*';
    char digits[8];
    int d = 0;
    // Digits are stored lowest first (piece 12 as 2, 1) and copied back in reverse; the d == 0
    // test gives piece 0 its digit.
    for (int v = piece; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) head[headLength++] = digits[--d];
    headLength += CopyText(head + headLength, piece == 0 ? "*=UTF-8''" : "*=", 9);
    if (!put(";\r\n ", 4)) return -1;
    col = 1;
    if (!put(head, headLength)) return -1;
    // Whole characters while the line, with the ";" that may follow, stays within the limit.
    int used = 0;
    while (i < length) {
      // A byte that starts no well-formed sequence is taken alone, so broken input still moves on.
      const int n = Utf8SequenceLength(in + i, length - i) > 0 ? Utf8SequenceLength(in + i, length - i) : 1;
      int cost = 0;
      for (int j = 0; j < n; ++j) cost += Cost(in[i + j]);
      // The used > 0 test lets a piece take one character whatever its cost; without it the loop
      // could write empty pieces and never advance i.
      if (used > 0 && col + cost + 1 > kHeaderLineLimit) break;
      for (int j = 0; j < n; ++j) {
        char enc[3];
        if (!put(enc, Put(in[i + j], enc))) return -1;
      }
      used += n;
      i += n;
    }
  }
  out[k] = '\0';
  *column = col;
  return k;
}

int FindExtendedParam(const char* line, const char* attribute, char* out, int room, char* charset, int charsetRoom) {
  if (line == nullptr || room < 1) return -1;
  Piece pieces[kMaxPieces] = {};
  const int n = TextLength(attribute);
  bool single = false;
  Piece whole{};
  bool any = false;
  for (const char* p = line; *p != '\0'; ++p) {
    if (!AttributeAt(line, p, attribute, n)) continue;
    const char* q = p + n + 1;  // after the "*"
    Piece piece{};
    int number = -1;
    if (*q == '=') {
      piece.encoded = true;
    } else {
      if (*q < '0' || *q > '9') continue;
      number = 0;
      while (*q >= '0' && *q <= '9') {
        // The number stops growing at 100000 or more, so a long run of digits is skipped without
        // overflow.
        number = number < 100000 ? number * 10 + (*q - '0') : number;
        ++q;
      }
      if (*q == '*') {
        piece.encoded = true;
        ++q;
      }
      if (*q != '=') continue;
    }
    const char* end = nullptr;
    ReadValue(q + 1, &piece, &end);
    piece.present = true;
    if (number < 0) {
      // The first of several equal parameters is kept, as with repeated piece numbers below.
      if (!single) whole = piece;
      single = true;
    } else if (number < kMaxPieces && !pieces[number].present) {
      pieces[number] = piece;
    }
    any = true;
    // The loop's ++p then lands on end, so text inside a value is not searched for the attribute.
    p = end - 1;
  }
  if (!any) return -1;
  if (charset != nullptr && charsetRoom > 0) charset[0] = '\0';
  int k = 0;
  auto begin = [&](const Piece& first) -> const char* {
    // The first encoded piece starts with charset'language'.
    if (!first.encoded) return first.text;
    // The search runs on undecoded text, so %27 is no delimiter. UTF-8'en'a%20b gives the charset
    // UTF-8 and a value starting at a%20b; the language is skipped. With fewer than two
    // apostrophes the whole text is the value.
    const char* a = static_cast<const char*>(std::memchr(first.text, '\'', static_cast<std::size_t>(first.length)));
    if (a == nullptr) return first.text;
    const char* b = static_cast<const char*>(
        std::memchr(a + 1, '\'', static_cast<std::size_t>(first.text + first.length - a - 1)));
    if (b == nullptr) return first.text;
    if (charset != nullptr && charsetRoom > 0) {
      const int c = static_cast<int>(a - first.text);
      CopyText(charset, first.text, c < charsetRoom - 1 ? c : charsetRoom - 1);
    }
    return b + 1;
  };
  if (single) {
    AppendPiece(whole, begin(whole), out, room, &k);
  } else {
    // Numbers 0, 1 and 3 give pieces 0 and 1; without number 0 the answer is 0 bytes, not -1.
    for (int i = 0; i < kMaxPieces && pieces[i].present; ++i)
      AppendPiece(pieces[i], i == 0 ? begin(pieces[0]) : pieces[i].text, out, room, &k);
  }
  out[k] = '\0';
  return k;
}

}  // namespace zov
