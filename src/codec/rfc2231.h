// src/codec/rfc2231.h -- RFC 2231 parameter values: charset'language'%XX forms and
// continuations (name*0*=, name*1*= ...), written for outgoing names and read from received
// header lines.
#pragma once

namespace zov {

// Writes ";" and the parameter attribute*=UTF-8''<percent-encoded value> after the
// *column characters already on the header line: on the same line when it fits within the
// header line limit, else on a folded line; a value too long for one line is continued
// (attribute*0*=, attribute*1*= ..., one piece per folded line, no UTF-8 sequence split).
// Answers the characters written (a NUL follows) and updates *column, or -1 when out (room
// bytes) is too small.
int EncodeExtendedParam(const char* attribute, const char* value, int length, int* column, char* out, int room);

// Finds the RFC 2231 form of the parameter attribute ("filename", "name") in a header
// line's text: attribute*=, or the pieces attribute*0, attribute*1 ... (each with or without
// its own "*"), joined in their order up to the first missing number. The pieces' %XX are
// undone; the bytes stay in the value's character set, which goes to charset (room
// charsetRoom, empty when none was given). Answers the bytes written to out (room bytes, a
// NUL follows), or -1 when the line holds no such parameter.
int FindExtendedParam(const char* line, const char* attribute, char* out, int room, char* charset, int charsetRoom);

}  // namespace zov
