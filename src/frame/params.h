// src/frame/params.h -- the timing table and the other library-wide settings.
//
// All of them are library-wide and may be written from any channel on any thread, so they
// are kept race-free (atomics, short locks around texts); readers get a consistent value.
#pragma once
#include <cstdint>

namespace zov {

// Timing table entries (milliseconds unless noted).
enum TimingEntry : int {
  kStepDelay = 0, kDataPause = 1, kReplyTimeout = 2, kDataTimeout = 3, kReadWait = 4,
  kConnectTimeout = 5, kPollInterval = 6, kSoftLineLength = 7, kHardLineLength = 8,
  kNoEffect9 = 9, kRawText = 10, kNoAttachNote = 11, kNoToHeader = 12, kOmitHeaders = 13,
  kRecipientSeparator = 14,
};
std::int32_t Timing(int entry);
void SetTiming(int entry, std::int32_t value);
inline bool TimingSwitch(int entry) { return (Timing(entry) & 0xFF) != 0; }
// A fixed margin that a state adds to the step delay (500 ms after the connect call, 200 ms
// before the greeting is read and after HELO/EHLO and the login commands), and the 500 ms
// pause after a close. The margins give a slow peer time to finish before the next step
// looks; every state after them polls for what it waits for, so a host that sets the step
// delay to 0 (no pacing) has them left out too.
inline std::int32_t PacingMargin(std::int32_t ms) { return Timing(kStepDelay) > 0 ? ms : 0; }

// The step delay and the reply timeout in ms, as tick offsets.
inline std::uint32_t StepDelay() { return static_cast<std::uint32_t>(Timing(kStepDelay)); }
inline std::uint32_t ReplyTimeout() { return static_cast<std::uint32_t>(Timing(kReplyTimeout)); }

char RecipientSeparator();   // entry 14, lowest byte
char AttachSeparator();      // integer parameter 25, default ';'
char NameSeparator();        // integer parameter 26, default '|'
char FileMarker();           // integer parameter 34, default '@'
int CommaSeparators();       // integer parameter 67, default 1

// Text settings, copied out under a short lock (out must hold size bytes; size counts the NUL).
void GetMarkerText(char* out, int size);            // default "OVN:"
void GetCustomContentType(char* out, int size);     // string 54
void GetCustomTransferEncoding(char* out, int size);// string 55
// Time-zone text for the Date line: the stored text, or when empty the zone computed from
// the given bias/daylight (and then stored). Answers its length.
int TimeZoneText(char* out, int size, std::int32_t biasMinutes, int daylight);

// Library-wide BoundaryTag, written by ZovAttach ("===ZOV%1d99%1ld===").
void GetBoundaryTag(char* out, int size);
void SetBoundaryTag(const char* text);

}  // namespace zov
