// Every attachment file the decoder leaves in the attachment directory is one the host is
// told about: listed (ZovDebug type 29), counted (statistics type 22) and noted in the e-mail
// file. Found by the mime_decode fuzz target: in a message/rfc822 part whose embedded
// message begins with a multipart Content-Type, the CR LF written for that boundary went into
// the part's open file, and a name on the next header line then opened a new file over it:
// the first file stayed on disk, closed without note, list entry or count (and, with numbered
// names, the second file got the same number).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

void NoBox(const char*, const char*) {}

class DecoderUnlisted : public ::testing::Test {
 protected:
  void SetUp() override {
    zov::os::Hooks().messageBox = NoBox;
    ASSERT_EQ(ZovAttach(1), ZOV_ATTACH_OK);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::path(::testing::TempDir()) / ("zov_regress_unlisted_" + std::to_string(stamp));
    fs::create_directories(dir_ / "att");
  }
  void TearDown() override {
    ZovAbort(0);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Retrieves `message` from a source file; answers the result of ZovGetEmailFile.
  int Retrieve(const std::string& message) {
    const fs::path source = dir_ / "source.eml";
    std::ofstream(source, std::ios::binary) << message;
    EXPECT_EQ(ZovPop3Source(0, source.string().c_str()), 1);
    return ZovGetEmailFile(0, 1, "m.txt", dir_.string().c_str(), (dir_ / "att").string().c_str());
  }

  fs::path dir_;
};

TEST_F(DecoderUnlisted, FileOfAnEmbeddedMessageIsListedWhenAnotherNameFollows) {
  const std::string message =
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
      "\r\n"
      "--m\r\n"
      "Content-Type: message/rfc822\r\n"
      "Content-Disposition: attachment; filename=\"outer.eml\"\r\n"
      "\r\n"
      "Content-Type: multipart/mixed; boundary=\"inner\"\r\n"
      "Content-Disposition: attachment; filename=\"second.txt\"\r\n"
      "\r\n"
      "text\r\n"
      "--m--\r\n";
  for (int numbered = 0; numbered <= 1; ++numbered) {
    SCOPED_TRACE(numbered ? "numbered names" : "plain names");
    for (const auto& e : fs::directory_iterator(dir_ / "att")) fs::remove(e.path());
    ZovIntegerParam(0, ZOV_NUMBER_NAMES, numbered);
    ASSERT_EQ(Retrieve(message), 0);
    char names[1100] = {};
    ZovDebug(0, ZOV_DEBUG_ATTACH_NAMES, names, static_cast<std::int32_t>(sizeof names - 1));
    const std::string list(names);
    const std::string email = ReadFile(dir_ / "m.txt");
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "att")) {
      ++files;
      const std::string name = e.path().filename().string();
      EXPECT_NE(list.find(name), std::string::npos) << name << " is saved but not listed in [" << list << "]";
      EXPECT_NE(email.find(e.path().string() + "\"]"), std::string::npos) << name << " has no note line";
    }
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_ATTACHMENTS_SAVED), files);
  }
}

}  // namespace
