/* tools/zovmail/account.h -- zovmail's account file and the commands that yield secrets.
 *
 * The file (default ~/.config/zovmail/config) holds named accounts:
 *
 *     # comment
 *     account default
 *     server mail.example.org
 *     port 587
 *     user alice
 *     password-command pass show mail/alice
 *
 * `#` starts a comment line; blank lines are skipped; `account NAME` opens an account and
 * every `key value` line after it belongs to that account. A broken file (a key outside an
 * account or unknown, a key without its value or given twice, an account named twice, a line
 * longer than ACCOUNT_LINE_MAX) is refused as a whole with its file name and line number.
 *
 * Secrets never stand in the file: password-command and oauth-token-command name a command
 * run through the shell whose output, less one final newline, is the secret. A file holding
 * such a command must not be readable or writable by group or others.
 */
#ifndef ZOVMAIL_ACCOUNT_H
#define ZOVMAIL_ACCOUNT_H

#include <stddef.h>

#define ACCOUNT_LINE_MAX 1000   /* characters of one line, its line end not counted */
#define ACCOUNT_SECRET_MAX 4096 /* bytes a secret command may print */

enum account_key {
    AK_SERVER,
    AK_PORT,
    AK_USER,
    AK_FROM,
    AK_TLS,
    AK_AUTH,
    AK_PASSWORD_COMMAND,
    AK_OAUTH_TOKEN_COMMAND,
    AK_COUNT
};

struct account_value {
    char *text; /* NULL: not set in this account */
    int line;
};

struct account {
    char *name;
    int line;
    struct account_value value[AK_COUNT];
};

struct account_file {
    char *path;
    struct account *accounts;
    int count;
};

/* The key's name as the file spells it ("password-command"). */
const char *account_key_name(enum account_key key);

/* The default file: $XDG_CONFIG_HOME/zovmail/config, else $HOME/.config/zovmail/config
 * (Windows: %APPDATA%\zovmail\config). Writes "" when neither variable is set. */
void account_default_path(char *out, size_t size);

/* Reads and checks the whole file. Answers 0 when it was read, 1 when it does not exist and
 * `must_exist` is 0, 2 when it is broken and 3 when it cannot be read or may be read by
 * others while it holds a command; on 2 and 3 `error` holds the message (with the file
 * and line where there is one). */
int account_file_load(const char *path, int must_exist, struct account_file *file,
                      char *error, size_t error_size);

const struct account *account_find(const struct account_file *file, const char *name);

void account_file_free(struct account_file *file);

/* Runs `command` through the shell (/bin/sh -c; cmd.exe /c on Windows) with standard output
 * read into `secret`, stopping it when it has not ended within `timeout_ms`. The output less
 * one final newline is the secret. Answers 0, or -1 with `error` telling why: the command
 * could not be started, failed, printed nothing, printed more than one line or more than
 * `size` - 1 bytes, or did not end in time. `secret` is wiped whenever -1 is answered. */
int account_run_secret_command(const char *command, unsigned timeout_ms, char *secret,
                               size_t size, char *error, size_t error_size);

#endif
