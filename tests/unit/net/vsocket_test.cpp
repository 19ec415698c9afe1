// tests/unit/net/vsocket_test.cpp -- the vSocket table, resolution, connect, close, polls,
// address texts, trace lines, options and queries.
#include <algorithm>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_fixture.h"

namespace zov::nettest {
namespace {

using test::ScriptedServer;

// Entries are handed out in index order from 0. Closing 40 first and 7 second tells the rules
// apart: a table that gave back the entry freed first would answer 40, while the lowest free index
// is 7, then 40.
TEST_F(NetTest, SixtyFifthCreateIsRefusedAndTheLowestFreedEntryComesBack) {
  std::vector<int> taken;
  for (int i = 0; i < kVSocketCount; ++i) {
    const int vs = SockCreate();
    ASSERT_EQ(vs, i);
    taken.push_back(vs);
  }
  EXPECT_EQ(SockCreate(), VS_NO_FREE_SLOT);
  EXPECT_EQ(SockClose(40), VS_OK);
  EXPECT_EQ(SockClose(7), VS_OK);
  EXPECT_EQ(gSleeps500.load(), 2);  // each close pauses 500 ms (through the hook)
  EXPECT_EQ(SockCreate(), 7);
  EXPECT_EQ(SockCreate(), 40);
  EXPECT_EQ(SockCreate(), VS_NO_FREE_SLOT);
}

// Four threads make 20 attempts each, 80 in all, against 64 entries, so exactly 64 must succeed
// and 16 must be refused, however the threads interleave. Each thread writes to its own list and
// the lists are read only after the joins, so the test itself needs no lock.
TEST_F(NetTest, ThreadsTakingEntriesAtOnceNeverShareOne) {
  std::vector<int> got[4];
  std::vector<std::thread> threads;
  for (auto& list : got)
    threads.emplace_back([&list] {
      for (int i = 0; i < 20; ++i) list.push_back(SockCreate());
    });
  for (auto& t : threads) t.join();
  std::vector<int> all;
  int refused = 0;
  // Both arms must have type void, hence the cast around the count. A negative result other than
  // VS_NO_FREE_SLOT adds nothing to either total, so it shows up as a wrong count below.
  for (auto& list : got)
    for (int vs : list) (vs >= 0 ? all.push_back(vs) : void(refused += vs == VS_NO_FREE_SLOT));
  // std::unique compares neighbours only, so equal numbers must be brought together first. It
  // returns the end iterator just when it found no duplicate.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(refused, 16);
}

TEST_F(NetTest, NumbersOutsideTheTableAreRefused) {
  // 64 is the first number past the table. The last two would turn into the valid entries 0 and 3
  // if the number were cut to 16 bits before the range check.
  for (int vs : {-1, 64, 65536, 65536 + 3}) {
    SCOPED_TRACE(vs);
    EXPECT_EQ(SockPoll(vs, VS_READABLE), VS_BAD_SLOT);
    EXPECT_EQ(SockClose(vs), VS_BAD_SLOT);
    EXPECT_EQ(SockResolve(vs, "10.0.0.1"), VS_BAD_SLOT);
    EXPECT_EQ(SockSend(vs, "x", 1), VS_BAD_SLOT);
    // Asking whether an entry is open has an answer even for a number outside the table: 0, not an
    // error. With both the number and the code unknown, as in the next line, the bad number is
    // reported first.
    EXPECT_EQ(SockQuery(vs, VS_GET_OPEN), 0);
    EXPECT_EQ(SockQuery(vs, 7), VS_BAD_SLOT);
  }
  EXPECT_EQ(SockSetOption(-1, VS_OPT_TRACE_FILE, 99), VS_OK);  // no vSocket yet: nothing happens
  EXPECT_EQ(SockSetOption(-1, VS_OPT_SEND_WAIT, 0), VS_BAD_SLOT);
}

TEST_F(NetTest, CloseTwiceAnswersNoneAndFailedSocketCreationFreesTheEntry) {
  const int vs = SockCreate();
  ASSERT_EQ(vs, 0);
  EXPECT_EQ(SockQuery(vs, VS_GET_OPEN), 1);
  EXPECT_EQ(SockClose(vs), VS_OK);
  EXPECT_EQ(SockQuery(vs, VS_GET_OPEN), 0);
  EXPECT_EQ(SockClose(vs), VS_NONE);

  os::Hooks().sockOpen = [](int, int* error) {
    *error = 10024;
    return os::kNoSock;
  };
  EXPECT_EQ(SockCreate(), VS_SOCKET_FAILED);
  os::Hooks().sockOpen = os::Defaults().sockOpen;
  EXPECT_EQ(SockCreate(), 0);
}

std::atomic<int> gLookups{0};
int CountingResolve(const char*, os::Address* out, int, int* count) {
  ++gLookups;
  out[0] = os::Ipv4Address(0x7F000001);
  *count = 1;
  return 0;
}

TEST_F(NetTest, DottedAddressesResolveWithoutLookupAndEverythingElseIsLookedUp) {
  os::Hooks().resolve = CountingResolve;
  struct Case {
    std::string host;
    int result;
    bool lookedUp;
    const char* address;
  };
  // 127 characters is the longest name accepted. One more is refused before the resolver is
  // called, and the remote address stays unset.
  const std::string longest(127, 'a');
  const std::string tooLong(128, 'a');
  // A fourth number followed by a dot still counts as a dotted address and the rest is ignored,
  // but a letter straight after it sends the whole text to the lookup. So does a part above 255,
  // including one too large for 64 bits, which must not wrap into a valid value.
  const Case cases[] = {
      {"10.1.2.3", VS_OK, false, "10.1.2.3"},
      {"10.1.2.3.example", VS_OK, false, "10.1.2.3"},
      {"255.255.255.255", VS_OK, false, "255.255.255.255"},
      {"10.1.2.300", VS_OK, true, "127.0.0.1"},
      {"10.1.2", VS_OK, true, "127.0.0.1"},
      {"10.1.2.3x", VS_OK, true, "127.0.0.1"},
      {"mail.example.org", VS_OK, true, "127.0.0.1"},
      {"10.1.2.99999999999999999999", VS_OK, true, "127.0.0.1"},
      {longest, VS_OK, true, "127.0.0.1"},
      {tooLong, VS_NAME_TOO_LONG, false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(SockStartup(128, kTestPollMs), VS_OK);  // fresh RemoteIP of 0 each time
    gLookups = 0;
    EXPECT_EQ(SockResolve(0, c.host.c_str()), c.result);
    EXPECT_EQ(gLookups.load(), c.lookedUp ? 1 : 0);
    char text[18];
    ASSERT_GT(SockRemoteAddress(0, text, sizeof text), 0);
    EXPECT_STREQ(text, c.address);
  }
}

TEST_F(NetTest, LookupFailuresOfAnyKindAreHostNotFound) {
  os::Hooks().resolve = [](const char*, os::Address*, int, int*) { return 11001; };
  EXPECT_EQ(SockResolve(0, "no.such.host"), VS_HOST_NOT_FOUND);
  os::Hooks().resolve = [](const char*, os::Address* out, int, int* count) {
    out[0] = os::Ipv4Address(0);  // an address of 0 is no address
    *count = 1;
    return 0;
  };
  EXPECT_EQ(SockResolve(0, "zero.example"), VS_HOST_NOT_FOUND);
  os::Hooks().resolve = os::Defaults().resolve;
  EXPECT_EQ(SockResolve(0, "localhost"), VS_OK);
  char text[18];
  SockRemoteAddress(0, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(SockResolve(0, "name.invalid"), VS_HOST_NOT_FOUND);
}

TEST_F(NetTest, AddressTextsNeedSeventeenBytes) {
  char buffer[20];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(FormatDottedAddress(0xFFFFFFFFu, buffer, 16), 0);
  EXPECT_EQ(buffer[0], '#');  // nothing written
  EXPECT_EQ(FormatDottedAddress(0xFFFFFFFFu, buffer, 17), 15);
  EXPECT_STREQ(buffer, "255.255.255.255");
  EXPECT_EQ(FormatDottedAddress(0x0A000001u, buffer, 17), 8);
  EXPECT_STREQ(buffer, "10.0.0.1");

  ASSERT_EQ(SockResolve(3, "192.168.1.10"), VS_OK);
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(SockRemoteAddress(3, buffer, 16), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(SockRemoteAddress(3, buffer, 17), 12);
  EXPECT_STREQ(buffer, "192.168.1.10");
}

TEST_F(NetTest, ConnectWritesTheTraceLineAndKnowsBothAddresses) {
  ScriptedServer server;
  server.Pause(200);
  server.Start();
  const std::string tracePath = TempPath("connect_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  ASSERT_GT(trace, 2);

  const int vs = SockCreate();
  ASSERT_GE(vs, 0);
  ASSERT_EQ(SockSetOption(vs, VS_OPT_TRACE_FILE, trace), VS_OK);
  ASSERT_EQ(SockConnect(vs, "127.0.0.1", static_cast<std::uint16_t>(server.port())), VS_OK);
  EXPECT_EQ(SockPoll(vs, VS_WRITABLE), 1);
  EXPECT_EQ(SockPoll(vs, VS_EXCEPTION), 0);
  EXPECT_EQ(SockPoll(vs, 4), VS_BAD_CONDITION);
  char local[18];
  EXPECT_EQ(SockLocalAddress(vs, local, sizeof local), 9);
  EXPECT_STREQ(local, "127.0.0.1");
  EXPECT_EQ(SockLocalAddress(vs, local, 16), 0);
  os::Hooks().fileClose(trace);

  // The descriptor number is the platform handle the line shows.
  const std::string text = ReadFile(tracePath);
  // The first line comes from setting the option, before any connect; the connect then adds the
  // second.
  const std::string expectedStart = "vs: LogHandle = " + std::to_string(trace) + "\r\nSocket=";
  ASSERT_EQ(text.rfind(expectedStart, 0), 0u) << text;
  const std::string tail = ", RemoteIP=7f000001, RemotePort=" + std::to_string(server.port()) + "\r\n";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
  // The connect line must end the file: the polls and the local address calls made after it leave
  // no trace.
  EXPECT_EQ(text.size(), text.find(tail) + tail.size());
}

TEST_F(NetTest, TraceShowsPortsAboveThirtyTwoThousandUnsigned) {
  const std::string tracePath = TempPath("port_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  os::Hooks().connect = [](os::Sock, const os::Address&, std::uint16_t, std::uint32_t) { return 0; };
  const int vs = SockCreate();
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
  EXPECT_EQ(SockConnect(vs, "192.168.1.10", 40000), VS_OK);
  os::Hooks().fileClose(trace);
  EXPECT_NE(ReadFile(tracePath).find(", RemoteIP=c0a8010a, RemotePort=40000\r\n"), std::string::npos);
}

TEST_F(NetTest, ConnectToAClosedPortIsRefused) {
  // A port that was just free: bind, learn its number, close.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the platform choose a free one at bind; getsockname then tells
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);

  const int vs = SockCreate();
  // The caller gets the platform's error negated, while lastSocketError keeps it positive.
  EXPECT_EQ(SockConnect(vs, "127.0.0.1", ntohs(addr.sin_port)), -10061);
  EXPECT_EQ(os::Hooks().lastSocketError(), 10061);
}

std::atomic<std::uint32_t> gConnectLimit{0};

TEST_F(NetTest, ConnectIsBoundedByTheConnectDeadline) {
  SetTiming(kConnectTimeout, 1234);
  os::Hooks().connect = [](os::Sock, const os::Address&, std::uint16_t, std::uint32_t limit) {
    gConnectLimit = limit;
    return 10060;
  };
  const int vs = SockCreate();
  EXPECT_EQ(SockConnect(vs, "10.9.9.9", 25), -10060);
  EXPECT_EQ(gConnectLimit.load(), 1234u);
  // A connect still under way counts as made; the writability poll tells the rest.
  os::Hooks().connect = [](os::Sock, const os::Address&, std::uint16_t, std::uint32_t) { return 10035; };
  EXPECT_EQ(SockConnect(vs, "10.9.9.9", 25), VS_OK);
}

// A listener whose accept queue is full drops new connection requests, so a real connect
// to it cannot complete: the platform connect must give up at its limit.
TEST_F(NetTest, PlatformConnectTimesOutAgainstAFullListener) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  SetTiming(kConnectTimeout, 300);
  std::vector<int> held;
  int result = VS_OK;
  std::uint32_t elapsed = 0;
  // The platform may still complete some connects before the queue is full, so the loop goes on
  // until the first one that fails, up to 8 tries.
  for (int i = 0; i < 8 && result == VS_OK; ++i) {
    const int vs = SockCreate();
    ASSERT_GE(vs, 0);
    held.push_back(vs);
    const std::uint32_t start = os::TickMs();
    result = SockConnect(vs, "127.0.0.1", port);
    // Overwritten in each round, so only the failing connect is measured in the end. The unsigned
    // difference stays right if the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    elapsed = os::TickMs() - start;
  }
  ::close(listener);
  EXPECT_EQ(result, -10060);
  EXPECT_GE(elapsed, 250u);
  EXPECT_LT(elapsed, 1500u);
}

TEST_F(NetTest, WaitsOfZeroPollOnceAndNeverSleep) {
  ScriptedServer server;
  server.Pause(300);
  server.Start();
  const int vs = Connected(server);
  // Clears the sleeps counted so far, such as any made while connecting, so that the check below
  // covers the two zero waits alone.
  gSleepsOther = 0;
  EXPECT_EQ(SockWaitReadable(vs, 0), 0);
  EXPECT_EQ(SockWaitWritable(vs, 0), 1);
  EXPECT_EQ(gSleepsOther.load(), 0);
  // A real wait sleeps in poll-interval steps until its deadline.
  const std::uint32_t start = os::TickMs();
  EXPECT_EQ(SockWaitReadable(vs, 60), 0);
  EXPECT_GE(os::TickMs() - start, 60u);
  EXPECT_GE(gSleepsOther.load(), 3);
}

TEST_F(NetTest, OptionsQueriesAndDescription) {
  // Version and build belong to the whole layer, so these codes are answered whatever the vSocket
  // number is.
  EXPECT_EQ(SockQuery(-1, VS_GET_VERSION), 289);
  EXPECT_EQ(SockQuery(500, VS_GET_BUILD), 1);
  // Entry 0 was never created here, yet its options can be set: only the range of the number is
  // checked, then the code.
  EXPECT_EQ(SockSetOption(0, 1003, 1), VS_BAD_CODE);
  EXPECT_EQ(SockQuery(0, 1103), VS_BAD_CODE);
  EXPECT_EQ(SockSetOption(0, VS_OPT_SEND_WAIT, 50), VS_OK);
  EXPECT_EQ(SockSetBlocking(0, 0), VS_OK);
  EXPECT_EQ(SockSetBlocking(64, 1), VS_BAD_SLOT);

  char text[64];
  // This size leaves out the terminator, so a buffer of 64 passes 63. The address functions above
  // take the full buffer size instead.
  EXPECT_EQ(SockDescription(text, sizeof text - 1), 21);
  EXPECT_STREQ(text, "POSIX sockets (ZovML)");
  EXPECT_EQ(SockDescription(text, 5), 5);  // a bounded copy: 5 characters and a terminator
  EXPECT_STREQ(text, "POSIX");

  // A trace switched off writes nothing, a trace switched on names its handle.
  const std::string tracePath = TempPath("option_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  EXPECT_EQ(SockSetOption(2, VS_OPT_TRACE_FILE, 0), VS_OK);
  SockTrace(2, "not written");
  EXPECT_EQ(SockSetOption(2, VS_OPT_TRACE_FILE, trace), VS_OK);
  // The text goes out as given, with no line end added, so the file ends in "abc".
  SockTrace(2, "abc");
  os::Hooks().fileClose(trace);
  EXPECT_EQ(ReadFile(tracePath), "vs: LogHandle = " + std::to_string(trace) + "\r\nabc");
}

// The layer is already running when a test starts, so it is shut down first. After the failed
// start the table has no entries: a create finds none free and even number 0 is out of range. A
// later start that succeeds makes it usable again.
TEST_F(NetTest, StartupFailureLeavesTheLayerUnusable) {
  SockShutdown();
  os::Hooks().netStartup = [](char*, int) { return 10091; };
  EXPECT_EQ(SockStartup(128, 100), -10091);
  EXPECT_EQ(SockCreate(), VS_NO_FREE_SLOT);
  EXPECT_EQ(SockPoll(0, VS_READABLE), VS_BAD_SLOT);
  os::Hooks().netStartup = os::Defaults().netStartup;
  EXPECT_EQ(SockStartup(3, 100), VS_OK);  // and the count is what was asked, up to 64
  EXPECT_EQ(SockCreate(), 0);
  EXPECT_EQ(SockCreate(), 1);
  EXPECT_EQ(SockCreate(), 2);
  EXPECT_EQ(SockCreate(), VS_NO_FREE_SLOT);
}

TEST_F(NetTest, LocalHostName) {
  char name[256];
  EXPECT_EQ(LocalHostName(name, sizeof name), 1);
  EXPECT_GT(std::strlen(name), 0u);
  // A platform call that succeeds but gives an empty name is still a failure, with the code -12. A
  // failing call gives its own code negated instead.
  os::Hooks().hostName = [](char* b, int) {
    b[0] = '\0';
    return 0;
  };
  EXPECT_EQ(LocalHostName(name, sizeof name), -12);
  os::Hooks().hostName = [](char*, int) { return 10093; };
  EXPECT_EQ(LocalHostName(name, sizeof name), -10093);
  EXPECT_STREQ(name, "");
}

}  // namespace
}  // namespace zov::nettest
