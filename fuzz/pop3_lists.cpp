// fuzz/pop3_lists.cpp -- the multi-line POP3 readers: the TOP answer (ZovGetEmailLines,
// state 314) and the UIDL answer for one message or the whole list (ZovGetEmailUID, state
// 321): dot-unstuffing at line starts, the "." end line, lines longer than the read buffer,
// answers that end early, and the host's buffer of any allowed size.
//
// Input: byte 0 as in fuzz_support.h; byte 1 chooses the query (bit 0: TOP or UIDL, bit 1:
// UIDL of one message or of all, TOP into the host's buffer or the channel's text block);
// byte 2 gives the size of the host's buffer (120 + 0..255 bytes: below 128 the query is refused, allocated exactly so that
// ASan sees every byte past it); the rest is the server's bytes.
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"
#include "net/vsocket.h"

namespace {
zov::ChannelRecord* gCh = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zovfuzz::AttachQuietly(1);
  if (zov::CheckChannel(0, &gCh) != 0) zovfuzz::Fail("no channel 0");
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t query = data[1];
  const int bufferSize = 120 + data[2];
  static std::vector<std::uint8_t> server;
  server.assign(data, data + size);
  server.erase(server.begin() + 1, server.begin() + 3);
  zovfuzz::SetInput(server.data(), server.size());

  zov::ChannelRecord& ch = *gCh;
  const int vs = zov::SockCreate();
  zovfuzz::Check(vs >= 0, "no vSocket");
  zovfuzz::Check(zov::SockConnect(vs, "127.0.0.1", 110) == zov::VS_OK, "connect failed");
  ch.Socket = vs;
  ch.ChannelMode = 'P';
  ch.SourceMode = 0;

  // Exactly bufferSize bytes on the heap: any write past them is an overflow for ASan.
  char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(bufferSize)));
  std::memset(buffer, 'x', static_cast<std::size_t>(bufferSize));
  std::int32_t rc = 0;
  if ((query & 1) == 0) {
    const int lines = (query >> 2) & 15;
    if ((query & 2) == 0) {
      rc = ZovGetEmailLines(0, 1, lines, buffer, bufferSize);
      if (rc >= 0) zovfuzz::Check(rc <= bufferSize, "TOP answered more than the buffer holds");
    } else {
      char star[2] = {'*', '\0'};
      rc = ZovGetEmailLines(0, 1, lines, star, bufferSize);
      if (rc >= 0) {
        char text[64];
        zovfuzz::Check(rc <= bufferSize, "TOP into the text block answered more than asked");
        ZovDebug(0, ZOV_DEBUG_TEXT_BLOCK, text, sizeof text - 1);  // size + 1 bytes of room
        zovfuzz::CheckTerminated(text, sizeof text, "text block copy");
      }
    }
  } else {
    const int message = (query & 2) == 0 ? 1 + (query >> 2) : -1;
    rc = ZovGetEmailUID(0, message, buffer, bufferSize);
    if (rc >= 0) {
      zovfuzz::Check(rc < bufferSize, "UIDL answered more than the buffer holds");
      zovfuzz::CheckTerminated(buffer, static_cast<std::size_t>(bufferSize), "UIDL buffer");
    }
  }
  std::free(buffer);
  zovfuzz::CheckTerminated(ch.LastReply, sizeof ch.LastReply, "LastReply");
  ch.UserBuffer = nullptr;
  ch.UserBufferSize = 0;
  ch.UserBufferUsed = 0;
  zov::SockClose(vs);
  ch.Socket = -1;
  ch.NextState = 0;
  return 0;
}
