// src/pop3/seams.h -- retrieval and decoder operations that other layers call.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Copies a line just read to the raw copy file while one is open (retrieve.cpp).
int WriteRawLine(ChannelRecord& ch, const char* line, int length);
// Closes the open e-mail file (retrieve.cpp).
void FinishEmailFile(ChannelRecord& ch);
// Closes an attachment file still open, writes its note line, records it (mimedecode.cpp).
int FinishAttachment(ChannelRecord& ch);
// Forgets every boundary of the decoder (mimedecode.cpp).
void ResetBoundaries(ChannelRecord& ch);
// The decoder's answer for the current line in ReplyBuffer: 1 = write it to the e-mail file.
int DecodeLine(ChannelRecord& ch);
// Quoted-printable line decoder (headerdecode.cpp).
int QpDecodeLine(const char* source, char* destination);
}  // namespace zov
