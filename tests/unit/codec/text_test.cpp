// The text helpers and the two extraction exports (ExtractText, ExtractLine).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/text.h"
#include "exports/api.h"

namespace {

TEST(CopyText, StopsAtCountOrTerminator) {
  char out[8];
  std::memset(out, '#', sizeof out);
  // The NUL comes on top of the count, so the target needs n + 1 bytes: three characters, the NUL
  // at index 3, and index 4 untouched.
  EXPECT_EQ(zov::CopyText(out, "hello", 3), 3);
  EXPECT_EQ(std::string(out, 5), std::string("hel\0#", 5));

  std::memset(out, '#', sizeof out);
  // When the source ends first, a single NUL is written and the rest is not padded, unlike
  // strncpy.
  EXPECT_EQ(zov::CopyText(out, "hi", 6), 2);
  EXPECT_EQ(std::string(out, 4), std::string("hi\0#", 4));

  std::memset(out, '#', sizeof out);
  // A count of 0 still writes the NUL, whereas a negative count or a null argument below leaves
  // the target as it was.
  EXPECT_EQ(zov::CopyText(out, "hi", 0), 0);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(out[1], '#');

  std::memset(out, '#', sizeof out);
  EXPECT_EQ(zov::CopyText(nullptr, "hi", 3), 0);
  EXPECT_EQ(zov::CopyText(out, nullptr, 3), 0);
  EXPECT_EQ(zov::CopyText(out, "hi", -1), 0);
  EXPECT_EQ(out[0], '#');
}

TEST(CopyCount, CopiesEmbeddedNulsAndTerminates) {
  char out[8];
  std::memset(out, '#', sizeof out);
  zov::CopyCount(out, "a\0bcd", 4);
  // The explicit length of 6 is needed to compare past the embedded NUL. It also shows the added
  // NUL at index 4 and that nothing is written after it.
  EXPECT_EQ(std::string(out, 6), std::string("a\0bc\0#", 6));
}

TEST(AppendText, TerminatesOnlyWhenTheSourceEndsFirst) {
  char out[16] = "ab";
  zov::AppendText(out, "cd", 5);
  EXPECT_STREQ(out, "abcd");

  char cut[16];
  std::memset(cut, '#', sizeof cut);
  // Copies three bytes so that the NUL after "ab" is in place; AppendText needs it to find where
  // to append.
  std::memcpy(cut, "ab", 3);
  zov::AppendText(cut, "cdef", 2);
  EXPECT_EQ(std::string(cut, 5), "abcd#");  // n characters reached: no NUL
}

TEST(TextLength, CountsBeforeTerminator) {
  EXPECT_EQ(zov::TextLength("abc"), 3);
  EXPECT_EQ(zov::TextLength(""), 0);
  EXPECT_EQ(zov::TextLength(nullptr), 0);
}

TEST(FindChar, FirstLastAndTerminator) {
  const char* t = "a,b,c";
  EXPECT_EQ(zov::FindChar(t, ','), t + 1);
  EXPECT_EQ(zov::FindChar(t, 'x'), nullptr);
  // Searching for 0 finds the terminator with FindChar, but FindLastChar answers null for the same
  // request.
  EXPECT_EQ(zov::FindChar(t, 0), t + 5);
  EXPECT_EQ(zov::FindLastChar(t, ','), t + 3);
  EXPECT_EQ(zov::FindLastChar(t, 'x'), nullptr);
  EXPECT_EQ(zov::FindLastChar(t, 0), nullptr);
  EXPECT_EQ(zov::FindChar(static_cast<const char*>(nullptr), 'a'), nullptr);
  char high[] = "x\xe9y";
  // The wanted character is given as 0xE9 although a char holding that byte may be negative, so
  // the match has to be made on the byte value.
  EXPECT_EQ(zov::FindChar(high, 0xE9), high + 1);
}

TEST(FindCharWithin, LimitAndTerminator) {
  EXPECT_EQ(zov::FindCharWithin("abc;d", ';', 5), 3);
  // The limit is the number of characters looked at: with 3 only indexes 0 to 2 are checked, and
  // the ';' is at 3.
  EXPECT_EQ(zov::FindCharWithin("abc;d", ';', 3), -1);
  EXPECT_EQ(zov::FindCharWithin("ab\0;", ';', 4), -1);
  EXPECT_EQ(zov::FindCharWithin("abc", 'a', 0), -1);
}

TEST(PrefixEqualsNoCase, Table) {
  struct Case { const char* a; const char* b; int n; int want; };
  // Two strings that both end before n are equal, but a count of 0 never is. '[' and '{' differ by
  // 0x20 just as upper and lower case letters do, and so do 0xE9 and 0xC9; these rows make sure
  // that only ASCII letters are folded.
  const Case cases[] = {
      {"Subject: x", "SUBJECT:", 8, 1}, {"subject", "SUBJECT", 7, 1}, {"abc", "abd", 3, 0},
      {"abc", "abd", 2, 1},             {"ab", "ab", 10, 1},          {"ab", "abc", 10, 0},
      {"abc", "abc", 0, 0},             {"[", "{", 1, 0},             {"\xe9", "\xc9", 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(zov::PrefixEqualsNoCase(c.a, c.b, c.n), c.want) << c.a << "/" << c.b;
  EXPECT_EQ(zov::PrefixEqualsNoCase(nullptr, "a", 1), 0);
  EXPECT_EQ(zov::PrefixEqualsNoCase("a", nullptr, 1), 0);
}

TEST(FindTextNoCase, Table) {
  const char* t = "From: a\r\nSUBJECT: hi\r\n";
  // "From: a" and its line end take 9 characters, so the second line starts at offset 9.
  EXPECT_EQ(zov::FindTextNoCase(t, "subject:"), t + 9);
  EXPECT_EQ(zov::FindTextNoCase(t, "From"), t);
  EXPECT_EQ(zov::FindTextNoCase(t, "hi\r\n"), t + 18);   // a key at the very end
  EXPECT_EQ(zov::FindTextNoCase(t, "hi\r\nx"), nullptr);
  // An empty key finds nothing, where strstr would answer the start of the text.
  EXPECT_EQ(zov::FindTextNoCase(t, ""), nullptr);
  EXPECT_EQ(zov::FindTextNoCase("ab", "abc"), nullptr);
  const char* repeat = "aAb";
  // The try at index 0 matches 'a' and then fails on 'A' against 'b'; the search must go on from
  // index 1 and not behind the characters already compared.
  EXPECT_EQ(zov::FindTextNoCase(repeat, "ab"), repeat + 1);  // a false start does not skip the match
}

TEST(ParseHex, Table) {
  struct Case { const char* t; int n; std::uint32_t want; };
  // A character that is not a hex digit counts as 0 but still takes its place: "3g" gives 3 * 16 +
  // 0 = 0x30. Eight digits fill all 32 bits, hence the unsigned result.
  const Case cases[] = {{"ff", 2, 255}, {"1A2b", 4, 0x1A2B}, {"zz", 2, 0}, {"3g", 2, 0x30},
                        {"7fffffff", 8, 0x7fffffffu}, {"FFFFFFFF", 8, 0xffffffffu}, {"abc", 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(zov::ParseHex(c.t, c.n), c.want) << c.t;
}

TEST(DropPrefix, MovesRestAndAnswersFormerLength) {
  char t[] = "abcdef";
  // The answer is the length before the move: 6 here, and 4 in the next call although the text is
  // empty afterwards.
  EXPECT_EQ(zov::DropPrefix(t, 2), 6);
  EXPECT_STREQ(t, "cdef");
  EXPECT_EQ(zov::DropPrefix(t, 4), 4);
  EXPECT_STREQ(t, "");
  char u[] = "abc";
  // A count greater than the length changes nothing and still answers the length.
  EXPECT_EQ(zov::DropPrefix(u, 9), 3);
  EXPECT_STREQ(u, "abc");
}

TEST(FileNamePart, Table) {
  struct Case { const char* path; const char* part; };
  // The part starts after the last backslash or the drive colon. A backslash at index 0 does not
  // cut, and a forward slash is an ordinary character.
  const Case cases[] = {{"C:\\dir\\file.txt", "file.txt"}, {"C:file.txt", "file.txt"}, {"dir\\", ""},
                        {"file.txt", "file.txt"},          {"\\file", "\\file"},       {"", ""},
                        {"a/b", "a/b"}};
  for (const Case& c : cases) EXPECT_STREQ(zov::FileNamePart(c.path), c.part) << c.path;
}

TEST(CopyLine, Table) {
  // size includes the NUL, while want counts the copied characters with their line end. A null
  // copied marks a refused row, where only the answer and the bytes from size onwards are checked.
  struct Case { const char* src; int size; int want; const char* copied; };
  const Case cases[] = {
      {"abc\r\nrest", 16, 5, "abc\r\n"},
      {"abc", 16, 3, "abc"},
      {"abcdefghij", 5, 0, nullptr},
      {"abc\n", 5, 4, "abc\n"},   // LF as the last character that fits, NUL in the last byte
      {"abcd\n", 5, 0, nullptr},
      {"abcd", 5, 0, nullptr},    // the NUL would be the fifth byte: no room
      {"abc", 5, 3, "abc"},
      {"", 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    char out[32];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(zov::CopyLine(c.src, out, c.size), c.want) << c.src;
    if (c.copied) {
      EXPECT_STREQ(out, c.copied) << c.src;
    }
    // Nothing at or beyond size may change, even when the line is refused. ASSERT stops at the
    // first damaged byte instead of reporting each one.
    for (int i = c.size; i < 32; ++i) ASSERT_EQ(out[i], '#') << c.src << " wrote at " << i;
  }
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(zov::CopyLine("abc", out, 0), 0);
  EXPECT_EQ(zov::CopyLine(nullptr, out, 4), 0);
  EXPECT_EQ(out[0], '#');
}

TEST(ExtractText, FindsKeyInAnyCaseAndCopiesItsLine) {
  const char* header = "From: <a@b.c>\r\nSubject: Hello there\r\nTo: <d@e.f>\r\n";
  char out[64];
  // The copy begins at the key and includes the line end: 20 characters plus CR and LF make 22.
  EXPECT_EQ(zov::ExtractText(header, "subject:", out, sizeof out), 22);
  EXPECT_STREQ(out, "Subject: Hello there\r\n");
  EXPECT_EQ(zov::ExtractText(header, "TO:", out, sizeof out), 13);
  EXPECT_STREQ(out, "To: <d@e.f>\r\n");
  EXPECT_EQ(zov::ExtractText(header, "Cc:", out, sizeof out), 0);
  EXPECT_EQ(zov::ExtractText(header, "Subject:", out, 10), 0);  // does not fit
  EXPECT_EQ(zov::ExtractText(nullptr, "a", out, 8), 0);
  EXPECT_EQ(zov::ExtractText(header, nullptr, out, 8), 0);
  EXPECT_EQ(zov::ExtractText(header, "From", nullptr, 8), 0);
}

TEST(ExtractLine, Table) {
  const char* text = "first\r\nsecond\r\n";
  struct Case { int line; int want; const char* copied; };
  const Case cases[] = {{1, 7, "first\r\n"}, {0, 7, "first\r\n"}, {-3, 7, "first\r\n"},
                        {2, 8, "second\r\n"}, {3, 0, nullptr}, {4, 0, nullptr}};
  for (const Case& c : cases) {
    char out[32] = {};
    EXPECT_EQ(zov::ExtractLine(text, c.line, out, sizeof out), c.want) << c.line;
    if (c.copied) {
      EXPECT_STREQ(out, c.copied);
    }
  }
  char out[8];
  // The 11 characters and their NUL need 12 bytes; a line that does not fit is refused and not
  // shortened.
  EXPECT_EQ(zov::ExtractLine("no line end", 1, out, 8), 0);  // does not fit in 8
  EXPECT_EQ(zov::ExtractLine("last", 1, out, 8), 4);                      // ends at the NUL
  EXPECT_EQ(zov::ExtractLine(nullptr, 1, out, 8), 0);
  EXPECT_EQ(zov::ExtractLine(text, 1, nullptr, 8), 0);
}

}  // namespace
