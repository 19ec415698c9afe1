// src/smtp/seams.h -- composition operations that other layers call.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Writes the Date header line for the present moment, without line end, into out
// (at least 64 bytes). Used by the composition and by ZovDebug type -12 (dateline.cpp).
int DateLine(char* out);
// The disk writer of the e-mail file: a text that begins with "+OK" is not written (0);
// otherwise the bytes are written and the result of the write answered (compose.cpp).
int WriteToDisk(std::int32_t file, const char* text, int length);
// Closes the open message/attachment input file and the alternative-text file (compose.cpp).
void CloseInputFile(ChannelRecord& ch);
void CloseAltFile(ChannelRecord& ch);
}  // namespace zov
