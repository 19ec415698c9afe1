// src/codec/sha256.h -- SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (FIPS 180-4, RFC 2104,
// RFC 8018) for SCRAM-SHA-256 logins.
//
// The primitives come from the platform's own cryptography: OpenSSL's libcrypto on Linux
// (sha256_openssl.cpp) and Windows CNG, bcrypt.dll, in the Windows DLL (sha256_cng.cpp); the
// build compiles one of the two. Every call answers 1 when the digest was written and 0 when
// the underlying library refused (out is then cleared).
#pragma once
#include <cstddef>
#include <cstdint>

namespace zov {

constexpr int kSha256Size = 32;

// One piece of a message that is hashed as the concatenation of its pieces, so a caller never
// has to join long texts first.
struct ByteSpan {
  const void* data;
  std::size_t size;
};

int Sha256(const void* data, std::size_t size, unsigned char out[kSha256Size]);
// HMAC over the concatenation of `count` pieces.
int HmacSha256(const void* key, std::size_t keySize, const ByteSpan* pieces, int count,
               unsigned char out[kSha256Size]);
// PBKDF2 with HMAC-SHA-256, one block of output (dkLen = 32), `iterations` at least 1.
int Pbkdf2Sha256(const void* password, std::size_t passwordSize, const void* salt,
                 std::size_t saltSize, std::uint32_t iterations, unsigned char out[kSha256Size]);

// Clears memory in a way the compiler keeps (keys and passwords on the stack).
void WipeBytes(void* area, std::size_t size);

}  // namespace zov
