// The SASL engine without a connection: the published exchanges (RFC 7677, RFC 2195), the
// exact messages of every mechanism, SCRAM's refusals of bad server messages, the choice of
// mechanism, and the SHA-256 family of the platform's cryptography (libcrypto or CNG).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/sha256.h"
#include "frame/channel.h"
#include "platform/platform.h"
#include "sasl/sasl.h"
#include "zovml.h"

namespace {

using zov::SaslRecord;
namespace sasl = zov::sasl;

std::string Hex(const unsigned char* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

sasl::Credentials Creds(const char* user, const char* password, const char* token = "",
                        const char* host = "mail.example.org", std::uint16_t port = 587) {
  return sasl::Credentials{user, password, token, host, port};
}

// One step: the message as a string, or "<code>" for a negative answer.
std::string StepText(SaslRecord& x, const sasl::Credentials& c, const std::string& challenge,
                     bool* secret = nullptr) {
  char out[sasl::kMessageRoom];
  bool s = false;
  const int n = sasl::Step(x, c, challenge.data(), static_cast<int>(challenge.size()), out,
                           static_cast<int>(sizeof out), &s);
  if (secret != nullptr) *secret = s;
  if (n < 0) return "<" + std::to_string(n) + ">";
  return std::string(out, static_cast<std::size_t>(n));
}

// ---- The platform's SHA-256 family against published vectors ----

TEST(Crypto, Sha256HmacAndPbkdf2Vectors) {
  unsigned char out[zov::kSha256Size];
  ASSERT_EQ(zov::Sha256("abc", 3, out), 1);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // RFC 4231 test case 2, the message given in two pieces.
  const zov::ByteSpan pieces[] = {{"what do ya want ", 16}, {"for nothing?", 12}};
  ASSERT_EQ(zov::HmacSha256("Jefe", 4, pieces, 2, out), 1);
  EXPECT_EQ(Hex(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid HMAC key (RFC 4231 has none; this is HMAC-SHA-256("", "")).
  ASSERT_EQ(zov::HmacSha256("", 0, nullptr, 0, out), 1);
  EXPECT_EQ(Hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");

  // RFC 7914 11: PBKDF2-HMAC-SHA256, the first 32 bytes of each.
  ASSERT_EQ(zov::Pbkdf2Sha256("passwd", 6, "salt", 4, 1, out), 1);
  EXPECT_EQ(Hex(out, 32), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  ASSERT_EQ(zov::Pbkdf2Sha256("Password", 8, "NaCl", 4, 80000, out), 1);
  EXPECT_EQ(Hex(out, 32), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
  EXPECT_EQ(zov::Pbkdf2Sha256("p", 1, "s", 1, 0, out), 0);  // no iterations: refused
}

// ---- SCRAM-SHA-256 ----

constexpr char kRfcNonce[] = "rOprNGfwEbeRWgbNEkqO";
constexpr char kRfcServerFirst[] =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
constexpr char kRfcClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr char kRfcServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// RFC 7677 3: the client's first message with the example's nonce, then the exchange.
void StartRfcExchange(SaslRecord& x, const sasl::Credentials& c) {
  sasl::Begin(x, sasl::kScramSha256);
  char out[256];
  const int n = sasl::ScramClientFirst(x, c, kRfcNonce, out, static_cast<int>(sizeof out));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
}

TEST(Scram, Rfc7677ExampleExchange) {
  SaslRecord x{};
  const auto c = Creds("user", "pencil");
  StartRfcExchange(x, c);
  bool secret = true;
  EXPECT_EQ(StepText(x, c, kRfcServerFirst, &secret), kRfcClientFinal);
  EXPECT_FALSE(secret);  // the proof cannot be replayed: it may be traced
  EXPECT_EQ(sasl::Complete(x), 0);  // no success before the server has proved itself
  EXPECT_EQ(StepText(x, c, kRfcServerFinal), "");
  EXPECT_EQ(sasl::Complete(x), 1);
  EXPECT_EQ(StepText(x, c, "more"), "<" + std::to_string(sasl::kNothingMore) + ">");
}

TEST(Scram, WrongOrMissingServerSignatureIsRefused) {
  const std::string notProven = "<" + std::to_string(ZOV_SERVER_NOT_PROVEN) + ">";
  const char* finals[] = {
      "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl96G4=",  // one bit off
      "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=",  // the same bytes, not canonical
      "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4",   // not Base64 (no padding)
      "v=AAAA",                                           // too short
      "e=invalid-proof",                                  // the server's own error
      "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=,x=1",
      "",
  };
  for (const char* final : finals) {
    SCOPED_TRACE(final);
    SaslRecord x{};
    const auto c = Creds("user", "pencil");
    StartRfcExchange(x, c);
    ASSERT_EQ(StepText(x, c, kRfcServerFirst), kRfcClientFinal);
    EXPECT_EQ(StepText(x, c, final), notProven);
    EXPECT_EQ(sasl::Complete(x), 0);
  }
  // The right signature for another password does not pass either.
  SaslRecord x{};
  const auto other = Creds("user", "pencil2");
  StartRfcExchange(x, other);
  ASSERT_NE(StepText(x, other, kRfcServerFirst), kRfcClientFinal);
  EXPECT_EQ(StepText(x, other, kRfcServerFinal), notProven);
}

TEST(Scram, BadServerFirstMessagesAreRefused) {
  const std::string notProven = "<" + std::to_string(ZOV_SERVER_NOT_PROVEN) + ">";
  const std::string salt = ",s=W22ZaJ0SNY7soEsUEjb6gQ==";
  const std::string nonce = "r=rOprNGfwEbeRWgbNEkqOsrv";
  struct Case { const char* what; std::string text; bool good; };
  const Case cases[] = {
      {"the example", kRfcServerFirst, true},
      {"extension after the count", nonce + salt + ",i=4096,x=ext", true},
      {"largest count", nonce + salt + ",i=100000", true},
      {"another client nonce", "r=XOprNGfwEbeRWgbNEkqOsrv" + salt + ",i=4096", false},
      {"nonce without the server's part", "r=rOprNGfwEbeRWgbNEkqO" + salt + ",i=4096", false},
      {"client nonce cut", "r=rOprNGfwEbeRWg" + salt + ",i=4096", false},
      {"count 0", nonce + salt + ",i=0", false},
      {"count above 100,000", nonce + salt + ",i=100001", false},
      {"count huge", nonce + salt + ",i=99999999999", false},
      {"count not a number", nonce + salt + ",i=4k", false},
      {"count missing", nonce + salt, false},
      {"salt not Base64", nonce + ",s=W22Z*J0SNY7soEsUEjb6gQ==,i=4096", false},
      {"salt with bad padding", nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096", false},
      {"salt empty", nonce + ",s=,i=4096", false},
      {"attributes out of order", "s=W22ZaJ0SNY7soEsUEjb6gQ==," + nonce.substr(0) + ",i=4096", false},
      {"mandatory extension", "m=ext," + nonce + salt + ",i=4096", false},
      {"server error", "e=other-error", false},
      {"NUL inside", std::string("r=rOprNGfwEbeRWgbNEkqOs\0rv", 26) + salt + ",i=4096", false},
      {"empty", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SaslRecord x{};
    const auto c = Creds("user", "pencil");
    StartRfcExchange(x, c);
    const std::string answer = StepText(x, c, k.text);
    if (k.good) {
      EXPECT_EQ(answer.rfind("c=biws,r=rOprNGfwEbeRWgbNEkqO", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, notProven);
    }
  }
}

TEST(Scram, UserNameIsEscapedAndTheNonceIsFreshAndRandom) {
  SaslRecord x{};
  const auto c = Creds("a,b=c", "pw");
  sasl::Begin(x, sasl::kScramSha256);
  const std::string first = StepText(x, c, "");
  ASSERT_EQ(first.rfind("n,,n=a=2Cb=3Dc,r=", 0), 0u) << first;
  const std::string nonce = first.substr(std::strlen("n,,n=a=2Cb=3Dc,r="));
  EXPECT_GE(nonce.size(), 24u);  // at least 18 random bytes as Base64
  EXPECT_EQ(nonce.find(','), std::string::npos);

  sasl::Begin(x, sasl::kScramSha256);
  EXPECT_NE(StepText(x, c, ""), first);  // a new exchange, a new nonce

  // Without the system's generator there is no SCRAM login.
  zov::os::Hooks().randomBytes = [](void*, int) { return -1; };
  sasl::Begin(x, sasl::kScramSha256);
  EXPECT_EQ(StepText(x, c, ""), "<" + std::to_string(ZOV_NO_USABLE_MECHANISM) + ">");
  zov::os::Hooks() = zov::os::Defaults();
}

// ---- The other mechanisms: exact messages, what is secret, where they end ----

TEST(Mechanisms, MessagesAreExact) {
  const auto c = Creds("alice", "secret1", "ya29.tok", "smtp.example.org", 465);
  const std::string more = "<" + std::to_string(sasl::kNothingMore) + ">";
  struct Case {
    int mechanism;
    std::vector<std::string> challenges;
    std::vector<std::string> messages;
    std::vector<bool> secret;
  };
  const Case cases[] = {
      {sasl::kPlain, {"", "x"}, {std::string("alice\0alice\0secret1", 19), more}, {true, false}},
      {sasl::kLogin, {"Username:", "Password:", "x"}, {"alice", "secret1", more}, {false, true, false}},
      {sasl::kXOAuth2, {"", "{\"status\":\"401\"}", "x"},
       {"user=alice\x01" "auth=Bearer ya29.tok\x01\x01", "", more}, {true, false, false}},
      {sasl::kOAuthBearer, {"", "{\"status\":\"invalid_token\"}", "x"},
       {"n,a=alice,\x01host=smtp.example.org\x01port=465\x01" "auth=Bearer ya29.tok\x01\x01", "", more},
       {true, false, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(sasl::MechanismName(k.mechanism));
    SaslRecord x{};
    sasl::Begin(x, k.mechanism);
    for (std::size_t i = 0; i < k.challenges.size(); ++i) {
      bool secret = false;
      EXPECT_EQ(StepText(x, c, k.challenges[i], &secret), k.messages[i]) << "step " << i;
      EXPECT_EQ(secret, k.secret[i]) << "step " << i;
    }
  }
  // RFC 2195's example; the challenge ends at its CR.
  SaslRecord x{};
  sasl::Begin(x, sasl::kCramMd5);
  EXPECT_EQ(StepText(x, Creds("tim", "tanstaaftanstaaf"),
                     "<1896.697170952@postoffice.reston.mci.net>\r\nignored"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
  // OAUTHBEARER escapes the user in its a= field.
  sasl::Begin(x, sasl::kOAuthBearer);
  EXPECT_EQ(StepText(x, Creds("a,b", "", "t", "h", 1), "").substr(0, 12), "n,a=a=2Cb,\x01h");
}

TEST(Mechanisms, ChoiceFollowsTokenOrderAndMask) {
  struct Case { const char* offer; int mask; bool token; int want; };
  const Case cases[] = {
      {" PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256", 255, false, sasl::kScramSha256},
      {" PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256", 255 & ~8, false, sasl::kCramMd5},
      {" PLAIN LOGIN SCRAM-SHA-256-PLUS", 255, false, sasl::kLogin},  // channel binding: not ours
      {"=SCRAM-SHA-256\r\n", 255, false, sasl::kScramSha256},
      {" scram-sha-256 plain", 8, false, sasl::kScramSha256},
      {" PLAIN XOAUTH2 OAUTHBEARER", 255, false, sasl::kPlain},  // no token: no OAuth
      {" PLAIN XOAUTH2 OAUTHBEARER", 255, true, sasl::kOAuthBearer},
      {" PLAIN XOAUTH2 OAUTHBEARER", 255 & ~32, true, sasl::kXOAuth2},
      {" PLAIN XOAUTH2", 255, true, sasl::kXOAuth2},
      {" PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256", 255, true, sasl::kNoMechanism},  // a token is no password
      {" XOAUTH2 OAUTHBEARER", 7, true, sasl::kNoMechanism},
      {" XOAUTH2X", 255, true, sasl::kNoMechanism},
      {" GSSAPI", 255, false, sasl::kNoMechanism},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.offer);
    EXPECT_EQ(sasl::ChooseMechanism(k.offer, static_cast<std::uint8_t>(k.mask), k.token), k.want);
  }
}

TEST(Mechanisms, StrictBase64) {
  struct Case { const char* text; int want; };
  const Case cases[] = {
      {"", 0}, {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDRA==", 4},
      {"QQ=", -1}, {"QQ", -1}, {"Q===", -1}, {"QQ==QUJD", -1}, {"QU=D", -1}, {"QU JD", -1},
      {"QUJ\n", -1}, {"QUJ-", -1}, {"QR==", -1}, {"QUJ=", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    unsigned char out[16];
    EXPECT_EQ(sasl::DecodeBase64Strict(k.text, static_cast<int>(std::strlen(k.text)), out, 16), k.want);
  }
  unsigned char small[2];
  EXPECT_EQ(sasl::DecodeBase64Strict("QUJD", 4, small, 2), -1);  // does not fit: nothing overrun
}

}  // namespace
