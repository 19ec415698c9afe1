// src/pop3/uniquenames.h -- one file per part within one retrieval: a name that an earlier
// part of the same message already saved gets "-2", "-3", ... before its last dot
// ("one.gif", "one-2.gif", "one-3.gif"). Files of earlier retrievals are not looked at; they
// are overwritten as before.
#pragma once

namespace zov {
struct ChannelRecord;

// Forgets the names of the previous retrieval.
void ResetSavedNames(ChannelRecord& ch);
// Turns name (a cleaned file name of at most 255 bytes; its buffer holds 256) into one that no
// part of this retrieval has saved yet. dir is the attachment directory (looked into only
// when a message names more files than the table keeps).
void ChooseUniqueName(ChannelRecord& ch, const char* dir, char* name);
// The file chosen last has been saved: its name counts from now on.
void NoteSavedName(ChannelRecord& ch);

}  // namespace zov
