// One-character UTF-8 conversion and the in-place 8/16-bit text conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exports/api.h"

namespace {

TEST(EncodeUTF8, Table) {
  struct Case { int value; std::string bytes; };
  // The rows sit on both sides of each length change: 0x7F and 0x80, 0x7FF and 0x800. 0xD800 shows
  // that surrogates are encoded like any other value.
  const Case cases[] = {
      {0x41, "A"},          {0x00, std::string(1, '\0')}, {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},   {0xE9, "\xc3\xa9"},           {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"}, {0x20AC, "\xe2\x82\xac"},  {0xD800, "\xed\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
  };
  for (const Case& c : cases) {
    // Room for the longest form, three bytes, then the NUL and one guard byte.
    char out[5];
    std::memset(out, '#', sizeof out);
    const int n = zov::EncodeUTF8(c.value, out);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.value;
    // The length is passed because value 0 is encoded as a NUL byte, which a plain C string would
    // lose.
    EXPECT_EQ(std::string(out, n), c.bytes) << c.value;
    EXPECT_EQ(out[n], '\0') << c.value;
    if (n < 4) {
      EXPECT_EQ(out[n + 1], '#') << c.value;
    }
  }
}

TEST(EncodeUTF8, OutOfRangeAndNull) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(zov::EncodeUTF8(0x10000, out), 0);
  // A value that is out of range still writes an empty string, so only the first byte changes.
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '#');
  EXPECT_EQ(zov::EncodeUTF8(-1, out), 0);
  EXPECT_EQ(zov::EncodeUTF8(0x41, nullptr), 0);
}

TEST(DecodeUTF8, Table) {
  struct Case { std::string in; int result; int value; };
  // The negative answers tell which byte was wrong: -1 the second of a two-byte form, -2 the
  // second and -3 the third of a three-byte form. Lead bytes of longer forms and stray
  // continuation bytes answer 0.
  const Case cases[] = {
      {"A", 1, 0x41},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xc0\x80", 2, 0x00},           // overlong forms are taken as they come
      {"\xed\xa0\x80", 3, 0xD800},     // so are surrogates
      {"\xc3" "A", -1, -1},
      {"\xc3", -1, -1},                // the NUL is not a continuation byte
      {"\xe2" "A", -2, -1},
      {"\xe2\x82" "A", -3, -1},
      {"\xe2\x82", -3, -1},
      {"\xf0\x9f\x98\x80", 0, -1},
      {"\x80", 0, -1},
  };
  for (const Case& c : cases) {
    unsigned char out[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_EQ(zov::DecodeUTF8(c.in.c_str(), reinterpret_cast<char*>(out)), c.result) << c.in;
    if (c.value >= 0) {
      // The value is stored as two bytes, low byte first: 0x20AC arrives as 0xAC, 0x20. No NUL
      // follows, as the third byte must stay 0xAA.
      EXPECT_EQ(out[0] | (out[1] << 8), c.value) << c.in;
    } else {
      EXPECT_EQ(out[0], 0xAA) << "wrote on failure: " << c.in;
      EXPECT_EQ(out[1], 0xAA) << "wrote on failure: " << c.in;
    }
    EXPECT_EQ(out[2], 0xAA);
  }
  char out[2];
  EXPECT_EQ(zov::DecodeUTF8(nullptr, out), 0);
  EXPECT_EQ(zov::DecodeUTF8("A", nullptr), 0);
}

TEST(ShortToByte, TakesLowBytesUntilAZeroLowByte) {
  char buf[] = {'A', 0, 'B', 0, 0, 0, '#', '#'};
  EXPECT_EQ(zov::ShortToByte(buf), 2);
  EXPECT_STREQ(buf, "AB");

  // A unit whose low byte is 0 ends the text whatever its high byte.
  char high[] = {'A', 0x01, 0, 0x20, 'C', 0, 0, 0};
  EXPECT_EQ(zov::ShortToByte(high), 1);
  EXPECT_STREQ(high, "A");
  EXPECT_EQ(zov::ShortToByte(nullptr), 0);
}

TEST(ByteToShort, WidensInPlaceWithoutTerminator) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  std::memcpy(buf, "AB", 3);
  EXPECT_EQ(zov::ByteToShort(buf), 2);
  // "AB" grows to four bytes, overwriting its old NUL at index 2, and index 4 stays '#'. The
  // caller must provide twice the text length and add any terminator itself.
  EXPECT_EQ(std::string(buf, 5), std::string("A\0B\0#", 5));
  EXPECT_EQ(zov::ByteToShort(nullptr), 0);
}

TEST(ByteToShort, RoundTripWithShortToByte) {
  // The zero fill matters: ByteToShort adds no terminator, so the zeros after the 24 widened bytes
  // are what stops ShortToByte at 12 characters.
  char buf[64] = {};
  std::strcpy(buf, "Hello, world");
  EXPECT_EQ(zov::ByteToShort(buf), 12);
  EXPECT_EQ(zov::ShortToByte(buf), 12);
  EXPECT_STREQ(buf, "Hello, world");
}

}  // namespace
