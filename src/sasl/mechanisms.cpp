// src/sasl/mechanisms.cpp -- the mechanism table, the choice of mechanism, and the step
// functions of PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and OAUTHBEARER (SCRAM-SHA-256 is in scram.cpp).
#include "sasl/sasl.h"

#include <cstring>

#include "codec/md5.h"
#include "codec/sha256.h"
#include "codec/text.h"
#include "frame/channel.h"
#include "sasl/scram.h"
#include "sasl/writer.h"
#include "zovml.h"

namespace zov::sasl {
namespace {

constexpr int kUserChars = 64;
constexpr int kPasswordChars = 64;
constexpr int kHostChars = 256;

// PLAIN: authorization and authentication identity are both the user (RFC 4616).
int PlainStep(SaslRecord& x, const Credentials& c, const char*, int, MessageWriter& w, bool* secret) {
  if (x.Round != 0) return kNothingMore;
  w.Text(c.user, kUserChars);
  w.Byte('\0');
  w.Text(c.user, kUserChars);
  w.Byte('\0');
  w.Text(c.password, kPasswordChars);
  *secret = true;
  return 0;
}

// LOGIN: the server's prompts are not looked at; the user name, then the password.
int LoginStep(SaslRecord& x, const Credentials& c, const char*, int, MessageWriter& w, bool* secret) {
  if (x.Round == 0) {
    w.Text(c.user, kUserChars);
  } else if (x.Round == 1) {
    w.Text(c.password, kPasswordChars);
    *secret = true;
  } else {
    return kNothingMore;
  }
  return 0;
}

// CRAM-MD5: "user hexdigest", the HMAC-MD5 of the challenge (up to its first CR) keyed with
// the password. The digest is no secret.
int CramStep(SaslRecord& x, const Credentials& c, const char* challenge, int length,
             MessageWriter& w, bool*) {
  if (x.Round != 0) return kNothingMore;
  int n = 0;
  while (challenge != nullptr && n < length && challenge[n] != '\r') ++n;
  int keyLength = 0;
  while (c.password != nullptr && keyLength < kPasswordChars && c.password[keyLength] != '\0') ++keyLength;
  unsigned char digest[16];
  HmacMd5(challenge, n, c.password, keyLength, digest);
  char hex[33];
  HexDigest(digest, hex);
  w.Text(c.user, kUserChars);
  w.Byte(' ');
  w.Text(hex);
  return 0;
}

// XOAUTH2 and OAUTHBEARER: the token goes in the first message. A challenge is the server's
// error report; it is answered with an empty message and the final reply decides.
int OAuthAnswer(SaslRecord& x) { return x.Round == 1 ? 0 : kNothingMore; }

int XOAuth2Step(SaslRecord& x, const Credentials& c, const char*, int, MessageWriter& w, bool* secret) {
  if (x.Round != 0) return OAuthAnswer(x);
  w.Text("user=");
  w.Text(c.user, kUserChars);
  w.Text("\x01" "auth=Bearer ");
  w.Text(c.token, kTokenChars);
  w.Text("\x01\x01");
  *secret = true;
  return 0;
}

int OAuthBearerStep(SaslRecord& x, const Credentials& c, const char*, int, MessageWriter& w,
                    bool* secret) {
  if (x.Round != 0) return OAuthAnswer(x);
  w.Text("n,a=");
  w.SaslName(c.user, kUserChars);
  w.Text(",\x01" "host=");
  w.Text(c.host, kHostChars);
  w.Text("\x01" "port=");
  w.Number(c.port);
  w.Text("\x01" "auth=Bearer ");
  w.Text(c.token, kTokenChars);
  w.Text("\x01\x01");
  *secret = true;
  return 0;
}

using StepFn = int (*)(SaslRecord&, const Credentials&, const char*, int, MessageWriter&, bool*);

struct MechanismEntry {
  const char* name;
  StepFn step;
};

// Indexed by Mechanism.
constexpr MechanismEntry kMechanisms[] = {
    {"", nullptr},
    {"CRAM-MD5", &CramStep},
    {"LOGIN", &LoginStep},
    {"PLAIN", &PlainStep},
    {"SCRAM-SHA-256", &ScramStep},
    {"XOAUTH2", &XOAuth2Step},
    {"OAUTHBEARER", &OAuthBearerStep},
};
constexpr int kMechanismCount = static_cast<int>(sizeof kMechanisms / sizeof kMechanisms[0]);

// The name as a whole word of the offer: after a blank or '=', before a blank, a line end or
// the end (so SCRAM-SHA-256-PLUS does not count as SCRAM-SHA-256).
bool OffersWord(const char* offer, const char* name) {
  const int n = TextLength(name);
  for (const char* p = FindTextNoCase(offer, name); p != nullptr; p = FindTextNoCase(p + 1, name)) {
    const bool before = p != offer && (p[-1] == ' ' || p[-1] == '=');
    const char after = p[n];
    if (before && (after == '\0' || after == ' ' || after == '\r' || after == '\n')) return true;
  }
  return false;
}

}  // namespace

const char* MechanismName(int mechanism) {
  if (mechanism <= 0 || mechanism >= kMechanismCount) return "";
  return kMechanisms[mechanism].name;
}

int ChooseMechanism(const char* offer, std::uint8_t mask, bool haveToken) {
  if (offer == nullptr) return kNoMechanism;
  if (haveToken) {
    // A token is no password: the password mechanisms are never tried with one.
    if ((mask & kAllowOAuthBearer) && OffersWord(offer, "OAUTHBEARER")) return kOAuthBearer;
    if ((mask & kAllowXOAuth2) && OffersWord(offer, "XOAUTH2")) return kXOAuth2;
    return kNoMechanism;
  }
  if ((mask & kAllowScram) && OffersWord(offer, "SCRAM-SHA-256")) return kScramSha256;
  if ((mask & kAllowCramMd5) && FindTextNoCase(offer, " CRAM-MD5") != nullptr) return kCramMd5;
  if ((mask & kAllowLogin) &&
      (FindTextNoCase(offer, " LOGIN") != nullptr || FindTextNoCase(offer, "=LOGIN") != nullptr))
    return kLogin;
  if ((mask & kAllowPlain) && FindTextNoCase(offer, " PLAIN") != nullptr) return kPlain;
  return kNoMechanism;
}

void Begin(SaslRecord& x, int mechanism) {
  End(x);
  x.Mechanism = static_cast<std::uint8_t>(mechanism);
}

void End(SaslRecord& x) { WipeBytes(&x, sizeof x); }

int Step(SaslRecord& x, const Credentials& c, const char* challenge, int length, char* out,
         int room, bool* secret) {
  *secret = false;
  if (x.Mechanism == kNoMechanism || x.Mechanism >= kMechanismCount) return kNothingMore;
  MessageWriter w(out, room);
  const int rc = kMechanisms[x.Mechanism].step(x, c, challenge, length, w, secret);
  if (rc < 0) return rc;
  if (!w.ok()) {
    WipeBytes(out, static_cast<std::size_t>(room));
    return ZOV_RESPONSE_OVERFLOW;
  }
  if (x.Round < 255) ++x.Round;
  return w.used();
}

int Complete(const SaslRecord& x) {
  if (x.Mechanism == kScramSha256) return x.Proven != 0 ? 1 : 0;
  return 1;
}

int DecodeBase64Strict(const char* text, int length, unsigned char* out, int room) {
  if (length < 0 || length % 4 != 0) return -1;
  int used = 0;
  for (int i = 0; i < length; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = text[i + k];
      if (ch >= 'A' && ch <= 'Z') v[k] = ch - 'A';
      else if (ch >= 'a' && ch <= 'z') v[k] = ch - 'a' + 26;
      else if (ch >= '0' && ch <= '9') v[k] = ch - '0' + 52;
      else if (ch == '+') v[k] = 62;
      else if (ch == '/') v[k] = 63;
      else if (ch == '=' && k >= 2 && i + 4 == length) { v[k] = 0; ++pad; continue; }
      else return -1;
      if (pad > 0) return -1;  // a character after padding
    }
    // The bits that padding leaves over must be zero: one text per byte string.
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) return -1;
    const int bytes = 3 - pad;
    if (used + bytes > room) return -1;
    const unsigned word = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out[used++] = static_cast<unsigned char>(word >> 16);
    if (bytes > 1) out[used++] = static_cast<unsigned char>(word >> 8);
    if (bytes > 2) out[used++] = static_cast<unsigned char>(word);
  }
  return used;
}

}  // namespace zov::sasl
