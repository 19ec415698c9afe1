// src/net/tlsnames.cpp -- address literals and short cipher suite names (see tlsnames.h).
// Pure text work: no state, no allocation.
#include "net/tlsnames.h"

#include <cstring>

namespace zov::net {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal parts of 0..255 between p and end.
bool ParseIpv4(const char* p, const char* end, unsigned char out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    int value = 0;
    int digits = 0;
    while (p != end && *p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    if (digits == 0) return false;
    out[part] = static_cast<unsigned char>(value);
  }
  return p == end;
}

// Groups of up to four hex digits, one "::" at most, an IPv4 tail in the last 32 bits.
bool ParseIpv6(const char* p, const char* end, unsigned char out[16]) {
  unsigned char bytes[16] = {};
  int count = 0;  // bytes filled
  int gap = -1;   // where "::" stood, in bytes
  if (end - p >= 2 && p[0] == ':' && p[1] == ':') {
    gap = 0;
    p += 2;
  } else if (p != end && *p == ':') {
    return false;
  }
  while (p != end) {
    const char* group = p;
    int value = 0;
    int digits = 0;
    while (p != end && HexDigit(*p) >= 0) {
      value = value * 16 + HexDigit(*p);
      ++digits;
      ++p;
    }
    if (p != end && *p == '.') {  // the IPv4 tail
      if (count > 12 || !ParseIpv4(group, end, bytes + count)) return false;
      count += 4;
      p = end;
      break;
    }
    if (digits == 0 || digits > 4 || count > 14) return false;
    bytes[count++] = static_cast<unsigned char>(value >> 8);
    bytes[count++] = static_cast<unsigned char>(value & 0xff);
    if (p == end) break;
    if (*p != ':') return false;
    ++p;
    if (p != end && *p == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++p;
    } else if (p == end) {
      return false;  // a single ':' at the end
    }
  }
  if (gap < 0) {
    if (count != 16) return false;
  } else {
    if (count > 14) return false;  // "::" stands for one group at least
    const int tail = count - gap;
    std::memmove(bytes + 16 - tail, bytes + gap, static_cast<std::size_t>(tail));
    std::memset(bytes + gap, 0, static_cast<std::size_t>(16 - tail - gap));
  }
  std::memcpy(out, bytes, 16);
  return true;
}

// A bounded writer for the suite name.
struct Out {
  char* p;
  int size;
  int n = 0;
  void Put(const char* s, int len) {
    for (int i = 0; i < len && n < size - 1; ++i) p[n++] = s[i];
    p[n] = '\0';
  }
  void Put(const char* s) { Put(s, static_cast<int>(std::strlen(s))); }
};

struct Token {
  const char* p;
  int n;
  bool Is(const char* s) const {
    return static_cast<int>(std::strlen(s)) == n && std::memcmp(p, s, static_cast<std::size_t>(n)) == 0;
  }
};

bool IsHash(const Token& t) { return t.Is("SHA") || t.Is("SHA256") || t.Is("SHA384") || t.Is("MD5"); }

}  // namespace

int ParseAddressLiteral(const char* text, unsigned char address[16]) {
  if (text == nullptr) return 0;
  const char* p = text;
  const char* end = text + std::strlen(text);
  if (end - p >= 2 && p[0] == '[' && end[-1] == ']') {
    ++p;
    --end;
    return ParseIpv6(p, end, address) ? 16 : 0;
  }
  if (ParseIpv4(p, end, address)) return 4;
  if (std::memchr(p, ':', static_cast<std::size_t>(end - p)) != nullptr && ParseIpv6(p, end, address))
    return 16;
  return 0;
}

int ShortSuiteName(const char* registered, const char* hash, char* out, int size) {
  if (out == nullptr || size < 1) return 0;
  Out o{out, size};
  out[0] = '\0';
  if (registered == nullptr) return 0;
  const char* with = std::strstr(registered, "_WITH_");
  if (std::strncmp(registered, "TLS_", 4) != 0 || with == nullptr) {
    o.Put(registered);  // TLS 1.3 names are already the short ones
    return o.n;
  }
  // The parts after "_WITH_": cipher, key size, mode, hash (some of them).
  Token tokens[8];
  int count = 0;
  for (const char* p = with + 6; *p != '\0' && count < 8;) {
    const char* q = std::strchr(p, '_');
    const int n = q != nullptr ? static_cast<int>(q - p) : static_cast<int>(std::strlen(p));
    tokens[count++] = Token{p, n};
    p += n;
    if (*p == '_') ++p;
  }
  Token suffix{nullptr, 0};
  if (count > 1 && IsHash(tokens[count - 1])) {
    suffix = tokens[--count];
  } else if (count > 1 && tokens[count - 1].n > 0 && tokens[count - 1].p[0] == '<') {
    --count;  // an unnamed hash: the one the caller knows
    if (hash != nullptr && hash[0] != '\0') suffix = Token{hash, static_cast<int>(std::strlen(hash))};
  }
  // The key exchange and authentication: "ECDHE_RSA" -> "ECDHE-RSA-"; plain RSA is left out.
  const int kxLength = static_cast<int>(with - registered) - 4;
  if (!(kxLength == 3 && std::strncmp(registered + 4, "RSA", 3) == 0)) {
    for (int i = 0; i < kxLength; ++i) o.Put(registered[4 + i] == '_' ? "-" : registered + 4 + i, 1);
    o.Put("-");
  }
  bool hashShown = true;
  if (count >= 3 && tokens[0].Is("3DES") && tokens[1].Is("EDE") && tokens[2].Is("CBC")) {
    o.Put("DES-CBC3");
  } else if (count >= 2 && tokens[0].Is("CHACHA20") && tokens[1].Is("POLY1305")) {
    o.Put("CHACHA20-POLY1305");
    hashShown = false;
  } else if (count >= 3 && tokens[1].n > 0 && tokens[1].p[0] >= '0' && tokens[1].p[0] <= '9') {
    o.Put(tokens[0].p, tokens[0].n);  // AES 256 GCM -> AES256-GCM; CBC is the unnamed mode
    o.Put(tokens[1].p, tokens[1].n);
    if (!tokens[2].Is("CBC")) {
      o.Put("-");
      o.Put(tokens[2].p, tokens[2].n);
    }
    for (int i = 3; i < count; ++i) o.Put(tokens[i].p, tokens[i].n);  // CCM 8 -> CCM8
    if (tokens[2].Is("CCM")) hashShown = false;
  } else {
    for (int i = 0; i < count; ++i) {
      if (i > 0) o.Put("-");
      o.Put(tokens[i].p, tokens[i].n);
    }
  }
  if (hashShown && suffix.n > 0) {
    o.Put("-");
    o.Put(suffix.p, suffix.n);
  }
  return o.n;
}

}  // namespace zov::net
