// A vSocket entry closed on one thread and taken again at once on another must reach the new
// holder whole: the closing thread may not write to the entry after it has been handed out.
// (Found by the ThreadSanitizer run of test_threads: SockClose marked the entry free before
// it cleared its remaining fields, so a late "not open" could land on the new holder's
// connection, whose later close then gave nothing back to the operating system.)
// Under ThreadSanitizer (scripts/sanitize.sh) any such late write is reported on every run;
// in a normal build the check below catches it whenever the two threads meet in that window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/vsocket.h"
#include "platform/platform.h"

namespace {

std::atomic<std::intptr_t> gNextHandle{100};

zov::os::Sock FakeOpen(int, int* error) {
  *error = 0;
  return gNextHandle.fetch_add(1);
}
int FakeClose(zov::os::Sock) { return 0; }
void NoSleep(std::uint32_t) { std::this_thread::yield(); }

TEST(Regress, ClosedVSocketEntryIsWholeWhenTakenAgainOnAnotherThread) {
  zov::os::Hooks() = zov::os::Defaults();
  zov::os::Hooks().sockOpen = FakeOpen;
  zov::os::Hooks().close = FakeClose;
  zov::os::Hooks().sleepMs = NoSleep;  // the pause after a close
  // Two entries for two threads: each entry passes from one thread to the other all the time.
  ASSERT_EQ(zov::SockStartup(2, 1), zov::VS_OK);

  constexpr int kRounds = 20000;
  std::atomic<int> notOpen{0};
  std::atomic<int> closeFailed{0};
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      const int vs = zov::SockCreate();
      if (vs < 0) continue;  // both entries held at this moment
      // Between the two checks nobody else may touch this entry.
      if (zov::SockQuery(vs, zov::VS_GET_OPEN) != 1) ++notOpen;
      std::this_thread::yield();
      if (zov::SockQuery(vs, zov::VS_GET_OPEN) != 1) ++notOpen;
      if (zov::SockClose(vs) != zov::VS_OK) ++closeFailed;
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  zov::SockShutdown();
  zov::os::Hooks() = zov::os::Defaults();
  EXPECT_EQ(notOpen.load(), 0) << "an entry was marked closed while another thread held it";
  EXPECT_EQ(closeFailed.load(), 0) << "closing a held entry gave nothing back";
}

}  // namespace
