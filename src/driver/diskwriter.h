// src/driver/diskwriter.h -- writing received message text to the e-mail file.
#pragma once
#include <cstdint>

namespace zov {
// Writes length bytes of text to file without looking at them (the retrieval code calls it for
// every line it has decided to keep, including message lines that begin with "+OK").
// Answers the bytes written or the platform's negative result; a failure is noted in the
// library's last opened log.
int WriteToDiskAll(std::int32_t file, const char* text, int length);
// The disk writer of the e-mail file: a text that begins with "+OK" is not written (0);
// otherwise the bytes are written and the result of the write answered.
int WriteToDisk(std::int32_t file, const char* text, int length);
}  // namespace zov
