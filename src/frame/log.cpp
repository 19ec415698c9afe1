// src/frame/log.cpp -- the library's formatter and the per-channel diagnostic log writers.
//
// FormatText behaves like the 32-bit Windows formatter the log lines were designed for: output
// is cut at 1023 characters and a terminator, and an 'l' length modifier still means a 32-bit
// value (so a tick count above 2^31 prints negative with %ld, as it always has). Each conversion
// is handed to snprintf one at a time with its argument already narrowed.
#include "frame/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "frame/channel.h"
#include "platform/platform.h"

namespace zov {

namespace {

constexpr int kFormatRoom = 1024;  // bytes, terminator included

std::atomic<std::int32_t> LastLogHandle{0};

// Appends text to out (at most room - 1 characters in all), answers the new length.
int AppendCut(char* out, int used, const char* text, int count) {
  int room = kFormatRoom - 1 - used;
  if (count > room) count = room;
  if (count > 0) {
    std::memcpy(out + used, text, static_cast<std::size_t>(count));
    used += count;
  }
  out[used] = '\0';
  return used;
}

// One conversion with its star arguments (width, precision) already taken.
template <typename T>
int PutOne(char* piece, std::size_t room, const char* conv, int starCount, const int* stars, T value) {
  if (starCount == 2) return std::snprintf(piece, room, conv, stars[0], stars[1], value);
  if (starCount == 1) return std::snprintf(piece, room, conv, stars[0], value);
  return std::snprintf(piece, room, conv, value);
}

}  // namespace

int FormatTextV(char* out, const char* fmt, va_list args) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  if (fmt == nullptr) return 0;
  int used = 0;
  const char* p = fmt;
  char piece[kFormatRoom + 64];
  while (*p != '\0' && used < kFormatRoom - 1) {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') ++p;
      used = AppendCut(out, used, start, static_cast<int>(p - start));
      continue;
    }
    // One conversion: %[flags][width][.precision][length]type, rebuilt without the length.
    char conv[32];
    int s = 0;
    conv[s++] = *p++;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr && s < 8) conv[s++] = *p++;
    int starCount = 0;
    int stars[2] = {0, 0};
    if (*p == '*') {
      stars[starCount++] = va_arg(args, int);
      conv[s++] = *p++;
    } else {
      while (*p >= '0' && *p <= '9' && s < 16) conv[s++] = *p++;
    }
    if (*p == '.') {
      conv[s++] = *p++;
      if (*p == '*') {
        stars[starCount++] = va_arg(args, int);
        conv[s++] = *p++;
      } else {
        while (*p >= '0' && *p <= '9' && s < 24) conv[s++] = *p++;
      }
    }
    int longs = 0;
    bool half = false;
    while (*p == 'l' || *p == 'h' || *p == 'z' || *p == 'j' || *p == 't') {
      if (*p == 'l') ++longs;
      if (*p == 'h') half = true;
      if (*p == 'z' || *p == 'j' || *p == 't') longs = 2;
      ++p;
    }
    const char type = *p;
    if (type == '\0') break;
    ++p;
    conv[s++] = type;
    conv[s] = '\0';
    int n = 0;
    switch (type) {
      case 'd':
      case 'i': {
        long long v = longs >= 2 ? va_arg(args, long long) : longs == 1 ? va_arg(args, long) : va_arg(args, int);
        int value = static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        if (half) value = static_cast<short>(value);
        n = PutOne(piece, sizeof piece, conv, starCount, stars, value);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v = longs >= 2   ? va_arg(args, unsigned long long)
                               : longs == 1 ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned int);
        unsigned value = static_cast<std::uint32_t>(v);
        if (half) value = static_cast<unsigned short>(value);
        n = PutOne(piece, sizeof piece, conv, starCount, stars, value);
        break;
      }
      case 'c': {
        int value = va_arg(args, int);
        n = PutOne(piece, sizeof piece, conv, starCount, stars, value);
        break;
      }
      case 's': {
        const char* value = va_arg(args, const char*);
        if (value == nullptr) value = "(null)";
        // Strings may be far longer than what is left; copy directly when there is no width
        // or precision to apply.
        if (s == 2) {
          used = AppendCut(out, used, value, static_cast<int>(strnlen(value, kFormatRoom)));
          continue;
        }
        n = PutOne(piece, sizeof piece, conv, starCount, stars, value);
        break;
      }
      case 'p': {
        void* value = va_arg(args, void*);
        n = std::snprintf(piece, sizeof piece, "%p", value);
        break;
      }
      case '%':
        piece[0] = '%';
        n = 1;
        break;
      default:
        // Unknown conversions are written as they stand.
        n = std::snprintf(piece, sizeof piece, "%s", conv);
        break;
    }
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof piece) - 1) n = static_cast<int>(sizeof piece) - 1;
    used = AppendCut(out, used, piece, n);
  }
  return used;
}

int FormatText(char* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = FormatTextV(out, fmt, args);
  va_end(args);
  return n;
}

void WriteLogBytes(ChannelRecord& ch, const char* data, int count) {
  if (ch.LogHandle == 0 || data == nullptr || count <= 0) return;
  os::Hooks().fileWrite(ch.LogHandle, data, count);  // write errors do not change results
}

void WriteLogText(ChannelRecord& ch, const char* text) {
  if (ch.LogHandle == 0 || text == nullptr) return;
  WriteLogBytes(ch, text, static_cast<int>(std::strlen(text)));
}

void WriteLogLine(ChannelRecord& ch) {
  if (ch.LogHandle == 0) return;
  WriteLogBytes(ch, ch.LineBuffer, static_cast<int>(strnlen(ch.LineBuffer, sizeof ch.LineBuffer)));
}

void LogFormat(ChannelRecord& ch, const char* fmt, ...) {
  if (ch.LogHandle == 0) return;
  va_list args;
  va_start(args, fmt);
  FormatTextV(ch.LineBuffer, fmt, args);
  va_end(args);
  WriteLogLine(ch);
}

std::int32_t LastLogHandleValue() { return LastLogHandle.load(std::memory_order_acquire); }
void SetLastLogHandle(std::int32_t handle) { LastLogHandle.store(handle, std::memory_order_release); }

}  // namespace zov
