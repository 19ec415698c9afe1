// fuzz/mime_decode.cpp -- the incoming-message decoder on a whole message: source mode
// (ZovPop3Source, the input read from memory) and ZovGetEmailFile into a private temporary
// directory, with the decoder's switches chosen by the input.
//
// Input: byte 0 as in fuzz_support.h (piece size of the source reads), byte 1 holds the
// switches (decode mode, unnamed parts, numbered names, message/rfc822 kept, text
// attachments, marked text parts, omitted headers, raw copy); the rest is the message. Inputs
// of odd length also decode names and headers to UTF-8 (integer 3021).
// Checks beyond the sanitizers: every file the decoder creates lies inside its directory
// (names taken from the message never escape), the name lists stay terminated, every saved
// attachment that is still there is listed, and once the retrieval is over (or the channel's
// files are closed after a failure) no file is left open.
#include <filesystem>
#include <vector>

#include "driver/chanio.h"
#include "driver/driver.h"
#include "fuzz_support.h"

namespace {
zov::ChannelRecord* gCh = nullptr;
std::string gRoot;
std::string gAttach;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = zovfuzz::PrivateRoot("mime");
  gAttach = gRoot + "/att";
  std::filesystem::create_directories(gAttach);
  zovfuzz::gAllowedRoot = gRoot;
  zovfuzz::AttachQuietly(1);
  if (zov::CheckChannel(0, &gCh) != 0) zovfuzz::Fail("no channel 0");
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t sw = data[1];
  static std::vector<std::uint8_t> message;
  message.assign(data, data + size);
  message.erase(message.begin() + 1);
  zovfuzz::SetInput(message.data(), message.size());

  ZovIntegerParam(0, ZOV_DECODE_MODE, (sw & 1) != 0 ? 1 : 0);
  ZovIntegerParam(0, ZOV_SAVE_UNNAMED, (sw >> 1) & 1);
  ZovIntegerParam(0, ZOV_NUMBER_NAMES, (sw >> 2) & 1);
  ZovIntegerParam(0, ZOV_KEEP_RFC822, (sw >> 3) & 1);
  ZovIntegerParam(0, ZOV_TEXT_ATTACHMENTS, (sw >> 4) & 1);
  ZovIntegerParam(0, ZOV_MARK_TEXT_PARTS, (sw >> 5) & 1);
  ZovIntegerParam(0, ZOV_OMIT_HEADERS, (sw >> 6) & 1);
  ZovIntegerParam(0, ZOV_RAW_LETTER, (sw & 0x80) != 0 ? 'R' : 0);
  ZovIntegerParam(0, ZOV_UTF8_DECODE, static_cast<std::int32_t>(size & 1));

  zovfuzz::Check(ZovPop3Source(0, zovfuzz::kMemSourcePath) == 1, "source mode refused");
  const std::int32_t rc = ZovGetEmailFile(0, 1, "m.txt", gRoot.c_str(), gAttach.c_str());
  zov::ChannelRecord& ch = *gCh;
  if (rc < 0) zov::CloseChannelFiles(ch);
  zovfuzz::Check(zovfuzz::gOpenCreated.empty(), "file left open after the retrieval, result",
                 std::to_string(rc));
  zovfuzz::CheckTerminated(ch.AttachNameList, sizeof ch.AttachNameList, "AttachNameList");
  zovfuzz::CheckTerminated(ch.ContentTypeList, sizeof ch.ContentTypeList, "ContentTypeList");
  zovfuzz::CheckTerminated(ch.ContentIdList, sizeof ch.ContentIdList, "ContentIdList");
  zovfuzz::CheckTerminated(ch.AttachPath, sizeof ch.AttachPath, "AttachPath");
  zovfuzz::CheckTerminated(ch.PartFileName, sizeof ch.PartFileName, "PartFileName");
  // Every attachment file the decoder created is reported in the name list (while the list
  // still has room for another name), so the host learns of everything it saved.
  if (rc >= 0 && std::strlen(ch.AttachNameList) + 300 < sizeof ch.AttachNameList) {
    const std::string prefix = gAttach + "/";
    for (const std::string& path : zovfuzz::gCreatedPaths) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string name = path.substr(prefix.size());
      if (name.rfind("$$$$$", 0) == 0) continue;  // the directory check's test file
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;  // replaced by a later name of its part
      zovfuzz::Check(std::strstr(ch.AttachNameList, name.c_str()) != nullptr,
                     "attachment saved but not listed:", name);
    }
  }
  char names[1100];
  ZovDebug(0, ZOV_DEBUG_ATTACH_NAMES, names, sizeof names - 1);  // size + 1 bytes of room
  zovfuzz::CheckTerminated(names, sizeof names, "attachment names copy");
  zov::ChannelDetachSource(ch);
  ch.SourceMode = 0;
  zovfuzz::CleanCreated();
  return 0;
}
