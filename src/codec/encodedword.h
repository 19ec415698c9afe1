// src/codec/encodedword.h -- RFC 2047 encoded words: writing a UTF-8 text as encoded words
// folded into header lines, and reading the encoded words of a received header text.
#pragma once

namespace zov {

// Longest header line the writers make, without its CR LF (RFC 5322 2.1.1 asks for lines
// below 78 characters).
constexpr int kHeaderLineLimit = 77;

// Writes the length bytes of text (UTF-8) as encoded words in UTF-8, B or Q, whichever form
// is shorter for the whole text. *column is the number of characters already on the current
// header line; the first word follows them directly, each further word is put after a blank
// on the same line when the line stays within kHeaderLineLimit, else on a new folded line
// (CR LF and one blank). No word is longer than 75 characters and no UTF-8 sequence is split
// between two words. phrase chooses the narrower Q alphabet of a display name (RFC 2047 5(3)).
// reserve characters are kept free at the end of every line (a closing quote, a comma).
// Answers the characters written (a NUL follows) and updates *column, or -1 when out (room
// bytes) is too small.
int EncodeWords(const char* text, int length, bool phrase, int reserve, int* column, char* out, int room);

// How DecodeWords treats the bytes a word decodes to.
enum class WordCharset {
  Keep,     // left in the word's own character set
  ToUtf8,   // converted to UTF-8 by the platform; a set it cannot convert keeps its bytes
};

// Copies the length bytes of a received header text into out (room bytes, a NUL follows),
// every well-formed encoded word (B or Q, any character set, RFC 2231 language suffix
// allowed) that stands as a token of its own replaced by its text; blanks between two
// adjacent words are dropped. A word whose
// Base64 is broken, or that is not complete, is copied as it stands. Answers the bytes
// written (cut at room - 1).
int DecodeWords(const char* text, int length, WordCharset mode, char* out, int room);

// Decodes the one encoded word that is the whole of text (a file name given as
// name="=?...?="), with the same rules; answers -1 when text is no such word.
int DecodeSingleWord(const char* text, int length, WordCharset mode, char* out, int room);

}  // namespace zov
