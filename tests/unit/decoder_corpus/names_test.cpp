// Names of real messages (Thunderbird-style RFC 2231 continuations, Outlook-style encoded
// words in name=, legacy character sets) decoded with integer 3021: each must be the name
// Python's email package reads, cleaned the way every received name is cleaned, and hold the
// bytes Python decodes (Base64 parts; text parts end their lines as the decoder writes
// them). The corpus is found through ZOV_SHARED_DIR or ../shared; without it
// the test is skipped.
#include <cstdio>
#include <cstdlib>

#include "../decoder/harness.h"
#include "codec/utf8.h"
#include "sha256.h"

namespace zov::test {
namespace {

std::filesystem::path SharedCorpus() {
  if (const char* dir = std::getenv("ZOV_SHARED_DIR"); dir != nullptr && dir[0] != '\0')
    return std::filesystem::path(dir) / "corpus";
  return std::filesystem::path(ZOV_SOURCE_DIR) / ".." / "shared" / "corpus";
}

// A received name as the decoder must clean it: only the part after the last "\\", "/" or ":",
// reserved and control characters as "_", at most 255 bytes (whole characters), and a name
// that makes no file of its own as NONAME.BIN.
std::string Cleaned(std::string name) {
  const std::size_t cut = name.find_last_of("\\/:");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.size() > 255) {
    std::size_t n = 255;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    name = name.substr(0, n);
  }
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 32 || std::string("\"*/:<=>?\\|").find(c) != std::string::npos) c = '_';
  if (name.empty() || name == "." || name == "..") return "NONAME.BIN";
  return name;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class CorpusNames : public DecoderFixture {
 protected:
  void TearDown() override {
    ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 0);
    DecoderFixture::TearDown();
  }
};

TEST_F(CorpusNames, EncodedNamesMatchPython) {
#ifdef _WIN32
  GTEST_SKIP() << "the corpus references are read on the Linux side";
#else
  const std::filesystem::path corpus = SharedCorpus();
  if (!std::filesystem::exists(corpus / "reference")) GTEST_SKIP() << "no corpus at " << corpus.string();
  const std::string cmd = "/usr/bin/python3 " + std::string(ZOV_SOURCE_DIR) + "/tests/readers/corpus_names.py " +
                          corpus.string();
  struct Part {
    std::string name, sha;
    bool base64;
  };
  std::map<std::string, std::vector<Part>> expected;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[8192];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      const std::size_t a = l.find('\t');
      const std::size_t b = l.find('\t', a + 1);
      const std::size_t c = l.find('\t', b + 1);
      if (a == std::string::npos || b == std::string::npos || c == std::string::npos) continue;
      const std::string name = Unhex(l.substr(a + 1, b - a - 1));
      // Python shows bytes its character set cannot read as U+FFFD; the decoder keeps them.
      if (name.find("\xef\xbf\xbd") != std::string::npos) continue;
      expected[l.substr(0, a)].push_back({name, l.substr(b + 1, c - b - 1), l.substr(c + 1) == "base64"});
    }
    ASSERT_EQ(pclose(p), 0);
  }
  // The forms the issue names must be among them: RFC 2231 continuations, words in name=.
  for (const char* m : {"rubymail-japanese_attachment_long_name.eml", "phpimap-attachment_long_filename.eml",
                        "mailparser-nodemailer.eml", "phpmailparser-m0018.eml"}) {
    EXPECT_EQ(expected.count(m), 1u) << m;
  }
  // A backslash inside the quoted name of this message is a path separator to the decoder (as
  // to the readers that keep "C:\\dir\\a.txt" as "a.txt"), a quoted pair to Python.
  expected.erase("mimetools-multi-2evil.eml");
  ZovIntegerParam(kChannel, ZOV_UTF8_DECODE, 1);
  for (const auto& [message, parts] : expected) {
    SCOPED_TRACE(message);
    std::filesystem::remove_all(attDir_);
    std::filesystem::create_directories(attDir_);
    const Outcome o = RunFile(corpus / "messages" / message, Mode::Retrieval);
    EXPECT_EQ(o.result, 0);
    for (const Part& part : parts) {
      const std::string want = Cleaned(part.name);
      const auto file = o.files.find(want);
      if (file == o.files.end()) {
        std::string saved;
        for (const auto& f : o.files) saved += "[" + f.first + "] ";
        ADD_FAILURE() << "no file [" << want << "]; saved: " << saved;
        continue;
      }
      // The corpus notes that Python's bytes of this message's image are wrong.
      if (part.base64 && message != "phpmailparser-m0018.eml") EXPECT_EQ(Sha256(file->second), part.sha) << want;
      EXPECT_NE(o.names.find(want), std::string::npos) << o.names;
    }
  }
#endif
}

}  // namespace
}  // namespace zov::test
