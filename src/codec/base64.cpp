// src/codec/base64.cpp -- Base64 (RFC 2045) encoder and decoders, the quoted-printable
// escaper and the uudecoder, with their exports (EncodeBuffer, DecodeBuffer, QuoteBuffer,
// DecodeUU). Table-driven: one 64-entry alphabet and one 256-entry value table; invalid
// characters decode as 0, partial groups are ignored, and nothing is ever allocated.
#include "codec/base64.h"

#include <cstring>

#include "codec/text.h"
#include "exports/api.h"

namespace zov {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct DecodeTable {
  unsigned char v[256];
};

constexpr DecodeTable MakeDecodeTable() {
  DecodeTable t{};
  for (int i = 0; i < 64; ++i) t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return t;
}

constexpr DecodeTable kDecode = MakeDecodeTable();

inline void EncodeGroup(unsigned b0, unsigned b1, unsigned b2, char* out) {
  const unsigned w = (b0 << 16) | (b1 << 8) | b2;
  out[0] = kAlphabet[(w >> 18) & 63];
  out[1] = kAlphabet[(w >> 12) & 63];
  out[2] = kAlphabet[(w >> 6) & 63];
  out[3] = kAlphabet[w & 63];
}

inline void DecodeGroup(const unsigned char* in, char* out) {
  const unsigned w = (unsigned{kDecode.v[in[0]]} << 18) | (unsigned{kDecode.v[in[1]]} << 12) |
                     (unsigned{kDecode.v[in[2]]} << 6) | unsigned{kDecode.v[in[3]]};
  out[0] = static_cast<char>((w >> 16) & 0xFF);
  out[1] = static_cast<char>((w >> 8) & 0xFF);
  out[2] = static_cast<char>(w & 0xFF);
}

}  // namespace

void Base64EncodeGroup(const unsigned char* in3, char* out4) {
  if (in3 == nullptr || out4 == nullptr) return;
  EncodeGroup(in3[0], in3[1], in3[2], out4);
}

int Base64EncodeLine(const char* in, char* out, int n) {
  if (in == nullptr || out == nullptr || n < 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  char* o = out;
  int left = n;
  for (; left >= 3; left -= 3, p += 3, o += 4) EncodeGroup(p[0], p[1], p[2], o);
  if (left == 1) {
    EncodeGroup(p[0], 0, 0, o);
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (left == 2) {
    EncodeGroup(p[0], p[1], 0, o);
    o[3] = '=';
    o += 4;
  }
  o[0] = '\r';
  o[1] = '\n';
  return static_cast<int>(o - out);
}

int Base64EncodeLines(const char* in, char* out, int n, int perLine) {
  if (in == nullptr || out == nullptr || n <= 0 || perLine <= 0) return 0;
  int total = 0;
  while (n > 0) {
    const int take = n < perLine ? n : perLine;
    total += Base64EncodeLine(in, out + total, take) + 2;
    in += take;
    n -= take;
  }
  return total;
}

int Base64Value(int c) { return kDecode.v[static_cast<unsigned char>(c)]; }

void Base64DecodeGroup(const char* in4, char* out3) {
  if (in4 == nullptr || out3 == nullptr) return;
  DecodeGroup(reinterpret_cast<const unsigned char*>(in4), out3);
}

int Base64DecodeLine(const char* text, char* out, int length) {
  if (text == nullptr || out == nullptr || length < 4) return 0;
  const int groups = length / 4;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  char* o = out;
  int count = 3 * groups;
  const char* last = text + 4 * groups - 1;
  if (*last == '=') {
    --count;
    if (last[-1] == '=') --count;
  }
  for (int g = 0; g < groups; ++g, p += 4, o += 3) DecodeGroup(p, o);
  // Every byte of the whole groups was written above; the zero bytes after them make the
  // output usable as a text.
  std::memset(o, 0, 4);
  return count;
}

int IsPrintable(int c) { return (c >= 32 && c <= 126) ? 1 : 0; }

void UUDecodeGroup(const char* in4, char* out3) {
  if (in4 == nullptr || out3 == nullptr) return;
  unsigned w = 0;
  for (int i = 0; i < 4; ++i) w = (w << 6) | ((static_cast<unsigned char>(in4[i]) - 32u) & 63u);
  out3[0] = static_cast<char>((w >> 16) & 0xFF);
  out3[1] = static_cast<char>((w >> 8) & 0xFF);
  out3[2] = static_cast<char>(w & 0xFF);
}

std::int32_t EncodeBuffer(const char* input, char* output, std::int32_t length) {
  return Base64EncodeLines(input, output, length, 57);
}

std::int32_t DecodeBuffer(const char* input, char* output, std::int32_t length) {
  if (input == nullptr || output == nullptr) return 0;
  std::int32_t total = 0;
  const char* p = input;
  std::int32_t n = length;
  while (n > 0) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(n));
    const std::int32_t lineLen = cr ? static_cast<std::int32_t>(static_cast<const char*>(cr) - p) : n;
    const int got = Base64DecodeLine(p, output + total, lineLen);
    total += got;
    p += lineLen;
    n -= lineLen;
    while (n > 0 && (*p == '\r' || *p == '\n')) {
      ++p;
      --n;
    }
  }
  return total;
}

std::int32_t QuoteBuffer(const char* text, char* output, std::int32_t size) {
  if (text == nullptr || output == nullptr || size < 4) return 0;
  std::int32_t written = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p != '\0' && written <= size - 4; ++p) {
    if (IsPrintable(*p) && *p != '=') {
      output[written++] = static_cast<char>(*p);
    } else {
      output[written++] = '=';
      output[written++] = kUpperHex[*p >> 4];
      output[written++] = kUpperHex[*p & 15];
    }
    output[written] = '\0';
  }
  return written;
}

std::int32_t DecodeUU(const char* line, char* output) {
  if (line == nullptr || output == nullptr) return 0;
  int length = FindCharWithin(line, '\r', 120);
  if (length < 0) length = TextLength(line);
  if (length <= 2) return 0;
  const int groups = length / 4;
  for (int g = 0; g < groups; ++g) UUDecodeGroup(line + 4 * g, output + 3 * g);
  std::memset(output + 3 * groups, 0, 4);
  return 3 * groups;
}

}  // namespace zov
