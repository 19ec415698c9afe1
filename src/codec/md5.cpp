// src/codec/md5.cpp -- MD5 (RFC 1321) and HMAC-MD5 (RFC 2104, block size 64), with the hex
// digest text. Contexts and pads live on the caller's stack.
#include "codec/md5.h"

#include <cstring>

namespace zov {

namespace {

// s must be 1 to 31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Bitwise choice: where a bit of x is 1 the bit of y is taken, elsewhere that of z.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
// The same choice with z as the selector between x and y.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row per round of 16 steps; the column is the step number modulo 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Md5Transform(std::uint32_t state[4], const unsigned char block[64]) {
  std::uint32_t x[16];
  // MD5 words are little-endian. Joining them byte by byte gives the same value on any host: 01 02
  // 03 04 becomes 0x04030201.
  for (int i = 0; i < 16; ++i)
    x[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
           (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    std::uint32_t f;
    int k;
    switch (round) {
      case 0: f = F(b, c, d); k = i; break;
      // The multipliers 5, 3 and 7 are odd, so each round visits all 16 words once in a different
      // order; steps 16 and 17 take words 1 and 6.
      case 1: f = G(b, c, d); k = (5 * i + 1) % 16; break;
      case 2: f = H(b, c, d); k = (3 * i + 5) % 16; break;
      default: f = I(b, c, d); k = (7 * i) % 16; break;
    }
    // The old d is saved first because the new b is built from the old a, b, c and d, and the old
    // d then becomes a.
    const std::uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + x[k] + kT[i], kShift[round][i % 4]);
    a = t;
  }
  // The block's result is added to the state it started from, which chains the blocks together.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

}  // namespace

void Md5Init(Md5Context* ctx) {
  if (ctx == nullptr) return;
  // The two words form one 64-bit message length in bits, low word first.
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void Md5Update(Md5Context* ctx, const void* data, std::size_t len) {
  if (ctx == nullptr || (data == nullptr && len != 0)) return;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  std::size_t index = (ctx->count[0] >> 3) & 0x3F;
  const std::uint64_t bits = std::uint64_t{len} << 3;
  const std::uint32_t lowBefore = ctx->count[0];
  ctx->count[0] += static_cast<std::uint32_t>(bits);
  // An unsigned sum that wrapped is smaller than before, which signals the carry into the high
  // word.
  if (ctx->count[0] < lowBefore) ++ctx->count[1];
  ctx->count[1] += static_cast<std::uint32_t>(bits >> 32);

  const std::size_t partLen = 64 - index;
  std::size_t i = 0;
  // With 60 bytes buffered and 70 arriving, 4 complete the buffer, 64 are hashed straight from the
  // input and the last 2 are kept for the next call.
  if (len >= partLen) {
    std::memcpy(&ctx->buffer[index], in, partLen);
    Md5Transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < len; i += 64) Md5Transform(ctx->state, &in[i]);
    index = 0;
  }
  // Skipped when nothing is left, so a null data pointer with length 0 never reaches memcpy.
  if (len > i) std::memcpy(&ctx->buffer[index], &in[i], len - i);
}

void Md5Final(unsigned char digest[16], Md5Context* ctx) {
  if (ctx == nullptr) return;
  unsigned char bits[8];
  // Taken before the padding goes in, because Md5Update would add the padding to the count.
  for (int i = 0; i < 4; ++i) {
    bits[i] = static_cast<unsigned char>(ctx->count[0] >> (8 * i));
    bits[4 + i] = static_cast<unsigned char>(ctx->count[1] >> (8 * i));
  }
  static constexpr unsigned char kPadding[64] = {0x80};
  const std::size_t index = (ctx->count[0] >> 3) & 0x3F;
  // Pads to 56 bytes modulo 64, leaving 8 for the length. At least one byte is always added: index
  // 3 gets 53, index 56 gets 64.
  const std::size_t padLen = (index < 56) ? (56 - index) : (120 - index);
  Md5Update(ctx, kPadding, padLen);
  Md5Update(ctx, bits, 8);
  if (digest != nullptr)
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
  std::memset(ctx, 0, sizeof *ctx);
}

void HmacMd5(const void* msg, int msgLen, const void* key, int keyLen, unsigned char digest[16]) {
  if (digest == nullptr) return;
  if (msg == nullptr || msgLen < 0) msgLen = 0;
  if (key == nullptr || keyLen < 0) keyLen = 0;

  unsigned char keyDigest[16];
  const unsigned char* k = static_cast<const unsigned char*>(key);
  // A key of exactly 64 bytes is used as it is; only longer ones are replaced by their 16-byte
  // digest.
  if (keyLen > 64) {
    Md5Context kc;
    Md5Init(&kc);
    Md5Update(&kc, key, static_cast<std::size_t>(keyLen));
    Md5Final(keyDigest, &kc);
    k = keyDigest;
    keyLen = 16;
  }
  unsigned char ipad[64] = {};
  unsigned char opad[64] = {};
  if (keyLen > 0) {
    std::memcpy(ipad, k, static_cast<std::size_t>(keyLen));
    std::memcpy(opad, k, static_cast<std::size_t>(keyLen));
  }
  // Runs over all 64 bytes, so the zeros after a short key are mixed in too, as HMAC requires.
  for (int i = 0; i < 64; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }

  unsigned char inner[16];
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, ipad, 64);
  Md5Update(&ctx, msg, static_cast<std::size_t>(msgLen));
  Md5Final(inner, &ctx);

  // Md5Final cleared the context, so it has to be set up again for the outer hash.
  Md5Init(&ctx);
  Md5Update(&ctx, opad, 64);
  Md5Update(&ctx, inner, 16);
  Md5Final(digest, &ctx);

  std::memset(ipad, 0, sizeof ipad);
  std::memset(opad, 0, sizeof opad);
  std::memset(keyDigest, 0, sizeof keyDigest);
}

// Writes 33 bytes, high half of each byte first, so 0x3f gives "3f". The digits are lower case, as
// CRAM-MD5 and APOP expect.
void HexDigest(const unsigned char digest[16], char out[33]) {
  if (digest == nullptr || out == nullptr) return;
  static constexpr char kLowerHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kLowerHex[digest[i] >> 4];
    out[2 * i + 1] = kLowerHex[digest[i] & 15];
  }
  out[32] = '\0';
}

// The key ends at its NUL, and a null text or key counts as empty. The result is 1 in every case,
// so it does not show whether a digest was written.
int HmacMd5Text(char* text, const char* key, unsigned char digest[16]) {
  // The message ends at the first CR (a challenge line's CR LF is not part of it); the text
  // itself is only read.
  int msgLen = 0;
  if (text != nullptr)
    while (text[msgLen] != '\0' && text[msgLen] != '\r') ++msgLen;
  const int keyLen = key ? static_cast<int>(std::strlen(key)) : 0;
  HmacMd5(text, msgLen, key, keyLen, digest);
  return 1;
}

}  // namespace zov
