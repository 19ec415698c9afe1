// src/frame/channel.cpp -- the channel table and the library's life cycle: attach creates the
// channel records in the memory registry and starts the socket layer, release closes every
// connection, file and log of every channel and frees all memory again.
#include "frame/channel.h"

#include <atomic>

#include "exports/api.h"
#include "frame/log.h"
#include "frame/params.h"
#include "frame/paramsets.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov {

ChannelRecord* ChannelTable[kMaxChannels];

namespace {

constexpr int kBoundaryDigit = 4;  // the fixed number of every boundary tag of this build

std::atomic<std::uint16_t> ChannelCount{0};
bool SocketLayerUp = false;  // guarded by the library lock

// Held only by Attach and Release. Created once, on first use, and kept for the life of the
// library, so that two threads racing into Attach find the same lock.
os::Lock& LibraryLock() {
  struct Holder {
    os::Lock lock;
    Holder() { os::Hooks().lockInit(&lock); }
  };
  static Holder holder;
  return holder.lock;
}

class LibraryGuard {
 public:
  LibraryGuard() { os::Hooks().lockEnter(&LibraryLock()); }
  ~LibraryGuard() { os::Hooks().lockLeave(&LibraryLock()); }
  LibraryGuard(const LibraryGuard&) = delete;
  LibraryGuard& operator=(const LibraryGuard&) = delete;
};

void CloseFileField(std::int32_t& handle) {
  if (handle != 0) os::Hooks().fileClose(handle);
  handle = 0;
}

// The passwords and the token are cleared before their record goes back to the system.
void WipeSecrets(ChannelRecord& ch) {
  auto wipe = [](void* area, std::size_t n) {
    volatile unsigned char* p = static_cast<unsigned char*>(area);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
  };
  wipe(ch.Password, sizeof ch.Password);
  wipe(ch.Pop3Password, sizeof ch.Pop3Password);
  wipe(ch.OAuthToken, sizeof ch.OAuthToken);
  wipe(&ch.Sasl, sizeof ch.Sasl);
}

// Frees the records of channels 0 .. count-1 (an attach that failed half way).
void FreeRecords(int count) {
  for (int n = count - 1; n >= 0; --n) {
    if (ChannelTable[n] == nullptr) continue;
    FreeMemoryRange(n, 0, 0);
    ChannelTable[n] = nullptr;
  }
}

}  // namespace

std::uint16_t ChannelCountValue() { return ChannelCount.load(std::memory_order_acquire); }

int CheckChannel(std::int32_t channel, ChannelRecord** out) {
  const std::uint16_t count = ChannelCountValue();
  if (count == 0) return -71;
  if (channel < 0 || channel >= count) return -73;
  ChannelRecord* ch = ChannelTable[channel];
  if (ch == nullptr) return -71;
  *out = ch;
  return 0;
}

void InitChannelRecord(ChannelRecord& ch, int channel) {
  ch.Channel = channel;
  ch.Socket = -1;
  ch.PrevState = -2;
  ch.ThisState = -1;
  ch.Connected = 0;
  ch.NonBlockingConnect = 0;
  ch.AutoCall = 1;
  ch.SmtpPort = 25;
  ch.Pop3Port = 110;
  ch.NumberingCount = 0;
  ch.DetectImages = 1;
  ch.AuthMask = 255;
  ch.XMailerOn = 1;
  ch.XOemOn = 1;
  ch.TlsVerify = 1;
  ch.TlsMinVersion = 12;
}

std::int32_t Attach(std::int32_t channels) {
  if (ChannelCountValue() != 0) return -72;
  const auto count = static_cast<std::uint16_t>(channels);
  if (count > kMaxChannels) return -73;

  LibraryGuard guard;
  if (ChannelCountValue() != 0) return -72;  // another thread got here first
  if (SocketLayerUp) {
    // Left running by an attach of no channels: start afresh with the current poll interval.
    SockShutdown();
    SocketLayerUp = false;
  }
  const int started = SockStartup(kMaxChannels, Timing(kPollInterval));
  if (started < 0) return started;
  SocketLayerUp = true;

  PrepareRegistry();
  for (int n = 0; n < count; ++n) {
    char* block = AllocateMemory(n, 0, static_cast<std::int32_t>(sizeof(ChannelRecord)));
    if (block == nullptr) {
      // Leave nothing behind: the library stays unattached and may be attached again.
      FreeRecords(n);
      SockShutdown();
      SocketLayerUp = false;
      return -55;
    }
    ChannelTable[n] = reinterpret_cast<ChannelRecord*>(block);
    InitChannelRecord(*ChannelTable[n], n);
  }
  ChannelCount.store(count, std::memory_order_release);

  char tag[64];
  FormatText(tag, "===ZOV%1d99%1ld===", kBoundaryDigit, static_cast<long>(os::TickMs()));
  SetBoundaryTag(tag);
  ResetParamSets();
  return 999;
}

std::int32_t Release() {
  LibraryGuard guard;
  const std::uint16_t count = ChannelCountValue();
  if (count == 0) {
    if (SocketLayerUp) {
      SockShutdown();
      SocketLayerUp = false;
    }
    return 1;
  }
  SetLastLogHandle(0);
  for (int n = count - 1; n >= 0; --n) {
    ChannelRecord* ch = ChannelTable[n];
    if (ch == nullptr) continue;
    if (ch->Socket >= 0) CloseChannelSocket(*ch);
    CloseFileField(ch->AttachFile);
    CloseFileField(ch->AltFile);
    CloseFileField(ch->EmailFile);
    CloseFileField(ch->RawFile);
    if (ch->LogHandle != 0) {
      LogFormat(*ch, "*** Releasing channel %d ***\r\n", n);
      os::Hooks().fileClose(ch->LogHandle);
      ch->LogHandle = 0;
    }
    FreeMemoryRange(n, 1, 10);
    WipeSecrets(*ch);
  }
  FreeRecords(count);
  ChannelCount.store(0, std::memory_order_release);
  SockShutdown();
  SocketLayerUp = false;
  return 1;
}

}  // namespace zov
