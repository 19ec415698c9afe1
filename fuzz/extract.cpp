// fuzz/extract.cpp -- ZovExtractText and ZovExtractLine on any text, key, line number and
// output size.
//
// Input: byte 0 chooses the function and the output size (0..127 bytes, allocated
// exactly), byte 1 the line number (ZovExtractLine) or the key length (ZovExtractText, the
// key taken from the front of the rest); the rest is the text. Checks: the answer never
// exceeds size - 1 characters, and an answer above 0 leaves a terminated copy that is found
// in the text (the key in any letter case, or the wanted line).
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {
bool SameNoCase(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
    const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool line = (data[0] & 1) != 0;
  const int outSize = data[0] >> 1;
  const int arg = data[1];
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string key;
  if (!line) {
    const std::size_t k = static_cast<std::size_t>(arg % 16);
    key = rest.substr(0, k < rest.size() ? k : rest.size());
    rest = rest.substr(key.size());
    key = key.c_str();
  }
  rest = rest.c_str();
  char* text = static_cast<char*>(std::malloc(rest.size() + 1));
  std::memcpy(text, rest.c_str(), rest.size() + 1);
  char* keyText = static_cast<char*>(std::malloc(key.size() + 1));
  std::memcpy(keyText, key.c_str(), key.size() + 1);
  char* out = static_cast<char*>(std::malloc(outSize == 0 ? 1 : static_cast<std::size_t>(outSize)));

  std::int32_t rc = 0;
  if (line) {
    rc = ZovExtractLine(text, arg - 8, out, outSize);
  } else {
    rc = ZovExtractText(text, keyText, out, outSize);
  }
  zovfuzz::Check(rc >= 0 && (rc == 0 || rc <= outSize - 1), "answer beyond the output",
                 std::to_string(rc));
  if (rc > 0) {
    const std::size_t got = ::strnlen(out, static_cast<std::size_t>(outSize));
    zovfuzz::Check(got < static_cast<std::size_t>(outSize), "copy without terminator");
    zovfuzz::Check(rest.find(std::string(out, got)) != std::string::npos, "copy not in the text");
    // The copy is the key's line from the key on: it begins with the key, or with the key
    // up to its own LF when the key holds one (the copy ends there).
    if (!line) {
      const std::size_t keyLine = key.find('\n') == std::string::npos ? key.size() : key.find('\n') + 1;
      const std::size_t want = keyLine < got ? keyLine : got;
      zovfuzz::Check(SameNoCase(out, keyText, want), "copy does not begin with the key");
    }
  }
  std::free(out);
  std::free(keyText);
  std::free(text);
  return 0;
}
