// fuzz/codecs.cpp -- the exported transfer codecs and character conversions:
// ZovDecodeBuffer, ZovEncodeBuffer, ZovQuoteBuffer, ZovDecodeUU, ZovDecodeUTF8 and
// ZovEncodeUTF8, ZovByteToShort and ZovShortToByte.
//
// Input: byte 0 chooses the function (and, for ZovQuoteBuffer, the output size with byte 1);
// the rest is the function's input. Every buffer is allocated with exactly the size the
// function's contract asks for, so ASan reports any byte read or written beyond it. Beyond
// that the target checks results against the contracts and round trips (Base64 encoding
// decodes to the same bytes, every 16-bit value survives UTF-8 encoding and decoding).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zovml.h"

namespace {

using zovfuzz::Check;

// Exactly n bytes on the heap (at least 1 so that a pointer exists).
struct Exact {
  explicit Exact(std::size_t n) : size(n), p(static_cast<char*>(std::malloc(n == 0 ? 1 : n))) {
    std::memset(p, 0x5a, n == 0 ? 1 : n);
  }
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  std::size_t size;
  char* p;
};

// A NUL-terminated copy with no room after its terminator.
struct ExactText : Exact {
  ExactText(const std::uint8_t* d, std::size_t n) : Exact(n + 1) {
    std::memcpy(p, d, n);
    p[n] = '\0';
  }
};

int DecodedRoom(int n) { return 3 * (n / 4) + 4; }

void FuzzDecodeBuffer(const std::uint8_t* d, std::size_t n) {
  Exact in(n);
  std::memcpy(in.p, d, n);  // not terminated: the length alone bounds the read
  Exact out(static_cast<std::size_t>(DecodedRoom(static_cast<int>(n))));
  const int rc = ZovDecodeBuffer(in.p, out.p, static_cast<std::int32_t>(n));
  Check(rc >= 0 && rc <= 3 * (static_cast<int>(n) / 4), "DecodeBuffer result out of range",
        std::to_string(rc));
}

void FuzzEncodeRoundTrip(const std::uint8_t* d, std::size_t n) {
  const int len = static_cast<int>(n);
  const int lines = (len + 56) / 57;
  const int encodedRoom = 4 * ((len + 2) / 3) + 2 * lines;
  Exact in(n);
  std::memcpy(in.p, d, n);
  Exact enc(static_cast<std::size_t>(encodedRoom));
  const int e = ZovEncodeBuffer(in.p, enc.p, len);
  Check(e == encodedRoom || (len == 0 && e == 0), "EncodeBuffer length", std::to_string(e));
  if (e <= 0) return;
  Exact dec(static_cast<std::size_t>(DecodedRoom(e)));
  const int back = ZovDecodeBuffer(enc.p, dec.p, e);
  Check(back == len, "Base64 round trip length", std::to_string(back));
  Check(std::memcmp(dec.p, d, n) == 0, "Base64 round trip bytes");
}

void FuzzQuote(const std::uint8_t* d, std::size_t n) {
  if (n < 1) return;
  const int size = d[0];
  ExactText text(d + 1, n - 1);
  Exact out(static_cast<std::size_t>(size));
  const int rc = ZovQuoteBuffer(text.p, out.p, size);
  if (size < 4 || text.p[0] == '\0') {
    Check(rc == 0, "QuoteBuffer wrote with no room");
    return;
  }
  Check(rc >= 0 && rc < size, "QuoteBuffer result out of range", std::to_string(rc));
  if (rc > 0) {
    Check(out.p[rc] == '\0', "QuoteBuffer output not terminated");
    for (int i = 0; i < rc; ++i) {
      const unsigned char c = static_cast<unsigned char>(out.p[i]);
      Check(c >= 32 && c <= 126, "QuoteBuffer wrote a character that is not printable");
    }
  }
}

void FuzzDecodeUU(const std::uint8_t* d, std::size_t n) {
  ExactText line(d, n);
  int length = 0;
  const int textLength = static_cast<int>(std::strlen(line.p));
  const void* cr = std::memchr(line.p, '\r', static_cast<std::size_t>(textLength < 120 ? textLength : 120));
  length = cr != nullptr ? static_cast<int>(static_cast<const char*>(cr) - line.p) : textLength;
  Exact out(static_cast<std::size_t>(3 * (length / 4) + 4));
  const int rc = ZovDecodeUU(line.p, out.p);
  Check(rc == (length <= 2 ? 0 : 3 * (length / 4)), "DecodeUU result", std::to_string(rc));
}

void FuzzUtf8(const std::uint8_t* d, std::size_t n) {
  ExactText in(d, n < 4 ? n : 4);
  Exact out(2);
  const int rc = ZovDecodeUTF8(in.p, out.p);
  Check(rc >= -3 && rc <= 3, "DecodeUTF8 result", std::to_string(rc));
  if (n >= 2) {
    const int value = d[0] | (d[1] << 8);
    Exact enc(4);
    const int len = ZovEncodeUTF8(value, enc.p);
    Check(len >= 1 && len <= 3 && enc.p[len] == '\0', "EncodeUTF8 length", std::to_string(len));
    if (value != 0) {
      Exact back(2);
      const int used = ZovDecodeUTF8(enc.p, back.p);
      const int got = static_cast<unsigned char>(back.p[0]) | (static_cast<unsigned char>(back.p[1]) << 8);
      Check(used == len && got == value, "UTF-8 round trip", std::to_string(value));
    }
  }
}

void FuzzShorts(const std::uint8_t* d, std::size_t n) {
  // 8 -> 16 bits: room for twice the text (the terminator of the 8-bit text included).
  ExactText text(d, n);
  const std::size_t len = std::strlen(text.p);
  Exact wide(2 * len + 2);
  std::memcpy(wide.p, text.p, len + 1);
  const int rc = ZovByteToShort(wide.p);
  Check(rc == static_cast<int>(len), "ByteToShort length");
  wide.p[2 * len] = '\0';
  wide.p[2 * len + 1] = '\0';
  const int back = ZovShortToByte(wide.p);
  Check(back == static_cast<int>(len), "ShortToByte length");
  Check(std::memcmp(wide.p, text.p, len + 1) == 0, "16-bit round trip");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t which = data[0];
  ++data;
  --size;
  switch (which % 6) {
    case 0: FuzzDecodeBuffer(data, size); break;
    case 1: FuzzEncodeRoundTrip(data, size); break;
    case 2: FuzzQuote(data, size); break;
    case 3: FuzzDecodeUU(data, size); break;
    case 4: FuzzUtf8(data, size); break;
    default: FuzzShorts(data, size); break;
  }
  return 0;
}
