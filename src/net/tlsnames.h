// src/net/tlsnames.h -- texts and names around a TLS session that need no TLS library
// (internal): address literals (checked against the certificate's IP entries, never sent as
// SNI) and the cipher suite's name in the short form the session description uses.
#pragma once

namespace zov::net {

// Parses an IPv4 dotted quad ("127.0.0.1") or an IPv6 address ("::1", "fe80::1",
// "::ffff:1.2.3.4"), also in brackets ("[::1]"). Answers 4 or 16 with the address in network
// order in `address`, or 0 when the text is a host name (or anything else).
int ParseAddressLiteral(const char* text, unsigned char address[16]);

// The short name of a cipher suite given by its registered name: "TLS_ECDHE_RSA_WITH_
// AES_256_GCM_SHA384" becomes "ECDHE-RSA-AES256-GCM-SHA384", "TLS_RSA_WITH_AES_128_CBC_SHA"
// becomes "AES128-SHA"; TLS 1.3 names ("TLS_AES_256_GCM_SHA384") stay as they are. A suite
// name whose last part is not a known hash (some TLS stacks answer "<unknown>" there) takes
// `hash` ("SHA384", "SHA256", "SHA") in its place when given. A name that is not of this form
// is copied unchanged. Answers the length written (at most size - 1, NUL-terminated).
int ShortSuiteName(const char* registered, const char* hash, char* out, int size);

}  // namespace zov::net
