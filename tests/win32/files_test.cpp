// tests/win32/files_test.cpp -- what the library writes on Windows: attachment names that
// would open a device are saved under a name of their own, file names with a drive or
// stream colon or a backslash are refused, and the directory check creates its test file
// exclusively and leaves nothing behind.
#include <gtest/gtest.h>

#include <windows.h>
#undef Yield  // winbase.h's empty macro would hide the platform layer's Yield

#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "zovml.h"

namespace {

constexpr int kCh = 1;

std::string Crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Every file of a folder (hidden ones too): name -> content.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return files;
  do {
    const std::string name = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) files[name] = ReadFile(dir + "\\" + name);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return files;
}

void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string full = dir + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  RemoveDirectoryA(dir.c_str());
}

class Win32Retrieval : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static std::atomic<int> counter{0};
    root_ = std::string(base) + "zov-win32-files-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    mail_ = root_ + "\\mail";
    att_ = root_ + "\\att";
    CreateDirectoryA(root_.c_str(), nullptr);
    CreateDirectoryA(mail_.c_str(), nullptr);
    CreateDirectoryA(att_.c_str(), nullptr);
    ASSERT_EQ(ZovAttach(4), ZOV_ATTACH_OK);
  }
  void TearDown() override {
    ZovRelease();
    RemoveTree(root_);
  }

  // Source-mode retrieval of one message into mail_ (e-mail file) and att_ (attachments).
  int Retrieve(const std::string& message, const char* name = "m.txt") {
    const std::string source = root_ + "\\source.eml";
    WriteFile(source, message);
    EXPECT_EQ(ZovPop3Source(kCh, source.c_str()), 1);
    const int r = ZovGetEmailFile(kCh, 1, name, mail_.c_str(), att_.c_str());
    ZovClose(kCh);
    return r;
  }

  static std::string Part(const std::string& name, const std::string& base64) {
    return Crlf({"--Q", "Content-Type: application/octet-stream; name=\"" + name + "\"",
                 "Content-Transfer-Encoding: base64", "", base64});
  }

  std::string root_, mail_, att_;
};

// Each part would name a device; all three are saved as files of their own, with their
// content, and nothing is lost to a device.
TEST_F(Win32Retrieval, DeviceNamesBecomeFilesOfTheirOwn) {
  const std::string message =
      Crlf({"MIME-Version: 1.0", "Subject: devices", "Content-Type: multipart/mixed; boundary=Q", ""}) +
      Part("CON.txt", "b25l") + Part("nul", "dHdv") + Part("Lpt1.log", "dGhyZWU=") + Crlf({"--Q--"});
  ZovIntegerParam(kCh, ZOV_NUMBER_NAMES, 1);  // equal names get numbers instead of replacing
  ASSERT_EQ(Retrieve(message), 0);
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ATTACHMENTS_SAVED), 3);
  const auto files = Files(att_);
  std::multiset<std::string> contents;
  for (const auto& [name, content] : files) {
    contents.insert(content);
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(upper.rfind("CON", 0), 0u) << name;
    EXPECT_NE(upper.rfind("NUL", 0), 0u) << name;
    EXPECT_NE(upper.rfind("LPT1", 0), 0u) << name;
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(Files(mail_).count("m.txt"));
}

// Windows drops trailing blanks and dots from a name, so "NUL " and "aux." name devices as
// well: such a part is saved as NONAME.BIN like any other device name.
TEST_F(Win32Retrieval, DeviceNamesWithTrailingBlanksOrDots) {
  for (const char* name : {"NUL ", "aux.", "con . txt"}) {
    SCOPED_TRACE(name);
    const std::string message =
        Crlf({"MIME-Version: 1.0", "Subject: devices", "Content-Type: multipart/mixed; boundary=Q", ""}) +
        Part(name, "b25l") + Crlf({"--Q--"});
    ASSERT_EQ(Retrieve(message), 0);
    const auto files = Files(att_);
    EXPECT_EQ(files.size(), 1u);
    for (const auto& [saved, content] : files) {
      EXPECT_EQ(saved, "NONAME.BIN");
      EXPECT_EQ(content, "one");
      DeleteFileA((att_ + "\\" + saved).c_str());
    }
  }
}

// The e-mail file name must be a plain name in the e-mail directory: a colon would reach
// another drive or an alternate data stream, a backslash another directory.
TEST_F(Win32Retrieval, EmailFileNamesWithColonOrBackslashAreRefused) {
  const std::string message = Crlf({"Subject: plain", "", "body"});
  for (const char* name : {"c:m.txt", "m.txt:hidden", "sub\\m.txt", "..\\m.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Retrieve(message, name), ZOV_PATH_NOT_ALLOWED);
  }
  EXPECT_TRUE(Files(mail_).empty());
  EXPECT_TRUE(Files(root_).count("source.eml"));
  EXPECT_EQ(Files(root_).size(), 1u);
}

// The directory check: the test file is made exclusively (a file of that name stays as it
// was) and removed again; a missing directory is refused.
TEST_F(Win32Retrieval, DirectoryCheckLeavesNothingAndTruncatesNothing) {
  EXPECT_EQ(ZovStringParam(kCh, ZOV_CHECK_DIRECTORY, att_.c_str()), 1);
  EXPECT_TRUE(Files(att_).empty());
  EXPECT_EQ(ZovStringParam(kCh, ZOV_CHECK_DIRECTORY, (att_ + "\\").c_str()), 1);
  EXPECT_TRUE(Files(att_).empty());

  const std::string mine = att_ + "\\$$$$$$.TMP";
  WriteFile(mine, "keep me");
  EXPECT_EQ(ZovStringParam(kCh, ZOV_CHECK_DIRECTORY, att_.c_str()), 1);
  const auto files = Files(att_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at("$$$$$$.TMP"), "keep me");

  EXPECT_EQ(ZovStringParam(kCh, ZOV_CHECK_DIRECTORY, (root_ + "\\missing").c_str()), ZOV_NO_SUCH_PATH);
  EXPECT_EQ(ZovStringParam(kCh, ZOV_CHECK_DIRECTORY, "NUL"), ZOV_NO_SUCH_PATH);
}

}  // namespace
