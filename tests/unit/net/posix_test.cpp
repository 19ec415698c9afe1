// tests/unit/net/posix_test.cpp -- the Linux platform layer: files, descriptors, local
// time, locks and ticks.
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net_fixture.h"

namespace zov::nettest {
namespace {

// These tests call the platform table directly through the defaults, so hooks replaced by the
// fixture, such as the counted sleep, play no part. Results are checked against plain system
// calls: stat for modes, fcntl and getsockopt for descriptor state, localtime_r for the clock.
// Some tests change state of the whole process (umask, descriptor 0, TZ) and must put it back for
// the tests that follow.
const os::Calls& Os() { return os::Defaults(); }

// The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which matches no
// mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(NetTest, FilesAreCreatedTruncatedReadAndDeleted) {
  const std::string path = TempPath("file");
  int h = Os().fileCreate(path.c_str());
  ASSERT_GT(h, 2);
  EXPECT_EQ(Os().fileWrite(h, "hello world", 11), 11);
  Os().fileClose(h);
  h = Os().fileCreate(path.c_str());  // truncates
  EXPECT_EQ(Os().fileWrite(h, "abc", 3), 3);
  Os().fileClose(h);

  h = Os().fileOpenRead(path.c_str());
  ASSERT_GT(h, 2);
  char buf[16];
  // The buffer has room for 16 bytes, so leftovers of the first 11-byte text would show up as a
  // longer read.
  EXPECT_EQ(Os().fileRead(h, buf, sizeof buf), 3);
  EXPECT_EQ(Os().fileRead(h, buf, sizeof buf), 0);  // end of file
  Os().fileClose(h);
  EXPECT_EQ(Os().fileOpenRead("/nonexistent/zov"), -1);

  // Handle 0 means none: nothing happens.
  EXPECT_EQ(Os().fileWrite(0, "x", 1), 0);
  EXPECT_EQ(Os().fileRead(0, buf, 1), 0);
  Os().fileClose(0);

  EXPECT_EQ(Os().fileDelete(path.c_str()), 1);
  EXPECT_EQ(Os().fileDelete(path.c_str()), 0);
}

TEST_F(NetTest, PrivateFilesAre0600AndHiddenCreationIsExclusive) {
  const std::string log = TempPath("private");
  // With no mask, the modes seen below are exactly those the layer asks for; a mask of 022 would
  // turn 0666 into 0644.
  const mode_t oldMask = ::umask(0);
  // The mode given to open counts only when a file is created, so ending at 0600 means the
  // existing file's mode was changed too.
  const int open = ::open(log.c_str(), O_CREAT | O_WRONLY, 0644);  // an old, readable file
  ::close(open);
  int h = Os().fileCreatePrivate(log.c_str());
  ASSERT_GT(h, 2);
  Os().fileClose(h);
  EXPECT_EQ(ModeOf(log), 0600u);

  const std::string plain = TempPath("plain");
  h = Os().fileCreate(plain.c_str());
  Os().fileClose(h);
  EXPECT_EQ(ModeOf(plain), 0666u);
  ::umask(oldMask);

  const std::string hidden = TempPath("hidden");
  h = Os().fileCreateHidden(hidden.c_str());
  ASSERT_GT(h, 2);
  Os().fileClose(h);
  EXPECT_EQ(Os().fileCreateHidden(hidden.c_str()), -1);  // exists: never reused

  const std::string link = TempPath("hidden_link");
  // The link's target does not exist. A creation that followed the link would make it, which the
  // access check below rules out.
  ASSERT_EQ(::symlink((hidden + "_target").c_str(), link.c_str()), 0);
  EXPECT_EQ(Os().fileCreateHidden(link.c_str()), -1);  // a link is never followed
  EXPECT_NE(::access((hidden + "_target").c_str(), F_OK), 0);
}

TEST_F(NetTest, DescriptorsNeverLandOnStandardStreamsAndCloseOnExec) {
  // The kernel hands out the lowest free descriptor, so with 0 closed a plain open would return 0,
  // the handle that means none. Standard input is put back before the checks, so a failing one
  // cannot leave it closed.
  const int savedIn = ::dup(0);
  ASSERT_GE(savedIn, 0);
  ::close(0);
  const std::string path = TempPath("stdin_slot");
  const int h = Os().fileCreate(path.c_str());
  int error = 0;
  const os::Sock s = Os().sockOpen(4, &error);
  ::dup2(savedIn, 0);
  ::close(savedIn);
  EXPECT_GT(h, 2);
  EXPECT_GT(s, 2);
  EXPECT_NE(::fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(static_cast<int>(s), F_GETFD) & FD_CLOEXEC, 0);
  Os().fileClose(h);
  Os().close(s);
}

TEST_F(NetTest, PlatformConnectLeavesABlockingSocketWithoutSendDelay) {
  test::ScriptedServer server;
  server.Pause(200);
  server.Start();
  int error = 0;
  const os::Sock s = Os().sockOpen(4, &error);
  ASSERT_NE(s, os::kNoSock);
  ASSERT_EQ(Os().connect(s, os::Ipv4Address(0x7F000001u), static_cast<std::uint16_t>(server.port()), 2000), 0);
  const int fd = static_cast<int>(s);
  // The connect has a time limit, yet later sends and reads must find the socket in blocking mode.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(Os().poll(s, os::kPollWritable), 1);
  // The server only pauses after accepting, so there is no input to report.
  EXPECT_EQ(Os().poll(s, os::kPollReadable), 0);
  EXPECT_EQ(Os().send(s, "x", 1), 1);
  EXPECT_EQ(Os().close(s), 0);
}

struct ZoneGuard {
  std::string saved;
  // Tells an unset TZ from an empty one, so that the destructor restores the right state.
  bool had;
  ZoneGuard() {
    const char* tz = std::getenv("TZ");
    had = tz != nullptr;
    if (had) saved = tz;
  }
  ~ZoneGuard() {
    if (had)
      ::setenv("TZ", saved.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(NetTest, LocalTimeBiasFollowsTheWindowsConvention) {
  ZoneGuard guard;
  struct Case {
    const char* zone;
    int standardBias;  // UTC minus local standard time, in minutes
  };
  // In POSIX zone texts the number is what must be added to local time to get UTC: "EST5" gives 5
  // * 60 = 300, and "IST-5:30" gives -330.
  const Case cases[] = {{"UTC0", 0}, {"IST-5:30", -330}, {"EST5EDT,M3.2.0,M11.1.0", 300},
                        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    os::LocalTime t{};
    Os().localTime(&t);
    // The bias stays at its standard value in summer. For EST5EDT it is then still 300 with
    // daylight set: -300 + 60 = -240, equal to -14400 / 60.
    EXPECT_EQ(t.biasMinutes, c.standardBias);
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // Taking the daylight hour off the bias gives the zone's real offset.
    EXPECT_EQ(-t.biasMinutes + (t.daylight ? 60 : 0), tm.tm_gmtoff / 60);
    EXPECT_EQ(t.year, tm.tm_year + 1900);
    EXPECT_EQ(t.month, tm.tm_mon + 1);
    EXPECT_GE(t.day, 1);
    EXPECT_EQ(t.dayOfWeek, tm.tm_wday);
  }
}

TEST_F(NetTest, TicksAdvanceWithSleepsAndLocksExclude) {
  // The tick is the coarse clock (as GetTickCount on Windows): it moves in steps of one
  // kernel tick, up to 10 ms, so a sleep of 30 ms reads as no less than 20.
  const std::uint32_t a = Os().tickMs();
  Os().sleepMs(30);
  const std::uint32_t b = Os().tickMs();
  EXPECT_GE(b - a, 20u);
  EXPECT_LT(b - a, 1000u);
  EXPECT_TRUE(os::TickAfter(b, a));
  // Counted modulo 2^32, 5 lies 21 ticks after 0xFFFFFFF0, though it is the smaller number.
  EXPECT_TRUE(os::TickAfter(5u, 0xFFFFFFF0u));  // across the wrap

  os::Lock lock;
  Os().lockInit(&lock);
  // Deliberately a plain long: only the lock keeps increments of the two threads from being lost,
  // and 2 * 20000 must arrive.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      Os().lockEnter(&lock);
      ++counter;
      Os().lockLeave(&lock);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  Os().lockDelete(&lock);
  EXPECT_EQ(counter, 40000);

  void* block = Os().allocZeroed(4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(block)[4095], 0);
  Os().freeBlock(block);
}

}  // namespace
}  // namespace zov::nettest
