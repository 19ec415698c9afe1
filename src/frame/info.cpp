// src/frame/info.cpp -- the two query exports: texts the library holds (Debug) and numbers it
// counts (Statistics), the memory check and the dump of the attachment parameter sets.
#include "frame/info.h"

#include "codec/text.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/dateline.h"
#include "frame/hooks.h"
#include "frame/paramsets.h"
#include "frame/registry.h"
#include "net/socktls.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov {

namespace {

// Offsets into the version tag, counting the '$' as 0; four hex digits are parsed from each. They
// must move along with any change to the tag's layout.
constexpr int kVersionAt = 5;  // "$VER 040A BLD 0005 ..."
constexpr int kBuildAt = 14;

// Passes on the smaller of the caller's size and the source's limit, never below 0: size 40 with
// max 256 gives 40, size 300 gives 256, size -1 gives 0.
std::int32_t CopyOut(char* buffer, std::int32_t size, const char* text, int max) {
  const int n = size < max ? size : max;
  return CopyText(buffer, text, n < 0 ? 0 : n);
}

void ShowParamSet(const ParamSet& set) {
  char text[1024];
  FormatParamSetDump(set, text, sizeof text);
  os::Hooks().messageBox("Info", text);
}

}  // namespace

std::int32_t LibraryVersion() { return static_cast<std::int32_t>(ParseHex(kVersionTag + kVersionAt, 4)); }
std::int32_t LibraryBuild() { return static_cast<std::int32_t>(ParseHex(kVersionTag + kBuildAt, 4)); }

std::int32_t Debug(std::int32_t channel, std::int32_t type, char* buffer, std::int32_t size) {
  if (channel == -2) {
    CheckAllMemory("ZovDebug");
    return 0;
  }
  if (buffer == nullptr) return 0;
  buffer[0] = '\0';
  ChannelRecord* rec = nullptr;
  if (const int r = CheckChannel(channel, &rec); r != 0) return r;
  ChannelRecord& ch = *rec;
  constexpr int kAny = 1 << 30;
  switch (type) {
    case -12:
      DateLine(ch.LineBuffer);
      CopyOut(buffer, size, ch.LineBuffer, kAny);
      return 0;
    case 21: return CopyOut(buffer, size, kNameText, kAny);
    case 23: {
      const int n = CopyOut(buffer, size, ch.LastReply, 256);
      // The line end stays in the buffer but is not counted.
      return (n > 2 && buffer[n - 2] == '\r') ? n - 2 : n;
    }
    case 25: return SockRemoteAddress(ch.Socket, buffer, size);
    case 28: return SockLocalAddress(ch.Socket, buffer, size);
    case 29: return CopyOut(buffer, size, ch.AttachNameList, static_cast<int>(sizeof ch.AttachNameList) - 1);
    case 30: return CopyOut(buffer, size, ch.LastRecipient, static_cast<int>(sizeof ch.LastRecipient) - 1);
    case 31: return CopyOut(buffer, size, ch.AuthMechanisms, static_cast<int>(sizeof ch.AuthMechanisms) - 1);
    case 32: return CopyOut(buffer, size, ch.ContentTypeList, static_cast<int>(sizeof ch.ContentTypeList) - 1);
    case 33: return CopyOut(buffer, size, ch.ContentIdList, static_cast<int>(sizeof ch.ContentIdList) - 1);
    case 3001: {
      // The session's "<version> <cipher>", cut to the buffer like every text here.
      char text[160];
      SockTlsDescribe(ch.Socket, text, static_cast<int>(sizeof text));
      return CopyOut(buffer, size, text, kAny);
    }
    case 40: {
      const std::uint16_t slot = SlotOf(channel, 10);
      const char* block = MemoryPointer(slot);
      if (block == nullptr) return -47;
      return CopyOut(buffer, size, block, MemorySize(slot));
    }
    default:
      CopyOut(buffer, size, "?", 1);
      return 0;
  }
}

std::int32_t Statistics(std::int32_t channel, std::int32_t type) {
  if (type == 1001) return BlockCountValue();
  ChannelRecord* rec = nullptr;
  if (const int r = CheckChannel(channel, &rec); r != 0) return r;
  ChannelRecord& ch = *rec;
  switch (type) {
    case 2: return ch.StepCount;
    case 3: return ch.ReplyCode;
    case 4: return ch.SockCode;
    case 10: return static_cast<std::int32_t>(ch.BytesReceived);
    case 11: return static_cast<std::int32_t>(ch.BytesDecoded);
    case 12: return static_cast<std::int32_t>(ch.BytesReceived + ch.BytesDecoded);
    case 13: return static_cast<std::int32_t>(ch.BytesWritten);
    case 14: return static_cast<std::int32_t>(ch.BytesEncoded);
    case 15: return static_cast<std::int32_t>(ch.BytesWritten + ch.BytesEncoded);
    case 16: return LibraryVersion();
    case 17: return static_cast<std::int32_t>(ch.MessageCount);
    case 18: return static_cast<std::int32_t>(ch.MessageSize);
    case 19: return ch.UserBufferUsed;
    case 20:
      // A channel without a connection answers VS_BAD_SLOT here, which counts as an exception.
      if (FrameLayerHooks().channelPoll(ch, VS_EXCEPTION) != 0) return -36;
      return FrameLayerHooks().channelPoll(ch, VS_WRITABLE);
    case 22: return ch.AttachmentsSaved;
    case 24: return ch.VerifyResult;
    case 26: return LibraryBuild();
    case 27: return ch.Socket;
    case 30: return ch.AcceptedCount;
    case 3001: return SockTlsState(ch.Socket);
    case 1000:
      ShowParamSet(ContentTypeSet);
      ShowParamSet(EncodingSet);
      ShowParamSet(DispositionSet);
      ShowParamSet(ExtraLineSet);
      return 1000;
    default: return -1;
  }
}

}  // namespace zov
