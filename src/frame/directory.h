// src/frame/directory.h -- the check that a directory can take the files written into it.
#pragma once

namespace zov {
struct ChannelRecord;

// 1 when a file can be created in the directory; else 0 with FailedPath set.
int CheckDirectory(ChannelRecord& ch, const char* directory);
}  // namespace zov
