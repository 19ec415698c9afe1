// src/sasl/exchange.h -- what the SMTP and POP3 AUTH states share around the engine: the
// channel's credentials, the challenge decoding and the client's line in SendBuffer (the
// states send it with SendBufferBytes, masked when it carries a secret).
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

// The failure exit of an exchange: the record is cleared first.
std::int32_t FailExchange(ChannelRecord& ch, std::int32_t code);

// The client's answer to a server challenge whose Base64 starts at text: the challenge is
// decoded and logged, and the next message formed into SendBuffer as FormLine forms it. A text
// that is not Base64 fails a SCRAM exchange (the server is not proven) and counts as empty
// otherwise (an OAuth error report the server did not encode: its reply still decides). A
// challenge after the last message fails the exchange with refused, since the server will not
// end it. Answers the line's length, or the exchange's failure exit.
int AnswerLine(ChannelRecord& ch, const Credentials& c, const char* text, std::int32_t refused,
               bool* secret);

}  // namespace sasl
}  // namespace zov
