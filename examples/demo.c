/* examples/demo.c -- a whole round trip through ZovML: send, then fetch back.
 *
 * Sends an HTML message with an alternative text, an inline image and two attachments to
 * alice@localhost through an SMTP server, retrieves it from alice's POP3 mailbox with the
 * attachments decoded into a temporary folder, and checks every saved file against the one
 * that was sent. scripts/demo.sh starts local servers and runs this program; by hand:
 *
 *   demo [--host 127.0.0.1] [--smtp-port 25] [--pop3-port 110] [--user alice]
 *        [--password secret1] [--ca-file CA.pem] [--keep]
 *
 * With --ca-file both sessions run over TLS: STARTTLS (SMTP) and STLS (POP3) are required
 * and the server's certificate must be signed by a CA of that file (scripts/demo.sh gives the
 * CA its local servers' certificates were made with). Without it the sessions are plain.
 *
 * The password here is the local test account's; a real program would ask for it.
 * Every call uses the library's default AutoCall mode: the call runs its whole exchange and
 * returns its result (0 or more for success, a negative code whose text ZovErrorText gives).
 */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zovml.h>

#define CH 0

static int failures;

/* Prints one step's outcome: "ok" with the result, or the library's error text. */
static int step(const char *what, int32_t rc)
{
    if (rc >= 0) {
        printf("  %-58s ok (%d)\n", what, (int)rc);
        return 1;
    }
    {
        char text[512];
        char *p;
        int32_t sock = ZovStatistics(CH, ZOV_STAT_SOCK_CODE);
        ZovErrorText(CH, rc, text, (int32_t)sizeof text);
        for (p = text; *p; p++)
            if (*p == '\r' || *p == '\n')
                *p = ' ';
        printf("  %-58s FAILED (%d): %s\n", what, (int)rc, text);
        if (sock < 0 && sock != rc) {
            ZovErrorText(CH, sock, text, (int32_t)sizeof text);
            printf("  %-58s socket code %d: %s\n", "", (int)sock, text);
        }
    }
    failures++;
    return 0;
}

/* After a connect: what TLS gives the session (with --ca-file it must be verified). */
static void tls_line(int required)
{
    char cipher[200] = "";
    int32_t state = ZovStatistics(CH, ZOV_STAT_TLS_STATE);
    ZovDebug(CH, ZOV_DEBUG_TLS_CIPHER, cipher, (int32_t)sizeof cipher - 1);
    if (state == 2)
        printf("  %-58s %s, certificate verified\n", "TLS (ZovStatistics 3001 = 2)", cipher);
    else
        printf("  %-58s %s\n", "TLS (ZovStatistics 3001 = 0)", "none: the session is plain");
    if (required && state != 2)
        failures++;
}

static int write_file(const char *dir, const char *name, const void *data, size_t size)
{
    char path[1024];
    FILE *f;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    f = fopen(path, "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    return fclose(f) == 0;
}

static int write_text(const char *dir, const char *name, const char *text)
{
    return write_file(dir, name, text, strlen(text));
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static char *read_file(const char *path, long *size)
{
    FILE *f = fopen(path, "rb");
    char *data;
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = malloc((size_t)*size + 1);
    if (data && fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        free(data);
        data = NULL;
    }
    fclose(f);
    return data;
}

/* 1 when the two files hold the same bytes. */
static int same_file(const char *a, const char *b)
{
    long na = 0, nb = 0;
    char *da = read_file(a, &na), *db = read_file(b, &nb);
    int same = da && db && na == nb && memcmp(da, db, (size_t)na) == 0;
    free(da);
    free(db);
    return same;
}

/* A 1x1 GIF for the inline image; the HTML refers to the first image as cid:message-root.1. */
static const unsigned char logo_gif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00,
    0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};

int main(int argc, char **argv)
{
    const char *host = "127.0.0.1", *user = "alice", *password = "secret1", *ca_file = NULL;
    int smtp_port = 25, pop3_port = 110, keep = 0, i;
    char work[] = "/tmp/zovml-demo.XXXXXX";
    char outbox[600], maildir[600], attachdir[600], path[1800], names[1100];
    char html[1400], images[1300], attachments[1300];
    unsigned char data[3000];
    int32_t rc, count;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--host") == 0 && i + 1 < argc)
            host = argv[++i];
        else if (strcmp(argv[i], "--smtp-port") == 0 && i + 1 < argc)
            smtp_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--pop3-port") == 0 && i + 1 < argc)
            pop3_port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc)
            user = argv[++i];
        else if (strcmp(argv[i], "--password") == 0 && i + 1 < argc)
            password = argv[++i];
        else if (strcmp(argv[i], "--ca-file") == 0 && i + 1 < argc)
            ca_file = argv[++i];
        else if (strcmp(argv[i], "--keep") == 0)
            keep = 1;
        else {
            fprintf(stderr, "usage: %s [--host H] [--smtp-port N] [--pop3-port N] [--user U]"
                            " [--password P] [--ca-file CA.pem] [--keep]\n", argv[0]);
            return 2;
        }
    }
    if (!mkdtemp(work)) {
        perror("mkdtemp");
        return 1;
    }
    snprintf(outbox, sizeof outbox, "%s/outbox", work);
    snprintf(maildir, sizeof maildir, "%s/mail", work);
    snprintf(attachdir, sizeof attachdir, "%s/attachments", work);
    mkdir(outbox, 0700);
    mkdir(maildir, 0700);
    mkdir(attachdir, 0700);

    printf("ZovML demo: an HTML message to %s@localhost and back\n", user);
    printf("  SMTP %s:%d, POP3 %s:%d, files in %s\n", host, smtp_port, host, pop3_port, work);
    if (ca_file)
        printf("  over STARTTLS and STLS, certificates checked against %s\n", ca_file);
    printf("\n");

    /* The files to send: the HTML page, its alternative text, an image, two attachments. */
    snprintf(html, sizeof html, "%s/page.html", outbox);
    write_text(outbox, "page.html",
               "<html><body><h1>Hello Alice</h1>\r\n"
               "<p>This message was sent by the <b>ZovML</b> demo.</p>\r\n"
               "<p><img src=\"cid:message-root.1\" alt=\"logo\"></p>\r\n</body></html>\r\n");
    write_file(outbox, "logo.gif", logo_gif, sizeof logo_gif);
    write_text(outbox, "notes.txt",
               "Notes for Alice\r\n"
               "1. The message has an HTML body and a plain-text alternative.\r\n"
               "2. It carries an inline image and two attachments.\r\n");
    for (i = 0; i < (int)sizeof data; i++)
        data[i] = (unsigned char)((i * 7 + 3) & 0xFF);
    write_file(outbox, "data.bin", data, sizeof data);
    snprintf(images, sizeof images, "%s/logo.gif", outbox);
    snprintf(attachments, sizeof attachments, "%s/notes.txt;%s/data.bin", outbox, outbox);

    printf("Sending\n");
    if (!step("ZovAttach(1)", ZovAttach(1)))
        return 1;
    ZovIntegerParam(CH, ZOV_SMTP_PORT, smtp_port);
    ZovIntegerParam(CH, ZOV_POP3_PORT, pop3_port);
    ZovIntegerParam(CH, ZOV_REPLY_TIMEOUT, 15000);
    ZovIntegerParam(CH, ZOV_CONNECT_TIMEOUT, 15000);
    if (ca_file) {
        /* TLS required: no password and no envelope leave before a verified handshake. */
        step("ZovIntegerParam(ZOV_TLS_MODE, 2: STARTTLS/STLS required)",
             ZovIntegerParam(CH, ZOV_TLS_MODE, 2));
        step("ZovStringParam(ZOV_TLS_CA_FILE, CA file)", ZovStringParam(CH, ZOV_TLS_CA_FILE, ca_file));
    }

    {
        char html_arg[1410];
        snprintf(html_arg, sizeof html_arg, "@%s", html); /* "@" + a file: read the body from it */
        if (step("ZovSmtpConnect(server, <demo@localhost>)",
                 ZovSmtpConnect(CH, host, "ZovML demo <demo@localhost>", NULL))) {
            tls_line(ca_file != NULL);
            rc = ZovSendHTML(CH, "Alice <alice@localhost>", NULL, NULL, "ZovML demo: HTML with attachments",
                             html_arg, images,
                             "Hello Alice. This message was sent by the ZovML demo.\r\n"
                             "(This is the plain-text alternative of the HTML page.)",
                             attachments);
            if (step("ZovSendHTML(html, inline image, alt text, 2 attachments)", rc))
                printf("  %-58s %d recipient(s) accepted, %u bytes sent\n", "",
                       (int)ZovStatistics(CH, ZOV_STAT_ACCEPTED_COUNT),
                       (unsigned)ZovStatistics(CH, ZOV_STAT_BYTES_OUT));
        }
        step("ZovClose (QUIT)", ZovClose(CH));
    }
    if (failures) {
        ZovRelease();
        return 1;
    }

    printf("\nReceiving\n");
    rc = ZovPop3Connect(CH, host, user, password);
    if (!step("ZovPop3Connect(user, password)", rc)) {
        ZovRelease();
        return 1;
    }
    tls_line(ca_file != NULL);
    /* The SMTP server delivers before it answers the final ".", so the message is there. */
    count = ZovGetEmailCount(CH);
    step("ZovGetEmailCount", count);
    if (count <= 0) {
        printf("  the mailbox is empty: nothing to fetch\n");
        ZovAbort(CH);
        ZovRelease();
        return 1;
    }
    printf("  %-58s message %d of %d is %d bytes\n", "ZovGetEmailSize", (int)count, (int)count,
           (int)ZovGetEmailSize(CH, count));
    rc = ZovGetEmailFile(CH, count, "message.txt", maildir, attachdir);
    step("ZovGetEmailFile(message.txt, mail/, attachments/)", rc);
    step("ZovClose (QUIT)", ZovClose(CH));

    if (rc == 0) {
        long size = 0;
        char *text;
        char *entry, *next;
        int saved = 0, matched = 0;
        snprintf(path, sizeof path, "%s/message.txt", maildir);
        text = read_file(path, &size);
        printf("\nStored message file %s (%ld bytes):\n", path, size);
        if (text) {
            char *line = text;
            text[size] = '\0';
            while (*line) {
                char *end = strchr(line, '\n');
                int len = end ? (int)(end - line) : (int)strlen(line);
                if (len > 0 && line[len - 1] == '\r')
                    len--;
                printf("  | %.*s\n", len, line);
                if (!end)
                    break;
                line = end + 1;
            }
            free(text);
        }

        /* ZovDebug copies at most size characters and then a terminator: room for size + 1. */
        names[0] = '\0';
        ZovDebug(CH, ZOV_DEBUG_ATTACH_NAMES, names, (int32_t)sizeof names - 1);
        printf("\nSaved attachments (ZovDebug 29: \"%s\", ZovStatistics 22: %d):\n", names,
               (int)ZovStatistics(CH, ZOV_STAT_ATTACHMENTS_SAVED));
        for (entry = names; *entry; entry = next) {
            char original[1800];
            struct stat st;
            next = strchr(entry, ';');
            if (next)
                *next++ = '\0';
            else
                next = entry + strlen(entry);
            snprintf(path, sizeof path, "%s/%s", attachdir, entry);
            snprintf(original, sizeof original, "%s/%s", outbox, entry);
            saved++;
            if (stat(path, &st) != 0) {
                printf("  %-12s missing\n", entry);
                continue;
            }
            if (same_file(path, original)) {
                matched++;
                printf("  %-12s %6ld bytes  matches the original\n", entry, (long)st.st_size);
            } else {
                printf("  %-12s %6ld bytes  DIFFERS from %s\n", entry, (long)st.st_size, original);
            }
        }
        if (saved == 0)
            printf("  none\n");
        printf("\n%s: %d of %d saved files match what was sent (3 were sent)\n",
               matched == saved && saved == 3 ? "Round trip complete" : "Round trip incomplete",
               matched, saved);
        if (matched != saved || saved != 3)
            failures++;
    }
    ZovRelease();
    if (keep) {
        printf("Files kept in %s\n", work);
    } else {
        if (nftw(work, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            printf("could not remove %s\n", work);
    }
    return failures ? 1 : 0;
}
