// src/codec/utf8.cpp -- one character between a 16-bit value and UTF-8 (RFC 3629, values up
// to 0xFFFF; overlong forms and surrogates are taken as they come), and the in-place
// conversions between 16-bit text (low byte first) and 8-bit text.
#include "codec/utf8.h"

#include "codec/text.h"
#include "exports/api.h"

namespace zov {

namespace {
inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

int Utf8EncodeChar(std::uint32_t value, unsigned char* out) {
  if (out == nullptr || value > 0xFFFF) return 0;
  if (value < 0x80) {
    out[0] = static_cast<unsigned char>(value);
    return 1;
  }
  if (value < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 2;
  }
  out[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
  out[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
  return 3;
}

int Utf8DecodeChar(const unsigned char* in, std::uint32_t* value) {
  if (in == nullptr || value == nullptr) return 0;
  const unsigned char c0 = in[0];
  if (c0 < 0x80) {
    *value = c0;
    return 1;
  }
  if ((c0 & 0xE0) == 0xC0) {
    if (!IsContinuation(in[1])) return -1;
    *value = (std::uint32_t{c0 & 0x1Fu} << 6) | (in[1] & 0x3Fu);
    return 2;
  }
  if ((c0 & 0xF0) == 0xE0) {
    if (!IsContinuation(in[1])) return -2;
    if (!IsContinuation(in[2])) return -3;  // in[1] was not a NUL, so in[2] exists
    *value = (std::uint32_t{c0 & 0x0Fu} << 12) | (std::uint32_t{in[1] & 0x3Fu} << 6) | (in[2] & 0x3Fu);
    return 3;
  }
  return 0;  // a continuation byte or the lead byte of a 4-byte form
}

int Utf8SequenceLength(const unsigned char* in, int left) {
  if (in == nullptr || left < 1) return 0;
  const unsigned char c0 = in[0];
  if (c0 < 0x80) return 1;
  int n = 0;
  std::uint32_t low = 0;  // the smallest value of that length (overlong forms are refused)
  if ((c0 & 0xE0) == 0xC0) {
    n = 2;
    low = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3;
    low = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4;
    low = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  std::uint32_t value = c0 & (0x7Fu >> n);
  for (int i = 1; i < n; ++i) {
    if (!IsContinuation(in[i])) return 0;
    value = (value << 6) | (in[i] & 0x3Fu);
  }
  if (value < low || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return n;
}

bool IsValidUtf8(const char* text, int length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (int i = 0; i < length;) {
    const int n = Utf8SequenceLength(p + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasHighByte(const char* text, int length) {
  for (int i = 0; text != nullptr && i < length; ++i)
    if (static_cast<unsigned char>(text[i]) > 127) return true;
  return false;
}

// A value outside 0..0xFFFF has no form here: only the NUL is written and the answer is 0.
std::int32_t EncodeUTF8(std::int32_t value, char* output) {
  if (output == nullptr) return 0;
  if (value < 0 || value > 0xFFFF) {
    output[0] = '\0';
    return 0;
  }
  unsigned char* out = reinterpret_cast<unsigned char*>(output);
  const int n = Utf8EncodeChar(static_cast<std::uint32_t>(value), out);
  out[n] = 0;
  return n;
}

std::int32_t DecodeUTF8(const char* input, char* output) {
  if (input == nullptr || output == nullptr) return 0;
  std::uint32_t value = 0;
  const int used = Utf8DecodeChar(reinterpret_cast<const unsigned char*>(input), &value);
  if (used > 0) {
    output[0] = static_cast<char>(value & 0xFF);
    output[1] = static_cast<char>((value >> 8) & 0xFF);
  }
  return used;
}

std::int32_t ShortToByte(char* buffer) {
  if (buffer == nullptr) return 0;
  std::int32_t i = 0;
  for (;; ++i) {
    buffer[i] = buffer[2 * i];
    if (buffer[i] == '\0') return i;
  }
}

std::int32_t ByteToShort(char* buffer) {
  if (buffer == nullptr) return 0;
  const std::int32_t n = TextLength(buffer);
  for (std::int32_t i = n - 1; i >= 0; --i) {
    buffer[2 * i] = buffer[i];
    buffer[2 * i + 1] = '\0';
  }
  return n;
}

}  // namespace zov
