/* examples/win32/host.c -- a C host of ZOVML.DLL and ZOVML64.DLL.
 *
 * Loads the library at run time (LoadLibraryA and GetProcAddress on Windows, dlopen and
 * dlsym elsewhere), calls each of the 36 exported functions at least once, sends a message
 * with an attachment over SMTP and fetches it back over POP3:
 *
 *   host LIBRARY SERVER SMTP-PORT POP3-PORT USER PASSWORD WORK-DIR
 *
 * LIBRARY is the path of ZOVML.DLL or ZOVML64.DLL (or libzovml.so.1). USER and PASSWORD are
 * used for SMTP AUTH and for the POP3 login; the message goes to <USER@localhost>, and the server must
 * deliver it into that POP3 mailbox. WORK-DIR receives the log, the attachment to send, the
 * fetched message and the saved attachment. When ZOV_HOST_SMTP_CA and ZOV_HOST_POP3_CA name
 * the CA files of the two servers, a session with each over STARTTLS and STLS is checked too.
 *
 * Built with -DZOV_HOST_LINKED the same program binds the functions through the import
 * library instead (the __stdcall names of ZOVML.DLL, the plain names of ZOVML64.DLL),
 * which proves that library too.
 *
 * Every call's result goes to standard output, one line each, as a transcript that depends
 * only on the library's behaviour: values that change from run to run (sizes, unique ids,
 * dates) are shown as checks ("size>0"). The same host built for Linux must print the same
 * transcript. The exit code is 0 when every check held, 1 otherwise, 2 on bad arguments.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <windows.h>
/* Must stay a string literal: the paths in main join it to its neighbours at compile time, so "%s"
   ZOV_SEP "smtp.log" becomes one format string. */
#  define ZOV_SEP "\\"
#  define MakeDir(path) CreateDirectoryA((path), NULL)
#else
#  include <dlfcn.h>
#  include <sys/stat.h>
#  include <unistd.h>
#  define MakeDir(path) mkdir((path), 0700)
#  define ZOV_SEP "/"
/* usleep counts microseconds, so Sleep(200) becomes usleep(200000), the same 200 ms that the
   Windows call waits. */
#  define Sleep(ms) usleep((ms) * 1000u)
#endif

#include "zovml.h"

/* Every export with its parameter list. */
#define ZOV_FUNCTIONS(X)                                                                     \
  X(ZovAttach, (int32_t channels))                                                           \
  X(ZovRelease, (void))                                                                      \
  X(ZovErrorText, (int32_t channel, int32_t code, char *buffer, int32_t size))               \
  X(ZovIntegerParam, (int32_t channel, int32_t code, int32_t value))                         \
  X(ZovStringParam, (int32_t channel, int32_t code, const char *text))                       \
  X(ZovDebug, (int32_t channel, int32_t type, char *buffer, int32_t size))                   \
  X(ZovStatistics, (int32_t channel, int32_t type))                                          \
  X(ZovDriver, (int32_t channel))                                                            \
  X(ZovClose, (int32_t channel))                                                             \
  X(ZovAbort, (int32_t channel))                                                             \
  X(ZovCommand, (int32_t channel, const char *text))                                         \
  X(ZovSmtpConnect, (int32_t channel, const char *server, const char *from,                  \
                     const char *replyTo))                                                   \
  X(ZovVerifyUser, (int32_t channel, const char *addresses))                                 \
  X(ZovSendEmail, (int32_t channel, const char *to, const char *cc, const char *bcc,          \
                   const char *subject, const char *message, const char *attachments))       \
  X(ZovSendHTML, (int32_t channel, const char *to, const char *cc, const char *bcc,           \
                  const char *subject, const char *html, const char *images,                 \
                  const char *altText, const char *attachments))                             \
  X(ZovForwardEmail, (int32_t channel, const char *to, const char *cc, const char *bcc,       \
                      const char *subject, const char *message, const char *attachments))    \
  X(ZovAttachmentParams, (const char *contentType, const char *encoding,                     \
                          const char *disposition, const char *extraLine))                   \
  X(ZovVerifyFormat, (const char *address))                                                  \
  X(ZovPop3Connect, (int32_t channel, const char *server, const char *user,                  \
                     const char *password))                                                  \
  X(ZovPop3Source, (int32_t channel, const char *path))                                      \
  X(ZovGetEmailCount, (int32_t channel))                                                     \
  X(ZovGetEmailSize, (int32_t channel, int32_t message))                                     \
  X(ZovGetEmailLines, (int32_t channel, int32_t message, int32_t lines, char *buffer,        \
                       int32_t size))                                                        \
  X(ZovGetEmailUID, (int32_t channel, int32_t message, char *buffer, int32_t size))          \
  X(ZovDeleteEmail, (int32_t channel, int32_t message))                                      \
  X(ZovGetEmailFile, (int32_t channel, int32_t message, const char *fileName,                \
                      const char *emailDir, const char *attachDir))                          \
  X(ZovEncodeBuffer, (const char *input, char *output, int32_t length))                      \
  X(ZovDecodeBuffer, (const char *input, char *output, int32_t length))                      \
  X(ZovQuoteBuffer, (const char *text, char *output, int32_t size))                          \
  X(ZovDecodeUU, (const char *line, char *output))                                           \
  X(ZovExtractText, (const char *text, const char *key, char *output, int32_t size))         \
  X(ZovExtractLine, (const char *text, int32_t line, char *output, int32_t size))            \
  X(ZovEncodeUTF8, (int32_t value, char *output))                                            \
  X(ZovDecodeUTF8, (const char *input, char *output))                                        \
  X(ZovShortToByte, (char *buffer))                                                          \
  X(ZovByteToShort, (char *buffer))

/* For ZovClose this gives the pointer type ZovCloseFn, taking (int32_t channel) and returning
   int32_t. ZOV_CALL has to be part of the type, because a call through a pointer with the wrong
   calling convention can corrupt the stack. */
#define ZOV_TYPEDEF(name, params) typedef int32_t(ZOV_CALL *name##Fn) params;
ZOV_FUNCTIONS(ZOV_TYPEDEF)

struct Api {
/* The field has the same name as the export, so api.ZovClose(1) reads like a direct call and a new
   entry in ZOV_FUNCTIONS gets its type, field and binding together. */
#define ZOV_FIELD(name, params) name##Fn name;
  ZOV_FUNCTIONS(ZOV_FIELD)
};

/* Filled by Bind before anything else runs; Codecs and main reach the library only through these
   pointers. */
static struct Api api;
/* Only Check raises this count. A result printed by Line alone appears in the transcript but
   cannot change the exit code. */
static int failures = 0;

/* One transcript line; a failed check is marked and counted. Control characters and bytes
 * above 126 in a note are shown as \xNN, so every note stays on its line. */
static void Line(const char *call, int32_t result, const char *note) {
  /* Read as unsigned so that bytes above 127 are not negative where char is signed: 0xE9 is then
     233, passes the test for above 126 and is printed as \xE9. */
  const unsigned char *p;
  printf("%-44s %6ld", call, (long)result);
  if (note != NULL && note[0] != '\0') {
    printf("  ");
    for (p = (const unsigned char *)note; *p != '\0'; ++p) {
      if (*p < 32 || *p > 126) {
        printf("\\x%02X", *p);
      } else {
        putchar(*p);
      }
    }
  }
  putchar('\n');
}
static void Check(const char *what, int ok) {
  printf("check %-38s %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) ++failures;
}

/* Returns 1 only when all the pointers in api are usable. On 0 main must stop, because some fields
   may be NULL. */
static int Bind(const char *library) {
#ifdef ZOV_HOST_LINKED
  (void)library;
/* A direct assignment lets the compiler compare each parameter list in ZOV_FUNCTIONS with the
   prototype in zovml.h, which the lookup by name cannot do. */
#  define ZOV_LINK(name, params) api.name = name;
  ZOV_FUNCTIONS(ZOV_LINK)
  return 1;
#else
  /* Counts the absent names instead of stopping at the first, so one run reports all of them. */
  int missing = 0;
#  ifdef _WIN32
  /* The library is left loaded until the process ends, since the addresses stored in api are valid
     only while it is mapped. */
  HMODULE module = LoadLibraryA(library);
  if (module == NULL) {
    fprintf(stderr, "host: cannot load %s (error %lu)\n", library, (unsigned long)GetLastError());
    return 0;
  }
/* #name turns the list entry into the text to look up, so the DLL has to export the plain name,
   such as "ZovClose", without __stdcall decoration. */
#    define ZOV_LOOKUP(name) ((void *)GetProcAddress(module, #name))
#  else
  /* RTLD_NOW makes an unresolved symbol fail here with a message from dlerror instead of later in
     the middle of a call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
     loaded afterwards. */
  void *module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "host: cannot load %s: %s\n", library, dlerror());
    return 0;
  }
#    define ZOV_LOOKUP(name) dlsym(module, #name)
#  endif
  /* A function pointer and the address GetProcAddress answers have the same size here. */
#  define ZOV_BIND(name, params)                                        \
    {                                                                   \
      void *address = ZOV_LOOKUP(name);                                 \
      if (address == NULL) {                                            \
        fprintf(stderr, "host: %s is not exported\n", #name);           \
        ++missing;                                                      \
      }                                                                 \
      memcpy(&api.name, &address, sizeof api.name);                     \
    }
  /* Expands to one lookup block per export. The address is copied as bytes because ISO C defines
     no conversion between an object pointer and a function pointer. A missing export stores NULL
     and makes the result 0. */
  ZOV_FUNCTIONS(ZOV_BIND)
  return missing == 0;
#endif
}

static int WriteText(const char *path, const char *text) {
  /* Binary mode keeps "\r\n" as written; text mode on Windows would store "\r\r\n" and the later
     comparison of the attachment would fail. */
  FILE *f = fopen(path, "wb");
  if (f == NULL) return 0;
  fputs(text, f);
  return fclose(f) == 0;
}

/* The whole file as a NUL-terminated text (at most size - 1 bytes), or an empty text. */
static long ReadText(const char *path, char *out, long size) {
  FILE *f = fopen(path, "rb");
  long n = 0;
  /* Emptied before the open is tested, so that a missing file cannot leave the text of an earlier
     read in the buffer and let a check pass on it. */
  out[0] = '\0';
  if (f == NULL) return -1;
  /* One byte is held back for the terminator: with the 65536-byte buffer of main at most 65535
     bytes are read and the rest of a longer file is ignored. */
  n = (long)fread(out, 1, (size_t)(size - 1), f);
  out[n] = '\0';
  fclose(f);
  return n;
}

/* Exercises the functions that take no channel number, which is why main can run it before
   ZovAttach. Most results are both printed and checked against a known value. */
static void Codecs(void) {
  char out[256];
  char wide[16];
  int32_t r;

  /* Zeroed first so that the output ends in a NUL for Line even if the function writes only the
     encoded characters. */
  memset(out, 0, sizeof out);
  r = api.ZovEncodeBuffer("Hello, world", out, 12);
  Line("ZovEncodeBuffer(\"Hello, world\")", r, out);
  /* 12 input bytes are four groups of three, which give 4 * 4 = 16 characters without padding.
     Only those 16 are compared, so a line end after them does not matter. */
  Check("base64 of Hello, world", strncmp(out, "SGVsbG8sIHdvcmxk", 16) == 0);
  memset(out, 0, sizeof out);
  r = api.ZovDecodeBuffer("SGVsbG8sIHdvcmxk", out, 16);
  Line("ZovDecodeBuffer(\"SGVsbG8sIHdvcmxk\")", r, out);
  Check("base64 decodes back", strncmp(out, "Hello, world", 12) == 0);
  r = api.ZovQuoteBuffer("caf\xe9 = 1", out, sizeof out);
  Line("ZovQuoteBuffer(\"caf\\xe9 = 1\")", r, out);
  Check("quoted-printable of the accent", strstr(out, "=E9") != NULL);
  /* The line is decoded from its first character: no length character in front. */
  r = api.ZovDecodeUU("8V%T\r\n", out);
  /* Ends the text at the returned count, or makes it empty when the count is zero, negative or
     beyond the buffer. Here r is 3: the characters 8 V % T stand for 24, 54, 5 and 52, whose 24
     bits form the bytes 99, 97 and 116, "cat". */
  out[r > 0 && r < (int32_t)sizeof out ? r : 0] = '\0';
  Line("ZovDecodeUU(\"8V%T\")", r, out);
  Check("uudecode of cat", r == 3 && memcmp(out, "cat", 3) == 0);
  r = api.ZovExtractText("Name=Bob\r\nCity=Oslo\r\n", "City=", out, sizeof out);
  Line("ZovExtractText(\"City=\")", r, out);
  r = api.ZovExtractLine("one\r\ntwo\r\nthree\r\n", 2, out, sizeof out);
  Line("ZovExtractLine(2)", r, out);
  r = api.ZovEncodeUTF8(0x20AC, out);
  Line("ZovEncodeUTF8(0x20AC)", r, NULL);
  /* 0x20AC splits into the bit groups 0x2, 0x02 and 0x2C, giving E2 82 AC. Comparing four bytes
     also requires a terminating NUL after the three. */
  Check("UTF-8 of the euro sign", r == 3 && memcmp(out, "\xE2\x82\xAC", 4) == 0);
  r = api.ZovDecodeUTF8("\xC3\xA9", out);
  Line("ZovDecodeUTF8(C3 A9)", r, NULL);
  /* C3 A9 carries the bits 3 and 0x29, and 3 * 64 + 0x29 = 0xE9. The value comes back as two
     bytes, hence the result 2 and a zero high byte. */
  Check("value E9 low byte first", r == 2 && (unsigned char)out[0] == 0xE9 && out[1] == 0);
  /* The conversion widens the text in place, so the buffer needs room for twice the length. The
     zeros behind "AB" leave a 16-bit terminator for the conversion back. */
  memset(wide, 0, sizeof wide);
  strcpy(wide, "AB");
  r = api.ZovByteToShort(wide);
  Line("ZovByteToShort(\"AB\")", r, NULL);
  Check("16-bit text A 0 B 0", r == 2 && memcmp(wide, "A\0B\0", 4) == 0);
  r = api.ZovShortToByte(wide);
  Line("ZovShortToByte(A 0 B 0)", r, wide);
  Check("8-bit text AB", r == 2 && strcmp(wide, "AB") == 0);
  r = api.ZovVerifyFormat("<alice@example.org>");
  Line("ZovVerifyFormat(\"<alice@example.org>\")", r, NULL);
  r = api.ZovVerifyFormat("alice.example.org");
  Line("ZovVerifyFormat(\"alice.example.org\")", r, NULL);
  Check("an address without @ is refused", r < 0);
}

/* One session with TLS required (STARTTLS for SMTP when `from` is set, else STLS for POP3)
 * on `channel`, checked for its state and cipher text, then closed; TLS is off again after it. */
static void TlsSession(int32_t channel, const char *ca, const char *server, const char *from,
                       const char *user, const char *password) {
  char text[256];
  int32_t r;
  if (ca == NULL || ca[0] == '\0') return;
  api.ZovIntegerParam(channel, ZOV_TLS_MODE, 2);
  api.ZovStringParam(channel, ZOV_TLS_CA_FILE, ca);
  r = from != NULL ? api.ZovSmtpConnect(channel, server, from, NULL)
                   : api.ZovPop3Connect(channel, server, user, password);
  Line(from != NULL ? "ZovSmtpConnect (STARTTLS)" : "ZovPop3Connect (STLS)", r, NULL);
  Check("session over TLS", r == 0);
  r = api.ZovStatistics(channel, ZOV_STAT_TLS_STATE);
  Line("ZovStatistics(TLS_STATE)", r, NULL);
  Check("encrypted and verified", r == 2);
  memset(text, 0, sizeof text);
  r = api.ZovDebug(channel, ZOV_DEBUG_TLS_CIPHER, text, sizeof text - 1);
  r = r > 8 && strncmp(text, "TLSv1.", 6) == 0 && strchr(text, ' ') != NULL ? 0 : -1;
  Line("ZovDebug(TLS_CIPHER)", r, r == 0 ? "TLSv1.x <cipher>" : text);
  Check("version and cipher named", r == 0);
  r = api.ZovClose(channel);
  Line("ZovClose (QUIT, close_notify)", r, NULL);
  api.ZovIntegerParam(channel, ZOV_TLS_MODE, 0);
  api.ZovStringParam(channel, ZOV_TLS_CA_FILE, "default");
}

int main(int argc, char **argv) {
  const char *server, *user, *password, *work;
  int smtpPort, pop3Port;
  char to[128], from[128], path[512], attachment[512], text[512], buffer[4096];
  static char file[65536];
  int32_t r, count, i, found = 0;

  if (argc != 8) {
    fprintf(stderr, "usage: %s LIBRARY SERVER SMTP-PORT POP3-PORT USER PASSWORD WORK-DIR\n", argv[0]);
    return 2;
  }
  server = argv[2];
  smtpPort = atoi(argv[3]);
  pop3Port = atoi(argv[4]);
  user = argv[5];
  password = argv[6];
  work = argv[7];
  setvbuf(stdout, NULL, _IONBF, 0);
  if (!Bind(argv[1])) return 1;
  printf("bound 36 functions\n");

  Codecs();

  r = api.ZovDebug(0, 21, buffer, sizeof buffer);
  Line("ZovDebug before ZovAttach", r, NULL);
  r = api.ZovAttach(4);
  Line("ZovAttach(4)", r, NULL);
  Check("attached", r == ZOV_ATTACH_OK);
  r = api.ZovErrorText(0, ZOV_WSAECONNREFUSED, buffer, sizeof buffer);
  Line("ZovErrorText(-10061)", r, buffer);
  r = api.ZovStatistics(0, ZOV_STAT_VERSION);
  Line("ZovStatistics(VERSION)", r, NULL);
  r = api.ZovDriver(0);
  Line("ZovDriver on an idle channel", r, NULL);
  r = api.ZovAttachmentParams(NULL, NULL, NULL, NULL);
  Line("ZovAttachmentParams(defaults)", r, NULL);

  /* Connect failure first: a closed port on the same host. */
  api.ZovIntegerParam(3, ZOV_SMTP_PORT, 1);
  r = api.ZovSmtpConnect(3, server, "<nobody@example.org>", NULL);
  Line("ZovSmtpConnect to a closed port", r, NULL);
  Check("connect refused", r < 0);
  r = api.ZovStatistics(3, ZOV_STAT_SOCK_CODE);
  Line("ZovStatistics(SOCK_CODE)", r, NULL);
  r = api.ZovAbort(3);
  Line("ZovAbort", r, NULL);

  /* ---- SMTP ---- */
  snprintf(to, sizeof to, "<%s@localhost>", user);
  snprintf(from, sizeof from, "<host@example.org>");
  snprintf(path, sizeof path, "%s" ZOV_SEP "smtp.log", work);
  r = api.ZovStringParam(0, ZOV_LOG_FILE, path);
  Check("log opened", r > 0);
  api.ZovStringParam(0, ZOV_USER_NAME, user);
  api.ZovStringParam(0, ZOV_AUTH_PASSWORD, password);
  api.ZovIntegerParam(0, ZOV_USE_EHLO, 1);
  r = api.ZovIntegerParam(0, ZOV_SMTP_PORT, smtpPort);
  Line("ZovIntegerParam(SMTP_PORT)", r, NULL);
  r = api.ZovSmtpConnect(0, server, from, NULL);
  Line("ZovSmtpConnect", r, NULL);
  Check("SMTP session open", r == 0);
  r = api.ZovDebug(0, ZOV_DEBUG_REMOTE_ADDRESS, buffer, sizeof buffer);
  Line("ZovDebug(REMOTE_ADDRESS)", r, buffer);
  r = api.ZovDebug(0, ZOV_DEBUG_LOCAL_ADDRESS, buffer, sizeof buffer);
  Line("ZovDebug(LOCAL_ADDRESS)", r, buffer);
  r = api.ZovVerifyUser(0, to);
  Line("ZovVerifyUser", r, NULL);

  snprintf(attachment, sizeof attachment, "%s" ZOV_SEP "notes.txt", work);
  WriteText(attachment, "attached line one\r\nattached line two\r\n");
  r = api.ZovSendEmail(0, to, NULL, NULL, "zovml host check", "Body of the host check.\r\nSecond line.",
                       attachment);
  Line("ZovSendEmail with one attachment", r, NULL);
  Check("message accepted", r == 0);
  r = api.ZovSendHTML(0, to, NULL, NULL, "zovml html check", "<p>HTML body</p>", NULL, "plain body", NULL);
  Line("ZovSendHTML", r, NULL);
  Check("HTML message accepted", r == 0);
  r = api.ZovForwardEmail(0, to, NULL, NULL, "zovml forward check", "forwarded text", NULL);
  Line("ZovForwardEmail", r, NULL);
  r = api.ZovStatistics(0, ZOV_STAT_ACCEPTED_COUNT);
  Line("ZovStatistics(ACCEPTED_COUNT)", r, NULL);
  r = api.ZovClose(0);
  Line("ZovClose (QUIT)", r, NULL);

  /* ---- The same servers over STARTTLS and STLS ----
   * Verified against the CA files that ZOV_HOST_SMTP_CA and ZOV_HOST_POP3_CA name (when set):
   * TLS in the library itself, OpenSSL on Linux and Schannel in the DLL. The version and
   * cipher may differ between the two, so only their form is shown. */
  TlsSession(0, getenv("ZOV_HOST_SMTP_CA"), server, from, NULL, NULL);
  api.ZovIntegerParam(1, ZOV_POP3_PORT, pop3Port);
  TlsSession(1, getenv("ZOV_HOST_POP3_CA"), server, NULL, user, password);

  /* ---- POP3 ---- */
  snprintf(path, sizeof path, "%s" ZOV_SEP "pop3.log", work);
  api.ZovStringParam(1, ZOV_LOG_FILE, path);
  api.ZovIntegerParam(1, ZOV_POP3_PORT, pop3Port);
  count = 0;
  /* The server may deliver a moment after it accepted the messages. */
  for (i = 0; i < 20; ++i) {
    r = api.ZovPop3Connect(1, server, user, password);
    if (r != 0) break;
    count = api.ZovGetEmailCount(1);
    if (count >= 2 || i == 19) break;
    api.ZovClose(1);
    Sleep(200);
  }
  Line("ZovPop3Connect", r, NULL);
  Check("POP3 session open", r == 0);
  Line("ZovGetEmailCount", count, NULL);
  Check("both sent messages waiting", count >= 2);
  r = api.ZovCommand(1, "NOOP");
  Line("ZovCommand(NOOP)", r, NULL);
  for (i = 1; i <= count; ++i) {
    r = api.ZovGetEmailLines(1, i, 0, buffer, sizeof buffer);
    if (r >= 0 && strstr(buffer, "Subject: zovml host check") != NULL) {
      found = i;
      break;
    }
  }
  Line("ZovGetEmailLines (headers)", found > 0 ? 0 : r, found > 0 ? "found the sent message" : "");
  Check("sent message found", found > 0);
  if (found > 0) {
    r = api.ZovGetEmailSize(1, found);
    Line("ZovGetEmailSize", r > 0 ? 0 : r, r > 0 ? "size>0" : "");
    r = api.ZovGetEmailUID(1, found, buffer, sizeof buffer);
    Line("ZovGetEmailUID", r >= 0 ? 0 : r, buffer[0] ? "uid not empty" : "uid empty");
    snprintf(path, sizeof path, "%s" ZOV_SEP "attachments", work);
    MakeDir(path);
    r = api.ZovGetEmailFile(1, found, "fetched.eml", work, path);
    Line("ZovGetEmailFile", r, NULL);
    Check("message fetched", r == 0);
    r = api.ZovStatistics(1, ZOV_STAT_ATTACHMENTS_SAVED);
    Line("ZovStatistics(ATTACHMENTS_SAVED)", r, NULL);
    r = api.ZovDebug(1, ZOV_DEBUG_ATTACH_NAMES, buffer, sizeof buffer);
    Line("ZovDebug(ATTACH_NAMES)", r, buffer);
    snprintf(text, sizeof text, "%s" ZOV_SEP "fetched.eml", work);
    ReadText(text, file, sizeof file);
    Check("body arrived", strstr(file, "Body of the host check.") != NULL);
    snprintf(text, sizeof text, "%s" ZOV_SEP "attachments" ZOV_SEP "notes.txt", work);
    ReadText(text, file, sizeof file);
    Check("attachment saved intact", strcmp(file, "attached line one\r\nattached line two\r\n") == 0);
  }
  for (i = 1; i <= count; ++i) {
    r = api.ZovDeleteEmail(1, i);
    if (r < 0) break;
  }
  Line("ZovDeleteEmail (each)", r, NULL);
  r = api.ZovClose(1);
  Line("ZovClose (QUIT)", r, NULL);

  /* The same mailbox with POP3 AUTH and SCRAM-SHA-256: the nonce from the system's random
   * generator, the proof and the check of the server's signature from the platform's
   * SHA-256, HMAC and PBKDF2 (libcrypto on Linux, CNG in the DLL). */
  api.ZovIntegerParam(1, ZOV_POP3_SASL, 1);
  api.ZovIntegerParam(1, ZOV_AUTH_MASK, 8);
  r = api.ZovPop3Connect(1, server, user, password);
  Line("ZovPop3Connect (AUTH SCRAM-SHA-256)", r, NULL);
  Check("SCRAM-SHA-256 login", r == 0);
  r = api.ZovClose(1);
  Line("ZovClose (QUIT)", r, NULL);

  /* The fetched message read back from the file, as a POP3 source. */
  snprintf(text, sizeof text, "%s" ZOV_SEP "fetched.eml", work);
  r = api.ZovPop3Source(2, text);
  Line("ZovPop3Source", r, NULL);
  r = api.ZovClose(2);
  Line("ZovClose (source)", r, NULL);

  r = api.ZovRelease();
  Line("ZovRelease", r, NULL);
  printf("%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
