/* tools/zovmail/zovmail.c -- a command-line mail client built on ZovML.
 *
 *   zovmail COMMAND [OPTIONS] [ARGUMENTS]      zovmail --help, zovmail COMMAND --help
 *
 * Every exchange runs with AutoCall off: the program starts it and then calls ZovDriver
 * itself until the exchange ends, which lets it show a progress line from the byte counters
 * of ZovStatistics while stdout is a terminal. Error texts come from ZovErrorText. The exit
 * code is 0 on success and otherwise tells what went wrong: see usage_exit_codes below.
 *
 * Passwords are never taken from the command line (where other users of the machine can see
 * them): they come from the account's password-command, the environment variable
 * ZOVMAIL_PASSWORD, or a prompt on the terminal with echo off.
 *
 * The account file (account.c) gives defaults for the server options: each of its entries
 * becomes the value of the option it stands for, unless the command line gave that option.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#if defined(_WIN32)
#include <conio.h>
#include <direct.h>
#include <io.h>
#include <windows.h>
/* The Windows C library spells these two names with an underscore; the mapping lets main use one
   spelling everywhere. */
#define isatty _isatty
#define fileno _fileno
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <zovml.h>

#include "account.h"

#ifndef ZOVMAIL_VERSION
/* A build may define its own version text; this one is the fallback. */
#define ZOVMAIL_VERSION "1.0.0"
#endif

/* ---- Exit codes ----------------------------------------------------------------------- */
/* A library error code from -1 to -99 exits with that number made positive (so 49 is "SMTP
 * returned error.", 63 "POP3 returned error."); the other exit codes are chosen where the
 * library has no code of that number. */
enum {
    EXIT_USAGE = 2,        /* bad command line, broken account file */
    EXIT_LOCAL = 3,        /* a local file, directory or password could not be had */
    EXIT_NOT_VERIFIED = 4, /* verify: the server did not confirm the address (no 250) */
    EXIT_SOCKET = 100,     /* a socket error of the operating system (codes -10004 ...) */
    EXIT_OTHER = 101       /* any other negative result */
};

/* Written by hand beside the enum above, so a change to the codes must be made in both places.
   print_help shows it in the general help and for commands that use a server or decode a message. */
static const char usage_exit_codes[] =
    "Exit codes:\n"
    "  0        success\n"
    "  2        bad command line or a broken account file\n"
    "  3        a local file, directory or the password could not be had (also an\n"
    "           account file others may read, a failing password command)\n"
    "  4        verify: the server did not confirm an address\n"
    "  1-99     the library's error code made positive (49 SMTP returned error,\n"
    "           63 POP3 returned error, 36 cannot connect, 46 server not found, ...)\n"
    "  100      a socket error of the operating system\n";

/* For example -49 gives 49, -10054 gives 100 and -500 gives 101. Results of 0 and above are
   successes, so counts and sizes can be passed in as they are. */
static int exit_for(int32_t rc)
{
    if (rc >= 0)
        return 0;
    if (rc >= -99)
        return (int)-rc;
    if (rc <= -10000)
        return EXIT_SOCKET;
    return EXIT_OTHER;
}

/* ---- Commands and their options ------------------------------------------------------- */
enum {
    /* One bit per command lets an option name the commands it belongs to as a mask, tested with
       `cmds & bit`. main switches on the single bits, so the combined values below must not be
       used as a command's own bit. */
    C_SEND = 1 << 0,
    C_VERIFY = 1 << 1,
    C_COUNT = 1 << 2,
    C_LIST = 1 << 3,
    C_TOP = 1 << 4,
    C_FETCH = 1 << 5,
    C_DELETE = 1 << 6,
    C_DECODE = 1 << 7,
    C_ENC64 = 1 << 8,
    C_DEC64 = 1 << 9,
    C_SMTP = C_SEND | C_VERIFY,
    C_POP = C_COUNT | C_LIST | C_TOP | C_FETCH | C_DELETE,
    C_NET = C_SMTP | C_POP,
    C_LIB = C_NET | C_DECODE,
    C_SAVE = C_FETCH | C_DECODE
};

/* print_help capitalizes the first letter of `summary` and adds the period, so the text is stored
   without both. `details` may be "" but not NULL, because its first character is read untested. */
struct command {
    const char *name;
    unsigned bit;
    const char *args;
    const char *summary;
    const char *details;
};

/* The general help lists the commands in this order. A new command needs an entry here, a bit
   above and a case in main, or it ends with EXIT_USAGE. */
static const struct command commands[] = {
    {"send", C_SEND, "--from ADDR --to ADDR [BODY OPTIONS]",
     "send a message through an SMTP server",
     "The body is --text or --text-file (plain text), or --html or --html-file (an HTML\n"
     "message, with --alt/--alt-file as its alternative text and --image for inline\n"
     "images). Attachments are added with --attach, once per file. Addresses may be given\n"
     "as name@host or as \"Name <name@host>\". With --user the session greets with EHLO and\n"
     "logs in with the best mechanism the server offers (SCRAM-SHA-256 first); with an OAuth\n"
     "token (--oauth-token-env, --oauth-token-command) it uses OAUTHBEARER or XOAUTH2. Texts\n"
     "are UTF-8: a subject, name or file name outside ASCII goes out in the forms mail readers\n"
     "decode, and an address outside ASCII needs a server that offers SMTPUTF8 (--no-utf8:\n"
     "everything as given).\n"},
    {"verify", C_VERIFY, "--from ADDR [--local] ADDRESS...",
     "check addresses (format, then VRFY on the server)",
     "Each address is first checked for its format. Unless --local is given, the server is\n"
     "then asked with VRFY; the exit code is 4 when it does not answer the last address\n"
     "with 250 (many servers answer 252: \"cannot verify, will try to deliver\").\n"},
    {"count", C_COUNT, "--user NAME", "print the number of messages in a POP3 mailbox", ""},
    {"list", C_LIST, "--user NAME", "list the messages: number, size in bytes and UIDL",
     "One line per message: its number, its size and its unique id.\n"},
    {"top", C_TOP, "--user NAME MESSAGE [LINES]",
     "print a message's header and its first LINES lines (default 0)", ""},
    {"fetch", C_FETCH, "--user NAME MESSAGE [--dir DIR] [--attach-dir DIR]",
     "retrieve a message into a file, attachments decoded into their own files",
     "The message is stored as DIR/message-N.txt (or --name FILE); every attachment is\n"
     "decoded into the attachment directory (default: DIR) and listed with its size.\n"
     "Names and headers in any character set are stored as UTF-8 (--no-utf8: as sent).\n"},
    {"delete", C_DELETE, "--user NAME MESSAGE...", "delete messages from a POP3 mailbox",
     "The messages are deleted when the session ends normally (QUIT).\n"},
    {"decode", C_DECODE, "FILE [--dir DIR] [--attach-dir DIR]",
     "decode a stored message file (headers, quoted-printable, attachments)",
     "Reads FILE as if a POP3 server sent it and stores the decoded message as\n"
     "DIR/message.txt (or --name FILE), attachments in the attachment directory. Files\n"
     "with LF line ends (as saved on Linux) are read like CR LF ones. Names and headers\n"
     "in any character set are stored as UTF-8 (--no-utf8: as sent).\n"},
    {"encode-base64", C_ENC64, "[FILE]", "Base64-encode FILE (or standard input)",
     "Writes lines of 76 characters; --crlf ends them with CR LF instead of LF.\n"},
    {"decode-base64", C_DEC64, "[FILE]", "decode Base64 text from FILE (or standard input)",
     "Characters outside the Base64 alphabet (line ends, blanks) are skipped.\n"},
};
/* Derived from the table, so new commands are counted without further changes. */
#define COMMAND_COUNT (sizeof commands / sizeof commands[0])

/* The values index options[] as well as `value` and `given` in struct settings, so O_COUNT has to
   stay last. */
enum optid {
    O_SERVER, O_PORT, O_USER, O_FROM, O_APOP, O_AUTH, O_TOKEN_ENV, O_TOKEN_COMMAND,
    O_TIMEOUT, O_LOG, O_QUIET, O_CONFIG, O_ACCOUNT,
    O_TO, O_CC, O_BCC, O_SUBJECT, O_REPLY_TO, O_TEXT, O_TEXT_FILE, O_HTML, O_HTML_FILE,
    O_ALT, O_ALT_FILE, O_IMAGE, O_ATTACH, O_LOCAL, O_DIR, O_ATTACH_DIR, O_NAME,
    O_UNDECODED, O_RAW, O_CRLF, O_ASCII, O_VERSION, O_HELP, O_COUNT
};

/* `cmds` decides both whether an option is accepted and whether a command's help shows it. `arg`
   is the placeholder in the help and, by being NULL or not, tells parse whether a value follows. */
struct option_def {
    const char *name;
    const char *arg; /* NULL: a switch */
    unsigned cmds;
    const char *help;
};

/* Each optid needs an entry: parse and find_option read `name` for the full range without a NULL
   test. Continued help lines are indented by 24 blanks, the 2 + 22 columns that print_help gives
   the option itself. The mask ~0u fits any command. */
static const struct option_def options[O_COUNT] = {
    [O_SERVER] = {"server", "HOST", C_NET, "server name or address (default 127.0.0.1, or $ZOVMAIL_SERVER)"},
    [O_PORT] = {"port", "N", C_NET, "server port (default 25 for SMTP, 110 for POP3)"},
    [O_USER] = {"user", "NAME", C_NET, "user name (or $ZOVMAIL_USER); the password comes from the\n"
                "                        account's password-command, $ZOVMAIL_PASSWORD or a prompt,\n"
                "                        never from the command line"},
    [O_FROM] = {"from", "ADDR", C_SMTP, "sender address (or $ZOVMAIL_FROM)"},
    [O_APOP] = {"apop", NULL, C_POP, "log in with APOP instead of USER/PASS"},
    [O_AUTH] = {"auth", "LIST", C_NET, "mechanisms allowed with --user: scram-sha-256, cram-md5,\n"
                "                        login, plain, xoauth2, oauthbearer; on (all, the default) or\n"
                "                        off (no login, SMTP); a list makes POP3 log in with AUTH"},
    [O_TOKEN_ENV] = {"oauth-token-env", "NAME", C_NET, "log in with the OAuth 2 access token held in\n"
                     "                        the environment variable NAME (OAUTHBEARER or XOAUTH2)"},
    [O_TOKEN_COMMAND] = {"oauth-token-command", "CMD", C_NET, "log in with the OAuth 2 access token\n"
                         "                        that the shell command CMD prints"},
    [O_TIMEOUT] = {"timeout", "MS", C_NET, "reply and connect timeout in milliseconds (default 60000)"},
    [O_LOG] = {"log", "FILE", C_LIB, "write the library's diagnostic log (with the traffic) to FILE"},
    [O_QUIET] = {"quiet", NULL, C_LIB, "no progress line"},
    [O_CONFIG] = {"config", "FILE", C_NET, "account file (default ~/.config/zovmail/config)"},
    [O_ACCOUNT] = {"account", "NAME", C_NET, "account of the account file (default: the one named default)"},
    [O_TO] = {"to", "ADDR", C_SEND, "recipient (repeat for more)"},
    [O_CC] = {"cc", "ADDR", C_SEND, "copy recipient (repeat for more)"},
    [O_BCC] = {"bcc", "ADDR", C_SEND, "blind copy recipient (repeat for more)"},
    [O_SUBJECT] = {"subject", "TEXT", C_SEND, "subject line"},
    [O_REPLY_TO] = {"reply-to", "ADDR", C_SEND, "Reply-To address"},
    [O_TEXT] = {"text", "TEXT", C_SEND, "plain-text body (a TEXT starting with @ names a file)"},
    [O_TEXT_FILE] = {"text-file", "FILE", C_SEND, "plain-text body read from FILE (- for standard input)"},
    [O_HTML] = {"html", "TEXT", C_SEND, "HTML body; it shows inline image n as cid:message-root.n"},
    [O_HTML_FILE] = {"html-file", "FILE", C_SEND, "HTML body read from FILE (- for standard input)"},
    [O_ALT] = {"alt", "TEXT", C_SEND, "alternative plain text of an HTML message"},
    [O_ALT_FILE] = {"alt-file", "FILE", C_SEND, "alternative text read from FILE"},
    [O_IMAGE] = {"image", "FILE", C_SEND, "inline image of an HTML message (repeat for more)"},
    [O_ATTACH] = {"attach", "FILE", C_SEND, "attach FILE (repeat for more)"},
    [O_LOCAL] = {"local", NULL, C_VERIFY, "check the format only, ask no server"},
    [O_DIR] = {"dir", "DIR", C_SAVE, "directory of the message file (default .)"},
    [O_ATTACH_DIR] = {"attach-dir", "DIR", C_SAVE, "directory of the attachments (default: --dir)"},
    [O_NAME] = {"name", "FILE", C_SAVE, "file name of the stored message (no directory)"},
    [O_UNDECODED] = {"undecoded", NULL, C_FETCH, "store the message as received, without decoding"},
    [O_RAW] = {"raw", NULL, C_FETCH, "also keep a raw copy (R + the file name) beside the message"},
    [O_CRLF] = {"crlf", NULL, C_ENC64, "end the encoded lines with CR LF"},
    [O_ASCII] = {"no-utf8", NULL, C_SEND | C_SAVE, "send: headers and names as given, no UTF-8 forms;\n"
                 "                        fetch, decode: received names and headers not converted to UTF-8"},
    [O_VERSION] = {"version", NULL, ~0u, "show the version of zovmail and of the library"},
    [O_HELP] = {"help", NULL, ~0u, "show this help"},
};

#define MAX_LIST 1024 /* the library's list texts hold at most 1024 characters */

/* Nothing here is owned. The texts in `value`, `args` and `password_command` point into argv or
   the loaded account file, which must therefore outlive the settings. A switch has `given` set and
   `value` NULL; an option taken over from an account looks just like one from the command line.
   The five lists separate their entries with ';'. */
struct settings {
    const struct command *cmd;
    const char *value[O_COUNT];
    int given[O_COUNT];
    char to[MAX_LIST + 1], cc[MAX_LIST + 1], bcc[MAX_LIST + 1];
    char images[MAX_LIST + 1], attach[MAX_LIST + 1];
    const char *args[64];
    int nargs;
    /* From the account file: the command that yields the password, and where it stands. */
    const char *password_command;
    const char *account_path;
    int password_line;
};

/* ---- Option values -------------------------------------------------------------------- */
enum { AUTH_OFF = -2, AUTH_BAD = -1, AUTH_ON = 0 };

/* The value of --auth (and of the account key auth): "on" (every mechanism), "off" (no
 * login), or mechanisms separated by commas. Answers AUTH_ON, AUTH_OFF, the AuthMask bits
 * of the list, or AUTH_BAD. */
static int auth_value(const char *value)
{
    /* The bits are the ones handed to ZOV_AUTH_MASK. setup_login tests 16 and 32, the two
       mechanisms that need a token, by number, so the values must agree in both places. */
    static const struct { const char *name; int bit; } mechanisms[] = {
        {"cram-md5", 1}, {"login", 2}, {"plain", 4}, {"scram-sha-256", 8}, {"xoauth2", 16},
        {"oauthbearer", 32}};
    int mask = 0;
    const char *p = value;
    /* These two words count when they are the entire value; inside a list they are unknown
       mechanisms and make the list bad. */
    if (strcmp(value, "on") == 0)
        return AUTH_ON;
    if (strcmp(value, "off") == 0)
        return AUTH_OFF;
    while (*p) {
        /* Takes one name up to the next comma or blank. "LOGIN, scram-sha-256" gives 2 | 8 = 10:
           letters of the value are lowered before comparing, and repeated names set the same bit
           again. */
        size_t n = strcspn(p, ", "), i;
        int known = 0;
        for (i = 0; n && i < sizeof mechanisms / sizeof mechanisms[0]; i++) {
            const char *m = mechanisms[i].name;
            size_t k;
            if (strlen(m) != n)
                continue;
            for (k = 0; k < n && tolower((unsigned char)p[k]) == m[k]; k++)
                ;
            if (k == n) {
                mask |= mechanisms[i].bit;
                known = 1;
            }
        }
        /* A single unknown name spoils the list, so a typing error is reported and not passed
           over. An empty piece, as before a leading comma, has n = 0 and is ignored. */
        if (n && !known)
            return AUTH_BAD;
        p += n;
        while (*p == ',' || *p == ' ')
            p++;
    }
    /* An empty value, or one of separators alone, leaves 0, which is also AUTH_ON. Answering
       AUTH_BAD keeps it from switching on every mechanism. */
    return mask ? mask : AUTH_BAD;
}

/* A whole decimal number from 1 to `max`, else -1. */
static long number_value(const char *value, long max)
{
    char *end;
    long n;
    /* strtol would accept leading blanks and signs; asking for a digit first refuses " 25", "+25"
       and "-25". */
    if (*value < '0' || *value > '9')
        return -1;
    errno = 0;
    n = strtol(value, &end, 10);
    /* `end` catches trailing text such as "587x", and errno a number too large for a long, which
       strtol would otherwise return as the largest one. */
    if (*end != '\0' || errno != 0 || n < 1 || n > max)
        return -1;
    return n;
}

/* Checks an option's value where it is given (command line or account file); NULL when it
 * is good, else what is wrong with it. */
static const char *option_problem(int o, const char *value)
{
    /* Both parse and apply_account ask here, so a value is good or bad alike in either place. They
       call it once to test and once more for the text, which is written to follow the option's
       name: "--port needs a number from 1 to 65535". */
    switch (o) {
    case O_PORT:
        return number_value(value, 65535) < 0 ? "needs a number from 1 to 65535" : NULL;
    case O_TIMEOUT:
        return number_value(value, 0x7fffffffL) < 0 ? "needs a positive number of milliseconds"
                                                      : NULL;
    case O_AUTH:
        return auth_value(value) == AUTH_BAD
                   ? "takes on, off, or a list of scram-sha-256, cram-md5, login, plain, xoauth2"
                     " and oauthbearer" : NULL;
    default:
        return NULL;
    }
}

/* ---- Output helpers ------------------------------------------------------------------- */
static int show_progress; /* stdout is a terminal and --quiet was not given */
/* Set by progress_line while an unfinished line stands on the terminal; progress_clear erases
   nothing unless it is set. */
static int progress_shown;

/* Hands `code` back so that a caller can report and leave in one return statement. */
static int complain(int code, const char *fmt, ...)
{
    va_list ap;
    fputs("zovmail: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return code;
}

/* The library's text for a code, on one line (reply texts carry their own CR LF). */
static const char *error_text(int32_t channel, int32_t code, char *text, int32_t size)
{
    /* The result is `text` itself, so the call can stand directly among the arguments of a printf.
       Without a library text the number has to do. */
    int32_t n = ZovErrorText(channel, code, text, size);
    int32_t i;
    if (n <= 0) {
        snprintf(text, (size_t)size, "error %d", (int)code);
        return text;
    }
    /* Line ends become blanks and blanks at the end are cut: "550 no\r\n" turns into "550 no" and
       the message stays on one line. */
    for (i = 0; i < n; i++)
        if (text[i] == '\r' || text[i] == '\n')
            text[i] = ' ';
    while (n > 0 && text[n - 1] == ' ')
        text[--n] = '\0';
    return text;
}

/* Reports a failed library call and answers the exit code for it. */
static int library_failure(int32_t channel, const char *what, int32_t rc)
{
    char text[600];
    int32_t sock = ZovStatistics(channel, ZOV_STAT_SOCK_CODE);
    fprintf(stderr, "zovmail: %s failed: %s (code %d)\n", what,
            error_text(channel, rc, text, (int32_t)sizeof text), (int)rc);
    /* The socket code adds a second line when it says something new: it must be an error, differ
       from `rc`, and be neither of the two codes excluded here. */
    if (sock < 0 && sock != rc && sock != ZOV_NOT_ATTACHED && sock != ZOV_CHANNEL_RANGE) {
        char stext[300];
        /* Asked first without using the answer, because error_text would fill in "error N" for a
           code that the library has no text for, and the line is not worth printing then. */
        if (ZovErrorText(channel, sock, stext, (int32_t)sizeof stext) > 0)
            fprintf(stderr, "zovmail:   socket: %s (code %d)\n",
                    error_text(channel, sock, stext, (int32_t)sizeof stext), (int)sock);
    }
    return exit_for(rc);
}

/* A failed exchange ends the session at once: the failure is reported and the channel's
   connection dropped without QUIT. */
static int abort_failure(int32_t channel, const char *what, int32_t rc)
{
    /* The report comes first, since library_failure still asks the channel for its socket code and
       error text; ZovAbort ends the connection after that. */
    int code = library_failure(channel, what, rc);
    ZovAbort(channel);
    return code;
}

/* Good for differences only, as the starting point of the clock is not a date. The monotonic clock
   keeps the progress interval steady when the system time is changed. */
static double now_seconds(void)
{
#if defined(_WIN32)
    return (double)GetTickCount() / 1000.0;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
#endif
}

/* What the progress line shows while an exchange runs. */
struct progress {
    const char *label;
    int32_t stat;  /* ZovStatistics type of the byte counter */
    double total;  /* expected bytes, 0 when unknown */
};

static void progress_line(int32_t channel, const struct progress *p)
{
    /* The counter arrives as a signed 32-bit number. Going through uint32_t keeps it right beyond
       2 GiB: -294967296 is read as 4000000000. */
    double bytes = (double)(uint32_t)ZovStatistics(channel, p->stat);
    if (p->total > 0) {
        double pct = 100.0 * bytes / p->total;
        /* The total is an estimate, so the count may pass it: 4100 of 4000 bytes would be 102.5%
           and shows as 99. */
        if (pct > 99.0)
            pct = 99.0;
        printf("\r%s: %.0f of about %.0f bytes (%2.0f%%)  ", p->label, bytes, p->total, pct);
    } else {
        printf("\r%s: %.0f bytes  ", p->label, bytes);
    }
    /* The line starts with a carriage return and has no newline, so it overwrites the one before
       it; without the flush a line-buffered stdout would hold it back. */
    fflush(stdout);
    progress_shown = 1;
}

static void progress_clear(void)
{
    /* Redirected output stays free of control characters, because progress is not drawn there and
       this test then fails. The escape sequence erases from the cursor to the end of the line. */
    if (progress_shown) {
        printf("\r\033[K");
        fflush(stdout);
        progress_shown = 0;
    }
}

/* Runs the exchange that `started` (the result of the call that set it up) began: with
 * AutoCall off the call only prepares the channel, and every ZovDriver call runs one step.
 * A positive driver result (9999 included) asks to be called again. */
static int32_t drive(int32_t channel, int32_t started, const struct progress *p)
{
    /* A set-up call that failed is passed through undriven. Callers can therefore nest that call
       in the arguments and test one result for both kinds of failure. */
    int32_t rc = started;
    /* The first line appears after 0.2 seconds, so short exchanges show none; later ones follow at
       least 0.1 seconds apart. */
    double next = now_seconds() + 0.2;
    if (rc < 0)
        return rc;
    for (;;) {
        rc = ZovDriver(channel);
        if (rc <= 0)
            break;
        if (p && show_progress && now_seconds() >= next) {
            progress_line(channel, p);
            next = now_seconds() + 0.1;
        }
    }
    /* Done on failure too, so that an error message or the final report does not start in the
       middle of the progress line. */
    progress_clear();
    return rc;
}

/* ---- Files and texts ------------------------------------------------------------------ */
static long file_size(const char *path)
{
    struct stat st;
    /* -1 tells a missing file from an empty one. errno is left as stat set it, and file_list_size
       and cmd_send use it in their messages. */
    if (stat(path, &st) != 0)
        return -1;
    return (long)st.st_size;
}

static int is_directory(const char *path)
{
    struct stat st;
    /* The mask comparison stands in for S_ISDIR, which the Windows headers do not provide. stat
       follows symbolic links, so a link to a directory counts as one. */
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

static int make_directory(const char *path)
{
#if defined(_WIN32)
    return _mkdir(path);
#else
    /* Makes one level; a missing parent directory is an error. The umask takes its bits off 0777. */
    return mkdir(path, 0777);
#endif
}

static char *read_all(const char *path, size_t *length)
{
    /* A NULL path means standard input, which is read to its end but not closed. The caller frees
       the result. Empty input yields a buffer with length 0, so NULL is left to mean failure. */
    FILE *f = path ? fopen(path, "rb") : stdin;
    char *data = NULL;
    size_t used = 0, room = 0;
    if (!f)
        return NULL;
    for (;;) {
        size_t got;
        /* Keeps at least 65536 bytes free for the next fread. The extra byte of the allocation is
           not part of `room`; it is the place of the terminator after the loop. */
        if (room - used < 65536) {
            char *bigger = realloc(data, room + 65536 + 1);
            /* realloc leaves the old block alive when it fails, so it has to be freed here. */
            if (!bigger) {
                free(data);
                data = NULL;
                break;
            }
            data = bigger;
            room += 65536;
        }
        got = fread(data + used, 1, room - used, f);
        used += got;
        if (got == 0)
            break;
    }
    if (path)
        fclose(f);
    if (data)
        data[used] = '\0';
    *length = used;
    return data;
}

/* Appends `entry` to a list text with the separator; 0 when it does not fit. */
static int list_add(char *list, const char *entry, char separator)
{
    size_t have = strlen(list), add = strlen(entry);
    /* The 1 stands for the separator, counted for a first entry too. With 1000 characters in the
       list an entry of 23 still fits (1024) and one of 24 does not. The arrays have MAX_LIST + 1
       bytes, which leaves the terminator its place. */
    if (have + add + 1 > MAX_LIST)
        return 0;
    if (have)
        list[have++] = separator;
    /* Copying add + 1 bytes brings the entry's terminator along, so the list ends properly again. */
    memcpy(list + have, entry, add + 1);
    return 1;
}

/* An address as the library wants it: "Name <a@b>" stays, a bare a@b becomes <a@b>. */
static void angle_address(const char *in, char *out, size_t size)
{
    /* Whichever branch is taken the result contains a '<', as long as the text fits; cmd_verify
       looks for it to get at the bare address. */
    if (strchr(in, '<'))
        snprintf(out, size, "%s", in);
    else
        snprintf(out, size, "<%s>", in);
}

static void join_path(char *out, size_t size, const char *dir, const char *name)
{
    /* A directory given with its separator does not get a second one: "mail/" and "a.txt" give
       "mail/a.txt", and so do "mail" and "a.txt". */
    size_t n = strlen(dir);
    if (n && (dir[n - 1] == '/' || dir[n - 1] == '\\'))
        snprintf(out, size, "%s%s", dir, name);
    else
        snprintf(out, size, "%s/%s", dir, name);
}

/* 1 when a byte of the text is above 127. */
static int has_high_byte(const char *text)
{
    /* NULL counts as a text without such bytes. The cast matters because plain char is signed on
       many machines, where a UTF-8 byte would compare as negative. */
    for (; text && *text; text++)
        if ((unsigned char)*text > 127)
            return 1;
    return 0;
}

/* ---- The password --------------------------------------------------------------------- */
static int read_password(const char *user, char *out, size_t size)
{
    const char *env = getenv("ZOVMAIL_PASSWORD");
    size_t n = 0;
    /* A variable that is set but empty counts as a password as well, so no prompt appears then. */
    if (env) {
        snprintf(out, size, "%s", env);
        return 0;
    }
#if defined(_WIN32)
    /* _getch reads the console and not standard input, so redirected input is taken as a sign that
       nobody is there to answer. */
    if (!_isatty(_fileno(stdin)))
        return -1;
    fprintf(stderr, "Password for %s: ", user);
    for (;;) {
        int c = _getch();
        if (c == '\r' || c == '\n' || c == EOF)
            break;
        /* _getch delivers single keys without line editing, so the backspace has to be carried out
           here. */
        if (c == '\b') {
            if (n)
                n--;
            continue;
        }
        if (n + 1 < size)
            out[n++] = (char)c;
    }
    out[n] = '\0';
    fputc('\n', stderr);
    return 0;
#else
    {
        /* The prompt uses the controlling terminal and not standard input, which may be carrying
           the message body (--text-file -). Without such a terminal, as in a cron job, open fails
           and get_password reports it. */
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios old, quiet;
        char prompt[200];
        int echo_off;
        if (fd < 0)
            return -1;
        /* Echo goes off before the prompt shows, so nothing typed after it is echoed. */
        echo_off = tcgetattr(fd, &old) == 0;
        if (echo_off) {
            quiet = old;
            /* ECHONL is switched off too, because in line mode it would show the newline even
               without ECHO. ICANON leaves corrections with backspace to the terminal driver, so
               the loop below sees finished lines. */
            quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
            quiet.c_lflag |= ICANON;
            /* TCSAFLUSH also throws away what was typed before the prompt, so earlier keystrokes
               do not end up in the password. */
            tcsetattr(fd, TCSAFLUSH, &quiet);
        }
        snprintf(prompt, sizeof prompt, "Password for %s: ", user);
        if (write(fd, prompt, strlen(prompt)) < 0) {
            if (echo_off)
                tcsetattr(fd, TCSAFLUSH, &old);
            close(fd);
            return -1;
        }
        for (;;) {
            char c;
            ssize_t got = read(fd, &c, 1);
            if (got <= 0 || c == '\n' || c == '\r')
                break;
            /* Characters beyond the buffer are dropped, but reading goes on to the line end, so
               the rest of a long line is not left for the shell to read. */
            if (n + 1 < size)
                out[n++] = c;
        }
        out[n] = '\0';
        /* From here on the terminal must get its old settings back, or it would stay without echo
           after the program ends. When they could not be read there is nothing to restore. */
        if (echo_off)
            tcsetattr(fd, TCSAFLUSH, &old);
        if (write(fd, "\n", 1) < 0) { /* the line end only tidies the terminal */ }
        close(fd);
        return 0;
    }
#endif
}

static void wipe(char *secret, size_t size)
{
    /* Volatile, so that the compiler does not drop the writes to an array that is about to go out
       of use. */
    volatile char *p = secret;
    while (size--)
        *p++ = 0;
}

static unsigned timeout_of(const struct settings *s)
{
    /* The time allowed for secret commands is the one for server replies. 60000 repeats the
       default named in the help of --timeout. */
    long ms = s->value[O_TIMEOUT] ? number_value(s->value[O_TIMEOUT], 0x7fffffffL) : -1;
    return ms > 0 ? (unsigned)ms : 60000u;
}

/* The password for `user`: the account's password-command, else $ZOVMAIL_PASSWORD, else a
 * prompt on the terminal. 0, or an exit code after reporting; nothing has been sent then. */
static int get_password(const struct settings *s, const char *user, char *out, size_t size)
{
    /* The account's command comes before the environment variable. When it fails there is no
       second try by variable or prompt: the command ends with EXIT_LOCAL and a message that points
       to its line in the account file. */
    if (s->password_command) {
        char why[200];
        if (account_run_secret_command(s->password_command, timeout_of(s), out, size, why,
                                       sizeof why) != 0)
            return complain(EXIT_LOCAL, "%s:%d: password-command %s; nothing was sent",
                            s->account_path, s->password_line, why);
        return 0;
    }
    if (read_password(user, out, size) != 0)
        return complain(EXIT_LOCAL, "no password: set ZOVMAIL_PASSWORD or run on a terminal");
    return 0;
}

/* ---- Sessions ------------------------------------------------------------------------- */
enum { CH = 0 }; /* the one channel this program uses */
/* ---- OAuth tokens and mechanisms ------------------------------------------------------ */
#define TOKEN_ROOM 8194 /* the library takes tokens of up to 8192 characters */

/* The OAuth token from --oauth-token-env (or the account's oauth-token-command, which stands
 * for --oauth-token-command) into out: 1 when there is one, 0 when neither is given, or
 * -(exit code) after reporting. A token never comes from the command line itself, so it
 * cannot show in a process list. */
static int read_token(const struct settings *s, char *out, size_t size)
{
    out[0] = '\0';
    /* An oauth-token-command taken over from the account stands in the same slot as the option, so
       it counts here as well. */
    if (s->value[O_TOKEN_ENV] && s->value[O_TOKEN_COMMAND])
        return -complain(EXIT_USAGE, "give --oauth-token-env or --oauth-token-command, not both");
    if (s->value[O_TOKEN_ENV]) {
        const char *env = getenv(s->value[O_TOKEN_ENV]);
        if (!env || !*env)
            return -complain(EXIT_LOCAL, "no token: the environment variable %s is not set;"
                             " nothing was sent", s->value[O_TOKEN_ENV]);
        /* Tested before copying, since snprintf would cut the token and the server would be sent a
           wrong one. */
        if (strlen(env) >= size)
            return -complain(EXIT_LOCAL, "the token in %s is too long", s->value[O_TOKEN_ENV]);
        snprintf(out, size, "%s", env);
        return 1;
    }
    if (s->value[O_TOKEN_COMMAND]) {
        char why[200];
        if (account_run_secret_command(s->value[O_TOKEN_COMMAND], timeout_of(s), out, size, why,
                                       sizeof why) != 0)
            return -complain(EXIT_LOCAL, "oauth-token-command %s; nothing was sent", why);
        return 1;
    }
    return 0;
}

/* What both protocols share before a login: the mechanisms of --auth, and a token in place of
 * the password. *token_set tells whether a token was set. 0, or an exit code. */
static int setup_login(const struct settings *s, int *token_set)
{
    char token[TOKEN_ROOM];
    /* AUTH_ON is 0, so without --auth, or with "on", no mask is set and the library's own choice
       of mechanisms stays in force. */
    int auth = s->value[O_AUTH] ? auth_value(s->value[O_AUTH]) : AUTH_ON;
    int got;
    *token_set = 0;
    if (auth == AUTH_BAD)
        return complain(EXIT_USAGE, "--auth takes on, off, or scram-sha-256, cram-md5, login,"
                        " plain, xoauth2 and oauthbearer");
    if (auth > 0)
        ZovIntegerParam(CH, ZOV_AUTH_MASK, auth);
    got = read_token(s, token, sizeof token);
    /* read_token answers exit codes as negative numbers because 1 already means "there is a
       token"; here they turn positive again. */
    if (got < 0)
        return -got;
    if (got == 0) {
        /* True when the list names nothing beyond the two token mechanisms: "xoauth2" is 16 and
           leaves 0 after masking, while "xoauth2,plain" is 20, leaves 4 and can go on with a
           password. */
        if (auth > 0 && (auth & ~(16 | 32)) == 0)
            return complain(EXIT_USAGE, "xoauth2 and oauthbearer need --oauth-token-env or"
                            " --oauth-token-command");
        return 0;
    }
    {
        int32_t rc = ZovStringParam(CH, ZOV_OAUTH_TOKEN, token);
        /* Wiped before the result is looked at, so neither way out leaves the token on the stack. */
        wipe(token, sizeof token);
        if (rc != 1)
            return complain(EXIT_LOCAL, "the token holds blanks or control characters, or is"
                            " too long; nothing was sent");
    }
    *token_set = 1;
    return 0;
}


static const char *server_of(const struct settings *s)
{
    /* The order is option, account file, environment variable, local machine. The first two share
       one slot, where apply_account has already let the command line win. */
    const char *env = getenv("ZOVMAIL_SERVER");
    if (s->value[O_SERVER])
        return s->value[O_SERVER];
    return env && *env ? env : "127.0.0.1";
}

static const char *user_of(const struct settings *s)
{
    /* NULL means that nobody is to log in. pop3_open refuses that, while cmd_send goes on without
       authentication. */
    const char *env = getenv("ZOVMAIL_USER");
    if (s->value[O_USER])
        return s->value[O_USER];
    return env && *env ? env : NULL;
}

/* Sets what every command that talks to the library shares. 0, or an exit code. */
static int setup_channel(const struct settings *s)
{
    /* Has to run before any other call on the channel. When a step fails nothing is undone here;
       main calls ZovRelease in either case. */
    int32_t rc = ZovAttach(1);
    if (rc != ZOV_ATTACH_OK)
        return library_failure(CH, "ZovAttach", rc);
    /* drive depends on this: with AutoCall on, the calls that set up an exchange would run it
       themselves. */
    ZovIntegerParam(CH, ZOV_AUTO_CALL, 0);
    /* No pacing: every state waits for what it needs, and the step delay's pauses exist
       only for hosts of old that need them. */
    ZovIntegerParam(CH, ZOV_STEP_DELAY, 0);
    if (s->value[O_TIMEOUT]) {
        int ms = (int)number_value(s->value[O_TIMEOUT], 0x7fffffffL);
        if (ms <= 0)
            return complain(EXIT_USAGE, "--timeout needs a positive number of milliseconds");
        /* One option sets both waiting times, for the connection and for replies. Without it
           neither is touched and the library's defaults apply. */
        ZovIntegerParam(CH, ZOV_REPLY_TIMEOUT, ms);
        ZovIntegerParam(CH, ZOV_CONNECT_TIMEOUT, ms);
    }
    if (s->value[O_LOG]) {
        rc = ZovStringParam(CH, ZOV_LOG_FILE, s->value[O_LOG]);
        if (rc <= 0)
            return complain(EXIT_LOCAL, "cannot create the log file %s", s->value[O_LOG]);
    }
    return 0;
}

/* Ends a session: QUIT, then the connection is closed. With AutoCall off ZovClose only
 * prepares QUIT; after driving it, ZovAbort closes the connection and frees the channel. */
static int32_t end_session(void)
{
    /* The result tells whether QUIT went through. cmd_delete needs that; the other commands have
       their data by then and ignore it. When ZovClose itself fails nothing is driven, but the
       connection is still dropped. */
    int32_t rc = ZovClose(CH);
    if (rc == 0)
        rc = drive(CH, 0, NULL);
    ZovAbort(CH);
    return rc;
}

static int port_of(const struct settings *s, int32_t code)
{
    /* `code` says which protocol's port is meant. Without the option the parameter stays unset and
       the library's default port is used. */
    if (s->value[O_PORT]) {
        int port = (int)number_value(s->value[O_PORT], 65535);
        if (port <= 0)
            return complain(EXIT_USAGE, "--port needs a number from 1 to 65535");
        ZovIntegerParam(CH, code, port);
    }
    return 0;
}

/* Whatever can be refused locally is settled first: user, port, mechanisms, token and password all
   come before the connection. After 0 the session is open and the caller must finish it with
   end_session or ZovAbort; after any other answer there is none left to close. */
static int pop3_open(const struct settings *s)
{
    const char *user = user_of(s);
    char password[256] = "";
    int32_t rc;
    int code, token;
    if (!user)
        return complain(EXIT_USAGE, "%s needs --user NAME (or $ZOVMAIL_USER)", s->cmd->name);
    if ((code = port_of(s, ZOV_POP3_PORT)) != 0)
        return code;
    if (s->given[O_APOP])
        ZovIntegerParam(CH, ZOV_USE_APOP, 1);
    if ((code = setup_login(s, &token)) != 0)
        return code;
    /* A mechanism list, or a token, logs in with AUTH (RFC 5034) instead of USER/PASS. */
    if ((s->value[O_AUTH] && auth_value(s->value[O_AUTH]) > 0) || token)
        ZovIntegerParam(CH, ZOV_POP3_SASL, 1);
    /* With a token no password is asked for, and the empty text is passed in its place. */
    if (!token && (code = get_password(s, user, password, sizeof password)) != 0)
        return code;
    rc = drive(CH, ZovPop3Connect(CH, server_of(s), user, password), NULL);
    /* drive has run the login to its end by now, so the password is not needed again, whether it
       was accepted or not. */
    wipe(password, sizeof password);
    if (rc < 0) {
        int exit_code = library_failure(CH, "POP3 login", rc);
        ZovAbort(CH);
        return exit_code;
    }
    return 0;
}

static int32_t pop3_count(void)
{
    /* Answers the number of messages, or the negative error code of the exchange, so one value
       serves callers for both. */
    int32_t rc = drive(CH, ZovGetEmailCount(CH), NULL);
    return rc < 0 ? rc : ZovStatistics(CH, ZOV_STAT_MESSAGE_COUNT);
}

static int32_t pop3_size(int32_t message)
{
    /* A result of 0 or more does not prove that the message exists, because a refusal by the
       server is not an error of the exchange. pop3_exists looks at the reply for that. */
    int32_t rc = drive(CH, ZovGetEmailSize(CH, message), NULL);
    return rc < 0 ? rc : ZovStatistics(CH, ZOV_STAT_MESSAGE_SIZE);
}

/* Asks LIST for a message before TOP or RETR: the library reads their answers as message
 * text, so for a message the server does not have it would wait for the read timeout. Stores
 * the size; 0, or an exit code after reporting. */
static int pop3_exists(int32_t message, int32_t *size)
{
    char reply[300] = "";
    *size = pop3_size(message);
    if (*size < 0)
        return library_failure(CH, "LIST", *size);
    ZovDebug(CH, ZOV_DEBUG_LAST_REPLY, reply, (int32_t)sizeof reply - 1);
    /* POP3 marks a refusal with "-ERR". The reply is cut at its line end so that it fits between
       the quotes of the message. */
    if (strncmp(reply, "-ERR", 4) == 0) {
        reply[strcspn(reply, "\r\n")] = '\0';
        fprintf(stderr, "zovmail: no message %d: the server answers \"%s\"\n", (int)message, reply);
        return exit_for(ZOV_NO_SUCH_MESSAGE);
    }
    return 0;
}

static int message_number(const char *text, int32_t *out)
{
    char *end;
    long n = strtol(text, &end, 10);
    /* `end` catches trailing text such as "12x", and the limits keep the number within an int32_t.
       POP3 counts messages from 1, so 0 is refused here and not by the server. */
    if (*text == '\0' || *end != '\0' || n < 1 || n > 0x7fffffffL)
        return complain(EXIT_USAGE, "not a message number: %s", text);
    *out = (int32_t)n;
    return 0;
}

/* ---- Commands ------------------------------------------------------------------------- */
static int cmd_count(const struct settings *s)
{
    /* When pop3_open fails it has reported the reason and closed what it opened, so its code is
       passed on as it is. The other POP3 commands do the same. */
    int code = pop3_open(s);
    int32_t n;
    if (code)
        return code;
    n = pop3_count();
    if (n < 0) {
        code = library_failure(CH, "STAT", n);
        ZovAbort(CH);
        return code;
    }
    printf("%d\n", (int)n);
    end_session();
    return 0;
}

static int cmd_list(const struct settings *s)
{
    int code = pop3_open(s);
    int32_t n, rc, i;
    size_t room;
    char *uids;
    if (code)
        return code;
    n = pop3_count();
    if (n < 0) {
        code = library_failure(CH, "STAT", n);
        ZovAbort(CH);
        return code;
    }
    /* One UIDL answer holds every message's id: "+OK", then "n uid" lines. */
    room = 128 + (size_t)n * 80;
    /* For 10 messages `room` is 128 + 800 = 928 bytes. 80 per message hold the 70 characters that
       RFC 1939 allows an id, its number and the line end. calloc and the extra byte make the
       buffer a terminated string however little is written. */
    uids = calloc(1, room + 1);
    if (!uids) {
        ZovAbort(CH);
        return complain(EXIT_LOCAL, "out of memory");
    }
    /* -1 asks for the ids of the whole mailbox in one exchange; an empty mailbox needs none. */
    rc = n > 0 ? drive(CH, ZovGetEmailUID(CH, -1, uids, (int32_t)room), NULL) : 0;
    /* UIDL is an optional command in POP3, so its failure is a note and not the end: the list is
       still printed, with "-" for the ids. */
    if (rc < 0)
        fprintf(stderr, "zovmail: UIDL not available: %s\n",
                error_text(CH, rc, (char[300]){0}, 300));
    for (i = 1; i <= n; i++) {
        int32_t size = pop3_size(i);
        char uid[80] = "-";
        const char *line = uids;
        /* Searches by number from the top of the answer for each message, so gaps or another order
           do no harm. The status line is skipped by its '+', and %71s fills at most the 72 bytes
           of `text`. */
        while (rc >= 0 && line && *line) {
            int num, used = 0;
            char text[72];
            if (line[0] != '+' && sscanf(line, "%d %71s%n", &num, text, &used) == 2 && num == i) {
                snprintf(uid, sizeof uid, "%s", text);
                break;
            }
            line = strchr(line, '\n');
            if (line)
                line++;
        }
        /* The buffer is released before the report because this is a way out of the loop; the
           session is then dropped without QUIT. */
        if (size < 0) {
            free(uids);
            code = library_failure(CH, "LIST", size);
            ZovAbort(CH);
            return code;
        }
        printf("%4d %10d  %s\n", (int)i, (int)size, uid);
    }
    free(uids);
    end_session();
    return 0;
}

static int cmd_top(const struct settings *s)
{
    int32_t message, lines = 0, rc, used;
    /* 1 << 20 is 1048576 bytes, the most that is taken of one answer. The buffer gets one byte
       more for the terminator. */
    enum { ROOM = 1 << 20 };
    char *buffer;
    const char *text;
    int code;
    if (s->nargs < 1 || s->nargs > 2)
        return complain(EXIT_USAGE, "top needs MESSAGE [LINES]");
    if ((code = message_number(s->args[0], &message)) != 0)
        return code;
    if (s->nargs == 2)
        lines = atoi(s->args[1]);
    if ((code = pop3_open(s)) != 0)
        return code;
    {
        int32_t size;
        /* A missing message is no fault of the connection, so the session ends with an orderly
           QUIT and not with ZovAbort. */
        if ((code = pop3_exists(message, &size)) != 0) {
            end_session();
            return code;
        }
    }
    buffer = malloc(ROOM + 1);
    if (!buffer) {
        ZovAbort(CH);
        return complain(EXIT_LOCAL, "out of memory");
    }
    rc = drive(CH, ZovGetEmailLines(CH, message, lines, buffer, ROOM), NULL);
    if (rc < 0) {
        free(buffer);
        code = library_failure(CH, "TOP", rc);
        ZovAbort(CH);
        return code;
    }
    used = ZovStatistics(CH, ZOV_STAT_BUFFER_USED);
    /* The library tells how much it stored; the terminator set there makes the string functions
       below usable. */
    buffer[used] = '\0';
    /* The buffer starts with the server's status line. */
    text = buffer;
    if (strncmp(text, "-ERR", 4) == 0) {
        fprintf(stderr, "zovmail: TOP %d refused: %s", (int)message, text);
        free(buffer);
        end_session();
        return exit_for(ZOV_POP3_ERROR);
    }
    /* Moves on to the line after "+OK ...", so the output begins with the first header line. A
       status line without a line end means that there is no text at all. */
    if (strncmp(text, "+OK", 3) == 0) {
        const char *eol = strchr(text, '\n');
        text = eol ? eol + 1 : text + strlen(text);
    }
    fwrite(text, 1, strlen(text), stdout);
    free(buffer);
    end_session();
    return 0;
}

/* Prints what a retrieval stored: the message file and every attachment with its size. */
static void report_saved(const char *dir, const char *name, const char *attach_dir)
{
    /* Must run while the channel still belongs to the retrieval, that is before end_session or
       ZovClose, because the names, types and number of attachments are asked from it. */
    char path[1200], names[1100], types[1100];
    char *entry, *type, *next_name, *next_type;
    int32_t count = ZovStatistics(CH, ZOV_STAT_ATTACHMENTS_SAVED);
    join_path(path, sizeof path, dir, name);
    printf("message stored in %s (%ld bytes)\n", path, file_size(path));
    names[0] = types[0] = '\0';
    /* The debug texts take the buffer's size less one: the terminator follows the text. */
    ZovDebug(CH, ZOV_DEBUG_ATTACH_NAMES, names, (int32_t)sizeof names - 1);
    ZovDebug(CH, ZOV_DEBUG_CONTENT_TYPES, types, (int32_t)sizeof types - 1);
    if (count <= 0 || names[0] == '\0') {
        printf("no attachments\n");
        return;
    }
    printf("%d attachment%s in %s:\n", (int)count, count == 1 ? "" : "s", attach_dir);
    entry = names;
    type = types;
    /* Names and content types are two lists in the same order, cut in place at their semicolons
       and walked side by side. When the types run out first, `type` becomes NULL and the column
       stays empty. */
    while (entry && *entry) {
        next_name = strchr(entry, ';');
        if (next_name)
            *next_name++ = '\0';
        next_type = type ? strchr(type, ';') : NULL;
        if (next_type)
            *next_type++ = '\0';
        join_path(path, sizeof path, attach_dir, entry);
        printf("  %-30s %10ld bytes  %s\n", entry, file_size(path), type && *type ? type : "");
        entry = next_name;
        type = next_type;
    }
}

/* Checks and prepares the directories of fetch and decode. */
static int save_dirs(const struct settings *s, const char **dir, const char **attach_dir)
{
    *dir = s->value[O_DIR] ? s->value[O_DIR] : ".";
    *attach_dir = s->value[O_ATTACH_DIR] ? s->value[O_ATTACH_DIR] : *dir;
    /* Done before the attachment directory, so that --dir in --attach-dir in/files works although
       each call makes one level only. Without --attach-dir the second test finds the directory
       just made. */
    if (!is_directory(*dir) && make_directory(*dir) != 0)
        return complain(EXIT_LOCAL, "cannot make the directory %s: %s", *dir, strerror(errno));
    if (!is_directory(*attach_dir) && make_directory(*attach_dir) != 0)
        return complain(EXIT_LOCAL, "cannot make the directory %s: %s", *attach_dir,
                        strerror(errno));
    /* Both separators are refused on any system, which keeps the message file inside the chosen
       directory. */
    if (s->value[O_NAME] && (strchr(s->value[O_NAME], '/') || strchr(s->value[O_NAME], '\\')))
        return complain(EXIT_USAGE, "--name takes a file name without a directory");
    return 0;
}

static int cmd_fetch(const struct settings *s)
{
    const char *dir, *attach_dir;
    char name[300];
    int32_t message, size, rc;
    struct progress p = {"receiving", ZOV_STAT_BYTES_RECEIVED, 0};
    int code;
    if (s->nargs != 1)
        return complain(EXIT_USAGE, "fetch needs one MESSAGE number");
    /* The number and the directories are settled before the login, so a wrong argument or a
       directory that cannot be made costs no connection and no password prompt. */
    if ((code = message_number(s->args[0], &message)) != 0)
        return code;
    if ((code = save_dirs(s, &dir, &attach_dir)) != 0)
        return code;
    if (s->value[O_NAME])
        snprintf(name, sizeof name, "%s", s->value[O_NAME]);
    else
        snprintf(name, sizeof name, "message-%d.txt", (int)message);
    if ((code = pop3_open(s)) != 0)
        return code;
    /* These settings have to stand before ZovGetEmailFile sets up the retrieval further down. */
    if (s->given[O_UNDECODED])
        ZovIntegerParam(CH, ZOV_DECODE_MODE, 1);
    /* A person at a terminal expects their language in names and headers. */
    ZovIntegerParam(CH, ZOV_UTF8_DECODE, s->given[O_ASCII] ? 0 : 1);
    if (s->given[O_RAW])
        ZovIntegerParam(CH, ZOV_RAW_LETTER, 'R');
    if ((code = pop3_exists(message, &size)) != 0) {
        end_session();
        return code;
    }
    /* The size that LIST gave serves as the expected total. With 0 progress_line shows the bytes
       alone, without a percentage. */
    p.total = size > 0 ? size : 0;
    rc = drive(CH, ZovGetEmailFile(CH, message, name, dir, attach_dir), &p);
    if (rc < 0)
        return abort_failure(CH, "retrieval", rc);
    /* Comes before end_session, which frees the channel that the report takes its figures from. */
    report_saved(dir, name, attach_dir);
    end_session();
    return 0;
}

static int cmd_decode(const struct settings *s)
{
    const char *dir, *attach_dir;
    const char *name = s->value[O_NAME] ? s->value[O_NAME] : "message.txt";
    struct progress p = {"decoding", ZOV_STAT_BYTES_RECEIVED, 0};
    int32_t rc;
    int code;
    if (s->nargs != 1)
        return complain(EXIT_USAGE, "decode needs one FILE");
    if ((code = save_dirs(s, &dir, &attach_dir)) != 0)
        return code;
    /* A file that cannot be found gives -1, which progress_line treats as an unknown total; the
       failure itself is reported by the next call. */
    p.total = (double)file_size(s->args[0]);
    /* Puts a file in the place of the server, so the same call as in cmd_fetch decodes it. The
       file is message 1 of this mailbox, and neither a login nor QUIT takes part. */
    rc = ZovPop3Source(CH, s->args[0]);
    if (rc < 0)
        return library_failure(CH, "opening the message file", rc);
    ZovIntegerParam(CH, ZOV_UTF8_DECODE, s->given[O_ASCII] ? 0 : 1);
    rc = drive(CH, ZovGetEmailFile(CH, 1, name, dir, attach_dir), &p);
    if (rc < 0) {
        code = library_failure(CH, "decoding", rc);
        ZovClose(CH);
        return code;
    }
    report_saved(dir, name, attach_dir);
    ZovClose(CH); /* source mode: detaches the file */
    return 0;
}

static int cmd_delete(const struct settings *s)
{
    /* As long as the argument array of struct settings, where parse stops at 64, so the index
       needs no test here. */
    int32_t numbers[64];
    int i, code;
    if (s->nargs < 1)
        return complain(EXIT_USAGE, "delete needs at least one MESSAGE number");
    /* All numbers are read before the connection is made: a wrong one at the end must not show up
       after the first messages have been marked. */
    for (i = 0; i < s->nargs; i++)
        if ((code = message_number(s->args[i], &numbers[i])) != 0)
            return code;
    if ((code = pop3_open(s)) != 0)
        return code;
    for (i = 0; i < s->nargs; i++) {
        int32_t rc = drive(CH, ZovDeleteEmail(CH, numbers[i]), NULL);
        if (rc < 0) {
            code = library_failure(CH, "DELE", rc);
            ZovAbort(CH); /* no QUIT: nothing is deleted */
            return code;
        }
        /* The DELE reply is not judged by the library; its last line tells. */
        {
            char reply[300] = "";
            ZovDebug(CH, ZOV_DEBUG_LAST_REPLY, reply, (int32_t)sizeof reply - 1);
            if (strncmp(reply, "-ERR", 4) == 0) {
                fprintf(stderr, "zovmail: DELE %d refused: %s", (int)numbers[i], reply);
                /* A POP3 server removes marked messages when it gets QUIT. Dropping the connection
                   therefore cancels the earlier DELE commands too, and the deletion is done as a
                   whole or not at all. */
                ZovAbort(CH);
                return exit_for(ZOV_POP3_ERROR);
            }
        }
    }
    {
        /* Here the result of QUIT counts, because the deletion takes effect with it. Success is
           printed after that and not message by message above. */
        int32_t rc = end_session();
        if (rc < 0)
            return library_failure(CH, "QUIT", rc);
    }
    for (i = 0; i < s->nargs; i++)
        printf("deleted message %d\n", (int)numbers[i]);
    return 0;
}

static int cmd_verify(const struct settings *s)
{
    char list[MAX_LIST + 1] = "", address[600], from[600];
    int i, code;
    int32_t rc;
    const char *sender = s->value[O_FROM] ? s->value[O_FROM] : getenv("ZOVMAIL_FROM");
    if (s->nargs < 1)
        return complain(EXIT_USAGE, "verify needs at least one ADDRESS");
    /* The formats of the addresses are checked in order, and the first bad one ends the command
       before any server is asked. */
    for (i = 0; i < s->nargs; i++) {
        angle_address(s->args[i], address, sizeof address);
        rc = ZovVerifyFormat(address);
        if (rc != 1) {
            char text[200];
            fprintf(stderr, "zovmail: %s: %s\n", s->args[i],
                    error_text(CH, rc, text, (int32_t)sizeof text));
            return exit_for(rc);
        }
        printf("%s: well-formed\n", s->args[i]);
        /* VRFY takes the bare address. */
        {
            char bare[600];
            const char *lt = strchr(address, '<');
            const char *gt = strchr(lt, '>');
            snprintf(bare, sizeof bare, "%.*s", (int)(gt - lt - 1), lt + 1);
            if (!list_add(list, bare, ';'))
                return complain(EXIT_USAGE, "too many addresses");
        }
    }
    /* With --local the format was the whole question, so the sender is not asked for until after
       this point. */
    if (s->given[O_LOCAL])
        return 0;
    if (!sender)
        return complain(EXIT_USAGE, "verify needs --from ADDR (or $ZOVMAIL_FROM)");
    angle_address(sender, from, sizeof from);
    if ((code = port_of(s, ZOV_SMTP_PORT)) != 0)
        return code;
    rc = drive(CH, ZovSmtpConnect(CH, server_of(s), from, NULL), NULL);
    if (rc < 0)
        return abort_failure(CH, "SMTP connect", rc);
    /* The addresses go out as one list, so a single result comes back for them; as the command's
       help says, it is the one of the last address. */
    rc = drive(CH, ZovVerifyUser(CH, list), NULL);
    if (rc < 0)
        return abort_failure(CH, "VRFY", rc);
    {
        char reply[300] = "";
        /* The result and the reply are fetched before end_session, whose QUIT brings a reply of
           its own and whose ZovAbort frees the channel. */
        int32_t ok = ZovStatistics(CH, ZOV_STAT_VERIFY_RESULT);
        ZovDebug(CH, ZOV_DEBUG_LAST_REPLY, reply, (int32_t)sizeof reply - 1);
        printf("server: %s", reply);
        if (reply[0] && reply[strlen(reply) - 1] != '\n')
            printf("\n");
        end_session();
        if (ok != 1) {
            printf("not confirmed (the server did not answer 250)\n");
            return EXIT_NOT_VERIFIED;
        }
        printf("confirmed\n");
    }
    return 0;
}

/* A body option's value as the library takes it: a text, or "@" + a file name. */
/* "-" as a body file: standard input, copied to a temporary file that the library reads
 * like any other body file (so a text starting with "@" stays a text). Removed at exit. */
#if !defined(_WIN32)
static char stdin_copy[64];

static void remove_stdin_copy(void)
{
    /* An empty name means that there is no copy to remove. It runs through atexit, so the ways out
       of cmd_send need not care about the file. */
    if (stdin_copy[0])
        remove(stdin_copy);
}
#endif

static const char *stdin_body(void)
{
#if defined(_WIN32)
    return NULL;
#else
    size_t length;
    char *data;
    int fd;
    /* Standard input can be read once. If both the body and the alternative text ask for it they
       get the same file. */
    if (stdin_copy[0])
        return stdin_copy; /* standard input is read once */
    data = read_all(NULL, &length);
    if (!data)
        return NULL;
    snprintf(stdin_copy, sizeof stdin_copy, "/tmp/zovmail-body.XXXXXX");
    /* mkstemp replaces the X's in the array itself with the name it chose and creates the file for
       this user alone, so there is no gap between choosing a name and opening it. */
    fd = mkstemp(stdin_copy);
    if (fd < 0) {
        /* The array holds the bare template now; left in place it would pass for a finished copy
           in the next call. */
        stdin_copy[0] = '\0';
        free(data);
        return NULL;
    }
    /* Registered as soon as the file exists and before it is filled, so a failed write leaves
       nothing in /tmp either. */
    atexit(remove_stdin_copy);
    if (write(fd, data, length) != (ssize_t)length) {
        close(fd);
        free(data);
        return NULL;
    }
    close(fd);
    free(data);
    return stdin_copy;
#endif
}

/* The file option comes before the text option. NULL means that a file cannot be had, while ""
   means that no body was given. "@" and a path are built in `room`, which must live as long as the
   result. `bytes` grows by the size, for the progress estimate. */
static const char *body_text(const struct settings *s, int text_opt, int file_opt, char *room,
                             size_t size, double *bytes)
{
    if (s->value[file_opt] && strcmp(s->value[file_opt], "-") == 0) {
        const char *path = stdin_body();
        if (!path)
            return NULL;
        *bytes += (double)file_size(path);
        snprintf(room, size, "@%s", path);
        return room;
    }
    if (s->value[file_opt]) {
        /* Finding out here that the file is missing means that it is known before any connection
           is made. */
        long n = file_size(s->value[file_opt]);
        if (n < 0)
            return NULL;
        *bytes += (double)n;
        snprintf(room, size, "@%s", s->value[file_opt]);
        return room;
    }
    if (s->value[text_opt]) {
        *bytes += (double)strlen(s->value[text_opt]);
        /* Passed on untouched: a value starting with "@" names a file to the library, as the
           option's help says. Its size then counts as the length of this text, which affects the
           estimate alone. */
        return s->value[text_opt];
    }
    return "";
}

static int file_list_size(const char *list, double *bytes)
{
    /* Cutting at the semicolons destroys the list, so it works on a copy; the original still goes
       to the library. */
    char copy[MAX_LIST + 1], *entry, *next;
    snprintf(copy, sizeof copy, "%s", list);
    for (entry = copy; entry && *entry; entry = next) {
        long n;
        next = strchr(entry, ';');
        if (next)
            *next++ = '\0';
        /* Serves two ends: an attachment that does not exist is reported before the connection,
           and the size goes into the estimate. Base64 makes 4 characters of 3 bytes, so 3000 bytes
           count as 4000. */
        n = file_size(entry);
        if (n < 0)
            return complain(EXIT_LOCAL, "cannot read %s: %s", entry, strerror(errno));
        *bytes += (double)n * 4.0 / 3.0; /* Base64 */
    }
    return 0;
}

static int cmd_send(const struct settings *s)
{
    char from[600], reply_to[600], body_room[1100], alt_room[1100];
    const char *sender = s->value[O_FROM] ? s->value[O_FROM] : getenv("ZOVMAIL_FROM");
    const char *user = user_of(s);
    const char *body, *alt;
    /* Decides which of the two sending calls is used below and which options are allowed together. */
    int html = s->value[O_HTML] || s->value[O_HTML_FILE];
    int auth = s->value[O_AUTH] ? auth_value(s->value[O_AUTH]) : AUTH_ON;
    struct progress p = {"sending", ZOV_STAT_BYTES_OUT, 0};
    int32_t rc;
    int code;

    if (!sender)
        return complain(EXIT_USAGE, "send needs --from ADDR (or $ZOVMAIL_FROM)");
    if (!s->to[0] && !s->cc[0] && !s->bcc[0])
        return complain(EXIT_USAGE, "send needs at least one --to, --cc or --bcc");
    /* Contradictory options are refused before standard input, a password or the server is
       touched. */
    if ((s->value[O_TEXT] || s->value[O_TEXT_FILE]) && html)
        return complain(EXIT_USAGE, "give either a text body or an HTML body, not both");
    if (!html && (s->value[O_ALT] || s->value[O_ALT_FILE] || s->images[0]))
        return complain(EXIT_USAGE, "--alt, --alt-file and --image belong to an HTML body");
    body = html ? body_text(s, O_HTML, O_HTML_FILE, body_room, sizeof body_room, &p.total)
                : body_text(s, O_TEXT, O_TEXT_FILE, body_room, sizeof body_room, &p.total);
    /* Without --alt this gives "", which is no error. It is asked for in a plain-text message as
       well, where the test above has made sure that neither option is set. */
    alt = body_text(s, O_ALT, O_ALT_FILE, alt_room, sizeof alt_room, &p.total);
    if (!body || !alt)
        return complain(EXIT_LOCAL, "cannot read the body file: %s", strerror(errno));
    if ((code = file_list_size(s->attach, &p.total)) != 0 ||
        (code = file_list_size(s->images, &p.total)) != 0)
        return code;
    angle_address(sender, from, sizeof from);
    reply_to[0] = '\0';
    if (s->value[O_REPLY_TO])
        angle_address(s->value[O_REPLY_TO], reply_to, sizeof reply_to);

    if ((code = port_of(s, ZOV_SMTP_PORT)) != 0)
        return code;
    if (user && auth != AUTH_OFF) {
        char password[256];
        int token;
        /* Servers announce their login mechanisms in the reply to EHLO, so a login cannot do with
           HELO. */
        ZovIntegerParam(CH, ZOV_USE_EHLO, 1);
        /* Settles the mechanisms and the token first; a password is asked for only when no token
           has taken its place. */
        if ((code = setup_login(s, &token)) != 0)
            return code;
        ZovStringParam(CH, ZOV_USER_NAME, user);
        if (!token) {
            if ((code = get_password(s, user, password, sizeof password)) != 0)
                return code;
            rc = ZovStringParam(CH, ZOV_AUTH_PASSWORD, password[0] ? password : " ");
            wipe(password, sizeof password);
            if (rc < 0)
                return library_failure(CH, "setting the password", rc);
        }
    } else if (!user && (s->value[O_TOKEN_ENV] || s->value[O_TOKEN_COMMAND])) {
        return complain(EXIT_USAGE, "the token options need --user NAME");
    }

    if (!s->given[O_ASCII]) {
        ZovIntegerParam(CH, ZOV_UTF8_MAIL, 1);
        /* An address outside ASCII needs SMTPUTF8, which only an EHLO reply offers. */
        if (has_high_byte(from) || has_high_byte(s->to) || has_high_byte(s->cc) || has_high_byte(s->bcc))
            ZovIntegerParam(CH, ZOV_USE_EHLO, 1);
    }
    rc = drive(CH, ZovSmtpConnect(CH, server_of(s), from, reply_to[0] ? reply_to : NULL), NULL);
    if (rc < 0)
        return abort_failure(CH, "SMTP connect", rc);
    /* With AutoCall off both calls just prepare the message. A refusal by either stays in `rc` and
       goes through drive unchanged. */
    if (html)
        rc = ZovSendHTML(CH, s->to, s->cc, s->bcc, s->value[O_SUBJECT], body, s->images, alt,
                         s->attach);
    else
        rc = ZovSendEmail(CH, s->to, s->cc, s->bcc, s->value[O_SUBJECT], body, s->attach);
    rc = drive(CH, rc, &p);
    if (rc < 0)
        return abort_failure(CH, "sending", rc);
    {
        char last[300] = "";
        /* These are read while the session is open, as end_session frees the channel. */
        int32_t accepted = ZovStatistics(CH, ZOV_STAT_ACCEPTED_COUNT);
        uint32_t bytes = (uint32_t)ZovStatistics(CH, ZOV_STAT_BYTES_OUT);
        ZovDebug(CH, ZOV_DEBUG_LAST_RECIPIENT, last, (int32_t)sizeof last - 1);
        /* An exchange can succeed although the server refused every recipient. That ends with an
           error code, while a message that went to some of them counts as sent and the number
           tells how many. */
        if (accepted <= 0) {
            printf("no recipient was accepted: nothing sent\n");
            end_session();
            return exit_for(ZOV_SMTP_ERROR);
        }
        printf("message sent to %d recipient%s (%lu bytes)\n", (int)accepted,
               accepted == 1 ? "" : "s", (unsigned long)bytes);
    }
    end_session();
    return 0;
}

static int cmd_encode64(const struct settings *s)
{
    size_t length, done;
    /* 57 bytes make a line of 76 characters, 78 with CR LF. 64 such lines take 57 * 64 / 57 * 78 =
       4992 bytes, and 16 more are added. */
    char *data, out[57 * 64 / 57 * 78 + 16];
    if (s->nargs > 1)
        return complain(EXIT_USAGE, "encode-base64 takes at most one FILE");
    data = read_all(s->nargs ? s->args[0] : NULL, &length);
    if (!data)
        return complain(EXIT_LOCAL, "cannot read %s", s->nargs ? s->args[0] : "standard input");
    for (done = 0; done < length;) {
        /* Pieces of 3648 bytes are a multiple of 57, so lines stay full across their borders, and
           of 3, so padding can appear only at the very end. */
        size_t chunk = length - done > 57 * 64 ? 57 * 64 : length - done;
        int32_t n = ZovEncodeBuffer(data + done, out, (int32_t)chunk);
        int32_t i;
        /* The library ends its lines with CR LF; the CR is left out unless --crlf asks for it. */
        for (i = 0; i < n; i++)
            if (out[i] != '\r' || s->given[O_CRLF])
                putchar(out[i]);
        done += chunk;
    }
    free(data);
    /* Output may still sit in the buffer, so a full disk can show up here first; the exit code
       then tells of it. */
    return fflush(stdout) == 0 ? 0 : EXIT_LOCAL;
}

static int cmd_decode64(const struct settings *s)
{
    size_t length, i, kept = 0;
    char *data, *out;
    int32_t n;
    if (s->nargs > 1)
        return complain(EXIT_USAGE, "decode-base64 takes at most one FILE");
    data = read_all(s->nargs ? s->args[0] : NULL, &length);
    if (!data)
        return complain(EXIT_LOCAL, "cannot read %s", s->nargs ? s->args[0] : "standard input");
    /* Packs the useful characters to the front of the same buffer. `kept` cannot overtake `i`, so
       nothing is overwritten before it has been read. */
    for (i = 0; i < length; i++) {
        unsigned char c = (unsigned char)data[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '/' || c == '=')
            data[kept++] = (char)c;
    }
    data[kept] = '\0';
    /* Base64 comes in groups of four. A remainder hints at a cut input, but what is there is
       decoded all the same. */
    if (kept % 4 != 0)
        fprintf(stderr, "zovmail: warning: %lu characters left over after the last group\n",
                (unsigned long)(kept % 4));
    /* Three bytes per full group and 8 to spare: 10 characters get 2 * 3 + 8 = 14 bytes. */
    out = malloc(kept / 4 * 3 + 8); /* the decoder writes zero bytes after its output */
    if (!out) {
        free(data);
        return complain(EXIT_LOCAL, "out of memory");
    }
    n = kept ? ZovDecodeBuffer(data, out, (int32_t)kept) : 0;
    fwrite(out, 1, (size_t)n, stdout);
    free(out);
    free(data);
    return fflush(stdout) == 0 ? 0 : EXIT_LOCAL;
}

/* ---- Help and the command line -------------------------------------------------------- */
static void print_help(const struct command *cmd)
{
    /* NULL stands for the general help. It is also what --help gives when it is put before the
       command, because parse does not know the command yet. */
    size_t i;
    if (!cmd) {
        printf("zovmail -- send and receive mail with the ZovML library\n\n"
               "Usage: zovmail COMMAND [OPTIONS] [ARGUMENTS]\n\nCommands:\n");
        for (i = 0; i < COMMAND_COUNT; i++)
            printf("  %-15s %s\n", commands[i].name, commands[i].summary);
        printf("\n'zovmail COMMAND --help' shows a command's options; man zovmail tells more.\n"
               "Passwords come from an account's password-command, $ZOVMAIL_PASSWORD or a\n"
               "prompt on the terminal, never from the command line. The account file\n"
               "(~/.config/zovmail/config, or --config FILE) gives server, port, user, from,\n"
               "tls and auth for --account NAME or the account named default; options on the\n"
               "command line override it, and it overrides $ZOVMAIL_SERVER, $ZOVMAIL_USER and\n"
               "$ZOVMAIL_FROM. While standard output is a terminal, send, fetch and decode\n"
               "show a progress line (--quiet: none). zovmail --version shows the version.\n\n%s",
               usage_exit_codes);
        return;
    }
    /* Only a to z are raised, by plain arithmetic that no locale can change: "send a message"
       becomes "Send a message", followed by the period. */
    printf("Usage: zovmail %s %s\n\n%c%s.\n", cmd->name, cmd->args,
           cmd->summary[0] >= 'a' && cmd->summary[0] <= 'z' ? cmd->summary[0] - 'a' + 'A'
                                                           : cmd->summary[0],
           cmd->summary + 1);
    if (cmd->details[0])
        printf("\n%s", cmd->details);
    printf("\nOptions:\n");
    for (i = 0; i < O_COUNT; i++) {
        char left[64];
        if (!(options[i].cmds & cmd->bit))
            continue;
        /* Builds "--port N", or "--quiet" for a switch, so that the column width below applies to
           the whole. */
        snprintf(left, sizeof left, "--%s%s%s", options[i].name, options[i].arg ? " " : "",
                 options[i].arg ? options[i].arg : "");
        printf("  %-22s%s\n", left, options[i].help);
    }
    /* The Base64 commands neither contact a server nor decode a message, so this table is left out
       of their help. */
    if (cmd->bit & (C_NET | C_DECODE))
        printf("\n%s", usage_exit_codes);
}

/* ---- The account file ----------------------------------------------------------------- */
/* The option each key of the account file stands for: the one place where a key is tied to
 * an option. An entry becomes that option's value, checked as on the command line, unless
 * the command line gave the option or the option does not belong to the command. NULL: the
 * value is used by zovmail itself (the password command). */
static const char *const account_options[AK_COUNT] = {
    [AK_SERVER] = "server",
    [AK_PORT] = "port",
    [AK_USER] = "user",
    [AK_FROM] = "from",
    [AK_TLS] = "tls",
    [AK_AUTH] = "auth",
    [AK_PASSWORD_COMMAND] = NULL,
    [AK_OAUTH_TOKEN_COMMAND] = "oauth-token-command",
};

/* Looks an option up by its name and not by its number, so an account key may name an option that
   the table lacks. "tls" is such a case: it gives -1, and apply_account decides what that means. */
static int find_option(const char *name)
{
    int o;
    for (o = 0; o < O_COUNT; o++)
        if (strcmp(options[o].name, name) == 0)
            return o;
    return -1;
}

/* Reads the account file and applies the chosen account to `s`. 0, or an exit code after
 * reporting; nothing has been sent and no command has run when the file is refused. */
static int apply_account(struct settings *s, struct account_file *file)
{
    char path[1024], error[1200];
    const char *name = s->value[O_ACCOUNT] ? s->value[O_ACCOUNT] : "default";
    const struct account *account;
    int rc, k;

    /* Two sources with different strictness: a file named with --config has to exist, while the
       default one may be missing. */
    if (s->value[O_CONFIG])
        snprintf(path, sizeof path, "%s", s->value[O_CONFIG]);
    else
        account_default_path(path, sizeof path);
    /* No path, no file and no account of the wanted name are treated alike: an error when
       --account asked for one, and otherwise simply no defaults. */
    if (!path[0]) {
        if (s->value[O_ACCOUNT])
            return complain(EXIT_USAGE, "--account %s: no account file (HOME is not set; use"
                            " --config FILE)", name);
        return 0;
    }
    rc = account_file_load(path, s->value[O_CONFIG] != NULL, file, error, sizeof error);
    if (rc == 1) {
        if (s->value[O_ACCOUNT])
            return complain(EXIT_USAGE, "--account %s: there is no account file %s", name, path);
        return 0;
    }
    /* account_file_load answers 2 or 3 here, the same numbers as EXIT_USAGE and EXIT_LOCAL, so its
       result serves directly as the exit code. Changing either side means changing both. */
    if (rc != 0)
        return complain(rc, "%s", error);
    account = account_find(file, name);
    if (!account) {
        if (s->value[O_ACCOUNT])
            return complain(EXIT_USAGE, "%s: there is no account %s", path, name);
        return 0;
    }
    /* Every entry of the account is checked, also those this command does not use or the
       command line overrides: the same account then fails or works alike for every call. */
    for (k = 0; k < AK_COUNT; k++) {
        const char *value = account->value[k].text;
        const char *key = account_key_name((enum account_key)k);
        int line = account->value[k].line, o;
        /* The password command has no option, and its NULL in account_options must not reach the
           strcmp in find_option. */
        if (!value || k == AK_PASSWORD_COMMAND)
            continue;
        o = find_option(account_options[k]);
        if (o < 0) {
            /* This build lacks the option: a value that asks for nothing is fine, any other
               is refused rather than quietly going without it (in the clear, say). */
            if (k == AK_TLS && strcmp(value, "off") == 0)
                continue;
            /* The token command is shown as "..." so that its text does not end up in a terminal
               or log. */
            return complain(EXIT_USAGE, "%s:%d: %s %s: this zovmail has no --%s option, so the"
                            " account cannot be used as it asks", file->path, line, key,
                            k == AK_OAUTH_TOKEN_COMMAND ? "..." : value, account_options[k]);
        }
        if (option_problem(o, value))
            return complain(EXIT_USAGE, "%s:%d: %s %s", file->path, line, key,
                            option_problem(o, value));
    }
    /* Applying is a second pass, after the whole account has been found good, so `s` is not left
       half changed by a refusal. */
    for (k = 0; k < AK_COUNT; k++) {
        const char *value = account->value[k].text;
        int o;
        if (!value)
            continue;
        if (k == AK_PASSWORD_COMMAND) {
            /* Stored as pointers into the account file, with the place kept for the message of
               get_password. The command itself runs later, when a password is really needed. */
            s->password_command = value;
            s->account_path = file->path;
            s->password_line = account->value[k].line;
            continue;
        }
        o = find_option(account_options[k]);
        /* An entry that the command has no use for is skipped, not refused as on the command line:
           one account serves SMTP and POP3 commands alike. `given` marks what the command line has
           set, and that wins. */
        if (o < 0 || !(options[o].cmds & s->cmd->bit) || s->given[o])
            continue;
        s->value[o] = value;
        s->given[o] = 1;
    }
    return 0;
}

/* Names must match in full; abbreviations are unknown commands. */
static const struct command *find_command(const char *name)
{
    size_t i;
    for (i = 0; i < COMMAND_COUNT; i++)
        if (strcmp(commands[i].name, name) == 0)
            return &commands[i];
    return NULL;
}

/* Reads the command line into `s`; 0, -1 after --help, or an exit code. */
static int parse(int argc, char **argv, struct settings *s)
{
    int i;
    /* Besides clearing the lists and counters this sets cmd to NULL, by which the loop knows that
       the next plain word is the command. */
    memset(s, 0, sizeof *s);
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        /* A lone "-" or "--" is not an option and falls through to the branches for plain words. */
        if (a[0] == '-' && a[1] == '-' && a[2] != '\0') {
            /* Both spellings work: "--port=587" gives a name of 4 characters and the value "587",
               and "--port 587" takes the next word below. */
            const char *name = a + 2, *eq = strchr(name, '=');
            size_t len = eq ? (size_t)(eq - name) : strlen(name);
            const char *value = NULL;
            int o;
            /* The length is compared as well, so "--text" does not match "text-file" and "--to"
               does not match "top"-like longer names. */
            for (o = 0; o < O_COUNT; o++)
                if (strlen(options[o].name) == len && strncmp(options[o].name, name, len) == 0)
                    break;
            if (o == O_COUNT) {
                /* "password" is no entry of the table and would be just unknown; the text of its
                   own tells the user where a password belongs. */
                if (len == 8 && strncmp(name, "password", 8) == 0)
                    return complain(EXIT_USAGE, "passwords are not taken from the command line:"
                                    " set ZOVMAIL_PASSWORD or answer the prompt");
                return complain(EXIT_USAGE, "unknown option --%.*s (see zovmail --help)",
                                (int)len, name);
            }
            if (o == O_HELP) {
                /* -1 makes main end with 0, as help that was asked for is a success. With the
                   command already read its own help is shown. */
                print_help(s->cmd);
                return -1;
            }
            if (o == O_VERSION) {
                /* The numbers the loaded library reports, which may be newer than this
                   program. */
                int attached = ZovAttach(1) == ZOV_ATTACH_OK;
                printf("zovmail %s\n", ZOVMAIL_VERSION);
                if (attached)
                    printf("ZovML library version %d, build %d\n",
                           (int)ZovStatistics(0, ZOV_STAT_VERSION),
                           (int)ZovStatistics(0, ZOV_STAT_BUILD));
                ZovRelease();
                return -1;
            }
            if (s->cmd && !(options[o].cmds & s->cmd->bit))
                return complain(EXIT_USAGE, "%s takes no option --%s", s->cmd->name,
                                options[o].name);
            if (options[o].arg) {
                /* Without "=" the next word is the value whatever it looks like, even when it
                   starts with "--". */
                if (eq)
                    value = eq + 1;
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return complain(EXIT_USAGE, "--%s needs %s", options[o].name,
                                    options[o].arg);
            } else if (eq) {
                return complain(EXIT_USAGE, "--%s takes no value", options[o].name);
            }
            if (value && option_problem(o, value))
                return complain(EXIT_USAGE, "--%s %s", options[o].name, option_problem(o, value));
            s->given[o] = 1;
            /* A repeated option replaces the earlier value. The recipients, images and attachments
               are also collected in their lists, and those are what cmd_send uses. */
            s->value[o] = value;
            if (o == O_TO || o == O_CC || o == O_BCC) {
                char address[600];
                char *list = o == O_TO ? s->to : o == O_CC ? s->cc : s->bcc;
                angle_address(value, address, sizeof address);
                /* Addresses are put in brackets before they are added, so the entries of a list
                   all have the same form. */
                if (!list_add(list, address, ';'))
                    return complain(EXIT_USAGE, "too many recipients");
            } else if (o == O_IMAGE || o == O_ATTACH) {
                /* ';' separates the entries of a list, so a name containing it would fall apart
                   into two. '|' is refused along with it. */
                if (strchr(value, ';') || strchr(value, '|'))
                    return complain(EXIT_USAGE, "file names with ';' or '|' cannot be sent: %s",
                                    value);
                if (!list_add(o == O_IMAGE ? s->images : s->attach, value, ';'))
                    return complain(EXIT_USAGE, "too many files");
            }
        } else if (!s->cmd && strcmp(a, "-h") == 0) {
            print_help(NULL);
            return -1;
        } else if (!s->cmd) {
            /* The first plain word is the command; options may stand before and after it, and
               later plain words are its arguments. */
            s->cmd = find_command(a);
            if (!s->cmd)
                return complain(EXIT_USAGE, "unknown command '%s' (see zovmail --help)", a);
        } else {
            /* Tested before storing, which keeps the index within `args` and within the array of
               the same length in cmd_delete. */
            if (s->nargs == (int)(sizeof s->args / sizeof s->args[0]))
                return complain(EXIT_USAGE, "too many arguments");
            s->args[s->nargs++] = a;
        }
    }
    /* Also reached when only options were given. The help appears as with --help, but the exit
       code tells a script that nothing was done. */
    if (!s->cmd) {
        print_help(NULL);
        return EXIT_USAGE;
    }
    /* Options given before the command are checked now that it is known. */
    for (i = 0; i < O_COUNT; i++)
        if (s->given[i] && !(options[i].cmds & s->cmd->bit))
            return complain(EXIT_USAGE, "%s takes no option --%s", s->cmd->name,
                            options[i].name);
    return 0;
}

int main(int argc, char **argv)
{
    struct settings s;
    /* Static, so it starts zeroed: freeing it at the end does no harm after a command that never
       loaded an account file. */
    static struct account_file accounts;
    int code = parse(argc, argv, &s);
    if (code == -1)
        return 0;
    if (code)
        return code;
    /* Needs the settings from parse. Output that goes into a file or a pipe gets no progress line. */
    show_progress = isatty(fileno(stdout)) && !s.given[O_QUIET];
    /* The other commands have no use for server defaults, so a broken account file does not stop
       them. */
    if (s.cmd->bit & C_NET) {
        code = apply_account(&s, &accounts);
        if (code) {
            account_file_free(&accounts);
            return code;
        }
    }

    /* The Base64 commands leave here, before a channel is set up; they use none of the session
       functions. */
    if (s.cmd->bit == C_ENC64)
        return cmd_encode64(&s);
    if (s.cmd->bit == C_DEC64)
        return cmd_decode64(&s);
    code = setup_channel(&s);
    if (code == 0) {
        switch (s.cmd->bit) {
        case C_SEND: code = cmd_send(&s); break;
        case C_VERIFY: code = cmd_verify(&s); break;
        case C_COUNT: code = cmd_count(&s); break;
        case C_LIST: code = cmd_list(&s); break;
        case C_TOP: code = cmd_top(&s); break;
        case C_FETCH: code = cmd_fetch(&s); break;
        case C_DELETE: code = cmd_delete(&s); break;
        case C_DECODE: code = cmd_decode(&s); break;
        default: code = EXIT_USAGE; break;
        }
    }
    /* Runs after a failed setup_channel too, which relies on it to give the library back. */
    ZovRelease();
    /* Comes last, since until the command has returned the settings may point to texts in the
       account file. */
    account_file_free(&accounts);
    return code;
}
