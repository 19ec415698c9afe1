// src/codec/sha256_cng.cpp -- the SHA-256 family through Windows CNG (bcrypt.dll, a system
// DLL), used by the Windows DLL.
#include "codec/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

namespace zov {
namespace {

// Computes SHA-256, HMAC and PBKDF2 through CNG. Plain hashing and HMAC share one routine, which
// opens a provider, feeds the pieces in order and finishes the digest; PBKDF2 makes its own single
// library call. Each step runs only if the one before succeeded, and handles are released on
// success and failure alike.
bool Ok(NTSTATUS st) { return st >= 0; }

// Hash (flags 0) or HMAC (BCRYPT_ALG_HANDLE_HMAC_FLAG) over pieces; key only for HMAC.
int Digest(ULONG flags, const void* key, std::size_t keySize, const ByteSpan* pieces, int count,
           unsigned char out[kSha256Size]) {
  // Null marks a handle as not opened, which the cleanup below relies on.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  static unsigned char kNoKey[1] = {0};
  bool ok = Ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, flags));
  if (ok) {
    PUCHAR k = nullptr;
    ULONG kn = 0;
    if (flags != 0) {
      // An empty key still gets a non-null pointer, with length 0. The array is not const because
      // PUCHAR points to writable bytes.
      k = keySize > 0 ? static_cast<PUCHAR>(const_cast<void*>(key)) : kNoKey;
      kn = static_cast<ULONG>(keySize);
    }
    // With no buffer passed for the hash object, CNG allocates it, and BCryptDestroyHash frees it.
    ok = Ok(BCryptCreateHash(alg, &hash, nullptr, 0, k, kn, 0));
  }
  for (int i = 0; ok && i < count; ++i) {
    // An empty piece adds nothing to the digest, so its data pointer is not looked at.
    if (pieces[i].size > 0)
      ok = Ok(BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(pieces[i].data)),
                             static_cast<ULONG>(pieces[i].size), 0));
  }
  ok = ok && Ok(BCryptFinishHash(hash, out, kSha256Size, 0));
  // The hash goes before the provider it was created from.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) std::memset(out, 0, kSha256Size);
  return ok ? 1 : 0;
}

}  // namespace

void WipeBytes(void* area, std::size_t size) {
  // A plain memset of a buffer that is not read again may be dropped by the compiler.
  if (area != nullptr && size > 0) SecureZeroMemory(area, size);
}

int Sha256(const void* data, std::size_t size, unsigned char out[kSha256Size]) {
  const ByteSpan piece{data, size};
  return Digest(0, nullptr, 0, &piece, 1, out);
}

int HmacSha256(const void* key, std::size_t keySize, const ByteSpan* pieces, int count,
               unsigned char out[kSha256Size]) {
  // The flag does two jobs: it opens the provider for HMAC and, being nonzero, makes Digest use
  // the key.
  return Digest(BCRYPT_ALG_HANDLE_HMAC_FLAG, key, keySize, pieces, count, out);
}

int Pbkdf2Sha256(const void* password, std::size_t passwordSize, const void* salt,
                 std::size_t saltSize, std::uint32_t iterations, unsigned char out[kSha256Size]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  static unsigned char kEmpty[1] = {0};
  // An iteration count of 0 is refused before a provider is opened; alg stays null and out is
  // cleared.
  bool ok = iterations >= 1 &&
            Ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                           BCRYPT_ALG_HANDLE_HMAC_FLAG));
  ok = ok && Ok(BCryptDeriveKeyPBKDF2(
                 alg, passwordSize > 0 ? static_cast<PUCHAR>(const_cast<void*>(password)) : kEmpty,
                 static_cast<ULONG>(passwordSize),
                 saltSize > 0 ? static_cast<PUCHAR>(const_cast<void*>(salt)) : kEmpty,
                 static_cast<ULONG>(saltSize), iterations, out, kSha256Size, 0));
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) std::memset(out, 0, kSha256Size);
  return ok ? 1 : 0;
}

}  // namespace zov
