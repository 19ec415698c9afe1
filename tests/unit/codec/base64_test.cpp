// Base64: golden cases, padding, line layout, malformed input, round trips and a comparison
// with Python's encoder (tests/data/codec/base64_reference.txt, made by the script beside it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "exports/api.h"

namespace {

std::string Encode(const std::string& in) {
  std::vector<char> out(in.size() * 2 + 16, '#');
  const int n = zov::EncodeBuffer(in.data(), out.data(), static_cast<int>(in.size()));
  EXPECT_EQ(out[n], '#') << "wrote past its answer";
  return std::string(out.data(), n);
}

std::string Decode(const std::string& text) {
  std::vector<char> out(text.size() + 16, '#');
  const int n = zov::DecodeBuffer(text.data(), out.data(), static_cast<int>(text.size()));
  return std::string(out.data(), n);
}

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> v;
  if (hex == "-") return v;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return v;
}

TEST(Base64Encode, GoldenTexts) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"abc", "YWJj\r\n"}, {"ab", "YWI=\r\n"}, {"a", "YQ==\r\n"},
      {"f", "Zg==\r\n"}, {"fo", "Zm8=\r\n"}, {"foo", "Zm9v\r\n"}, {"foob", "Zm9vYg==\r\n"},
      {"fooba", "Zm9vYmE=\r\n"}, {"foobar", "Zm9vYmFy\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
}

TEST(Base64Encode, HighBytesAreUnsigned) {
  const std::string in("\xff\xfe\xfd\x80", 4);
  EXPECT_EQ(Encode(in), "//79gA==\r\n");
}

TEST(Base64Encode, LineLayoutAt57Bytes) {
  const std::string in57(57, 'x');
  const std::string e57 = Encode(in57);
  EXPECT_EQ(e57.size(), 78u);
  EXPECT_EQ(e57.find("\r\n"), 76u);

  const std::string e58 = Encode(std::string(58, 'x'));
  EXPECT_EQ(e58.size(), 84u);
  EXPECT_EQ(e58.substr(0, 78), e57);
  EXPECT_EQ(e58.substr(78), "eA==\r\n");
}

TEST(Base64Encode, EmptyNegativeAndNullWriteNothing) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zov::EncodeBuffer("abc", out, 0), 0);
  EXPECT_EQ(zov::EncodeBuffer("abc", out, -5), 0);
  EXPECT_EQ(zov::EncodeBuffer(nullptr, out, 3), 0);
  EXPECT_EQ(zov::EncodeBuffer("abc", nullptr, 3), 0);
  for (char c : out) EXPECT_EQ(c, '#');
}

TEST(Base64Encode, LineEncoderWithNoInputWritesOnlyCrLf) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(zov::Base64EncodeLine("", out, 0), 0);
  EXPECT_EQ(std::string(out, 4), "\r\n##");
}

TEST(Base64Encode, LineEncoderAnswersCharactersBeforeCrLf) {
  char out[16];
  EXPECT_EQ(zov::Base64EncodeLine("abcd", out, 4), 8);
  EXPECT_EQ(std::string(out, 10), "YWJjZA==\r\n");
}

TEST(Base64Encode, AuthLinesOf114Bytes) {
  const std::string in(115, 'q');
  std::vector<char> out(400, '#');
  const int n = zov::Base64EncodeLines(in.data(), out.data(), 115, 114);
  ASSERT_EQ(n, 152 + 2 + 4 + 2);
  EXPECT_EQ(std::string(out.data() + 152, 2), "\r\n");
  EXPECT_EQ(std::string(out.data() + 154, 6), "cQ==\r\n");
  EXPECT_EQ(zov::Base64EncodeLines(in.data(), out.data(), 115, 0), 0);
}

TEST(Base64Decode, GoldenTexts) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"YWJj\r\n", "abc"},
      {"YWI=\r\n", "ab"},
      {"YQ==\r\n", "a"},
      {"YWJj", "abc"},
      {"YWJj\r\nZGVm\r\n", "abcdef"},             // lines joined without a gap
      {"YQ==\r\nYg==\r\n", "ab"},                 // padding inside the text
      {"\r\n\r\nYWJj\r\n\r\n", "abc"},            // empty lines decode to nothing
      {"YWJjZ\r\n", "abc"},                       // a partial group is ignored
      {"YWJj\r\r\n\n\nZGVm", "abcdef"},           // any run of CR and LF between lines
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.in), c.out) << c.in;
}

TEST(Base64Decode, LineLengthIsTheCountGiven) {
  char out[16];
  EXPECT_EQ(zov::DecodeBuffer("YWJjZGVm", out, 4), 3);
  EXPECT_EQ(std::string(out, 3), "abc");
  EXPECT_EQ(zov::DecodeBuffer("YWJj", out, -1), 0);
  EXPECT_EQ(zov::DecodeBuffer(nullptr, out, 4), 0);
  EXPECT_EQ(zov::DecodeBuffer("YWJj", nullptr, 4), 0);
}

TEST(Base64Decode, MalformedInputDecodesInvalidCharactersAsZero) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"!!!!", std::string(3, '\0')},
      {"YW!j", std::string("a\x60\x23", 3)},     // '!' counts as 'A'
      {"Y=Jj", std::string("`\x02\x63", 3)},      // '=' inside a group counts as 0
      {"YQ==YWJj", std::string("a\0\0abc", 6)},   // padding mid-line keeps the full count
      {"====", std::string(1, '\0')},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.in), c.out) << c.in;
}

TEST(Base64DecodeLine, ShortTextWritesNothing) {
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zov::Base64DecodeLine("YWJ", out, 3), 0);
  for (char c : out) EXPECT_EQ(c, '#');
}

TEST(Base64DecodeLine, ClearsFourBytesAfterTheGroupsAndNoMore) {
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zov::Base64DecodeLine("YWI=\r\n", out, 6), 2);
  EXPECT_EQ(std::string(out, 3), std::string("ab\0", 3));
  for (int i = 3; i < 7; ++i) EXPECT_EQ(out[i], '\0') << i;
  EXPECT_EQ(out[7], '#');
  EXPECT_STREQ(out, "ab");
}

TEST(Base64DecodeLine, WorksInPlace) {
  char buf[16] = "Zm9vYmFy";
  EXPECT_EQ(zov::Base64DecodeLine(buf, buf, 8), 6);
  EXPECT_STREQ(buf, "foobar");
}

TEST(Base64Value, Alphabet) {
  struct Case { int c; int v; };
  const Case cases[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52}, {'9', 61}, {'+', 62},
                        {'/', 63}, {'=', 0}, {'-', 0}, {'_', 0}, {0, 0}, {0x80, 0}, {0xFF, 0}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(zov::Base64Value(c.c), c.v) << c.c;
}

TEST(Base64Group, EncodeAndDecodeAreInverse) {
  for (int b = 0; b < 256; ++b) {
    const unsigned char in[3] = {static_cast<unsigned char>(b), static_cast<unsigned char>(255 - b),
                                 static_cast<unsigned char>(b * 7)};
    char text[4];
    char back[3];
    zov::Base64EncodeGroup(in, text);
    zov::Base64DecodeGroup(text, back);
    EXPECT_EQ(std::memcmp(in, back, 3), 0) << b;
  }
}

TEST(Base64RoundTrip, LinesOf57And3And1Bytes) {
  std::mt19937 rng(1234);
  for (int perLine : {57, 3, 1}) {
    for (int len : {1, 2, 3, 4, 56, 57, 58, 113, 114, 115, 500}) {
      std::string in(len, '\0');
      for (char& c : in) c = static_cast<char>(rng() & 0xFF);
      std::vector<char> enc(len * 8 + 16, '#');
      const int n = zov::Base64EncodeLines(in.data(), enc.data(), len, perLine);
      const int lines = (len + perLine - 1) / perLine;
      int expected = 0;
      for (int left = len; left > 0; left -= perLine) expected += 4 * ((std::min(left, perLine) + 2) / 3) + 2;
      ASSERT_EQ(n, expected) << perLine << " " << len;
      EXPECT_EQ(enc[n], '#');
      // Every line but the last holds perLine bytes' worth of characters.
      const std::string text(enc.data(), n);
      size_t pos = 0;
      for (int l = 0; l + 1 < lines; ++l) {
        const size_t crlf = text.find("\r\n", pos);
        ASSERT_EQ(crlf - pos, static_cast<size_t>(4 * ((perLine + 2) / 3)));
        pos = crlf + 2;
      }
      EXPECT_EQ(Decode(text), in) << perLine << " " << len;
    }
  }
}

// A plain bit-by-bit encoder of one line per perLine bytes, to hold the table-driven one to.
std::string ReferenceLines(const std::string& in, int perLine) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t start = 0; start < in.size(); start += perLine) {
    const size_t end = std::min(in.size(), start + perLine);
    for (size_t i = start; i < end; i += 3) {
      unsigned w = 0;
      for (size_t k = 0; k < 3; ++k) w = w << 8 | (i + k < end ? static_cast<unsigned char>(in[i + k]) : 0u);
      const size_t chars = std::min<size_t>(4, (end - i) * 4 / 3 + ((end - i) % 3 != 0));
      for (size_t k = 0; k < 4; ++k) out += k < chars ? kAlphabet[(w >> (18 - 6 * k)) & 63] : '=';
    }
    out += "\r\n";
  }
  return out;
}

// The fast paths (8-byte loads, the 57-byte line) against the reference for every length up to
// a few lines and some large odd ones, each perLine the library uses and ones that split groups.
// The input sits alone in a buffer of its exact size, so a sanitizer build sees any read past it.
TEST(Base64Encode, MatchesReferenceForEveryLengthAndLineSize) {
  std::mt19937 rng(20261222);
  std::vector<int> lengths;
  for (int len = 0; len <= 3 * 114 + 7; ++len) lengths.push_back(len);
  for (int len : {57 * 1150 - 1, 57 * 1150, 57 * 1150 + 2, 100003}) lengths.push_back(len);
  for (int perLine : {57, 114, 1, 2, 3, 4, 5, 6, 7, 8, 9, 56, 58, 60, 76}) {
    for (int len : lengths) {
      if (len > 4000 && perLine < 56) continue;
      std::vector<char> in(len);
      for (char& c : in) c = static_cast<char>(rng() & 0xFF);
      const std::string input(in.begin(), in.end());
      const std::string want = ReferenceLines(input, perLine);
      std::vector<char> out(want.size() + 8, '#');
      const int n = zov::Base64EncodeLines(in.data(), out.data(), len, perLine);
      ASSERT_EQ(std::string(out.data(), std::max(n, 0)), want) << "perLine " << perLine << ", " << len << " bytes";
      ASSERT_EQ(out[n], '#') << "perLine " << perLine << ", " << len << " bytes";
      if (perLine == 57) ASSERT_EQ(Encode(input), want) << len << " bytes";
    }
  }
  // One line of n bytes, as attachments send it: the same characters, CR LF not counted.
  for (int len = 0; len <= 130; ++len) {
    std::vector<char> in(len);
    for (char& c : in) c = static_cast<char>(rng() & 0xFF);
    const std::string want = ReferenceLines(std::string(in.begin(), in.end()), std::max(len, 1));
    std::vector<char> out(want.size() + 8, '#');
    const int n = zov::Base64EncodeLine(len ? in.data() : "", out.data(), len);
    ASSERT_EQ(n + 2, static_cast<int>(std::max<size_t>(want.size(), 2))) << len;
    EXPECT_EQ(std::string(out.data(), n + 2), len ? want : "\r\n") << len;
    EXPECT_EQ(out[n + 2], '#') << len;
  }
}

// Every 12-bit pair of characters, with bytes 0x00 and 0xFF around it: a table entry or a shift
// that is off shows up here even where random data might miss it.
TEST(Base64Encode, EveryTwelveBitValueInEveryPosition) {
  for (unsigned v = 0; v < 4096; ++v) {
    for (int shift : {0, 4, 8, 12}) {
      const unsigned w = v << shift;
      for (unsigned char fill : {0x00, 0xFF}) {
        std::string in(57, static_cast<char>(fill));
        const size_t at = (v * 7) % 19 * 3;  // a group somewhere in the line, the last one included
        in[at] = static_cast<char>(w >> 16 & 0xFF);
        in[at + 1] = static_cast<char>(w >> 8 & 0xFF);
        in[at + 2] = static_cast<char>(w & 0xFF);
        ASSERT_EQ(Encode(in), ReferenceLines(in, 57)) << v << " " << shift << " " << int(fill);
      }
    }
  }
}

// A plain group-by-group decoder of one line: characters outside the alphabet count as 0, a
// trailing "=" or "==" of the last whole group takes one or two bytes off the count.
std::string ReferenceDecodeLine(const std::string& text, int* count) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t groups = text.size() / 4;
  std::string out;
  for (size_t g = 0; g < groups; ++g) {
    unsigned w = 0;
    for (size_t k = 0; k < 4; ++k) {
      const size_t v = kAlphabet.find(text[4 * g + k]);
      w = w << 6 | (v == std::string::npos ? 0u : static_cast<unsigned>(v));
    }
    for (int k = 2; k >= 0; --k) out += static_cast<char>(w >> (8 * k) & 0xFF);
  }
  *count = static_cast<int>(out.size());
  if (groups > 0 && text[4 * groups - 1] == '=') *count -= text[4 * groups - 2] == '=' ? 2 : 1;
  return out;
}

// The two-group path against the reference for every length up to 300 characters, on lines of
// valid characters, of valid characters with "=" and junk bytes (high bytes too) strewn in, and
// of "=" alone: the same bytes for every whole group, the same count, four cleared bytes after
// the groups and nothing written beyond them.
TEST(Base64DecodeLine, MatchesReferenceForEveryLengthAndMix) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(20261222);
  for (int mix = 0; mix < 3; ++mix) {
    for (int len = 0; len <= 300; ++len) {
      std::string text(len, '=');
      for (char& c : text) {
        const unsigned r = rng();
        if (mix == 2) break;
        c = (mix == 1 && r % 7 == 0) ? static_cast<char>(r >> 8 & 0xFF) : kAlphabet[r % 64];
        if (mix == 1 && r % 11 == 0) c = '=';
      }
      int wantCount = 0;
      const std::string want = ReferenceDecodeLine(text, &wantCount);
      std::vector<char> out(want.size() + 16, '#');
      const int n = zov::Base64DecodeLine(text.data(), out.data(), len);
      const size_t written = len < 4 ? 0 : want.size() + 4;
      ASSERT_EQ(n, len < 4 ? 0 : wantCount) << "mix " << mix << ", " << len << " characters";
      ASSERT_EQ(std::string(out.data(), want.size()), want) << "mix " << mix << ", " << len << " characters";
      if (len >= 4) ASSERT_EQ(std::string(out.data() + want.size(), 4), std::string(4, '\0')) << len;
      for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "byte " << i << " of " << len;
    }
  }
}

TEST(Base64Reference, MatchesPythonEncoder) {
  std::ifstream file(std::string(ZOV_TEST_DATA) + "/codec/base64_reference.txt");
  ASSERT_TRUE(file.is_open());
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string inHex, outHex;
    fields >> inHex >> outHex;
    const std::vector<unsigned char> in = FromHex(inHex);
    const std::vector<unsigned char> expected = FromHex(outHex);
    const std::string input(in.begin(), in.end());
    const std::string want(expected.begin(), expected.end());
    EXPECT_EQ(Encode(input), want) << "input of " << in.size() << " bytes";
    EXPECT_EQ(Decode(want), input) << "input of " << in.size() << " bytes";
    ++cases;
  }
  EXPECT_GT(cases, 50);
}

}  // namespace
