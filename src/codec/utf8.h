// src/codec/utf8.h -- one character between a 16-bit value and its UTF-8 form (RFC 3629, up
// to 0xFFFF). The exports EncodeUTF8/DecodeUTF8/ShortToByte/ByteToShort are in api.h.
#pragma once
#include <cstdint>

namespace zov {

// Writes the 1 to 3 bytes of value (0..0xFFFF) to out; answers their number (no NUL).
int Utf8EncodeChar(std::uint32_t value, unsigned char* out);
// Decodes one sequence: answers bytes used (1..3) and the value, or 0, -1, -2, -3.
int Utf8DecodeChar(const unsigned char* in, std::uint32_t* value);

}  // namespace zov
