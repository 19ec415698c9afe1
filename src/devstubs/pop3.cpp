// Stand-ins for the incoming MIME decoder and the quoted-printable line decoder, so that the
// retrieval links before they exist: every line passes, quoted-printable text is copied.
#include <cstring>

#include "frame/channel.h"
#include "pop3/seams.h"

namespace zov {
__attribute__((weak)) int DecodeLine(ChannelRecord&) { return 1; }
__attribute__((weak)) int QpDecodeLine(const char* source, char* destination) {
  const std::size_t n = std::strlen(source);
  std::memcpy(destination, source, n + 1);
  return static_cast<int>(n);
}
}  // namespace zov
