// src/frame/directory.cpp -- the directory check made before a retrieval writes into a
// directory: a test file is created there and removed again.
//
// The test file is created exclusively, so a file of that name that someone else left in the
// directory is never truncated or removed; another name is tried instead.
#include "frame/directory.h"

#include <cstring>

#include "codec/text.h"
#include "frame/channel.h"
#include "platform/platform.h"

namespace zov {

namespace {
constexpr int kDirectoryRoom = 256;  // longest directory the e-mail and attachment fields hold
constexpr char kTestNames[][11] = {"$$$$$$.TMP", "$$$$$0.TMP", "$$$$$1.TMP", "$$$$$2.TMP",
                                   "$$$$$3.TMP", "$$$$$4.TMP", "$$$$$5.TMP", "$$$$$6.TMP",
                                   "$$$$$7.TMP", "$$$$$8.TMP", "$$$$$9.TMP"};

int Refuse(ChannelRecord& ch, const char* directory) {
  CopyText(ch.FailedPath, directory, static_cast<int>(sizeof ch.FailedPath) - 1);
  return 0;
}
}  // namespace

int CheckDirectory(ChannelRecord& ch, const char* directory) {
  if (directory == nullptr) return Refuse(ch, "");
  const std::size_t length = strnlen(directory, kDirectoryRoom + 1);
  // Empty, or too long to be stored whole: a directory is never silently cut.
  if (length == 0 || length > kDirectoryRoom) return Refuse(ch, directory);

  char path[kDirectoryRoom + 1 + sizeof kTestNames[0]];
  std::memcpy(path, directory, length);
  std::size_t used = length;
  if (directory[length - 1] != '/' && directory[length - 1] != '\\') path[used++] = os::kPathSeparator;

  for (const char* name : kTestNames) {
    std::memcpy(path + used, name, sizeof kTestNames[0]);
    const int file = os::Hooks().fileCreateHidden(path);
    if (file > 0) {
      os::Hooks().fileClose(file);
      os::Hooks().fileDelete(path);
      ch.FailedPath[0] = '\0';
      return 1;
    }
  }
  return Refuse(ch, directory);
}

}  // namespace zov
