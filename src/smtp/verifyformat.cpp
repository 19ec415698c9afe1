// src/smtp/verifyformat.cpp -- VerifyFormat: the stand-alone check of the first address of a
// recipient list. Reads only; writes no log line.
#include "codec/text.h"
#include "exports/api.h"
#include "frame/params.h"
#include "zovml.h"

namespace zov {

namespace {

bool IsAddressChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '-': case '.': case '/': case '@': case '$': case '&': case '\'':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::int32_t VerifyFormat(const char* address) {
  if (address == nullptr) return ZOV_NULL_POINTER;
  if (address[0] == '\0') return ZOV_EMPTY_ADDRESS;

  // Only the first entry counts: everything before the first recipient separator.
  const char separator = RecipientSeparator();
  int entryLen = 0;
  while (address[entryLen] != '\0' && (separator == '\0' || address[entryLen] != separator)) ++entryLen;

  const int lt = FindCharWithin(address, '<', entryLen);
  if (lt < 0) return ZOV_MISSING_LT;
  const int gt = FindCharWithin(address, '>', entryLen);
  if (gt < 0 || gt < lt) return ZOV_MISSING_GT;
  if (gt == lt + 1) return ZOV_NULL_POINTER;
  if (address[lt + 1] == '@' || address[gt - 1] == '@') return ZOV_EMPTY_ADDRESS;

  int atCount = 0;
  for (int i = lt + 1; i < gt; ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    if (c == '@' && ++atCount > 1) return ZOV_TOO_MANY_AT;
    if (!IsAddressChar(c)) return ZOV_BAD_ADDRESS_CHAR;
  }
  return atCount == 0 ? ZOV_MISSING_AT : 1;
}

}  // namespace zov
