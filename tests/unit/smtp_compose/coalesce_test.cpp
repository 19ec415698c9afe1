// Data lines that the kernel may join into full segments (automatic driving): the end-of-data
// line still goes out at once, so the server's reply follows it promptly; every line keeps its
// own "S: " trace line; lines paced by the data pause are not held back until the next one.
#include "compose_fixture.h"

#include <chrono>
#include <thread>

namespace zov::test {
namespace {

using WallClock = std::chrono::steady_clock;

std::atomic<std::int64_t> gEndLineTracedUs{0};
std::atomic<std::int64_t> gEndReplyReadUs{0};

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch())
      .count();
}

// The trace of the end-of-data line is written right after that line went out.
int TimingFileWrite(int handle, const void* data, int count) {
  if (count > 0 && std::string(static_cast<const char*>(data), static_cast<std::size_t>(count))
                           .find("MIX===--") != std::string::npos)
    gEndLineTracedUs = NowUs();
  return os::Defaults().fileWrite(handle, data, count);
}

int TimingRecv(os::Sock s, char* buffer, int count) {
  const int n = os::Defaults().recv(s, buffer, count);
  if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("250 queued") != std::string::npos)
    gEndReplyReadUs = NowUs();
  return n;
}

std::string RandomBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 11);
  }
  return s;
}

TEST_F(ComposeTest, EndLineOfAStreamOfDataLinesIsAnsweredPromptly) {
  // A poll interval of 1 ms lets the reply wait see the reply at once; the layer takes the
  // interval when it starts, so attach again. A held end line would wait for the server's
  // delayed acknowledgement (40 ms and more) or for ever.
  const std::int32_t savedInterval = Timing(kPollInterval);
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, 1);
  ZovRelease();
  ASSERT_EQ(ZovAttach(2), 999);
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, savedInterval);  // for the next attach
  server_->OnDataEnd("250 queued");
  const std::string path = File("big.bin", RandomBytes(300000));
  const std::string log = dir_ + "/trace.log";
  ASSERT_GT(ZovStringParam(0, ZOV_LOG_FILE, log.c_str()), 0);
  Open();
  gEndLineTracedUs = 0;
  gEndReplyReadUs = 0;
  os::Hooks().fileWrite = TimingFileWrite;
  os::Hooks().recv = TimingRecv;
  ASSERT_EQ(ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", path.c_str()), 0);
  os::Hooks().fileWrite = os::Defaults().fileWrite;
  os::Hooks().recv = os::Defaults().recv;
  ASSERT_NE(gEndLineTracedUs.load(), 0);
  ASSERT_NE(gEndReplyReadUs.load(), 0);
  EXPECT_LT(gEndReplyReadUs.load() - gEndLineTracedUs.load(), 35000) << "reply to the end line came late (a held line waits 40 ms or more)";

  // Every Base64 line reached the server, and each has its own trace line, in order.
  const std::vector<std::string> lines = SplitCrLf(Block());
  std::vector<std::string> data;
  for (const std::string& l : lines)
    if (l.size() == 76 && l.find_first_of(" :-=") == std::string::npos) data.push_back(l);
  ASSERT_EQ(data.size(), 300000u / 57);  // 5263 full lines (and one short line of 21 bytes)
  ZovClose(0);
  const std::string text = ReadFileBytes(log);
  std::size_t at = 0;
  for (const std::string& l : data) {
    at = text.find("S: " + l + "\r\n", at);
    ASSERT_NE(at, std::string::npos) << "no trace line for " << l;
  }
}

std::atomic<std::int64_t> gFirstLineTracedUs{0};

int FirstLineTimingFileWrite(int handle, const void* data, int count) {
  if (count > 0 && std::string(static_cast<const char*>(data), static_cast<std::size_t>(count))
                           .find("YWFhYWFh") != std::string::npos)
    gFirstLineTracedUs = NowUs();
  return os::Defaults().fileWrite(handle, data, count);
}

// With a data pause the driver sleeps after each line: what the kernel holds of the line must
// leave before that, not with the next line (or the peer's delayed acknowledgement).
TEST_F(ComposeTest, DataLinesPacedByTheDataPauseAreNotHeldBack) {
  const std::string path = File("two.bin", std::string(57, 'a') + std::string(57, 'b'));
  std::string first, second;
  for (int i = 0; i < 19; ++i) first += "YWFh", second += "YmJi";
  const std::string log = dir_ + "/trace.log";
  ASSERT_GT(ZovStringParam(0, ZOV_LOG_FILE, log.c_str()), 0);
  Open();
  const std::int32_t savedPause = Timing(kDataPause);
  SetTiming(kDataPause, 3000);  // about 300 ms of real time per data line (see the fixture)
  gFirstLineTracedUs = 0;
  os::Hooks().fileWrite = FirstLineTimingFileWrite;
  std::int32_t result = 1;
  std::thread client([&] {
    result = ZovSendEmail(0, "<a@example.org>", nullptr, nullptr, nullptr, "x", path.c_str());
  });
  const bool gotFirst = server_->WaitReceived(first + "\r\n", 5000);
  const std::int64_t firstAt = NowUs();
  const bool gotSecond = server_->WaitReceived(second + "\r\n", 5000);
  client.join();
  os::Hooks().fileWrite = os::Defaults().fileWrite;
  SetTiming(kDataPause, savedPause);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(gotFirst);
  ASSERT_TRUE(gotSecond);
  ASSERT_NE(gFirstLineTracedUs.load(), 0);
  EXPECT_LT(firstAt - gFirstLineTracedUs.load(), 35000) << "the first line was held back (a held line waits 40 ms or more)";
}

}  // namespace
}  // namespace zov::test
