// src/frame/errors.h -- error texts and the common end of a failing step.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Text of a code from the error table, nullptr when the code has none. The texts of -35 and
// -67 end with their writable file-name slots.
const char* ErrorTableText(std::int32_t code);

// Writes a name into the file-name slot of -35 ("Cannot open file ") or -67 ("Cannot create
// file "): a leading '@' is dropped and at most 50 characters are kept.
void SetOpenFailName(const char* name);
void SetCreateFailName(const char* name);

// Logs the failure, ends the exchange (NextState 0) when libCode is negative, records the
// socket code, yields once and answers libCode.
std::int32_t FailureExit(ChannelRecord& ch, std::int32_t sockCode, std::int32_t libCode);

// ZovErrorText's text for a record already checked (size counts the terminator).
std::int32_t ErrorTextFor(ChannelRecord& ch, std::int32_t code, char* buffer, std::int32_t size);
}  // namespace zov
