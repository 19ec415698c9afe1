// src/net/tls_schannel.cpp -- the TLS client sessions of the transport in the Windows DLL:
// Schannel (secur32) for the protocol, crypt32 for the server's certificate.
//
// Schannel never touches the socket here: records from the socket collect in the session's
// input array after a zero-time poll found input, InitializeSecurityContext and
// DecryptMessage work on that array in place (what a call leaves unread, SECBUFFER_EXTRA,
// moves to its front), and what Schannel produces waits in the output array until the socket
// takes it (sends never block). So every call returns at once, and a handshake step is one
// round of InitializeSecurityContext on what has arrived.
//
// The certificate is checked by hand (SCH_CRED_MANUAL_CRED_VALIDATION): some Schannel
// implementations accept any certificate in the handshake whatever they are asked. The chain
// is built with crypt32 to the system ROOT store or, with a CA file, to a chain engine whose
// exclusive roots are that file's certificates; it must come out without any error status
// (a partial chain is refused even when the SSL policy lets it pass), then the SSL policy
// checks the name. Address literals are matched against the IP entries here.
//
// Order: the session table, byte moving, credentials and trust anchors, the certificate
// check, the description, the handshake rounds, then the interface of tls.h.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS and TLS_PARAMETERS
#include <winsock2.h>
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#undef Yield  // winbase.h's empty macro would hide the platform layer's Yield

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "net/tls.h"
#include "net/tlsnames.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "zovml.h"

namespace zov::net {
namespace {

constexpr int kWouldBlock = -WSAEWOULDBLOCK;
constexpr int kNotConnected = -WSAENOTCONN;
constexpr int kReset = -WSAECONNRESET;

// The largest record on the wire (2^14 bytes of data with 2048 of expansion, and the header);
// the input array holds two, so a whole record always fits behind a partial one.
constexpr int kRecordMax = 16384 + 2048 + 5;
constexpr int kInSize = 2 * kRecordMax;
// Room for one record of the largest message Schannel offers, with its header and trailer;
// the output array holds four, so one send of 64 KiB leaves in one socket call. Handshake
// messages of a client without a certificate are much smaller.
constexpr int kRecordRoom = 16384 + 2048;
constexpr int kOutSize = 4 * kRecordRoom;
constexpr int kNameSize = 256;
constexpr int kDescriptionSize = 96;
// Rounds of InitializeSecurityContext one step may make on input that is already held.
constexpr int kRoundsPerStep = 8;

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

enum class Phase : unsigned char {
  Free,         // no session
  Handshake,    // the first handshake runs
  Open,         // application data
  Renegotiate,  // a handshake again, asked for by the server
  Failed,       // the handshake failed: only TlsEnd is left
};

struct Session {
  Phase phase = Phase::Free;
  os::Sock sock = os::kNoSock;
  CredHandle cred{};
  CtxtHandle ctx{};
  bool haveCred = false;
  bool haveCtx = false;
  HCERTSTORE roots = nullptr;          // the CA file's certificates, or none
  HCERTCHAINENGINE engine = nullptr;   // with `roots` as its exclusive roots
  int verify = 1;
  DWORD allowedProtocols = 0;  // the versions the session may end up with
  int verified = 0;        // the certificate was checked and passed
  int wantsWrite = 0;
  int failure = 0;         // the handshake's failure code (Phase::Failed)
  int broken = 0;          // the data phase's end: a negated socket error
  int peerClosed = 0;      // close_notify or the socket's end has been seen
  int spoiled = 0;         // TLS itself failed in the data phase
  bool needInput = false;  // Schannel asked for more bytes than are held
  bool roundDue = false;   // a round of InitializeSecurityContext is due even without input
  bool doneSending = false;  // the handshake completed; its last flight still leaves
  int credentialRounds = 0;  // answers to a request for a client certificate
  SecPkgContext_StreamSizes sizes{};
  int messageMax = 0;      // plain bytes per record
  char name[kNameSize] = {};
  WCHAR wideName[kNameSize] = {};
  unsigned char address[16] = {};
  int addressLength = 0;   // 4 or 16 when the name is an address literal
  char description[kDescriptionSize] = {};
  // Output: records (or handshake messages) not yet taken by the socket.
  int outStart = 0;
  int outCount = 0;
  int outPlain = 0;        // plain bytes the waiting record carries, answered once it has left
  // Input: in[0, inCount) holds what came from the socket; in[inStart, inCount) is not yet
  // decrypted; in[plainStart, plainStart + plainCount) is decrypted data not yet handed out.
  int inCount = 0;
  int inStart = 0;
  int plainStart = 0;
  int plainCount = 0;
  char in[kInSize];
  char out[kOutSize];
};

Session gSessions[kTlsSlots];

Session* Find(int slot) {
  if (slot < 0 || slot >= kTlsSlots || gSessions[slot].phase == Phase::Free) return nullptr;
  return &gSessions[slot];
}

// ---- Byte moving ----

// Hands waiting output to the socket as far as it takes it: 1 when none is left, 0 when some
// still waits, or the negated socket error.
int Flush(Session& s) {
  while (s.outCount > 0) {
    const int n = os::Hooks().send(s.sock, s.out + s.outStart, s.outCount);
    if (n < 0) return n;
    if (n == 0) return 0;
    s.outStart += n;
    s.outCount -= n;
  }
  s.outStart = 0;
  return 1;
}

// Queues a message Schannel produced (a handshake flight, an alert, close_notify).
bool Queue(Session& s, const void* data, unsigned long length) {
  if (length == 0) return true;
  if (s.outCount > 0 && s.outStart > 0) {
    std::memmove(s.out, s.out + s.outStart, static_cast<std::size_t>(s.outCount));
    s.outStart = 0;
  }
  if (length > static_cast<unsigned long>(kOutSize - s.outCount)) return false;
  std::memcpy(s.out + s.outCount, data, length);
  s.outCount += static_cast<int>(length);
  return true;
}

// Moves what is not yet decrypted to the front once nothing decrypted waits before it.
void Compact(Session& s) {
  if (s.plainCount > 0 || s.inStart == 0) return;
  const int rest = s.inCount - s.inStart;
  if (rest > 0) std::memmove(s.in, s.in + s.inStart, static_cast<std::size_t>(rest));
  s.inCount = rest;
  s.inStart = 0;
  s.plainStart = 0;
}

// Takes in what the socket holds now (one zero-time poll, one receive): bytes taken (>0), 0
// when the peer has closed, kWouldBlock when nothing is there, or the negated socket error.
int Pull(Session& s) {
  Compact(s);
  const int room = kInSize - s.inCount;
  if (room <= 0) return -WSAENOBUFS;  // cannot happen: a record always fits
  if (os::Hooks().poll(s.sock, os::kPollReadable) == 0) return kWouldBlock;
  const int n = os::Hooks().recv(s.sock, s.in + s.inCount, room);
  if (n > 0) s.inCount += n;
  return n;
}

// What waits undecrypted: 1 a whole record (its header gives its length), 0 part of one, -1
// bytes that cannot begin a TLS record (a server that answers in clear, or garbage).
int HeldRecord(const Session& s) {
  const int held = s.inCount - s.inStart;
  const auto* h = reinterpret_cast<const unsigned char*>(s.in + s.inStart);
  if (held >= 1 && (h[0] < 20 || h[0] > 24)) return -1;  // content types 20..24
  if (held >= 2 && h[1] != 3) return -1;                 // versions 3.x
  if (held < 5) return 0;
  const int length = (h[3] << 8) | h[4];
  if (length > kRecordMax - 5) return -1;  // longer than any record may be
  return held >= 5 + length ? 1 : 0;
}

// ---- Credentials and trust anchors ----

DWORD OlderProtocols(int minVersion) {
  return SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT |
         (minVersion >= 13 ? SP_PROT_TLS1_2_CLIENT : 0);
}

// Credentials from one form of the settings, kept only when the protocols they enable are the
// ones asked for: an implementation that does not know a form may read it as another and
// enable older protocols (wine 8 takes SCH_CREDENTIALS and enables SSL 3 to TLS 1.2).
bool AcquireWith(Session& s, void* authData, int minVersion) {
  if (AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                authData, nullptr, nullptr, &s.cred, nullptr) != SEC_E_OK) {
    return false;
  }
  SecPkgCred_SupportedProtocols supported{};
  if (QueryCredentialsAttributesA(&s.cred, SECPKG_ATTR_SUPPORTED_PROTOCOLS, &supported) == SEC_E_OK &&
      ((supported.grbitProtocol & OlderProtocols(minVersion)) != 0 ||
       (supported.grbitProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0)) {
    FreeCredentialsHandle(&s.cred);
    return false;
  }
  return true;
}

// Client credentials for TLS 1.2 and 1.3, or 1.3 only. Newer systems offer TLS 1.3 only
// through SCH_CREDENTIALS (protocols named by what is disabled); older ones and other
// implementations know only SCHANNEL_CRED, some of them without TLS 1.3.
bool AcquireCredentials(Session& s, int minVersion) {
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TLS_PARAMETERS tls{};
  tls.grbitDisabledProtocols = OlderProtocols(minVersion);
  SCH_CREDENTIALS current{};
  current.dwVersion = SCH_CREDENTIALS_VERSION;
  current.dwFlags = flags;
  current.cTlsParameters = 1;
  current.pTlsParameters = &tls;
  if (AcquireWith(s, &current, minVersion)) return true;

  SCHANNEL_CRED legacy{};
  legacy.dwVersion = SCHANNEL_CRED_VERSION;
  legacy.dwFlags = flags;
  legacy.grbitEnabledProtocols = minVersion >= 13 ? SP_PROT_TLS1_3_CLIENT
                                                  : SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  if (AcquireWith(s, &legacy, minVersion)) return true;
  if (minVersion >= 13) return false;
  legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  return AcquireWith(s, &legacy, minVersion);
}

const char* FindBytes(const char* from, const char* end, const char* what) {
  const std::size_t n = std::strlen(what);
  for (const char* p = from; end - p >= static_cast<std::ptrdiff_t>(n); ++p) {
    p = static_cast<const char*>(std::memchr(p, what[0], static_cast<std::size_t>(end - p)));
    if (p == nullptr || end - p < static_cast<std::ptrdiff_t>(n)) return nullptr;
    if (std::memcmp(p, what, n) == 0) return p;
  }
  return nullptr;
}

// Reads the PEM file's certificates into `store`, the file read through a window so that a
// large bundle needs no more room than its largest certificate. Answers how many were added,
// or -1 when the file cannot be read or holds a certificate larger than the window.
int LoadPemCertificates(const char* path, HCERTSTORE store) {
  constexpr int kWindow = 24 * 1024;
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  static const char kEnd[] = "-----END CERTIFICATE-----";
  const int file = os::Hooks().fileOpenRead(path);
  if (file <= 0) return -1;
  char window[kWindow];
  BYTE der[kWindow];
  int have = 0;
  int added = 0;
  bool atEnd = false;
  for (;;) {
    if (!atEnd && have < kWindow) {
      const int n = os::Hooks().fileRead(file, window + have, kWindow - have);
      if (n < 0) {
        added = -1;
        break;
      }
      if (n == 0) atEnd = true;
      have += n;
    }
    const char* end = window + have;
    const char* begin = FindBytes(window, end, kBegin);
    if (begin == nullptr) {
      if (atEnd) break;
      const int keep = have < static_cast<int>(sizeof kBegin) ? have : static_cast<int>(sizeof kBegin) - 1;
      std::memmove(window, end - keep, static_cast<std::size_t>(keep));
      have = keep;
      continue;
    }
    const char* close = FindBytes(begin, end, kEnd);
    if (close == nullptr) {
      if (atEnd) break;  // cut short: nothing more to take
      if (begin == window && have == kWindow) {
        added = -1;
        break;
      }
      have = static_cast<int>(end - begin);
      std::memmove(window, begin, static_cast<std::size_t>(have));
      continue;
    }
    const char* after = close + sizeof kEnd - 1;
    DWORD length = sizeof der;
    if (CryptStringToBinaryA(begin, static_cast<DWORD>(after - begin), CRYPT_STRING_BASE64HEADER, der,
                             &length, nullptr, nullptr) &&
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, length,
                                         CERT_STORE_ADD_ALWAYS, nullptr)) {
      ++added;
    }
    have = static_cast<int>(end - after);
    std::memmove(window, after, static_cast<std::size_t>(have));
  }
  os::Hooks().fileClose(file);
  return added;
}

// A chain engine that trusts exactly the CA file's certificates.
bool UseCaFile(Session& s, const char* path) {
  s.roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (s.roots == nullptr || LoadPemCertificates(path, s.roots) <= 0) return false;
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size of the structure that first held hExclusiveRoot, which every system that knows
  // the field accepts.
  config.cbSize = static_cast<DWORD>(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) +
                                     sizeof(HCERTSTORE));
  config.hExclusiveRoot = s.roots;
  return CertCreateCertificateChainEngine(&config, &s.engine) != FALSE;
}

// ---- The certificate check ----

bool IpEntryMatches(PCCERT_CONTEXT leaf, const unsigned char* address, int length) {
  const CERT_INFO* info = leaf->pCertInfo;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool match = false;
  for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    match = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            e.IPAddress.cbData == static_cast<DWORD>(length) &&
            std::memcmp(e.IPAddress.pbData, address, static_cast<std::size_t>(length)) == 0;
  }
  LocalFree(names);
  return match;
}

// The SSL policy's verdict as the library's code.
int PolicyCode(DWORD error) {
  switch (error) {
    case 0: return 0;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return ZOV_TLS_WRONG_NAME;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDCA):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
    case static_cast<DWORD>(CERT_E_REVOKED):
    case static_cast<DWORD>(CERT_E_ROLE):
    case static_cast<DWORD>(CERT_E_PATHLENCONST):
    case static_cast<DWORD>(CERT_E_CRITICAL):
    case static_cast<DWORD>(CERT_E_INVALID_POLICY):
    case static_cast<DWORD>(CERT_E_INVALID_NAME):
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
    case static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS):
      return ZOV_TLS_UNTRUSTED;
    default: return ZOV_TLS_HANDSHAKE_FAILED;
  }
}

int CheckChain(Session& s, PCCERT_CONTEXT leaf) {
  static char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(s.engine, leaf, nullptr, leaf->hCertStore, &para, 0, nullptr, &chain))
    return ZOV_TLS_HANDSHAKE_FAILED;
  // Every error status refuses the chain: not trusted, expired or not yet valid, a bad
  // signature, a wrong usage, and a chain that ends before a trusted root.
  int code = chain->TrustStatus.dwErrorStatus != 0 ? ZOV_TLS_UNTRUSTED : 0;
  if (code == 0) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = s.addressLength == 0 ? s.wideName : nullptr;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
      code = ZOV_TLS_HANDSHAKE_FAILED;
    else
      code = PolicyCode(status.dwError);
  }
  CertFreeCertificateChain(chain);
  if (code == 0 && s.addressLength != 0 && !IpEntryMatches(leaf, s.address, s.addressLength))
    code = ZOV_TLS_WRONG_NAME;
  return code;
}

int CheckCertificate(Session& s) {
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesA(&s.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK ||
      leaf == nullptr) {
    return ZOV_TLS_UNTRUSTED;  // no certificate to trust
  }
  const int code = CheckChain(s, leaf);
  CertFreeCertificateContext(leaf);
  return code;
}

// ---- The description ----

const char* VersionName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLSv1";
  return "TLS";
}

const char* HashName(ALG_ID hash) {
  switch (hash) {
    case CALG_SHA_384: return "SHA384";
    case CALG_SHA_256: return "SHA256";
    case CALG_SHA1: return "SHA";
    case CALG_MD5: return "MD5";
    default: return "";
  }
}

// "<version> <cipher>" in the short form of the suite name ("TLSv1.2 ECDHE-RSA-AES256-GCM-
// SHA384"). The suite's registered name comes from SECPKG_ATTR_CIPHER_INFO, its hash (which
// some implementations leave unnamed there) from SECPKG_ATTR_CONNECTION_INFO.
void Describe(Session& s) {
  SecPkgContext_ConnectionInfo info{};
  const bool haveInfo = QueryContextAttributesA(&s.ctx, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK;
  SecPkgContext_CipherInfo cipher{};
  cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
  char suite[SZ_ALG_MAX_SIZE + 1] = {};
  if (QueryContextAttributesA(&s.ctx, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    int i = 0;
    for (; i < SZ_ALG_MAX_SIZE && cipher.szCipherSuite[i] != 0; ++i)
      suite[i] = cipher.szCipherSuite[i] < 128 ? static_cast<char>(cipher.szCipherSuite[i]) : '?';
    suite[i] = '\0';
  }
  char text[kDescriptionSize] = {};
  int n = 0;
  const char* version = VersionName(haveInfo ? info.dwProtocol : 0);
  while (version[n] != '\0') text[n] = version[n], ++n;
  text[n++] = ' ';
  if (suite[0] != '\0') {
    n += ShortSuiteName(suite, haveInfo ? HashName(info.aiHash) : "", text + n, kDescriptionSize - n);
  } else if (haveInfo) {  // the parts Schannel names: exchange, cipher and strength, hash
    const char* exchange = info.aiExch == CALG_ECDH_EPHEM ? "ECDHE-" : info.aiExch == CALG_DH_EPHEM ? "DHE-" : "";
    const char* bulk = info.aiCipher == CALG_AES_256 ? "AES256" : info.aiCipher == CALG_AES_128 ? "AES128" : "CIPHER";
    for (const char* part : {exchange, bulk, *HashName(info.aiHash) != '\0' ? "-" : "", HashName(info.aiHash)}) {
      while (*part != '\0' && n < kDescriptionSize - 1) text[n++] = *part++;
    }
    text[n] = '\0';
  }
  std::memcpy(s.description, text, sizeof text);
  s.description[kDescriptionSize - 1] = '\0';
}

// ---- Handshake rounds ----

// A failed handshake as the library's code, for the statuses that say why.
int HandshakeCode(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_UNTRUSTED_ROOT:
    case SEC_E_CERT_EXPIRED:
    case static_cast<SECURITY_STATUS>(CERT_E_EXPIRED):
    case static_cast<SECURITY_STATUS>(CERT_E_UNTRUSTEDROOT):
      return ZOV_TLS_UNTRUSTED;
    case SEC_E_WRONG_PRINCIPAL:
    case static_cast<SECURITY_STATUS>(CERT_E_CN_NO_MATCH):
      return ZOV_TLS_WRONG_NAME;
    default: return ZOV_TLS_HANDSHAKE_FAILED;
  }
}

// One call of InitializeSecurityContext on what is held (nothing on the first call). Answers
// the status; what Schannel wrote is queued, what it left unread stays as the input.
SECURITY_STATUS Round(Session& s) {
  SecBuffer inBuffers[2] = {};
  const int held = s.inCount - s.inStart;
  inBuffers[0].BufferType = SECBUFFER_TOKEN;
  inBuffers[0].pvBuffer = s.in + s.inStart;
  inBuffers[0].cbBuffer = static_cast<unsigned long>(held);
  inBuffers[1].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &outBuffer};
  unsigned long attributes = 0;
  char* target = s.addressLength == 0 && s.name[0] != '\0' ? s.name : nullptr;
  const SECURITY_STATUS status =
      InitializeSecurityContextA(&s.cred, s.haveCtx ? &s.ctx : nullptr, target, kContextRequest, 0, 0,
                                 s.haveCtx ? &input : nullptr, 0, &s.ctx, &output, &attributes, nullptr);
  if (!FAILED(status)) s.haveCtx = true;
  const bool queued = outBuffer.pvBuffer == nullptr || Queue(s, outBuffer.pvBuffer, outBuffer.cbBuffer);
  if (outBuffer.pvBuffer != nullptr) FreeContextBuffer(outBuffer.pvBuffer);
  if (!queued) return SEC_E_INSUFFICIENT_MEMORY;
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    s.needInput = true;
    return status;
  }
  if (status == SEC_I_INCOMPLETE_CREDENTIALS) return status;  // asked for a client certificate: none
  if (FAILED(status)) return status;
  // Consumed, except the tail that Schannel leaves as extra (the next records).
  const int extra = inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer <= static_cast<unsigned long>(held)
                        ? static_cast<int>(inBuffers[1].cbBuffer)
                        : 0;
  s.inStart = s.inCount - extra;
  s.needInput = extra == 0;
  Compact(s);
  return status;
}

// The handshake has completed: sizes, description, the certificate check.
int Complete(Session& s) {
  if (QueryContextAttributesA(&s.ctx, SECPKG_ATTR_STREAM_SIZES, &s.sizes) != SEC_E_OK)
    return ZOV_TLS_HANDSHAKE_FAILED;
  SecPkgContext_ConnectionInfo info{};
  if (QueryContextAttributesA(&s.ctx, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK ||
      (info.dwProtocol & s.allowedProtocols) == 0) {
    return ZOV_TLS_HANDSHAKE_FAILED;  // below the minimum version, whatever the credentials said
  }
  const int room = kRecordRoom - static_cast<int>(s.sizes.cbHeader) - static_cast<int>(s.sizes.cbTrailer);
  s.messageMax = static_cast<int>(s.sizes.cbMaximumMessage) < room ? static_cast<int>(s.sizes.cbMaximumMessage) : room;
  if (s.messageMax <= 0) return ZOV_TLS_HANDSHAKE_FAILED;
  Describe(s);
  if (s.verify != 0) {
    const int code = CheckCertificate(s);
    if (code != 0) return code;
    s.verified = 1;
  }
  s.phase = Phase::Open;
  return 1;
}

// Takes in the server's next bytes when the held input is used up or Schannel asked for
// more: 1 a whole record is held, 0 waiting for the socket, or -122.
int TakeInput(Session& s) {
  if (!s.haveCtx || s.roundDue || (!s.needInput && s.inCount != s.inStart)) return 1;
  const int n = Pull(s);
  if (n == kWouldBlock) return 0;
  if (n <= 0) return ZOV_TLS_HANDSHAKE_FAILED;  // closed or failed in the handshake
  const int held = HeldRecord(s);
  if (held < 0) return ZOV_TLS_HANDSHAKE_FAILED;
  s.needInput = held == 0;  // part of a record: wait for the rest
  return held;
}

// Waits for the socket to take what the round produced: 1 gone, 0 waiting (wantsWrite), -122.
int SendFlight(Session& s) {
  const int sent = Flush(s);
  if (sent < 0) return ZOV_TLS_HANDSHAKE_FAILED;
  s.wantsWrite = sent == 0 ? 1 : 0;
  return sent;
}

// One step of a handshake (the first or a renegotiation): 1 done, 0 waiting for the socket
// (wantsWrite says which way), or a negative code.
int Step(Session& s) {
  s.wantsWrite = 0;
  const int f = SendFlight(s);
  if (f <= 0) return f;
  if (s.doneSending) {
    s.doneSending = false;
    return Complete(s);
  }
  for (int round = 0; round < kRoundsPerStep; ++round) {
    const int input = TakeInput(s);
    if (input <= 0) return input;
    s.roundDue = false;
    const SECURITY_STATUS status = Round(s);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a client certificate: again at once, without one (once only).
      if (s.credentialRounds++ > 0) return ZOV_TLS_HANDSHAKE_FAILED;
      s.roundDue = true;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      Flush(s);  // the alert that tells the server why, if the socket takes it now
      return HandshakeCode(status);
    }
    const int sent = SendFlight(s);
    if (sent < 0) return sent;
    if (status == SEC_E_OK) {
      if (sent == 0) s.doneSending = true;  // complete once the last flight has left
      return sent == 0 ? 0 : Complete(s);
    }
    if (sent == 0 || s.inCount == s.inStart) return 0;  // the socket, or the server's next flight
  }
  return 0;
}

// Fails the session's data phase with a negated socket error (kept for every later call).
int Break(Session& s, int error) {
  if (s.broken == 0) s.broken = error;
  return s.broken;
}

// Ends the data phase for a failure of TLS itself (a record that does not decrypt, an alert,
// bytes that are no record, a renegotiation that fails): receives answer the end, as for a
// close, and sends a reset, as the OpenSSL transport does.
int Spoil(Session& s) {
  s.spoiled = 1;
  s.peerClosed = 1;
  return -1;
}

// Decrypts the record that is held in place. 1 data (or a record without data was taken),
// 0 the peer's close_notify, or a negative socket error.
int DecryptHeld(Session& s) {
  SecBuffer buffers[4] = {};
  buffers[0].BufferType = SECBUFFER_DATA;
  buffers[0].pvBuffer = s.in + s.inStart;
  buffers[0].cbBuffer = static_cast<unsigned long>(s.inCount - s.inStart);
  for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = DecryptMessage(&s.ctx, &message, 0, nullptr);
  if (status == SEC_I_CONTEXT_EXPIRED) {
    s.peerClosed = 1;
    s.inStart = s.inCount;
    return 0;
  }
  if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return Spoil(s);
  int extra = 0;
  const char* extraAt = nullptr;
  for (const SecBuffer& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
      s.plainStart = static_cast<int>(static_cast<char*>(b.pvBuffer) - s.in);
      s.plainCount = static_cast<int>(b.cbBuffer);
    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
      extra = static_cast<int>(b.cbBuffer);
      extraAt = static_cast<const char*>(b.pvBuffer);
    }
  }
  // The extra bytes are the input's tail (some implementations point at them, others only
  // give their count).
  if (extraAt != nullptr && extraAt != s.in + s.inCount - extra) return Spoil(s);
  s.inStart = s.inCount - extra;
  if (status == SEC_I_RENEGOTIATE) {
    // The server starts a new handshake (or, in TLS 1.3, sends a message after it): the held
    // input goes to InitializeSecurityContext, called now even when there is none.
    s.phase = Phase::Renegotiate;
    s.roundDue = true;
    s.needInput = false;
  }
  Compact(s);
  return 1;
}

// Brings a renegotiation forward by one step; its failure ends the data phase.
int RenegotiationStep(Session& s) {
  const int r = Step(s);
  if (r < 0) return Spoil(s);
  return r;
}

// Makes decrypted data available: 1 some is held (or the end or an error is there to report),
// 0 none yet. Reads the socket only when `pull` is set and no whole record is held.
int Settle(Session& s, bool pull) {
  for (;;) {
    if (s.plainCount > 0 || s.peerClosed != 0 || s.broken != 0) return 1;
    if (s.phase == Phase::Renegotiate) {
      const int r = RenegotiationStep(s);
      if (r < 0) return 1;
      if (r == 0) return 0;
      continue;
    }
    const int f = Flush(s);  // a record a send left waiting goes on while the caller reads
    if (f < 0) {
      Break(s, f);
      return 1;
    }
    const int held = HeldRecord(s);
    if (held < 0) {
      Spoil(s);
      return 1;
    }
    if (held > 0) {
      if (DecryptHeld(s) < 0) return 1;
      continue;
    }
    if (!pull) return 0;
    const int n = Pull(s);
    if (n == kWouldBlock) return 0;
    if (n == 0) s.peerClosed = 1;  // a close without close_notify ends the data as well
    if (n < 0) Break(s, n);
    if (n <= 0) return 1;
  }
}

void Release(Session& s) {
  if (s.haveCtx) DeleteSecurityContext(&s.ctx);
  if (s.haveCred) FreeCredentialsHandle(&s.cred);
  if (s.engine != nullptr) CertFreeCertificateChainEngine(s.engine);
  if (s.roots != nullptr) CertCloseStore(s.roots, 0);
  s.phase = Phase::Free;
  s.sock = os::kNoSock;
  s.haveCtx = s.haveCred = false;
  s.engine = nullptr;
  s.roots = nullptr;
  s.verify = 1;
  s.verified = s.wantsWrite = s.failure = s.broken = s.peerClosed = s.spoiled = 0;
  s.needInput = s.roundDue = s.doneSending = false;
  s.credentialRounds = 0;
  s.sizes = {};
  s.messageMax = 0;
  s.name[0] = '\0';
  s.wideName[0] = 0;
  s.addressLength = 0;
  s.description[0] = '\0';
  s.outStart = s.outCount = s.outPlain = 0;
  s.inCount = s.inStart = s.plainStart = s.plainCount = 0;
}

// close_notify, sent if the socket takes it now (never waited for). Only on a session whose
// handshake completed and whose output is not cut in the middle of a record.
void SendCloseNotify(Session& s) {
  if (s.phase != Phase::Open || s.broken != 0 || Flush(s) != 1) return;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
  if (ApplyControlToken(&s.ctx, &desc) != SEC_E_OK) return;
  SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &outBuffer};
  unsigned long attributes = 0;
  char* target = s.addressLength == 0 && s.name[0] != '\0' ? s.name : nullptr;
  const SECURITY_STATUS status = InitializeSecurityContextA(&s.cred, &s.ctx, target, kContextRequest, 0, 0,
                                                            nullptr, 0, &s.ctx, &output, &attributes, nullptr);
  if (outBuffer.pvBuffer != nullptr) {
    if (!FAILED(status) && Queue(s, outBuffer.pvBuffer, outBuffer.cbBuffer)) Flush(s);
    FreeContextBuffer(outBuffer.pvBuffer);
  }
}

}  // namespace

int TlsAvailable() { return 1; }

int TlsBegin(int slot, os::Sock sock, const TlsSettings& settings) {
  if (slot < 0 || slot >= kTlsSlots) return ZOV_TLS_HANDSHAKE_FAILED;
  Session& s = gSessions[slot];
  Release(s);
  const char* name = settings.serverName != nullptr ? settings.serverName : "";
  const int length = static_cast<int>(std::strlen(name));
  if (length >= kNameSize) return ZOV_TLS_HANDSHAKE_FAILED;
  std::memcpy(s.name, name, static_cast<std::size_t>(length) + 1);
  if (MultiByteToWideChar(CP_ACP, 0, s.name, -1, s.wideName, kNameSize) == 0) return ZOV_TLS_HANDSHAKE_FAILED;
  s.addressLength = ParseAddressLiteral(s.name, s.address);
  s.sock = sock;
  s.verify = settings.verify != 0 ? 1 : 0;
  s.phase = Phase::Handshake;
  s.allowedProtocols = SP_PROT_TLS1_3_CLIENT | (settings.minVersion >= 13 ? 0 : SP_PROT_TLS1_2_CLIENT);
  s.haveCred = AcquireCredentials(s, settings.minVersion);
  const char* ca = settings.caFile;
  const bool anchors = s.verify == 0 || ca == nullptr || ca[0] == '\0' || UseCaFile(s, ca);
  if (!s.haveCred || !anchors) {
    Release(s);
    return ZOV_TLS_HANDSHAKE_FAILED;
  }
  return VS_OK;
}

int TlsHandshakeStep(int slot) {
  Session* s = Find(slot);
  if (s == nullptr) return ZOV_TLS_HANDSHAKE_FAILED;
  if (s->phase == Phase::Failed) return s->failure;
  if (s->phase != Phase::Handshake) return 1;
  const int r = Step(*s);
  if (r < 0) {
    s->phase = Phase::Failed;
    s->failure = r;
  }
  return r;
}

int TlsWantsWrite(int slot) {
  Session* s = Find(slot);
  return s != nullptr ? s->wantsWrite : 0;
}

int TlsSend(int slot, const char* data, int count) {
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return kNotConnected;
  if (s->broken != 0) return s->broken;
  if (s->spoiled != 0) return kReset;
  if (count <= 0) return 0;
  if (s->phase == Phase::Renegotiate) {  // the new keys first
    if (RenegotiationStep(*s) < 0) return kReset;
    if (s->phase == Phase::Renegotiate) return 0;
  }
  // A record that left only in part: its plain bytes are answered as taken once it is gone
  // (the caller offers the same bytes again after a "would block").
  const int f = Flush(*s);
  if (f < 0) return Break(*s, f);
  if (f == 0) return 0;
  if (s->outPlain > 0) {
    const int taken = s->outPlain <= count ? s->outPlain : count;
    s->outPlain = 0;
    return taken;
  }
  // Records filled to the largest message, as many as the output array holds, then one send.
  const int header = static_cast<int>(s->sizes.cbHeader);
  const int recordMax = header + s->messageMax + static_cast<int>(s->sizes.cbTrailer);
  int taken = 0;
  s->outStart = 0;
  s->outCount = 0;
  while (taken < count && s->outCount + recordMax <= kOutSize) {
    const int n = count - taken < s->messageMax ? count - taken : s->messageMax;
    char* record = s->out + s->outCount;
    SecBuffer buffers[4] = {};
    buffers[0] = {s->sizes.cbHeader, SECBUFFER_STREAM_HEADER, record};
    buffers[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record + header};
    buffers[2] = {s->sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + header + n};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    std::memcpy(record + header, data + taken, static_cast<std::size_t>(n));
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&s->ctx, 0, &message, 0) != SEC_E_OK) {
      Spoil(*s);
      return kReset;
    }
    s->outCount += static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    taken += n;
  }
  const int sent = Flush(*s);
  if (sent < 0) return Break(*s, sent);
  if (sent == 0) {
    s->outPlain = taken;
    return 0;
  }
  return taken;
}

int TlsRecv(int slot, char* buffer, int count) {
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return kNotConnected;
  if (count <= 0) return 0;
  if (Settle(*s, true) == 0) return kWouldBlock;
  if (s->plainCount > 0) {
    const int n = count < s->plainCount ? count : s->plainCount;
    std::memcpy(buffer, s->in + s->plainStart, static_cast<std::size_t>(n));
    s->plainStart += n;
    s->plainCount -= n;
    Compact(*s);
    return n;
  }
  return s->broken != 0 ? s->broken : 0;
}

int TlsPending(int slot) {
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return 0;
  Settle(*s, false);  // a whole record already held counts once decrypted
  return s->plainCount;
}

int TlsReadable(int slot) {
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return 0;
  return Settle(*s, true);
}

int TlsDescribe(int slot, char* buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = '\0';
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return 0;
  int n = 0;
  for (; s->description[n] != '\0' && n < size - 1; ++n) buffer[n] = s->description[n];
  buffer[n] = '\0';
  return n;
}

int TlsState(int slot) {
  Session* s = Find(slot);
  if (s == nullptr || (s->phase != Phase::Open && s->phase != Phase::Renegotiate)) return 0;
  return s->verified != 0 ? 2 : 1;
}

void TlsEnd(int slot) {
  if (slot < 0 || slot >= kTlsSlots) return;
  Session& s = gSessions[slot];
  if (s.phase == Phase::Free) return;
  SendCloseNotify(s);
  Release(s);
}

}  // namespace zov::net
