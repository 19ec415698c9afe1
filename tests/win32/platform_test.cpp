// tests/win32/platform_test.cpp -- the Windows platform layer: file numbers, exclusive and
// device-refusing creates, sharing, local time, locks, ticks, memory and the socket calls
// (bounded connect, sends that never block, error numbers) against listeners made here.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#undef Yield  // winbase.h's empty macro would hide the platform layer's Yield

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using zov::os::Sock;

// The tests go through this one set of calls, while native Win32 and Winsock calls act as the
// independent other side: a competing writer, a listener, a peer, an attribute check.
const zov::os::Calls& Os() { return zov::os::Defaults(); }

// A fresh directory under the Windows temporary folder, removed with what is left in it.
class TempDir {
 public:
  TempDir() {
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static std::atomic<int> counter{0};
    // GetTempPathA ends its result with a backslash, so the name is appended directly. The process
    // id separates test runs going on at once and the counter separates directories within one
    // run: process 4120 makes zov-win32-4120-1, then -2.
    path_ = std::string(base) + "zov-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  // Cleanup handles one level only: a subdirectory would not be deleted, and RemoveDirectoryA
  // removes nothing but an empty directory. Tests therefore keep their files directly in path_.
  ~TempDir() {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string full = path_ + "\\" + name;
        // DeleteFileA refuses a read-only file, so the attributes are reset first.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(full.c_str());
      } while (FindNextFileA(h, &found));
      // The search handle is closed before the directory is removed, because an open search can
      // keep the directory in use.
      FindClose(h);
    }
    RemoveDirectoryA(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// A failed open comes back as a text that no test writes, so a comparison fails with a readable
// message. The loop ends on 0 and on a negative answer alike, so a read error shows up as a
// shortened text. "hello world" arrives as 7 bytes, then 4, then 0.
std::string ReadAll(const std::string& path) {
  const int h = Os().fileOpenRead(path.c_str());
  if (h <= 0) return "<cannot open>";
  std::string text;
  char buffer[7];  // small reads: the loop must go on until the end
  for (int n; (n = Os().fileRead(h, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  Os().fileClose(h);
  return text;
}

// ASSERT_GT needs a function returning void, and its failure leaves only this helper, not the
// calling test. The length comes from strlen, so the text cannot hold a zero byte and no
// terminator is written.
void WriteFileText(const std::string& path, const char* text) {
  const int h = Os().fileCreate(path.c_str());
  ASSERT_GT(h, 0);
  EXPECT_EQ(Os().fileWrite(h, text, static_cast<int>(std::strlen(text))), static_cast<int>(std::strlen(text)));
  Os().fileClose(h);
}

TEST(Win32Files, NumbersAreSmallPositiveAndZeroIsNone) {
  TempDir dir;
  const std::string path = dir.File("a.txt");
  const int h = Os().fileCreate(path.c_str());
  ASSERT_GT(h, 0);
  EXPECT_LE(h, 1024);
  EXPECT_EQ(Os().fileWrite(h, "hello world", 11), 11);
  // The first file is still open here, so the two numbers have to differ.
  const int second = Os().fileCreate(dir.File("b.txt").c_str());
  ASSERT_GT(second, 0);
  EXPECT_NE(second, h);
  Os().fileClose(second);
  Os().fileClose(h);
  EXPECT_EQ(ReadAll(path), "hello world");

  // Handle 0 is "none": every call on it does nothing.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Os().fileRead(0, buffer, 4), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(Os().fileWrite(0, "abc", 3), 0);
  Os().fileClose(0);
  // A closed or unknown number fails instead of reaching another file.
  EXPECT_EQ(Os().fileRead(h, buffer, 4), -1);
  EXPECT_EQ(Os().fileWrite(h, "abc", 3), -1);
  // 5000 lies above the range checked earlier and -3 below it. Both answer -1, unlike 0, which is
  // accepted and does nothing.
  EXPECT_EQ(Os().fileWrite(5000, "abc", 3), -1);
  EXPECT_EQ(Os().fileRead(-3, buffer, 4), -1);

  // Create truncates an existing file.
  const int again = Os().fileCreate(path.c_str());
  ASSERT_GT(again, 0);
  // Three bytes written over the old eleven would read back as "newlo world" if the create had
  // kept the old content.
  EXPECT_EQ(Os().fileWrite(again, "new", 3), 3);
  Os().fileClose(again);
  EXPECT_EQ(ReadAll(path), "new");

  // A delete answers 1 when it removed the file and 0 when it did not, while opens and creates
  // report failure as -1.
  EXPECT_EQ(Os().fileDelete(path.c_str()), 1);
  EXPECT_EQ(Os().fileDelete(path.c_str()), 0);
  EXPECT_EQ(Os().fileOpenRead(path.c_str()), -1);
  EXPECT_EQ(Os().fileCreate(nullptr), -1);
  EXPECT_EQ(Os().fileDelete(nullptr), 0);
}

TEST(Win32Files, ClosedNumbersAreReused) {
  TempDir dir;
  const int first = Os().fileCreate(dir.File("one").c_str());
  ASSERT_GT(first, 0);
  Os().fileClose(first);
  const int next = Os().fileCreate(dir.File("two").c_str());
  // Nothing else is opened between the close and this create, so getting the same number back
  // shows that the close gave it up.
  EXPECT_EQ(next, first);
  Os().fileClose(next);
}

// As on Linux, a file the library holds open can still be deleted by name.
TEST(Win32Files, OpenFilesCanBeDeleted) {
  TempDir dir;
  const std::string path = dir.File("open.txt");
  const int h = Os().fileCreate(path.c_str());
  ASSERT_GT(h, 0);
  EXPECT_EQ(Os().fileWrite(h, "abc", 3), 3);
  // Windows permits this only if the open handle was created with delete sharing, so the result
  // also checks the share mode that fileCreate uses.
  EXPECT_EQ(Os().fileDelete(path.c_str()), 1);
  // A deleted name may linger until its last handle is closed, so the check that it is gone comes
  // after this close.
  Os().fileClose(h);
  EXPECT_EQ(Os().fileOpenRead(path.c_str()), -1);

  // The second half repeats the check for a handle opened for reading, since fileOpenRead chooses
  // its own share mode.
  WriteFileText(path, "input");
  const int r = Os().fileOpenRead(path.c_str());
  ASSERT_GT(r, 0);
  EXPECT_EQ(Os().fileDelete(path.c_str()), 1);
  Os().fileClose(r);
}

TEST(Win32Files, HiddenCreateIsExclusiveAndHidden) {
  TempDir dir;
  const std::string path = dir.File("check.tmp");
  const int h = Os().fileCreateHidden(path.c_str());
  ASSERT_GT(h, 0);
  EXPECT_EQ(Os().fileWrite(h, "keep", 4), 4);
  Os().fileClose(h);
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without this stop a missing file would pass the
  // hidden test below.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);

  // The name exists now: refused, and the file is not truncated.
  EXPECT_EQ(Os().fileCreateHidden(path.c_str()), -1);
  EXPECT_EQ(ReadAll(path), "keep");
  EXPECT_EQ(Os().fileDelete(path.c_str()), 1);
}

TEST(Win32Files, DeviceNamesAreNeverCreated) {
  TempDir dir;
  // The names cover a bare device, a device name inside an ordinary directory, one in lower case
  // with an extension, and a path in the device namespace. Each must be refused by all three kinds
  // of create.
  for (const std::string name : {std::string("NUL"), std::string("CON"), dir.File("NUL"),
                                 dir.File("con.txt"), std::string("\\\\.\\NUL")}) {
    SCOPED_TRACE(name);
    const int h = Os().fileCreate(name.c_str());
    EXPECT_EQ(h, -1);
    if (h > 0) Os().fileClose(h);
    EXPECT_EQ(Os().fileCreateHidden(name.c_str()), -1);
    EXPECT_EQ(Os().fileCreatePrivate(name.c_str()), -1);
  }
}

TEST(Win32Files, ReadingDeniesWriters) {
  TempDir dir;
  const std::string path = dir.File("input.txt");
  const int w = Os().fileCreate(path.c_str());
  ASSERT_GT(w, 0);
  Os().fileWrite(w, "line\r\n", 6);
  Os().fileClose(w);

  const int r = Os().fileOpenRead(path.c_str());
  ASSERT_GT(r, 0);
  // This open shares both reading and writing itself, so what can refuse it is the share mode of
  // the handle r, which must not allow writers.
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // Other readers are welcome.
  const int r2 = Os().fileOpenRead(path.c_str());
  EXPECT_GT(r2, 0);
  Os().fileClose(r2);
  Os().fileClose(r);
}

TEST(Win32Files, ThreadsOpenAndCloseWithoutSharingNumbers) {
  TempDir dir;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running. The other
    // variables are captured by reference and outlive the threads, which are joined before the
    // test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = dir.File("t" + std::to_string(t) + "_" + std::to_string(i));
        const int h = Os().fileCreate(path.c_str());
        const char mark = static_cast<char>('a' + t);
        if (h <= 0 || Os().fileWrite(h, &mark, 1) != 1) {
          ++clashes;
          continue;
        }
        Os().fileClose(h);
        // Each thread writes its own letter, 'a' to 'd', into its own files. If two threads were
        // given one number, a letter would land in the wrong file or a close would hit another
        // thread's file, and the text would differ.
        if (ReadAll(path) != std::string(1, mark)) ++clashes;
        Os().fileDelete(path.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
}

TEST(Win32Time, LocalTimeAndBiasAgreeWithTheSystemClock) {
  zov::os::LocalTime t{};
  Os().localTime(&t);
  EXPECT_GE(t.year, 2000);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.dayOfWeek, 0);
  EXPECT_LE(t.dayOfWeek, 6);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_TRUE(t.daylight == 0 || t.daylight == 1);

  // The offset the library will print: -(bias) plus an hour during daylight time.
  SYSTEMTIME local{};
  SYSTEMTIME utc{};
  GetLocalTime(&local);
  GetSystemTime(&utc);
  FILETIME lf{};
  FILETIME uf{};
  SystemTimeToFileTime(&local, &lf);
  SystemTimeToFileTime(&utc, &uf);
  const auto ticks = [](const FILETIME& f) {
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. The result counts units of 100 ns.
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  const long long offsetMinutes = (ticks(lf) - ticks(uf) + 300000000LL) / 600000000LL;  // rounded
  // biasMinutes follows the Windows sign, UTC minus local time, and leaves out daylight time. A
  // zone one hour east of UTC has -60, which gives 60 in winter and 60 + 60 = 120 in summer.
  EXPECT_EQ(-t.biasMinutes + (t.daylight ? 60 : 0), offsetMinutes);
}

TEST(Win32Time, TicksAdvanceAndSleepsWait) {
  const std::uint32_t start = Os().tickMs();
  Os().sleepMs(100);
  // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 94 it gives
  // 100.
  const std::uint32_t spent = Os().tickMs() - start;
  EXPECT_GE(spent, 70u);  // GetTickCount moves in steps of 10 to 16 ms
  EXPECT_LT(spent, 5000u);
  Os().sleepMs(0);  // a yield returns
}

TEST(Win32Memory, BlocksAreZeroFilled) {
  // Size 0 must also give a block that is not null, which the caller frees like any other.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}}) {
    auto* block = static_cast<unsigned char*>(Os().allocZeroed(size));
    ASSERT_NE(block, nullptr);
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i) zero = zero && block[i] == 0;
    EXPECT_TRUE(zero) << size;
    Os().freeBlock(block);
  }
  Os().freeBlock(nullptr);
}

TEST(Win32Locks, LockKeepsThreadsApart) {
  zov::os::Lock lock;
  Os().lockInit(&lock);
  long counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Os().lockEnter(&lock);
        const long seen = counter;
        // On every 1024th pass the thread gives up its time slice between reading and writing the
        // counter, while it holds the lock. A lock that let a second thread in would then lose
        // counts, and the total would fall short of 4 * 20000.
        if ((i & 1023) == 0) Sleep(0);
        counter = seen + 1;
        Os().lockLeave(&lock);
      }
    });
  }
  for (auto& th : threads) th.join();
  Os().lockDelete(&lock);
  EXPECT_EQ(counter, 80000);
}

// ---- Sockets ----

class Win32Sockets : public ::testing::Test {
 protected:
  void SetUp() override {
    char description[257] = {};
    // This has to come first for the native calls as well: the plain socket() in Listen fails
    // until Winsock has been started in the process.
    ASSERT_EQ(Os().netStartup(description, sizeof description), 0);
    EXPECT_STRNE(description, "");
  }
  // Each socket still listed is closed by the side that opened it. A test that closes one itself
  // must take it off its list, or the value would be closed again here.
  void TearDown() override {
    for (SOCKET s : native_) closesocket(s);
    for (Sock s : library_) Os().close(s);
  }

  // A listener on 127.0.0.1 with an OS-given port.
  SOCKET Listen(int backlog, int receiveBuffer = 0) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    // The size is set before listen so that accepted connections start with it.
    if (receiveBuffer > 0) {
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which asks the system for a free one. getsockname then reads it
    // back, and port_ keeps the number of the latest listener in host byte order.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(s, backlog), 0);
    int len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    native_.push_back(s);
    return s;
  }
  SOCKET Accept(SOCKET listener) {
    SOCKET s = accept(listener, nullptr, nullptr);
    EXPECT_NE(s, INVALID_SOCKET);
    native_.push_back(s);
    return s;
  }
  Sock Open() {
    // The error starts at -1 so that the 0 expected below must have been written by the call.
    int error = -1;
    const Sock s = Os().sockOpen(4, &error);
    EXPECT_NE(s, zov::os::kNoSock);
    EXPECT_EQ(error, 0);
    library_.push_back(s);
    return s;
  }
  void CloseLibrary(Sock s) {
    EXPECT_EQ(Os().close(s), 0);
    for (auto& held : library_) {
      // The closed entry is overwritten with the last one, which is then dropped: closing a in [a,
      // b, c] leaves [c, b]. The order of the list is not kept.
      if (held == s) held = library_.back();
    }
    library_.pop_back();
  }

  std::uint16_t port_ = 0;
  std::vector<SOCKET> native_;
  std::vector<Sock> library_;
};

constexpr std::uint32_t kLoopback = 0x7F000001u;

TEST_F(Win32Sockets, ConnectSendReceiveAndPeerClose) {
  const SOCKET listener = Listen(4);
  const Sock s = Open();
  // The connect can finish before anyone accepts, because the system completes the handshake and
  // queues the connection. One thread can therefore play both sides in turn.
  ASSERT_EQ(Os().connect(s, zov::os::Ipv4Address(kLoopback), port_, 2000), 0);
  const SOCKET peer = Accept(listener);

  EXPECT_EQ(Os().poll(s, zov::os::kPollWritable), 1);
  EXPECT_EQ(Os().poll(s, zov::os::kPollReadable), 0);
  EXPECT_EQ(Os().poll(s, zov::os::kPollException), 0);
  EXPECT_EQ(Os().poll(s, 7), 0);

  // The socket is blocking again after the connect: a receive waits for data.
  std::thread later([peer] {
    Sleep(100);
    send(peer, "220 ready\r\n", 11, 0);
  });
  // The buffer is zero-filled, so the 11 received bytes end in a zero and can be compared as a
  // string.
  char buffer[64] = {};
  const DWORD before = GetTickCount();
  EXPECT_EQ(Os().recv(s, buffer, sizeof buffer), 11);
  // The peer sends after 100 ms. A receive that did not block would return at once, and the limit
  // of 50 leaves room for coarse ticks.
  EXPECT_GE(GetTickCount() - before, 50u);
  later.join();
  EXPECT_STREQ(buffer, "220 ready\r\n");

  EXPECT_EQ(Os().send(s, "EHLO x\r\n", 8), 8);
  char got[16] = {};
  EXPECT_EQ(recv(peer, got, sizeof got, 0), 8);
  EXPECT_STREQ(got, "EHLO x\r\n");

  zov::os::Address local;
  EXPECT_EQ(Os().localAddress(s, &local), 0);
  EXPECT_EQ(zov::os::Ipv4Number(local), kLoopback);

  // Nagle is off for the library's sockets.
  BOOL nodelay = FALSE;
  int len = sizeof nodelay;
  getsockopt(static_cast<SOCKET>(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len);
  EXPECT_TRUE(nodelay);

  // A peer that closes makes the socket readable and the receive answers 0.
  shutdown(peer, SD_BOTH);
  closesocket(peer);
  // Accept added the peer last, so this removes exactly that entry and TearDown does not close it
  // a second time.
  native_.pop_back();
  // The close reaches this side a little later, so the test polls for about a second at most
  // before it checks.
  for (int i = 0; i < 100 && Os().poll(s, zov::os::kPollReadable) == 0; ++i) Sleep(10);
  EXPECT_EQ(Os().poll(s, zov::os::kPollReadable), 1);
  EXPECT_EQ(Os().recv(s, buffer, sizeof buffer), 0);
  CloseLibrary(s);
}

TEST_F(Win32Sockets, RefusedConnectGivesTheWindowsSocketsNumber) {
  const SOCKET listener = Listen(1);
  const std::uint16_t port = port_;
  // Closing the listener leaves a port number that was just valid but has nobody listening, so the
  // connect is refused.
  closesocket(listener);
  native_.clear();
  const Sock s = Open();
  const DWORD before = GetTickCount();
  EXPECT_EQ(Os().connect(s, zov::os::Ipv4Address(kLoopback), port, 5000), WSAECONNREFUSED);
  // Staying below the 5000 ms limit shows that the refusal ended the call, not the timeout.
  EXPECT_LT(GetTickCount() - before, 4000u);
  // The number stays for the caller, whatever the layer did afterwards.
  Sleep(1);
  EXPECT_EQ(Os().lastSocketError(), WSAECONNREFUSED);
}

// A listener whose accept queue is full drops new connection requests (wine uses the Linux
// stack, which does), so a connect to it cannot complete: the connect must give up at its
// limit. A Windows stack refuses such requests instead, which proves nothing here.
TEST_F(Win32Sockets, ConnectGivesUpAtItsLimit) {
  Listen(0);
  int result = 0;
  DWORD spent = 0;
  // Nobody accepts, so each successful connect takes a place in the queue and keeps it, as its
  // socket stays open until TearDown. The loop stops at the first failure, and spent then holds
  // the time of that attempt alone.
  for (int i = 0; i < 8 && result == 0; ++i) {
    const Sock s = Open();
    const DWORD before = GetTickCount();
    result = Os().connect(s, zov::os::Ipv4Address(kLoopback), port_, 300);
    spent = GetTickCount() - before;
  }
  if (result == WSAECONNREFUSED) GTEST_SKIP() << "this stack refuses instead of dropping";
  EXPECT_EQ(result, WSAETIMEDOUT);
  // The limit is 300 ms. The lower bound is less because GetTickCount moves in coarse steps.
  EXPECT_GE(spent, 250u);
  EXPECT_LT(spent, 1500u);
  EXPECT_EQ(Os().lastSocketError(), WSAETIMEDOUT);
}

TEST_F(Win32Sockets, SendsNeverBlock) {
  // Small buffers at both ends make the connection fill up after little data.
  const SOCKET listener = Listen(4, 4096);
  const Sock s = Open();
  int small = 4096;
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof small);
  ASSERT_EQ(Os().connect(s, zov::os::Ipv4Address(kLoopback), port_, 2000), 0);
  Accept(listener);  // never reads

  std::vector<char> chunk(65536, 'x');
  long long total = 0;
  int last = 1;
  const DWORD before = GetTickCount();
  // A send may take only part of the chunk, so the accepted bytes are added up until one answers
  // 0. The loop is bounded at 4096 chunks, 256 MiB, so it ends even if the buffers never fill.
  for (int i = 0; i < 4096 && last > 0; ++i) {
    last = Os().send(s, chunk.data(), static_cast<int>(chunk.size()));
    if (last > 0) total += last;
  }
  EXPECT_EQ(last, 0);  // would block
  EXPECT_GT(total, 0);
  EXPECT_EQ(Os().lastSocketError(), WSAEWOULDBLOCK);
  EXPECT_EQ(Os().poll(s, zov::os::kPollWritable), 0);
  EXPECT_LT(GetTickCount() - before, 10000u);

  // The socket is still blocking for receives: nothing waits, so poll first says no input.
  EXPECT_EQ(Os().poll(s, zov::os::kPollReadable), 0);
}

TEST_F(Win32Sockets, FailedCallsAnswerNegatedNumbers) {
  const Sock s = Open();
  char buffer[8];
  // Not connected.
  EXPECT_EQ(Os().recv(s, buffer, sizeof buffer), -WSAENOTCONN);
  EXPECT_EQ(Os().lastSocketError(), WSAENOTCONN);
  // Windows says WSAENOTCONN, wine the reset it maps from Linux: either way a negated
  // number that the last error repeats.
  const int sent = Os().send(s, "x", 1);
  // Winsock error numbers lie above 10000, WSAENOTCONN being 10057, so a negated one is below
  // -10000. Send and receive negate them because their positive answers are byte counts; connect
  // and close return them as they are.
  EXPECT_LT(sent, -10000);
  EXPECT_EQ(Os().lastSocketError(), -sent);
  zov::os::Address local;
  CloseLibrary(s);
  // Closed: not a socket any more.
  EXPECT_EQ(Os().close(s), WSAENOTSOCK);
  EXPECT_NE(Os().localAddress(s, &local), 0);
  EXPECT_EQ(Os().poll(s, zov::os::kPollReadable), 0);
}

TEST_F(Win32Sockets, NamesResolveAndTheHostHasOne) {
  zov::os::Address found[zov::os::kMaxAddresses];
  int count = 0;
  EXPECT_EQ(Os().resolve("localhost", found, zov::os::kMaxAddresses, &count), 0);
  bool loopback = false;
  for (int i = 0; i < count; ++i) {
    // localhost may resolve to either family. ::1 is recognised by its last byte, and an IPv4
    // result by its top byte: 0x7F000001 >> 24 is 127.
    const bool v6 = found[i].family == 6 && found[i].bytes[15] == 1;
    loopback = loopback || v6 || (zov::os::Ipv4Number(found[i]) >> 24) == 127u;
  }
  EXPECT_TRUE(loopback) << count << " addresses";
  EXPECT_EQ(Os().resolve("::1", found, zov::os::kMaxAddresses, &count), 0);
  // The test stops here on any other count, because found[0] would otherwise be read without
  // having been filled by this call.
  ASSERT_EQ(count, 1);
  EXPECT_EQ(found[0].family, 6);
  // An empty name and a null one get the same answer, a host that was not found.
  EXPECT_EQ(Os().resolve("", found, zov::os::kMaxAddresses, &count), WSAHOST_NOT_FOUND);
  EXPECT_EQ(Os().resolve(nullptr, found, zov::os::kMaxAddresses, &count), WSAHOST_NOT_FOUND);

  char name[256];
  EXPECT_EQ(Os().hostName(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  EXPECT_EQ(Os().hostName(nullptr, 10), WSAEFAULT);
}

}  // namespace
