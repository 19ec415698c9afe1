// src/frame/errors.cpp -- the error table, the error text export and the common failure exit.
//
// Two texts of the table end in a writable slot naming the last file that could not be opened
// or created, on any channel. The slots are written and read under a short spin lock, and the
// table hands out a per-thread copy of those two texts, so a reader never sees a name half
// written by another thread.
#include "frame/errors.h"

#include <atomic>
#include <cstring>

#include "frame/spinlock.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "platform/platform.h"

namespace zov {

namespace {

// Text is null in three rows: -35 and -67, whose texts are assembled at lookup, and the end mark.
// Code that walks the table must deal with those rows before it uses Text.
struct ErrorEntry {
  std::int32_t Code;
  const char* Text;
};

constexpr char kOpenPrefix[] = "Cannot open file ";
constexpr char kCreatePrefix[] = "Cannot create file ";
constexpr int kNameSlot = 50;
// Must stay the code of the last row. Asking for 999 itself finds no text, because the search
// tests for the end mark before it compares codes.
constexpr std::int32_t kTableEnd = 999;

// Searched from the start until the code 999. -35 and -67 are built from their slots.
constexpr ErrorEntry kErrorTable[] = {
    {0, "Cannot comply"},
    {-1, "vSock has been closed."},
    {-7, "Invalid socket."},
    {-8, "vSock timed out."},
    {-9, "No available sockaddr structures."},
    {-12, "No host name."},
    {-18, "Cannot create socket."},
    {-31, "Response buffer has overflowed."},
    {-32, "Bad character in email address."},
    {-34, "Cannot access DLL"},
    {-35, nullptr},
    {-36, "Error attempting to connect."},
    {-37, "EMPTY email address."},
    {-38, "Required 'From:' argument is NULL."},
    {-39, "Missing '@' character in email address."},
    {-40, "Missing FROM email address."},
    {-41, "Missing '<' delimiter in email address."},
    {-43, "Missing '>' terminating email address."},
    {-44, "Not connected to server"},
    {-45, "Must have at least one recipient."},
    {-46, "Cannot find SMTP/POP3 server."},
    {-47, "Unexpected NULL pointer."},
    {-49, "SMTP returned error."},
    {-50, "SMTP/POP3 server not specified."},
    {-51, "vSock read error."},
    {-52, "vSock write error."},
    {-53, "Too many '@' symbols in email address."},
    {-55, "Cannot allocate memory."},
    {-56, "Illegal chars in server name."},
    {-57, "APOP timestamp missing."},
    {-58, "SMTP function ONLY."},
    {-59, "POP3 function ONLY."},
    {-60, "Parameter is obsolete."},
    {-61, "USER name not specified."},
    {-62, "PASSWORD not specified."},
    {-63, "POP3 returned error."},
    {-64, "No such message number."},
    {-65, "Missing filename."},
    {-66, "Missing email path."},
    {-67, nullptr},
    {-68, "Buffer is NULL."},
    {-69, "Buffer size < 128."},
    {-70, "Missing path for attachments."},
    {-71, "Must call ZovAttach first."},
    {-72, "Already attached."},
    {-73, "Channel out of range."},
    {-75, "No such file."},
    {-76, "Filename only - path not allowed."},
    {-77, "No such path."},
    {-120, "Server does not offer TLS."},
    {-121, "Server refused to start TLS."},
    {-122, "TLS handshake failed."},
    {-123, "Server certificate is not trusted."},
    {-124, "Server certificate does not match the server name."},
    {-125, "Server sent data ahead of the TLS handshake."},
    {-126, "TLS is not available."},
    {-127, "No usable authentication mechanism."},
    {-128, "Server did not prove that it knows the password."},
    {-129, "Server cannot take international addresses."},
    {-130, "Text is not valid UTF-8."},
    {-10004, "Interrupted system call."},
    {-10009, "Bad file number."},
    {-10013, "Access denied."},
    {-10014, "Bad address."},
    {-10022, "Invalid argument."},
    {-10024, "Too many open files."},
    {-10035, "Would block socket in non-blocking mode."},
    {-10036, "Blocking call already in progress."},
    {-10037, "Operation already completed."},
    {-10038, "Not a valid socket"},
    {-10039, "Destination address required."},
    {-10040, "Message too big for buffer."},
    {-10041, "Protocol mismatch."},
    {-10042, "Protocol option invalid."},
    {-10043, "Protocol not supported."},
    {-10044, "vSock type not supported."},
    {-10045, "vSock operation not supported."},
    {-10047, "vSock address family not supported."},
    {-10048, "vSock address already in use."},
    {-10049, "vSock address not available."},
    {-10050, "Network error."},
    {-10051, "Cannot reach network."},
    {-10052, "Connection dropped."},
    {-10053, "Connection timed-out or aborted."},
    {-10054, "Connection reset by remote host."},
    {-10055, "Out of buffer space."},
    {-10056, "vSock already connected."},
    {-10057, "vSock not connected."},
    {-10058, "vSock functionality shut down."},
    {-10060, "Timed-out attempting to connect."},
    {-10061, "Connection refused by remote host."},
    {-10064, "Host is down"},
    {-10065, "No route to host"},
    {-10091, "Network not yet ready."},
    {-10092, "WINSOCK doesn't support requested version."},
    {-10093, "vSocks not initialized. Call WSAStartup."},
    {-11001, "Host does not exist."},
    {-11002, "Host not found. Try again."},
    {-11003, "Non-recoverable error has occurred."},
    {-11004, "No data is available."},
    {kTableEnd, nullptr},
};

// The two file-name slots: 50 'X' when the library is loaded.
struct NameSlot {
  // 51 bytes: up to 50 characters and a terminator. Readers copy the whole array, so a terminator
  // has to be somewhere inside it at all times.
  char Text[kNameSlot + 1];
};
// Being constexpr, it lets both slots be filled before any run-time initialisation, so a lookup
// that comes before the first failed open still finds a terminated text.
constexpr NameSlot InitialSlot() {
  NameSlot s{};
  for (int i = 0; i < kNameSlot; ++i) s.Text[i] = 'X';
  s.Text[kNameSlot] = '\0';
  return s;
}
NameSlot OpenFailName = InitialSlot();
NameSlot CreateFailName = InitialSlot();
// One lock serves both slots. It is held just for the length of a short copy, never while calling
// out of this file.
std::atomic_flag SlotLock = ATOMIC_FLAG_INIT;


// Stores a name cut to the slot. "@list.txt" is kept as "list.txt"; of a 60-character name the
// loop copies the first 50, stops with i = 50 and puts the terminator into the last byte.
void WriteSlot(NameSlot& slot, const char* name) {
  // Null has to become an empty text first, since the next line reads name[0].
  if (name == nullptr) name = "";
  if (name[0] == '@') ++name;
  SpinGuard guard(SlotLock);
  int i = 0;
  for (; i < kNameSlot && name[i] != '\0'; ++i) slot.Text[i] = name[i];
  slot.Text[i] = '\0';
}

// prefix + slot into out (room for both); answers out.
const char* SlotText(char* out, const char* prefix, const NameSlot& slot) {
  // The prefix goes in without its terminator, so that the name follows directly: 17 characters
  // for -35, 19 for -67.
  const std::size_t n = std::strlen(prefix);
  std::memcpy(out, prefix, n);
  SpinGuard guard(SlotLock);
  // Copies all 51 bytes instead of measuring the name, which keeps the time under the lock
  // constant. Bytes left behind the terminator by an earlier, longer name do no harm.
  std::memcpy(out + n, slot.Text, sizeof slot.Text);
  return out;
}

// Appends text after *used characters while there is room (size counts the terminator).
void AppendWithin(char* buffer, std::int32_t size, std::int32_t* used, const char* text, int max) {
  // Leaves the terminator to the caller, for which the size - 1 limit keeps one byte free. max
  // bounds the reading side, for a source array that might hold no terminator.
  for (int i = 0; i < max && text[i] != '\0' && *used < size - 1; ++i) buffer[(*used)++] = text[i];
}

}  // namespace

// Linear search, first match wins. For -35 and -67 the answer points into a buffer of the calling
// thread, so it lasts until that thread looks up either code again; the other texts are constants.
const char* ErrorTableText(std::int32_t code) {
  for (const ErrorEntry& e : kErrorTable) {
    if (e.Code == kTableEnd) return nullptr;
    if (e.Code != code) continue;
    // Sized for the longer prefix: 19 characters and a 51-byte slot need 70 bytes, and the array
    // has 71. A longer prefix for either code must be reflected here.
    thread_local char slotCopy[sizeof kCreatePrefix + kNameSlot + 1];
    if (code == -35) return SlotText(slotCopy, kOpenPrefix, OpenFailName);
    if (code == -67) return SlotText(slotCopy, kCreatePrefix, CreateFailName);
    return e.Text;
  }
  return nullptr;
}

void SetOpenFailName(const char* name) { WriteSlot(OpenFailName, name); }
void SetCreateFailName(const char* name) { WriteSlot(CreateFailName, name); }

// Builds the table text plus, for some codes, a detail from the record, and answers the length
// without the terminator. Text that does not fit is cut: -8 with size 10 gives "vSock tim" and
// answers 9. A code missing from the table gives an empty text and 0.
std::int32_t ErrorTextFor(ChannelRecord& ch, std::int32_t code, char* buffer, std::int32_t size) {
  if (buffer == nullptr || size < 1) return 0;
  std::int32_t used = 0;
  const char* text = ErrorTableText(code);
  if (text != nullptr) {
    AppendWithin(buffer, size, &used, text, 1 << 30);
    const char* extra = nullptr;
    int extraRoom = 0;
    // For these codes the table text is general, so what the channel's reply buffer holds at this
    // moment is added. It must be read before another reply overwrites it.
    if (code == -36 || code == -49 || code == -63) {
      extra = ch.ReplyBuffer;
      extraRoom = static_cast<int>(sizeof ch.ReplyBuffer);
    } else if (code == -75 || code == -77) {
      extra = ch.FailedPath;
      extraRoom = static_cast<int>(sizeof ch.FailedPath);
    }
    // Needs room for the blank and the terminator. With just one free character left the blank
    // takes it and nothing of the detail follows; an empty detail also leaves the blank at the
    // end.
    if (extra != nullptr && used < size - 1) {
      buffer[used++] = ' ';
      AppendWithin(buffer, size, &used, extra, extraRoom);
    }
  }
  buffer[used] = '\0';
  return used;
}

// The channel is checked before anything else, so even a fixed text cannot be fetched until the
// library is attached. A null buffer answers 0 when size is below 1, otherwise -47.
std::int32_t ErrorText(std::int32_t channel, std::int32_t code, char* buffer, std::int32_t size) {
  ChannelRecord* ch = nullptr;
  if (const int r = CheckChannel(channel, &ch); r != 0) return r;
  if (buffer == nullptr) return size < 1 ? 0 : -47;
  return ErrorTextFor(*ch, code, buffer, size);
}

// With libCode 0 or above this merely logs and yields, leaving states and SockCode untouched. A
// step failing with -8 in state 12 ends with PrevState 12, ThisState -1 and NextState 0.
std::int32_t FailureExit(ChannelRecord& ch, std::int32_t sockCode, std::int32_t libCode) {
  if (ch.LogHandle != 0) {
    // Logged before the states change below, so the line shows where the step failed. LogFormat
    // works in LineBuffer, which leaves ReplyBuffer intact for the texts that follow.
    LogFormat(ch, "ERROR(%ld): SockCode=%d LyxCode=%d PrevState=%d ThisState=%d NextState=%d\r\n",
              static_cast<long>(os::TickMs()), sockCode, libCode, ch.PrevState, ch.ThisState, ch.NextState);
    // Limits each logged text to 255 characters, so a long server reply is cut in the log.
    char text[256];
    if (libCode < 0) {
      ErrorTextFor(ch, libCode, text, sizeof text);
      WriteLogText(ch, text);
    }
    if (sockCode < 0) {
      ErrorTextFor(ch, sockCode, text, sizeof text);
      WriteLogText(ch, text);
    }
  }
  if (libCode < 0) {
    ch.NextState = 0;
    // Must come before ThisState is overwritten, or the failing state would be lost.
    ch.PrevState = ch.ThisState;
    ch.ThisState = -1;
    ch.SockCode = sockCode;
  }
  os::Yield();
  return libCode;
}

}  // namespace zov
