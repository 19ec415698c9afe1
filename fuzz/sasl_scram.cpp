// fuzz/sasl_scram.cpp -- SCRAM-SHA-256's handling of the server's messages (zov::sasl::Step).
//
// Input: the server-first message, a LF, then the server-final message. The client side is
// RFC 7677's example (user "user", password "pencil", its client nonce). Checks: every answer
// is a message or -128; a client-final message carries the client nonce and a proof; success
// only once the server's signature matched; nothing written past the message room.
#include <cstring>
#include <string>

#include "frame/channel.h"
#include "fuzz_support.h"
#include "sasl/sasl.h"

namespace {

// PBKDF2 runs the server's iteration count: the harness leaves out counts that would make a
// single run slow (the parser refuses those above 100,000 in any case).
bool SlowCount(const std::string& first) {
  const std::size_t at = first.find(",i=");
  if (at == std::string::npos) return false;
  std::size_t digits = 0;
  unsigned long value = 0;
  for (std::size_t k = at + 3; k < first.size() && first[k] >= '0' && first[k] <= '9'; ++k) {
    if (++digits > 7) return true;
    value = value * 10 + static_cast<unsigned long>(first[k] - '0');
  }
  return value > 5000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  const std::string first = input.substr(0, lf);
  const std::string final = lf == std::string::npos ? std::string() : input.substr(lf + 1);
  if (SlowCount(first)) return 0;

  const zov::sasl::Credentials c{"user", "pencil", "", "localhost", 25};
  zov::SaslRecord x{};
  zov::sasl::Begin(x, zov::sasl::kScramSha256);
  static char out[zov::sasl::kMessageRoom + 64];
  std::memset(out, 0x5A, sizeof out);
  zovfuzz::Check(zov::sasl::ScramClientFirst(x, c, "rOprNGfwEbeRWgbNEkqO", out, zov::sasl::kMessageRoom) > 0,
                 "no client-first message");

  bool secret = true;
  const int n = zov::sasl::Step(x, c, first.data(), static_cast<int>(first.size()), out,
                                zov::sasl::kMessageRoom, &secret);
  for (std::size_t k = zov::sasl::kMessageRoom; k < sizeof out; ++k)
    zovfuzz::Check(out[k] == 0x5A, "written past the message room");
  if (n < 0) {
    zovfuzz::Check(n == ZOV_SERVER_NOT_PROVEN, "unexpected code for server-first", std::to_string(n));
    zovfuzz::Check(zov::sasl::Complete(x) == 0, "complete after a refused server-first");
    return 0;
  }
  const std::string reply(out, static_cast<std::size_t>(n));
  zovfuzz::Check(!secret, "client-final marked secret");
  zovfuzz::Check(reply.rfind("c=biws,r=rOprNGfwEbeRWgbNEkqO", 0) == 0, "client nonce lost", reply);
  zovfuzz::Check(reply.find(",p=") != std::string::npos, "no proof", reply);
  zovfuzz::Check(zov::sasl::Complete(x) == 0, "complete before the server-final message");

  const int m = zov::sasl::Step(x, c, final.data(), static_cast<int>(final.size()), out,
                                zov::sasl::kMessageRoom, &secret);
  if (m < 0) {
    zovfuzz::Check(m == ZOV_SERVER_NOT_PROVEN, "unexpected code for server-final", std::to_string(m));
    zovfuzz::Check(zov::sasl::Complete(x) == 0, "complete after a refused server-final");
  } else {
    zovfuzz::Check(m == 0 && zov::sasl::Complete(x) == 1, "success without an empty answer");
    zovfuzz::Check(final.rfind("v=", 0) == 0, "success without a verifier", final);
  }
  return 0;
}
