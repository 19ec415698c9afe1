// src/codec/text.h -- bounded copying, appending, searching and comparing of NUL-terminated
// 8-bit texts. Single pass, no allocation, no state; "none" results are nullptr. Letters are
// compared case-blind in the ASCII range only.
#pragma once
#include <cstdint>

namespace zov {

// Copies until the source's NUL (copied too) or n characters, then a NUL; dst holds n + 1
// bytes. Answers the characters copied without the NUL; 0 and no write for a null pointer.
int CopyText(char* dst, const char* src, int n);
// Copies exactly n bytes whatever they are, then a NUL.
void CopyCount(char* dst, const char* src, int n);
int TextLength(const char* t);
// true for a text that is there and not empty.
inline bool Present(const char* t) { return t != nullptr && t[0] != 0; }
// 1 when the text holds a CR or LF (such a text must never become part of a command line).
int HasLineBreak(const char* text);
// Appends src at the end of dst until src's NUL (copied too) or n characters (no NUL then).
void AppendText(char* dst, const char* src, int n);
// First occurrence, or nullptr when the NUL comes first; searching for 0 finds the NUL.
char* FindChar(char* t, int c);
const char* FindChar(const char* t, int c);
// Last occurrence before the NUL, or nullptr.
char* FindLastChar(char* t, int c);
const char* FindLastChar(const char* t, int c);
// Index of c among the first n characters, or -1 (also when a NUL comes first).
int FindCharWithin(const char* t, int c, int n);
// 1 when the first n characters match case-blind or both texts end at the same place before n.
int PrefixEqualsNoCase(const char* a, const char* b, int n);
// First case-blind occurrence of key; nullptr for an empty key or when not found.
char* FindTextNoCase(char* t, const char* key);
const char* FindTextNoCase(const char* t, const char* key);
// The first n characters as hexadecimal digits; any other character counts as 0.
std::uint32_t ParseHex(const char* t, int n);
// Removes the first n characters in place; answers the former length.
int DropPrefix(char* t, int n);
// Just after the last '\\' or ':' (the first character is never a separator).
char* FileNamePart(char* path);
const char* FileNamePart(const char* path);
// Copies one line (through its LF) into dst of size bytes: answers its length with the LF,
// the length before the source's NUL, or 0 when size - 1 characters did not reach either.
int CopyLine(const char* src, char* dst, int size);

}  // namespace zov
