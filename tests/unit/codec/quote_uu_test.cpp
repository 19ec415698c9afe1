// Quoted-printable escaping (QuoteBuffer) with its output limit, and the uudecoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "exports/api.h"

namespace {

// Result of one Quote call: the returned count and the text found in the buffer, or "<untouched>"
// when not even a NUL was written.
struct Quoted {
  int result;
  std::string text;
};

// Runs QuoteBuffer on a buffer with eight '#' bytes behind the allowed size and checks that they
// survive. For a size of zero or less the whole buffer is guard, so any write is reported.
Quoted Quote(const std::string& in, int size) {
  std::vector<char> out(static_cast<size_t>(size > 0 ? size : 0) + 8, '#');
  const int n = zov::QuoteBuffer(in.c_str(), out.data(), size);
  for (size_t i = static_cast<size_t>(size > 0 ? size : 0); i < out.size(); ++i)
    EXPECT_EQ(out[i], '#') << "wrote past size " << size;
  // An answer of 0 alone does not show whether a NUL was stored; the '#' still in the first byte
  // does.
  if (n == 0 && out[0] == '#') return {n, "<untouched>"};
  return {n, std::string(out.data())};
}

TEST(QuoteBuffer, EscapesTable) {
  struct Case { std::string in; int size; std::string out; };
  const Case cases[] = {
      {"a=b", 16, "a=3Db"},
      {"line\r\n", 64, "line=0D=0A"},
      {"caf\xe9", 64, "caf=E9"},
      {"\t\x7f\x01", 64, "=09=7F=01"},
      {"trailing  ", 64, "trailing  "},
      {"\x80\xff", 64, "=80=FF"},
      {"~ !", 64, "~ !"},
  };
  for (const Case& c : cases) {
    const Quoted q = Quote(c.in, c.size);
    EXPECT_EQ(q.text, c.out) << c.in;
    EXPECT_EQ(q.result, static_cast<int>(c.out.size())) << c.in;
  }
}

// A character is started only at positions up to size - 4, which leaves room for a three-character
// escape and the NUL. With size 4 that is position 0 alone.
TEST(QuoteBuffer, SizeFourKeepsOneCharacter) {
  const Quoted q = Quote("abc", 4);
  EXPECT_EQ(q.result, 1);
  EXPECT_EQ(q.text, "a");
}

TEST(QuoteBuffer, SizeSixteenStopsBeforeTheLimit) {
  // Each escape is 3 characters; the last one starts at 12 (= 16 - 4) and ends at 15.
  const Quoted q = Quote(std::string(10, '='), 16);
  EXPECT_EQ(q.result, 15);
  EXPECT_EQ(q.text, "=3D=3D=3D=3D=3D");
  // Plain characters obey the same limit: they start at positions 0 to 12, which gives 13, even
  // though more would fit.
  const Quoted plain = Quote(std::string(20, 'x'), 16);
  EXPECT_EQ(plain.result, 13);
  EXPECT_EQ(plain.text, std::string(13, 'x'));
}

TEST(QuoteBuffer, NothingWrittenForEmptyTextSmallSizeOrNull) {
  EXPECT_EQ(Quote("", 16).text, "<untouched>");
  // With size 3 the last allowed start would be -1, so nothing is written, not even a NUL.
  EXPECT_EQ(Quote("abc", 3).text, "<untouched>");
  EXPECT_EQ(Quote("abc", 0).text, "<untouched>");
  EXPECT_EQ(Quote("abc", -7).text, "<untouched>");
  char out[8];
  EXPECT_EQ(zov::QuoteBuffer(nullptr, out, 8), 0);
  EXPECT_EQ(zov::QuoteBuffer("abc", nullptr, 8), 0);
}

TEST(QuoteBuffer, EverySizeGivesAPrefixOfTheFullEscapeWithinBounds) {
  const std::string text = "A=\r\n\xe9 b\tz";
  const std::string full = "A=3D=0D=0A=E9 b=09z";
  // The full escape has 19 characters and its last one starts at 18, so sizes from 22 up give all
  // of it and smaller ones a shorter prefix.
  for (int size = 4; size < 30; ++size) {
    const Quoted q = Quote(text, size);
    ASSERT_LT(q.result, size);
    EXPECT_EQ(q.text, full.substr(0, q.text.size())) << size;
    EXPECT_EQ(q.result, static_cast<int>(q.text.size()));
    // No escape is cut in half.
    const size_t eq = q.text.rfind('=');
    if (eq != std::string::npos) {
      EXPECT_LE(eq + 3, q.text.size()) << size;
    }
  }
}

TEST(IsPrintable, Range) {
  EXPECT_EQ(zov::IsPrintable(31), 0);
  EXPECT_EQ(zov::IsPrintable(32), 1);
  EXPECT_EQ(zov::IsPrintable(126), 1);
  EXPECT_EQ(zov::IsPrintable(127), 0);
  EXPECT_EQ(zov::IsPrintable(233), 0);
  // -23 is the byte 0xE9 seen as a signed char; it must be refused just like 233.
  EXPECT_EQ(zov::IsPrintable(-23), 0);
}

TEST(UUDecodeGroup, SpaceAndBackquoteAreZero) {
  char out[3];
  // Each character stands for its code minus 32, giving 16, 54, 5 and 52. Joined as 6-bit values
  // they make 67, 97 and 116, which is "Cat".
  zov::UUDecodeGroup("0V%T", out);
  EXPECT_EQ(std::string(out, 3), "Cat");
  zov::UUDecodeGroup("````", out);
  EXPECT_EQ(std::string(out, 3), std::string(3, '\0'));
  zov::UUDecodeGroup("    ", out);
  EXPECT_EQ(std::string(out, 3), std::string(3, '\0'));
}

TEST(DecodeUU, DecodesWholeGroupsFromTheFirstCharacter) {
  char out[32];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zov::DecodeUU("0V%T0V%T\r\n", out), 6);
  EXPECT_EQ(std::string(out, 6), "CatCat");
  // Four zero bytes follow the decoded data, so the output needs room for four more bytes than the
  // returned count.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(out[i], '\0') << i;
  EXPECT_EQ(out[10], '#');
}

TEST(DecodeUU, SixtyCharacterLineGives45) {
  // The leading 'M' is decoded as data and not read as a length: 60 characters make 15 groups of 3
  // bytes.
  const std::string line = "M" + std::string(59, '0') + "\r\n";
  std::vector<char> out(64, '#');
  EXPECT_EQ(zov::DecodeUU(line.c_str(), out.data()), 45);
}

TEST(DecodeUU, LengthComesFromTheFirstCrWithin120) {
  std::vector<char> out(200, '#');
  const std::string crAt100 = std::string(100, '0') + "\r\n";
  EXPECT_EQ(zov::DecodeUU(crAt100.c_str(), out.data()), 75);
  // A CR beyond the first 120 characters is not looked for: the whole text counts.
  const std::string crAt125 = std::string(125, '0') + "\r\n";
  // Both line-end characters count here: 125 + 2 = 127 characters, 31 whole groups, 93 bytes.
  EXPECT_EQ(zov::DecodeUU(crAt125.c_str(), out.data()), 3 * (127 / 4));
  EXPECT_EQ(zov::DecodeUU("abc", out.data()), 0);  // 3 characters: no whole group
}

TEST(DecodeUU, ShortLinesAndNullWriteNothing) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // Two characters before the CR make no whole group, and then the trailing zeros are not written
  // either.
  EXPECT_EQ(zov::DecodeUU("ab\r\n", out), 0);
  EXPECT_EQ(zov::DecodeUU("", out), 0);
  EXPECT_EQ(zov::DecodeUU(nullptr, out), 0);
  EXPECT_EQ(zov::DecodeUU("0V%T", nullptr), 0);
  for (char c : out) EXPECT_EQ(c, '#');
}

}  // namespace
