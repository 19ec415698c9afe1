// The directory check: a test file is created exclusively and removed, a file already
// there is never touched, and texts that cannot be used are refused with the path kept.
#include <cstring>
#include <string>
#include <vector>

#include "frame/directory.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;
using zovtest::ReadFile;

std::vector<std::string>& Attempts() {
  static std::vector<std::string> attempts;
  return attempts;
}
int RecordCreate(const char* path) {
  Attempts().push_back(path);
  return zov::os::Defaults().fileCreateHidden(path);
}

class DirectoryTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    Attempts().clear();
    zov::os::Hooks().fileCreateHidden = &RecordCreate;
  }
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(DirectoryTest, ExistingDirectoryPassesAndIsLeftAsItWas) {
  std::strcpy(Ch(0).FailedPath, "old");
  EXPECT_EQ(zov::CheckDirectory(Ch(0), dir_.string().c_str()), 1);
  EXPECT_STREQ(Ch(0).FailedPath, "");
  EXPECT_TRUE(Entries().empty());
  ASSERT_EQ(Attempts().size(), 1u);
  EXPECT_EQ(Attempts()[0], dir_.string() + zov::os::kPathSeparator + "$$$$$$.TMP");

  // A final separator is not doubled.
  EXPECT_EQ(zov::CheckDirectory(Ch(0), (dir_.string() + "/").c_str()), 1);
  EXPECT_EQ(Attempts()[1], dir_.string() + "/$$$$$$.TMP");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DirectoryTest, MissingDirectoryFailsWithThePathKept) {
  const std::string missing = (dir_ / "nope").string();
  EXPECT_EQ(zov::CheckDirectory(Ch(0), missing.c_str()), 0);
  EXPECT_EQ(std::string(Ch(0).FailedPath), missing);
  EXPECT_EQ(zov::CheckDirectory(Ch(0), ""), 0);
  EXPECT_STREQ(Ch(0).FailedPath, "");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(DirectoryTest, FileOfTheTestNameIsNeverTouched) {
  zovtest::WriteFile(dir_ / "$$$$$$.TMP", "keep me");
  EXPECT_EQ(zov::CheckDirectory(Ch(0), dir_.string().c_str()), 1);
  EXPECT_EQ(ReadFile(dir_ / "$$$$$$.TMP"), "keep me");
  EXPECT_EQ(Entries(), std::vector<std::string>{"$$$$$$.TMP"});
  ASSERT_EQ(Attempts().size(), 2u);  // another name was used instead
  EXPECT_NE(Attempts()[1], Attempts()[0]);
}

TEST_F(DirectoryTest, DirectoryTooLongIsRefusedNotCut) {
  // 257 characters: more than the e-mail and attachment directory fields hold.
  std::string longDir = dir_.string() + "/";
  longDir += std::string(257 - longDir.size(), 'd');
  ASSERT_EQ(longDir.size(), 257u);
  EXPECT_EQ(zov::CheckDirectory(Ch(0), longDir.c_str()), 0);
  EXPECT_EQ(std::string(Ch(0).FailedPath), longDir.substr(0, 128));
  EXPECT_TRUE(Attempts().empty());
}

}  // namespace
