// fuzz/header_decode.cpp -- header decoding line by line: zov::DecodeLine in the header
// states of the decoder (unfolding with look-ahead, encoded words, Content-Type and boundary
// parameters, names), then the quoted-printable line decoder and the encoded-word helpers on
// every line, as retrieval state 312 uses them.
//
// Input: byte 0 as in fuzz_support.h; the rest is a header block (read through source mode
// from memory, so joins can pull continuation lines). The loop stops when the headers end.
#include <filesystem>
#include <vector>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "fuzz_support.h"
#include "net/vsocket.h"
#include "pop3/headerdecode.h"
#include "pop3/retrieve.h"
#include "pop3/seams.h"

namespace {
zov::ChannelRecord* gCh = nullptr;
std::string gRoot;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = zovfuzz::PrivateRoot("head");
  zovfuzz::gAllowedRoot = gRoot;
  zovfuzz::AttachQuietly(1);
  if (zov::CheckChannel(0, &gCh) != 0) zovfuzz::Fail("no channel 0");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zovfuzz::SetInput(data, size);
  zov::ChannelRecord& ch = *gCh;
  ch.ChannelMode = 'P';
  zovfuzz::Check(zov::ChannelAttachSource(ch, zovfuzz::kMemSourcePath) == zov::VS_OK,
                 "source refused");
  zov::CopyText(ch.EmailDir, gRoot.c_str(), 256);
  zov::CopyText(ch.AttachDir, gRoot.c_str(), 256);
  zov::CopyText(ch.EmailFileName, "m.txt", 256);
  ch.EmailFile = 0;  // writes to handle 0 do nothing
  ch.DecodeState = 2;
  ch.HeadersDone = 0;
  ch.PartEncoding = 0;
  ch.Rfc822Part = 0;
  ch.Rfc822Pending = 0;
  ch.RFC822WriteFlag = 0;
  ch.AttachNameList[0] = ch.ContentTypeList[0] = ch.ContentIdList[0] = '\0';
  zov::ResetBoundaries(ch);
  zov::StartLineTracking(ch);

  for (int lines = 0; lines < 4096; ++lines) {
    const int n = zov::ChannelReadLine(ch, ch.ReplyBuffer, zov::kReplyRoom, 10, 40);
    if (n <= 0) break;
    zovfuzz::Check(n < zov::kReplyRoom, "read longer than its room");
    zov::DecodeLine(ch);
    zovfuzz::CheckTerminated(ch.ReplyBuffer, sizeof ch.ReplyBuffer, "ReplyBuffer after decoding");
    const int length = zov::TextLength(ch.ReplyBuffer);
    const int decoded = zov::QpDecodeLine(ch.ReplyBuffer, ch.LineBuffer);
    zovfuzz::Check(decoded >= 0 && decoded <= length, "QP decoding grew the line");
    zov::EncodedWordKind(ch.ReplyBuffer);
    if (ch.DecodeState != 2 && ch.DecodeState != 3 && ch.DecodeState != 5) break;
  }
  zovfuzz::CheckTerminated(ch.PartFileName, sizeof ch.PartFileName, "PartFileName");
  zovfuzz::CheckTerminated(ch.PartContentType, sizeof ch.PartContentType, "PartContentType");
  zovfuzz::CheckTerminated(ch.MainBoundary, sizeof ch.MainBoundary, "MainBoundary");
  zov::CloseChannelFiles(ch);
  zov::FinishAttachment(ch);
  zov::ChannelDetachSource(ch);
  ch.SourceMode = 0;
  zovfuzz::CleanCreated();
  return 0;
}
