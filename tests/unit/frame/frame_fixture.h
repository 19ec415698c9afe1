// Shared fixture of the frame tests: a fresh attach per test, message boxes captured instead
// of shown, a private temporary directory, and helpers to read a log back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "frame/channel.h"
#include "platform/platform.h"
#include "zovml.h"

namespace zovtest {

struct Box {
  std::string title, text;
};
inline std::vector<Box>& Boxes() {
  static std::vector<Box> boxes;
  return boxes;
}
inline void CaptureBox(const char* title, const char* text) { Boxes().push_back({title, text}); }

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class FrameTest : public ::testing::Test {
 protected:
  static constexpr int kChannels = 4;

  void SetUp() override {
    zov::os::Hooks() = zov::os::Defaults();
    zov::os::Hooks().messageBox = &CaptureBox;
    Boxes().clear();
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("zov-frame-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(ZovAttach(kChannels), 999);
  }

  void TearDown() override {
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  zov::ChannelRecord& Ch(int n = 0) { return *zov::ChannelTable[n]; }

  // Opens a log for the channel; answers its path.
  std::filesystem::path OpenLog(int channel = 0, const std::string& name = "log.txt") {
    auto path = dir_ / name;
    EXPECT_GT(ZovStringParam(channel, ZOV_LOG_FILE, path.string().c_str()), 0);
    return path;
  }

  std::filesystem::path dir_;
};

}  // namespace zovtest
