// src/frame/log.h -- the per-channel diagnostic log and the library's formatter.
#pragma once
#include <cstdarg>
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Formats like the platform's wsprintfA: at most 1023 characters and a terminator are
// written (longer output is cut), %ld and %lx take 32-bit values. Answers the length.
int FormatText(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int FormatTextV(char* out, const char* fmt, va_list args);

void WriteLogLine(ChannelRecord& ch);                  // LineBuffer, when the log is open
void WriteLogText(ChannelRecord& ch, const char* text);
void WriteLogBytes(ChannelRecord& ch, const char* data, int count);
// Formats into LineBuffer and writes it, only when the log is open.
void LogFormat(ChannelRecord& ch, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The handle of the log that any channel opened last (0 = none), library-wide.
std::int32_t LastLogHandleValue();
void SetLastLogHandle(std::int32_t handle);
}  // namespace zov
