// src/codec/utf8.h -- one character between a 16-bit value and its UTF-8 form (RFC 3629, up
// to 0xFFFF). The exports EncodeUTF8/DecodeUTF8/ShortToByte/ByteToShort are in api.h.
#pragma once
#include <cstdint>

namespace zov {

// Writes the 1 to 3 bytes of value (0..0xFFFF) to out; answers their number (no NUL).
int Utf8EncodeChar(std::uint32_t value, unsigned char* out);
// Decodes one sequence: answers bytes used (1..3) and the value, or 0, -1, -2, -3.
int Utf8DecodeChar(const unsigned char* in, std::uint32_t* value);

// The length (1 to 4) of the well-formed UTF-8 sequence at in, of at most left bytes, or 0
// when it is not one (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
int Utf8SequenceLength(const unsigned char* in, int left);
// true when the length bytes of text are well-formed UTF-8.
bool IsValidUtf8(const char* text, int length);
// true when a byte of the text is above 127.
bool HasHighByte(const char* text, int length);

}  // namespace zov
