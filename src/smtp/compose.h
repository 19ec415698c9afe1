// src/smtp/compose.h -- pieces of the message composition shared with the attachment parts.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Opens path (cut at its first CR or LF) for reading into AttachFile, closing a file still
// open there first. Answers the handle, or the platform's failure (AttachFile stays 0).
std::int32_t OpenInputFile(const char* path, ChannelRecord& ch);
// The same for the alternative-text file named by AltText after its first character.
std::int32_t OpenAltFile(ChannelRecord& ch);

// Sends SendBuffer (length bytes, already terminated) inside the DATA phase: every "." that
// begins a line, the first one included, gets another "." in front. asLine adds CR LF
// (ChannelSendLine), otherwise the text goes as it is (ChannelSendText). A failed send ends
// the exchange with -52; answers 0 or that result.
std::int32_t SendDataText(ChannelRecord& ch, int length, bool asLine);
// Formats into SendBuffer and sends it with SendDataText.
std::int32_t SendDataFormat(ChannelRecord& ch, bool asLine, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}  // namespace zov
