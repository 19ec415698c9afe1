// International mail through real SMTP servers (aiosmtpd and Nodemailer's smtp-server, both
// offering SMTPUTF8): an envelope address outside ASCII travels with SMTPUTF8 and arrives as
// sent, and the stored message reads back in Python's email package and in mailparser with
// its subject, display names, file names and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

struct Peer {
  // Used as the test name suffix and inside the recipient address, so it must stay plain letters,
  // digits or underscores and differ between peers.
  const char* name;
  const char* portVar;
  const char* spoolVar;
};

// Two lowercase digits for each byte, so 00 ff 10 becomes "00ff10". The loop variable is unsigned
// char because a negative char would give a negative index into digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// SetUp only attaches and sets parameters; the test connects itself, since the sender's display
// name is part of what it checks. StoredWith then finds the stored message by its envelope, and
// ReadBack compares it with the expected fields.
class PeerUtf8 : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    const char* port = std::getenv(GetParam().portVar);
    const char* spool = std::getenv(GetParam().spoolVar);
    if (port == nullptr || *port == 0 || spool == nullptr || *spool == 0)
      GTEST_SKIP() << GetParam().name << " SMTP peer is not running (" << GetParam().portVar << " unset)";
    spool_ = spool;
    dir_ = fs::temp_directory_path() / ("zov_peerutf8_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ASSERT_EQ(ZovAttach(1), 999);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 20000);
    ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(port));
    // EHLO to learn of SMTPUTF8; both peers then offer AUTH, so the session logs in as well
    // (the test account of tests/peers/accounts.tsv).
    ZovIntegerParam(0, ZOV_USE_EHLO, 1);
    ZovStringParam(0, ZOV_USER_NAME, "alice");
    ZovStringParam(0, ZOV_AUTH_PASSWORD, "secret1");
    ZovIntegerParam(0, ZOV_UTF8_MAIL, 1);
    // Set last, so TearDown releases the library and removes the directory only if the attach
    // succeeded.
    attached_ = true;
  }
  void TearDown() override {
    if (!attached_) return;
    ZovClose(0);
    ZovRelease();
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    fs::remove_all(dir_);
  }

  // The stored message whose envelope (NNNNNN.json) names `needle`.
  std::string StoredWith(const std::string& needle, std::string* envelope) const {
    // Up to 300 rounds with 10 ms pauses. There is no snapshot of older messages as a filter, so
    // the needle itself must be unique in the spool.
    for (int i = 0; i < 300; ++i) {
      if (fs::is_directory(spool_)) {
        for (const auto& e : fs::directory_iterator(spool_)) {
          if (e.path().extension() != ".json") continue;
          const std::string json = ReadFile(e.path());
          if (json.find(needle) == std::string::npos) continue;
          *envelope = json;
          // A copy, because replace_extension changes the path in place and the directory entry's
          // path is const.
          fs::path eml = e.path();
          return ReadFile(eml.replace_extension(".eml"));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  // Returns the script's output, stderr included, without final newlines: "OK" for a match,
  // "NO-MAILPARSER" if that reader is not installed, otherwise text that explains the failure.
  std::string ReadBack(const std::string& eml, const std::string& expected) const {
    const std::string m = (dir_ / "stored.eml").string(), j = (dir_ / "expected.json").string();
    std::ofstream(m, std::ios::binary) << eml;
    std::ofstream(j, std::ios::binary) << expected;
    std::string out;
    const std::string cmd = "/usr/bin/python3 " + std::string(ZOV_SOURCE_DIR) + "/tests/readers/expect.py " + m + " " +
                            j + " 2>&1";
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool attached_ = false;
  fs::path spool_, dir_;
};

TEST_P(PeerUtf8, InternationalAddressSubjectAndNames) {
  // Process id plus peer name keeps the address distinct from those of other runs and of the other
  // peer, which StoredWith depends on.
  const std::string tag = std::to_string(getpid()) + GetParam().name;
  const std::string address = "j\xc3\xb6rg-" + tag + "@example.org";  // not local: no mailbox needed
  ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", "\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0 <alice@localhost>", nullptr), 0);
  // Mixes UTF-8 sequences of two, three and four bytes, so a header encoder that splits a
  // character between two encoded words would be noticed.
  const std::string subject = "\xe4\xbc\x9a\xe8\xad\xb0\xe3\x81\xae\xe8\xb3\x87\xe6\x96\x99 \xe2\x80\x94 "
                              "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xf0\x9f\x93\x8e " + tag;
  // The length is given because the data begins with a NUL; without it the string would be empty.
  // Three bytes plus the six of " bytes" make 9.
  const std::string data = std::string("\x00\xff\x10 bytes", 9);
  const std::string path = (dir_ / "a.bin").string();
  std::ofstream(path, std::ios::binary) << data;
  const std::string name = "\xce\xad\xce\xb3\xce\xb3\xcf\x81\xce\xb1\xcf\x86\xce\xbf " + tag + ".bin";
  const std::string to = "J\xc3\xb6rg <" + address + ">";
  // The text after "|" is the file name the recipient should see in place of a.bin. The body
  // literal is split before "e" because e is a hex digit and would otherwise be taken into the
  // \x9f escape.
  ASSERT_EQ(ZovSendEmail(0, to.c_str(), nullptr, nullptr, subject.c_str(), "Gr\xc3\xbc\xc3\x9f" "e\r\n",
                         (path + "|" + name).c_str()),
            0);
  std::string envelope;
  const std::string eml = StoredWith(address, &envelope);
  ASSERT_FALSE(eml.empty()) << "no message for " << address;
  // The envelope as the server took it: the address as sent, with SMTPUTF8.
  std::string compact = envelope;
  // Spaces are removed so that "smtputf8": true and "smtputf8":true both match, however the server
  // formats its JSON.
  compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
  EXPECT_NE(compact.find("\"smtputf8\":true"), std::string::npos) << envelope;
  // The quotes on both sides require the complete address, with nothing added before or after it.
  EXPECT_NE(envelope.find("\"" + address + "\""), std::string::npos) << envelope;
  // The body is expected without its final line break and the attachment as hex, since its raw
  // bytes could not stand in JSON. 998 is the longest line the mail format allows, without its
  // CRLF.
  const std::string expected = "{\"subject\": \"" + subject + "\", \"from\": [[\"\xd0\x90\xd0\xbb\xd0\xb8\xd1\x81\xd0\xb0\", "
                               "\"alice@localhost\"]], \"to\": [[\"J\xc3\xb6rg\", \"" + address +
                               "\"]], \"text\": \"Gr\xc3\xbc\xc3\x9f" "e\", \"max_header_line\": 998, \"files\": [{\"filename\": \"" +
                               name + "\", \"data\": \"" + Hex(data) + "\"}]}";
  const std::string got = ReadBack(eml, expected);
  // Comes after the envelope checks, so those count even where mailparser is missing.
  if (got == "NO-MAILPARSER") GTEST_SKIP() << "mailparser is not installed (scripts/install-deps.sh)";
  EXPECT_EQ(got, "OK") << eml;
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerUtf8,
                         ::testing::Values(Peer{"aiosmtpd", "ZOV_SMTP_AIO_PORT", "ZOV_AIO_SPOOL"},
                                           Peer{"node", "ZOV_SMTP_NODE_PORT", "ZOV_NODE_SPOOL"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
