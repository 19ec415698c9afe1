// src/codec/sha256_openssl.cpp -- the SHA-256 family through OpenSSL's libcrypto (Linux).
// libcrypto is linked privately: none of its symbols leave the shared library.
#include "codec/sha256.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/crypto.h>

#include <cstring>

namespace zov {

// Computes SHA-256, HMAC and PBKDF2 through libcrypto and wipes memory with its cleanse call.
// Plain hashing and PBKDF2 are one library call each, while HMAC sets up a context, feeds it the
// pieces in order and then finishes. In all three a failure zeroes the output, so callers must
// test the answer and not the bytes.
void WipeBytes(void* area, std::size_t size) {
  if (area != nullptr && size > 0) OPENSSL_cleanse(area, size);
}

int Sha256(const void* data, std::size_t size, unsigned char out[kSha256Size]) {
  unsigned int n = 0;
  if (EVP_Digest(data, size, out, &n, EVP_sha256(), nullptr) == 1 && n == kSha256Size) return 1;
  std::memset(out, 0, kSha256Size);
  return 0;
}

int HmacSha256(const void* key, std::size_t keySize, const ByteSpan* pieces, int count,
               unsigned char out[kSha256Size]) {
  int ok = 0;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // A failed fetch leaves ctx null too, so the one test of ctx below covers both steps.
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // The length 0 tells OpenSSL to measure the name itself; digest must live until EVP_MAC_init has
  // read it.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kNoKey[1] = {0};
  const auto* k = keySize > 0 ? static_cast<const unsigned char*>(key) : kNoKey;
  if (ctx != nullptr && EVP_MAC_init(ctx, k, keySize, params) == 1) {
    ok = 1;
    for (int i = 0; i < count && ok; ++i) {
      if (pieces[i].size > 0)
        ok = EVP_MAC_update(ctx, static_cast<const unsigned char*>(pieces[i].data), pieces[i].size);
    }
    std::size_t n = 0;
    // Finishing is skipped after a failed update, and a digest of any other length counts as
    // failure.
    ok = ok && EVP_MAC_final(ctx, out, &n, kSha256Size) == 1 && n == kSha256Size;
  }
  // Both free calls accept null, so they run whichever step failed.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) std::memset(out, 0, kSha256Size);
  return ok ? 1 : 0;
}

int Pbkdf2Sha256(const void* password, std::size_t passwordSize, const void* salt,
                 std::size_t saltSize, std::uint32_t iterations, unsigned char out[kSha256Size]) {
  // PKCS5_PBKDF2_HMAC takes the count as an int, so 0x80000000 would turn negative; such counts
  // are refused before the call.
  if (iterations >= 1 && iterations <= 0x7fffffffu &&
      PKCS5_PBKDF2_HMAC(static_cast<const char*>(password), static_cast<int>(passwordSize),
                        static_cast<const unsigned char*>(salt), static_cast<int>(saltSize),
                        static_cast<int>(iterations), EVP_sha256(), kSha256Size, out) == 1)
    return 1;
  std::memset(out, 0, kSha256Size);
  return 0;
}

}  // namespace zov
