// src/smtp/utf8mail.h -- international mail under integer parameter 3020: the checks made
// when a message is submitted, and the header lines, name parameters and text parts in
// UTF-8 (RFC 2047 encoded words, RFC 2231 names, RFC 6531 SMTPUTF8).
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// Run by the submission once the texts are stored: every header text, name and text part
// that holds a byte above 127 must be valid UTF-8 (else ZOV_BAD_UTF8), and an envelope
// address outside ASCII needs a server that offered SMTPUTF8 (else ZOV_NO_SMTPUTF8). Sets
// Utf8Envelope, Utf8Body and Utf8Alt. Answers 0 with the switch off, or when all is well.
std::int32_t PrepareUtf8Message(ChannelRecord& ch);

// Header lines into SendBuffer, answering their length, or -1 when the plain form of the line
// is to be sent (switch off, or nothing outside ASCII). CR and LF of the value count as blanks.
int Utf8TextHeader(ChannelRecord& ch, const char* label, const char* value);     // Subject
int Utf8MailboxHeader(ChannelRecord& ch, const char* label, const char* value);  // From, Reply-To
int Utf8ListHeader(ChannelRecord& ch, const char* label, const char* list);      // To, CC

// true when a part's shown name goes out in the international forms.
bool Utf8Name(const ChannelRecord& ch, const char* name);
// "<typeLine>;" and a folded " name="<encoded words>"" into SendBuffer; answers the length.
int Utf8TypeLine(ChannelRecord& ch, const char* typeLine, const char* name);
// "<dispositionLine>" followed by the RFC 2231 filename*= parameter; answers the length.
int Utf8DispositionLine(ChannelRecord& ch, const char* dispositionLine, const char* name);

}  // namespace zov
