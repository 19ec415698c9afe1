// src/frame/dateline.h -- the Date header line of the present moment.
#pragma once

namespace zov {
// Writes the Date header line for the present moment, without line end, into out
// (at least 64 bytes). Used by the composition and by ZovDebug type -12.
int DateLine(char* out);
}  // namespace zov
