// src/frame/info.h -- the library's version tag and name text.
#pragma once
#include <cstdint>

namespace zov {
constexpr const char kVersionTag[] = "$VER 040A BLD 0005 AUG07 ZOV$";
// "The Orvane Page" padded with blanks to 50 characters.
constexpr const char kNameText[] = "The Orvane Page                                   ";
static_assert(sizeof(kNameText) == 51, "name text is 50 characters");
std::int32_t LibraryVersion();  // 0x040A = 1034
std::int32_t LibraryBuild();    // 5
}  // namespace zov
