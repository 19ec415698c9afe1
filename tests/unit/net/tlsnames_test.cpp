// Address literals (never sent as SNI, matched against the certificate's IP entries) and the
// short cipher suite names of the session text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/tlsnames.h"

namespace zov::net {
namespace {

struct AddressCase {
  const char* text;
  int length;              // 0: a host name
  unsigned char bytes[16];
};

TEST(TlsNames, AddressLiterals) {
  const AddressCase cases[] = {
      {"127.0.0.1", 4, {127, 0, 0, 1}},
      {"255.255.255.255", 4, {255, 255, 255, 255}},
      {"::1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"[::1]", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::", 16, {}},
      {"fe80::1:2", 16, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
      {"1::", 16, {0, 1}},
      {"2001:db8:0:0:0:0:2:1", 16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}},
      {"::ffff:192.0.2.1", 16, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      // Host names and broken addresses: no IP check, SNI sent.
      {"localhost", 0, {}},
      {"mail.example.org", 0, {}},
      {"beef", 0, {}},
      {"1.2.3", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"256.1.1.1", 0, {}},
      {"1.2.3.4 ", 0, {}},
      {"01234.1.1.1", 0, {}},
      {"", 0, {}},
      {":1", 0, {}},
      {"1:", 0, {}},
      {"1:::2", 0, {}},
      {"1::2::3", 0, {}},
      {"12345::1", 0, {}},
      {"1:2:3:4:5:6:7:8:9", 0, {}},
      {"1:2:3:4:5:6:7::8", 0, {}},  // "::" must stand for one group at least
      {"1:2:3:4:5:6:7", 0, {}},
      {"[127.0.0.1]", 0, {}},
      {"example.org:25", 0, {}},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[16];
    std::memset(out, 0xaa, sizeof out);
    ASSERT_EQ(ParseAddressLiteral(c.text, out), c.length);
    if (c.length > 0) EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<std::size_t>(c.length)), 0);
  }
  unsigned char out[16];
  EXPECT_EQ(ParseAddressLiteral(nullptr, out), 0);
}

TEST(TlsNames, ShortSuiteNames) {
  struct Case {
    const char* registered;
    const char* hash;
    const char* expected;
  };
  const Case cases[] = {
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", "", "DHE-RSA-AES256-GCM-SHA384"},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", "", "AES256-GCM-SHA384"},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", "", "AES128-SHA"},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "", "ECDHE-RSA-AES128-SHA256"},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "", "ECDHE-RSA-AES256-SHA"},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "", "DES-CBC3-SHA"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CCM", "", "ECDHE-ECDSA-AES128-CCM"},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8", "", "ECDHE-ECDSA-AES128-CCM8"},
      // A hash the suite name leaves unnamed comes from the caller.
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_<unknown>", "SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_<unknown>", "", "ECDHE-RSA-AES256-GCM"},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "SHA256", "ECDHE-RSA-AES256-GCM-SHA384"},
      // TLS 1.3 names, and anything else, as they are.
      {"TLS_AES_256_GCM_SHA384", "", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"RC4", "", "RC4"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    char out[64];
    const int n = ShortSuiteName(c.registered, c.hash, out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.expected)));
  }
}

TEST(TlsNames, ShortSuiteNameStaysInsideItsBuffer) {
  char out[12];
  std::memset(out, '#', sizeof out);
  const int n = ShortSuiteName("TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "", out, 8);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(std::string(out), "ECDHE-R");
  EXPECT_EQ(out[8], '#');
  EXPECT_EQ(ShortSuiteName("TLS_AES_256_GCM_SHA384", "", out, 0), 0);
  EXPECT_EQ(out[0], 'E');  // size 0: nothing written
}

}  // namespace
}  // namespace zov::net
