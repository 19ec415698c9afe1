// tests/unit/faults/fault_env.h -- fault injection through the platform table.
//
// Every socket call (send, recv, poll, connect) and file call (fileCreate, fileOpenRead,
// fileRead, fileWrite) the library makes is counted; one chosen call (the N-th of its kind)
// can be made to fail, to return short, or (send/recv) to report "would block". Allocations of
// the memory registry are counted and one of them can be refused. The clock runs on a skew:
// every sleep of the library moves it on by the asked time at once (a sleep below 10 ms still
// waits a millisecond of real time, so waits for the peer keep some real time), which keeps
// the fixed pauses (500 ms after a close, 250 ms between send attempts, the connect settle
// wait) from costing real time while every deadline still holds in the library's own time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "read_file.h"
#include "zovml.h"

namespace faults {

namespace fs = std::filesystem;

enum Call { kSend, kRecv, kPoll, kConnect, kFileCreate, kFileOpenRead, kFileRead, kFileWrite, kCallKinds };
enum class Fault { None, Fail, Short, WouldBlock };

inline const char* CallName(int c) {
  static const char* names[] = {"send", "recv", "poll", "connect", "fileCreate", "fileOpenRead", "fileRead",
                                "fileWrite"};
  return names[c];
}
inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::Fail: return "fail";
    case Fault::Short: return "short";
    case Fault::WouldBlock: return "would-block";
    default: return "none";
  }
}

struct State {
  std::atomic<long> counts[kCallKinds] = {};
  std::atomic<int> targetCall{-1};
  std::atomic<long> targetN{0};
  std::atomic<int> fault{0};
  std::atomic<int> fired{0};
  std::atomic<std::uint32_t> skew{0};
  std::atomic<long> sleeps{0};
  // The memory registry's platform calls.
  std::atomic<long> allocs{0};
  std::atomic<long> allocFailAt{0};
  std::atomic<long> liveBlocks{0};
  // Handles of files the library opened, with their paths (which file a fault hit).
  std::mutex mu;
  std::vector<std::pair<int, std::string>> handles;
  std::string faultPath;
};

inline State& S() {
  static State s;
  return s;
}

inline void ResetCounts() {
  for (auto& c : S().counts) c = 0;
  S().fired = 0;
  std::lock_guard<std::mutex> lock(S().mu);
  S().handles.clear();
  S().faultPath.clear();
}

inline void Target(int call, long n, Fault f) {
  S().targetCall = call;
  S().targetN = n;
  S().fault = static_cast<int>(f);
}
inline void NoTarget() { Target(-1, 0, Fault::None); }

// True for the one call the test chose; every call is counted.
inline bool Hit(int call) {
  const long n = ++S().counts[call];
  if (S().targetCall.load() != call || S().targetN.load() != n) return false;
  ++S().fired;
  return true;
}
inline Fault Mode() { return static_cast<Fault>(S().fault.load()); }

inline std::string PathOf(int handle) {
  std::lock_guard<std::mutex> lock(S().mu);
  for (auto it = S().handles.rbegin(); it != S().handles.rend(); ++it)
    if (it->first == handle) return it->second;
  return "?";
}
inline void NoteHandle(int handle, const char* path) {
  if (handle <= 0) return;
  std::lock_guard<std::mutex> lock(S().mu);
  S().handles.emplace_back(handle, path);
}
inline void NoteFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(S().mu);
  S().faultPath = path;
}
inline std::string FaultPath() {
  std::lock_guard<std::mutex> lock(S().mu);
  return S().faultPath;
}

using zov::os::Defaults;
using zov::os::Sock;

inline int HSend(Sock s, const char* d, int c) {
  if (Hit(kSend)) {
    switch (Mode()) {
      case Fault::Fail: return -10054;
      case Fault::WouldBlock: return 0;
      case Fault::Short: return Defaults().send(s, d, c > 1 ? c / 2 : c);
      default: break;
    }
  }
  return Defaults().send(s, d, c);
}
inline int HRecv(Sock s, char* b, int c) {
  if (Hit(kRecv)) {
    switch (Mode()) {
      case Fault::Fail: return -10054;
      case Fault::WouldBlock: return -10035;
      case Fault::Short: return Defaults().recv(s, b, 1);
      default: break;
    }
  }
  return Defaults().recv(s, b, c);
}
inline int HPoll(Sock s, int condition) {
  if (Hit(kPoll) && Mode() == Fault::Fail) return 0;
  return Defaults().poll(s, condition);
}
inline int HConnect(Sock s, const zov::os::Address& ip, std::uint16_t port, std::uint32_t timeoutMs) {
  if (Hit(kConnect) && Mode() == Fault::Fail) return 10061;
  return Defaults().connect(s, ip, port, timeoutMs);
}
inline int HCreate(const char* path) {
  if (Hit(kFileCreate) && Mode() == Fault::Fail) {
    NoteFault(path);
    return -1;
  }
  const int h = Defaults().fileCreate(path);
  NoteHandle(h, path);
  return h;
}
inline int HOpenRead(const char* path) {
  if (Hit(kFileOpenRead) && Mode() == Fault::Fail) {
    NoteFault(path);
    return -1;
  }
  const int h = Defaults().fileOpenRead(path);
  NoteHandle(h, path);
  return h;
}
inline int HRead(int h, void* b, int c) {
  if (Hit(kFileRead)) {
    NoteFault(PathOf(h));
    if (Mode() == Fault::Fail) return -1;
    if (Mode() == Fault::Short) return Defaults().fileRead(h, b, c > 1 ? c / 2 : c);
  }
  return Defaults().fileRead(h, b, c);
}
inline int HWrite(int h, const void* d, int c) {
  if (Hit(kFileWrite)) {
    NoteFault(PathOf(h));
    if (Mode() == Fault::Fail) return -1;
    if (Mode() == Fault::Short && c > 1) return Defaults().fileWrite(h, d, c / 2);
  }
  return Defaults().fileWrite(h, d, c);
}
inline void* HAlloc(std::size_t bytes) {
  const long n = ++S().allocs;
  if (S().allocFailAt.load() == n) return nullptr;
  void* p = Defaults().allocZeroed(bytes);
  if (p != nullptr) ++S().liveBlocks;
  return p;
}
inline void HFree(void* p) {
  if (p != nullptr) --S().liveBlocks;
  Defaults().freeBlock(p);
}
inline std::uint32_t HTick() { return Defaults().tickMs() + S().skew.load(); }
inline void HSleep(std::uint32_t ms) {
  ++S().sleeps;
  S().skew += ms;
  if (ms > 0 && ms < 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  else
    std::this_thread::yield();
}

inline void InstallHooks() {
  auto& h = zov::os::Hooks();
  h.messageBox = [](const char*, const char*) {};
  h.localTime = [](zov::os::LocalTime* t) { *t = zov::os::LocalTime{2007, 8, 2, 7, 9, 5, 3, -120, 0}; };
  h.tickMs = &HTick;
  h.sleepMs = &HSleep;
  h.send = &HSend;
  h.recv = &HRecv;
  h.poll = &HPoll;
  h.connect = &HConnect;
  h.fileCreate = &HCreate;
  h.fileOpenRead = &HOpenRead;
  h.fileRead = &HRead;
  h.fileWrite = &HWrite;
  h.allocZeroed = &HAlloc;
  h.freeBlock = &HFree;
}

// ---- Descriptors ----

inline int CountFds() {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Descriptors of this process that name a file under `dir`.
inline std::vector<std::string> OpenUnder(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  const std::string root = fs::weakly_canonical(dir, ec).string();
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code le;
    const std::string link = fs::read_symlink(it->path(), le).string();
    if (!le && link.rfind(root, 0) == 0) found.push_back(link);
  }
  return found;
}

// ---- Results ----

// Every negative result the library documents in its public header.
inline bool Documented(int code) {
  static const std::set<int> codes = {
      -1,     -7,     -8,     -9,     -12,    -18,    -31,    -32,    -34,    -35,    -36,    -37,
      -38,    -39,    -40,    -41,    -43,    -44,    -45,    -46,    -47,    -49,    -50,    -51,
      -52,    -53,    -55,    -56,    -57,    -58,    -59,    -60,    -61,    -62,    -63,    -64,
      -65,    -66,    -67,    -68,    -69,    -70,    -71,    -72,    -73,    -75,    -76,    -77,
      -10004, -10009, -10013, -10014, -10022, -10024, -10035, -10036, -10037, -10038, -10039, -10040,
      -10041, -10042, -10043, -10044, -10045, -10047, -10048, -10049, -10050, -10051, -10052, -10053,
      -10054, -10055, -10056, -10057, -10058, -10060, -10061, -10064, -10065, -10091, -10092, -10093,
      -11001, -11002, -11003, -11004};
  return codes.count(code) != 0;
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Dot-stuffs a message (CRLF lines) and ends it with the "." line, as a POP3 server sends it.
inline std::string Stuffed(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

// Every file under `root`, as paths relative to it (sorted).
inline std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    all.push_back(fs::relative(it->path(), root).string());
  std::sort(all.begin(), all.end());
  return all;
}

inline long long MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The small timing values every test runs with (library-wide; the poll interval reaches the
// socket layer at the next attach, which every run makes). The connect deadline must exceed
// the fixed 500 ms settle wait of the connect state, or every connect ends with -8.
constexpr int kConnectDeadlineMs = 1000;
inline void SmallTimings() {
  ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
  ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 300);
  ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, kConnectDeadlineMs);
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, 5);
}
inline void DefaultTimings() {
  ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
  ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
  ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 60000);
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, 100);
}

// A per-test temporary folder, removed afterwards.
inline fs::path TempFolder(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "zov_" + tag + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
                     info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const fs::path p = fs::temp_directory_path() / name;
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
  return p;
}

}  // namespace faults
