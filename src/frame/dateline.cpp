// src/frame/dateline.cpp -- the Date header line of outgoing messages (RFC 5322 3.3 form, with
// the day of the month and the hour written without a leading zero).
#include "frame/dateline.h"

#include "frame/log.h"
#include "frame/params.h"
#include "platform/platform.h"

namespace zov {

namespace {
constexpr const char* kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int kDateLineRoom = 64;  // what every caller gives, terminator included

// Minutes and seconds always take two digits.
void TwoDigits(char* out, int value) { FormatText(out, value < 10 ? "0%d" : "%d", value); }
}  // namespace

int DateLine(char* out) {
  if (out == nullptr) return 0;
  os::LocalTime now{};
  os::Hooks().localTime(&now);
  char minutes[16];
  char seconds[16];
  TwoDigits(minutes, now.minute);
  TwoDigits(seconds, now.second);
  char zone[32];
  TimeZoneText(zone, sizeof zone, now.biasMinutes, now.daylight);
  const int day = now.dayOfWeek >= 0 && now.dayOfWeek < 7 ? now.dayOfWeek : 0;
  const int month = now.month >= 1 && now.month <= 12 ? now.month - 1 : 0;
  char line[1024];
  FormatText(line, "Date: %s, %1d %s %d %1d:%s:%s %s", kDayNames[day], now.day, kMonthNames[month], now.year,
             now.hour, minutes, seconds, zone);
  int n = 0;
  for (; n < kDateLineRoom - 1 && line[n] != '\0'; ++n) out[n] = line[n];
  out[n] = '\0';
  return n;
}

}  // namespace zov
