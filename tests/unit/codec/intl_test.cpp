// The international codecs: the UTF-8 check, RFC 2047 encoded words written (folding, word
// length, whole characters) and read back, RFC 2231 parameters written and read back, the
// quoted-printable writer fed in pieces, and the platform's character-set conversion.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/encodedword.h"
#include "codec/qpwriter.h"
#include "codec/rfc2231.h"
#include "codec/utf8.h"
#include "platform/platform.h"

namespace zov {
namespace {

TEST(Utf8Check, WellFormedAndNot) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true}, {"plain", true}, {"\xc3\xa9", true}, {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},             // U+10FFFF
      {"\xc3", false}, {"\xe2\x82", false},   // cut short
      {"\x80", false}, {"\xbf", false},       // a continuation alone
      {"\xc0\xaf", false}, {"\xe0\x80\xaf", false}, {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},                // a surrogate
      {"\xf4\x90\x80\x80", false},            // above U+10FFFF
      {"\xff", false}, {"a\xc3(", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text.data(), static_cast<int>(c.text.size())), c.valid) << c.text;
}

// Texts of every kind of character, long enough for several words.
std::vector<std::string> Samples() {
  return {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! ",
          "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf",
          "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89 ",
          "caf\xc3\xa9 = _?_ \"x\" (y) ",
          "\xce\x93\xce\xb5\xce\xb9\xce\xac \xcf\x83\xce\xbf\xcf\x85 "};
}

TEST(EncodedWords, FoldedWholeAndReadBack) {
  for (const std::string& unit : Samples()) {
    std::string text;
    while (text.size() < 300) text += unit;
    for (bool phrase : {false, true}) {
      for (int start : {0, 9, 40, 70, 76}) {
        SCOPED_TRACE(unit + " at " + std::to_string(start) + (phrase ? " phrase" : ""));
        char out[4096];
        int column = start;
        const int n = EncodeWords(text.data(), static_cast<int>(text.size()), phrase, 0, &column, out, sizeof out);
        ASSERT_GT(n, 0);
        const std::string wire(out, n);
        // Lines within the limit (the first one counted from its start column).
        std::size_t lineStart = 0;
        int offset = start;
        for (;;) {
          const std::size_t end = wire.find("\r\n", lineStart);
          const std::string line = wire.substr(lineStart, end - lineStart);
          EXPECT_LE(static_cast<int>(line.size()) + offset, 77) << line;
          if (end == std::string::npos) break;
          lineStart = end + 2;
          offset = 0;
        }
        // Each word at most 75 characters and each holding whole characters of UTF-8.
        for (std::size_t at = 0; (at = wire.find("=?UTF-8?", at)) != std::string::npos;) {
          const std::size_t end = wire.find("?=", at + 10);
          ASSERT_NE(end, std::string::npos);
          EXPECT_LE(end + 2 - at, 75u);
          char one[256];
          const int k = DecodeWords(wire.data() + at, static_cast<int>(end + 2 - at), WordCharset::Keep, one, sizeof one);
          EXPECT_TRUE(IsValidUtf8(one, k)) << wire.substr(at, end + 2 - at);
          at = end + 2;
        }
        // Unfolded as a reader unfolds it; a line too full for a first word folds before it.
        std::string unfolded = wire;
        for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
        if (start < 60) EXPECT_NE(unfolded[0], ' ');
        if (unfolded[0] == ' ') unfolded.erase(0, 1);
        char back[4096];
        const int k = DecodeWords(unfolded.data(), static_cast<int>(unfolded.size()), WordCharset::ToUtf8, back, sizeof back);
        EXPECT_EQ(std::string(back, k), text);
      }
    }
  }
}

TEST(EncodedWords, ReadingRules) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"Q underscore and hex", "=?utf-8?q?a_b=3Dc?=", "a b=c"},
      {"lower-case B letter", "=?UTF-8?b?w6k=?=", "\xc3\xa9"},
      {"language suffix", "=?utf-8*en?Q?x?=", "x"},
      {"blanks between words dropped", "=?utf-8?Q?a?=  \r\n =?utf-8?Q?b?=", "ab"},
      {"blanks before text kept", "=?utf-8?Q?a?= b", "a b"},
      {"inside a word it is text", "x=?utf-8?Q?a?=", "x=?utf-8?Q?a?="},
      {"after a quote it is a word", "\"=?utf-8?Q?a?=\"", "\"a\""},
      {"broken Base64 kept", "=?utf-8?B?w6k?=", "=?utf-8?B?w6k?="},
      {"padding in the middle kept", "=?utf-8?B?w6=k?=", "=?utf-8?B?w6=k?="},
      {"no end kept", "=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"blank inside kept", "=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
      {"unknown encoding letter kept", "=?utf-8?X?a?=", "=?utf-8?X?a?="},
      {"unknown charset: bytes kept", "=?x-nothing?Q?=E9?=", "\xe9"},
      {"latin-1 converted", "=?ISO-8859-1?Q?=E9?=", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    char out[256];
    const int n = DecodeWords(c.in.data(), static_cast<int>(c.in.size()), WordCharset::ToUtf8, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.out) << c.what;
  }
  char small[4];
  const std::string big = "=?utf-8?Q?abcdefgh?=";
  EXPECT_EQ(DecodeWords(big.data(), static_cast<int>(big.size()), WordCharset::Keep, small, sizeof small), 3);
  EXPECT_EQ(std::string(small), "abc");
}

TEST(ExtendedParams, WrittenAndReadBack) {
  for (const std::string& unit : Samples()) {
    for (std::size_t length : {5u, 60u, 400u}) {
      std::string name;
      while (name.size() < length) name += unit;
      name += ".pdf";
      SCOPED_TRACE(name);
      char out[8192];
      int column = 31;  // after "Content-Disposition: attachment"
      const int n = EncodeExtendedParam("filename", name.data(), static_cast<int>(name.size()), &column, out, sizeof out);
      ASSERT_GT(n, 0);
      const std::string wire(out, n);
      std::size_t lineStart = 0;
      int offset = 31;
      for (;;) {
        const std::size_t end = wire.find("\r\n", lineStart);
        EXPECT_LE(static_cast<int>(wire.substr(lineStart, end - lineStart).size()) + offset, 77);
        if (end == std::string::npos) break;
        lineStart = end + 2;
        offset = 0;
      }
      char back[4096];
      char charset[64];
      const std::string line = "Content-Disposition: attachment" + wire;
      const int k = FindExtendedParam(line.c_str(), "filename", back, sizeof back, charset, sizeof charset);
      EXPECT_EQ(std::string(back, k), name);
      EXPECT_EQ(std::string(charset), "UTF-8");
    }
  }
}

TEST(ExtendedParams, ReadingRules) {
  struct Case {
    const char* what;
    std::string line, attribute;
    int length;  // -1: none found
    std::string value, charset;
  };
  const Case cases[] = {
      {"single", "x; filename*=utf-8'en'a%20b", "filename", 3, "a b", "utf-8"},
      {"name is not filename", "x; filename*=utf-8''a", "name", -1, "", ""},
      {"quoted plain pieces", "x; name*0=\"a b\"; name*1=\"c\\\"d\"", "name", 6, "a bc\"d", ""},
      {"first of a number wins", "x; name*0=a; name*0=b", "name", 1, "a", ""},
      {"bad percent kept", "x; name*=utf-8''%G1%4", "name", 5, "%G1%4", "utf-8"},
      {"no charset quotes", "x; name*=abc", "name", 3, "abc", ""},
      {"case-blind attribute", "x; FileName*=utf-8''A", "filename", 1, "A", "utf-8"},
  };
  for (const Case& c : cases) {
    char out[256];
    char charset[32] = "unset";
    const int n = FindExtendedParam(c.line.c_str(), c.attribute.c_str(), out, sizeof out, charset, sizeof charset);
    EXPECT_EQ(n, c.length) << c.what;
    if (n >= 0) {
      EXPECT_EQ(std::string(out, n), c.value) << c.what;
      EXPECT_EQ(std::string(charset), c.charset) << c.what;
    }
  }
}

// Minimal quoted-printable reader for the check (RFC 2045 6.7).
std::string QpRead(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=' && i + 2 < text.size() + 1 && text.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else if (text[i] == '=') {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(QpWriter, PiecesGiveOneTextWithinTheLimits) {
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    const int kind = static_cast<int>(random() % 10);
    text += kind == 0 ? std::string("\r\n") : kind == 1 ? std::string(" ") : kind == 2 ? std::string(".")
            : kind == 3 ? std::string("\xc3\xa9") : kind == 4 ? std::string("=") : kind == 5 ? std::string("\n")
            : std::string(1, static_cast<char>('a' + random() % 26));
  }
  text += " \r\n.end ";
  std::string normal = text;  // what a reader gets back: every line break as CR LF
  for (std::size_t at = 0; (at = normal.find('\n', at)) != std::string::npos; ++at) {
    if (at == 0 || normal[at - 1] != '\r') normal.insert(at++, 1, '\r');
  }
  for (int piece : {1, 3, 77, 4000}) {
    SCOPED_TRACE(piece);
    QpWriter w;
    std::string wire;
    for (std::size_t at = 0; at < text.size(); at += static_cast<std::size_t>(piece)) {
      const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), text.size() - at));
      std::vector<char> out(static_cast<std::size_t>(QpRoom(n)));
      wire.append(out.data(), static_cast<std::size_t>(QpEncodeText(w, text.data() + at, n, at + n == text.size(), out.data())));
    }
    for (std::size_t start = 0; start < wire.size();) {
      std::size_t end = wire.find("\r\n", start);
      if (end == std::string::npos) end = wire.size();
      const std::string line = wire.substr(start, end - start);
      EXPECT_LE(line.size(), 76u) << line;
      EXPECT_NE(line.rfind(".", 0), 0u) << line;  // no dot-stuffing needed
      if (!line.empty()) EXPECT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
      for (unsigned char c : line) EXPECT_TRUE(c >= 32 && c < 127) << line;
      start = end + 2;
    }
    const std::string back = QpRead(wire);
    std::size_t at = 0;
    while (at < back.size() && at < normal.size() && back[at] == normal[at]) ++at;
    EXPECT_EQ(back.size(), normal.size());
    EXPECT_EQ(at, normal.size()) << "first difference: [" << back.substr(at > 10 ? at - 10 : 0, 30) << "] ["
                                 << normal.substr(at > 10 ? at - 10 : 0, 30) << "]";
  }
}

TEST(CharsetConversion, KnownUnknownAndBroken) {
  char out[64];
  int n = os::CharsetToUtf8("koi8-r", "\xf0\xd2\xc9", 3, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? n : 0), "\xd0\x9f\xd1\x80\xd0\xb8");
  n = os::CharsetToUtf8("Shift_JIS", "\x93\xfa", 2, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? n : 0), "\xe6\x97\xa5");
  n = os::CharsetToUtf8("ks_c_5601-1987", "\xbb\xe7", 2, out, sizeof out);
  EXPECT_EQ(std::string(out, n > 0 ? n : 0), "\xec\x82\xac");
  EXPECT_EQ(os::CharsetToUtf8("x-no-such-set", "a", 1, out, sizeof out), -1);
  EXPECT_EQ(os::CharsetToUtf8("utf-8//TRANSLIT", "a", 1, out, sizeof out), -1);  // no options ride along
  EXPECT_EQ(os::CharsetToUtf8("../../x", "a", 1, out, sizeof out), -1);
  EXPECT_EQ(os::CharsetToUtf8("utf-8", "\xc3", 1, out, sizeof out), -1);           // broken in its own set
  EXPECT_EQ(os::CharsetToUtf8("iso-8859-1", "\xe9\xe9\xe9", 3, out, 4), -1);      // no room
}

}  // namespace
}  // namespace zov
