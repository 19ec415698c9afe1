// fuzz/smtp_reply.cpp -- the SMTP reply reader (zov::ReadSmtpReply) on whatever a server
// may send: multi-line replies, codes of every size, lines in pieces, endless replies that
// overflow the reply room, a peer that closes or falls silent in the middle.
//
// Input: byte 0 picks the piece size and the close-at-end mode (fuzz_support.h), the rest is
// the server's bytes. Beyond the sanitizers the target checks the reader's promises: a
// known result, a success only with a code below 400, terminated texts, and no byte written
// past the reply room of ReplyBuffer (the rest of the buffer is poisoned while it runs).
#include "driver/driver.h"
#include "fuzz_support.h"
#include "net/vsocket.h"

namespace {
zov::ChannelRecord* gCh = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zovfuzz::AttachQuietly(1);
  if (zov::CheckChannel(0, &gCh) != 0) zovfuzz::Fail("no channel 0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zovfuzz::SetInput(data, size);
  zov::ChannelRecord& ch = *gCh;
  const int vs = zov::SockCreate();
  zovfuzz::Check(vs >= 0, "no vSocket");
  zovfuzz::Check(zov::SockConnect(vs, "127.0.0.1", 25) == zov::VS_OK, "connect failed");
  ch.Socket = vs;
  ch.ReplyCode = -12345;

  char* beyond = ch.ReplyBuffer + zov::kReplyRoom;
  const std::size_t beyondSize = sizeof ch.ReplyBuffer - zov::kReplyRoom;
  ZOV_FUZZ_POISON(beyond, beyondSize);
  const std::int32_t rc = zov::ReadSmtpReply(ch);
  ZOV_FUZZ_UNPOISON(beyond, beyondSize);

  const bool known = rc == 0 || rc == ZOV_SOCK_CLOSED || rc == ZOV_SOCK_TIMEOUT ||
                     rc == ZOV_RESPONSE_OVERFLOW || rc == ZOV_SMTP_ERROR;
  zovfuzz::Check(known, "unexpected result", std::to_string(rc));
  if (rc == 0) {
    zovfuzz::Check(ch.ReplyCode < 400, "success with an error code", std::to_string(ch.ReplyCode));
    zovfuzz::Check(size > 1, "success without any input");
  }
  if (rc == ZOV_SMTP_ERROR) zovfuzz::Check(ch.ReplyCode >= 400, "-49 without an error code");
  zovfuzz::CheckTerminated(ch.LastReply, sizeof ch.LastReply, "LastReply");
  zov::SockClose(vs);
  ch.Socket = -1;
  return 0;
}
