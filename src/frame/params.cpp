// src/frame/params.cpp -- the timing table, the other library-wide settings, and the two
// parameter exports.
//
// Library-wide numbers are atomics; library-wide texts are copied in and out under one short
// spin lock (they are a few hundred bytes at most), so a host may change them from any thread
// while other channels read them.
#include "frame/params.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "codec/text.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/directory.h"
#include "frame/errors.h"
#include "frame/hooks.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "frame/spinlock.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov {

namespace {

// One more than the last TimingEntry value (14). Timing and SetTiming check against it, so a new
// enum entry needs this count and the initialiser list extended together.
constexpr int kTimingEntries = 15;
constexpr std::int32_t kMaxLineLength = 16380;  // longest hard line length that fits SendBuffer
constexpr int kHeaderJoinLimit = kBigText;      // characters of joined extra header lines

// Position is meaning here: the values stand in TimingEntry order, so 60000 fills entries 2 to 5
// and the separator character sits in 14 as a plain integer. The starting soft and hard lengths
// are 900 and 1000; the fixed gap of 25 only arises once integer parameter 17 has been set.
std::atomic<std::int32_t> TimingTable[kTimingEntries] = {
    {25}, {0}, {60000}, {60000}, {60000}, {60000}, {100}, {900}, {1000},
    {1}, {0}, {0}, {0}, {0}, {';'},
};

std::atomic<char> AttachSeparatorValue{';'};
std::atomic<char> NameSeparatorValue{'|'};
std::atomic<char> FileMarkerValue{'@'};
std::atomic<int> CommaSeparatorsValue{1};
std::atomic<std::int32_t> Value1000{1};
std::atomic<std::int32_t> Value1002{0};

// Texts, each with its limit plus a terminator.
char MarkerText[64 + 1] = "OVN:";
char CustomContentType[256 + 1];
char CustomTransferEncoding[256 + 1];
// Empty means no zone has been set or computed yet; TimeZoneText fills it on first use and string
// parameters 65 and 69 overwrite it.
char TimeZone[31 + 1];
char BoundaryTag[31 + 1] = "===ZOV000000000===";
std::atomic_flag TextLock = ATOMIC_FLAG_INIT;


// Copies a library-wide text out; out holds size bytes.
void ReadText(const char* from, char* out, int size) {
  // With no room even for a terminator nothing is written, so out keeps its old content.
  if (out == nullptr || size < 1) return;
  SpinGuard guard(TextLock);
  CopyText(out, from, size - 1);
}

// Stores at most limit characters of text into a field of limit + 1 bytes.
int StoreText(char* field, const char* text, int limit) {
  // TextLock is not recursive: calling this or ReadText while already holding it would spin
  // forever.
  SpinGuard guard(TextLock);
  return CopyText(field, text, limit);
}

std::uint8_t LowByte(std::int32_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

// The result rule of the extra header lines: the last three characters are searched for a
// line end, which is cut off; answers 1 + the characters kept of those three.
std::int32_t TrimHeaderLines(ChannelRecord& ch) {
  // Worked example: "X-A: b\r\n" has length 8, so the search starts at 5, finds the \r at 6,
  // leaves "X-A: b" and answers 2. Three characters without a line end answer 4. A null
  // HeaderLines, as after a refused allocation, answers 0.
  if (ch.HeaderLines == nullptr || ch.HeaderLines[0] == '\0') return 0;
  char* text = ch.HeaderLines;
  const int length = static_cast<int>(std::strlen(text));
  const int start = length > 3 ? length - 3 : 0;
  for (int i = start; i < length; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      text[i] = '\0';
      return 1 + (i - start);
    }
  }
  return 1 + (length - start);
}

// Appends to the block in slot 9 with a line end between old and new text, or starts the block
// when there is none yet. Joined text beyond kHeaderJoinLimit is cut.
std::int32_t AddHeaderLine(ChannelRecord& ch, const char* text) {
  const char* old = ch.HeaderLines != nullptr ? MemoryPointer(SlotOf(ch.Channel, 9)) : nullptr;
  if (old != nullptr && old[0] != '\0') {
    // The join is built outside the block because AllocAndCopy frees slot 9 before it copies;
    // passing it a pointer into the old block would read freed memory. LineBuffer has to hold
    // kHeaderJoinLimit characters and a terminator.
    char* joined = ch.LineBuffer;
    int used = CopyText(joined, old, kHeaderJoinLimit);
    for (const char* p = "\r\n"; *p != '\0' && used < kHeaderJoinLimit; ++p) joined[used++] = *p;
    used += CopyText(joined + used, text, kHeaderJoinLimit - used);
    joined[used] = '\0';
    ch.HeaderLines = AllocAndCopy(ch.Channel, 9, joined);
  } else {
    ch.HeaderLines = AllocAndCopy(ch.Channel, 9, text);
  }
  return TrimHeaderLines(ch);
}

std::int32_t OpenLogFile(ChannelRecord& ch, const char* path) {
  SetLastLogHandle(0);
  if (ch.LogHandle != 0) {
    os::Hooks().fileClose(ch.LogHandle);
    ch.LogHandle = 0;
  }
  const int handle = os::Hooks().fileCreatePrivate(path);  // the log holds traffic: owner only
  if (handle <= 0) {
    ch.LogHandle = 0;
    FrameLayerHooks().channelSetTrace(ch, 0);
    return -1;
  }
  ch.LogHandle = handle;
  SetLastLogHandle(handle);
  FrameLayerHooks().channelSetTrace(ch, handle);
  return handle;
}

std::int32_t SaveTextBlock(ChannelRecord& ch, const char* path) {
  const std::uint16_t slot = SlotOf(ch.Channel, 10);
  const char* block = MemoryPointer(slot);
  // Tested before the file is created, so a channel without a text block leaves no empty file
  // behind.
  if (block == nullptr) return -47;
  const int file = os::Hooks().fileCreate(path);
  if (file <= 0) return -67;
  // The search for the terminator is bounded by the usable size, so text that fills the block
  // completely does not run on into the guard byte.
  const int length = static_cast<int>(strnlen(block, static_cast<std::size_t>(MemorySize(slot))));
  const int written = length > 0 ? os::Hooks().fileWrite(file, block, length) : 0;
  os::Hooks().fileClose(file);
  return written;
}

// An OAuth 2 access token (RFC 6750 b64token: printable, no blanks). An empty text clears it.
// A token that does not fit, or that holds a blank or a control byte (it would break the
// framing of the login message), is refused with -47 and the channel keeps no token.
std::int32_t StoreToken(ChannelRecord& ch, const char* text) {
  int n = 0;
  bool good = true;
  for (; text[n] != '\0' && n <= kTokenChars; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    if (c <= 32 || c >= 127) good = false;
  }
  volatile char* field = ch.OAuthToken;
  for (int i = 0; i < kTokenChars + 1; ++i) field[i] = 0;
  if (!good || n > kTokenChars) return -47;
  std::memcpy(ch.OAuthToken, text, static_cast<std::size_t>(n));
  return 1;
}

}  // namespace

// An entry outside the table reads as 0. Loads are relaxed because each entry stands alone;
// readers must not expect two entries changed together to appear together.
std::int32_t Timing(int entry) {
  if (entry < 0 || entry >= kTimingEntries) return 0;
  return TimingTable[entry].load(std::memory_order_relaxed);
}

void SetTiming(int entry, std::int32_t value) {
  if (entry < 0 || entry >= kTimingEntries) return;
  TimingTable[entry].store(value, std::memory_order_relaxed);
  // The socket layer keeps its own copies of the values it works with.
  switch (entry) {
    case kConnectTimeout: SockSetSetting(kSockConnectTimeout, value); break;
    case kDataTimeout: SockSetSetting(kSockDataTimeout, value); break;
    case kStepDelay: SockSetSetting(kSockClosePause, PacingMargin(500)); break;
    default: break;
  }
}

char RecipientSeparator() { return static_cast<char>(Timing(kRecipientSeparator) & 0xFF); }
char AttachSeparator() { return AttachSeparatorValue.load(std::memory_order_relaxed); }
char NameSeparator() { return NameSeparatorValue.load(std::memory_order_relaxed); }
char FileMarker() { return FileMarkerValue.load(std::memory_order_relaxed); }
int CommaSeparators() { return CommaSeparatorsValue.load(std::memory_order_relaxed); }

void GetMarkerText(char* out, int size) { ReadText(MarkerText, out, size); }
void GetCustomContentType(char* out, int size) { ReadText(CustomContentType, out, size); }
void GetCustomTransferEncoding(char* out, int size) { ReadText(CustomTransferEncoding, out, size); }
void GetBoundaryTag(char* out, int size) { ReadText(BoundaryTag, out, size); }
void SetBoundaryTag(const char* text) { StoreText(BoundaryTag, text, 31); }

int TimeZoneText(char* out, int size, std::int32_t biasMinutes, int daylight) {
  // One lock covers the test, the fill and the copy, so no thread sees a half-written zone. The
  // copy below calls CopyText directly because ReadText would take the same lock again.
  SpinGuard guard(TextLock);
  if (TimeZone[0] == '\0') {
    // Offset from UTC in minutes; whole hours give the usual +hh00, other zones their minutes.
    std::int32_t minutes = -biasMinutes + (daylight ? 60 : 0);
    const char sign = minutes >= 0 ? '+' : '-';
    if (minutes < 0) minutes = -minutes;
    // Packs hours and minutes into four decimal digits: a bias of -330 gives 330 minutes, then 5 *
    // 100 + 30 = 530, stored as "+0530". A bias of 300 with daylight gives -240 and "-0400". Once
    // stored, the text is reused and later bias arguments are ignored.
    const std::int32_t value = ((minutes / 60) * 100 + minutes % 60) % 10000;
    TimeZone[0] = sign;
    TimeZone[1] = static_cast<char>('0' + value / 1000);
    TimeZone[2] = static_cast<char>('0' + value / 100 % 10);
    TimeZone[3] = static_cast<char>('0' + value / 10 % 10);
    TimeZone[4] = static_cast<char>('0' + value % 10);
    TimeZone[5] = '\0';
  }
  if (out == nullptr || size < 1) return 0;
  return CopyText(out, TimeZone, size - 1);
}

namespace {
// String 3001 (CA file, "default" for the system store) and 3002 (server name): an empty
// text or "default" returns to the built-in choice; a text that does not fit is refused
// rather than cut, and so is a name holding a control character or blank.
std::int32_t StoreTlsText(char* field, const char* text, bool path) {
  if (text[0] == '\0' || (path && std::strcmp(text, "default") == 0)) {
    field[0] = '\0';
    return 1;
  }
  const std::size_t n = std::strlen(text);
  if (n > 256) return -47;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127 || (!path && c == ' ')) return -47;
  }
  std::memcpy(field, text, n + 1);
  return 1;
}
}  // namespace

std::int32_t IntegerParam(std::int32_t channel, std::int32_t code, std::int32_t value) {
  ChannelRecord* rec = nullptr;
  if (const int r = CheckChannel(channel, &rec); r != 0) return r;
  ChannelRecord& ch = *rec;
  LogFormat(ch, "*** ZovIntegerParam(%d,%d,%ld)\r\n", channel, code, static_cast<long>(value));
  const std::uint8_t low = LowByte(value);
  switch (code) {
    case 1: SetTiming(kStepDelay, value); SetTiming(kDataPause, value); break;
    case 2:
      SetTiming(kReplyTimeout, value);
      SetTiming(kDataTimeout, value);
      SetTiming(kReadWait, value);
      break;
    case 3: SetTiming(kConnectTimeout, value); break;
    case 8: ch.BodyType = value & 15; break;
    case 9:
      ch.AutoCall = value & 1;
      ch.NextTime = 0;
      ch.TimeLimit = 0;
      break;
    case 10:
      ch.NumberingOn = value;
      if (value >= 0) ch.NumberingBase = value;
      break;
    case 13: SetTiming(kPollInterval, value); break;
    case 14: ch.SaveUnnamed = value; break;
    case 15: ch.SmtpPort = static_cast<std::uint16_t>(value & 0xFFFF); break;
    case 16: ch.Pop3Port = static_cast<std::uint16_t>(value & 0xFFFF); break;
    case 17: {
      // The soft length is 25 less: keep the hard one high enough that this cannot overflow.
      constexpr std::int32_t kMinLineLength = std::numeric_limits<std::int32_t>::min() + 25;
      std::int32_t length = value > kMaxLineLength ? kMaxLineLength : value;
      if (length < kMinLineLength) length = kMinLineLength;
      SetTiming(kHardLineLength, length);
      SetTiming(kSoftLineLength, length - 25);
      break;
    }
    case 18: ch.NonBlockingConnect = value == 0 ? 1 : 0; break;
    case 19: SetTiming(kRawText, low); break;
    case 21: SetTiming(kNoAttachNote, low); break;
    case 22: SetTiming(kNoToHeader, low); break;
    case 23: SetTiming(kRecipientSeparator, low); break;
    case 24: SetTiming(kNoEffect9, low); break;
    case 25: AttachSeparatorValue.store(static_cast<char>(low), std::memory_order_relaxed); break;
    case 26: NameSeparatorValue.store(static_cast<char>(low), std::memory_order_relaxed); break;
    case 27: ch.DetectImages = low; break;
    case 28: ch.DecodeState = low; break;
    case 29: ch.SendEhlo = low; break;
    case 30: ch.UseApop = low; break;
    case 31: ch.AttNumber = value; break;
    case 32: ch.ContinueOnReject = low; break;
    case 33: ch.MarkTextParts = low; break;
    case 34: FileMarkerValue.store(static_cast<char>(low), std::memory_order_relaxed); break;
    case 35: ch.HtmlCharset = low; break;
    case 36: SetTiming(kOmitHeaders, low); break;
    case 37: ch.KeepRfc822 = low; break;
    case 60: ch.TextAttachments = low; break;
    case 62: ch.AuthMask = low; break;
    case 64:
      ch.XMailerOn = static_cast<std::uint8_t>(value & 1);
      ch.XMailAgentOn = static_cast<std::uint8_t>((value & 1) ^ 1);
      break;
    case 67: CommaSeparatorsValue.store(static_cast<std::int8_t>(low), std::memory_order_relaxed); break;
    case 68: ch.MultipartKind = low; break;
    case 70: ch.RawLetter = low; break;
    case 3020: ch.Utf8Mail = low != 0 ? 1 : 0; break;
    case 3021: ch.Utf8Decode = low != 0 ? 1 : 0; break;
    case 1000: Value1000.store(value, std::memory_order_relaxed); break;
    case 1001: ch.XOemOn = low; break;
    case 1002: Value1002.store(1, std::memory_order_relaxed); break;
    case 1003:
      ch.XMailerOn = 0;
      ch.XMailAgentOn = 0;
      break;
    case 3001:
      if (value < 0 || value > 3) return -1;
      ch.TlsMode = value;
      break;
    case 3002:
      ch.TlsVerify = value != 0 ? 1 : 0;
      if (value == 0) WriteLogText(ch, "*** TLS: the server certificate will not be verified\r\n");
      break;
    case 3003:
      if (value != 12 && value != 13) return -1;
      ch.TlsMinVersion = value;
      break;
    case 3010: ch.Pop3Sasl = value != 0 ? 1 : 0; break;
    case 3030: ch.Pipelining = low; break;
    default: return -1;
  }
  return 1;
}

std::int32_t StringParam(std::int32_t channel, std::int32_t code, const char* text) {
  ChannelRecord* rec = nullptr;
  if (const int r = CheckChannel(channel, &rec); r != 0) return r;
  if (text == nullptr) return -47;
  ChannelRecord& ch = *rec;
  if (code == 57 || code == 3010) {
    // never log the password or the token
    LogFormat(ch, "*** ZovStringParam(%d,%d,****)\r\n", channel, code);
  } else {
    LogFormat(ch, "*** ZovStringParam(%d,%d,%s)\r\n", channel, code, text);
  }
  const bool empty = text[0] == '\0';
  if (code == 3010) return StoreToken(ch, text);
  switch (code) {
    case 20: return empty ? -47 : OpenLogFile(ch, text);
    case 41: return empty ? -47 : SaveTextBlock(ch, text);
    case 50: return empty ? -47 : CopyText(ch.ReplyTo, text, 256);
    case 51:
      if (empty) return -47;
      ch.HeaderLines = AllocAndCopy(ch.Channel, 9, text);
      return TrimHeaderLines(ch);
    case 52:
      if (empty) return -47;
      if (ch.LogHandle != 0) {
        WriteLogText(ch, text);
        WriteLogText(ch, "\r\n");
      }
      return ch.LogHandle;
    case 53: return empty ? -47 : CopyText(ch.FromAddress, text, 256);
    case 54: return empty ? -47 : StoreText(CustomContentType, text, 256);
    case 55: return empty ? -47 : StoreText(CustomTransferEncoding, text, 256);
    case 56: return empty ? -47 : AddHeaderLine(ch, text);
    case 57: return empty ? -47 : CopyText(ch.Password, text, 64);
    case 58: return empty ? -47 : CopyText(ch.UserName, text, 64);
    case 61:
    case 66: return 0;
    case 63:
      if (empty) return -47;
      if (ch.AltText != nullptr) return 0;  // a send's alternative text still needs the old one
      return StoreText(MarkerText, text, 64);
    case 65:
    case 69: return StoreText(TimeZone, text, 31);
    case 2001: return CheckDirectory(ch, text) == 1 ? 1 : -77;
    case 3001: return StoreTlsText(ch.TlsCaFile, text, true);
    case 3002: return StoreTlsText(ch.TlsServerName, text, false);
    default: return -1;
  }
}

}  // namespace zov
