/* include/zovml.h -- the only public header of ZovML, an SMTP/POP3 client library.
 *
 * Every function returns a 32-bit signed result: 0 or more on success, or a negative
 * error code whose text ZovErrorText gives. Texts are 8-bit and NUL-terminated.
 * Usable from C and C++. On 32-bit Windows the functions are __stdcall and exported
 * from ZOVML.DLL under their plain names; 64-bit Windows has one calling convention, and
 * ZOVML64.DLL exports the same plain names.
 */
#ifndef ZOVML_H
#define ZOVML_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ZOV_BUILDING)
#    define ZOV_API __declspec(dllexport)
#  elif defined(ZOV_STATIC)
#    define ZOV_API
#  else
#    define ZOV_API __declspec(dllimport)
#  endif
#  ifndef ZOV_CALL
#    define ZOV_CALL __stdcall
#  endif
#else
#  define ZOV_API __attribute__((visibility("default")))
#  ifndef ZOV_CALL
#    define ZOV_CALL
#  endif
#endif

#define ZOV_VERSION_MAJOR 1
#define ZOV_VERSION_MINOR 0
#define ZOV_VERSION_PATCH 0

/* ---- Results ------------------------------------------------------------- */
#define ZOV_ATTACH_OK                 999   /* ZovAttach succeeded */
#define ZOV_TOO_EARLY                 9999  /* ZovDriver: no step run yet, call again */

/* ---- Error codes (negative results) -------------------------------------- */
#define ZOV_CANNOT_COMPLY               0
#define ZOV_SOCK_CLOSED                (-1)
#define ZOV_INVALID_SOCKET             (-7)
#define ZOV_SOCK_TIMEOUT               (-8)
#define ZOV_NO_SOCKADDR                (-9)
#define ZOV_NO_HOST_NAME              (-12)
#define ZOV_CANNOT_CREATE_SOCKET      (-18)
#define ZOV_RESPONSE_OVERFLOW         (-31)
#define ZOV_BAD_ADDRESS_CHAR          (-32)
#define ZOV_CANNOT_ACCESS_DLL         (-34)
#define ZOV_CANNOT_OPEN_FILE          (-35)
#define ZOV_CONNECT_ERROR             (-36)
#define ZOV_EMPTY_ADDRESS             (-37)
#define ZOV_NULL_FROM                 (-38)
#define ZOV_MISSING_AT                (-39)
#define ZOV_MISSING_FROM              (-40)
#define ZOV_MISSING_LT                (-41)
#define ZOV_MISSING_GT                (-43)
#define ZOV_NOT_CONNECTED             (-44)
#define ZOV_NO_RECIPIENT              (-45)
#define ZOV_SERVER_NOT_FOUND          (-46)
#define ZOV_NULL_POINTER              (-47)
#define ZOV_SMTP_ERROR                (-49)
#define ZOV_NO_SERVER                 (-50)
#define ZOV_SOCK_READ_ERROR           (-51)
#define ZOV_SOCK_WRITE_ERROR          (-52)
#define ZOV_TOO_MANY_AT               (-53)
#define ZOV_NO_MEMORY                 (-55)
#define ZOV_BAD_SERVER_NAME           (-56)
#define ZOV_NO_APOP_TIMESTAMP         (-57)
#define ZOV_SMTP_ONLY                 (-58)
#define ZOV_POP3_ONLY                 (-59)
#define ZOV_OBSOLETE                  (-60)
#define ZOV_NO_USER                   (-61)
#define ZOV_NO_PASSWORD               (-62)
#define ZOV_POP3_ERROR                (-63)
#define ZOV_NO_SUCH_MESSAGE           (-64)
#define ZOV_MISSING_FILENAME          (-65)
#define ZOV_MISSING_EMAIL_PATH        (-66)
#define ZOV_CANNOT_CREATE_FILE        (-67)
#define ZOV_NULL_BUFFER               (-68)
#define ZOV_BUFFER_TOO_SMALL          (-69)
#define ZOV_MISSING_ATTACH_PATH       (-70)
#define ZOV_NOT_ATTACHED              (-71)
#define ZOV_ALREADY_ATTACHED          (-72)
#define ZOV_CHANNEL_RANGE             (-73)
#define ZOV_NO_SUCH_FILE              (-75)
#define ZOV_PATH_NOT_ALLOWED          (-76)
#define ZOV_NO_SUCH_PATH              (-77)
/* Codes of the capabilities beyond the original interface (all off by default). */
#define ZOV_TLS_NOT_OFFERED           (-120)  /* "Server does not offer TLS." */
#define ZOV_TLS_REFUSED               (-121)  /* "Server refused to start TLS." */
#define ZOV_TLS_HANDSHAKE_FAILED      (-122)  /* "TLS handshake failed." */
#define ZOV_TLS_UNTRUSTED             (-123)  /* "Server certificate is not trusted." */
#define ZOV_TLS_WRONG_NAME            (-124)  /* "Server certificate does not match the server name." */
#define ZOV_TLS_DATA_AHEAD            (-125)  /* "Server sent data ahead of the TLS handshake." */
#define ZOV_TLS_NOT_AVAILABLE         (-126)  /* "TLS is not available." */
#define ZOV_NO_USABLE_MECHANISM       (-127)  /* "No usable authentication mechanism." */
#define ZOV_SERVER_NOT_PROVEN         (-128)  /* "Server did not prove that it knows the password." */
#define ZOV_NO_SMTPUTF8               (-129)  /* "Server cannot take international addresses." */
#define ZOV_BAD_UTF8                  (-130)  /* "Text is not valid UTF-8." */

/* Windows Sockets errors arrive negated, with the same numbers on every platform. */
#define ZOV_WSAEINTR                  (-10004)
#define ZOV_WSAEBADF                  (-10009)
#define ZOV_WSAEACCES                 (-10013)
#define ZOV_WSAEFAULT                 (-10014)
#define ZOV_WSAEINVAL                 (-10022)
#define ZOV_WSAEMFILE                 (-10024)
#define ZOV_WSAEWOULDBLOCK            (-10035)
#define ZOV_WSAEINPROGRESS            (-10036)
#define ZOV_WSAEALREADY               (-10037)
#define ZOV_WSAENOTSOCK               (-10038)
#define ZOV_WSAEDESTADDRREQ           (-10039)
#define ZOV_WSAEMSGSIZE               (-10040)
#define ZOV_WSAEPROTOTYPE             (-10041)
#define ZOV_WSAENOPROTOOPT            (-10042)
#define ZOV_WSAEPROTONOSUPPORT        (-10043)
#define ZOV_WSAESOCKTNOSUPPORT        (-10044)
#define ZOV_WSAEOPNOTSUPP             (-10045)
#define ZOV_WSAEAFNOSUPPORT           (-10047)
#define ZOV_WSAEADDRINUSE             (-10048)
#define ZOV_WSAEADDRNOTAVAIL          (-10049)
#define ZOV_WSAENETDOWN               (-10050)
#define ZOV_WSAENETUNREACH            (-10051)
#define ZOV_WSAENETRESET              (-10052)
#define ZOV_WSAECONNABORTED           (-10053)
#define ZOV_WSAECONNRESET             (-10054)
#define ZOV_WSAENOBUFS                (-10055)
#define ZOV_WSAEISCONN                (-10056)
#define ZOV_WSAENOTCONN               (-10057)
#define ZOV_WSAESHUTDOWN              (-10058)
#define ZOV_WSAETIMEDOUT              (-10060)
#define ZOV_WSAECONNREFUSED           (-10061)
#define ZOV_WSAEHOSTDOWN              (-10064)
#define ZOV_WSAEHOSTUNREACH           (-10065)
#define ZOV_WSASYSNOTREADY            (-10091)
#define ZOV_WSAVERNOTSUPPORTED        (-10092)
#define ZOV_WSANOTINITIALISED         (-10093)
#define ZOV_WSAHOST_NOT_FOUND         (-11001)
#define ZOV_WSATRY_AGAIN              (-11002)
#define ZOV_WSANO_RECOVERY            (-11003)
#define ZOV_WSANO_DATA                (-11004)

/* ---- ZovIntegerParam codes ----------------------------------------------- */
#define ZOV_STEP_DELAY                  1
#define ZOV_REPLY_TIMEOUT               2
#define ZOV_CONNECT_TIMEOUT             3
#define ZOV_BODY_TYPE                   8
#define ZOV_AUTO_CALL                   9
#define ZOV_NUMBER_NAMES               10
#define ZOV_POLL_INTERVAL              13
#define ZOV_SAVE_UNNAMED               14
#define ZOV_SMTP_PORT                  15
#define ZOV_POP3_PORT                  16
#define ZOV_LINE_LENGTH                17
#define ZOV_BLOCKING_CONNECT           18
#define ZOV_RAW_TEXT                   19
#define ZOV_NO_ATTACH_NOTE             21
#define ZOV_NO_TO_HEADER               22
#define ZOV_RECIPIENT_SEPARATOR        23
#define ZOV_ATTACH_SEPARATOR           25
#define ZOV_NAME_SEPARATOR             26
#define ZOV_DETECT_IMAGES              27
#define ZOV_DECODE_MODE                28
#define ZOV_USE_EHLO                   29
#define ZOV_USE_APOP                   30
#define ZOV_ATT_NUMBER                 31
#define ZOV_TOLERATE_REFUSAL           32
#define ZOV_MARK_TEXT_PARTS            33
#define ZOV_FILE_MARKER                34
#define ZOV_HTML_CHARSET               35
#define ZOV_OMIT_HEADERS               36
#define ZOV_KEEP_RFC822                37
#define ZOV_TEXT_ATTACHMENTS           60
#define ZOV_AUTH_MASK                  62
#define ZOV_X_MAILER                   64
#define ZOV_COMMA_SEPARATORS           67
#define ZOV_MULTIPART_KIND             68
#define ZOV_RAW_LETTER                 70
#define ZOV_X_OEM                    1001
#define ZOV_NO_MAILER_LINES          1003
#define ZOV_TLS_MODE                 3001  /* 0 plain, 1 STARTTLS/STLS when offered, 2 required, 3 implicit */
#define ZOV_TLS_VERIFY               3002  /* 1 (default) verify chain and name, 0 do not */
#define ZOV_TLS_MIN_VERSION          3003  /* 12 (default) or 13 */
#define ZOV_POP3_SASL                3010  /* 1: POP3 login with AUTH (RFC 5034) */
#define ZOV_UTF8_MAIL                3020  /* 1: international headers and names in sent mail */
#define ZOV_UTF8_DECODE              3021  /* 1: received headers and names converted to UTF-8 */
#define ZOV_PIPELINING               3030  /* 1: pipeline the envelope when the server offers it */

/* ---- ZovStringParam codes ------------------------------------------------ */
#define ZOV_LOG_FILE                   20
#define ZOV_SAVE_TEXT_BLOCK            41
#define ZOV_REPLY_TO                   50
#define ZOV_HEADER_LINES               51
#define ZOV_LOG_TEXT                   52
#define ZOV_FROM_ADDRESS               53
#define ZOV_CONTENT_TYPE               54
#define ZOV_TRANSFER_ENCODING          55
#define ZOV_ADD_HEADER_LINE            56
#define ZOV_AUTH_PASSWORD              57
#define ZOV_USER_NAME                  58
#define ZOV_MARKER_TEXT                63
#define ZOV_TIME_ZONE                  65
#define ZOV_TIME_ZONE_ALT              69   /* same as ZOV_TIME_ZONE */
#define ZOV_CHECK_DIRECTORY          2001
#define ZOV_TLS_CA_FILE              3001  /* PEM file of trusted CAs; "default": the system store */
#define ZOV_TLS_SERVER_NAME          3002  /* name checked and sent as SNI */
#define ZOV_OAUTH_TOKEN              3010  /* OAuth 2 access token (never logged) */

/* ---- ZovDebug types (texts copied into the host's buffer) ---------------- */
#define ZOV_DEBUG_CHECK_MEMORY_CHANNEL (-2) /* channel -2: run the memory check */
#define ZOV_DEBUG_DATE_LINE          (-12)
#define ZOV_DEBUG_NAME_TEXT            21
#define ZOV_DEBUG_LAST_REPLY           23
#define ZOV_DEBUG_REMOTE_ADDRESS       25
#define ZOV_DEBUG_LOCAL_ADDRESS        28
#define ZOV_DEBUG_ATTACH_NAMES         29
#define ZOV_DEBUG_LAST_RECIPIENT       30
#define ZOV_DEBUG_AUTH_MECHANISMS      31
#define ZOV_DEBUG_CONTENT_TYPES        32
#define ZOV_DEBUG_CONTENT_IDS          33
#define ZOV_DEBUG_TEXT_BLOCK           40
#define ZOV_DEBUG_TLS_CIPHER         3001  /* "<version> <cipher>", empty on a plain session */

/* ---- ZovStatistics types ------------------------------------------------- */
#define ZOV_STAT_STEP_COUNT             2
#define ZOV_STAT_REPLY_CODE             3
#define ZOV_STAT_SOCK_CODE              4
#define ZOV_STAT_BYTES_RECEIVED        10
#define ZOV_STAT_BYTES_DECODED         11
#define ZOV_STAT_BYTES_IN              12   /* received + decoded */
#define ZOV_STAT_BYTES_WRITTEN         13
#define ZOV_STAT_BYTES_ENCODED         14
#define ZOV_STAT_BYTES_OUT             15   /* written + encoded */
#define ZOV_STAT_VERSION               16
#define ZOV_STAT_MESSAGE_COUNT         17
#define ZOV_STAT_MESSAGE_SIZE          18
#define ZOV_STAT_BUFFER_USED           19
#define ZOV_STAT_CONNECTION            20
#define ZOV_STAT_ATTACHMENTS_SAVED     22
#define ZOV_STAT_VERIFY_RESULT         24
#define ZOV_STAT_BUILD                 26
#define ZOV_STAT_SOCKET                27
#define ZOV_STAT_ACCEPTED_COUNT        30
#define ZOV_STAT_SHOW_PARAM_SETS     1000
#define ZOV_STAT_BLOCK_COUNT         1001
#define ZOV_STAT_TLS_STATE           3001  /* 0 plain, 1 encrypted unverified, 2 encrypted and verified */

#ifdef __cplusplus
extern "C" {
#endif

/* Library and channels */
ZOV_API int32_t ZOV_CALL ZovAttach(int32_t channels);
ZOV_API int32_t ZOV_CALL ZovRelease(void);
/* The code is passed in, so the host keeps the negative result of the failed call and hands it
   over here. */
ZOV_API int32_t ZOV_CALL ZovErrorText(int32_t channel, int32_t code, char *buffer, int32_t size);
ZOV_API int32_t ZOV_CALL ZovIntegerParam(int32_t channel, int32_t code, int32_t value);
ZOV_API int32_t ZOV_CALL ZovStringParam(int32_t channel, int32_t code, const char *text);
ZOV_API int32_t ZOV_CALL ZovDebug(int32_t channel, int32_t type, char *buffer, int32_t size);
ZOV_API int32_t ZOV_CALL ZovStatistics(int32_t channel, int32_t type);

/* Driving exchanges */
ZOV_API int32_t ZOV_CALL ZovDriver(int32_t channel);
ZOV_API int32_t ZOV_CALL ZovClose(int32_t channel);
ZOV_API int32_t ZOV_CALL ZovAbort(int32_t channel);
ZOV_API int32_t ZOV_CALL ZovCommand(int32_t channel, const char *text);

/* SMTP */
ZOV_API int32_t ZOV_CALL ZovSmtpConnect(int32_t channel, const char *server, const char *from,
                                        const char *replyTo);
ZOV_API int32_t ZOV_CALL ZovVerifyUser(int32_t channel, const char *addresses);
ZOV_API int32_t ZOV_CALL ZovSendEmail(int32_t channel, const char *to, const char *cc, const char *bcc,
                                      const char *subject, const char *message, const char *attachments);
/* Eight text arguments stand side by side, so a swapped pair still compiles. Compared with
   ZovSendEmail, html takes the place of message, and images and altText come before attachments. */
ZOV_API int32_t ZOV_CALL ZovSendHTML(int32_t channel, const char *to, const char *cc, const char *bcc,
                                     const char *subject, const char *html, const char *images,
                                     const char *altText, const char *attachments);
ZOV_API int32_t ZOV_CALL ZovForwardEmail(int32_t channel, const char *to, const char *cc, const char *bcc,
                                         const char *subject, const char *message,
                                         const char *attachments);
/* Has no channel argument, so the call itself cannot say which channel its texts are meant for. */
ZOV_API int32_t ZOV_CALL ZovAttachmentParams(const char *contentType, const char *encoding,
                                             const char *disposition, const char *extraLine);
/* Success is 1, not 0. Only the first entry of a list is judged, so a result of 1 says nothing
   about the entries after it. */
ZOV_API int32_t ZOV_CALL ZovVerifyFormat(const char *address);

/* POP3 */
ZOV_API int32_t ZOV_CALL ZovPop3Connect(int32_t channel, const char *server, const char *user,
                                        const char *password);
ZOV_API int32_t ZOV_CALL ZovPop3Source(int32_t channel, const char *path);
ZOV_API int32_t ZOV_CALL ZovGetEmailCount(int32_t channel);
ZOV_API int32_t ZOV_CALL ZovGetEmailSize(int32_t channel, int32_t message);
ZOV_API int32_t ZOV_CALL ZovGetEmailLines(int32_t channel, int32_t message, int32_t lines, char *buffer,
                                          int32_t size);
/* POP3 message numbers hold for one session only, while a unique id stays the same across
   sessions, so the id is what a host should store to recognise a message later. */
ZOV_API int32_t ZOV_CALL ZovGetEmailUID(int32_t channel, int32_t message, char *buffer, int32_t size);
/* POP3 servers only mark a message on DELE and remove it after QUIT, so a session that breaks off
   before then leaves the message in the mailbox. */
ZOV_API int32_t ZOV_CALL ZovDeleteEmail(int32_t channel, int32_t message);
ZOV_API int32_t ZOV_CALL ZovGetEmailFile(int32_t channel, int32_t message, const char *fileName,
                                         const char *emailDir, const char *attachDir);

/* Codecs and text utilities (no channel, no attach needed) */
ZOV_API int32_t ZOV_CALL ZovEncodeBuffer(const char *input, char *output, int32_t length);
/* DecodeBuffer cuts the input at each CR and decodes whole groups of 4 characters, dropping a tail
   of 1 to 3. Four zero bytes follow each decoded line, so output needs room beyond the result:
   "QUJD" gives "ABC" and 3, but writes 7 bytes. */
ZOV_API int32_t ZOV_CALL ZovDecodeBuffer(const char *input, char *output, int32_t length);
/* QuoteBuffer goes on only while 4 bytes are free, enough for one "=XX" and the NUL, so a long
   text is cut without an error. "a=b" becomes "a=3Db" with a size of 8, but "a=3D" with 7. */
ZOV_API int32_t ZOV_CALL ZovQuoteBuffer(const char *text, char *output, int32_t size);
/* DecodeUU starts at the first character and reads no count character, so line must point at the
   data: "0V%T" gives "Cat" and 3. It also writes 4 zero bytes after the last group. */
ZOV_API int32_t ZOV_CALL ZovDecodeUU(const char *line, char *output);
ZOV_API int32_t ZOV_CALL ZovExtractText(const char *text, const char *key, char *output, int32_t size);
ZOV_API int32_t ZOV_CALL ZovExtractLine(const char *text, int32_t line, char *output, int32_t size);
/* Neither this nor ZovDecodeUTF8 takes a size, so the caller alone is responsible for the room in
   output. */
ZOV_API int32_t ZOV_CALL ZovEncodeUTF8(int32_t value, char *output);
ZOV_API int32_t ZOV_CALL ZovDecodeUTF8(const char *input, char *output);
ZOV_API int32_t ZOV_CALL ZovShortToByte(char *buffer);
ZOV_API int32_t ZOV_CALL ZovByteToShort(char *buffer);

#ifdef __cplusplus
}
#endif

#endif /* ZOVML_H */
