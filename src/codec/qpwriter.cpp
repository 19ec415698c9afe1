// src/codec/qpwriter.cpp -- the quoted-printable writer of texts given in pieces.
#include "codec/qpwriter.h"

namespace zov {
namespace {
constexpr char kHex[] = "0123456789ABCDEF";
constexpr int kLineLimit = 76;  // with the soft break's "="
}  // namespace

int QpEncodeText(QpWriter& w, const char* text, int n, bool last, char* out) {
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && w.afterCr) {
      w.afterCr = false;
      continue;
    }
    w.afterCr = c == '\r';
    if (c == '\r' || c == '\n') {
      out[k++] = '\r';
      out[k++] = '\n';
      w.column = 0;
      continue;
    }
    // A blank stays itself unless a line break or the end of the text follows (where a
    // reader would drop it); at the end of a piece that is not known, so it is encoded.
    bool literal = c >= 33 && c <= 126 && c != '=';
    if (c == ' ' || c == '\t') {
      literal = i + 1 < n && text[i + 1] != '\r' && text[i + 1] != '\n';
    }
    if (c == '.' && w.column == 0) literal = false;
    const int width = literal ? 1 : 3;
    if (w.column + width > kLineLimit - 1) {
      out[k++] = '=';
      out[k++] = '\r';
      out[k++] = '\n';
      w.column = 0;
      if (c == '.') literal = false;
    }
    if (literal) {
      out[k++] = static_cast<char>(c);
      w.column += 1;
    } else {
      out[k++] = '=';
      out[k++] = kHex[c >> 4];
      out[k++] = kHex[c & 15];
      w.column += 3;
    }
  }
  (void)last;
  return k;
}

}  // namespace zov
