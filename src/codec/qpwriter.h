// src/codec/qpwriter.h -- a quoted-printable writer for whole texts given in pieces
// (RFC 2045 6.7): line breaks become CR LF, lines are broken softly to stay within 76
// characters, and a "." that would begin a line is written as "=2E", so the output needs no
// dot-stuffing in an SMTP data phase.
#pragma once

namespace zov {

struct QpWriter {
  int column = 0;          // characters on the current output line
  bool afterCr = false;    // the last byte taken was a CR (its LF, if it comes, is dropped)
};

// Worst case of QpEncodeText's output for n input bytes.
constexpr int QpRoom(int n) { return 4 * n + 8; }

// Encodes n bytes of text into out (at least QpRoom(n) bytes, no NUL added); last marks the
// final piece of the text. Answers the bytes written.
int QpEncodeText(QpWriter& w, const char* text, int n, bool last, char* out);

}  // namespace zov
