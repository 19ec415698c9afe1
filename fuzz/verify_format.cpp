// fuzz/verify_format.cpp -- ZovVerifyFormat, the stand-alone check of the first address of
// a recipient list, on any text; with the library attached, so that the recipient separator
// (integer parameter 23, chosen by byte 0) takes part.
//
// Checks: the result is one of the documented answers, and an address it accepts holds a
// "<", a later ">", exactly one "@" between them and no CR or LF there (what may reach a
// server's command line).
#include <cstring>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zovfuzz::AttachQuietly(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr char kSeparators[4] = {',', ';', ' ', '\0'};
  const char separator = kSeparators[data[0] & 3];
  ZovIntegerParam(0, ZOV_RECIPIENT_SEPARATOR, separator);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // up to the first NUL, as the host's text would be
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  const std::int32_t rc = ZovVerifyFormat(copy);
  const bool known = rc == 1 || rc == ZOV_NULL_POINTER || rc == ZOV_EMPTY_ADDRESS ||
                     rc == ZOV_MISSING_LT || rc == ZOV_MISSING_GT || rc == ZOV_TOO_MANY_AT ||
                     rc == ZOV_BAD_ADDRESS_CHAR || rc == ZOV_MISSING_AT;
  zovfuzz::Check(known, "unexpected result", std::to_string(rc));
  if (rc == 1) {
    std::string entry = text;
    if (separator != '\0') entry = entry.substr(0, entry.find(separator));
    const std::size_t lt = entry.find('<');
    zovfuzz::Check(lt != std::string::npos, "accepted without '<'");
    const std::size_t gt = entry.find('>');
    zovfuzz::Check(gt != std::string::npos && gt > lt + 1, "accepted without a later '>'");
    const std::string inner = entry.substr(lt + 1, gt - lt - 1);
    zovfuzz::Check(inner.find_first_of("\r\n") == std::string::npos, "accepted CR or LF");
    const std::size_t at = inner.find('@');
    zovfuzz::Check(at != std::string::npos && inner.find('@', at + 1) == std::string::npos,
                   "accepted without exactly one '@'");
  }
  std::free(copy);
  return 0;
}
