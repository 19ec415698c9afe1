// IPv6 in the socket layer: address texts, literals with and without brackets, and a connect
// that tries every address of a name in order within the connect deadline.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"

namespace zov::nettest {
namespace {

using test::ScriptedServer;

os::Address V6(std::initializer_list<unsigned> groups) {
  os::Address a;
  a.family = 6;
  int i = 0;
  for (unsigned g : groups) {
    a.bytes[2 * i] = static_cast<unsigned char>(g >> 8);
    a.bytes[2 * i + 1] = static_cast<unsigned char>(g & 0xFF);
    ++i;
  }
  return a;
}

const os::Address kLoop6 = V6({0, 0, 0, 0, 0, 0, 0, 1});
const os::Address kLoop4 = os::Ipv4Address(0x7F000001);

TEST(AddressText, Rfc5952FormAndTheBufferThatMustHoldIt) {
  struct Case {
    os::Address address;
    const char* text;
  };
  const Case cases[] = {
      {kLoop6, "::1"},
      {V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},      // the first of equal runs
      {V6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},              // the longest run
      {V6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},                 // one zero group stays
      {V6({0xfe80, 0, 0, 0, 0xabcd, 0, 0, 0}), "fe80::abcd:0:0:0"},
      {V6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
      {V6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {kLoop4, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[64];
    const int length = static_cast<int>(std::strlen(c.text));
    EXPECT_EQ(FormatAddress(c.address, buffer, sizeof buffer), length);
    EXPECT_STREQ(buffer, c.text);
    if (c.address.family == 6) {
      EXPECT_EQ(FormatAddress(c.address, buffer, length + 1), length);
      EXPECT_EQ(FormatAddress(c.address, buffer, length), 0) << "no room for the terminator";
    }
  }
  char small[16];
  EXPECT_EQ(FormatAddress(kLoop4, small, sizeof small), 0);  // IPv4 texts need 17 bytes
}

// Name resolution through the platform hook: the addresses a test gives, in its order.
std::vector<os::Address> gAnswer;
int AnswerResolve(const char*, os::Address* out, int max, int* count) {
  int n = 0;
  for (const os::Address& a : gAnswer)
    if (n < max) out[n++] = a;
  *count = n;
  return 0;
}

struct Attempt {
  os::Address to;
  std::uint32_t limit;
};
std::vector<Attempt> gAttempts;
std::atomic<int> gSpendMs{0};   // what the first attempt takes before it gives up
// Records each attempt; the first takes gSpendMs and does not answer, the others connect.
int SlowFirstConnect(os::Sock s, const os::Address& to, std::uint16_t port, std::uint32_t limit) {
  gAttempts.push_back({to, limit});
  if (gAttempts.size() == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gSpendMs.load()));
    return 10060;
  }
  return os::Defaults().connect(s, to, port, limit);
}

class Ipv6 : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    gAnswer.clear();
    gAttempts.clear();
  }
  std::string Remote(int vs) {
    char text[64] = {};
    SockRemoteAddress(vs, text, sizeof text);
    return text;
  }
  std::string Local(int vs) {
    char text[64] = {};
    SockLocalAddress(vs, text, sizeof text);
    return text;
  }
};

TEST_F(Ipv6, LiteralsWithAndWithoutBracketsConnect) {
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    ScriptedServer server("::1");
    if (!server.Errors().empty()) GTEST_SKIP() << "no IPv6 loopback here: " << server.Errors().front();
    server.SendLine("220 v6 ready").ExpectLine("NOOP");
    server.Start();
    const std::string tracePath = TempPath("v6_trace");
    const int trace = os::Hooks().fileCreate(tracePath.c_str());
    const int vs = SockCreate();
    SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
    ASSERT_EQ(SockConnect(vs, host, static_cast<std::uint16_t>(server.port())), VS_OK);
    char line[64];
    EXPECT_EQ(SockReadLine(vs, line, sizeof line, 2000, 2000), 14);
    EXPECT_EQ(SockSendLine(vs, "NOOP"), 6);
    EXPECT_TRUE(server.Wait(3000));
    EXPECT_EQ(Remote(vs), "::1");
    EXPECT_EQ(Local(vs), "::1");
    char tiny[3];
    EXPECT_EQ(SockRemoteAddress(vs, tiny, sizeof tiny), 0);
    SockClose(vs);
    os::Hooks().fileClose(trace);
    EXPECT_NE(ReadFile(tracePath).find(", RemoteIP=::1, RemotePort=" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
  }
}

// A name with two addresses of which only the second answers: the first is refused (nothing
// listens on its port), the second connects, and the trace shows both attempts.
TEST_F(Ipv6, EveryAddressIsTriedInOrder) {
  ScriptedServer server("::1");
  if (!server.Errors().empty()) GTEST_SKIP() << "no IPv6 loopback here";
  server.SendLine("220 second address");
  server.Start();
  gAnswer = {kLoop4, kLoop6};
  os::Hooks().resolve = AnswerResolve;
  const std::string tracePath = TempPath("two_trace");
  const int trace = os::Hooks().fileCreate(tracePath.c_str());
  const int vs = SockCreate();
  SockSetOption(vs, VS_OPT_TRACE_FILE, trace);
  ASSERT_EQ(SockConnect(vs, "two.example", static_cast<std::uint16_t>(server.port())), VS_OK);
  char line[64];
  EXPECT_EQ(SockReadLine(vs, line, sizeof line, 2000, 2000), 20);
  EXPECT_EQ(Remote(vs), "::1");
  SockClose(vs);
  os::Hooks().fileClose(trace);
  const std::string text = ReadFile(tracePath);
  const std::size_t first = text.find(", RemoteIP=7f000001, ");
  const std::size_t second = text.find(", RemoteIP=::1, ");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

// Each attempt gets what is left of the connect deadline; once it is used up, no further
// address is tried and the connect has timed out.
TEST_F(Ipv6, AttemptsShareTheConnectDeadline) {
  ScriptedServer server("::1");
  if (!server.Errors().empty()) GTEST_SKIP() << "no IPv6 loopback here";
  server.Start();
  SetTiming(kConnectTimeout, 1000);
  gAnswer = {os::Ipv4Address(0xC0000201), kLoop6};  // 192.0.2.1 first
  os::Hooks().resolve = AnswerResolve;
  os::Hooks().connect = SlowFirstConnect;
  gSpendMs = 300;
  int vs = SockCreate();
  ASSERT_EQ(SockConnect(vs, "slow.example", static_cast<std::uint16_t>(server.port())), VS_OK);
  ASSERT_EQ(gAttempts.size(), 2u);
  EXPECT_EQ(gAttempts[0].limit, 1000u);
  EXPECT_LE(gAttempts[1].limit, 710u);
  EXPECT_GE(gAttempts[1].limit, 500u);
  EXPECT_EQ(Remote(vs), "::1");
  SockClose(vs);

  gAttempts.clear();
  gSpendMs = 1050;  // the first attempt takes the whole deadline
  vs = SockCreate();
  EXPECT_EQ(SockConnect(vs, "slow.example", static_cast<std::uint16_t>(server.port())), -10060);
  EXPECT_EQ(gAttempts.size(), 1u);
  SockClose(vs);
}

os::Sock NoIpv6Socket(int family, int* error) {
  if (family == 6) {
    *error = 10047;  // address family not supported
    return os::kNoSock;
  }
  return os::Defaults().sockOpen(family, error);
}

TEST_F(Ipv6, NamesThatGiveNoUsableAddressFail) {
  os::Hooks().resolve = AnswerResolve;
  // Nothing at all, and only the address 0.
  gAnswer = {};
  EXPECT_EQ(SockResolve(0, "empty.example"), VS_HOST_NOT_FOUND);
  gAnswer = {os::Ipv4Address(0)};
  EXPECT_EQ(SockResolve(0, "zero.example"), VS_HOST_NOT_FOUND);

  // Only addresses where nothing listens: the last refusal is the answer.
  ScriptedServer closed;  // bound, never listening
  gAnswer = {kLoop4, kLoop4};
  int vs = SockCreate();
  EXPECT_EQ(SockConnect(vs, "refused.example", static_cast<std::uint16_t>(closed.port())), -10061);
  SockClose(vs);

  // An IPv6 address on a machine without IPv6: no socket of that family can be made.
  os::Hooks().sockOpen = NoIpv6Socket;
  gAnswer = {kLoop6};
  vs = SockCreate();
  ASSERT_GE(vs, 0);
  EXPECT_EQ(SockConnect(vs, "v6only.example", 25), -10047);
  EXPECT_EQ(SockClose(vs), VS_OK);
  // ... and with an IPv4 address after it, that one is used.
  ScriptedServer v4;
  v4.Start();
  gAnswer = {kLoop6, kLoop4};
  vs = SockCreate();
  EXPECT_EQ(SockConnect(vs, "both.example", static_cast<std::uint16_t>(v4.port())), VS_OK);
  EXPECT_EQ(Remote(vs), "127.0.0.1");
  SockClose(vs);
}

}  // namespace
}  // namespace zov::nettest
