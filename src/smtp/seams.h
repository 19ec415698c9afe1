// src/smtp/seams.h -- composition operations that other layers call.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Closes the open message/attachment input file and the alternative-text file (compose.cpp).
void CloseInputFile(ChannelRecord& ch);
void CloseAltFile(ChannelRecord& ch);
}  // namespace zov
