// src/frame/paramsets.cpp -- the attachment parameter sets (content type, transfer encoding,
// disposition, extra line) and AttachmentParams, which appends one row to all four.
//
// The sets are library-wide. Writers (AttachmentParams, ResetParamSets) are serialised by a
// small spin lock so two channels appending at once cannot tear a set; reading them while a
// row is being appended is the host's business, as for every other library-wide setting.
// ParamSetCount is read from any thread and kept atomic.
#include "frame/paramsets.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "codec/text.h"
#include "exports/api.h"
#include "frame/spinlock.h"

namespace zov {

ParamSet ContentTypeSet, EncodingSet, DispositionSet, ExtraLineSet;

namespace {

constexpr int kSetTextRoom = 512;  // what the acceptance test of AppendSubString allows
constexpr int kMaxStrings = 4;
constexpr int kMaxRows = 5;

std::atomic<int> ParamSetCount{0};
std::atomic_flag SetsLock = ATOMIC_FLAG_INIT;


void ClearSet(ParamSet& set) { std::memset(&set, 0, sizeof set); }

void ResetLocked() {
  ClearSet(ContentTypeSet);
  ClearSet(EncodingSet);
  ClearSet(DispositionSet);
  ClearSet(ExtraLineSet);
  ParamSetCount.store(0, std::memory_order_release);
}

}  // namespace

int ParamSetCountValue() { return ParamSetCount.load(std::memory_order_acquire); }

void ResetParamSets() {
  SpinGuard guard(SetsLock);
  ResetLocked();
}

int AppendSubString(ParamSet& set, const char* text) {
  if (text == nullptr) text = "";
  const int length = TextLength(text);
  if (length > kSetTextRoom - set.StringLength) return -101;
  if (set.SubStrCount >= kMaxStrings) return -102;
  // The acceptance test counts no NULs, so the last string can end up to two bytes past 512;
  // Strings has room for that (the copy below never leaves it).
  const int start = (set.SubStrCount == 0) ? 0 : set.StringLength + 1;
  if (start + length + 1 > static_cast<int>(sizeof set.Strings)) return -101;
  std::memcpy(set.Strings + start, text, static_cast<std::size_t>(length) + 1);
  set.Offsets[set.SubStrCount] = start;
  set.StringLength = start + length;
  ++set.SubStrCount;
  return 1;
}

const char* stGetPointer(const ParamSet& set, int i) {
  if (i < 0 || i > kMaxStrings || i >= set.SubStrCount) return nullptr;
  const int offset = set.Offsets[i];
  if (offset < 0 || offset >= static_cast<int>(sizeof set.Strings)) return nullptr;
  const char* s = set.Strings + offset;
  return (*s == '\0') ? nullptr : s;
}

int FormatParamSetDump(const ParamSet& set, char* out, int size) {
  if (out == nullptr || size < 1) return 0;
  // The strings area up to and including the last terminator, terminators shown as '$'.
  char shown[sizeof set.Strings + 1];
  int count = set.StringLength + 1;
  if (count < 0) count = 0;
  if (count > static_cast<int>(sizeof set.Strings)) count = static_cast<int>(sizeof set.Strings);
  for (int i = 0; i < count; ++i) shown[i] = set.Strings[i] == '\0' ? '$' : set.Strings[i];
  shown[count] = '\0';

  int used = std::snprintf(out, static_cast<std::size_t>(size),
                           "StringLength = %d\nSubStrCount = %d\nStrings = '%s'\r\nOffsets: ",
                           static_cast<int>(set.StringLength), static_cast<int>(set.SubStrCount), shown);
  int strings = set.SubStrCount;
  if (strings < 0) strings = 0;
  if (strings > 5) strings = 5;
  for (int i = 0; i < strings && used >= 0 && used < size; ++i)
    used += std::snprintf(out + used, static_cast<std::size_t>(size - used), "%2d ",
                          static_cast<int>(set.Offsets[i]));
  if (used >= 0 && used < size) used += std::snprintf(out + used, static_cast<std::size_t>(size - used), "\n");
  if (used < 0) {
    out[0] = '\0';
    return 0;
  }
  return used < size ? used : size - 1;
}

std::int32_t AttachmentParams(const char* contentType, const char* encoding, const char* disposition,
                              const char* extraLine) {
  SpinGuard guard(SetsLock);
  if (ParamSetCount.load(std::memory_order_acquire) >= kMaxRows) return 0;
  if (contentType == nullptr) {
    ResetLocked();
    return 1;
  }
  // Empty texts are stored as empty strings, like absent ones: that row takes the library's
  // own choice for the header line.
  if (AppendSubString(ContentTypeSet, contentType) < 0) return 0;
  if (AppendSubString(EncodingSet, encoding) < 0) return 0;
  if (AppendSubString(DispositionSet, disposition) < 0) return 0;
  if (AppendSubString(ExtraLineSet, extraLine) < 0) return 0;
  ParamSetCount.fetch_add(1, std::memory_order_acq_rel);
  return 1;
}

}  // namespace zov
