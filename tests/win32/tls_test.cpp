// tests/win32/tls_test.cpp -- the Schannel TLS transport against tests/tls/tls_peer.py, which
// runs on the Linux side (scripts/test-windows.sh starts it and names its port file in
// ZOV_TLS_PEER_PORTS, its certificate folder in ZOV_TLS_CERTS; without them these tests skip):
// the verdict of each certificate case, the session text compared with what the server saw,
// data both ways in full records (also through a socket that takes little at a time), the
// server's close, and the facts of the Schannel underneath (under wine: TLS 1.2 only and no
// close_notify of our own).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#undef Yield  // winbase.h's empty macro would hide the platform layer's Yield

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "net/tls.h"
#include "net/tlsnames.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "sha256.h"
#include "zovml.h"

namespace {

// 127.0.0.1, where the test servers listen.
zov::os::Address Loopback() {
  zov::os::Address a;
  a.family = 4;
  a.bytes[0] = 127;
  a.bytes[3] = 1;
  return a;
}


using zov::net::TlsSettings;
using zov::VS_OK;
using zov::test::Sha256;
using zov::os::Sock;

constexpr int kSlot = 7;
constexpr DWORD kDeadlineMs = 10000;

struct PeerInfo {
  bool up = false;
  std::map<std::string, int> ports;
  std::string certs;  // Windows path of the certificate folder
};

const PeerInfo& Peer() {
  static const PeerInfo info = [] {
    PeerInfo p;
    const char* ports = std::getenv("ZOV_TLS_PEER_PORTS");
    const char* certs = std::getenv("ZOV_TLS_CERTS");
    if (ports == nullptr || certs == nullptr) return p;
    std::ifstream in(ports);
    std::string name;
    int port = 0;
    while (in >> name >> port) p.ports[name] = port;
    p.certs = certs;
    p.up = !p.ports.empty();
    return p;
  }();
  return info;
}

#define NEED_PEER()                                                                            \
  if (!Peer().up)                                                                              \
  GTEST_SKIP() << "the TLS peer is not running (scripts/test-windows.sh starts it and sets " \
                  "ZOV_TLS_PEER_PORTS and ZOV_TLS_CERTS)"

std::string CertFile(const char* name) { return Peer().certs + "\\" + name; }

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// One client session on kSlot over a socket of its own; TlsEnd and the socket's close at the end.
class Client {
 public:
  Client() {
    char description[256];
    zov::os::Defaults().netStartup(description, sizeof description);
  }
  ~Client() { End(); }

  // Connects to the peer's listener and begins the session: TlsBegin's answer.
  int Begin(const char* listener, int verify, const std::string& ca, const char* name, int minVersion = 12) {
    int error = 0;
    sock_ = zov::os::Defaults().sockOpen(4, &error);
    if (sock_ == zov::os::kNoSock) return -1;
    const int port = Peer().ports.at(listener);
    if (zov::os::Defaults().connect(sock_, Loopback(), static_cast<std::uint16_t>(port), 5000) != 0)
      return -2;
    ca_ = ca;
    const TlsSettings settings{verify, minVersion, ca_.c_str(), name};
    begun_ = true;
    return zov::net::TlsBegin(kSlot, sock_, settings);
  }

  // Steps the handshake until it ends: its answer, or 0 when the deadline passed.
  int Handshake() {
    const DWORD start = GetTickCount();
    for (;;) {
      const int r = zov::net::TlsHandshakeStep(kSlot);
      if (r != 0) return r;
      if (GetTickCount() - start > kDeadlineMs) return 0;
      Sleep(1);
    }
  }

  int Connect(const char* listener, int verify = 1, const char* name = "localhost") {
    const int b = Begin(listener, verify, CertFile("ca.pem"), name);
    return b == VS_OK ? Handshake() : b;
  }

  // Sends all of it, offering the same bytes again after a "would block".
  bool SendAll(const std::string& data) {
    const DWORD start = GetTickCount();
    std::size_t done = 0;
    while (done < data.size()) {
      const int n = zov::net::TlsSend(kSlot, data.data() + done, static_cast<int>(data.size() - done));
      if (n < 0) return false;
      if (n == 0) {
        if (GetTickCount() - start > kDeadlineMs) return false;
        Sleep(1);
      }
      done += static_cast<std::size_t>(n);
      if (n > 0) ++taken;
    }
    return true;
  }

  // Reads until `count` bytes or the end: what came (the end leaves `closed` set).
  std::string Read(std::size_t count, int chunk = 4096) {
    std::string got;
    const DWORD start = GetTickCount();
    char buffer[65536];
    while (got.size() < count && GetTickCount() - start < kDeadlineMs) {
      if (zov::net::TlsReadable(kSlot) == 0) {
        Sleep(1);
        continue;
      }
      const int want = static_cast<int>(std::min<std::size_t>(count - got.size(), chunk));
      const int n = zov::net::TlsRecv(kSlot, buffer, want);
      if (n == -WSAEWOULDBLOCK) continue;
      if (n <= 0) {
        closed = true;
        lastRecv = n;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  std::string ReadLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      const std::string c = Read(1);
      if (c.empty()) break;
      line += c;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  std::string Ask(const std::string& command) {
    return SendAll(command + "\r\n") ? ReadLine() : "<send failed>";
  }

  void End() {
    if (begun_) zov::net::TlsEnd(kSlot);
    begun_ = false;
    if (sock_ != zov::os::kNoSock) zov::os::Defaults().close(sock_);
    sock_ = zov::os::kNoSock;
  }

  std::string Description() {
    char text[128];
    const int n = zov::net::TlsDescribe(kSlot, text, sizeof text);
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
  }

  bool closed = false;
  int lastRecv = 1;
  int taken = 0;  // TlsSend calls that took bytes

 private:
  Sock sock_ = zov::os::kNoSock;
  bool begun_ = false;
  std::string ca_;
};

// ---- Verdicts ----

struct VerdictCase {
  const char* listener;
  int verify;
  const char* ca;    // file in the certificate folder, "" for the system store
  const char* name;  // the name checked (and sent as SNI unless an address)
  int code;          // the handshake's end
  int state;         // TlsState after it
};

TEST(Win32Tls, EachCertificateCaseGetsItsVerdict) {
  NEED_PEER();
  const VerdictCase cases[] = {
      {"good", 1, "ca.pem", "localhost", 1, 2},
      {"good", 1, "ca.pem", "LocalHost", 1, 2},    // names match case-blind
      {"good", 1, "ca.pem", "127.0.0.1", 1, 2},    // an address against the IP entries
      {"good", 1, "ca.pem", "::1", 1, 2},
      {"longchain", 1, "ca.pem", "localhost", 1, 2},  // leaf and 19 intermediates
      {"askcert", 1, "ca.pem", "localhost", 1, 2},    // a client certificate asked for: none
      {"good", 1, "ca.pem", "10.0.0.1", ZOV_TLS_WRONG_NAME, 0},
      {"good", 1, "ca.pem", "other.example", ZOV_TLS_WRONG_NAME, 0},
      {"wrongname", 1, "ca.pem", "localhost", ZOV_TLS_WRONG_NAME, 0},
      {"good", 1, "", "localhost", ZOV_TLS_UNTRUSTED, 0},  // the system store lacks the test CA
      {"good", 1, "other-ca.pem", "localhost", ZOV_TLS_UNTRUSTED, 0},
      {"untrusted", 1, "ca.pem", "localhost", ZOV_TLS_UNTRUSTED, 0},
      {"selfsigned", 1, "ca.pem", "localhost", ZOV_TLS_UNTRUSTED, 0},
      {"expired", 1, "ca.pem", "localhost", ZOV_TLS_UNTRUSTED, 0},
      {"future", 1, "ca.pem", "localhost", ZOV_TLS_UNTRUSTED, 0},
      {"untrusted", 0, "", "localhost", 1, 1},
      {"wrongname", 0, "", "localhost", 1, 1},
      {"expired", 0, "ca.pem", "localhost", 1, 1},
      {"tls11", 1, "ca.pem", "localhost", ZOV_TLS_HANDSHAKE_FAILED, 0},  // below TLS 1.2
      {"tls11", 0, "", "localhost", ZOV_TLS_HANDSHAKE_FAILED, 0},
      {"garbage", 1, "ca.pem", "localhost", ZOV_TLS_HANDSHAKE_FAILED, 0},
      {"closer", 1, "ca.pem", "localhost", ZOV_TLS_HANDSHAKE_FAILED, 0},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(std::string(c.listener) + " verify=" + std::to_string(c.verify) + " ca=" + c.ca +
                 " name=" + c.name);
    Client client;
    ASSERT_EQ(client.Begin(c.listener, c.verify, c.ca[0] != '\0' ? CertFile(c.ca) : "", c.name), VS_OK);
    EXPECT_EQ(client.Handshake(), c.code);
    EXPECT_EQ(zov::net::TlsState(kSlot), c.state);
    if (c.code == 1) {
      // The session text is the server's own view of version and suite.
      EXPECT_EQ(client.Description(), client.Ask("CIPHER"));
      // SNI: the name, never an address.
      unsigned char address[16];
      EXPECT_EQ(client.Ask("SNI"), zov::net::ParseAddressLiteral(c.name, address) != 0 ? "-" : c.name);
    } else {
      EXPECT_EQ(client.Description(), "");
      // Nothing can be sent over a session that failed its check.
      EXPECT_EQ(zov::net::TlsSend(kSlot, "QUIT\r\n", 6), -WSAENOTCONN);
      EXPECT_EQ(zov::net::TlsHandshakeStep(kSlot), c.code);  // the verdict stays
    }
  }
}

TEST(Win32Tls, CaFileThatCannotBeUsedFailsTheBegin) {
  NEED_PEER();
  for (const char* ca : {"missing.pem", "server.key"}) {  // absent; a file without certificates
    SCOPED_TRACE(ca);
    Client client;
    EXPECT_EQ(client.Begin("good", 1, CertFile(ca), "localhost"), ZOV_TLS_HANDSHAKE_FAILED);
    EXPECT_EQ(zov::net::TlsState(kSlot), 0);
  }
  Client unchecked;  // the file is not read when nothing is checked
  ASSERT_EQ(unchecked.Begin("good", 0, CertFile("missing.pem"), "localhost"), VS_OK);
  EXPECT_EQ(unchecked.Handshake(), 1);
}

// TLS 1.3: wine's Schannel (8.0, GnuTLS underneath) offers TLS 1.2 only. Asking for 1.3 alone
// fails in AcquireCredentialsHandle (SEC_E_NO_AUTHENTICATING_AUTHORITY), and a 1.3-only server
// answers the 1.2 ClientHello with an alert (-122). A Schannel with TLS 1.3 connects both.
TEST(Win32Tls, TlsOneThreeAsThisSchannelOffersIt) {
  NEED_PEER();
  Client onlyThirteenServer;
  ASSERT_EQ(onlyThirteenServer.Begin("tls13", 1, CertFile("ca.pem"), "localhost"), VS_OK);
  const int a = onlyThirteenServer.Handshake();
  onlyThirteenServer.End();

  Client onlyThirteenClient;
  const int begun = onlyThirteenClient.Begin("good", 1, CertFile("ca.pem"), "localhost", 13);
  if (UnderWine()) {
    EXPECT_EQ(a, ZOV_TLS_HANDSHAKE_FAILED);
    EXPECT_EQ(begun, ZOV_TLS_HANDSHAKE_FAILED);
    return;
  }
  EXPECT_EQ(a, 1);
  ASSERT_EQ(begun, VS_OK);
  EXPECT_EQ(onlyThirteenClient.Handshake(), 1);
  EXPECT_EQ(onlyThirteenClient.Description().rfind("TLSv1.3 ", 0), 0u);
}

// ---- Data ----

std::string Pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string Lines(std::size_t n) {  // text lines of 78 characters and CR LF
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " " + std::string(70, 'x') + "\r\n";
  s.resize(n);
  return s;
}

// The peer's answer to SINK: "GOT n <sha256> <records>".
struct SinkAnswer {
  std::size_t count = 0;
  std::string sha;
  int records = 0;
};
SinkAnswer Sink(Client& client, const std::string& data) {
  SinkAnswer a;
  if (!client.SendAll("SINK " + std::to_string(data.size()) + "\r\n") || !client.SendAll(data)) return a;
  std::istringstream in(client.ReadLine());
  std::string got;
  in >> got >> a.count >> a.sha >> a.records;
  return a;
}

TEST(Win32Tls, DataCrossesBothWays) {
  NEED_PEER();
  Client client;
  ASSERT_EQ(client.Connect("good"), 1);
  EXPECT_EQ(client.Ask("ECHO hello over TLS"), "hello over TLS");
  // Many records, handed out in pieces smaller than a record.
  ASSERT_TRUE(client.SendAll("BULK 300000\r\n"));
  const std::string bulk = client.Read(300000, 1000);
  EXPECT_EQ(bulk.size(), 300000u);
  EXPECT_TRUE(bulk == Pattern(300000));
  EXPECT_EQ(client.Ask("ECHO after the bulk"), "after the bulk");
}

// A server that sends its first line in the same send as its last handshake flight (implicit
// TLS greetings often arrive so): the line is held by the session, not by the socket, and must
// still count as input.
TEST(Win32Tls, DataThatCameWithTheHandshakeIsInput) {
  NEED_PEER();
  Client client;
  ASSERT_EQ(client.Connect("greet"), 1);
  EXPECT_EQ(client.ReadLine(), "220 ready");
  EXPECT_EQ(client.Ask("ECHO next"), "next");
}

int gCountedSends = 0;
int CountedSend(Sock s, const char* data, int count) {
  ++gCountedSends;
  return zov::os::Defaults().send(s, data, count);
}

// 64 KiB of short lines given in one send leave in records filled to the largest message, the
// four of them in one socket call (more only when the socket takes less), not one per line.
TEST(Win32Tls, LargeSendsFillWholeRecords) {
  NEED_PEER();
  Client client;
  ASSERT_EQ(client.Connect("good"), 1);
  const std::string data = Lines(65536);
  ASSERT_TRUE(client.SendAll("SINK " + std::to_string(data.size()) + "\r\n"));
  gCountedSends = 0;
  client.taken = 0;
  zov::os::Hooks().send = CountedSend;
  const bool sent = client.SendAll(data);
  zov::os::Hooks().send = zov::os::Defaults().send;
  EXPECT_TRUE(sent);
  EXPECT_EQ(client.taken, 1);      // all 64 KiB taken by one TlsSend
  EXPECT_LE(gCountedSends, 4);     // one socket call when the socket takes it all at once
  SinkAnswer a;
  std::istringstream in(client.ReadLine());
  std::string got;
  in >> got >> a.count >> a.sha >> a.records;
  EXPECT_EQ(a.count, data.size());
  EXPECT_EQ(a.sha, Sha256(data));
  EXPECT_GE(a.records, 5);  // the SINK line, then 65536 bytes in four records of 16384
  EXPECT_LE(a.records, 6);
}

// A socket that takes at most 777 bytes a call and every third call nothing: each record
// leaves in pieces, the sender offers the same bytes again, and the server gets every byte once.
int gSendCalls = 0;
int ThrottledSend(Sock s, const char* data, int count) {
  if (++gSendCalls % 3 == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return 0;
  }
  return zov::os::Defaults().send(s, data, count < 777 ? count : 777);
}

TEST(Win32Tls, SendsThroughAFullSocketLoseNothing) {
  NEED_PEER();
  Client client;
  zov::os::Hooks().send = ThrottledSend;  // the handshake too
  const int handshake = client.Connect("good");
  const std::string data = Lines(100000);
  const SinkAnswer a = handshake == 1 ? Sink(client, data) : SinkAnswer{};
  zov::os::Hooks().send = zov::os::Defaults().send;
  ASSERT_EQ(handshake, 1);
  EXPECT_EQ(a.count, data.size());
  EXPECT_EQ(a.sha, Sha256(data));
  EXPECT_GT(gSendCalls, 100);  // the throttle was in the way (100000 bytes, 777 a call)
}

// A socket that hands over at most 7 bytes a receive: every record (and the 20-entry chain's
// handshake flight) arrives in pieces, is held until whole, and nothing is lost or doubled.
int ThrottledRecv(Sock s, char* buffer, int count) {
  return zov::os::Defaults().recv(s, buffer, count < 7 ? count : 7);
}

TEST(Win32Tls, ReceivesInSmallPiecesLoseNothing) {
  NEED_PEER();
  Client client;
  zov::os::Hooks().recv = ThrottledRecv;
  const int handshake = client.Connect("longchain");
  std::string bulk;
  if (handshake == 1 && client.SendAll("BULK 40000\r\nECHO end\r\n")) bulk = client.Read(40000 + 5);
  zov::os::Hooks().recv = zov::os::Defaults().recv;
  ASSERT_EQ(handshake, 1);
  EXPECT_EQ(zov::net::TlsState(kSlot), 2);
  EXPECT_TRUE(bulk == Pattern(40000) + "end\r\n") << bulk.size();
}

TEST(Win32Tls, TheServersCloseEndsTheData) {
  NEED_PEER();
  // With close_notify, without, after a record that does not decrypt, and after a record
  // header longer than any record (at once, not at the deadline): a failure of TLS ends the
  // data as a close does, and sends are refused from then on.
  for (const char* how : {"BYE", "DROP", "JUNK", "HUGE"}) {
    SCOPED_TRACE(how);
    Client client;
    ASSERT_EQ(client.Connect("good"), 1);
    ASSERT_TRUE(client.SendAll(std::string("ECHO last\r\n") + how + "\r\n"));
    EXPECT_EQ(client.ReadLine(), "last");
    EXPECT_EQ(client.Read(100), "");
    EXPECT_TRUE(client.closed);
    EXPECT_EQ(client.lastRecv, 0);
    EXPECT_EQ(zov::net::TlsRecv(kSlot, nullptr, 0), 0);
    if (std::strcmp(how, "JUNK") == 0 || std::strcmp(how, "HUGE") == 0)
      EXPECT_EQ(zov::net::TlsSend(kSlot, "QUIT\r\n", 6), -WSAECONNRESET);
  }
}

// Our close: close_notify through ApplyControlToken(SCHANNEL_SHUTDOWN). Wine's Schannel has no
// ApplyControlToken (SEC_E_UNSUPPORTED_FUNCTION), so under wine the server sees the socket's
// end without close_notify; elsewhere it sees close_notify.
TEST(Win32Tls, OurCloseAsTheServerSeesIt) {
  NEED_PEER();
  {
    Client client;
    ASSERT_EQ(client.Connect("good"), 1);
    EXPECT_EQ(client.Ask("ECHO bye"), "bye");
  }
  Client next;
  ASSERT_EQ(next.Connect("good"), 1);
  EXPECT_EQ(next.Ask("LAST"), UnderWine() ? "eof" : "close_notify");
}


// A server that asks for a new handshake in the middle of the session (TLS 1.2 HelloRequest)
// and then sends one line: `openssl s_server`, told "r" and then "after" on its input once it
// has read "GO" (scripts/test-windows.sh sets it up and names its port in
// ZOV_TLS_RENEGOTIATE_PORT). Schannel answers the HelloRequest with SEC_I_RENEGOTIATE, and the
// session must then make the new handshake. Wine's Schannel cannot: InitializeSecurityContext
// without input answers SEC_E_INCOMPLETE_MESSAGE instead of the new ClientHello, and it takes
// the next record that arrives (here the line) as the server's handshake message, which GnuTLS
// refuses ("Application data were received, while expecting handshake data"). There the
// session must end (receives answer the end, sends a reset), never hang or hand out a line.
TEST(Win32TlsRenegotiation, TheServersNewHandshake) {
  const char* port = std::getenv("ZOV_TLS_RENEGOTIATE_PORT");
  if (port == nullptr) GTEST_SKIP() << "no renegotiating server (ZOV_TLS_RENEGOTIATE_PORT)";
  char description[256];
  zov::os::Defaults().netStartup(description, sizeof description);
  int error = 0;
  const Sock s = zov::os::Defaults().sockOpen(4, &error);
  ASSERT_EQ(zov::os::Defaults().connect(s, Loopback(), static_cast<std::uint16_t>(std::atoi(port)), 5000), 0);
  const TlsSettings settings{0, 12, "", "localhost"};
  ASSERT_EQ(zov::net::TlsBegin(kSlot, s, settings), VS_OK);
  int r = 0;
  for (const DWORD start = GetTickCount(); r == 0 && GetTickCount() - start < kDeadlineMs; Sleep(1))
    r = zov::net::TlsHandshakeStep(kSlot);
  ASSERT_EQ(r, 1);
  ASSERT_EQ(zov::net::TlsSend(kSlot, "GO\n", 3), 3);
  std::string got;
  char buffer[4096];
  int last = 0;
  const DWORD start = GetTickCount();
  while (got.find("after\n") == std::string::npos && GetTickCount() - start < kDeadlineMs) {
    if (zov::net::TlsReadable(kSlot) == 0) {
      Sleep(1);
      continue;
    }
    last = zov::net::TlsRecv(kSlot, buffer, sizeof buffer);
    if (last > 0) got.append(buffer, static_cast<std::size_t>(last));
    if (last <= 0 && last != -WSAEWOULDBLOCK) break;
  }
  EXPECT_LT(GetTickCount() - start, kDeadlineMs);  // an answer, not the deadline
  if (UnderWine()) {
    EXPECT_EQ(got, "");
    EXPECT_EQ(last, 0);  // the end, as for a close
    EXPECT_EQ(zov::net::TlsSend(kSlot, "PING\n", 5), -WSAECONNRESET);
  } else {
    EXPECT_EQ(got, "after\n");
    EXPECT_EQ(zov::net::TlsSend(kSlot, "PING\n", 5), 5);
  }
  zov::net::TlsEnd(kSlot);
  zov::os::Defaults().close(s);
}

}  // namespace
