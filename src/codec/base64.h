// src/codec/base64.h -- Base64 (RFC 2045 alphabet and padding), the printable test of the
// quoted-printable writers and the uudecode group. Caller-supplied buffers, no NUL unless noted.
#pragma once

namespace zov {

// 3 bytes (first most significant) to 4 characters.
void Base64EncodeGroup(const unsigned char* in3, char* out4);
// Encodes n bytes as one line plus CR LF; answers the characters before the CR LF.
int Base64EncodeLine(const char* in, char* out, int n);
// Encodes n bytes as lines of perLine input bytes; answers the bytes written, CR LF included.
int Base64EncodeLines(const char* in, char* out, int n, int perLine);
// 0..63 for the alphabet, 0 for every other character ('=' included).
int Base64Value(int c);
void Base64DecodeGroup(const char* in4, char* out3);
// Decodes the whole groups of length characters; clears 3 * groups + 4 bytes of out first.
int Base64DecodeLine(const char* text, char* out, int length);
// 1 for codes 32 to 126, else 0 (inline: the line reader asks it for every byte).
inline int IsPrintable(int c) { return (c >= 32 && c <= 126) ? 1 : 0; }
// Each character stands for (c - 32) mod 64; 4 values to 3 bytes.
void UUDecodeGroup(const char* in4, char* out3);

}  // namespace zov
