// The DATA phase carries CR and LF only as CR LF pairs: a bare CR or a bare LF in a text the
// host passes is never sent as it is. Found by the smtp_compose fuzz target: the alternative
// text of ZovSendHTML (from memory and from a file) and the extra header lines (string
// parameter 51) went out with their bare CR and LF, so a text such as "a\r.\r\nRSET" put an
// end-of-data line into the stream for a server that takes a lone CR or LF as a line end
// (SMTP smuggling: what follows would run as commands of the host's session).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;
using zov::test::ScriptedServer;

void ShortSleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
}
void NoBox(const char*, const char*) {}

// Positions of CR or LF that are not part of a CR LF pair ("" when there is none).
std::string BareLineEnds(const std::string& block) {
  std::string found;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) found += "LF@" + std::to_string(i) + " ";
    if (block[i] == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n')) found += "CR@" + std::to_string(i) + " ";
  }
  return found;
}

class DataLineEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    zov::os::Hooks().sleepMs = ShortSleep;
    zov::os::Hooks().messageBox = NoBox;
    ASSERT_EQ(ZovAttach(1), ZOV_ATTACH_OK);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 10000);
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::path(::testing::TempDir()) / ("zov_regress_lineends_" + std::to_string(stamp));
    fs::create_directories(dir_);
    server_.Greet("220 ready").On("EHLO", "250 hello").On("HELO", "250 hello")
        .On("MAIL", "250 ok").On("RCPT", "250 ok").On("DATA", "354 go ahead").On("RSET", "250 reset");
    server_.Start();
    ZovIntegerParam(0, ZOV_SMTP_PORT, server_.port());
    ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", "<me@example.org>", nullptr), 0);
  }
  void TearDown() override {
    ZovClose(0);
    server_.Stop();
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The one DATA block the server received; the smuggled command must not have run.
  std::string Block() {
    ZovClose(0);
    server_.Wait();
    for (const std::string& line : server_.Lines()) EXPECT_NE(line.rfind("RSET", 0), 0u) << "a command ran";
    const auto blocks = server_.DataBlocks();
    EXPECT_EQ(blocks.size(), 1u);
    return blocks.empty() ? std::string() : blocks[0];
  }

  ScriptedServer server_;
  fs::path dir_;
};

const char kSmuggle[] = "first\r.\r\nRSET\nsecond\n.\nthird\rfourth";

TEST_F(DataLineEnds, AlternativeTextFromMemory) {
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, "s", "<p>x</p>", nullptr, kSmuggle, nullptr), 0);
  const std::string block = Block();
  EXPECT_EQ(BareLineEnds(block), "") << block;
  EXPECT_NE(block.find("RSET"), std::string::npos) << "the text itself is still sent";
}

TEST_F(DataLineEnds, AlternativeTextFromFile) {
  const fs::path alt = dir_ / "alt.txt";
  std::ofstream(alt, std::ios::binary) << kSmuggle;
  const std::string marked = "@" + alt.string();
  ASSERT_EQ(ZovSendHTML(0, "<a@example.org>", nullptr, nullptr, "s", "<p>x</p>", nullptr, marked.c_str(), nullptr), 0);
  const std::string block = Block();
  EXPECT_EQ(BareLineEnds(block), "") << block;
}

TEST_F(DataLineEnds, ExtraHeaderLines) {
  ASSERT_GT(ZovStringParam(0, ZOV_HEADER_LINES, "X-One: 1\r.\r\nRSET\nX-Two: 2"), 0);
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, "s", "body", nullptr), 0);
  const std::string block = Block();
  EXPECT_EQ(BareLineEnds(block), "") << block;
}

}  // namespace
