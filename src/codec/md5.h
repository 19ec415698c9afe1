// src/codec/md5.h -- MD5 (RFC 1321) and HMAC-MD5 (RFC 2104) for the CRAM-MD5 and APOP answers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zov {

struct Md5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];  // message length in bits, low word first
  unsigned char buffer[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, std::size_t len);
// Writes the digest and clears the whole context to zero.
void Md5Final(unsigned char digest[16], Md5Context* ctx);
void HmacMd5(const void* msg, int msgLen, const void* key, int keyLen, unsigned char digest[16]);
// 32 lower-case hexadecimal digits and a NUL.
void HexDigest(const unsigned char digest[16], char out[33]);
// HMAC-MD5 of text (up to its first CR, if any) keyed with key; the text is left unchanged.
int HmacMd5Text(char* text, const char* key, unsigned char digest[16]);

}  // namespace zov
