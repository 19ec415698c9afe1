// src/sasl/scram.cpp -- SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding.
//
//   client-first  n,,n=<user>,r=<client nonce>
//   server-first  r=<client nonce + server nonce>,s=<salt>,i=<iterations>[,...]
//   client-final  c=biws,r=<nonce>,p=<proof>
//   server-final  v=<server signature>
// The proof and the expected signature come from PBKDF2 over the password; only the expected
// signature is kept between the steps (every key is wiped once used). A server message that
// does not follow the grammar, changes the client nonce, asks for 0 or more than 100,000
// iterations, or fails to show the right signature ends the exchange with -128 and no
// further message.
#include <cstring>

#include "codec/base64.h"
#include "codec/sha256.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "sasl/scram.h"
#include "zovml.h"

namespace zov::sasl {
namespace {

constexpr int kNonceBytes = 24;  // 32 characters of Base64
constexpr int kUserChars = 64;
constexpr int kPasswordChars = 64;
constexpr int kSaltRoom = 6200;  // a salt as long as an 8 KiB challenge allows

int TextWithin(const char* t, int limit) {
  int n = 0;
  while (t != nullptr && n < limit && t[n] != '\0') ++n;
  return n;
}

// client-first-message-bare: "n=" user ",r=" nonce.
void WriteBare(MessageWriter& w, const Credentials& c, const char* nonce) {
  w.Text("n=");
  w.SaslName(c.user, kUserChars);
  w.Text(",r=");
  w.Text(nonce);
}

int FormClientFirst(SaslRecord& x, const Credentials& c, const char* nonce, MessageWriter& w) {
  const int n = TextWithin(nonce, static_cast<int>(sizeof x.Nonce) - 1);
  for (int i = 0; i < n; ++i) {
    if (nonce[i] <= ' ' || nonce[i] == ',' || nonce[i] > '~') return ZOV_NO_USABLE_MECHANISM;
  }
  if (n == 0) return ZOV_NO_USABLE_MECHANISM;
  std::memcpy(x.Nonce, nonce, static_cast<std::size_t>(n));
  x.Nonce[n] = '\0';
  w.Text("n,,");
  WriteBare(w, c, x.Nonce);
  return 0;
}

int ClientFirst(SaslRecord& x, const Credentials& c, MessageWriter& w) {
  unsigned char random[kNonceBytes];
  if (os::Hooks().randomBytes(random, kNonceBytes) != 0) return ZOV_NO_USABLE_MECHANISM;
  char nonce[2 * kNonceBytes];
  const int n = Base64EncodeLine(reinterpret_cast<const char*>(random), nonce, kNonceBytes);
  nonce[n] = '\0';
  WipeBytes(random, sizeof random);
  return FormClientFirst(x, c, nonce, w);
}

// The parts of a server-first message, pointing into the challenge.
struct ServerFirst {
  const char* nonce;
  int nonceLength;
  const char* salt;
  int saltLength;
  std::uint32_t iterations;
};

// "k=value" at p (within end): answers the value's length up to the next ',' or the end, or
// -1 when the attribute is not there.
int Attribute(const char* p, const char* end, char key, const char** value) {
  if (end - p < 2 || p[0] != key || p[1] != '=') return -1;
  *value = p + 2;
  const char* q = p + 2;
  while (q < end && *q != ',') ++q;
  return static_cast<int>(q - *value);
}

bool ParseServerFirst(const SaslRecord& x, const char* text, int length, ServerFirst* out) {
  const char* p = text;
  const char* const end = text + length;
  for (const char* q = text; q < end; ++q) {
    if (*q == '\0') return false;
  }
  // r=: the client nonce, then the server's part (printable, no ',').
  out->nonceLength = Attribute(p, end, 'r', &out->nonce);
  const int own = TextWithin(x.Nonce, static_cast<int>(sizeof x.Nonce));
  if (out->nonceLength <= own || std::memcmp(out->nonce, x.Nonce, static_cast<std::size_t>(own)) != 0)
    return false;
  for (int i = 0; i < out->nonceLength; ++i) {
    if (out->nonce[i] < '!' || out->nonce[i] > '~') return false;
  }
  p = out->nonce + out->nonceLength;
  if (p >= end || *p != ',') return false;
  // s=: the salt, checked as Base64 by the caller.
  out->saltLength = Attribute(p + 1, end, 's', &out->salt);
  if (out->saltLength <= 0) return false;
  p = out->salt + out->saltLength;
  if (p >= end || *p != ',') return false;
  // i=: digits only, 1 to kMaxIterations.
  const char* digits = nullptr;
  const int count = Attribute(p + 1, end, 'i', &digits);
  if (count <= 0 || count > 7) return false;
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10u + static_cast<std::uint32_t>(digits[i] - '0');
  }
  if (value == 0 || value > kMaxIterations) return false;
  out->iterations = value;
  return true;  // extensions after the count are allowed and ignored
}

// From server-first: the proof for client-final, and the signature the server must show.
int ClientFinal(SaslRecord& x, const Credentials& c, const char* challenge, int length,
                MessageWriter& w) {
  ServerFirst sf{};
  if (!ParseServerFirst(x, challenge, length, &sf)) return ZOV_SERVER_NOT_PROVEN;
  unsigned char salt[kSaltRoom];
  const int saltBytes = DecodeBase64Strict(sf.salt, sf.saltLength, salt, kSaltRoom);
  if (saltBytes <= 0) return ZOV_SERVER_NOT_PROVEN;

  // AuthMessage = client-first-bare "," server-first "," client-final-without-proof.
  char bare[3 * kUserChars + 64];
  MessageWriter b(bare, static_cast<int>(sizeof bare));
  WriteBare(b, c, x.Nonce);
  char withoutProof[16];
  std::memcpy(withoutProof, "c=biws,r=", 10);
  const ByteSpan auth[] = {{bare, static_cast<std::size_t>(b.used())}, {",", 1},
                           {challenge, static_cast<std::size_t>(length)}, {",", 1},
                           {withoutProof, 9}, {sf.nonce, static_cast<std::size_t>(sf.nonceLength)}};
  constexpr int kAuthPieces = static_cast<int>(sizeof auth / sizeof auth[0]);

  unsigned char salted[kSha256Size], clientKey[kSha256Size], storedKey[kSha256Size];
  unsigned char signature[kSha256Size], serverKey[kSha256Size];
  const ByteSpan clientText{"Client Key", 10};
  const ByteSpan serverText{"Server Key", 10};
  const int ok = b.ok() &&
      Pbkdf2Sha256(c.password, static_cast<std::size_t>(TextWithin(c.password, kPasswordChars)),
                   salt, static_cast<std::size_t>(saltBytes), sf.iterations, salted) &&
      HmacSha256(salted, kSha256Size, &clientText, 1, clientKey) &&
      Sha256(clientKey, kSha256Size, storedKey) &&
      HmacSha256(storedKey, kSha256Size, auth, kAuthPieces, signature) &&
      HmacSha256(salted, kSha256Size, &serverText, 1, serverKey) &&
      HmacSha256(serverKey, kSha256Size, auth, kAuthPieces, x.ServerSignature);
  unsigned char proof[kSha256Size];
  for (int i = 0; i < kSha256Size; ++i) proof[i] = static_cast<unsigned char>(clientKey[i] ^ signature[i]);
  char proofText[48];
  const int proofLength = Base64EncodeLine(reinterpret_cast<const char*>(proof), proofText, kSha256Size);
  WipeBytes(salted, sizeof salted);
  WipeBytes(clientKey, sizeof clientKey);
  WipeBytes(storedKey, sizeof storedKey);
  WipeBytes(signature, sizeof signature);
  WipeBytes(serverKey, sizeof serverKey);
  WipeBytes(proof, sizeof proof);
  if (!ok) return ZOV_SERVER_NOT_PROVEN;

  w.Text("c=biws,r=");
  w.Bytes(sf.nonce, sf.nonceLength);
  w.Text(",p=");
  w.Bytes(proofText, proofLength);
  return 0;
}

// server-final: "v=" and the signature; anything else (an "e=" error among them) fails.
int CheckServerFinal(SaslRecord& x, const char* challenge, int length) {
  const char* value = nullptr;
  const int n = Attribute(challenge, challenge + length, 'v', &value);
  unsigned char shown[kSha256Size + 4];
  if (n <= 0 || value + n != challenge + length ||
      DecodeBase64Strict(value, n, shown, static_cast<int>(sizeof shown)) != kSha256Size)
    return ZOV_SERVER_NOT_PROVEN;
  unsigned diff = 0;
  for (int i = 0; i < kSha256Size; ++i) diff |= static_cast<unsigned>(shown[i] ^ x.ServerSignature[i]);
  if (diff != 0) return ZOV_SERVER_NOT_PROVEN;
  x.Proven = 1;
  return 0;
}

}  // namespace

int ScramStep(SaslRecord& x, const Credentials& c, const char* challenge, int length,
              MessageWriter& w, bool*) {
  switch (x.Round) {
    case 0: return ClientFirst(x, c, w);
    case 1: return ClientFinal(x, c, challenge, length, w);
    case 2: return CheckServerFinal(x, challenge, length);  // then an empty message
    default: return kNothingMore;
  }
}

int ScramClientFirst(SaslRecord& x, const Credentials& c, const char* nonce, char* out, int room) {
  MessageWriter w(out, room);
  const int rc = FormClientFirst(x, c, nonce, w);
  if (rc < 0) return rc;
  if (!w.ok()) return ZOV_RESPONSE_OVERFLOW;
  x.Round = 1;
  return w.used();
}

}  // namespace zov::sasl
