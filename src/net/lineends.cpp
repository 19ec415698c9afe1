// src/net/lineends.cpp -- bare LF line ends read as CR LF.
#include "net/lineends.h"

namespace zov {

int EndLineWithCrLf(char* buffer, int length, int size, bool* afterCr) {
  if (buffer == nullptr || length <= 0) return length;
  const bool bareLf = buffer[length - 1] == '\n' && (length >= 2 ? buffer[length - 2] != '\r' : !*afterCr);
  if (bareLf && length + 2 <= size) {
    buffer[length - 1] = '\r';
    buffer[length] = '\n';
    buffer[length + 1] = '\0';
    ++length;
  }
  *afterCr = buffer[length - 1] == '\r';
  return length;
}

}  // namespace zov
