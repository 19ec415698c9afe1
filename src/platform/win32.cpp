// src/platform/win32.cpp -- the operating-system interface on 32-bit Windows.
//
// Order: error helpers, time, locks, memory, files, local time, message box, sockets, then
// the call table. Windows Sockets is asked for version 1.1 and only its 1.1 calls are used.
// File handles leave this file as small positive numbers (an index into a table of kernel
// handles plus one), so 0 keeps meaning "no file" and no kernel handle value ever reaches the
// rest of the library. Every handle is opened non-inheritable, so a host's child processes
// never keep a mail file or a connection open.
#include "platform/platform.h"
#include "platform/sendmore.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include "platform/sockaddr.h"

#include <cstring>
#include <new>

namespace zov::os {
namespace {

// ---- Error numbers ----

// The last socket error of this thread as this layer reported it. Windows keeps its own
// per-thread value, but any later kernel call may overwrite that one, so the layer keeps a
// copy that only its own failures change.
thread_local int tLastSocketError = 0;

int Fail(int wsa) {
  tLastSocketError = wsa;
  WSASetLastError(wsa);
  return wsa;
}
int FailLast() {
  const int e = WSAGetLastError();
  return Fail(e != 0 ? e : WSAEINVAL);
}

// ---- Time ----

std::uint32_t WinTickMs() { return static_cast<std::uint32_t>(GetTickCount()); }

void WinSleepMs(std::uint32_t ms) { Sleep(static_cast<DWORD>(ms)); }

// ---- Locks ----

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock::storage), "critical section must fit the Lock storage");
static_assert(alignof(CRITICAL_SECTION) <= alignof(Lock), "critical section alignment");

CRITICAL_SECTION* SectionOf(Lock* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void WinLockInit(Lock* lock) {
  if (lock == nullptr) return;
  CRITICAL_SECTION* cs = new (lock->storage) CRITICAL_SECTION;
  InitializeCriticalSection(cs);
}
void WinLockEnter(Lock* lock) {
  if (lock != nullptr) EnterCriticalSection(SectionOf(lock));
}
void WinLockLeave(Lock* lock) {
  if (lock != nullptr) LeaveCriticalSection(SectionOf(lock));
}
void WinLockDelete(Lock* lock) {
  if (lock != nullptr) DeleteCriticalSection(SectionOf(lock));
}

// ---- Memory ----

// Fixed, zero-filled global memory.
void* WinAllocZeroed(std::size_t bytes) { return GlobalAlloc(GPTR, bytes == 0 ? 1 : bytes); }
void WinFreeBlock(void* block) {
  if (block != nullptr) GlobalFree(block);
}

// ---- Files ----

// Kernel handles of the open files; slot i holds file number i + 1. Slots are taken and
// given back with interlocked exchanges, so channels on different threads can open and
// close files at the same time without a lock (a file number is used by one thread only).
constexpr int kFileSlots = 1024;
PVOID volatile gFiles[kFileSlots];

int Register(HANDLE h) {
  for (int i = 0; i < kFileSlots; ++i) {
    if (InterlockedCompareExchangePointer(&gFiles[i], h, nullptr) == nullptr) return i + 1;
  }
  CloseHandle(h);  // every slot taken: the open fails like any refused open
  return -1;
}

HANDLE Lookup(int handle) {
  if (handle < 1 || handle > kFileSlots) return nullptr;
  return static_cast<HANDLE>(gFiles[handle - 1]);
}

// Opens a file and answers its number, or -1. `diskOnly` refuses anything that is not a
// file on a disk: a name such as CON, NUL, COM1 or LPT1 (with or without an extension or a
// directory before it) opens a device, and the library must never write mail into one.
int OpenHandle(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
               bool diskOnly) {
  if (path == nullptr || path[0] == '\0') return -1;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  HANDLE h = CreateFileA(path, access, share, &sa, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (diskOnly && GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return -1;
  }
  return Register(h);
}

// Other programs may read and write the library's files while they are open, and delete or
// rename them as on Linux (the name goes at once, the data with the last handle).
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int WinFileCreate(const char* path) {
  return OpenHandle(path, kReadWrite, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, true);
}

// The diagnostic log. Windows keeps no mode bits; the file gets the directory's inherited
// access rules, as every file the host itself creates there.
int WinFileCreatePrivate(const char* path) {
  return OpenHandle(path, kReadWrite, kShareAll, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, true);
}

// Exclusive: CREATE_NEW fails when the name exists in any form, so nothing is truncated.
int WinFileCreateHidden(const char* path) {
  return OpenHandle(path, kReadWrite, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, true);
}

// Reading with writers denied: the file cannot change while the library reads it.
int WinFileOpenRead(const char* path) {
  return OpenHandle(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, false);
}

int WinFileRead(int handle, void* buffer, int count) {
  if (handle == 0 || count <= 0) return 0;
  HANDLE h = Lookup(handle);
  if (h == nullptr || buffer == nullptr) return -1;
  DWORD got = 0;
  if (!ReadFile(h, buffer, static_cast<DWORD>(count), &got, nullptr)) {
    // A pipe whose writer has gone reads as the end, as on Linux.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<int>(got);
}

int WinFileWrite(int handle, const void* data, int count) {
  if (handle == 0 || count <= 0) return 0;
  HANDLE h = Lookup(handle);
  if (h == nullptr || data == nullptr) return -1;
  const char* p = static_cast<const char*>(data);
  int done = 0;
  while (done < count) {
    DWORD wrote = 0;
    if (!WriteFile(h, p + done, static_cast<DWORD>(count - done), &wrote, nullptr)) {
      return done > 0 ? done : -1;
    }
    if (wrote == 0) break;
    done += static_cast<int>(wrote);
  }
  return done;
}

void WinFileClose(int handle) {
  if (handle < 1 || handle > kFileSlots) return;
  PVOID h = InterlockedExchangePointer(&gFiles[handle - 1], nullptr);
  if (h != nullptr) CloseHandle(static_cast<HANDLE>(h));
}

int WinFileDelete(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  return DeleteFileA(path) ? 1 : 0;
}

// ---- Local time ----

void WinLocalTime(LocalTime* out) {
  if (out == nullptr) return;
  SYSTEMTIME st{};
  GetLocalTime(&st);
  TIME_ZONE_INFORMATION tz{};
  const DWORD zone = GetTimeZoneInformation(&tz);
  out->year = st.wYear;
  out->month = st.wMonth;
  out->dayOfWeek = st.wDayOfWeek;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->daylight = zone == TIME_ZONE_ID_DAYLIGHT ? 1 : 0;
  // UTC = local standard time + bias: the zone's bias plus its standard-time bias (0 almost
  // everywhere). An unknown zone counts as UTC.
  out->biasMinutes = zone == TIME_ZONE_ID_INVALID
                         ? 0
                         : static_cast<std::int32_t>(tz.Bias) + static_cast<std::int32_t>(tz.StandardBias);
}

// ---- Message box ----

void WinMessageBox(const char* title, const char* text) {
  MessageBoxA(nullptr, text != nullptr ? text : "", title != nullptr ? title : "",
              MB_OK | MB_ICONWARNING | MB_TASKMODAL);
}

// ---- Sockets ----

constexpr char kDescription[] = "Windows Sockets 1.1 (ZovML)";

SOCKET Native(Sock s) { return static_cast<SOCKET>(s); }

int WinNetStartup(char* description, int size) {
  WSADATA data{};
  const int rc = WSAStartup(MAKEWORD(1, 1), &data);
  if (rc != 0) return rc;
  if (description != nullptr && size > 0) {
    std::strncpy(description, kDescription, static_cast<std::size_t>(size) - 1);
    description[size - 1] = '\0';
  }
  return 0;
}

Sock WinSockOpen(int family, int* error) {
  const SOCKET s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    const int e = FailLast();
    if (error != nullptr) *error = e;
    return kNoSock;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (error != nullptr) *error = 0;
  return static_cast<Sock>(s);
}

// getaddrinfo answers Windows Sockets numbers (WSAHOST_NOT_FOUND, WSATRY_AGAIN, ...).
int WinResolve(const char* name, Address* out, int max, int* count) {
  if (count != nullptr) *count = 0;
  if (name == nullptr || name[0] == '\0') return Fail(WSAHOST_NOT_FOUND);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name, nullptr, &hints, &result);
  if (rc != 0) return Fail(rc);
  int found = 0;
  for (addrinfo* a = result; a != nullptr && found < max; a = a->ai_next) {
    Address address;
    if (out != nullptr && FromSockaddr(a->ai_addr, &address)) out[found++] = address;
  }
  freeaddrinfo(result);
  if (count != nullptr) *count = found;
  return found > 0 ? 0 : Fail(WSANO_DATA);
}

int SetBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &nonBlocking) == 0 ? 0 : WSAGetLastError();
}

// The error a finished non-blocking connect left on the socket.
int PendingError(SOCKET s) {
  int soError = 0;
  int len = sizeof soError;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
    return WSAGetLastError();
  }
  return soError;
}

// One select on the one socket s, for at most ms: forWrite asks for room to send or an
// exception (where a failed connect shows), otherwise for input. Answers what select answers;
// when it saw s, *ready and *failed (either may be null) say in which set.
int SelectOne(SOCKET s, bool forWrite, std::uint32_t ms, bool* ready, bool* failed) {
  fd_set readySet;
  fd_set failedSet;
  FD_ZERO(&readySet);
  FD_ZERO(&failedSet);
  FD_SET(s, &readySet);
  FD_SET(s, &failedSet);
  timeval tv{};
  tv.tv_sec = static_cast<long>(ms / 1000u);
  tv.tv_usec = static_cast<long>(ms % 1000u) * 1000L;
  const int n = forWrite ? select(0, nullptr, &readySet, &failedSet, &tv) : select(0, &readySet, nullptr, nullptr, &tv);
  if (n > 0) {
    if (ready != nullptr) *ready = FD_ISSET(s, &readySet) != 0;
    if (failed != nullptr) *failed = forWrite && FD_ISSET(s, &failedSet) != 0;
  }
  return n;
}

// Connect bounded by timeoutMs: the socket goes non-blocking for the connect, the wait is a
// select for writability (success) or the exception set (failure), and the socket is
// blocking again afterwards.
int WinConnect(Sock sock, const Address& to, std::uint16_t port, std::uint32_t timeoutMs) {
  const SOCKET s = Native(sock);
  sockaddr_storage addr;
  const int addrLength = ToSockaddr(to, port, &addr);

  int result = SetBlocking(s, false);
  if (result != 0) return Fail(result);

  if (connect(s, reinterpret_cast<const sockaddr*>(&addr), addrLength) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      result = e;
    } else {
      const std::uint32_t start = WinTickMs();
      for (;;) {
        const std::uint32_t spent = WinTickMs() - start;
        if (spent >= timeoutMs) {
          result = WSAETIMEDOUT;
          break;
        }
        bool writable = false;
        bool failed = false;
        const int n = SelectOne(s, true, timeoutMs - spent, &writable, &failed);
        if (n == SOCKET_ERROR) {
          result = WSAGetLastError();
          break;
        }
        if (n == 0) continue;  // the loop's own clock decides that the time is over
        if (failed) {
          const int pending = PendingError(s);
          result = pending != 0 ? pending : WSAECONNREFUSED;
          break;
        }
        if (writable) {
          result = PendingError(s);
          break;
        }
      }
    }
  }
  SetBlocking(s, true);
  if (result != 0) return Fail(result);
  // Commands are small single writes that wait for an answer; never hold them back for a
  // delayed acknowledgement.
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return 0;
}

// Zero-time readiness through select: readable includes a peer that closed or reset,
// exception is out-of-band data (or a failed connect).
int WinPoll(Sock sock, int condition) {
  const SOCKET s = Native(sock);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval zero{0, 0};
  int n;
  switch (condition) {
    case kPollReadable: n = select(0, &set, nullptr, nullptr, &zero); break;
    case kPollWritable: n = select(0, nullptr, &set, nullptr, &zero); break;
    case kPollException: n = select(0, nullptr, nullptr, &set, &zero); break;
    default: return 0;
  }
  if (n <= 0) return 0;
  return FD_ISSET(s, &set) ? 1 : 0;
}

// Never blocks: the socket is non-blocking for the call, and a full send buffer answers 0
// ("would block") with WSAEWOULDBLOCK as the last error.
int WinSend(Sock sock, const char* data, int count) {
  if (count <= 0) return 0;
  const SOCKET s = Native(sock);
  const int mode = SetBlocking(s, false);
  if (mode != 0) return -Fail(mode);
  const int n = send(s, data, count, 0);
  const int e = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  SetBlocking(s, true);
  if (n >= 0) return n;
  if (e == WSAEWOULDBLOCK) {
    Fail(WSAEWOULDBLOCK);
    return 0;
  }
  return -Fail(e != 0 ? e : WSAEINVAL);
}

int WinRecv(Sock sock, char* buffer, int count) {
  if (count <= 0) return 0;
  const int n = recv(Native(sock), buffer, count, 0);
  if (n >= 0) return n;
  return -FailLast();
}

// No lingering: Windows finishes a graceful close in the background.
int WinClose(Sock sock) {
  if (closesocket(Native(sock)) != 0) return FailLast();
  return 0;
}

int WinLocalAddress(Sock sock, Address* out) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(Native(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return FailLast();
  Address address;
  if (!FromSockaddr(reinterpret_cast<const sockaddr*>(&addr), &address)) return Fail(WSAEAFNOSUPPORT);
  if (out != nullptr) *out = address;
  return 0;
}

int WinHostName(char* buffer, int size) {
  if (buffer == nullptr || size < 1) return Fail(WSAEFAULT);
  if (gethostname(buffer, size) != 0) {
    buffer[0] = '\0';
    return FailLast();
  }
  buffer[size - 1] = '\0';
  return 0;
}

int WinLastSocketError() { return tLastSocketError; }

// ---- Random bytes ----

int WinRandomBytes(void* out, int count) {
  if (count <= 0) return 0;
  const NTSTATUS st = BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(count),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return st == 0 ? 0 : -1;
}

constexpr Calls kDefaults = {
    WinTickMs,
    WinSleepMs,
    WinLockInit,
    WinLockEnter,
    WinLockLeave,
    WinLockDelete,
    WinAllocZeroed,
    WinFreeBlock,
    WinFileCreate,
    WinFileCreatePrivate,
    WinFileCreateHidden,
    WinFileOpenRead,
    WinFileRead,
    WinFileWrite,
    WinFileClose,
    WinFileDelete,
    WinLocalTime,
    WinMessageBox,
    WinNetStartup,
    WinSockOpen,
    WinResolve,
    WinConnect,
    WinPoll,
    WinSend,
    WinRecv,
    WinClose,
    WinLocalAddress,
    WinHostName,
    WinLastSocketError,
    WinRandomBytes,
};

Calls gLive = kDefaults;

}  // namespace

Calls& Hooks() { return gLive; }
const Calls& Defaults() { return kDefaults; }

namespace {
// The code pages of the character set names mail uses (IANA names and common aliases).
struct CodePageName {
  const char* name;
  UINT codePage;
};
constexpr CodePageName kCodePages[] = {
    {"utf-8", CP_UTF8}, {"utf8", CP_UTF8}, {"us-ascii", 20127}, {"ascii", 20127},
    {"iso-8859-1", 28591}, {"latin1", 28591}, {"iso-8859-2", 28592}, {"iso-8859-3", 28593},
    {"iso-8859-4", 28594}, {"iso-8859-5", 28595}, {"iso-8859-6", 28596}, {"iso-8859-7", 28597},
    {"iso-8859-8", 28598}, {"iso-8859-8-i", 38598}, {"iso-8859-9", 28599}, {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255}, {"windows-1256", 1256},
    {"windows-1257", 1257}, {"windows-1258", 1258}, {"cp1250", 1250}, {"cp1251", 1251},
    {"cp1252", 1252}, {"koi8-r", 20866}, {"koi8-u", 21866}, {"ibm866", 866}, {"cp866", 866},
    {"ibm850", 850}, {"cp850", 850}, {"ibm437", 437}, {"shift_jis", 932}, {"shift-jis", 932},
    {"sjis", 932}, {"windows-31j", 932}, {"cp932", 932}, {"euc-jp", 20932}, {"iso-2022-jp", 50220},
    {"gb2312", 936}, {"gbk", 936}, {"cp936", 936}, {"gb18030", 54936}, {"big5", 950},
    {"cp950", 950}, {"euc-kr", 51949}, {"ks_c_5601-1987", 949}, {"cp949", 949},
    {"iso-2022-kr", 50225}, {"tis-620", 874}, {"windows-874", 874}, {"macintosh", 10000},
};

bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}
}  // namespace

int CharsetToUtf8(const char* charset, const char* text, int length, char* out, int room) {
  if (charset == nullptr || text == nullptr || out == nullptr || length < 0 || room < 0) return -1;
  UINT codePage = 0;
  for (const CodePageName& c : kCodePages) {
    if (SameName(charset, c.name)) codePage = c.codePage;
  }
  if (codePage == 0) return -1;
  if (length == 0) return 0;
  // Through UTF-16: at most one 16-bit unit per input byte.
  WCHAR wide[2048];
  if (length > static_cast<int>(sizeof wide / sizeof wide[0])) return -1;
  const DWORD strict = (codePage == CP_UTF8 || codePage == 54936) ? MB_ERR_INVALID_CHARS : 0;
  const int units = MultiByteToWideChar(codePage, strict, text, length, wide, static_cast<int>(sizeof wide / sizeof wide[0]));
  if (units <= 0) return -1;
  if (room == 0) return -1;
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, units, out, room, nullptr, nullptr);
  return bytes > 0 ? bytes : -1;
}

namespace {
// Sleeps ms, but wakes up early when the socket is readable (or closed by the peer), or,
// forWrite, writable or with an exception. A socket select refuses gets a plain sleep.
void WinSleepUnless(Sock sock, bool forWrite, std::uint32_t ms) {
  const SOCKET s = Native(sock);
  const std::uint32_t start = WinTickMs();
  for (;;) {
    const std::uint32_t spent = WinTickMs() - start;
    if (spent >= ms) return;
    const std::uint32_t left = ms - spent;
    const int n = SelectOne(s, forWrite, left, nullptr, nullptr);
    if (n == SOCKET_ERROR) {
      WinSleepMs(left);
      return;
    }
    if (n > 0) return;
  }
}
}  // namespace

int PollWriteReady(Sock s) {
  if (gLive.poll(s, kPollException) != 0) return kReadyException;
  return gLive.poll(s, kPollWritable) != 0 ? kReadyWritable : 0;
}

bool WaitsEndWhenReady() { return gLive.sleepMs == kDefaults.sleepMs && gLive.poll == kDefaults.poll; }

void SleepUnlessReadable(Sock s, std::uint32_t ms) {
  if (!WaitsEndWhenReady() || ms == 0) {
    gLive.sleepMs(ms);
    return;
  }
  WinSleepUnless(s, false, ms);
}

void SleepUnlessWritable(Sock s, std::uint32_t ms) {
  if (!WaitsEndWhenReady() || ms == 0) {
    gLive.sleepMs(ms);
    return;
  }
  WinSleepUnless(s, true, ms);
}

namespace {
// The path as UTF-16: the directory part in the system code page, the name part as UTF-8 (as
// the code page too when it is no UTF-8). False when it does not fit.
bool WidePath(const char* path, int nameAt, WCHAR* out, int room) {
  const int length = static_cast<int>(std::strlen(path));
  if (nameAt < 0 || nameAt > length) nameAt = 0;
  int k = 0;
  if (nameAt > 0) {
    k = MultiByteToWideChar(CP_ACP, 0, path, nameAt, out, room - 1);
    if (k <= 0) return false;
  }
  if (length > nameAt) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path + nameAt, length - nameAt, out + k, room - 1 - k);
    if (n <= 0) n = MultiByteToWideChar(CP_ACP, 0, path + nameAt, length - nameAt, out + k, room - 1 - k);
    if (n <= 0) return false;
    k += n;
  }
  out[k] = 0;
  return true;
}
}  // namespace

int FileCreateUtf8Name(const char* path, int nameAt) {
  if (gLive.fileCreate != kDefaults.fileCreate) return gLive.fileCreate(path);
  if (path == nullptr || path[0] == '\0') return -1;
  WCHAR wide[1024];
  if (!WidePath(path, nameAt, wide, 1024)) return -1;
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  HANDLE h = CreateFileW(wide, kReadWrite, kShareAll, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(h) != FILE_TYPE_DISK) {  // never a device (CON, NUL ...)
    CloseHandle(h);
    return -1;
  }
  return Register(h);
}

int FileDeleteUtf8Name(const char* path, int nameAt) {
  if (gLive.fileDelete != kDefaults.fileDelete) return gLive.fileDelete(path);
  if (path == nullptr || path[0] == '\0') return 0;
  WCHAR wide[1024];
  if (!WidePath(path, nameAt, wide, 1024)) return 0;
  return DeleteFileW(wide) ? 1 : 0;
}

}  // namespace zov::os
