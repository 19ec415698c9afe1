// Header decoding: unfolding, encoded words, the quoted-printable line decoder, line ends.
#include "harness.h"

namespace zov::test {
namespace {

struct HeaderCase {
  const char* name;
  std::string header;    // the header lines as received (CR LF each)
  std::string expected;  // what the e-mail file holds before the blank line
};

class Headers : public DecoderFixture, public ::testing::WithParamInterface<std::tuple<HeaderCase, Mode>> {};

TEST_P(Headers, DecodedAsExpected) {
  const auto& [c, mode] = GetParam();
  const Outcome o = RunText(c.header + "\r\nbody\r\n", mode);
  EXPECT_EQ(o.email, c.expected + "\r\nbody\r\n");
}

const HeaderCase kHeaderCases[] = {
    {"QEncodedWord", "Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n", "Subject: Gr\xFC\xDF" "e\r\n"},
    {"BEncodedWordKeepsLength", "Subject: =?iso-8859-1?b?SGVsbG8=?=\r\n", "Subject: Hello     \r\n"},
    {"MarkerCaseBlindUnderscoreStays", "Subject: =?ISO-8859-1?Q?a_b?=\r\n", "Subject: a_b\r\n"},
    {"Windows1252InFrom", "From: =?windows-1252?q?J=F6rg?= <j@example.org>\r\n", "From: J\xF6rg <j@example.org>\r\n"},
    {"UsAsciiBWord", "Subject: =?us-ascii?B?cGxhaW4=?= tail\r\n", "Subject: plain tail     \r\n"},
    {"Utf8LeftAlone", "Subject: =?utf-8?q?caf=C3=A9?=\r\n", "Subject: =?utf-8?q?caf=C3=A9?=\r\n"},
    {"TabFoldingJoins", "Subject: first  \r\n\tsecond\r\n", "Subject: first\tsecond\r\n"},
    {"BlankFoldingJoinsTwice", "Subject: a\r\n b\r\n c\r\nTo: x@example.org\r\n", "Subject: a b c\r\nTo: x@example.org\r\n"},
    {"CcUnfoldedNotDecoded", "CC: =?iso-8859-1?q?J=F6rg?= <j@example.org>,\r\n b@example.org\r\n",
     "CC: =?iso-8859-1?q?J=F6rg?= <j@example.org>, b@example.org\r\n"},
    {"OtherHeadersDropped", "Received: by x\r\n\tfolded\r\nX-Spam: no\r\nDate: today\r\n", "Date: today\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Headers,
                         ::testing::Combine(::testing::ValuesIn(kHeaderCases),
                                            ::testing::Values(Mode::Direct, Mode::Retrieval)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Mode::Direct ? "_Direct" : "_Retrieval");
                         });

TEST(QpDecodeLine, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"=41=42", "AB"},
      {"=4a", "\x40"},                  // lower-case digits count 0
      {"=4A=F0", "J\xF0"},
      {"soft=\r\n", "soft"},             // soft line break: neither "=" nor the line end
      {"a=\"b=?c", "a=\"b=?c"},          // "=" before a quote or question mark stays
      {"a_b c", "a_b c"},
      {"end=", "end="},                  // too short for an escape: copied unchanged
      {"end=4", "end=4"},
      {"x=3D\r\n", "x=\r\n"},
  };
  for (const Case& c : cases) {
    char out[64];
    const int n = QpDecodeLine(c.in.c_str(), out);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), c.out) << c.in;
    EXPECT_EQ(out[n], '\0');
  }
}

TEST(TrimLineEnd, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"abc \t\r\n", "abc\r\n"}, {"ab", "ab\r\n"}, {"ab\r\n\r\n", "ab\r\n"}, {"  \r\n", "  \r\n"}};
  for (const Case& c : cases) {
    char buf[32] = {};
    std::memcpy(buf, c.in.data(), c.in.size());
    EXPECT_EQ(TrimLineEnd(buf, sizeof buf), static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(std::string(buf), c.out);
  }
  char full[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminator: cut to make room
  EXPECT_EQ(TrimLineEnd(full, sizeof full), 5);
  EXPECT_STREQ(full, "abc\r\n");
}

TEST(EncodedWordKind, FirstCharacterSetDecides) {
  EXPECT_EQ(EncodedWordKind("x =?big5?b?AAAA?= =?iso-8859-1?q?a?="), 1);  // iso-8859-1 is tried first
  EXPECT_EQ(EncodedWordKind("=?BIG5?B?AAAA?="), 2);
  EXPECT_EQ(EncodedWordKind("=?utf-8?q?a?="), 0);
  EXPECT_EQ(EncodedWordKind("no words"), 0);
}

// A Content-Type line ending in ";" gets its next line without the leading blanks.
TEST_F(DecoderFixture, ParameterLineJoinedAfterSemicolon) {
  const Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed;", "     boundary=\"JB\"", "",
                                  "--JB", "Content-Type: text/plain;", "\tname=\"j.txt\"", "", "joined", "--JB--"}),
                            Mode::Direct);
  EXPECT_STREQ(Ch().MainBoundary, "--JB");
  ASSERT_EQ(o.files.count("j.txt"), 1u);
  EXPECT_EQ(o.files.at("j.txt"), "joined\r\n");
}

// A join never takes in the blank line that ends the headers or the end-of-message line.
TEST_F(DecoderFixture, JoinStopsAtBlankAndEndLines) {
  Outcome o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: application/octet-stream;", "",
                            "body after the blank line"}),
                      Mode::Direct);
  EXPECT_EQ(o.email, Crlf({"", "body after the blank line"}));
  o = RunText(Crlf({"MIME-Version: 1.0", "Content-Type: multipart/mixed;", ".", "Subject: after the end"}),
              Mode::Retrieval);
  EXPECT_EQ(o.email, "");
}

}  // namespace
}  // namespace zov::test
