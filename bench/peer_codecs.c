/* bench/peer_codecs.c -- the W3 peers in C: OpenSSL's Base64 block functions and GMime's
 * codecs over a whole file, output written to stdout (run_all.py sends it to /dev/null).
 *
 *   peer_codecs openssl-enc FILE   EVP_EncodeBlock over the whole input in one call (no line
 *                                  ends: OpenSSL's fastest form)
 *   peer_codecs openssl-dec FILE   EVP_DecodeBlock once per input line (it takes no line ends)
 *   peer_codecs gmime-enc FILE     g_mime_encoding_base64_encode_close (76-character LF lines)
 *   peer_codecs gmime-dec FILE     g_mime_encoding_base64_decode_step
 *   peer_codecs gmime-qp FILE      g_mime_encoding_quoted_encode_close (quoted-printable with
 *                                  soft line breaks)
 *
 * The seconds of the codec call alone (output buffer touched first) go to stderr ("call S").
 */
#include <gmime/gmime.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *p = malloc((size_t)n + 1);
  if (p == NULL || fread(p, 1, (size_t)n, f) != (size_t)n) {
    fclose(f);
    return NULL;
  }
  fclose(f);
  p[n] = 0;
  *size = (size_t)n;
  return p;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: peer_codecs MODE FILE\n");
    return 2;
  }
  size_t n = 0;
  unsigned char *in = read_file(argv[2], &n);
  if (in == NULL) {
    perror(argv[2]);
    return 1;
  }
  const char *mode = argv[1];
  /* Room for the mode's output (quoted-printable: 3 per byte plus soft breaks), touched before
   * the clock starts; not with 0: malloc + memset 0 may become calloc, which touches nothing. */
  const size_t room = strstr(mode, "enc") ? n / 57 * 78 + 1024 : strstr(mode, "dec") ? n / 4 * 3 + 1024
                                                                                : n * 3 + n / 24 + 1024;
  unsigned char *out = malloc(room);
  memset(out, 1, room);
  size_t written = 0;
  int state = 0;
  guint32 save = 0;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  if (strcmp(mode, "openssl-enc") == 0) {
    written = (size_t)EVP_EncodeBlock(out, in, (int)n);
  } else if (strcmp(mode, "openssl-dec") == 0) {
    size_t i = 0;
    while (i < n) {
      size_t j = i;
      while (j < n && in[j] != '\r' && in[j] != '\n') j++;
      if (j > i) {
        int got = EVP_DecodeBlock(out + written, in + i, (int)(j - i));
        if (got < 0) {
          fprintf(stderr, "EVP_DecodeBlock failed\n");
          return 1;
        }
        /* EVP_DecodeBlock counts the pad characters as zero bytes. */
        if (in[j - 1] == '=') got--;
        if (j - i > 1 && in[j - 2] == '=') got--;
        written += (size_t)got;
      }
      while (j < n && (in[j] == '\r' || in[j] == '\n')) j++;
      i = j;
    }
  } else if (strcmp(mode, "gmime-enc") == 0) {
    written = g_mime_encoding_base64_encode_close(in, n, out, &state, &save);
  } else if (strcmp(mode, "gmime-dec") == 0) {
    written = g_mime_encoding_base64_decode_step(in, n, out, &state, &save);
  } else if (strcmp(mode, "gmime-qp") == 0) {
    written = g_mime_encoding_quoted_encode_close(in, n, out, &state, &save);
  } else {
    fprintf(stderr, "peer_codecs: unknown mode %s\n", mode);
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  fprintf(stderr, "call %.6f\n", (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
  fwrite(out, 1, written, stdout);
  free(out);
  free(in);
  return 0;
}
