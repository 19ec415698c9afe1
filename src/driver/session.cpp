// src/driver/session.cpp -- helpers that the SMTP and POP3 sessions share: the banner lines
// written before connecting, and the character test of server names.
#include <cstdint>

#include "driver/driver.h"
#include "frame/channel.h"
#include "frame/info.h"
#include "frame/log.h"
#include "net/vsocket.h"

namespace zov {

// Without a log the version queries are skipped too, since their results go nowhere else.
void WriteBanner(ChannelRecord& ch) {
  if (ch.LogHandle == 0) return;
  const int vs = SockQuery(ch.Socket, VS_GET_VERSION);
  const int vsBuild = SockQuery(ch.Socket, VS_GET_BUILD);
  // The version is packed as eight bits and two times four bits, so 0x123 prints as 1.2.3 and the
  // last two fields stop at 15. The build number is cut to its low 16 bits.
  LogFormat(ch, " VS Win32 Version %d.%d.%d Build %d\r\n", (vs >> 8) & 255, (vs >> 4) & 15,
            vs & 15, static_cast<int>(static_cast<std::uint16_t>(vsBuild)));
  const std::int32_t lib = LibraryVersion();
  const std::int32_t libBuild = LibraryBuild();
  // LibraryVersion is unpacked with the same shifts as the vSocket version.
  LogFormat(ch, "OVN Win32 Version %d.%d.%d Build %d\r\n", static_cast<int>((lib >> 8) & 255),
            static_cast<int>((lib >> 4) & 15), static_cast<int>(lib & 15),
            static_cast<int>(static_cast<std::uint16_t>(libBuild)));
  LogFormat(ch, "%s\r\n", kNameText);
}

// An empty text passes, because the loop finds nothing to refuse; null does not.
int IsServerName(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, bytes from 128 up would compare as negative numbers, hence the cast.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '<' || c == '>' || c == '@') return 0;
    // Bytes 192 to 255 pass, while 128 to 191 are refused together with the control characters.
    if (c < 32 || c == 127 || (c >= 128 && c <= 191)) return 0;
  }
  return 1;
}

}  // namespace zov
