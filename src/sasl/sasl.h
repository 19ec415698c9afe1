// src/sasl/sasl.h -- the SASL engine (RFC 4422) shared by SMTP AUTH (RFC 4954) and POP3 AUTH
// (RFC 5034).
//
// Each mechanism is one step function: it takes the server's challenge (decoded from Base64)
// and forms the client's next message (raw bytes; the protocol encodes them). The protocol
// states only frame the messages: "334 " / "+ " challenges, the AUTH command, the final
// reply. The state of an exchange lives in the channel's SaslRecord between driver steps.
//
// Mechanisms: PLAIN (RFC 4616), LOGIN, CRAM-MD5 (RFC 2195), SCRAM-SHA-256 (RFC 5802, 7677),
// XOAUTH2 and OAUTHBEARER (RFC 7628).
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;
struct SaslRecord;

namespace sasl {

enum Mechanism : std::uint8_t {
  kNoMechanism = 0,
  kCramMd5 = 1,
  kLogin = 2,
  kPlain = 3,
  kScramSha256 = 4,
  kXOAuth2 = 5,
  kOAuthBearer = 6,
};

// AuthMask (integer 62) bits.
constexpr std::uint8_t kAllowCramMd5 = 1;
constexpr std::uint8_t kAllowLogin = 2;
constexpr std::uint8_t kAllowPlain = 4;
constexpr std::uint8_t kAllowScram = 8;
constexpr std::uint8_t kAllowXOAuth2 = 16;
constexpr std::uint8_t kAllowOAuthBearer = 32;

// What a login may use. The texts are NUL-terminated and stay valid during the exchange.
struct Credentials {
  const char* user;
  const char* password;
  const char* token;   // OAuth 2 access token, empty for none
  const char* host;    // the server name given to the connect call (OAUTHBEARER host=)
  std::uint16_t port;  // the connected port (OAUTHBEARER port=)
};

// A step's answer besides a message length: the mechanism has no message for this challenge
// (the server went on after the exchange was complete).
constexpr int kNothingMore = -1000;
// Room for the largest message a step forms: a token of 8192 characters with its framing.
constexpr int kMessageRoom = 8192 + 640;
// SCRAM: iteration counts above this are refused (a server could make a login take hours).
constexpr std::uint32_t kMaxIterations = 100000;

// The mechanism's name as the AUTH command writes it.
const char* MechanismName(int mechanism);

// Picks the mechanism from an offer text (what follows AUTH in an EHLO reply, or the SASL
// line of CAPA), allowed by mask. With a token only OAUTHBEARER, then XOAUTH2 are taken;
// without one SCRAM-SHA-256 first, then CRAM-MD5, LOGIN and PLAIN. kNoMechanism for none.
int ChooseMechanism(const char* offer, std::uint8_t mask, bool haveToken);

// Starts an exchange: the record forgets every earlier one (keys, nonce).
void Begin(SaslRecord& x, int mechanism);
// Ends it: clears the record.
void End(SaslRecord& x);

// The client's next message for `challenge` (length bytes, already decoded; nothing for the
// initial response), written to out (room bytes). Answers the message length (0 is an empty
// message), or a negative code: kNothingMore, ZOV_SERVER_NOT_PROVEN for a server message that
// SCRAM refuses (malformed, wrong nonce, iteration count, salt or signature),
// ZOV_NO_USABLE_MECHANISM when no random nonce could be had, ZOV_RESPONSE_OVERFLOW when the
// message would not fit. *secret tells whether the message must not appear in the trace.
int Step(SaslRecord& x, const Credentials& c, const char* challenge, int length, char* out,
         int room, bool* secret);
// 1 when the exchange may end in success now: SCRAM only once the server's signature has been
// checked; the others at any time.
int Complete(const SaslRecord& x);

// SCRAM's first message with a given client nonce (the seam that tests use to replay
// published exchanges); Step forms it with a fresh random nonce.
int ScramClientFirst(SaslRecord& x, const Credentials& c, const char* nonce, char* out, int room);

// Base64 of RFC 4648, strict: only the alphabet, whole groups, padding only at the end and
// with zero bits under it.
// Answers the bytes decoded, or -1 for text that is not Base64 or does not fit room.
int DecodeBase64Strict(const char* text, int length, unsigned char* out, int room);

}  // namespace sasl
}  // namespace zov
