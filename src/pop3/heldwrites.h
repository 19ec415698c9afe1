// src/pop3/heldwrites.h -- the writes of a retrieval's e-mail file and attachment files,
// gathered in a fixed buffer per channel and file so that a message costs a few large writes
// instead of one per line.
//
// Bytes are held only while ZovGetEmailFile drives the retrieval itself (automatic driving):
// it calls HoldWrites before and ReleaseWrites after that drive, so nothing is ever held
// while the host has control, and ZovClose, ZovAbort and ZovRelease always find the files
// complete. Everywhere else (a host driving step by step, tests calling the decoder
// directly) every write goes to the file at once, exactly as without this layer.
//
// Held bytes go out in one write when the buffer is full, before their file is closed
// (CloseAttachment, FinishEmailFile), when a retrieval ends (state 313) or fails, and when the
// drive ends. The retrieval's own lines (checked writes) and the decoder's writes (notes,
// inline text, attachment bytes: not checked) are never held together. A failure of that one
// write counts as the failure of the held write it stopped in, as if that write had been made
// alone: the disk writer logs it once; for checked writes it is answered by the next checked
// write or by TakeWriteFailure, the retrieval fails with the platform's result and nothing
// after that line is written; an unchecked write is lost and the writes after it go out one
// by one, each answered on its own. Only the moment differs: a failure shows when the bytes
// go out, at the latest in state 313.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

void HoldWrites(ChannelRecord& ch);     // start gathering (GetEmailFile, before its drive)
void ReleaseWrites(ChannelRecord& ch);  // write everything held and stop gathering

// A write to the e-mail file (ch.EmailFile) through the disk writer. checked: the caller
// fails the retrieval on a negative answer. Answers the length, or the platform's negative
// result (of this write, or of an earlier write of checked bytes that was still unreported).
int WriteEmailBytes(ChannelRecord& ch, const char* data, int length, bool checked);
// A write to the open attachment file (ch.AttachFile); its result is not checked.
void WriteAttachBytes(ChannelRecord& ch, const char* data, int length);

// Write the bytes held for the e-mail file / the attachment file now (before a close).
void FlushEmailBytes(ChannelRecord& ch);
void FlushAttachBytes(ChannelRecord& ch);
// Writes everything held; answers the unreported failure of checked bytes (0 if none) and
// forgets it.
int FlushAllWrites(ChannelRecord& ch);
// The unreported failure of checked bytes that a write met (0 if none), forgotten once taken.
int TakeWriteFailure(ChannelRecord& ch);
}  // namespace zov
