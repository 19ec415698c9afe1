// src/net/socktls.h -- TLS on a vSocket: the upgrade of a connected vSocket to a TLS session
// (tls.h) and what can be asked of that session. Once SockTlsStart has succeeded, every send,
// receive and poll for input of the vSocket passes through the session, the trace still shows
// the clear text, and SockClose sends the close_notify (not waited for) before the socket is
// closed.
#pragma once
#include "net/tls.h"

namespace zov {

// Begins the session on a connected vSocket. Bytes already waiting (in the receive ring or
// on the socket) were sent ahead of the handshake by someone: ZOV_TLS_DATA_AHEAD, and the
// vSocket stays plain. VS_OK, VS_BAD_SLOT, or the codes of net::TlsBegin.
int SockTlsStart(int vs, const net::TlsSettings& settings);
// One step of the handshake (net::TlsHandshakeStep): 1 done, 0 not yet, or a negative code.
int SockTlsHandshake(int vs);
// While SockTlsHandshake waits: 1 when it waits for room to send, 0 when it waits for input.
int SockTlsWantsWrite(int vs);
// "<version> <cipher>" of the vSocket's session (0 characters when it has none).
int SockTlsDescribe(int vs, char* buffer, int size);
// 0 plain, 1 encrypted without verification, 2 encrypted and verified.
int SockTlsState(int vs);
// 1 when a TLS session has been begun on the vSocket (its handshake done or not), else 0.
int SockTlsBegun(int vs);

}  // namespace zov
