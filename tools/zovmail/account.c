/* tools/zovmail/account.c -- reads zovmail's account file and runs its secret commands
 * (see account.h for the format). */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include "account.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

/* The enum values index this table, so its entries may stand in any order. A new key needs an
   entry here, or its slot is NULL and parse_line hands that NULL to strcmp. "account" is missing
   on purpose: it opens an account and is no value of one. */
static const char *const key_names[AK_COUNT] = {
    [AK_SERVER] = "server",
    [AK_PORT] = "port",
    [AK_USER] = "user",
    [AK_FROM] = "from",
    [AK_TLS] = "tls",
    [AK_AUTH] = "auth",
    [AK_PASSWORD_COMMAND] = "password-command",
    [AK_OAUTH_TOKEN_COMMAND] = "oauth-token-command",
};

/* The range test keeps AK_COUNT or a stray cast from reading past the table; such a key yields
   "?", so the result can go straight into a message. */
const char *account_key_name(enum account_key key)
{
    return key >= 0 && key < AK_COUNT ? key_names[key] : "?";
}

/* An empty result is the sign for "no default file", which the caller has to test before opening
   anything. With HOME=/home/al and no XDG_CONFIG_HOME the result is
   /home/al/.config/zovmail/config. */
void account_default_path(char *out, size_t size)
{
#if defined(_WIN32)
    const char *appdata = getenv("APPDATA");
    if (appdata && *appdata)
        snprintf(out, size, "%s\\zovmail\\config", appdata);
    else if (size)
        out[0] = '\0';
#else
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    /* A relative XDG_CONFIG_HOME is passed over in favour of HOME, because it would make the
       account file depend on the current directory. */
    if (xdg && xdg[0] == '/')
        snprintf(out, size, "%s/zovmail/config", xdg);
    else if (home && *home)
        snprintf(out, size, "%s/.config/zovmail/config", home);
    else if (size)
        out[0] = '\0';
#endif
}

/* The text need not be terminated at `length`; the copy is. The caller owns it and must expect
   NULL when memory runs out. */
static char *copy_text(const char *text, size_t length)
{
    char *copy = malloc(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* A fixed set instead of isspace: the answer does not change with the locale, and a negative char
   (a UTF-8 byte) needs no cast. */
static int is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

/* Unset values are NULL, which free accepts. The final memset leaves count 0 and no pointers, so
   calling this again on the same struct does nothing. */
void account_file_free(struct account_file *file)
{
    int i, k;
    for (i = 0; i < file->count; i++) {
        free(file->accounts[i].name);
        for (k = 0; k < AK_COUNT; k++)
            free(file->accounts[i].value[k].text);
    }
    free(file->accounts);
    free(file->path);
    memset(file, 0, sizeof *file);
}

/* The comparison is exact, case included. The result points into the accounts array, so it dies
   with the next realloc in parse_line and with account_file_free. */
const struct account *account_find(const struct account_file *file, const char *name)
{
    int i;
    for (i = 0; i < file->count; i++)
        if (strcmp(file->accounts[i].name, name) == 0)
            return &file->accounts[i];
    return NULL;
}

/* A message "FILE:LINE: ..." into `error`; answers `code`. */
static int file_error(int code, char *error, size_t size, const char *path, int line,
                      const char *fmt, const char *a, const char *b)
{
    char text[600];
    snprintf(text, sizeof text, fmt, a ? a : "", b ? b : "");
    if (line > 0)
        snprintf(error, size, "%s:%d: %s", path, line, text);
    else
        snprintf(error, size, "%s: %s", path, text);
    return code;
}

/* Parses one line (its end already cut) into `file`. 0, or 2 with the message. */
static int parse_line(struct account_file *file, char *text, int line, char *error, size_t size)
{
    /* The line is split in place: "  port  587 " ends as key "port" and value "587", both pointing
       into the caller's buffer. */
    char *key = text, *value, *end;
    size_t key_length;
    int k;
    struct account *current;
    while (is_blank(*key))
        key++;
    /* `#` counts as a comment sign at the start of a line, leading blanks aside. Further on it
       belongs to the value, so a command may contain it. */
    if (*key == '\0' || *key == '#')
        return 0;
    for (key_length = 0; key[key_length] && !is_blank(key[key_length]); key_length++)
        ;
    value = key + key_length;
    while (is_blank(*value))
        value++;
    end = value + strlen(value);
    while (end > value && is_blank(end[-1]))
        *--end = '\0';
    /* The key is cut off last. Its terminator replaces the blank before the value, and had it been
       written earlier the skipping of blanks above would have stopped there and found an empty
       value. */
    key[key_length] = '\0';

    if (strcmp(key, "account") == 0) {
        struct account *more;
        const struct account *earlier;
        if (*value == '\0')
            return file_error(2, error, size, file->path, line, "account needs a name", NULL, NULL);
        if (strpbrk(value, " \t"))
            return file_error(2, error, size, file->path, line,
                              "an account name is one word: '%s'", value, NULL);
        earlier = account_find(file, value);
        if (earlier) {
            char first[32];
            snprintf(first, sizeof first, "%d", earlier->line);
            return file_error(2, error, size, file->path, line,
                              "account %s is already defined at line %s", value, first);
        }
        /* The result goes to `more` first: when realloc fails, the old array still belongs to
           `file` and account_file_free can release it. */
        more = realloc(file->accounts, (size_t)(file->count + 1) * sizeof *more);
        if (!more)
            return file_error(2, error, size, file->path, line, "out of memory", NULL, NULL);
        file->accounts = more;
        current = &file->accounts[file->count];
        memset(current, 0, sizeof *current);
        current->line = line;
        current->name = copy_text(value, strlen(value));
        if (!current->name)
            return file_error(2, error, size, file->path, line, "out of memory", NULL, NULL);
        /* The account is counted once its name exists. Until then the slot is invisible to
           account_find, which compares names without a NULL test, and to account_file_free. */
        file->count++;
        return 0;
    }

    /* The index found here is also the enum account_key under which the value is stored. */
    for (k = 0; k < AK_COUNT; k++)
        if (strcmp(key, key_names[k]) == 0)
            break;
    if (k == AK_COUNT)
        return file_error(2, error, size, file->path, line,
                          "unknown key '%s' (known: account, server, port, user, from, tls, auth,"
                          " password-command, oauth-token-command)", key, NULL);
    if (file->count == 0)
        return file_error(2, error, size, file->path, line,
                          "%s stands before any 'account NAME' line", key, NULL);
    if (*value == '\0')
        return file_error(2, error, size, file->path, line, "%s needs a value", key, NULL);
    /* Accounts are appended, so the last one is the one that the most recent `account` line
       opened. */
    current = &file->accounts[file->count - 1];
    if (current->value[k].text) {
        char first[32];
        snprintf(first, sizeof first, "%d", current->value[k].line);
        return file_error(2, error, size, file->path, line,
                          "%s is given twice in this account (first at line %s)", key, first);
    }
    /* A copy is needed because account_file_load reuses its line buffer for the next line. */
    current->value[k].text = copy_text(value, strlen(value));
    current->value[k].line = line;
    if (!current->value[k].text)
        return file_error(2, error, size, file->path, line, "out of memory", NULL, NULL);
    return 0;
}

/* Looks through the whole file, not just the account in use, so the permission checks do not
   depend on which account is chosen. */
static int holds_command(const struct account_file *file)
{
    int i;
    for (i = 0; i < file->count; i++)
        if (file->accounts[i].value[AK_PASSWORD_COMMAND].text ||
            file->accounts[i].value[AK_OAUTH_TOKEN_COMMAND].text)
            return 1;
    return 0;
}

int account_file_load(const char *path, int must_exist, struct account_file *file, char *error,
                      size_t error_size)
{
    FILE *f;
    struct stat st;
    char buffer[ACCOUNT_LINE_MAX + 3];
    int line = 0, rc = 0;

    /* Zeroing comes before the first possible failure, so account_file_free may be called on
       `file` whatever this function answers. */
    memset(file, 0, sizeof *file);
    error[0] = '\0';
    /* Binary mode leaves CR LF untouched on Windows too; the loop below cuts line ends itself. */
    f = fopen(path, "rb");
    if (!f) {
        /* Nothing but "no such file" counts as absent. A file that exists and cannot be opened is
           an error even when it is optional. */
        if (errno == ENOENT && !must_exist)
            return 1;
        return file_error(3, error, error_size, path, 0, "cannot read the account file: %s",
                          strerror(errno), NULL);
    }
    /* Asks about the open stream, not the path, so type, mode and owner belong to the very file
       that is read, even if the path is replaced meanwhile. */
    if (fstat(fileno(f), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) {
        fclose(f);
        return file_error(3, error, error_size, path, 0, "the account file is not a regular file",
                          NULL, NULL);
    }
    file->path = copy_text(path, strlen(path));
    if (!file->path) {
        fclose(f);
        return file_error(3, error, error_size, path, 0, "out of memory", NULL, NULL);
    }
    for (;;) {
        /* One line into `buffer`, its LF (and a CR before it) cut off. */
        size_t n = 0;
        int c = EOF, nul = 0;
        /* Up to ACCOUNT_LINE_MAX + 2 characters are stored, which leaves one of the buffer's + 3
           for the terminator. A line of 1000 characters and CR LF stores 1001, loses the CR and
           passes; one of 1001 characters is refused below. */
        while (n <= ACCOUNT_LINE_MAX + 1 && (c = getc(f)) != EOF && c != '\n') {
            if (c == '\0')
                nul = 1;
            buffer[n++] = (char)c;
        }
        /* The end of the file right after a line end is no further line. A last line without LF
           has n > 0 and is still parsed. */
        if (c == EOF && n == 0)
            break;
        line++;
        if (n > 0 && buffer[n - 1] == '\r' && c == '\n')
            n--;
        buffer[n] = '\0';
        if (n > ACCOUNT_LINE_MAX) {
            char max[32];
            snprintf(max, sizeof max, "%d", ACCOUNT_LINE_MAX);
            rc = file_error(2, error, error_size, path, line,
                            "the line is longer than %s characters", max, NULL);
            break;
        }
        /* parse_line works on C strings and would silently ignore whatever follows the NUL. */
        if (nul) {
            rc = file_error(2, error, error_size, path, line, "the line holds a NUL byte", NULL,
                            NULL);
            break;
        }
        rc = parse_line(file, buffer, line, error, error_size);
        if (rc != 0 || c == EOF)
            break;
    }
    /* getc answers EOF for a read error as well, so without this test a file read halfway would
       pass as complete. */
    if (rc == 0 && ferror(f))
        rc = file_error(3, error, error_size, path, line, "read error", NULL, NULL);
    fclose(f);
#if !defined(_WIN32)
    /* Whoever may read the file learns which commands yield the secrets, and whoever may
       write it could make this program run commands of theirs. */
    if (rc == 0 && holds_command(file) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        /* Mode 0644 has 044 in the group and other bits and is refused; 0600 has none and passes.
           A file without commands is not held to this. */
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
        rc = file_error(3, error, error_size, path, 0,
                        "holds a password or token command but group or others may read or "
                        "write it (mode %s); run: chmod 600 %s",
                        mode, path);
    }
    /* The mode alone does not settle it: a 0600 file of another user would let that user choose
       the commands. The effective user counts, so root is refused a file owned by someone else. */
    if (rc == 0 && holds_command(file) && st.st_uid != geteuid())
        rc = file_error(3, error, error_size, path, 0,
                        "holds a password or token command but belongs to another user", NULL,
                        NULL);
#else
    (void)holds_command;
#endif
    /* A refused file leaves no accounts behind, so a caller cannot go on with the part read before
       the error. */
    if (rc != 0)
        account_file_free(file);
    return rc;
}

/* ---- Secret commands ------------------------------------------------------------------ */

static void wipe_bytes(char *p, size_t n)
{
    /* The volatile pointer makes the compiler keep these writes although the memory may not be
       read again. */
    volatile char *v = p;
    while (n--)
        *v++ = 0;
}

/* The output less one final newline; -1 when empty or not a single line. */
static int finish_secret(char *secret, size_t used, size_t size, char *error, size_t error_size,
                         int too_long)
{
    /* Tested first, since `secret` then holds just part of the output. Both readers store a chunk
       only while the total stays below `size`, so writing the terminator at `used` is within
       bounds. */
    if (too_long) {
        snprintf(error, error_size, "printed more than %lu bytes", (unsigned long)(size - 1));
        return -1;
    }
    /* One newline goes, no more: "abc\n" gives "abc", while "abc\n\n" keeps a newline and is
       refused below. */
    if (used > 0 && secret[used - 1] == '\n')
        used--;
#if defined(_WIN32)
    if (used > 0 && secret[used - 1] == '\r') /* a line of cmd.exe ends with CR LF */
        used--;
#endif
    secret[used] = '\0';
    if (used == 0) {
        snprintf(error, error_size, "printed nothing");
        return -1;
    }
    /* The strlen comparison finds a NUL inside the output, which would otherwise shorten the
       secret unnoticed. */
    if (memchr(secret, '\n', used) || memchr(secret, '\r', used) || strlen(secret) != used) {
        snprintf(error, error_size, "printed more than one line");
        return -1;
    }
    return 0;
}

#if defined(_WIN32)
int account_run_secret_command(const char *command, unsigned timeout_ms, char *secret,
                               size_t size, char *error, size_t error_size)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE read_end, write_end;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    char *line;
    size_t used = 0, length = strlen(command);
    DWORD start = GetTickCount(), code = 1;
    int too_long = 0, timed_out = 0, rc;

    secret[0] = '\0';
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
        snprintf(error, error_size, "could not be started (no pipe)");
        return -1;
    }
    /* The pipe was created inheritable for the child's sake. The child needs the write end alone,
       so the read end is taken back. */
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    line = malloc(length + 16);
    if (!line) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        snprintf(error, error_size, "could not be started (out of memory)");
        return -1;
    }
    snprintf(line, length + 16, "cmd.exe /c %s", command);
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
        free(line);
        CloseHandle(read_end);
        CloseHandle(write_end);
        snprintf(error, error_size, "could not be started (error %lu)", GetLastError());
        return -1;
    }
    free(line);
    /* The parent's copy of the write end must go, or the pipe would still have a writer after the
       command ends and PeekNamedPipe would not report its end. */
    CloseHandle(write_end);
    for (;;) {
        DWORD ready = 0, got = 0;
        if (!PeekNamedPipe(read_end, NULL, 0, NULL, &ready, NULL))
            break; /* the command has closed its output */
        if (ready) {
            char chunk[512];
            if (!ReadFile(read_end, chunk, ready < sizeof chunk ? ready : sizeof chunk, &got, NULL))
                break;
            /* Output beyond the limit is still read and dropped, so the command does not hang on a
               full pipe. */
            if (used + got >= size)
                too_long = 1;
            else {
                memcpy(secret + used, chunk, got);
                used += got;
            }
            wipe_bytes(chunk, sizeof chunk);
            continue;
        }
        /* The unsigned difference survives the wrap of the tick counter: from 4294967000 to 200 it
           gives 496. */
        if (GetTickCount() - start >= timeout_ms) {
            timed_out = 1;
            break;
        }
        Sleep(5);
    }
    if (timed_out || WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 1000);
        timed_out = 1;
    }
    /* Asked for after the process has ended. `code` starts as 1, so a query that fails counts as a
       failed command. */
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(read_end);
    if (timed_out) {
        snprintf(error, error_size, "did not finish within %u ms", timeout_ms);
        rc = -1;
    } else if (code != 0) {
        snprintf(error, error_size, "failed (exit status %lu)", (unsigned long)code);
        rc = -1;
    } else {
        rc = finish_secret(secret, used, size, error, error_size, too_long);
    }
    if (rc != 0)
        wipe_bytes(secret, size);
    return rc;
}
#else
/* The monotonic clock does not jump when the time of day is set, so a deadline keeps its length.
   12 s and 345678901 ns give 12345. */
static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The child writes into a pipe. The first loop reads it until its end, the second waits for the
   shell, and both share one deadline. Exit status and output are judged after that. */
int account_run_secret_command(const char *command, unsigned timeout_ms, char *secret,
                               size_t size, char *error, size_t error_size)
{
    int fds[2], status = 0, too_long = 0, timed_out = 0, rc, own_group;
    size_t used = 0;
    long long deadline = now_ms() + timeout_ms;
    pid_t pid;

    secret[0] = '\0';
    if (size < 2 || pipe(fds) != 0) {
        snprintf(error, error_size, "could not be started (%s)", strerror(errno));
        return -1;
    }
    /* Both ends close by themselves when the child executes the shell; its standard output stays
       open because dup2 makes a copy without this flag. */
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    /* A command that may ask on the terminal (a key agent's PIN prompt) stays in the
       foreground group; any other runs in a group of its own, so that all it started can be
       stopped when it does not end in time. */
    own_group = !isatty(STDIN_FILENO);
    pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        snprintf(error, error_size, "could not be started (%s)", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (own_group)
            setpgid(0, 0);
        if (dup2(fds[1], STDOUT_FILENO) < 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", command, (char *)NULL);
        /* _exit leaves out the atexit handlers and stdio buffers that the child shares with its
           parent; exit would run remove_stdin_copy of zovmail.c and could print buffered output
           twice. */
        _exit(127);
    }
    if (own_group)
        setpgid(pid, pid); /* also here, so the group exists whichever of the two runs first */
    /* While the parent holds a write end, read would not see the end of the output. */
    close(fds[1]);
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        long long left = deadline - now_ms();
        int n;
        if (left <= 0) {
            timed_out = 1;
            break;
        }
        /* Waits a second at most per round, which also keeps the value within an int; the deadline
           is looked at again before the next round. */
        n = poll(&p, 1, left > 1000 ? 1000 : (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0)
            continue;
        {
            char chunk[512];
            ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break; /* end of output */
            /* What exceeds the buffer is read on and dropped, so the command can end normally and
               the size is reported instead of a timeout. */
            if (used + (size_t)got >= size)
                too_long = 1;
            else {
                memcpy(secret + used, chunk, (size_t)got);
                used += (size_t)got;
            }
            wipe_bytes(chunk, sizeof chunk);
        }
    }
    close(fds[0]);
    /* Output closed: the shell itself must end by the deadline too. */
    while (!timed_out) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        /* The shell's status cannot be had, for instance because it was collected elsewhere. It
           then counts as 0 and the output decides. */
        if (done < 0 && errno != EINTR) {
            status = 0;
            break;
        }
        if (now_ms() >= deadline) {
            timed_out = 1;
            break;
        }
        {
            struct timespec pause = {0, 5 * 1000000};
            nanosleep(&pause, NULL);
        }
    }
    if (timed_out) {
        /* A negative number addresses the whole group, so programs the shell started are stopped
           too. Without an own group that would be the wrong target, and the shell alone is killed. */
        if (own_group)
            kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        /* Collects the killed shell so that no zombie stays behind. */
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        snprintf(error, error_size, "did not finish within %u ms", timeout_ms);
        rc = -1;
    } else if (WIFSIGNALED(status)) {
        snprintf(error, error_size, "was ended by signal %d", WTERMSIG(status));
        rc = -1;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        snprintf(error, error_size, "failed (exit status 127: command not found?)");
        rc = -1;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        snprintf(error, error_size, "failed (exit status %d)", WEXITSTATUS(status));
        rc = -1;
    } else {
        rc = finish_secret(secret, used, size, error, error_size, too_long);
    }
    /* Wipes the whole buffer, not just `used` bytes, so no part of a refused secret stays with the
       caller. */
    if (rc != 0)
        wipe_bytes(secret, size);
    return rc;
}
#endif
