/* bench/gmime_decode.c -- the GMime peer of the decoding workloads: parses one message file
 * and writes the decoded content of every part that names a file into that file in OUTDIR.
 *
 *   gmime_decode MESSAGE OUTDIR
 */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <string.h>

static const char *out_dir;
static int saved;

static void save_part(GMimeObject *parent, GMimeObject *part, gpointer data) {
  (void)parent;
  (void)data;
  if (!GMIME_IS_PART(part)) return;
  const char *name = g_mime_part_get_filename(GMIME_PART(part));
  if (name == NULL || strchr(name, '/') != NULL) return;
  GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
  if (content == NULL) return;
  char *path = g_build_filename(out_dir, name, NULL);
  GMimeStream *out = g_mime_stream_fs_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, NULL);
  g_free(path);
  if (out == NULL) return;
  g_mime_data_wrapper_write_to_stream(content, out);
  g_mime_stream_flush(out);
  g_object_unref(out);
  saved++;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gmime_decode MESSAGE OUTDIR\n");
    return 2;
  }
  out_dir = argv[2];
  g_mime_init();
  GMimeStream *in = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, NULL);
  if (in == NULL) {
    perror(argv[1]);
    return 1;
  }
  GMimeParser *parser = g_mime_parser_new_with_stream(in);
  GMimeMessage *message = g_mime_parser_construct_message(parser, NULL);
  if (message == NULL) {
    fprintf(stderr, "gmime_decode: not a message\n");
    return 1;
  }
  g_mime_message_foreach(message, save_part, NULL);
  g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(in);
  g_mime_shutdown();
  return saved > 0 ? 0 : 1;
}
