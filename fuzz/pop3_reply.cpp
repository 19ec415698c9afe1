// fuzz/pop3_reply.cpp -- the POP3 status-line reader (zov::ReadPop3Reply) and the queries
// built on it: STAT (ZovGetEmailCount), LIST n (ZovGetEmailSize) and DELE (ZovDeleteEmail).
//
// Input: byte 0 as in fuzz_support.h, byte 1 chooses the entry (reader alone or one of the
// three queries), the rest is the server's bytes. Checks: known results, "+" answers only
// for success, terminated texts, nothing written past the reply room.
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
  if (size < 2) return 0;
  const std::uint8_t entry = data[1];
  // Byte 0 stays the mode byte; byte 1 is taken out of the server's bytes.
  static std::vector<std::uint8_t> buf;
  buf.assign(data, data + size);
  buf.erase(buf.begin() + 1);
  zovfuzz::SetInput(buf.data(), buf.size());

  zov::ChannelRecord& ch = *gCh;
  const int vs = zov::SockCreate();
  zovfuzz::Check(vs >= 0, "no vSocket");
  zovfuzz::Check(zov::SockConnect(vs, "127.0.0.1", 110) == zov::VS_OK, "connect failed");
  ch.Socket = vs;
  ch.ChannelMode = 'P';
  ch.SourceMode = 0;

  char* beyond = ch.ReplyBuffer + zov::kReplyRoom;
  const std::size_t beyondSize = sizeof ch.ReplyBuffer - zov::kReplyRoom;
  ZOV_FUZZ_POISON(beyond, beyondSize);
  std::int32_t rc = 0;
  switch (entry % 4) {
    case 0:
      rc = zov::ReadPop3Reply(ch);
      zovfuzz::Check(rc == 0 || rc == ZOV_SOCK_CLOSED || rc == ZOV_SOCK_TIMEOUT ||
                         rc == ZOV_POP3_ERROR,
                     "unexpected reader result", std::to_string(rc));
      if (rc == 0) zovfuzz::Check(ch.ReplyBuffer[0] == '+', "success without '+'");
      if (rc == ZOV_POP3_ERROR) zovfuzz::Check(ch.ReplyBuffer[0] != '+', "-63 for a '+' line");
      break;
    case 1:
      rc = ZovGetEmailCount(0);
      break;
    case 2:
      rc = ZovGetEmailSize(0, 1 + (entry >> 2));
      break;
    default:
      rc = ZovDeleteEmail(0, 1 + (entry >> 2));
      break;
  }
  ZOV_FUZZ_UNPOISON(beyond, beyondSize);
  (void)rc;
  zovfuzz::CheckTerminated(ch.LastReply, sizeof ch.LastReply, "LastReply");
  zov::SockClose(vs);
  ch.Socket = -1;
  ch.NextState = 0;
  return 0;
}
