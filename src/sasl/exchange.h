// src/sasl/exchange.h -- what the SMTP and POP3 AUTH states share around the engine: the
// channel's credentials, the challenge decoding, the client's line in SendBuffer and its
// send with the secrets kept out of the trace.
#pragma once
#include <cstdint>

#include "sasl/sasl.h"

namespace zov {
struct ChannelRecord;

namespace sasl {

// SMTP logs in with UserName and the AUTH password (string 57), POP3 with UserName and the
// password given to ZovPop3Connect; both with the token (string 3010) and the connection's
// server name and port.
Credentials SmtpCredentials(const ChannelRecord& ch);
Credentials Pop3Credentials(const ChannelRecord& ch);
// 1 when the channel holds an OAuth token.
int HasToken(const ChannelRecord& ch);

// Decodes the Base64 challenge that starts at text (up to its line end) into the spare half
// of ReplyBuffer and ends it with a NUL. Answers the decoded length, or -1 when the text is
// not Base64; *out points at the result (an empty text after -1).
int DecodeChallenge(ChannelRecord& ch, const char* text, const char** out);

// Forms the next message of the channel's exchange and puts prefix, its Base64 and CR LF into
// SendBuffer (an empty message gives prefix and CR LF alone). Answers the line's length, or
// the step's negative code. *secret as for Step.
int FormLine(ChannelRecord& ch, const Credentials& c, const char* prefix, const char* challenge,
             int length, bool* secret);

// Sends the line of FormLine. A secret line is traced as mask ("AUTH XOAUTH2 ****", "****")
// and wiped from SendBuffer once sent. A failed send goes through the failure exit with
// failCode. Answers 0 or the failure exit's result.
std::int32_t SendFormedLine(ChannelRecord& ch, int length, bool secret, const char* mask,
                            std::int32_t failCode);

// The failure exit of an exchange: the record is cleared first.
std::int32_t FailExchange(ChannelRecord& ch, std::int32_t code);

}  // namespace sasl
}  // namespace zov
