// MD5 against the RFC 1321 test suite, HMAC-MD5 against RFC 2202, and the CRAM-MD5 (RFC 2195)
// and APOP (RFC 1939) answers formed in a channel record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/md5.h"
#include "driver/answers.h"
#include "frame/channel.h"

namespace {

// The buffer holds 32 hex digits and the terminator, which the conversion to std::string needs in
// order to find the end. The return copies the text before the local array goes away.
std::string Hex(const unsigned char d[16]) {
  char out[33];
  zov::HexDigest(d, out);
  return out;
}

std::string Md5Hex(const std::string& msg) {
  zov::Md5Context ctx;
  zov::Md5Init(&ctx);
  zov::Md5Update(&ctx, msg.data(), msg.size());
  unsigned char d[16];
  zov::Md5Final(d, &ctx);
  return Hex(d);
}

// Lengths go in explicitly, so messages and keys may hold any byte values. The message comes first
// here, while the case table below lists the key first.
std::string HmacHex(const std::string& msg, const std::string& key) {
  unsigned char d[16];
  zov::HmacMd5(msg.data(), static_cast<int>(msg.size()), key.data(), static_cast<int>(key.size()), d);
  return Hex(d);
}

TEST(Md5, Rfc1321Suite) {
  struct Case { const char* msg; const char* digest; };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character message matters for padding: 62 bytes plus the 0x80 marker and the 8-byte
  // length make 71, more than one 64-byte block, so the padding spills into a second. The 80-digit
  // message fills one block and leaves 16 bytes over.
  for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.msg), c.digest) << '"' << c.msg << '"';
}

TEST(Md5, MillionAsInUnevenPieces) {
  zov::Md5Context ctx;
  zov::Md5Init(&ctx);
  // 997 is 15 blocks of 64 plus 37 bytes, so each update starts at a different offset within a
  // block. A million bytes take 1003 full pieces and a last one of 9.
  const std::string chunk(997, 'a');
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = left < chunk.size() ? left : chunk.size();
    zov::Md5Update(&ctx, chunk.data(), n);
    left -= n;
  }
  unsigned char d[16];
  zov::Md5Final(d, &ctx);
  EXPECT_EQ(Hex(d), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, SplitAtEveryPointGivesTheSameDigest) {
  std::string msg;
  // 150 bytes make two full blocks and 22 bytes more, so the cuts fall before, on and after both
  // block boundaries.
  for (int i = 0; i < 150; ++i) msg.push_back(static_cast<char>(i * 37 + 11));
  const std::string whole = Md5Hex(msg);
  // Both ends are included: cut 0 makes the first update empty and cut 150 the second, and neither
  // may change the digest.
  for (size_t cut = 0; cut <= msg.size(); ++cut) {
    zov::Md5Context ctx;
    zov::Md5Init(&ctx);
    zov::Md5Update(&ctx, msg.data(), cut);
    zov::Md5Update(&ctx, msg.data() + cut, msg.size() - cut);
    unsigned char d[16];
    zov::Md5Final(d, &ctx);
    ASSERT_EQ(Hex(d), whole) << cut;
  }
}

TEST(Md5, FinalClearsTheWholeContext) {
  zov::Md5Context ctx;
  zov::Md5Init(&ctx);
  zov::Md5Update(&ctx, "abc", 3);
  unsigned char d[16];
  zov::Md5Final(d, &ctx);
  const zov::Md5Context zero{};
  // The comparison covers the raw bytes of the whole struct, so any state or buffered "abc" left
  // behind by Md5Final fails it.
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST(HmacMd5, Rfc2202Vectors) {
  struct Case { std::string key; std::string msg; const char* digest; };
  std::string key4;
  // The key is the bytes 0x01 to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  const Case cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacHex(c.msg, c.key), c.digest) << c.msg;
}

// MD5 works on 64-byte blocks and HMAC replaces only a key longer than one block by its digest, so
// 64 and 65 sit on either side of that limit.
TEST(HmacMd5, KeyOf65BytesIsHashedFirstAndKeyOf64IsNot) {
  std::string k64, k65;
  for (int i = 1; i <= 64; ++i) k64.push_back(static_cast<char>(i));
  k65 = k64 + static_cast<char>(65);
  // Reference values from Python's hmac module.
  EXPECT_EQ(HmacHex("challenge text", k64), "2afee433c2fda62f365a9cd5e13047d1");
  EXPECT_EQ(HmacHex("challenge text", k65), "c11c916ac217de6757f9bec7066e1e60");

  zov::Md5Context ctx;
  unsigned char kd[16];
  zov::Md5Init(&ctx);
  zov::Md5Update(&ctx, k65.data(), k65.size());
  zov::Md5Final(kd, &ctx);
  // Using the 16-byte digest of the long key as the key must give the same result as the long key
  // itself.
  EXPECT_EQ(HmacHex("challenge text", std::string(reinterpret_cast<char*>(kd), 16)),
            HmacHex("challenge text", k65));
  // Md5Final has cleared the context, so it must be initialised again before reuse.
  zov::Md5Init(&ctx);
  zov::Md5Update(&ctx, k64.data(), k64.size());
  zov::Md5Final(kd, &ctx);
  EXPECT_NE(HmacHex("challenge text", std::string(reinterpret_cast<char*>(kd), 16)),
            HmacHex("challenge text", k64));
}

TEST(HexDigest, LowerCaseHighNibbleFirst) {
  const unsigned char d[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  // 32 digits and the terminator fill indexes 0 to 32; index 33 is a guard that must keep its '#'.
  char out[34];
  std::memset(out, '#', sizeof out);
  zov::HexDigest(d, out);
  EXPECT_STREQ(out, "0123456789abcdeffedcba9876543210");
  EXPECT_EQ(out[33], '#');
}

TEST(HmacMd5Text, CutsAtCrAndLeavesTheTextAlone) {
  char withCrLf[] = "<1896.697170952@postoffice.reston.mci.net>\r\n";
  char plain[] = "<1896.697170952@postoffice.reston.mci.net>";
  unsigned char a[16], b[16];
  EXPECT_EQ(zov::HmacMd5Text(withCrLf, "tanstaaftanstaaf", a), 1);
  EXPECT_EQ(zov::HmacMd5Text(plain, "tanstaaftanstaaf", b), 1);
  EXPECT_EQ(Hex(a), "b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(Hex(a), Hex(b));
  // The CR LF must still be there, so a terminator written over the CR and left in place would
  // fail here.
  EXPECT_STREQ(withCrLf, "<1896.697170952@postoffice.reston.mci.net>\r\n");
}

class AnswerTest : public ::testing::Test {
 protected:
  std::unique_ptr<zov::ChannelRecord> ch = std::make_unique<zov::ChannelRecord>();
  // The size is passed in because an array argument decays to a pointer. The strict comparison
  // keeps room for the terminator. A failed ASSERT_LT leaves only this helper, before the copy,
  // and the test body carries on.
  void Set(char* field, size_t size, const char* text) {
    ASSERT_LT(std::strlen(text), size);
    std::strcpy(field, text);
  }
};

TEST_F(AnswerTest, CramMd5Rfc2195Example) {
  Set(ch->UserName, sizeof ch->UserName, "tim");
  Set(ch->Password, sizeof ch->Password, "tanstaaftanstaaf");
  Set(ch->WorkText, sizeof ch->WorkText, "<1896.697170952@postoffice.reston.mci.net>");
  // WorkText is both input and output: it holds the challenge on entry and the user name, a space
  // and the hex digest on return.
  zov::CramMd5Answer(*ch);
  EXPECT_STREQ(ch->WorkText, "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST_F(AnswerTest, CramMd5IgnoresTheChallengeLineEnd) {
  Set(ch->UserName, sizeof ch->UserName, "tim");
  Set(ch->Password, sizeof ch->Password, "tanstaaftanstaaf");
  Set(ch->WorkText, sizeof ch->WorkText, "<1896.697170952@postoffice.reston.mci.net>\r\n");
  zov::CramMd5Answer(*ch);
  EXPECT_STREQ(ch->WorkText, "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST_F(AnswerTest, CramMd5OverALongChallengeHeldElsewhere) {
  // A challenge longer than WorkText is hashed whole.
  Set(ch->UserName, sizeof ch->UserName, "tim");
  Set(ch->Password, sizeof ch->Password, "Jefe");
  const std::string challenge(2000, 'c');
  zov::CramMd5Answer(*ch, challenge.data(), static_cast<int>(challenge.size()));
  EXPECT_EQ(std::string(ch->WorkText), "tim " + HmacHex(challenge, "Jefe"));
}

TEST_F(AnswerTest, ApopRfc1939Example) {
  Set(ch->UserName, sizeof ch->UserName, "mrose");
  // The secret "tanstaaf" already follows the timestamp in WorkText and Password is not set, so
  // the digest covers the joined text.
  Set(ch->WorkText, sizeof ch->WorkText, "<1896.697170952@dbc.mtview.ca.us>tanstaaf");
  zov::ApopAnswer(*ch);
  EXPECT_STREQ(ch->WorkText, "mrose c4c9334bac560ecc979e58001b3e22fb");
}

TEST_F(AnswerTest, EmptyUserNameStartsWithTheSpace) {
  Set(ch->WorkText, sizeof ch->WorkText, "<1896.697170952@dbc.mtview.ca.us>");
  zov::ApopAnswer(*ch);  // empty password: the digest of the timestamp alone
  EXPECT_STREQ(ch->WorkText, " 6d7379174f7df9fb329480e5c47c1f1a");
}

TEST_F(AnswerTest, FullLengthUserNameStaysWithinWorkText) {
  std::memset(ch->UserName, 'u', sizeof ch->UserName);  // no terminator in the field
  unsigned char d[16] = {};
  zov::DigestAnswer(*ch, d);
  const std::string answer = ch->WorkText;
  // Only sizeof UserName - 1 characters of the unterminated field are used, followed by the space
  // and 32 zeros for the all-zero digest.
  EXPECT_EQ(answer, std::string(sizeof ch->UserName - 1, 'u') + " " + std::string(32, '0'));
}

}  // namespace
