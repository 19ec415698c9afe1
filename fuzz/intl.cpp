// fuzz/intl.cpp -- the international codecs: RFC 2047 encoded words read (any input) and
// written (valid UTF-8 made from the input), RFC 2231 parameters read and written, and the
// quoted-printable writer fed in pieces.
//
// Input: byte 0 chooses the function and byte 1 a start column or piece size; the rest is the
// text. Every output buffer has exactly the room the function is given, so ASan reports any
// byte written beyond it. Beyond that: written words and parameters keep every line within
// 77 characters, read back to the text written, and the quoted-printable text reads back to
// its input with CR LF line ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/encodedword.h"
#include "codec/qpwriter.h"
#include "codec/rfc2231.h"
#include "codec/utf8.h"
#include "fuzz_support.h"

namespace {

using zovfuzz::Check;

// The longest valid UTF-8 prefix-by-prefix of the input (invalid bytes dropped).
std::string ValidUtf8(const std::uint8_t* d, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n;) {
    // Only whole sequences are copied. A byte that starts none is skipped alone, so the bytes 41
    // C3 28 give "A(": C3 is dropped and 28 is tried again on its own.
    const int k = zov::Utf8SequenceLength(d + i, static_cast<int>(n - i));
    if (k > 0) {
      out.append(reinterpret_cast<const char*>(d + i), static_cast<std::size_t>(k));
      i += static_cast<std::size_t>(k);
    } else {
      ++i;
    }
  }
  return out;
}

// The start column counts against the first line only, since a fold begins again at column 0. With
// firstColumn 70, seven more characters pass (77) and eight fail.
void LinesWithin(const std::string& wire, int firstColumn) {
  int offset = firstColumn;
  for (std::size_t start = 0;;) {
    const std::size_t end = wire.find("\r\n", start);
    const std::size_t len = (end == std::string::npos ? wire.size() : end) - start;
    Check(static_cast<int>(len) + offset <= 77, "header line over 77 characters", wire);
    if (end == std::string::npos) return;
    start = end + 2;
    offset = 0;
  }
}

void ReadWords(const std::string& text) {
  std::vector<char> out(text.size() + 1);
  const int n = zov::DecodeWords(text.data(), static_cast<int>(text.size()), zov::WordCharset::ToUtf8, out.data(),
                                 static_cast<int>(out.size()));
  // The result must stay below the buffer size, as the terminator is read at index n. Decoding may
  // therefore never give more bytes than the text had.
  Check(n >= 0 && n < static_cast<int>(out.size()) && out[static_cast<std::size_t>(n)] == '\0', "DecodeWords result");
  // This room stays at 64 however long the input is, so long words have to meet the limit.
  std::vector<char> one(64);
  zov::DecodeSingleWord(text.data(), static_cast<int>(text.size()), zov::WordCharset::ToUtf8, one.data(), 64);
}

void WriteWords(const std::string& text, int column, bool phrase) {
  std::vector<char> out(text.size() * 16 + 64);
  int col = column;
  const int n = zov::EncodeWords(text.data(), static_cast<int>(text.size()), phrase, 0, &col, out.data(),
                                 static_cast<int>(out.size()));
  // Empty text still goes through the encoder, but its result is not judged.
  if (text.empty()) return;
  Check(n > 0, "EncodeWords failed with room enough");
  std::string wire(out.data(), static_cast<std::size_t>(n));
  LinesWithin(wire, column);
  std::string unfolded;
  // Unfolding takes out just the CR LF and leaves the space after it, which the decoder then sees
  // between two words.
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire.compare(i, 2, "\r\n") == 0) {
      ++i;
      continue;
    }
    unfolded += wire[i];
  }
  // That space belongs to the fold, not to the text. Left in, it would stand before the first word
  // and could spoil the comparison.
  if (wire.rfind("\r\n ", 0) == 0) unfolded.erase(0, 1);  // a fold before the first word
  std::vector<char> back(unfolded.size() + 1);
  const int k = zov::DecodeWords(unfolded.data(), static_cast<int>(unfolded.size()), zov::WordCharset::Keep,
                                 back.data(), static_cast<int>(back.size()));
  Check(std::string(back.data(), static_cast<std::size_t>(k)) == text, "encoded words read back differently", wire);
}

void ReadParam(const std::string& text) {
  std::vector<char> out(300);
  char charset[16];
  zov::FindExtendedParam(text.c_str(), "name", out.data(), static_cast<int>(out.size()), charset, sizeof charset);
  // With room for one byte in both outputs, not even one character and its terminator fit.
  zov::FindExtendedParam(text.c_str(), "filename", out.data(), 1, charset, 1);
}

void WriteParam(const std::string& text, int column) {
  std::vector<char> out(text.size() * 8 + 64);
  int col = column;
  const int n = zov::EncodeExtendedParam("filename", text.data(), static_cast<int>(text.size()), &col, out.data(),
                                         static_cast<int>(out.size()));
  Check(n > 0, "EncodeExtendedParam failed with room enough");
  const std::string wire(out.data(), static_cast<std::size_t>(n));
  LinesWithin(wire, column);
  std::vector<char> back(text.size() + 2);
  char charset[16];
  // The "x" puts something before the parameter, so the search does not start right on it.
  const int k = zov::FindExtendedParam(("x" + wire).c_str(), "filename", back.data(), static_cast<int>(back.size()),
                                       charset, sizeof charset);
  // Length and bytes are compared separately, so a NUL inside the text does not end the comparison
  // early.
  Check(k == static_cast<int>(text.size()) && std::memcmp(back.data(), text.data(), text.size()) == 0,
        "parameter read back differently", wire);
}

// One writer lives through all pieces, because a line or a CR LF pair may be split between two
// calls. The piece size must be above zero or the loop would not advance. Ten bytes in pieces of 4
// go out as 4, 4 and 2, and only the third call is told it is the last (8 + 2 == 10).
void WriteQuoted(const std::uint8_t* d, std::size_t n, int piece) {
  zov::QpWriter w;
  std::string wire;
  for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(piece)) {
    const int k = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), n - at));
    std::vector<char> out(static_cast<std::size_t>(zov::QpRoom(k)));
    wire.append(out.data(), static_cast<std::size_t>(zov::QpEncodeText(w, reinterpret_cast<const char*>(d + at), k,
                                                                      at + static_cast<std::size_t>(k) == n, out.data())));
  }
  // The expected text is built from the whole input, whatever the pieces were. CR, LF and CR LF
  // each count as one line end, so "a\r\r\nb" becomes "a\r\n\r\nb".
  std::string normal;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(d[i]);
    if (c == '\r' || c == '\n') {
      normal += "\r\n";
      if (c == '\r' && i + 1 < n && d[i + 1] == '\n') ++i;
    } else {
      normal += c;
    }
  }
  std::string back;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // The soft line break has to be tested before =XX, since strtol would read its CR LF as 0 and
    // add a NUL byte.
    if (wire[i] == '=' && wire.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else if (wire[i] == '=') {
      Check(i + 2 < wire.size(), "a cut =XX", wire);
      back += static_cast<char>(std::strtol(wire.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      // The limit also shuts out byte 127, which must arrive as =7F.
      Check(static_cast<unsigned char>(wire[i]) < 127, "8-bit byte in quoted-printable", wire);
      back += wire[i];
    }
  }
  Check(back == normal, "quoted-printable read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const std::uint8_t* d = data + 2;
  const std::size_t n = size - 2;
  const std::string raw(reinterpret_cast<const char*>(d), n);
  // The column runs from 0 to 77, so at 77 the writer has to fold before its first character. The
  // same byte gives the phrase flag below: 200 means column 44 with phrase set.
  const int column = data[1] % 78;
  switch (data[0] % 6) {
    case 0: ReadWords(raw); break;
    case 1: WriteWords(ValidUtf8(d, n), column, (data[1] & 0x80) != 0); break;
    // The reader takes no length, so the text is cut at its first NUL.
    case 2: ReadParam(std::string(raw.c_str())); break;
    case 3: WriteParam(ValidUtf8(d, n).substr(0, 600), column); break;
    case 4: WriteQuoted(d, n, 1 + data[1]); break;
    default: {
      std::vector<char> out(n + 1);
      // The first 40 bytes at most, up to a NUL, serve as the charset name, and the same bytes are
      // converted again as data. The result is not checked, only the writes into the buffer
      // matter.
      zov::os::CharsetToUtf8(std::string(raw.c_str()).substr(0, 40).c_str(), raw.data(), static_cast<int>(n), out.data(),
                             static_cast<int>(out.size()));
      break;
    }
  }
  return 0;
}
