// src/pop3/retrieve.h -- retrieval helpers shared by the POP3 session states and the
// driver: the raw copy of a message, and where the line just read began.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Creates the raw copy next to the e-mail file (RawLetter + file name). Answers the handle,
// or -1 when no raw copy is wanted or it cannot be created (the retrieval goes on without).
int CreateRawFile(ChannelRecord& ch);
// Closes the raw copy if one is open (RawFile = 0). ZovClose, ZovAbort and ZovRelease call
// it so that no raw copy outlives its channel's session.
void CloseRawFile(ChannelRecord& ch);

// Lines longer than the read buffer arrive in pieces. Every read of the channel passes the
// raw writer, which notes whether the piece just read began a line (the piece before it
// ended with LF); dot-unstuffing and the end test of a transfer apply only then.
// StartLineTracking marks the next piece as the start of a line (a transfer begins).
void StartLineTracking(ChannelRecord& ch);
bool PieceStartsLine(const ChannelRecord& ch);
bool PieceEndsLine(const ChannelRecord& ch);

// The status line of a RETR answer is the first line of the transfer; it is left out of
// the e-mail file and of the raw copy, while every message line is kept.
void ExpectStatusLine(ChannelRecord& ch, bool expected);
// 1 when the piece just read is that status line (begins "+OK" and is the first line).
// Consumes the expectation either way.
bool TakeStatusLine(ChannelRecord& ch, const char* line, int length);
}  // namespace zov
