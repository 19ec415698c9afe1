// src/pop3/headerdecode.h -- header-line operations of the incoming-message decoder: putting
// folded lines back together (reading continuation lines after a look-ahead), RFC 2047
// encoded words in four character sets, and the quoted-printable line decoder (QpDecodeLine,
// declared in seams.h). Everything works in place on the channel's ReplyBuffer and uses
// LineBuffer as scratch.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Drops trailing TAB, LF, CR and blanks (while the text is longer than 2 characters), then
// appends CR LF. size is the room of text in bytes; a text too long for the CR LF and the
// terminator is cut to make room. Answers the length, CR LF included.
int TrimLineEnd(char* text, int size);

// Appends the next line (a folded header's continuation, leading blanks kept). 1 when the
// line was handled (also when nothing arrived in time), 0 when there was nothing to join to
// or the next line may not be joined (blank line, end of message, no room).
int JoinNextLine(ChannelRecord& ch);
// Appends the next line without its leading blanks when the current line ends with c (any
// line when c is 0). 1 when joined (or nothing arrived in time), else 0.
int JoinParamLine(ChannelRecord& ch, char c);
// Joins a parameter continuation: after a ";" at the end, or when the next line begins with
// exactly one blank.
void JoinFoldedLine(ChannelRecord& ch);

// Joins every continuation line (one that begins with a blank or TAB) of the current header
// line, as long as they fit behind it (RFC 2231 names may run over many lines).
void JoinAllContinuations(ChannelRecord& ch);

// 1 for a Subject, From, CC or Date line (unfolded; Subject and From decoded), else 0. With
// integer 3021 a To line too, and the encoded words of Subject, From, To and CC in any
// character set become UTF-8.
int DecodeHeaderLine(ChannelRecord& ch);
// 1 for a Q-encoded word, 2 for a B-encoded word of the four known character sets, else 0.
int EncodedWordKind(const char* text);
// Removes the encoded-word markers of the current line; with decode set, Base64 words are
// decoded in place (the line keeps its length).
void UnwrapEncodedWords(ChannelRecord& ch, int decode);

// Line-start bookkeeping: a read that did not end with LF leaves the rest of its line for
// the next read, which is then a continuation piece, not a line start.
void NoteLineRead(ChannelRecord& ch, const char* text, int length);
bool NextReadStartsLine(const ChannelRecord& ch);
void ResetLineTracking(ChannelRecord& ch);

}  // namespace zov
