// src/driver/diskwriter.cpp -- the disk writer of the e-mail file.
#include "driver/diskwriter.h"

#include "frame/log.h"
#include "platform/platform.h"

namespace zov {

int WriteToDiskAll(std::int32_t file, const char* text, int length) {
  if (length <= 0) return 0;
  int result = os::Hooks().fileWrite(file, text, length);
  // A write that stored fewer bytes than asked (a full disk) has lost data: it is a failure.
  if (file != 0 && result >= 0 && result < length) result = -1;
  if (result < 0) {
    const std::int32_t log = LastLogHandleValue();
    if (log != 0) {
      char note[1024];
      const int n = FormatText(note, "WriteToDisk(%d) error %d\r\n", static_cast<int>(file), result);
      os::Hooks().fileWrite(log, note, n);
    }
  }
  return result;
}

// A text that begins with "+OK" is a server status line and is not written (answer 0).
int WriteToDisk(std::int32_t file, const char* text, int length) {
  if (length >= 3 && text[0] == '+' && text[1] == 'O' && text[2] == 'K') return 0;
  return WriteToDiskAll(file, text, length);
}

}  // namespace zov
