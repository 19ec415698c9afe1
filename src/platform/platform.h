// src/platform/platform.h -- the only operating-system interface the library uses.
//
// posix.cpp implements it on Linux, win32.cpp on Windows. Every call goes through the
// table returned by Hooks(), so tests can replace single entries (to inject failures,
// short results, time jumps, or to skip fixed sleeps) and restore them afterwards; the
// library itself never changes the table. Socket errors leave this layer as Windows
// Sockets numbers (positive, e.g. 10061), whatever the platform.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zov::os {

using Sock = std::intptr_t;          // int on Linux, SOCKET on Windows
constexpr Sock kNoSock = -1;

// Poll conditions, as the socket layer numbers them.
constexpr int kPollReadable = 1;
constexpr int kPollWritable = 2;
constexpr int kPollException = 3;

// A lock: a critical section on Windows, a pthread mutex on Linux, held in place.
struct Lock {
  alignas(16) unsigned char storage[64];
};

// An IPv4 or IPv6 address, its bytes in network order (the first 4 of them for IPv4).
struct Address {
  int family = 0;                // 4 or 6; 0 for no address
  unsigned char bytes[16] = {};
};
constexpr int kMaxAddresses = 8;  // addresses of one name that a connect tries in turn

// The IPv4 address of a host-order number, and the number of an IPv4 address (0 for IPv6).
inline Address Ipv4Address(std::uint32_t hostOrder) {
  Address a;
  a.family = 4;
  for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<unsigned char>(hostOrder >> (24 - 8 * i));
  return a;
}
inline std::uint32_t Ipv4Number(const Address& a) {
  if (a.family != 4) return 0;
  return static_cast<std::uint32_t>(a.bytes[0]) << 24 | static_cast<std::uint32_t>(a.bytes[1]) << 16 |
         static_cast<std::uint32_t>(a.bytes[2]) << 8 | a.bytes[3];
}

struct LocalTime {
  int year, month, dayOfWeek, day, hour, minute, second;  // month 1..12, dayOfWeek 0 = Sunday
  std::int32_t biasMinutes;  // UTC = local standard time + bias (Windows convention)
  int daylight;              // 1 while daylight time is in effect
};

struct Calls {
  // Time: milliseconds since an arbitrary start, wrapping at 2^32.
  std::uint32_t (*tickMs)();
  void (*sleepMs)(std::uint32_t ms);  // 0 yields the processor

  void (*lockInit)(Lock*);
  void (*lockEnter)(Lock*);
  void (*lockLeave)(Lock*);
  void (*lockDelete)(Lock*);

  // Zero-filled memory for the registry; nullptr when refused.
  void* (*allocZeroed)(std::size_t bytes);
  void (*freeBlock)(void* block);

  // Files. Handles are positive ints; 0 means none and every call on 0 does nothing.
  // Opening calls answer a handle, or -1 on failure.
  int (*fileCreate)(const char* path);          // create or truncate, mode 0666 & ~umask
  int (*fileCreatePrivate)(const char* path);   // create or truncate, mode 0600 (the log)
  int (*fileCreateHidden)(const char* path);    // exclusive create of a new file; -1 if it exists
  int (*fileOpenRead)(const char* path);        // for reading, writers denied where possible
  int (*fileRead)(int handle, void* buffer, int count);          // bytes read, 0 at end, -1 error
  int (*fileWrite)(int handle, const void* data, int count);     // bytes written or -1
  void (*fileClose)(int handle);
  int (*fileDelete)(const char* path);          // 1 deleted, 0 not

  void (*localTime)(LocalTime* out);
  void (*messageBox)(const char* title, const char* text);  // Linux: standard error, returns at once

  // Sockets (TCP over IPv4 and IPv6). Errors are Windows Sockets numbers.
  int (*netStartup)(char* description, int size);   // 0 or an error number
  Sock (*sockOpen)(int family, int* error);         // family 4 or 6; kNoSock with *error set
  // The addresses of a name, both families, in the resolver's order (at most max of them):
  // 0 with *count set, or an error number.
  int (*resolve)(const char* name, Address* out, int max, int* count);
  int (*connect)(Sock s, const Address& to, std::uint16_t port, std::uint32_t timeoutMs);
  int (*poll)(Sock s, int condition);               // 1 holds, 0 not, zero-time
  int (*send)(Sock s, const char* data, int count); // bytes sent (>0), 0 would block, -error
  int (*recv)(Sock s, char* buffer, int count);     // >0 bytes, 0 closed by peer, -error
  int (*close)(Sock s);                             // 0 or an error number
  int (*localAddress)(Sock s, Address* out);      // 0 or an error number
  int (*hostName)(char* buffer, int size);          // 0 or an error number
  int (*lastSocketError)();

  // Cryptographic random bytes from the system's generator (getrandom, BCryptGenRandom):
  // 0 when all `count` bytes were written, -1 when the generator failed.
  int (*randomBytes)(void* out, int count);
};

Calls& Hooks();          // the live table
const Calls& Defaults(); // the platform's own entries (tests restore from here)

// Short forms used by the library.
inline std::uint32_t TickMs() { return Hooks().tickMs(); }
inline void SleepMs(std::uint32_t ms) { Hooks().sleepMs(ms); }
inline void Yield() { Hooks().sleepMs(0); }

// Wrap-safe tick comparison: true when a is later than b.
inline bool TickAfter(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Converts length bytes of text in the named character set (an IANA name such as
// "iso-8859-5", "koi8-r", "shift_jis", "gb2312") to UTF-8 in out (room bytes, no NUL added).
// Answers the bytes written, or -1 when the platform does not know the set, the text is not
// valid in it, or out is too small. iconv on Linux; MultiByteToWideChar and
// WideCharToMultiByte on Windows.
int CharsetToUtf8(const char* charset, const char* text, int length, char* out, int room);

// Creating and deleting a file whose name, from byte nameAt of path on, is UTF-8 (attachment
// names converted to UTF-8): on Windows that part goes to the wide file calls as UTF-8 while
// the directory before it stays in the system code page; elsewhere the bytes are the name.
// Both go through the fileCreate and fileDelete entries of the table when a test replaced them.
int FileCreateUtf8Name(const char* path, int nameAt);
int FileDeleteUtf8Name(const char* path, int nameAt);

// Path separator of the platform, used when the library joins a directory and a file name.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

}  // namespace zov::os
