// src/smtp/attach.h -- inline images and attachments of outgoing messages.
#pragma once

namespace zov {
struct ChannelRecord;

// Ends the entry at AttachBegPtr at the next attachment list separator (replaced by a NUL)
// and points AttachEndPtr at the rest of the list (an empty text when none is left).
void SplitAttachEntry(ChannelRecord& ch);

// The name a list entry shows in the message: the part after its last '\\' or ':' (and '/'
// on Linux), then the text after its first name separator when it holds one; CR and LF
// become blanks. out holds size bytes.
void ShownName(const char* entry, char* out, int size);
}  // namespace zov
