// src/net/tls.h -- the secure half of the transport: one TLS client session per vSocket,
// stepped without blocking (internal).
//
// The socket layer keeps plain TCP or TLS per vSocket behind TransportSend / TransportRecv.
// This interface is what it asks of a TLS implementation: tls_openssl.cpp on Linux (OpenSSL
// 3), tls_schannel.cpp in the Windows DLL (Schannel through secur32 and crypt32),
// tls_none.cpp in a build without TLS. Each implementation owns a fixed table of kTlsSlots
// sessions, indexed like the vSockets; nothing here allocates from the library's registry,
// and every session is given back by TlsEnd.
//
// Results: the ZOV_ TLS codes of the public header (-122 handshake failed, -123 not trusted,
// -124 wrong name, -126 not available) or the transport's own convention (bytes, 0, or a
// negated Windows Sockets number).
#pragma once
#include <cstdint>

#include "platform/platform.h"

namespace zov::net {

constexpr int kTlsSlots = 64;  // one per vSocket

struct TlsSettings {
  std::int32_t verify;       // 1: chain and name checked (default); 0: not checked
  std::int32_t minVersion;   // 12 (TLS 1.2) or 13 (TLS 1.3)
  const char* caFile;        // PEM file of trusted CAs, or nullptr/"" for the system store
  const char* serverName;    // checked against the certificate; sent as SNI unless an address
};

// 1 when the build has a TLS implementation, else 0.
int TlsAvailable();

// Begins a client session on `slot` over the connected socket `s`. No byte is exchanged yet.
// The settings' texts are copied. VS_OK, or -126 when TLS is not available, -122 when the
// session cannot be set up (the CA file cannot be read, for one).
//
// The implementation moves bytes with the platform calls of os::Hooks() only (a zero-time
// poll before every receive, sends that never block), so nothing here ever blocks and tests
// can inject faults below the TLS layer as below the plain one.
int TlsBegin(int slot, os::Sock s, const TlsSettings& settings);

// One step of the handshake: 1 when it has completed (and, with verify on, the certificate
// was checked), 0 when it waits for the socket (TlsWantsWrite says for which direction), or a
// negative code: -122 failed or closed in the handshake, -123 certificate not trusted, expired
// or not yet valid, -124 certificate does not match the server name.
int TlsHandshakeStep(int slot);
// 1 when the step in progress waits until the socket is writable, 0 when it waits for input.
int TlsWantsWrite(int slot);

// Application data, once the handshake has completed. Same convention as the plain transport:
//   TlsSend: bytes taken (>0), 0 would block, negated socket error.
//   TlsRecv: bytes (>0), 0 when the peer closed (close_notify or a close without it), negated
//            socket error; would block: -10035.
int TlsSend(int slot, const char* data, int count);
int TlsRecv(int slot, char* buffer, int count);
// Decrypted bytes held by the session that a TlsRecv answers without reading the socket
// (a poll for input must count them as readable).
int TlsPending(int slot);
// The readable condition of a TLS vSocket: 1 when a TlsRecv now answers without waiting
// (decrypted bytes, the peer's close or an error), 0 when it would only wait. Takes in what
// the socket holds (records that carry no data, such as TLS 1.3 session tickets, are consumed
// here), so a socket that is readable with only part of a record is not input yet.
int TlsReadable(int slot);

// "<version> <cipher>", e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384"; answers the length (0 when no
// handshake has completed on the slot).
int TlsDescribe(int slot, char* buffer, int size);
// 2 encrypted and verified, 1 encrypted without verification, 0 no session.
int TlsState(int slot);

// Sends close_notify when the handshake had completed (not waited for) and frees the session.
// Safe on a slot without a session.
void TlsEnd(int slot);

}  // namespace zov::net
