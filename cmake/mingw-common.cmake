# cmake/mingw-common.cmake -- the body of the mingw-w64 toolchain files, after they set
# CMAKE_SYSTEM_PROCESSOR, ZOV_MINGW_TRIPLE and ZOV_WINE (the wine found, if any): the
# posix-threads compilers of that triple, its root for libraries and headers, static linking,
# and wine as the emulator the tests run through (the plain name, looked up when the tests
# run, when none was found at configure time).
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

if(ZOV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZOV_WINE})
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
