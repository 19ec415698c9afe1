// src/frame/registry.h -- the memory registry: 1408 guarded blocks, 11 per channel.
//
// A block of usable size n is n + 3 zero-filled bytes: guard 'U', the usable area, guard 'z',
// one spare zero. Callers only ever see the usable area. Slot = channel * 11 + index.
#pragma once
#include <cstdint>

namespace zov {

constexpr int kSlotsPerChannel = 11;
constexpr int kSlotCount = 1408;
constexpr std::int32_t kMaxBlockSize = 64 * 1024 * 1024;  // larger requests are refused

constexpr int MEM_BAD_SLOT = -100;
constexpr int MEM_NO_MEMORY = -102;
constexpr int MEM_IN_USE = -103;
constexpr int MEM_EMPTY = -104;
constexpr int MEM_BAD_ID = -105;
constexpr int MEM_CORRUPTED = -106;

void PrepareRegistry();                    // every slot empty, numbered by its index
std::int32_t BlockCountValue();
char* AllocateMemory(int channel, int index, std::int32_t size);
char* MemoryPointer(std::uint16_t slot);
std::int32_t MemorySize(std::uint16_t slot);   // usable size, 0 when empty
int CheckMemory(std::uint16_t slot);
int FreeMemory(std::uint16_t slot);
void FreeMemoryRange(int channel, int first, int last);
char* AllocAndCopy(int channel, int index, const char* text);
void ReportMemoryError(const char* message, int channel, int index, int code);
void CheckAllMemory(const char* name);     // message box per corrupted block

inline std::uint16_t SlotOf(int channel, int index) {
  return static_cast<std::uint16_t>(channel * kSlotsPerChannel + index);
}

}  // namespace zov

namespace zov {
struct ChannelRecord;
// Closes the channel's vSocket: 999 when it holds none, else SockClose's result. Logs
// "vSocket: %d closed" and leaves Socket at -1.
int CloseChannelSocket(ChannelRecord& ch);
}  // namespace zov
