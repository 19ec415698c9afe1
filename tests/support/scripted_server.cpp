// tests/support/scripted_server.cpp -- the scripted test server: a small socket layer (the
// only code here that calls the operating system, POSIX or Winsock), then the script player
// (reads, sends, steps, the rule loop), then the case-file parser.
#include "scripted_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#ifdef ZOV_TEST_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zov::test {

namespace {

// ---- Socket layer ------------------------------------------------------------------------
namespace os {

#ifdef _WIN32
using Sock = SOCKET;
const Sock kNone = INVALID_SOCKET;
#else
using Sock = int;
constexpr Sock kNone = -1;
#endif

// Both are negative because Recv answers 0 for a closed peer and positive numbers for bytes.
constexpr int kWouldBlock = -1;
constexpr int kFailed = -2;
// Only scripts with a StopReading step get this size: the announced window fills after little
// data, so a client that keeps sending soon finds its own writes blocked.
constexpr int kSmallReceiveBuffer = 4096;

// The listener is stored as an integer handle, so these two casts must keep kNone intact both
// ways: -1 goes out as -1 and comes back as -1.
Sock FromHandle(std::intptr_t h) { return static_cast<Sock>(h); }
std::intptr_t ToHandle(Sock s) { return static_cast<std::intptr_t>(s); }

void Startup() {
#ifdef _WIN32
  // A function-local static runs its initialiser once even when several servers are built at the
  // same time. The result is dropped, since a failed startup shows when socket() fails.
  static const int once = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)once;
#endif
}

// Read it directly after the failed call, before another socket call can replace the code.
int LastError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

bool WasReset(int err) {
#ifdef _WIN32
  return err == WSAECONNRESET || err == WSAECONNABORTED;
#else
  return err == ECONNRESET;
#endif
}

// An interrupted call counts as "not now", so the callers' loops simply try again until their own
// deadline.
bool WouldBlock(int err) {
#ifdef _WIN32
  return err == WSAEWOULDBLOCK;
#else
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
#endif
}

// Non-blocking sockets keep the player thread out of endless accept, recv and send calls; it waits
// in Ready instead, in slices that let it notice a stop.
void SetNonBlocking(Sock s) {
#ifdef _WIN32
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
#else
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
#endif
}

void SetIntOption(Sock s, int level, int name, int value) {
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

void Close(Sock s, bool abortive) {
  if (s == kNone) return;
  // Lingering for zero seconds makes the close drop unsent data and send a reset instead of the
  // usual FIN.
  if (abortive) {
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  }
#ifdef _WIN32
  closesocket(s);
#else
  close(s);
#endif
}

// Only the sending half ends: the client sees the end of the stream while Recv still delivers what
// it sent.
void ShutdownSend(Sock s) {
#ifdef _WIN32
  shutdown(s, SD_SEND);
#else
  shutdown(s, SHUT_WR);
#endif
}

// A TCP socket bound to the loopback address of the family (127.0.0.1, or ::1 when v6) on a
// port the OS picks; kNone on failure.
Sock BindLoopback(bool v6, int* port) {
  Startup();
  Sock s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNone) return kNone;
  // The zeroed structure leaves the port at 0, which asks the system for a free one; getsockname
  // then tells which it was.
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  const socklen_t bound = len;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), bound) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Close(s, false);
    return kNone;
  }
  *port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return s;
}

// The receive buffer must be set before listen() so accepted sockets inherit it and the
// window they announce is small from the start.
bool Listen(Sock s, bool smallReceiveBuffer) {
  if (smallReceiveBuffer) SetIntOption(s, SOL_SOCKET, SO_RCVBUF, kSmallReceiveBuffer);
  SetNonBlocking(s);
  // Up to about eight clients can connect before the player accepts them, for instance while an
  // earlier session is still running.
  return listen(s, 8) == 0;
}

// 1 ready, 0 not within waitMs, kFailed on error.
int Ready(Sock s, bool forWrite, int waitMs) {
#ifdef _WIN32
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  fd_set err;
  FD_ZERO(&err);
  FD_SET(s, &err);
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &err, &tv);
  if (r < 0) return kFailed;
  return r > 0 ? 1 : 0;
#else
  pollfd p{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int r = poll(&p, 1, waitMs);
  if (r < 0) return errno == EINTR ? 0 : kFailed;
  // A hang-up or socket error also makes poll answer above 0; the recv or send that follows then
  // finds out which it is.
  return r > 0 ? 1 : 0;
#endif
}

// An accepted connection set up for the player (non-blocking, no Nagle delay so that
// SendSlowly's pieces leave as separate segments), or kNone if none is waiting.
Sock Accept(Sock listener) {
  Sock s = accept(listener, nullptr, nullptr);
  if (s == kNone) return kNone;
  SetNonBlocking(s);
  SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
  return s;
}

// >0 bytes, 0 peer closed (a reset counts: a client that closes with unread bytes resets
// the connection), kWouldBlock, kFailed.
int Recv(Sock s, char* p, int n) {
  int r = static_cast<int>(recv(s, p, n, 0));
  if (r >= 0) return r;
  int err = LastError();
  if (WasReset(err)) return 0;
  return WouldBlock(err) ? kWouldBlock : kFailed;
}

// Bytes sent (maybe fewer than n), kWouldBlock or kFailed; never raises SIGPIPE.
int Send(Sock s, const char* p, int n) {
#ifdef _WIN32
  int r = send(s, p, n, 0);
#else
  int r = static_cast<int>(send(s, p, static_cast<size_t>(n), MSG_NOSIGNAL));
#endif
  if (r >= 0) return r;
  return WouldBlock(LastError()) ? kWouldBlock : kFailed;
}

}  // namespace os

// ---- Helpers -----------------------------------------------------------------------------
constexpr int kSliceMs = 20;  // longest wait between looks at the stop flag

// The steady clock is read directly, so neither a change of the system time nor the skipping test
// clock installed in the library's hooks moves the server's deadlines.
long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// tolower is undefined for negative values other than EOF, so a byte above 127 has to pass through
// unsigned char first.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  // This check keeps s[i] in range below. An empty prefix passes and so matches every line.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != Lower(prefix[i])) return false;
  return true;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && StartsWithNoCase(a, b);
}

// Reply text as it goes on the wire: CR LF added unless it already ends a line.
std::string AsReply(const std::string& text) {
  // An empty text stays empty, which SendReply takes as "send nothing". "250 ok" gains CR LF,
  // while a text that already ends in LF is left alone.
  if (text.empty() || text.back() == '\n') return text;
  return text + "\r\n";
}

// Printable form of client or script bytes for error messages.
std::string Show(const std::string& bytes) {
  // Only the first 80 bytes are shown, then "...". A byte 0x01 comes out as \x01; bytes above 127
  // pass unchanged because the comparison is made unsigned.
  std::string out = "\"";
  for (char ch : bytes.substr(0, 80)) {
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(ch));
      out += buf;
    } else out += ch;
  }
  if (bytes.size() > 80) out += "...";
  return out + "\"";
}

// The results of the player's reads. Some share their number with the socket layer's codes (-1 is
// kTimedOut here and kWouldBlock there), so ReadRaw translates and the two sets must not be mixed.
enum ReadResult { kGot = 1, kClosed = 0, kTimedOut = -1, kStopped = -2, kError = -3 };

}  // namespace

// The server side of a TLS session: OpenSSL between two memory BIOs, the player moving the
// bytes between them and the socket (so a fault can cut or hold any of them).
#ifdef ZOV_TEST_TLS
struct TlsSide {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // client -> OpenSSL
  BIO* out = nullptr;  // OpenSSL -> client
  // The two BIOs are not freed here: SSL_set_bio gave them to ssl, and SSL_free releases them with
  // it.
  ~TlsSide() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  // Empties the outgoing BIO, so each byte is handed over once and the caller has to put it on the
  // wire.
  std::string TakeOutput() {
    std::string bytes;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }
};

// Takes every entry off OpenSSL's per-thread error queue, oldest first and joined by "; ", so a
// later failure does not report these reasons again.
std::string OpenSslReason() {
  std::string text;
  char buf[256];
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no reason given" : text;
}

// 13 and 12 pick a version; other numbers give 0, which OpenSSL takes as no limit on that side.
int ProtocolVersion(int v) { return v == 13 ? TLS1_3_VERSION : v == 12 ? TLS1_2_VERSION : 0; }
#else
// Lets Conn keep its tls pointer in a build without TLS, where Handshake fails before setting it
// and the pointer stays null.
struct TlsSide {};
#endif

// One client connection, local to Run and touched by the player thread alone, so its fields need
// no lock. What the test may read is kept in the server's own members under mu_.
struct ScriptedServer::Conn {
  os::Sock sock = os::kNone;
  std::unique_ptr<TlsSide> tls;  // set once a StartTls step has completed its handshake
  std::string in;        // bytes read and not yet consumed by a step
  bool eof = false;      // the client closed its side
  bool closed = false;   // the server closed the connection
  std::string where;     // "session N step M Kind" for error messages
};

// ---- Building the script -----------------------------------------------------------------
ScriptedServer::ScriptedServer() : ScriptedServer("127.0.0.1") {}

// The address only picks the family: "::1" binds the IPv6 loopback, any other text binds
// 127.0.0.1. A failure is recorded rather than thrown, and Start then finds no listener and ends
// the run.
ScriptedServer::ScriptedServer(const std::string& address) : address_(address) {
  os::Sock s = os::BindLoopback(address_ == "::1", &port_);
  listener_ = os::ToHandle(s);
  if (s == os::kNone) AddError("cannot bind " + address_ + " (error " + std::to_string(os::LastError()) + ")");
}

ScriptedServer::~ScriptedServer() {
  // The thread must be joined before the listener is touched. After a run the handle is already
  // kNone and the close does nothing; without a Start this is where the socket gets closed.
  Stop();
  os::Close(os::FromHandle(listener_), false);
  listener_ = os::ToHandle(os::kNone);
}

ScriptedServer& ScriptedServer::SetTimeout(int ms) {
  timeoutMs_ = ms;
  return *this;
}

// A step joins the last session, so NextSession decides where the following ones land. The player
// reads sessions and rules without a lock, so the script must be complete before Start.
ScriptedServer& ScriptedServer::Add(Step step) {
  sessions_.back().push_back(std::move(step));
  return *this;
}

ScriptedServer& ScriptedServer::Send(std::string bytes) { return Add({Kind::Send, std::move(bytes)}); }
ScriptedServer& ScriptedServer::SendLine(std::string text) { return Send(std::move(text) + "\r\n"); }
ScriptedServer& ScriptedServer::SendSlowly(std::string bytes, std::size_t chunk, int gapMs) {
  // A chunk of 0 would never advance the sending loop, so it becomes 1.
  return Add({Kind::SendSlowly, std::move(bytes), gapMs, chunk == 0 ? 1 : chunk});
}
ScriptedServer& ScriptedServer::Pause(int ms) { return Add({Kind::Pause, "", ms}); }
ScriptedServer& ScriptedServer::ExpectLine(std::string prefix) {
  return Add({Kind::ExpectLine, std::move(prefix)});
}
ScriptedServer& ScriptedServer::ReadBytesUntil(std::string terminator) {
  return Add({Kind::ReadUntil, std::move(terminator)});
}
ScriptedServer& ScriptedServer::Close() { return Add({Kind::Close}); }
// Two steps, with the bytes sent exactly as given: no CR LF is added, so a reply can be cut in the
// middle of a line.
ScriptedServer& ScriptedServer::CloseAfter(std::string bytes) { return Send(std::move(bytes)).Close(); }
ScriptedServer& ScriptedServer::Reset() { return Add({Kind::Reset}); }
ScriptedServer& ScriptedServer::Silence() { return Add({Kind::Silence}); }
ScriptedServer& ScriptedServer::WaitClientClose() { return Add({Kind::WaitClientClose}); }
// A negative hold stands for the whole step timeout.
ScriptedServer& ScriptedServer::StopReading(int holdMs) { return Add({Kind::StopReading, "", holdMs}); }
ScriptedServer& ScriptedServer::StartTls(TlsOptions options, TlsFault fault) {
  Step st{Kind::StartTls};
  st.tls = std::move(options);
  st.fault = fault;
  return Add(std::move(st));
}
ScriptedServer& ScriptedServer::SendTruncatedRecord(std::string bytes) {
  return Add({Kind::TruncatedRecord, std::move(bytes)});
}
ScriptedServer& ScriptedServer::CloseWithoutNotify() { return Add({Kind::CloseNoNotify}); }
ScriptedServer& ScriptedServer::Renegotiate() { return Add({Kind::Renegotiate}); }
// The getters return copies made under the lock, so a test may call them while the player is still
// running.
std::vector<std::string> ScriptedServer::TlsServerNames() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tlsServerNames_;
}
int ScriptedServer::TlsCloseNotifies() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tlsCloseNotifies_;
}
int ScriptedServer::TlsHandshakes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tlsHandshakes_;
}
std::vector<std::string> ScriptedServer::TlsFailures() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tlsFailures_;
}
ScriptedServer& ScriptedServer::NextSession() {
  // Opens a further connection for the script; the rules are not tied to a session and stay in
  // force for all of them.
  sessions_.emplace_back();
  return *this;
}

// Adds two steps, the greeting and the rule loop. An empty text sends no greeting and goes
// straight to waiting for lines.
ScriptedServer& ScriptedServer::Greet(std::string text) { return Send(AsReply(text)).Serve(); }
ScriptedServer& ScriptedServer::Serve() { return Add({Kind::Serve}); }

// Rules are tried in the order they were added and the first match wins, so a longer prefix has to
// come before a shorter one that covers it: "MAIL" added first hides "MAIL FROM:<a".
ScriptedServer& ScriptedServer::On(std::string prefix, std::string reply) {
  rules_.push_back({std::move(prefix), {std::move(reply)}});
  return *this;
}
// Once used, the rule is passed over for the rest of the run, later sessions included. A refusal
// added with OnOnce and then an acceptance added with On for the same prefix refuse the first try
// and accept the next.
ScriptedServer& ScriptedServer::OnOnce(std::string prefix, std::string reply) {
  On(std::move(prefix), std::move(reply));
  rules_.back().once = true;
  return *this;
}
ScriptedServer& ScriptedServer::OnClose(std::string prefix, std::string reply) {
  On(std::move(prefix), std::move(reply));
  rules_.back().close = true;
  return *this;
}
// After the reply the rule loop ends and the session goes on with its next step, for example a
// StartTls after the answer to STARTTLS, followed by another Serve.
ScriptedServer& ScriptedServer::OnLeave(std::string prefix, std::string reply) {
  On(std::move(prefix), std::move(reply));
  rules_.back().leave = true;
  return *this;
}
ScriptedServer& ScriptedServer::OnDialog(std::string prefix, std::vector<std::string> replies) {
  // Serving reads the first reply without checking, so a dialog needs at least one; the empty one
  // sends nothing.
  if (replies.empty()) replies.emplace_back();
  rules_.push_back({std::move(prefix), std::move(replies)});
  return *this;
}
ScriptedServer& ScriptedServer::OnExchange(std::string prefix, Answer answer) {
  // The empty reply only fills the slot, since Serving looks at the answer function first. That
  // function runs on the player thread, so it must not call Stop, which would make the thread join
  // itself.
  rules_.push_back({std::move(prefix), {std::string()}});
  rules_.back().answer = std::move(answer);
  return *this;
}
ScriptedServer& ScriptedServer::OnDataEnd(std::string reply) {
  // The first message gets the first reply, the second the next, and the last one repeats.
  dataEndReplies_.push_back(std::move(reply));
  return *this;
}
ScriptedServer& ScriptedServer::Default(std::string reply) {
  defaultReply_ = std::move(reply);
  return *this;
}

// ---- Running and results -----------------------------------------------------------------
void ScriptedServer::Start() {
  if (started_) return;
  started_ = true;
  // Looks through all sessions now, because the buffer size can only be passed on to accepted
  // sockets if it is set before listening.
  bool small = false;
  for (const Script& s : sessions_)
    for (const Step& st : s) small = small || st.kind == Kind::StopReading;
  os::Sock l = os::FromHandle(listener_);
  if (l == os::kNone || !os::Listen(l, small)) {
    AddError("cannot listen on " + address_ + " port " + std::to_string(port_));
    // Taken only after AddError, which locks the same non-recursive mutex. Marking the run
    // finished keeps Wait from sitting out its time for a thread that was never started.
    std::lock_guard<std::mutex> lk(mu_);
    finished_ = true;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

void ScriptedServer::Stop() {
  {
    // The flag is set under the lock so that a waiter cannot check it, miss the notification and
    // then sleep its full time.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The check lets Stop be called twice, or without a Start.
  if (thread_.joinable()) thread_.join();
}

// True means only that the script is over, possibly cut short by a failure, so a test still has to
// look at Errors. It is false when the time runs out or nothing was started.
bool ScriptedServer::Wait(int timeoutMs) {
  if (!started_) return false;
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return finished_; });
}

bool ScriptedServer::Finished() const {
  std::lock_guard<std::mutex> lk(mu_);
  return finished_;
}

bool ScriptedServer::WaitReceived(const std::string& needle, int timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The end of the script also ends the wait, since nothing more can arrive; the second search
  // then decides the answer. For a TLS session the text searched is the decrypted one.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                      [&] { return received_.find(needle) != std::string::npos || finished_; }) &&
         received_.find(needle) != std::string::npos;
}

std::string ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lk(mu_);
  return received_;
}
std::vector<std::string> ScriptedServer::Lines() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lines_;
}
std::vector<std::string> ScriptedServer::DataBlocks() const {
  std::lock_guard<std::mutex> lk(mu_);
  return blocks_;
}
std::vector<std::string> ScriptedServer::Errors() const {
  std::lock_guard<std::mutex> lk(mu_);
  return errors_;
}
int ScriptedServer::Sessions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

// Locks mu_ itself and so must not be called with it held; RecordLine writes to errors_ directly
// for that reason.
void ScriptedServer::AddError(std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  errors_.push_back(std::move(text));
}

void ScriptedServer::RecordLine(const std::string& line, bool bareLf) {
  std::lock_guard<std::mutex> lk(mu_);
  lines_.push_back(line);
  if (bareLf) errors_.push_back("client line ended in a bare LF: " + Show(line));
}

// Sleeps ms unless Stop() comes first (then false).
bool ScriptedServer::Sleep(int ms) const {
  std::unique_lock<std::mutex> lk(mu_);
  // wait_for answers false when the full time passed without a stop, hence the negation.
  // Notifications meant for other waiters only cause another look at the flag, and a negative time
  // counts as 0.
  return !cv_.wait_for(lk, std::chrono::milliseconds(std::max(ms, 0)), [this] { return stop_.load(); });
}

// ---- Player: accepting, reading and sending ----------------------------------------------
void ScriptedServer::Run() {
  os::Sock l = os::FromHandle(listener_);
  // Each session takes one client and has a full timeout to wait for it. A session that fails ends
  // the whole script, leaving the later ones unplayed.
  for (std::size_t i = 0; i < sessions_.size() && !stop_; ++i) {
    long long deadline = NowMs() + timeoutMs_;
    Conn c;
    while (!stop_ && c.sock == os::kNone && NowMs() < deadline) {
      int r = os::Ready(l, false, kSliceMs);
      if (r < 0) break;
      // The waiting client may be gone again by now; Accept then answers kNone and the loop keeps
      // waiting.
      if (r > 0) c.sock = os::Accept(l);
    }
    if (c.sock == os::kNone) {
      if (!stop_)
        AddError("session " + std::to_string(i + 1) + ": no client connected within " +
                 std::to_string(timeoutMs_) + " ms");
      break;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++accepted_;
    }
    c.where = "session " + std::to_string(i + 1);
    bool ok = RunSession(c, sessions_[i]);
    // Does nothing when a step has already closed the connection.
    CloseConn(c, false);
    if (!ok) break;
  }
  // Closing the listener here makes later connection attempts fail at once instead of
  // waiting in the backlog for a script that is over.
  os::Close(l, false);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Forgetting the handle keeps the destructor from closing a number the system may have given
    // to another socket since.
    listener_ = os::ToHandle(os::kNone);
    finished_ = true;
  }
  cv_.notify_all();
}

// Reads what the client has sent (waiting up to the deadline), appends it to c.in and
// records it.
int ScriptedServer::ReadSome(Conn& c, long long deadline) {
  std::string got;
#ifdef ZOV_TEST_TLS
  // SSL_read comes first, because decrypted data or whole records may already sit in memory where
  // polling the socket would not show them. When it wants more, raw bytes are fed in and it is
  // tried again.
  while (c.tls) {
    char buf[4096];
    const int n = SSL_read(c.tls->ssl, buf, sizeof buf);
    FlushTls(c);  // session tickets and other answers of the read
    if (n > 0) {
      // Every record already taken in, in one go (a read returns one record at most).
      got.assign(buf, static_cast<std::size_t>(n));
      int more;
      // The 64 KB bound ends the collecting; whatever is left is found by the next call, before it
      // turns to the socket.
      while (got.size() < 65536 && (more = SSL_read(c.tls->ssl, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(more));
      ERR_clear_error();
      break;
    }
    // SSL_get_error also consults the error queue, so it has to run before the queue is cleared,
    // and the queue has to be clear before the next TLS call.
    const int e = SSL_get_error(c.tls->ssl, n);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_READ) {  // close_notify, or a session the client broke off
      if (e == SSL_ERROR_ZERO_RETURN) {
        std::lock_guard<std::mutex> lk(mu_);
        ++tlsCloseNotifies_;
      }
      c.eof = true;
      return kClosed;
    }
    std::string raw;
    const int r = ReadRaw(c, deadline, &raw);
    if (r != kGot) return r;
    BIO_write(c.tls->in, raw.data(), static_cast<int>(raw.size()));
  }
#endif
  // Only a plain connection gets here with nothing read, since the TLS loop is left with data or
  // by a return.
  if (got.empty()) {
    const int r = ReadRaw(c, deadline, &got);
    if (r != kGot) return r;
  }
  c.in += got;
  {
    std::lock_guard<std::mutex> lk(mu_);
    received_ += got;
  }
  cv_.notify_all();
  return kGot;
}

// Bytes from the socket as they come (TLS records included), recorded nowhere.
int ScriptedServer::ReadRaw(Conn& c, long long deadline, std::string* bytes) {
  // A client that has closed stays closed for later reads. A close by the server itself answers
  // kError without a message, which the step then reports.
  if (c.eof) return kClosed;
  if (c.closed) return kError;
  char buf[4096];
  for (;;) {
    if (stop_) return kStopped;
    long long left = deadline - NowMs();
    if (left <= 0) return kTimedOut;
    // Waits at most 20 ms at a time: with 5000 ms left it polls for 20, with 7 ms left for 7,
    // checking the stop flag before each wait.
    int r = os::Ready(c.sock, false, static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (r < 0) return kError;
    if (r == 0) continue;
    int n = os::Recv(c.sock, buf, sizeof buf);
    if (n == os::kWouldBlock) continue;
    if (n == os::kFailed) {
      c.eof = true;  // a reset connection is over as well
      AddError(c.where + ": receive failed (error " + std::to_string(os::LastError()) + ")");
      return kError;
    }
    if (n == 0) {
      c.eof = true;
      return kClosed;
    }
    bytes->assign(buf, static_cast<std::size_t>(n));
    return kGot;
  }
}

// Takes one line off the buffer and reads more only when there is no LF in it. Pipelined lines
// therefore come out one per call, and bytes after the line stay for the next step.
int ScriptedServer::ReadLine(Conn& c, long long deadline, std::string* line) {
  for (;;) {
    std::size_t lf = c.in.find('\n');
    if (lf != std::string::npos) {
      // For "NOOP\r\n" the LF is at 5: four characters are kept and six removed. The lf > 0 test
      // guards a line that is only an LF; a bare LF is accepted but recorded as an error.
      bool cr = lf > 0 && c.in[lf - 1] == '\r';
      line->assign(c.in, 0, cr ? lf - 1 : lf);
      c.in.erase(0, lf + 1);
      RecordLine(*line, !cr);
      return kGot;
    }
    int r = ReadSome(c, deadline);
    if (r != kGot) return r;
  }
}

// Reads through `term`; with dataEnd a lone ".\r\n" right at the start ends an empty message.
int ScriptedServer::ReadUntil(Conn& c, const std::string& term, bool dataEnd, long long deadline,
                              std::string* block) {
  for (;;) {
    std::size_t end = std::string::npos;
    // The CR LF that would precede the dot went away with the DATA line, so an empty message holds
    // only ".\r\n" and the normal terminator would never be found.
    if (dataEnd && c.in.compare(0, 3, ".\r\n") == 0) end = 3;
    else if (std::size_t at = c.in.find(term); at != std::string::npos) end = at + term.size();
    if (end != std::string::npos) {
      // The stored block includes its terminator, so a test comparing DataBlocks must expect the
      // final dot line.
      block->assign(c.in, 0, end);
      c.in.erase(0, end);
      std::lock_guard<std::mutex> lk(mu_);
      blocks_.push_back(*block);
      return kGot;
    }
    int r = ReadSome(c, deadline);
    if (r != kGot) return r;
  }
}

bool ScriptedServer::SendAll(Conn& c, const std::string& bytes) {
#ifdef ZOV_TEST_TLS
  if (c.tls && !c.closed) {
    const long long deadline = NowMs() + timeoutMs_;
    for (std::size_t at = 0; at < bytes.size();) {
      // 16384 bytes is the most plain text one TLS record carries.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - at, 16384));
      const int n = SSL_write(c.tls->ssl, bytes.data() + at, chunk);
      // Flushed before n is judged: even a write that did not go through may have produced
      // handshake records the client must see before it can answer.
      if (!FlushTls(c)) return false;
      if (n == chunk) {
        at += static_cast<std::size_t>(chunk);
        continue;
      }
      // A renegotiation in progress: the write waits for the client's handshake records.
      std::string raw;
      if (SSL_get_error(c.tls->ssl, n) != SSL_ERROR_WANT_READ || ReadRaw(c, deadline, &raw) != kGot) {
        AddError(c.where + ": TLS send failed: " + OpenSslReason());
        return false;
      }
      // The position has not moved, so the next round repeats the same write with the same bytes,
      // as OpenSSL requires of a retried SSL_write.
      BIO_write(c.tls->in, raw.data(), static_cast<int>(raw.size()));
    }
    return true;
  }
#endif
  return SendRaw(c, bytes);
}

// Hands what the TLS session produced to the socket.
bool ScriptedServer::FlushTls(Conn& c) {
#ifdef ZOV_TEST_TLS
  if (c.tls && !c.closed) {
    const std::string bytes = c.tls->TakeOutput();
    return bytes.empty() || SendRaw(c, bytes);
  }
#endif
  (void)c;
  return true;
}

bool ScriptedServer::SendRaw(Conn& c, const std::string& bytes) {
  if (c.closed) {
    AddError(c.where + ": the server already closed the connection");
    return false;
  }
  // One deadline covers the whole call, but it is only looked at when the socket takes nothing.
  long long deadline = NowMs() + timeoutMs_;
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (stop_) return false;
    int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 65536));
    int n = os::Send(c.sock, bytes.data() + done, chunk);
    if (n == os::kFailed) {
      AddError(c.where + ": send failed (error " + std::to_string(os::LastError()) + ")");
      return false;
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    long long left = deadline - NowMs();
    if (left <= 0) {
      AddError(c.where + ": the client read nothing for " + std::to_string(timeoutMs_) +
               " ms, " + std::to_string(bytes.size() - done) + " bytes unsent");
      return false;
    }
    if (os::Ready(c.sock, true, static_cast<int>(std::min<long long>(left, kSliceMs))) < 0) {
      AddError(c.where + ": waiting to send failed");
      return false;
    }
  }
  return true;
}

bool ScriptedServer::SendReply(Conn& c, const std::string& reply) {
  // An empty reply counts as sent, so a rule can leave the client without an answer and still keep
  // the loop running.
  return reply.empty() || SendAll(c, AsReply(reply));
}

// A graceful close sends FIN first and then takes in what the client already sent, so that
// closing with unread bytes does not turn into a reset.
void ScriptedServer::CloseConn(Conn& c, bool abortive, bool notify) {
  // Makes closing repeatable, as Run closes after every session whatever its steps did.
  if (c.closed || c.sock == os::kNone) return;
#ifdef ZOV_TEST_TLS
  if (c.tls && notify && !abortive) {
    // One call only queues the server's close_notify, and FlushTls sends it; the client's own is
    // not waited for.
    SSL_shutdown(c.tls->ssl);  // close_notify
    FlushTls(c);
  }
#endif
  (void)notify;
  if (!abortive) {
    os::ShutdownSend(c.sock);
    char buf[4096];
    int n;
    // Takes in only what has already arrived: the non-blocking read answers below 0 when nothing
    // is waiting, which ends the loop.
    while (!c.eof && (n = os::Recv(c.sock, buf, sizeof buf)) > 0) {
      if (c.tls) continue;  // records of a session that is over
      std::lock_guard<std::mutex> lk(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  os::Close(c.sock, abortive);
  c.sock = os::kNone;
  c.closed = true;
  // The drained bytes may hold what a WaitReceived is looking for.
  cv_.notify_all();
}

// ---- Player: steps -----------------------------------------------------------------------
bool ScriptedServer::RunSession(Conn& c, const Script& s) {
  // The session name is saved because where is rebuilt for each step, giving "session 2 step 3"
  // instead of a growing chain.
  std::string session = c.where;
  for (std::size_t i = 0; i < s.size(); ++i) {
    c.where = session + " step " + std::to_string(i + 1);
    if (!RunStep(c, s[i])) return false;
  }
  return true;
}

// Plays one step. True lets the session go on, false ends the whole script; a failed expectation
// can be recorded and still answer true.
bool ScriptedServer::RunStep(Conn& c, const Step& st) {
  std::string got;
  // Turns a read result into a message and answers false, so a step can return it directly. A stop
  // is no error and adds nothing.
  auto fail = [&](int r, const std::string& what) {
    if (r == kStopped) return false;
    if (r == kTimedOut) AddError(c.where + ": " + what + ": nothing within " + std::to_string(timeoutMs_) + " ms");
    else if (r == kClosed) AddError(c.where + ": " + what + ": the client closed the connection");
    else if (c.closed) AddError(c.where + ": " + what + ": the server already closed the connection");
    return false;
  };
  switch (st.kind) {
    case Kind::Send:
      return SendAll(c, st.bytes);
    case Kind::SendSlowly:
      for (std::size_t at = 0; at < st.bytes.size(); at += st.chunk) {
        // The gap falls between pieces, not before the first: 10 bytes in chunks of 4 go out as 4,
        // 4 and 2 with two pauses.
        if (at > 0 && !Sleep(st.ms)) return false;
        if (!SendAll(c, st.bytes.substr(at, st.chunk))) return false;
      }
      return true;
    case Kind::Pause:
      return Sleep(st.ms);
    case Kind::ExpectLine: {
      int r = ReadLine(c, NowMs() + timeoutMs_, &got);
      if (r != kGot) return fail(r, "expecting a line " + Show(st.bytes));
      // Compares letter case exactly, unlike the rules. A wrong line is recorded but the script
      // goes on, so one mismatch does not hide the later ones.
      if (got.compare(0, st.bytes.size(), st.bytes) != 0)
        AddError(c.where + ": expected a line starting " + Show(st.bytes) + ", got " + Show(got));
      return true;
    }
    case Kind::ReadUntil: {
      int r = ReadUntil(c, st.bytes, false, NowMs() + timeoutMs_, &got);
      return r == kGot || fail(r, "reading until " + Show(st.bytes));
    }
    case Kind::Close:
    case Kind::Reset:
      CloseConn(c, st.kind == Kind::Reset);
      return true;
    case Kind::Silence:
    case Kind::WaitClientClose: {
      bool silence = st.kind == Kind::Silence;
      // One deadline for the whole wait: data from the client does not extend it.
      long long deadline = NowMs() + timeoutMs_;
      bool reported = false;
      for (;;) {
        // The two kinds differ only here and in their message: Silence swallows what the client
        // sends, WaitClientClose reports it once. Bytes left over from earlier steps count too.
        if (!silence && !c.in.empty() && !reported) {
          AddError(c.where + ": waiting for the client to close, it sent " + Show(c.in));
          reported = true;
        }
        c.in.clear();
        int r = ReadSome(c, deadline);
        if (r == kClosed) return true;
        if (r != kGot) return fail(r, silence ? "silence until the client closes" : "waiting for the client to close");
      }
    }
    case Kind::StopReading:
      // Nothing is read meanwhile, so the small receive window fills and the client's sends stall.
      return Sleep(st.ms < 0 ? timeoutMs_ : st.ms);
    case Kind::Serve:
      return Serving(c);
    case Kind::StartTls:
      return Handshake(c, st);
    case Kind::CloseNoNotify:
      // The TCP connection ends without a close_notify, which a TLS client can tell from an
      // orderly end.
      CloseConn(c, false, false);
      return true;
    case Kind::Renegotiate: {
#ifdef ZOV_TEST_TLS
      if (c.tls) {
        // TLS 1.3 has no renegotiation, so a key update that asks the client to update as well
        // takes its place.
        const bool ok = SSL_version(c.tls->ssl) >= TLS1_3_VERSION
                            ? SSL_key_update(c.tls->ssl, SSL_KEY_UPDATE_REQUESTED) == 1
                            : SSL_renegotiate(c.tls->ssl) == 1;
        SSL_do_handshake(c.tls->ssl);  // puts the message out; the rest comes with the reads
        ERR_clear_error();
        if (ok && FlushTls(c)) return true;
      }
#endif
      AddError(c.where + ": cannot renegotiate");
      return false;
    }
    case Kind::TruncatedRecord: {
#ifdef ZOV_TEST_TLS
      if (c.tls) {
        SSL_write(c.tls->ssl, st.bytes.data(), static_cast<int>(st.bytes.size()));
        std::string record = c.tls->TakeOutput();
        // The record header still announces the full length, so the client waits for 8 bytes that
        // never come and then sees the connection end. Output of 8 bytes or fewer is dropped
        // altogether.
        record.resize(record.size() > 8 ? record.size() - 8 : 0);
        const bool sent = SendRaw(c, record);
        CloseConn(c, false, false);
        return sent;
      }
#endif
      AddError(c.where + ": a truncated record needs a TLS session");
      return false;
    }
  }
  return true;
}

// The server's handshake, or the fault that stands in for it.
bool ScriptedServer::Handshake(Conn& c, const Step& st) {
#ifdef ZOV_TEST_TLS
  const long long deadline = NowMs() + timeoutMs_;
  if (st.fault != TlsFault::None) {
    std::string hello;
    // The fault waits for the client's first bytes, so it strikes once the client has begun its
    // handshake. Reading raw keeps those bytes out of Received.
    const int r = ReadRaw(c, deadline, &hello);  // the ClientHello (or its first part)
    if (r != kGot) {
      AddError(c.where + ": no ClientHello from the client");
      return false;
    }
    switch (st.fault) {
      case TlsFault::Garbage:
        return SendRaw(c, "HTTP/1.0 400 this is no TLS server\r\n\r\n");
      case TlsFault::Alert:
        // The length is given because the bytes include a zero, at which a plain C string would
        // end.
        return SendRaw(c, std::string("\x15\x03\x03\x00\x02\x02\x28", 7));  // fatal handshake_failure
      case TlsFault::Close:
        CloseConn(c, false, false);
        return true;
      default: {  // Silence
        std::string ignored;
        for (;;) {
          // Each read gets a fresh timeout here; the step ends well once the client gives up and
          // closes.
          const int rr = ReadRaw(c, NowMs() + timeoutMs_, &ignored);
          if (rr == kClosed) return true;
          if (rr != kGot) {
            if (rr == kTimedOut) AddError(c.where + ": the client never gave up the silent handshake");
            return false;
          }
        }
      }
    }
  }
  // Kept local until the handshake succeeds, because a set c.tls would send reads and writes
  // through a session that is not ready. An early return frees it.
  auto tls = std::make_unique<TlsSide>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  if (tls->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls->ctx, st.tls.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls->ctx, st.tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    AddError(c.where + ": cannot load " + st.tls.certFile + ": " + OpenSslReason());
    return false;
  }
  if (st.tls.minVersion != 0) SSL_CTX_set_min_proto_version(tls->ctx, ProtocolVersion(st.tls.minVersion));
  if (st.tls.maxVersion != 0) SSL_CTX_set_max_proto_version(tls->ctx, ProtocolVersion(st.tls.maxVersion));
  tls->ssl = SSL_new(tls->ctx);
  tls->in = BIO_new(BIO_s_mem());
  tls->out = BIO_new(BIO_s_mem());
  // An empty input BIO must mean "wait for more" and not end of file, or SSL_do_handshake would
  // fail instead of asking for the next bytes.
  BIO_set_mem_eof_return(tls->in, -1);
  SSL_set_bio(tls->ssl, tls->in, tls->out);
  SSL_set_accept_state(tls->ssl);
  // Bytes the line reads took in past the last line belong to the handshake.
  if (!c.in.empty()) BIO_write(tls->in, c.in.data(), static_cast<int>(c.in.size()));
  c.in.clear();
  for (;;) {
    const int r = SSL_do_handshake(tls->ssl);
    // Sent before the result is judged, so that a failing handshake still delivers its alert to
    // the client.
    const std::string flight = tls->TakeOutput();
    if (!flight.empty() && !SendRaw(c, flight)) return false;
    if (r == 1) break;
    if (SSL_get_error(tls->ssl, r) != SSL_ERROR_WANT_READ) {
      std::lock_guard<std::mutex> lk(mu_);
      // Handshake failures are listed apart from Errors, so a test that expects the client to
      // refuse can check for one without a script error.
      tlsFailures_.push_back(c.where + ": " + OpenSslReason());
      return false;
    }
    std::string raw;
    const int rr = ReadRaw(c, deadline, &raw);
    if (rr != kGot) {
      std::lock_guard<std::mutex> lk(mu_);
      tlsFailures_.push_back(c.where + (rr == kClosed ? ": the client closed in the handshake"
                                                      : ": no handshake within the step time"));
      return false;
    }
    BIO_write(tls->in, raw.data(), static_cast<int>(raw.size()));
  }
  const char* sni = SSL_get_servername(tls->ssl, TLSEXT_NAMETYPE_host_name);
  c.tls = std::move(tls);
  std::lock_guard<std::mutex> lk(mu_);
  ++tlsHandshakes_;
  // One entry per completed handshake, empty when the client sent no name, so the list lines up
  // with the handshake count. The sni pointer is still valid because the session object only
  // changed owner.
  tlsServerNames_.push_back(sni != nullptr ? sni : "");
  return true;
#else
  (void)st;
  AddError(c.where + ": this build of the scripted server has no TLS");
  return false;
#endif
}

// The pointer leads into rules_, which must not change while the player runs: Serving holds on to
// it between lines for a computed dialog.
const ScriptedServer::Rule* ScriptedServer::MatchRule(const std::string& line) {
  for (Rule& r : rules_) {
    if (r.once && r.used) continue;
    if (!StartsWithNoCase(line, r.prefix)) continue;
    r.used = true;
    return &r;
  }
  return nullptr;
}

// The rule loop: one answer per client line, message data after an accepted DATA.
bool ScriptedServer::Serving(Conn& c) {
  if (c.closed) {
    AddError(c.where + ": rule loop: the server already closed the connection");
    return false;
  }
  std::vector<std::string> pending;  // rest of a dialog, answers to the next lines
  const Rule* exchange = nullptr;    // a computed dialog that takes the next line
  for (;;) {
    std::string line;
    int r = ReadLine(c, NowMs() + timeoutMs_, &line);
    // The client leaving between lines is a normal end, so a script needs no QUIT.
    if (r == kClosed) return true;
    if (r != kGot) {
      if (r == kTimedOut) AddError(c.where + ": rule loop: no line from the client within " + std::to_string(timeoutMs_) + " ms");
      return false;
    }
    // A running exchange takes the line first, then the rest of a dialog, and only then the rules.
    // A "QUIT" inside a dialog is therefore just its next line.
    if (exchange != nullptr) {
      std::string reply;
      // False means the dialog ends with this line, but the reply it computed is still sent.
      if (!exchange->answer(line, &reply)) exchange = nullptr;
      if (!SendReply(c, reply)) return false;
      continue;
    }
    if (!pending.empty()) {
      std::string reply = pending.front();
      pending.erase(pending.begin());
      if (!SendReply(c, reply)) return false;
      continue;
    }
    std::string reply = defaultReply_;
    bool close = false;
    bool leave = false;
    if (const Rule* rule = MatchRule(line); rule != nullptr && rule->answer) {
      std::string computed;
      if (rule->answer(line, &computed)) exchange = rule;
      if (!SendReply(c, computed)) return false;
      continue;
    } else if (rule != nullptr) {
      reply = rule->replies.front();
      leave = rule->leave;
      // The first reply answers this line; the others wait for the following lines, whatever those
      // say.
      pending.assign(rule->replies.begin() + 1, rule->replies.end());
      // Any rule whose prefix starts with QUIT closes the connection after its reply, even when it
      // was added with plain On.
      close = rule->close || StartsWithNoCase(rule->prefix, "QUIT");
    } else if (StartsWithNoCase(line, "QUIT")) {
      reply = "221 bye";
      close = true;
    }
    if (!SendReply(c, reply)) return false;
    // Message data follows only when the line is exactly DATA, in any letter case, and the reply
    // starts with 3; after a refusal the next line is a command again.
    if (EqualsNoCase(line, "DATA") && !reply.empty() && reply[0] == '3') {
      std::string block;
      r = ReadUntil(c, "\r\n.\r\n", true, NowMs() + timeoutMs_, &block);
      if (r != kGot) {
        if (r == kTimedOut) AddError(c.where + ": message data: no end within " + std::to_string(timeoutMs_) + " ms");
        if (r == kClosed) AddError(c.where + ": message data: the client closed before the end");
        return false;
      }
      std::string end = "250 ok";
      if (!dataEndReplies_.empty())
        end = dataEndReplies_[std::min(dataEndsSent_, dataEndReplies_.size() - 1)];
      ++dataEndsSent_;
      if (!SendReply(c, end)) return false;
    }
    if (close) {
      CloseConn(c, false);
      return true;
    }
    if (leave) return true;
  }
}

// ---- Case files --------------------------------------------------------------------------
namespace {

std::string Trim(const std::string& s) {
  // CR is stripped along with blanks, so case files with Windows line ends parse the same.
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// '|' is a line break on the wire.
std::string Expand(const std::string& text) {
  std::string out;
  // "250-one|250 two" becomes two lines; Greet and the replies add the final CR LF themselves.
  for (char ch : text) out += ch == '|' ? std::string("\r\n") : std::string(1, ch);
  return out;
}

}  // namespace

// Applies each line to the server as it is read, so a bad line leaves the earlier ones in force.
// The error names the line, and error may be null.
bool ParseCase(const std::string& text, ScriptedServer& server,
               std::vector<CaseDirective>* harness, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  auto bad = [&](const std::string& why) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(raw);
    // A "#" starts a comment only as the first character of a line; further on it belongs to the
    // text.
    if (line.empty() || line[0] == '#') continue;
    std::size_t sp = line.find_first_of(" \t");
    std::string keyword = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : Trim(line.substr(sp));
    if (keyword == "greet") {
      server.Greet(Expand(rest));
    } else if (keyword == "send") {
      server.SendLine(Expand(rest));
    } else if (keyword == "data-end") {
      server.OnDataEnd(Expand(rest));
    } else if (keyword == "close") {
      if (!rest.empty()) return bad("close takes nothing");
      server.Close();
    } else if (keyword == "pause") {
      // Digits only, and at most seven of them, so the largest value is 9999999 and std::stoi
      // cannot overflow.
      if (rest.empty() || rest.size() > 7 || rest.find_first_not_of("0123456789") != std::string::npos)
        return bad("pause needs milliseconds");
      server.Pause(std::stoi(rest));
    } else if (keyword == "reply") {
      std::string prefix;
      std::size_t after;
      // Quotes allow blanks in the prefix: in reply "MAIL FROM" 250 ok the prefix is MAIL FROM.
      // Without them the prefix is the first word.
      if (!rest.empty() && rest[0] == '"') {
        std::size_t q = rest.find('"', 1);
        if (q == std::string::npos) return bad("unterminated quoted prefix");
        prefix = rest.substr(1, q - 1);
        after = q + 1;
      } else {
        after = rest.find_first_of(" \t");
        prefix = rest.substr(0, after);
      }
      if (prefix.empty()) return bad("reply needs a prefix");
      // With no text after the prefix the reply is empty, and the server stays silent on that
      // line.
      server.On(prefix, Expand(after == std::string::npos ? "" : Trim(rest.substr(after))));
    } else if (harness) {
      // A keyword unknown here is left to the caller with its line number; without a harness list
      // it is passed over silently.
      harness->push_back({lineNo, keyword, rest});
    }
  }
  return true;
}

bool LoadCase(const std::string& path, ScriptedServer& server,
              std::vector<CaseDirective>* harness, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << f.rdbuf();
  return ParseCase(text.str(), server, harness, error);
}

}  // namespace zov::test
