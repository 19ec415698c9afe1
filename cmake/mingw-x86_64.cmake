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
find_program(CMAKE_C_COMPILER NAMES ${ZOV_MINGW_TRIPLE}-gcc-posix ${ZOV_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZOV_MINGW_TRIPLE}-g++-posix ${ZOV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZOV_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under the 64-bit wine loader. Debian's wine package puts wine64 outside
# PATH (/usr/lib/wine); the plain `wine` starts 64-bit programs too when that is missing.
find_program(ZOV_WINE NAMES wine64 PATHS /usr/lib/wine)
if(NOT ZOV_WINE)
  find_program(ZOV_WINE NAMES wine)
endif()
if(ZOV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOV_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
