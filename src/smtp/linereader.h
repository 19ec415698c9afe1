// src/smtp/linereader.h -- the outgoing line reader: message text and text attachments are
// read through a 16384-byte read-ahead, cut into lines, quoted-printable encoded or cleaned
// of unprintable bytes, kept within the line lengths and dot-stuffed for the DATA phase.
#pragma once

namespace zov {
struct ChannelRecord;

// What GetMsgChar answers once the source has given its last byte.
constexpr int kTextEnd = -1;

// The longest line ReadMessageLine builds (before dot-stuffing); SendBuffer holds it with the
// extra ".", the soft-break "=" and the terminator.
constexpr int kLineRoom = 16380;

// With reset set: empties the read-ahead and answers 0. Otherwise answers the next byte of
// the source (0 to 255; a NUL byte of a file is a byte like any other) or kTextEnd. The source
// is MessageText (advanced past what was taken) when FromMemory is set, else AttachFile.
int GetMsgChar(ChannelRecord& ch, int reset);

// Reads the next line into out (a NUL follows it; out needs kLineRoom + 4 bytes) and answers
// its length, 0 for an empty line, or -1 at the end of the text. Line ends are not stored.
int ReadMessageLine(ChannelRecord& ch, char* out);

// Moves the line one place to the right and puts "." in front; answers the new length.
int DotStuffLine(char* line, int length);

// Copies length bytes of a host's text to out for the DATA phase: every CR or LF that is not
// part of a CR LF pair becomes CR LF (a server that takes a lone CR or LF as a line end must
// never see a line the library did not send), and a "." that begins a line gets another "."
// in front. *state carries the position across pieces: start a text with kStuffLineStart.
// Answers the bytes written; out needs room for 2 * length.
constexpr int kStuffLineStart = 1;  // the next byte begins a line
constexpr int kStuffAfterCr = 2;    // the last byte was a CR, already sent as CR LF
int DotStuffText(const char* text, int length, char* out, int* state);
}  // namespace zov
