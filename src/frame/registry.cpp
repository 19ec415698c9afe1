// src/frame/registry.cpp -- the memory registry: every dynamic block of the library lives in
// one of 1408 numbered slots, 11 per channel, framed by two guard bytes so that a block
// written past its end is found when it is checked or freed.
#include "frame/registry.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "frame/channel.h"
#include "frame/log.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov {

namespace {

constexpr char kGuardLow = 'U';
constexpr char kGuardHigh = 'z';
// Unused bytes in front of the low guard, so that the usable area right after it is aligned
// for any type (channel records hold pointers).
constexpr std::size_t kLeadPad = alignof(std::max_align_t) - 1;

struct MemorySlot {
  char* Data;           // guard byte, usable area, guard byte, spare zero
  std::int32_t Size;    // usable size, 0 when empty
  void* Handle;         // the platform block; nullptr = slot empty
  std::uint16_t Number; // the slot's own index once the registry is prepared
};

MemorySlot MemoryRegistry[kSlotCount];
std::atomic<std::int32_t> BlockCount{0};

// Allocation with the refusal code; nullptr and *code < 0 when refused.
char* AllocateBlock(int slot, std::int32_t size, int* code) {
  if (slot < 0 || slot >= kSlotCount) {
    *code = MEM_BAD_SLOT;
    return nullptr;
  }
  MemorySlot& m = MemoryRegistry[slot];
  if (m.Number != slot) {
    *code = MEM_BAD_ID;
    return nullptr;
  }
  if (m.Handle != nullptr) {
    *code = MEM_IN_USE;
    return nullptr;
  }
  // Sizes from a host may be negative or absurd: refuse them instead of wrapping.
  if (size < 0 || size > kMaxBlockSize) {
    *code = MEM_NO_MEMORY;
    return nullptr;
  }
  void* block = os::Hooks().allocZeroed(kLeadPad + static_cast<std::size_t>(size) + 3);
  if (block == nullptr) {
    *code = MEM_NO_MEMORY;
    return nullptr;
  }
  BlockCount.fetch_add(1, std::memory_order_acq_rel);
  m.Handle = block;
  m.Data = static_cast<char*>(block) + kLeadPad;
  m.Size = size;
  m.Data[0] = kGuardLow;
  m.Data[size + 1] = kGuardHigh;
  *code = 1;
  return m.Data + 1;
}

bool SlotHoldsBlock(std::uint16_t slot) {
  return slot < kSlotCount && MemoryRegistry[slot].Number == slot && MemoryRegistry[slot].Handle != nullptr;
}

}  // namespace

void PrepareRegistry() {
  for (int i = 0; i < kSlotCount; ++i) {
    MemoryRegistry[i].Data = nullptr;
    MemoryRegistry[i].Size = 0;
    MemoryRegistry[i].Handle = nullptr;
    MemoryRegistry[i].Number = static_cast<std::uint16_t>(i);
  }
}

std::int32_t BlockCountValue() { return BlockCount.load(std::memory_order_acquire); }

char* AllocateMemory(int channel, int index, std::int32_t size) {
  int code = 0;
  char* p = AllocateBlock(channel * kSlotsPerChannel + index, size, &code);
  if (p == nullptr) ReportMemoryError("AllocateMemory Error", channel, index, code);
  return p;
}

char* MemoryPointer(std::uint16_t slot) {
  if (!SlotHoldsBlock(slot) || MemoryRegistry[slot].Data == nullptr) return nullptr;
  return MemoryRegistry[slot].Data + 1;
}

std::int32_t MemorySize(std::uint16_t slot) {
  if (!SlotHoldsBlock(slot)) return 0;
  return MemoryRegistry[slot].Size;
}

int CheckMemory(std::uint16_t slot) {
  if (slot >= kSlotCount) return MEM_BAD_SLOT;
  const MemorySlot& m = MemoryRegistry[slot];
  if (m.Number != slot) return MEM_BAD_ID;
  if (m.Handle == nullptr || m.Data == nullptr || m.Size == 0) return MEM_EMPTY;
  if (m.Data[0] != kGuardLow || m.Data[m.Size + 1] != kGuardHigh) return MEM_CORRUPTED;
  return 1;
}

int FreeMemory(std::uint16_t slot) {
  if (slot >= kSlotCount) return MEM_BAD_SLOT;
  MemorySlot& m = MemoryRegistry[slot];
  if (m.Number != slot) return MEM_BAD_ID;
  if (m.Handle == nullptr) return MEM_EMPTY;
  void* block = m.Handle;
  m.Handle = nullptr;
  m.Data = nullptr;
  m.Size = 0;
  os::Hooks().freeBlock(block);
  BlockCount.fetch_sub(1, std::memory_order_acq_rel);
  return 1;
}

void FreeMemoryRange(int channel, int first, int last) {
  for (int index = first; index <= last; ++index) {
    const int number = channel * kSlotsPerChannel + index;
    if (number < 0 || number >= kSlotCount) continue;
    const auto slot = static_cast<std::uint16_t>(number);
    const int result = CheckMemory(slot);
    if (result == 1) {
      FreeMemory(slot);
    } else if (result == MEM_BAD_ID || result == MEM_CORRUPTED) {
      // A damaged block stays allocated, and so do the rest of the range.
      ReportMemoryError("FreeMemory Error", channel, index, result);
      return;
    } else if (result == MEM_EMPTY && SlotHoldsBlock(slot)) {
      // A block of usable size 0 has nothing to check but must not leak.
      FreeMemory(slot);
    }
  }
}

char* AllocAndCopy(int channel, int index, const char* text) {
  if (text == nullptr || text[0] == '\0') {
    ReportMemoryError("AllocAndCopy Error 1", channel, index, 0);
    return nullptr;
  }
  const int number = channel * kSlotsPerChannel + index;
  if (number >= 0 && number < kSlotCount && SlotHoldsBlock(static_cast<std::uint16_t>(number)))
    FreeMemory(static_cast<std::uint16_t>(number));
  const std::size_t length = strnlen(text, static_cast<std::size_t>(kMaxBlockSize) + 1);
  const std::int32_t size =
      length > static_cast<std::size_t>(kMaxBlockSize) ? kMaxBlockSize + 1 : static_cast<std::int32_t>(length) + 2;
  int code = 0;
  char* p = AllocateBlock(number, size, &code);
  if (p == nullptr) {
    ReportMemoryError("AllocateMemory Error", channel, index, code);
    ReportMemoryError("AllocAndCopy Error 2", channel, index, code);
    return nullptr;
  }
  std::memcpy(p, text, length + 1);
  return p;
}

void ReportMemoryError(const char* message, int channel, int index, int code) {
  if (channel < 0 || channel >= kMaxChannels) return;
  ChannelRecord* ch = ChannelTable[channel];
  if (ch == nullptr) return;
  FormatText(ch->LineBuffer, "%s: Chan=%d, Index=%d, Code=%d\r\n", message, channel, index, code);
  WriteLogLine(*ch);
}

void CheckAllMemory(const char* name) {
  char text[1024];
  for (int i = 0; i < kSlotCount; ++i) {
    const auto slot = static_cast<std::uint16_t>(i);
    if (!SlotHoldsBlock(slot)) continue;
    if (CheckMemory(slot) == MEM_CORRUPTED) {
      FormatText(text, "Memory Corrupted (%s): ID=%d Err=%d", name, i, MEM_CORRUPTED);
      os::Hooks().messageBox("Info", text);
    }
  }
}

int CloseChannelSocket(ChannelRecord& ch) {
  if (ch.Socket < 0) return 999;
  const int socket = ch.Socket;
  const int result = SockClose(socket);
  LogFormat(ch, "vSocket: %d closed\r\n", socket);
  ch.Socket = -1;
  return result;
}

}  // namespace zov
