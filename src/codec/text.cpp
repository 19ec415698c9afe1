// src/codec/text.cpp -- the text helpers and the two extraction exports (ExtractText,
// ExtractLine). Every helper is one pass over caller buffers; a null pointer does nothing
// and answers 0 (or nullptr).
#include "codec/text.h"

#include "exports/api.h"

namespace zov {

namespace {

// The explicit range test changes a to z only, so bytes from 0x80 up compare by their exact value
// whatever the locale. Arguments are unsigned because a plain char may be negative.
inline unsigned char Upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// A character that is no hexadecimal digit answers 0, the same as '0', so ParseHex cannot report
// bad input.
inline std::uint32_t HexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

int CopyText(char* dst, const char* src, int n) {
  if (dst == nullptr || src == nullptr || n < 0) return 0;
  int i = 0;
  while (i < n && src[i] != '\0') {
    dst[i] = src[i];
    ++i;
  }
  // The loop stops with i at most n, so this NUL lands at dst[n] at the latest.
  dst[i] = '\0';
  return i;
}

void CopyCount(char* dst, const char* src, int n) {
  if (dst == nullptr || src == nullptr || n < 0) return;
  for (int i = 0; i < n; ++i) dst[i] = src[i];
  dst[n] = '\0';
}

int TextLength(const char* t) {
  if (t == nullptr) return 0;
  const char* p = t;
  while (*p != '\0') ++p;
  return static_cast<int>(p - t);
}

void AppendText(char* dst, const char* src, int n) {
  if (dst == nullptr || src == nullptr || n < 0) return;
  // The end of dst is found by scanning, so dst must already hold a NUL. With dst "ab", src "cdef"
  // and n = 2, bytes 2 and 3 are written and byte 4 stays as it was; the caller must terminate the
  // text in that case.
  char* d = dst + TextLength(dst);
  for (int i = 0; i < n; ++i) {
    d[i] = src[i];
    if (src[i] == '\0') return;
  }
}

const char* FindChar(const char* t, int c) {
  if (t == nullptr) return nullptr;
  const char want = static_cast<char>(c);
  for (;; ++t) {
    // Testing for the match before the end is what lets a search for 0 answer the NUL itself.
    if (*t == want) return t;
    if (*t == '\0') return nullptr;
  }
}

char* FindChar(char* t, int c) {
  // Casting const away is sound here: the result points into t, which the caller passed as
  // writable, or is nullptr.
  return const_cast<char*>(FindChar(static_cast<const char*>(t), c));
}

const char* FindLastChar(const char* t, int c) {
  if (t == nullptr) return nullptr;
  const char want = static_cast<char>(c);
  if (want == '\0') return nullptr;
  const char* last = nullptr;
  for (; *t != '\0'; ++t)
    if (*t == want) last = t;
  return last;
}

char* FindLastChar(char* t, int c) {
  return const_cast<char*>(FindLastChar(static_cast<const char*>(t), c));
}

int FindCharWithin(const char* t, int c, int n) {
  if (t == nullptr) return -1;
  const char want = static_cast<char>(c);
  for (int i = 0; i < n; ++i) {
    // The NUL is tested first, so a search for 0 answers -1 here, unlike in FindChar.
    if (t[i] == '\0') return -1;
    if (t[i] == want) return i;
  }
  return -1;
}

int PrefixEqualsNoCase(const char* a, const char* b, int n) {
  if (a == nullptr || b == nullptr || n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char ca = Upper(static_cast<unsigned char>(a[i]));
    const unsigned char cb = Upper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return 0;
    // The bytes are equal at this point, so one test covers both texts. Without it a large n would
    // carry the loop past both ends.
    if (ca == '\0') return 1;  // both texts end here
  }
  return 1;
}

const char* FindTextNoCase(const char* t, const char* key) {
  if (t == nullptr || key == nullptr) return nullptr;
  const int keyLen = TextLength(key);
  if (keyLen == 0) return nullptr;
  const int textLen = TextLength(t);
  const unsigned char first = Upper(static_cast<unsigned char>(key[0]));
  // The bound keeps the whole key inside the text: 5 characters and a key of 3 give positions 0 to
  // 2. Comparing the first character beforehand spares most calls of PrefixEqualsNoCase.
  for (int pos = 0; pos + keyLen <= textLen; ++pos) {
    if (Upper(static_cast<unsigned char>(t[pos])) != first) continue;
    if (PrefixEqualsNoCase(t + pos, key, keyLen)) return t + pos;
  }
  return nullptr;
}

char* FindTextNoCase(char* t, const char* key) {
  return const_cast<char*>(FindTextNoCase(static_cast<const char*>(t), key));
}

std::uint32_t ParseHex(const char* t, int n) {
  if (t == nullptr) return 0;
  std::uint32_t value = 0;
  // "1F" gives 1, then 1 * 16 + 15 = 31. Past eight digits only the low 32 bits remain. A NUL does
  // not stop the loop but counts as a 0 digit, so n bytes must be readable.
  for (int i = 0; i < n; ++i) value = value * 16u + HexDigitValue(static_cast<unsigned char>(t[i]));
  return value;
}

int DropPrefix(char* t, int n) {
  if (t == nullptr) return 0;
  const int len = TextLength(t);
  if (n <= 0 || n > len) return len;
  // Ascending order is needed because the ranges overlap: each byte is read before a later write
  // reaches it. "abcde" with n = 2 becomes "cde".
  for (int i = n; i <= len; ++i) t[i - n] = t[i];  // the NUL moves too
  return len;
}

const char* FileNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  const char* part = path;
  if (path[0] == '\0') return part;
  // A path such as "C:\dir\a.txt" gives "a.txt", and one ending in a separator gives the empty
  // text. '/' does not separate.
  for (const char* p = path + 1; *p != '\0'; ++p)
    if (*p == '\\' || *p == ':') part = p + 1;
  return part;
}

char* FileNamePart(char* path) {
  return const_cast<char*>(FileNamePart(static_cast<const char*>(path)));
}

int CopyLine(const char* src, char* dst, int size) {
  if (src == nullptr || dst == nullptr || size < 1) return 0;
  // Stopping at size - 2 keeps room for the NUL after an LF: with size 4, "ab\n" puts it at dst[3]
  // and answers 3, while "abc\n" answers 0.
  for (int i = 0; i < size - 1; ++i) {
    dst[i] = src[i];
    if (src[i] == '\n') {
      dst[i + 1] = '\0';
      return i + 1;
    }
    if (src[i] == '\0') return i;
  }
  return 0;  // the line does not fit; dst holds size - 1 characters without a NUL
}

std::int32_t ExtractText(const char* text, const char* key, char* output, std::int32_t size) {
  if (text == nullptr || key == nullptr || output == nullptr) return 0;
  const char* at = FindTextNoCase(text, key);
  if (at == nullptr) return 0;
  // The copy starts at the key itself, not after it, and runs to the end of that line.
  return CopyLine(at, output, size);
}

std::int32_t ExtractLine(const char* text, std::int32_t line, char* output, std::int32_t size) {
  if (text == nullptr || output == nullptr) return 0;
  const char* p = text;
  // Lines count from 1, and a smaller number also gives the first line. Each pass steps over one
  // LF; running out of them before the wanted line answers 0.
  for (std::int32_t i = 1; i < line; ++i) {
    p = FindChar(p, '\n');
    if (p == nullptr) return 0;
    ++p;
  }
  return CopyLine(p, output, size);
}

int HasLineBreak(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '\r' || *p == '\n') return 1;
  }
  return 0;
}

}  // namespace zov
