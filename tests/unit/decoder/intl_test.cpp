// Received international mail: RFC 2231 names (always decoded, preferred over name=),
// integer 3021 (encoded words of any character set and RFC 2231 names as UTF-8 in the header
// lines, file names and lists), messages made by Python's email package decoded as Python
// decodes them, bare LF twins of every message, one file per part (one.gif, one-2.gif), and
// names built to escape, overflow or collide.
#include <cstdio>

#include "codec/utf8.h"
#include "harness.h"

namespace zov::test {
namespace {

std::string B64Part(const std::string& headerLines, const std::string& base64 = "ZGF0YQ==") {
  return "--Q\r\n" + headerLines + "Content-Transfer-Encoding: base64\r\n\r\n" + base64 + "\r\n";
}

std::string Multipart(const std::string& parts, const std::string& top = "") {
  return top + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=Q\r\n\r\n" + parts + "--Q--\r\n";
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

class Intl : public DecoderFixture {
 protected:
  void TearDown() override {
    ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 0);
    DecoderFixture::TearDown();
  }
  // A retrieval into an empty attachment folder.
  Outcome Fresh(const std::string& message, Mode mode = Mode::Retrieval) {
    Clear();
    return RunText(message, mode);
  }
  Outcome FreshFile(const std::filesystem::path& src) {
    Clear();
    return RunFile(src, Mode::Retrieval);
  }
  void Clear() {
    std::filesystem::remove_all(attDir_);
    std::filesystem::create_directories(attDir_);
  }
  // The one file the retrieval saved is named `name` and holds `bytes`. The list names it as
  // written; the folder is read back by name where the file system shows the name as the
  // library wrote it (on Windows only UTF-8 names under integer 3021 and ASCII ones: other
  // bytes go through the system code page there).
  static void ExpectOneFile(const Outcome& o, const std::string& name, const std::string& bytes, bool utf8) {
    EXPECT_EQ(o.names, name);
    ASSERT_EQ(o.files.size(), 1u);
    EXPECT_EQ(o.files.begin()->second, bytes);
    bool listed = true;
#ifdef _WIN32
    listed = !HasHighByte(name.data(), static_cast<int>(name.size())) ||
             (utf8 && IsValidUtf8(name.data(), static_cast<int>(name.size())));
#endif
    (void)utf8;
    if (listed) EXPECT_EQ(o.files.begin()->first, name);
  }
  // The header line of the e-mail file that begins with prefix.
  static std::string HeaderLine(const std::string& email, const std::string& prefix) {
    const std::size_t at = email.find("\r\n" + prefix) != std::string::npos ? email.find("\r\n" + prefix) + 2
                           : email.rfind(prefix, 0) == 0                  ? 0
                                                                          : std::string::npos;
    if (at == std::string::npos) return "<no " + prefix + " line>";
    return email.substr(at, email.find("\r\n", at) - at);
  }
};

// Names in RFC 2231 form are decoded with the switch off too; the bytes keep their set.
TEST_F(Intl, ExtendedNamesWithAndWithoutConversion) {
  struct Row {
    const char* what;
    std::string headers;
    std::string off, on;  // the file saved with integer 3021 off and on
  };
  const std::vector<Row> rows = {
      {"UTF-8", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''%D0%BE%D1%82.pdf\r\n",
       "\xd0\xbe\xd1\x82.pdf", "\xd0\xbe\xd1\x82.pdf"},
      {"Latin-1 with language", "Content-Type: text/x; name*=iso-8859-1'fr'caf%E9.txt\r\n", "caf\xe9.txt",
       "caf\xc3\xa9.txt"},
      {"continued, quoted piece", "Content-Type: application/x;\r\n\tname*0*=UTF-8''a%20b;\r\n\tname*1=\"c d.txt\"\r\n",
       "a bc d.txt", "a bc d.txt"},
      {"preferred after a plain name",
       "Content-Type: application/x; name=\"plain.bin\"\r\nContent-Disposition: attachment; filename*=UTF-8''real.bin\r\n",
       "real.bin", "real.bin"},
      {"preferred before a plain name",
       "Content-Disposition: attachment; filename*=UTF-8''real.bin\r\nContent-Type: application/x; name=\"plain.bin\"\r\n",
       "real.bin", "real.bin"},
      {"pieces out of order", "Content-Type: application/x; name*0=ab; name*2=cd; name*1*=%41\r\n", "abAcd", "abAcd"},
      {"gap ends the name", "Content-Type: application/x; name*0=ab; name*1*=%41; name*3=cd\r\n", "abA", "abA"},
      {"gap after the first", "Content-Type: application/x; name*0=ab; name*2=cd\r\n", "ab", "ab"},
      {"unknown charset keeps its bytes", "Content-Type: application/x; name*=x-no-such-set''caf%E9\r\n", "caf\xe9",
       "caf\xe9"},
      {"path in the value", "Content-Type: application/x; name*=UTF-8''%2Fetc%2Fpasswd\r\n", "passwd", "passwd"},
      {"dots", "Content-Type: application/x; name*=UTF-8''..\r\n", "NONAME.BIN", "NONAME.BIN"},
      {"control bytes", "Content-Type: application/x; name*=UTF-8''a%01%0Ab%0D.txt\r\n", "a__b_.txt", "a__b_.txt"},
  };
  for (const Row& r : rows) {
    for (int on : {0, 1}) {
      SCOPED_TRACE(std::string(r.what) + (on ? " (3021 on)" : " (3021 off)"));
      ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, on);
      const Outcome o = Fresh(Multipart(B64Part(r.headers)));
      ExpectOneFile(o, on ? r.on : r.off, "data", on != 0);
    }
  }
}

// Encoded words of the header lines the e-mail file keeps, in sets beyond the four the
// decoder reads without the switch.
TEST_F(Intl, HeaderWordsBecomeUtf8) {
  struct Row {
    const char* what;
    std::string line, decoded;
  };
  const std::vector<Row> rows = {
      {"koi8-r B", "Subject: =?koi8-r?B?8NLJ18XU?=", "Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"iso-8859-5 Q", "Subject: =?ISO-8859-5?q?=BF=E0=D8=D2=D5=E2_=DC=D8=E0?=",
       "Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80"},
      {"shift_jis", "Subject: =?shift_jis?B?k/qWe4zq?=", "Subject: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"gb2312", "Subject: =?gb2312?B?xOO6ww==?=", "Subject: \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"big5", "Subject: =?big5?B?pKSk5Q==?=", "Subject: \xe4\xb8\xad\xe6\x96\x87"},
      {"windows-1252 euro", "Subject: =?windows-1252?Q?=80_5?=", "Subject: \xe2\x82\xac 5"},
      {"adjacent words joined, text kept", "Subject: a =?utf-8?q?b?= =?utf-8?q?c?= d",
       "Subject: a bc d"},
      {"folded words", "Subject: =?utf-8?B?0J/RgA==?=\r\n =?utf-8?B?0LjQstC10YI=?=",
       "Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"unknown charset keeps its bytes", "Subject: =?x-no-such-set?Q?caf=E9?=", "Subject: caf\xe9"},
      {"broken Base64 stays as written", "Subject: =?utf-8?B?#$%&?= x", "Subject: =?utf-8?B?#$%&?= x"},
      {"cut word stays as written", "Subject: =?utf-8?Q?abc", "Subject: =?utf-8?Q?abc"},
      {"From display name", "From: =?utf-8?Q?J=C3=B6rg?= <j@example.org>", "From: J\xc3\xb6rg <j@example.org>"},
      {"To line", "To: =?iso-8859-1?Q?Andr=E9?= <a@example.org>", "To: Andr\xc3\xa9 <a@example.org>"},
      {"CC line", "CC: =?utf-8?B?546L?= <w@example.org>", "CC: \xe7\x8e\x8b <w@example.org>"},
  };
  ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Outcome o = RunText(r.line + "\r\n\r\nbody\r\n", Mode::Retrieval);
    EXPECT_EQ(HeaderLine(o.email, r.line.substr(0, r.line.find(':') + 1)), r.decoded);
  }
}

// Messages Python's email package wrote (RFC 2231 names, continued when long; UTF-8 words;
// a legacy set), with CR LF and bare LF: each decodes to what Python reads in it.
TEST_F(Intl, PythonMadeMessagesReadAsPythonReadsThem) {
#ifdef _WIN32
  GTEST_SKIP() << "the message maker runs on the Linux side only";
#else
  const std::filesystem::path dir = root_ / "py";
  std::filesystem::create_directories(dir);
  const std::string cmd = "/usr/bin/python3 " + std::string(ZOV_SOURCE_DIR) + "/tests/readers/make_intl_messages.py " +
                          dir.string();
  std::string table;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) table += buf;
    ASSERT_EQ(pclose(p), 0) << table;
  }
  ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 1);
  for (const std::string& row : Split(table, '\n')) {
    if (row.empty()) continue;
    const std::vector<std::string> f = Split(row, '\t');
    ASSERT_GE(f.size(), 5u) << row;
    SCOPED_TRACE(f[0]);
    std::map<std::string, std::string> files;
    std::string names;
    for (std::size_t i = 3; i + 1 < f.size(); i += 2) {
      // One file per part: a name that an earlier part took gets a number.
      std::string name = f[i];
      if (files.count(name) != 0) name.insert(name.rfind('.'), "-2");
      files[name] = Unhex(f[i + 1]);
      names += (names.empty() ? "" : ";") + name;
    }
    Outcome twins[2];
    for (int lf = 0; lf < 2; ++lf) {
      SCOPED_TRACE(lf ? "LF" : "CR LF");
      twins[lf] = FreshFile(dir / (f[0] + (lf ? ".lf.eml" : ".crlf.eml")));
      const Outcome& o = twins[lf];
      EXPECT_EQ(HeaderLine(o.email, "Subject:"), "Subject: " + f[1]);
      EXPECT_EQ(HeaderLine(o.email, "From:").rfind("From: " + f[2] + " <", 0), 0u) << HeaderLine(o.email, "From:");
      EXPECT_EQ(o.files, files);
      EXPECT_EQ(o.names, names);
      EXPECT_EQ(o.saved, static_cast<int>(files.size()));
    }
    EXPECT_EQ(twins[0].email, twins[1].email);
  }
#endif
}

// A mail file saved on Linux (bare LF) decodes exactly as its CR LF twin, in both modes.
TEST_F(Intl, BareLfTwinsGiveTheSameResult) {
  const std::string message =
      Multipart(B64Part("Content-Type: image/gif; name=\"a.gif\"\r\n", "R0lGODlh\r\nAAEC") +
                    "--Q\r\nContent-Type: text/plain\r\n\r\nline one\r\n..dotted\r\n\r\n" +
                    B64Part("Content-Disposition: attachment;\r\n filename*0*=UTF-8''%C3%A9t%C3%A9;\r\n filename*1=.txt\r\n"),
                "Subject: =?utf-8?Q?caf=C3=A9?=\r\nFrom: a@example.org\r\n");
  std::string lf = message;
  for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  for (Mode mode : {Mode::Direct, Mode::Retrieval}) {
    for (int on : {0, 1}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + "/" + std::to_string(on));
      ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, on);
      const Outcome a = Fresh(message, mode);
      const Outcome b = Fresh(lf, mode);
      EXPECT_EQ(a.email, b.email);
      EXPECT_EQ(a.files, b.files);
      EXPECT_EQ(a.names, b.names);
      EXPECT_EQ(a.files.size(), 2u);
      EXPECT_EQ(a.names, "a.gif;\xc3\xa9t\xc3\xa9.txt");
    }
  }
}

TEST_F(Intl, OneFilePerPartWithinARetrieval) {
  struct Row {
    const char* what;
    std::vector<std::string> names;  // as the parts give them
    std::vector<std::string> saved;  // the files written, in order
  };
  const std::vector<Row> rows = {
      {"three alike", {"one.gif", "one.gif", "one.gif"}, {"one.gif", "one-2.gif", "one-3.gif"}},
      {"a number that is taken", {"one.gif", "one.gif", "one-2.gif"}, {"one.gif", "one-2.gif", "one-2-2.gif"}},
      {"the number first", {"one-2.gif", "one.gif", "one.gif"}, {"one-2.gif", "one.gif", "one-3.gif"}},
      {"no extension, dot first", {"README", "README", ".rc", ".rc"}, {"README", "README-2", ".rc", ".rc-2"}},
      {"unusable names", {"..", ".", "NONAME.BIN"}, {"NONAME.BIN", "NONAME-2.BIN", "NONAME-3.BIN"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string parts;
    for (std::size_t i = 0; i < r.names.size(); ++i)
      parts += B64Part("Content-Type: application/x; name=\"" + r.names[i] + "\"\r\n",
                       i == 0 ? "MA==" : i == 1 ? "MQ==" : i == 2 ? "Mg==" : "Mw==");
    const Outcome o = Fresh(Multipart(parts));
    std::string names;
    for (std::size_t i = 0; i < r.saved.size(); ++i) {
      names += (i ? ";" : "") + r.saved[i];
      EXPECT_EQ(o.files.count(r.saved[i]) ? o.files.at(r.saved[i]) : "<none>", std::string(1, char('0' + i))) << r.saved[i];
      EXPECT_NE(o.email.find("[Attachment saved to \"" + (attDir_ / r.saved[i]).string() + "\"]"), std::string::npos);
    }
    EXPECT_EQ(o.names, names);
    EXPECT_EQ(o.saved, static_cast<int>(r.saved.size()));
    EXPECT_EQ(o.files.size(), r.saved.size());
  }
  // A later retrieval overwrites what an earlier one left, as before.
  const std::string again = Multipart(B64Part("Content-Type: application/x; name=\"one.gif\"\r\n", "OQ=="));
  Fresh(again);
  const Outcome o = RunText(again, Mode::Retrieval);
  EXPECT_EQ(o.files, (std::map<std::string, std::string>{{"one.gif", "9"}}));
}

// Names built to do harm: no crash, no file outside the attachment folder, a clean name.
TEST_F(Intl, HostileNames) {
  std::string thousand = "Content-Type: application/x";
  for (int i = 0; i < 1000; ++i) thousand += ";\r\n name*" + std::to_string(i) + "=x";
  thousand += "\r\n";
  std::string longUtf8 = "Content-Type: application/x; name*=UTF-8''";
  for (int i = 0; i < 400; ++i) longUtf8 += "%C3%A9";
  longUtf8 += ".txt\r\n";
  std::string longSaved;
  for (int i = 0; i < 127; ++i) longSaved += "\xc3\xa9";
  struct Row {
    const char* what;
    std::string headers;
    std::string saved;
  };
  const std::vector<Row> rows = {
      {"1000 pieces", thousand, std::string(255, 'x')},
      {"400 characters, cut before a whole character", longUtf8, longSaved},
      {"encoded word of a path", "Content-Type: application/x; name=\"=?utf-8?B?Li4vLi4vZXRjL3Bhc3N3ZA==?=\"\r\n",
       "passwd"},
      {"encoded word of dots", "Content-Type: application/x; name=\"=?utf-8?Q?=2E=2E?=\"\r\n", "NONAME.BIN"},
      {"invalid UTF-8 kept, cleaned", "Content-Type: application/x; name*=UTF-8''a%FF%C3b%8D\r\n",
       "a\xff\xc3" "b_"},
      {"broken Base64 word", "Content-Type: application/x; name=\"=?utf-8?B?#%?=.bin\"\r\n", "__utf-8_B_#%__.bin"},
  };
  ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Outcome o = Fresh(Multipart(B64Part(r.headers)));
    ExpectOneFile(o, r.saved, "data", true);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::string rel = std::filesystem::relative(e.path(), root_).generic_string();
      EXPECT_TRUE(rel == "att" || rel == "mail" || rel == "source.eml" || rel == "mail/m.txt" ||
                  rel.rfind("att/", 0) == 0)
          << rel;
    }
  }
}

// 10,000 parts that give the same name: 10,000 files, each with its own bytes.
TEST_F(Intl, TenThousandPartsOfOneName) {
  std::string parts;
  for (int i = 0; i < 10000; ++i)
    parts += "--Q\r\nContent-Type: application/x; name=\"one.gif\"\r\n\r\n" + std::to_string(i) + "\r\n";
  ZovIntegerParam(kChannel, ZOV_SAVE_UNNAMED, 0);
  const Outcome o = RunText(Multipart(parts), Mode::Retrieval);
  EXPECT_EQ(o.saved, 10000);
  ASSERT_EQ(o.files.size(), 10000u);
  EXPECT_EQ(o.files.at("one.gif"), "0\r\n");
  EXPECT_EQ(o.files.at("one-2.gif"), "1\r\n");
  EXPECT_EQ(o.files.at("one-10000.gif"), "9999\r\n");
  EXPECT_EQ(o.names.rfind("one.gif;one-2.gif;one-3.gif;", 0), 0u);
}

}  // namespace
}  // namespace zov::test
