// fuzz/fuzz_support.h -- shared harness of the libFuzzer targets.
//
// The platform table (zov::os::Hooks()) is replaced so that every byte the library reads
// comes from the fuzzer's input and nothing waits for real time:
// - a fake socket: recv hands out the input in pieces of a size chosen by the input itself,
//   poll reports it readable while input remains (and, when the input asks for it, once more
//   at the end so that recv answers 0: the peer closed); sends are swallowed, or answered
//   line by line by a responding server (SetResponder) for targets that need a dialogue;
// - a memory file: opening kMemSourcePath reads the input, so source mode needs no disk;
// - a fake clock: every tick read advances 1 ms and every sleep advances by its length, so a
//   silent peer runs into the reply deadline after a few loop turns;
// - file creation is checked: every file the library creates must lie inside the directory
//   the target allowed (no path escape through names taken from a message), and every handle
//   is tracked so that a target can demand that nothing stays open.
// A broken promise prints what happened and aborts, which libFuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "zovml.h"

#include <signal.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ZOV_FUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZOV_FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#endif
#ifndef ZOV_FUZZ_POISON
#define ZOV_FUZZ_POISON(p, n) ((void)(p), (void)(n))
#define ZOV_FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zovfuzz {

constexpr zov::os::Sock kFakeSock = 4242;
constexpr int kMemHandle = 0x7ff0;
constexpr const char* kMemSourcePath = "/zov-fuzz-memory-source";

struct Input {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t chunk = 4096;   // largest piece one recv hands out
  bool closeAtEnd = true;     // after the last byte the peer closes (recv answers 0)
  bool closed = false;
};

inline Input gIn;

// A responding server in place of the scripted input (SetResponder): it greets, answers every
// command line the client sends ("354" to DATA, "221" to QUIT, "250" to the rest), collects
// the DATA phase up to its end line and answers it. What the client sent is kept for checks.
struct Responder {
  bool on = false;
  bool inData = false;
  std::string pending;               // sent bytes not yet taken apart
  std::string replies;               // queued for recv
  std::vector<std::string> commands; // command lines, CR LF removed
  std::vector<std::string> blocks;   // DATA phases, end line included
  std::string data;                  // the DATA phase being collected
};
inline Responder gResp;
inline std::uint32_t gNow = 1000;
inline std::string gAllowedRoot;             // created files must lie below it
inline std::set<int> gOpenCreated;           // handles of files the library created
inline std::vector<std::string> gCreatedPaths;
// The diagnostic log (the one file the library creates private) is kept in memory: its
// handle is remembered and its bytes collected here instead of reaching the disk, so a
// target can read what a run logged without the file growing over millions of runs.
inline int gLogHandle = 0;
inline std::string gLogBytes;
constexpr std::size_t kLogKeep = 1 << 20;

[[noreturn]] inline void Fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "\n*** zov fuzz invariant broken: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool ok, const char* what, const std::string& detail = std::string()) {
  if (!ok) Fail(what, detail);
}

// A private directory for the files of one process: /tmp/zovfuzz-<target>-<pid>, removed at
// exit. A process that crashed (abort) leaves its directory behind; those of processes that
// no longer exist are swept away here first, so fork-mode runs do not pile them up.
inline std::string PrivateRoot(const char* target) {
  namespace fs = std::filesystem;
  const std::string prefix = std::string("zovfuzz-") + target + "-";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0) fs::remove_all(e.path(), ec);
  }
  static std::string root;
  root = "/tmp/" + prefix + std::to_string(static_cast<long>(::getpid()));
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  if (ec) Fail("cannot create", root);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  return root;
}

// ---- fake clock ----
inline std::uint32_t FakeTick() { return ++gNow; }
// SCRAM's nonce: the same bytes every run, so a run depends on its input alone.
inline int FixedRandom(void* out, int count) {
  for (int i = 0; i < count; ++i) static_cast<unsigned char*>(out)[i] = static_cast<unsigned char>(i * 37 + 11);
  return 0;
}
inline void FakeSleep(std::uint32_t ms) { gNow += ms == 0 ? 1 : ms; }

// ---- fake socket ----
inline std::size_t Remaining() { return gIn.size - gIn.pos; }

inline zov::os::Sock FakeSockOpen(int, int* error) {
  if (error != nullptr) *error = 0;
  return kFakeSock;
}
inline int FakeResolve(const char*, zov::os::Address* out, int max, int* count) {
  if (max > 0) out[0] = zov::os::Ipv4Address(0x7f000001u);
  *count = max > 0 ? 1 : 0;
  return 0;
}
inline int FakeConnect(zov::os::Sock, const zov::os::Address&, std::uint16_t, std::uint32_t) { return 0; }
inline void Respond() {
  Responder& r = gResp;
  for (;;) {
    if (r.inData) {
      r.data += r.pending;
      r.pending.clear();
      const bool ended = r.data == ".\r\n" ||
                         (r.data.size() >= 5 && r.data.find("\r\n.\r\n") != std::string::npos);
      if (!ended) return;
      const std::size_t end = r.data == ".\r\n" ? 3 : r.data.find("\r\n.\r\n") + 5;
      r.blocks.push_back(r.data.substr(0, end));
      r.pending = r.data.substr(end);  // anything after the end line is a command again
      r.data.clear();
      r.inData = false;
      r.replies += "250 queued\r\n";
      continue;
    }
    const std::size_t eol = r.pending.find("\r\n");
    if (eol == std::string::npos) return;
    const std::string line = r.pending.substr(0, eol);
    r.pending.erase(0, eol + 2);
    r.commands.push_back(line);
    if (line.compare(0, 4, "DATA") == 0) {
      r.replies += "354 go ahead\r\n";
      r.inData = true;
    } else if (line.compare(0, 4, "QUIT") == 0) {
      r.replies += "221 bye\r\n";
    } else {
      r.replies += "250 ok\r\n";
    }
  }
}

inline void SetResponder() {
  gResp = Responder{};
  gResp.on = true;
  gResp.replies = "220 fuzz responder ready\r\n";
}

inline int FakePoll(zov::os::Sock, int condition) {
  if (gResp.on) {
    if (condition == zov::os::kPollReadable) return gResp.replies.empty() ? 0 : 1;
    return condition == zov::os::kPollWritable ? 1 : 0;
  }
  if (condition == zov::os::kPollReadable) return (Remaining() > 0 || (gIn.closeAtEnd)) ? 1 : 0;
  if (condition == zov::os::kPollWritable) return 1;
  return 0;
}
inline int FakeSend(zov::os::Sock, const char* data, int count) {
  if (gResp.on && count > 0) {
    gResp.pending.append(data, static_cast<std::size_t>(count));
    Respond();
  }
  return count;
}
inline int FakeRecv(zov::os::Sock, char* buffer, int count) {
  if (count <= 0) return -10022;
  if (gResp.on) {
    const std::size_t n = gResp.replies.size() < static_cast<std::size_t>(count)
                              ? gResp.replies.size() : static_cast<std::size_t>(count);
    if (n == 0) return 0;
    std::memcpy(buffer, gResp.replies.data(), n);
    gResp.replies.erase(0, n);
    return static_cast<int>(n);
  }
  std::size_t n = Remaining();
  if (n == 0) {
    gIn.closed = true;
    return 0;  // the peer closed
  }
  if (n > gIn.chunk) n = gIn.chunk;
  if (n > static_cast<std::size_t>(count)) n = static_cast<std::size_t>(count);
  std::memcpy(buffer, gIn.data + gIn.pos, n);
  gIn.pos += n;
  return static_cast<int>(n);
}
inline int FakeSockClose(zov::os::Sock) { return 0; }
inline int FakeLocalAddress(zov::os::Sock, zov::os::Address* out) {
  *out = zov::os::Ipv4Address(0x7f000001u);
  return 0;
}
inline int FakeHostName(char* buffer, int size) {
  std::snprintf(buffer, static_cast<std::size_t>(size), "fuzzhost");
  return 0;
}
inline void QuietBox(const char*, const char*) {}

// ---- files ----
inline bool InsideRoot(const char* path) {
  if (gAllowedRoot.empty() || path == nullptr) return false;
  const std::string p(path);
  if (p.compare(0, gAllowedRoot.size(), gAllowedRoot) != 0) return false;
  if (p.size() <= gAllowedRoot.size() || p[gAllowedRoot.size()] != '/') return false;
  // No component may climb or stay: "..", "." or an empty one.
  std::size_t start = gAllowedRoot.size() + 1;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

inline int Track(const char* path, int handle) {
  if (handle > 0) {
    gOpenCreated.insert(handle);
    gCreatedPaths.emplace_back(path);
  }
  return handle;
}
inline int CheckedCreate(const char* path) {
  Check(InsideRoot(path), "file created outside its directory:", path ? path : "(null)");
  return Track(path, zov::os::Defaults().fileCreate(path));
}
inline int CheckedCreatePrivate(const char* path) {
  Check(InsideRoot(path), "file created outside its directory:", path ? path : "(null)");
  const int handle = zov::os::Defaults().fileCreatePrivate(path);
  if (handle > 0) gLogHandle = handle;  // only the log is created private
  return handle;
}
inline int CheckedCreateHidden(const char* path) {
  Check(InsideRoot(path), "file created outside its directory:", path ? path : "(null)");
  return Track(path, zov::os::Defaults().fileCreateHidden(path));
}
inline int MemOpenRead(const char* path) {
  if (path != nullptr && std::strcmp(path, kMemSourcePath) == 0) return kMemHandle;
  return zov::os::Defaults().fileOpenRead(path);
}
inline int MemRead(int handle, void* buffer, int count) {
  if (handle != kMemHandle) return zov::os::Defaults().fileRead(handle, buffer, count);
  if (count <= 0) return 0;
  std::size_t n = Remaining();
  if (n > gIn.chunk) n = gIn.chunk;
  if (n > static_cast<std::size_t>(count)) n = static_cast<std::size_t>(count);
  std::memcpy(buffer, gIn.data + gIn.pos, n);
  gIn.pos += n;
  return static_cast<int>(n);
}
inline int CheckedWrite(int handle, const void* data, int count) {
  Check(handle != kMemHandle, "write to the source file");
  Check(count >= 0, "negative write count");
  if (handle != 0 && handle == gLogHandle) {
    if (gLogBytes.size() < kLogKeep) gLogBytes.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
    return count;
  }
  return zov::os::Defaults().fileWrite(handle, data, count);
}
inline void TrackedClose(int handle) {
  if (handle == kMemHandle) return;
  if (handle != 0 && handle == gLogHandle) gLogHandle = 0;
  gOpenCreated.erase(handle);
  zov::os::Defaults().fileClose(handle);
}

// Installs every hook above (the table starts from the platform's defaults).
inline void InstallHooks() {
  zov::os::Calls& h = zov::os::Hooks();
  h = zov::os::Defaults();
  h.tickMs = FakeTick;
  h.sleepMs = FakeSleep;
  h.messageBox = QuietBox;
  h.sockOpen = FakeSockOpen;
  h.resolve = FakeResolve;
  h.connect = FakeConnect;
  h.poll = FakePoll;
  h.send = FakeSend;
  h.recv = FakeRecv;
  h.close = FakeSockClose;
  h.localAddress = FakeLocalAddress;
  h.hostName = FakeHostName;
  h.fileCreate = CheckedCreate;
  h.fileCreatePrivate = CheckedCreatePrivate;
  h.fileCreateHidden = CheckedCreateHidden;
  h.fileOpenRead = MemOpenRead;
  h.fileRead = MemRead;
  h.fileWrite = CheckedWrite;
  h.fileClose = TrackedClose;
  h.randomBytes = FixedRandom;
}

// Attaches the library with small timing values (fake milliseconds) and the hooks in place.
inline void AttachQuietly(int channels) {
  InstallHooks();
  if (ZovAttach(channels) != ZOV_ATTACH_OK) Fail("ZovAttach failed");
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, 5);
  ZovIntegerParam(0, ZOV_STEP_DELAY, 1);
  ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 3000);  // fake milliseconds: above the fixed pauses of the states
  ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 2000);  // above the 500 ms settle wait of a connect
}

// Takes the input: the first byte (when there is one) chooses the piece size and whether
// the peer closes at the end; the rest is what the peer sends. Switches the responder off.
inline void SetInput(const std::uint8_t* data, std::size_t size) {
  gIn = Input{};
  gResp.on = false;
  if (size > 0) {
    const std::uint8_t mode = data[0];
    static constexpr std::size_t kChunks[8] = {1, 2, 3, 7, 64, 512, 4096, 65536};
    gIn.chunk = kChunks[mode & 7];
    gIn.closeAtEnd = (mode & 8) == 0;
    ++data;
    --size;
  }
  gIn.data = data;
  gIn.size = size;
}

// Base64 of some bytes (no line breaks), to look for encoded secrets in the log.
inline std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    const unsigned v = (a << 16) | (b << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ZOV_FUZZ_SHOW_LOG=1 prints the run's log to standard error (to look at a single input).
inline void ShowLogIfAsked() {
  if (std::getenv("ZOV_FUZZ_SHOW_LOG") != nullptr) std::fwrite(gLogBytes.data(), 1, gLogBytes.size(), stderr);
}

// Whether `needle` occurs in `hay`. Written out by hand and kept out of the coverage
// instrumentation, so that the fuzzer never learns the secrets it is checked against (a
// memcmp or a compared byte would hand them to its dictionary, and it would then send them
// itself as server data).
__attribute__((no_sanitize("coverage"))) inline bool HiddenFind(const std::string& hay,
                                                                const std::string& needle) {
  const std::size_t n = needle.size();
  if (n == 0 || hay.size() < n) return false;
  for (std::size_t i = 0; i + n <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < n && hay[i + k] == needle[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

// The log of the run must not hold any of the given forms of `secret`. When the server's
// own bytes held the secret already (plain or Base64 at any alignment: the trace shows
// received bytes, a decoded challenge repeats them), the log may show it and nothing is
// checked: that is the server's text, not the client's leak.
inline void CheckNoSecretInLog(const std::string& secret, const std::vector<std::string>& forms) {
  ShowLogIfAsked();
  const std::string input(reinterpret_cast<const char*>(gIn.data), gIn.size);
  // The server sent the secret itself, plain or Base64-encoded at any alignment.
  if (HiddenFind(input, secret)) return;
  for (int shift = 0; shift < 3; ++shift) {
    const std::string encoded = Base64(std::string(static_cast<std::size_t>(shift), 'x') + secret);
    if (encoded.size() > 8 && HiddenFind(input, encoded.substr(4, encoded.size() - 8))) return;
  }
  for (const std::string& f : forms) {
    if (HiddenFind(gLogBytes, f)) Fail("secret in the log:", f);
  }
}

// A text field must hold its terminator within its room.
inline void CheckTerminated(const char* field, std::size_t room, const char* name) {
  Check(::strnlen(field, room) < room, "text field without terminator:", name);
}

// ---- TLS transitions ----
// The session targets run with a TLS mode (integer 3001) too. Every byte the client sends is
// kept, and with `hold` the fake socket holds the rest of the input back at the moment a real
// server would wait for the ClientHello (right after the reply to STARTTLS / STLS, or right
// after the connect in implicit mode) until the client has sent something more: so the input
// either arrives ahead of the handshake (bytes behind the go-ahead) or feeds the handshake
// itself. No input can complete a verified handshake, so in modes 2 and 3 nothing of the
// protocol may follow the upgrade command, and after -125 nothing at all.
struct TlsWatch {
  int mode = 0;
  bool hold = false;
  const char* upgrade = "";  // "STARTTLS\r\n" or "STLS\r\n"
  std::string sent;
  std::size_t mark = static_cast<std::size_t>(-1);  // input position when the upgrade left
};
inline TlsWatch gTls;

inline bool EndsWith(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
inline bool AwaitingHello() {
  if (!gTls.hold) return false;
  if (gTls.mode == 3) return gTls.sent.empty();
  if (gTls.mark == static_cast<std::size_t>(-1) || !EndsWith(gTls.sent, gTls.upgrade)) return false;
  // The reply to the upgrade has been taken in (its line end is behind the read position).
  return std::memchr(gIn.data + gTls.mark, '\n', gIn.pos - gTls.mark) != nullptr;
}
inline int TlsWatchSend(zov::os::Sock s, const char* data, int count) {
  if (count > 0) gTls.sent.append(data, static_cast<std::size_t>(count));
  if (gTls.mode != 0 && EndsWith(gTls.sent, gTls.upgrade)) gTls.mark = gIn.pos;
  return FakeSend(s, data, count);
}
inline int TlsWatchPoll(zov::os::Sock s, int condition) {
  if (condition == zov::os::kPollReadable && AwaitingHello()) return 0;
  return FakePoll(s, condition);
}
// Sets the mode for the next run (0 to 3; hold as above) and installs the two hooks.
inline void WatchTls(int mode, bool hold, const char* upgrade) {
  gTls = TlsWatch{};
  gTls.mode = mode;
  gTls.hold = hold;
  gTls.upgrade = upgrade;
  zov::os::Hooks().send = TlsWatchSend;
  zov::os::Hooks().poll = TlsWatchPoll;
  ZovIntegerParam(0, ZOV_TLS_MODE, mode);
}
// The promises of modes 2 and 3 and of -125, over everything the run sent.
inline void CheckTlsPromises(std::int32_t connectResult, const std::vector<const char*>& protocol) {
  if (connectResult == ZOV_TLS_DATA_AHEAD)
    Check(EndsWith(gTls.sent, gTls.upgrade), "bytes sent after data arrived ahead of the handshake");
  if (gTls.mode < 2) return;
  for (const char* word : protocol)
    Check(!HiddenFind(gTls.sent, word), "sent before a verified handshake:", word);
}

// Forgets what the last run created: closes leftover handles, deletes the files.
inline void CleanCreated() {
  for (int h : std::set<int>(gOpenCreated)) TrackedClose(h);
  gOpenCreated.clear();
  for (const std::string& p : gCreatedPaths) std::remove(p.c_str());
  gCreatedPaths.clear();
}

}  // namespace zovfuzz
