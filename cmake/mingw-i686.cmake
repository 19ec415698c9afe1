# cmake/mingw-i686.cmake -- cross-build for 32-bit Windows with Debian's g++-mingw-w64-i686.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The posix-threads flavour of the compiler is used: its libstdc++ has std::thread and
# std::mutex, which the test support needs. Everything is linked statically (libgcc,
# libstdc++, winpthread), so ZOVML.DLL and the test programs import system DLLs only and
# run on a bare Windows or under wine without any runtime DLL next to them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOV_MINGW_TRIPLE i686-w64-mingw32)

# Programs built here run under wine (ctest runs the tests through it). When wine is not
# installed yet at configure time, the plain name is looked up when the tests run.
find_program(ZOV_WINE NAMES wine)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
