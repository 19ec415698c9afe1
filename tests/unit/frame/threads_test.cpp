// Library-wide settings written from several channels on several threads at once. The
// results must stay whole values; run under ThreadSanitizer this also proves there is no
// data race.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/dateline.h"
#include "frame/errors.h"
#include "frame/params.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;

// Every thread plays one channel and rewrites the same shared settings, then reads them back
// through the error text, the date line and the delay. Another thread may have written last, so
// each check accepts the value of any channel and counts only a mixture. The threads just add to
// the atomic counter; it is judged after all are joined.
TEST_F(FrameTest, SharedSettingsFromManyThreads) {
  const std::int32_t savedDelay = zov::Timing(zov::kStepDelay);
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kChannels; ++t) {
    threads.emplace_back([t, &torn] {
      const std::string name = "file-" + std::to_string(t) + ".txt";
      const std::string zone = t % 2 ? "EST" : "";
      for (int i = 0; i < 300; ++i) {
        ZovIntegerParam(t, ZOV_STEP_DELAY, 1000 + t);
        ZovIntegerParam(t, ZOV_ATTACH_SEPARATOR, ';');
        ZovStringParam(t, ZOV_TIME_ZONE, zone.c_str());
        zov::SetOpenFailName(name.c_str());
        char text[256];
        ZovErrorText(t, -35, text, sizeof text);
        const std::string s(text);
        if (s.rfind("Cannot open file ", 0) != 0) ++torn;
        const std::string shown = s.substr(17);
        // "file-3.txt" has 10 characters. The fixed length relies on one-digit channel numbers, so
        // kChannels must not exceed 10.
        if (shown.size() != 10 || shown.rfind("file-", 0) != 0) ++torn;
        char line[64];
        zov::DateLine(line);
        const std::string d(line);
        const bool estZone = d.size() > 4 && d.substr(d.size() - 4) == " EST";
        // A numeric zone such as "+0100" has its sign five characters from the end.
        const bool numberZone = d.size() > 6 && (d[d.size() - 5] == '+' || d[d.size() - 5] == '-');
        if (!estZone && !numberZone) ++torn;
        const std::int32_t delay = zov::Timing(zov::kStepDelay);
        // Valid delays run from 1000 to 1000 + kChannels - 1.
        if (delay < 1000 || delay >= 1000 + kChannels) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  zov::SetTiming(zov::kStepDelay, savedDelay);
  zov::SetTiming(zov::kDataPause, 0);
  ZovStringParam(0, ZOV_TIME_ZONE, "");
}

}  // namespace
