// src/codec/base64.cpp -- Base64 (RFC 2045) encoder and decoders, the quoted-printable
// escaper and the uudecoder, with their exports (EncodeBuffer, DecodeBuffer, QuoteBuffer,
// DecodeUU). Table-driven: the encoder turns 12 bits at a time into two characters through a
// 4096-entry pair table (8 KiB, built at compile time) and reads 6 input bytes per 8-byte load;
// the decoder uses one 256-entry value table. Invalid characters decode as 0, partial groups are
// ignored, and nothing is ever allocated.
#include "codec/base64.h"

#include <bit>
#include <cstdint>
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

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the pair table is laid out for a little- or big-endian host");

// Two characters for every 12-bit value, laid out so that a plain 2-byte store writes the
// character of the high 6 bits first.
struct PairTable {
  std::uint16_t v[4096];
};

constexpr PairTable MakePairTable() {
  PairTable t{};
  for (unsigned i = 0; i < 4096; ++i) {
    const unsigned first = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const unsigned second = static_cast<unsigned char>(kAlphabet[i & 63]);
    t.v[i] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? (first | second << 8)
                                                                                     : (first << 8 | second));
  }
  return t;
}

constexpr PairTable kPairs = MakePairTable();

// Byte-by-byte, so it is right on any host; compilers turn each into one load and a byte swap.
inline std::uint64_t LoadBigEndian64(const unsigned char* p) {
  return std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
         std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
         std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
}

inline std::uint32_t LoadBigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

inline void StorePair(char* out, unsigned twelveBits) { std::memcpy(out, &kPairs.v[twelveBits], 2); }

// 24 bits (first byte most significant) to 4 characters.
inline void EncodeWord(std::uint32_t w, char* out) {
  StorePair(out, (w >> 12) & 0xFFF);
  StorePair(out + 2, w & 0xFFF);
}

inline void EncodeGroup(unsigned b0, unsigned b1, unsigned b2, char* out) { EncodeWord(b0 << 16 | b1 << 8 | b2, out); }

// Two groups from the top 48 bits of an 8-byte load; its last two bytes are not used.
inline void EncodeTwoGroups(const unsigned char* p, char* out) {
  const std::uint64_t x = LoadBigEndian64(p);
  StorePair(out, static_cast<unsigned>(x >> 52));
  StorePair(out + 2, static_cast<unsigned>(x >> 40) & 0xFFF);
  StorePair(out + 4, static_cast<unsigned>(x >> 28) & 0xFFF);
  StorePair(out + 6, static_cast<unsigned>(x >> 16) & 0xFFF);
}

// Encodes n bytes at p as one line plus CR LF; may read (not use) bytes up to end, which is at
// least p + n. Answers the characters before the CR LF.
inline int EncodeLine(const unsigned char* p, int n, const unsigned char* end, char* out) {
  char* o = out;
  int groups = n / 3;
  for (; groups >= 2 && end - p >= 8; groups -= 2, p += 6, o += 8) EncodeTwoGroups(p, o);
  for (; groups > 0; --groups, p += 3, o += 4) EncodeGroup(p[0], p[1], p[2], o);
  const int left = n % 3;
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

// The common mail line: 57 bytes to 76 characters and CR LF. Nine 8-byte loads cover bytes 0..55
// and the last group is taken from the 4 bytes ending the line, so nothing outside it is read.
inline void EncodeLine57(const unsigned char* p, char* o) {
  for (int k = 0; k < 9; ++k) EncodeTwoGroups(p + 6 * k, o + 8 * k);
  EncodeWord(LoadBigEndian32(p + 53) & 0xFFFFFFu, o + 72);
  o[76] = '\r';
  o[77] = '\n';
}

// The value of every character already moved to its place in a group's 24 bits, one table per
// position, so a group is four loads joined by OR.
struct PlacedTables {
  std::uint32_t v[4][256];
};

constexpr PlacedTables MakePlacedTables() {
  PlacedTables t{};
  for (int c = 0; c < 256; ++c) {
    for (int k = 0; k < 4; ++k) t.v[k][c] = std::uint32_t{kDecode.v[c]} << (18 - 6 * k);
  }
  return t;
}

constexpr PlacedTables kPlaced = MakePlacedTables();

inline std::uint32_t DecodeWord(const unsigned char* in) {
  return kPlaced.v[0][in[0]] | kPlaced.v[1][in[1]] | kPlaced.v[2][in[2]] | kPlaced.v[3][in[3]];
}

inline void DecodeGroup(const unsigned char* in, char* out) {
  const std::uint32_t w = DecodeWord(in);
  out[0] = static_cast<char>((w >> 16) & 0xFF);
  out[1] = static_cast<char>((w >> 8) & 0xFF);
  out[2] = static_cast<char>(w & 0xFF);
}

// Eight characters to six bytes, written with one 8-byte store whose last two bytes are junk:
// callers leave room for them (a line's output is always followed by 4 cleared bytes).
inline void DecodeTwoGroups(const unsigned char* in, char* out) {
  const std::uint64_t x = (std::uint64_t{DecodeWord(in)} << 24 | DecodeWord(in + 4)) << 16;
  // One plain 8-byte store of the value in memory order (a loop of byte stores here, each
  // overlapping the next call's, came out wrong with GCC 12 at -O3).
  const std::uint64_t bytes = std::endian::native == std::endian::little ? __builtin_bswap64(x) : x;
  std::memcpy(out, &bytes, 8);
}

}  // namespace

void Base64EncodeGroup(const unsigned char* in3, char* out4) {
  if (in3 == nullptr || out4 == nullptr) return;
  EncodeGroup(in3[0], in3[1], in3[2], out4);
}

int Base64EncodeLine(const char* in, char* out, int n) {
  if (in == nullptr || out == nullptr || n < 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  if (n == 57) {
    EncodeLine57(p, out);
    return 76;
  }
  return EncodeLine(p, n, p + n, out);
}

int Base64EncodeLines(const char* in, char* out, int n, int perLine) {
  if (in == nullptr || out == nullptr || n <= 0 || perLine <= 0) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
  const unsigned char* const end = p + n;
  char* o = out;
  if (perLine == 57) {
    for (; end - p >= 57; p += 57, o += 78) EncodeLine57(p, o);
  }
  while (p < end) {
    const int left = static_cast<int>(end - p);
    const int take = left < perLine ? left : perLine;
    o += EncodeLine(p, take, end, o) + 2;
    p += take;
  }
  return static_cast<int>(o - out);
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
  int g = 0;
  for (; g + 2 <= groups; g += 2, p += 8, o += 6) DecodeTwoGroups(p, o);
  if (g < groups) {
    DecodeGroup(p, o);
    o += 3;
  }
  // Every byte of the whole groups was written above; the zero bytes after them make the
  // output usable as a text.
  std::memset(o, 0, 4);
  return count;
}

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
