// src/platform/posix.cpp -- the operating-system interface on Linux (and other POSIX systems).
//
// Order: error mapping, time, locks, memory, files, local time, message box, sockets, then
// the call table. Every descriptor is opened close-on-exec and kept above 2, so the library
// never takes over a host's standard input, output or error. Socket errors leave this file
// as Windows Sockets numbers so hosts see the same codes on every platform.
#include "platform/platform.h"
#include "platform/sendmore.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iconv.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sockaddr.h"

#include <cstdlib>

namespace zov::os {
namespace {

// ---- Error numbers ----

// Windows Sockets numbers for the errno values a socket call can report.
int MapErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK: return 10035;
#endif
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10035;  // a connect under way, as a non-blocking Winsock connect says
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054;  // the peer is gone (the library never shuts its own side down)
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return 10022;
  }
}

// Windows Sockets numbers for the resolver's answers.
int MapResolverError(int rc, int savedErrno) {
  switch (rc) {
    case EAI_NONAME: return 11001;  // host not found
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;  // valid name, no address
#endif
    case EAI_AGAIN: return 11002;   // try again
    case EAI_FAIL: return 11003;    // non-recoverable
    case EAI_MEMORY: return 10055;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10022;
    case EAI_SYSTEM: return savedErrno != 0 ? MapErrno(savedErrno) : 11003;
    default: return 11003;
  }
}

// The last socket error of this thread, already mapped.
thread_local int tLastSocketError = 0;

int Fail(int wsa) {
  tLastSocketError = wsa;
  return wsa;
}
int FailErrno() { return Fail(MapErrno(errno)); }

// ---- Descriptors ----

// Moves a descriptor 0, 1 or 2 above 2 (close-on-exec) so that it can never be mistaken
// for a standard stream, and so that 0 keeps meaning "no handle".
int KeepAboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

int OpenFile(const char* path, int flags, mode_t mode) {
  if (path == nullptr) return -1;
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return KeepAboveStdio(fd);
}

// ---- Time ----

// The coarse clock, as GetTickCount on Windows: millisecond ticks need no finer source, and
// every driver step reads the tick (the coarse read costs a few nanoseconds, the precise one
// several times that).
std::uint32_t PosixTickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void PosixSleepMs(std::uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec want{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

// ---- Locks ----

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "mutex must fit the Lock storage");
static_assert(alignof(pthread_mutex_t) <= alignof(Lock), "mutex alignment");

pthread_mutex_t* MutexOf(Lock* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

void PosixLockInit(Lock* lock) {
  if (lock == nullptr) return;
  pthread_mutex_t* m = new (lock->storage) pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
}
void PosixLockEnter(Lock* lock) {
  if (lock != nullptr) pthread_mutex_lock(MutexOf(lock));
}
void PosixLockLeave(Lock* lock) {
  if (lock != nullptr) pthread_mutex_unlock(MutexOf(lock));
}
void PosixLockDelete(Lock* lock) {
  if (lock != nullptr) pthread_mutex_destroy(MutexOf(lock));
}

// ---- Memory ----

void* PosixAllocZeroed(std::size_t bytes) { return std::calloc(1, bytes == 0 ? 1 : bytes); }
void PosixFreeBlock(void* block) { std::free(block); }

// ---- Files ----

// A symbolic link in the final component is never followed: a link planted under the name of
// an incoming attachment must not lead the write to a file outside its directory.
int PosixFileCreate(const char* path) { return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666); }

int PosixFileCreatePrivate(const char* path) {
  const int fd = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  // An existing regular file keeps its old mode otherwise; the log holds traffic.
  struct stat st{};
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, 0600);
  return fd;
}

int PosixFileCreateHidden(const char* path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

int PosixFileOpenRead(const char* path) { return OpenFile(path, O_RDONLY, 0); }

int PosixFileRead(int handle, void* buffer, int count) {
  if (handle == 0 || count <= 0) return 0;
  if (handle < 0 || buffer == nullptr) return -1;
  ssize_t n;
  do {
    n = read(handle, buffer, static_cast<std::size_t>(count));
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int PosixFileWrite(int handle, const void* data, int count) {
  if (handle == 0 || count <= 0) return 0;
  if (handle < 0 || data == nullptr) return -1;
  const char* p = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    const ssize_t n = write(handle, p + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += static_cast<int>(n);
  }
  return done;
}

void PosixFileClose(int handle) {
  if (handle > 0) close(handle);
}

int PosixFileDelete(const char* path) {
  if (path == nullptr) return 0;
  return unlink(path) == 0 ? 1 : 0;
}

// ---- Local time ----

void PosixLocalTime(LocalTime* out) {
  if (out == nullptr) return;
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  out->year = t.tm_year + 1900;
  out->month = t.tm_mon + 1;
  out->dayOfWeek = t.tm_wday;
  out->day = t.tm_mday;
  out->hour = t.tm_hour;
  out->minute = t.tm_min;
  out->second = t.tm_sec;
  out->daylight = t.tm_isdst > 0 ? 1 : 0;
  // Windows convention: UTC = local standard time + bias; during daylight time the
  // library subtracts 60 again, so add it here to land on the real offset.
  out->biasMinutes = static_cast<std::int32_t>(-(t.tm_gmtoff / 60)) + (out->daylight ? 60 : 0);
}

// ---- Message box ----

void PosixMessageBox(const char* title, const char* text) {
  std::fprintf(stderr, "%s: %s\n", title != nullptr ? title : "", text != nullptr ? text : "");
  std::fflush(stderr);
}

// ---- Sockets ----

constexpr char kDescription[] = "POSIX sockets (ZovML)";

int Fd(Sock s) { return static_cast<int>(s); }

int PosixNetStartup(char* description, int size) {
  if (description != nullptr && size > 0) {
    std::strncpy(description, kDescription, static_cast<std::size_t>(size) - 1);
    description[size - 1] = '\0';
  }
  return 0;
}

Sock PosixSockOpen(int family, int* error) {
  int fd = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd >= 0) fd = KeepAboveStdio(fd);
  if (fd < 0) {
    const int e = FailErrno();
    if (error != nullptr) *error = e;
    return kNoSock;
  }
  if (error != nullptr) *error = 0;
  return static_cast<Sock>(fd);
}

int PosixResolve(const char* name, Address* out, int max, int* count) {
  if (count != nullptr) *count = 0;
  if (name == nullptr || name[0] == '\0') return Fail(11001);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  errno = 0;
  const int rc = getaddrinfo(name, nullptr, &hints, &result);
  if (rc != 0) return Fail(MapResolverError(rc, errno));
  int found = 0;
  for (addrinfo* a = result; a != nullptr && found < max; a = a->ai_next) {
    Address address;
    if (out != nullptr && FromSockaddr(a->ai_addr, &address)) out[found++] = address;
  }
  freeaddrinfo(result);
  if (count != nullptr) *count = found;
  return found > 0 ? 0 : Fail(11004);
}

// Connect bounded by timeoutMs: the socket goes non-blocking for the connect, the wait is a
// poll for writability, and the socket is blocking again afterwards.
int PosixConnect(Sock s, const Address& to, std::uint16_t port, std::uint32_t timeoutMs) {
  const int fd = Fd(s);
  sockaddr_storage addr;
  const socklen_t addrLength = static_cast<socklen_t>(ToSockaddr(to, port, &addr));

  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return FailErrno();
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno();

  int result = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = MapErrno(errno);
    } else {
      const std::uint32_t start = PosixTickMs();
      for (;;) {
        const std::uint32_t spent = PosixTickMs() - start;
        if (spent >= timeoutMs) {
          result = 10060;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const std::uint32_t left = timeoutMs - spent;
        const int n = poll(&p, 1, left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = MapErrno(errno);
          break;
        }
        if (n == 0) {
          result = 10060;
          break;
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        result = MapErrno(soError);
        break;
      }
    }
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (result != 0) return Fail(result);
  // Commands are small single writes that wait for an answer; never hold them back for a
  // delayed acknowledgement.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

// Zero-time readiness, with the same sets select() would report: readable includes a peer
// that closed or reset, writable includes a pending error, exception is out-of-band data.
int PosixPoll(Sock s, int condition) {
  short events;
  short accept;
  switch (condition) {
    case kPollReadable:
      events = POLLIN;
      accept = POLLIN | POLLHUP | POLLERR;
      break;
    case kPollWritable:
      events = POLLOUT;
      accept = POLLOUT | POLLERR;
      break;
    case kPollException:
      events = POLLPRI;
      accept = POLLPRI;
      break;
    default:
      return 0;
  }
  pollfd p{Fd(s), events, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (p.revents & POLLNVAL) return 0;
  return (p.revents & accept) != 0 ? 1 : 0;
}

// Never blocks: a full send buffer answers 0 ("would block"); a gone peer never raises SIGPIPE.
int SendWithFlags(Sock s, const char* data, int count, int extraFlags) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = send(Fd(s), data, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL | extraFlags);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    tLastSocketError = 10035;
    return 0;
  }
  return -FailErrno();
}

int PosixSend(Sock s, const char* data, int count) { return SendWithFlags(s, data, count, 0); }

// PosixPoll of the writable and the exception condition in one call.
int PosixPollWriteReady(Sock s) {
  pollfd p{Fd(s), POLLOUT | POLLPRI, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || (p.revents & POLLNVAL) != 0) return 0;
  int ready = 0;
  if ((p.revents & (POLLOUT | POLLERR)) != 0) ready |= kReadyWritable;
  if ((p.revents & POLLPRI) != 0) ready |= kReadyException;
  return ready;
}

// Sleeps ms like PosixSleepMs, but wakes up early when the socket has one of the events (or
// a hang-up or an error, which poll always reports).
void PosixSleepUnless(Sock s, short events, std::uint32_t ms) {
  const std::uint32_t start = PosixTickMs();
  for (;;) {
    const std::uint32_t spent = PosixTickMs() - start;
    if (spent >= ms) return;
    pollfd p{Fd(s), events, 0};
    const std::uint32_t left = ms - spent;
    const int n = poll(&p, 1, left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & POLLNVAL) != 0) {
      PosixSleepMs(left);  // not a socket to wait on: a plain sleep
      return;
    }
    return;  // input, a hang-up, or the time is over
  }
}

int PosixRecv(Sock s, char* buffer, int count) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = recv(Fd(s), buffer, static_cast<std::size_t>(count), 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  return -FailErrno();
}

int PosixClose(Sock s) {
  // EINTR from close() still releases the descriptor on Linux; retrying could close another.
  if (close(Fd(s)) != 0 && errno != EINTR) return FailErrno();
  return 0;
}

int PosixLocalAddress(Sock s, Address* out) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return FailErrno();
  Address address;
  if (!FromSockaddr(reinterpret_cast<const sockaddr*>(&addr), &address)) return Fail(10047);
  if (out != nullptr) *out = address;
  return 0;
}

int PosixHostName(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return Fail(10014);
  if (gethostname(buffer, static_cast<std::size_t>(size)) != 0) {
    buffer[0] = '\0';
    return FailErrno();
  }
  buffer[size - 1] = '\0';
  return 0;
}

int PosixLastSocketError() { return tLastSocketError; }

// ---- Random bytes ----

int PosixRandomBytes(void* out, int count) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t left = count > 0 ? static_cast<std::size_t>(count) : 0;
  while (left > 0) {
    const ssize_t n = getrandom(p, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

constexpr Calls kDefaults = {
    PosixTickMs,
    PosixSleepMs,
    PosixLockInit,
    PosixLockEnter,
    PosixLockLeave,
    PosixLockDelete,
    PosixAllocZeroed,
    PosixFreeBlock,
    PosixFileCreate,
    PosixFileCreatePrivate,
    PosixFileCreateHidden,
    PosixFileOpenRead,
    PosixFileRead,
    PosixFileWrite,
    PosixFileClose,
    PosixFileDelete,
    PosixLocalTime,
    PosixMessageBox,
    PosixNetStartup,
    PosixSockOpen,
    PosixResolve,
    PosixConnect,
    PosixPoll,
    PosixSend,
    PosixRecv,
    PosixClose,
    PosixLocalAddress,
    PosixHostName,
    PosixLastSocketError,
    PosixRandomBytes,
};

Calls gLive = kDefaults;

}  // namespace

Calls& Hooks() { return gLive; }
const Calls& Defaults() { return kDefaults; }

// A test that replaced the poll or sleep entry sees every call through its own entry.
int PollWriteReady(Sock s) {
  if (gLive.poll != kDefaults.poll) {
    if (gLive.poll(s, kPollException) != 0) return kReadyException;
    return gLive.poll(s, kPollWritable) != 0 ? kReadyWritable : 0;
  }
  return PosixPollWriteReady(s);
}

bool WaitsEndWhenReady() { return gLive.sleepMs == kDefaults.sleepMs && gLive.poll == kDefaults.poll; }

void SleepUnlessReadable(Sock s, std::uint32_t ms) {
  if (!WaitsEndWhenReady() || ms == 0) {
    gLive.sleepMs(ms);
    return;
  }
  PosixSleepUnless(s, POLLIN, ms);
}

void SleepUnlessWritable(Sock s, std::uint32_t ms) {
  if (!WaitsEndWhenReady() || ms == 0) {
    gLive.sleepMs(ms);
    return;
  }
  PosixSleepUnless(s, POLLOUT | POLLPRI, ms);
}

namespace {
// A character set name as the mail carries it: letters, digits and "-_.:+" only, so that no
// converter option ("//TRANSLIT") or path can ride along with it.
bool PlainCharsetName(const char* name) {
  int n = 0;
  for (; name[n] != '\0'; ++n) {
    const char c = name[n];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok || n >= 40) return false;
  }
  return n > 0;
}
}  // namespace

int CharsetToUtf8(const char* charset, const char* text, int length, char* out, int room) {
  if (charset == nullptr || text == nullptr || out == nullptr || length < 0 || room < 0) return -1;
  if (!PlainCharsetName(charset)) return -1;
  // Names that mail programs write and iconv knows under another one.
  static constexpr const char* kAliases[][2] = {
      {"ks_c_5601-1987", "CP949"}, {"ks_c_5601", "CP949"}, {"x-sjis", "SHIFT_JIS"}, {"x-gbk", "GBK"},
      {"iso-8859-8-i", "ISO-8859-8"}, {"windows-874", "CP874"}, {"x-mac-roman", "MACINTOSH"},
      {"unicode-1-1-utf-7", "UTF-7"}, {"x-euc-jp", "EUC-JP"}, {"cp-850", "CP850"},
  };
  for (const auto& alias : kAliases) {
    if (strcasecmp(charset, alias[0]) == 0) charset = alias[1];
  }
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char* in = const_cast<char*>(text);
  std::size_t inLeft = static_cast<std::size_t>(length);
  char* to = out;
  std::size_t toLeft = static_cast<std::size_t>(room);
  std::size_t r = iconv(cd, &in, &inLeft, &to, &toLeft);
  if (r != static_cast<std::size_t>(-1)) r = iconv(cd, nullptr, nullptr, &to, &toLeft);  // shift states end
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || inLeft != 0) return -1;
  return static_cast<int>(to - out);
}

// Linux file names are bytes: a UTF-8 name is the name.
int FileCreateUtf8Name(const char* path, int) { return gLive.fileCreate(path); }
int FileDeleteUtf8Name(const char* path, int) { return gLive.fileDelete(path); }

}  // namespace zov::os
