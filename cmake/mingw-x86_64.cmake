# cmake/mingw-x86_64.cmake -- cross-build for 64-bit Windows with Debian's g++-mingw-w64-x86-64.
#
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# The library is then ZOVML64.DLL. As for 32 bits, the posix-threads flavour of the compiler is
# used and everything is linked statically, so the DLL and the test programs import system
# DLLs only. On x64 there is one calling convention: the exports carry their plain names in
# the DLL and in its import library alike.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZOV_MINGW_TRIPLE x86_64-w64-mingw32)
# Test programs run under the 64-bit wine loader. Debian's wine package puts wine64 outside
# PATH (/usr/lib/wine); the plain `wine` starts 64-bit programs too when that is missing.
find_program(ZOV_WINE NAMES wine64 PATHS /usr/lib/wine)
if(NOT ZOV_WINE)
  find_program(ZOV_WINE NAMES wine)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
