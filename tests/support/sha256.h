// tests/support/sha256.h -- SHA-256 of a byte string, as lower-case hexadecimal.
#pragma once
#include <string>

namespace zov::test {
std::string Sha256(const std::string& data);
}  // namespace zov::test
