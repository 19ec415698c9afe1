// src/net/tls_openssl.cpp -- the TLS client sessions of the transport on OpenSSL 3.
//
// Each session keeps OpenSSL between two memory BIOs: bytes from the socket are written into
// the input BIO after a zero-time poll found input, and the records OpenSSL produces wait in
// the output BIO until the socket takes them (sends never block). So no OpenSSL call ever
// touches the socket, every operation returns at once, and a read that needs a write (a key
// update, a renegotiation) or a write that needs a read is simply the next step of the same
// loop. Verification: the chain to the system store or the given CA file, the name by RFC 6125
// (X509_VERIFY_PARAM_set1_host; an address literal against the IP entries), TLS 1.2 or 1.3 at
// least, SNI unless the name is an address literal.
//
// Order: the session table and byte moving, then the interface of tls.h.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <initializer_list>

#include "net/tls.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "zovml.h"

namespace zov::net {
namespace {

constexpr int kWouldBlock = -10035;
constexpr int kChunk = 16 * 1024 + 512;        // one TLS record with its overhead
constexpr int kWriteLimit = 64 * 1024;         // most plain bytes one send turns into records
constexpr int kSendLimit = 1 << 20;            // most record bytes handed to one socket send

struct Session {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // socket -> OpenSSL (owned by ssl)
  BIO* out = nullptr;  // OpenSSL -> socket (owned by ssl)
  os::Sock sock = os::kNoSock;
  int verify = 1;
  int done = 0;        // the handshake has completed
  int peerClosed = 0;  // the socket reported its end (or failed)
  int broken = 0;      // a socket error: the negated error to report
  int wantsWrite = 0;
};

Session gSessions[kTlsSlots];

Session* Find(int slot) {
  if (slot < 0 || slot >= kTlsSlots || gSessions[slot].ssl == nullptr) return nullptr;
  return &gSessions[slot];
}

void Free(Session& s) {
  if (s.ssl != nullptr) SSL_free(s.ssl);  // frees both BIOs
  if (s.ctx != nullptr) SSL_CTX_free(s.ctx);
  s = Session{};
}

// Hands held records to the socket as far as it takes them: 1 when none are left, 0 when
// some still wait, or the negated socket error.
int Flush(Session& s) {
  char* data = nullptr;
  long held = BIO_get_mem_data(s.out, &data);
  while (held > 0) {
    const int n = os::Hooks().send(s.sock, data, held > kSendLimit ? kSendLimit : static_cast<int>(held));
    if (n < 0) {
      s.broken = n;
      return n;
    }
    if (n == 0) return 0;
    char skip[kChunk];
    for (int left = n; left > 0;) {  // consumes what went out
      const int r = BIO_read(s.out, skip, left > kChunk ? kChunk : left);
      if (r <= 0) break;
      left -= r;
    }
    held = BIO_get_mem_data(s.out, &data);
  }
  return 1;
}

// Takes in what the socket holds now (one zero-time poll, one receive): 1 bytes taken,
// 0 nothing there, -1 the socket has ended (its close or an error).
int Pull(Session& s) {
  if (s.peerClosed != 0) return -1;
  if (os::Hooks().poll(s.sock, os::kPollReadable) == 0) return 0;
  char buffer[kChunk];
  const int n = os::Hooks().recv(s.sock, buffer, static_cast<int>(sizeof buffer));
  if (n <= 0) {
    if (n == kWouldBlock) return 0;
    s.peerClosed = 1;
    if (n < 0) s.broken = n;
    return -1;
  }
  BIO_write(s.in, buffer, n);
  return 1;
}

bool IsAddressLiteral(const char* name, char* bare, int size) {
  int n = static_cast<int>(std::strlen(name));
  const char* from = name;
  if (n >= 2 && name[0] == '[' && name[n - 1] == ']') {  // "[::1]"
    from = name + 1;
    n -= 2;
  }
  if (n >= size) return false;
  std::memcpy(bare, from, static_cast<std::size_t>(n));
  bare[n] = '\0';
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(bare);
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The verification of the peer's certificate: trust anchors, the name or address, and the
// flags of RFC 6125 (no partial wildcards such as "w*.example").
bool SetUpVerification(Session& s, const TlsSettings& settings) {
  if (settings.verify == 0) {
    SSL_set_verify(s.ssl, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  const char* ca = settings.caFile;
  if (ca != nullptr && ca[0] != '\0') {
    if (SSL_CTX_load_verify_locations(s.ctx, ca, nullptr) != 1) return false;
  } else if (SSL_CTX_set_default_verify_paths(s.ctx) != 1) {
    return false;
  }
  SSL_set_verify(s.ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const char* name = settings.serverName != nullptr ? settings.serverName : "";
  char bare[300];
  if (IsAddressLiteral(name, bare, static_cast<int>(sizeof bare)))
    return X509_VERIFY_PARAM_set1_ip_asc(param, bare) == 1;
  return X509_VERIFY_PARAM_set1_host(param, name, 0) == 1;
}

// A failed handshake as the library's code: the certificate's verdict first.
int HandshakeFailure(Session& s) {
  ERR_clear_error();
  if (s.verify == 0) return ZOV_TLS_HANDSHAKE_FAILED;
  const long v = SSL_get_verify_result(s.ssl);
  switch (v) {
    case X509_V_OK: return ZOV_TLS_HANDSHAKE_FAILED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return ZOV_TLS_WRONG_NAME;
    default: return ZOV_TLS_UNTRUSTED;
  }
}

}  // namespace

int TlsAvailable() { return 1; }

int TlsBegin(int slot, os::Sock s, const TlsSettings& settings) {
  if (slot < 0 || slot >= kTlsSlots) return ZOV_TLS_HANDSHAKE_FAILED;
  Session& t = gSessions[slot];
  Free(t);
  t.sock = s;
  t.verify = settings.verify != 0 ? 1 : 0;
  t.ctx = SSL_CTX_new(TLS_client_method());
  if (t.ctx == nullptr) return ZOV_TLS_HANDSHAKE_FAILED;
  SSL_CTX_set_min_proto_version(t.ctx, settings.minVersion >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_mode(t.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  t.ssl = SSL_new(t.ctx);
  t.in = BIO_new(BIO_s_mem());
  t.out = BIO_new(BIO_s_mem());
  if (t.ssl == nullptr || t.in == nullptr || t.out == nullptr) {
    BIO_free(t.in);  // not yet handed to the session (BIO_free takes null too)
    BIO_free(t.out);
    t.in = nullptr;
    t.out = nullptr;
    Free(t);
    ERR_clear_error();
    return ZOV_TLS_HANDSHAKE_FAILED;
  }
  BIO_set_mem_eof_return(t.in, -1);  // an empty input BIO means "not yet", not the end
  SSL_set_bio(t.ssl, t.in, t.out);
  SSL_set_connect_state(t.ssl);
  const char* name = settings.serverName != nullptr ? settings.serverName : "";
  char bare[300];
  const bool literal = IsAddressLiteral(name, bare, static_cast<int>(sizeof bare));
  if ((!literal && name[0] != '\0' && SSL_set_tlsext_host_name(t.ssl, name) != 1) ||
      !SetUpVerification(t, settings)) {
    Free(t);
    ERR_clear_error();
    return ZOV_TLS_HANDSHAKE_FAILED;
  }
  return VS_OK;
}

int TlsHandshakeStep(int slot) {
  Session* s = Find(slot);
  if (s == nullptr) return ZOV_TLS_HANDSHAKE_FAILED;
  if (s->done != 0) return 1;
  s->wantsWrite = 0;
  const int f = Flush(*s);
  if (f < 0) return ZOV_TLS_HANDSHAKE_FAILED;
  if (f == 0) {
    s->wantsWrite = 1;
    return 0;
  }
  const int pulled = Pull(*s);
  const int r = SSL_do_handshake(s->ssl);
  const int flushed = Flush(*s);  // the next flight (ClientHello, Finished) leaves at once
  if (r == 1) {
    ERR_clear_error();
    s->done = 1;
    return flushed < 0 ? ZOV_TLS_HANDSHAKE_FAILED : 1;
  }
  const int e = SSL_get_error(s->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    if (flushed < 0) return ZOV_TLS_HANDSHAKE_FAILED;
    // The server closed (or the socket failed) while the handshake still waits for it.
    if (pulled < 0 && BIO_ctrl_pending(s->in) == 0) return ZOV_TLS_HANDSHAKE_FAILED;
    s->wantsWrite = flushed == 0 ? 1 : 0;
    return 0;
  }
  Flush(*s);  // the alert that tells the server why, if the socket takes it
  return HandshakeFailure(*s);
}

int TlsWantsWrite(int slot) {
  Session* s = Find(slot);
  return s != nullptr ? s->wantsWrite : 0;
}

int TlsSend(int slot, const char* data, int count) {
  Session* s = Find(slot);
  if (s == nullptr || s->done == 0) return -10057;  // not connected
  if (count <= 0) return 0;
  const int f = Flush(*s);
  if (f < 0) return f;
  if (f == 0) return 0;  // earlier records still wait for the socket, which is full
  const int r = SSL_write(s->ssl, data, count > kWriteLimit ? kWriteLimit : count);
  if (r <= 0) {
    const int e = SSL_get_error(s->ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ) {  // a renegotiation first needs the server's records
      if (Pull(*s) < 0) return s->broken != 0 ? s->broken : -10054;
      Flush(*s);
      return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) return 0;
    return s->broken != 0 ? s->broken : -10054;
  }
  const int after = Flush(*s);
  if (after < 0) return after;
  return r;
}

int TlsRecv(int slot, char* buffer, int count) {
  Session* s = Find(slot);
  if (s == nullptr || s->done == 0) return -10057;
  if (count <= 0) return 0;
  for (;;) {
    const int r = SSL_read(s->ssl, buffer, count);
    Flush(*s);  // answers the read may have produced (key update, renegotiation)
    if (r > 0) return r;
    const int e = SSL_get_error(s->ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return s->broken != 0 ? s->broken : 0;
    const int pulled = Pull(*s);
    if (pulled == 0) return kWouldBlock;
    if (pulled < 0) {
      // A close without close_notify (or a socket error): the end, as on a plain socket.
      return s->broken != 0 ? s->broken : 0;
    }
  }
}

int TlsPending(int slot) {
  Session* s = Find(slot);
  return s != nullptr && s->done != 0 ? SSL_pending(s->ssl) : 0;
}

int TlsReadable(int slot) {
  Session* s = Find(slot);
  if (s == nullptr || s->done == 0) return 0;
  for (;;) {
    if (SSL_pending(s->ssl) > 0) return 1;
    char probe;
    const int r = SSL_peek(s->ssl, &probe, 1);
    Flush(*s);
    if (r > 0) return 1;
    const int e = SSL_get_error(s->ssl, r);
    ERR_clear_error();
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return 1;  // end or error
    const int pulled = Pull(*s);
    if (pulled == 0) return 0;
    if (pulled < 0) return 1;  // the read reports the end
  }
}

int TlsDescribe(int slot, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = '\0';
  Session* s = Find(slot);
  if (s == nullptr || s->done == 0) return 0;
  const char* version = SSL_get_version(s->ssl);
  const char* cipher = SSL_get_cipher_name(s->ssl);
  int n = 0;
  for (const char* part : {version, " ", cipher}) {
    for (const char* p = part != nullptr ? part : ""; *p != '\0' && n < size - 1; ++p) buffer[n++] = *p;
  }
  buffer[n] = '\0';
  return n;
}

int TlsState(int slot) {
  Session* s = Find(slot);
  if (s == nullptr || s->done == 0) return 0;
  return s->verify != 0 ? 2 : 1;
}

void TlsEnd(int slot) {
  if (slot < 0 || slot >= kTlsSlots) return;
  Session& s = gSessions[slot];
  if (s.ssl == nullptr) return;
  if (s.done != 0 && s.broken == 0) {
    SSL_shutdown(s.ssl);  // close_notify into the output, sent if the socket takes it now
    Flush(s);
  }
  ERR_clear_error();
  Free(s);
}

}  // namespace zov::net
