// src/net/tls_none.cpp -- the transport of a build without TLS: every session is refused
// with "TLS is not available." (-126), and nothing else ever has a session to work on.
#include "net/tls.h"
#include "zovml.h"

namespace zov::net {

int TlsAvailable() { return 0; }
int TlsBegin(int, os::Sock, const TlsSettings&) { return ZOV_TLS_NOT_AVAILABLE; }
int TlsHandshakeStep(int) { return ZOV_TLS_NOT_AVAILABLE; }
int TlsWantsWrite(int) { return 0; }
int TlsSend(int, const char*, int) { return -10057; }
int TlsRecv(int, char*, int) { return -10057; }
int TlsPending(int) { return 0; }
int TlsReadable(int) { return 0; }
int TlsDescribe(int, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}
int TlsState(int) { return 0; }
void TlsEnd(int) {}

}  // namespace zov::net
