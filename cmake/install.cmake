# cmake/install.cmake -- install rules and the files that let other projects use ZovML.
#
# Included by the top CMakeLists.txt once the zovml target exists. `cmake --install BUILD
# --prefix DIR` then lays out:
#   DIR/include/zovml.h
#   DIR/lib/libzovml.so*             (Windows: bin/ZOVML.DLL, lib/libZOVML.dll.a, lib/ZOVML.def;
#                                    64-bit: ZOVML64.DLL, libZOVML64.dll.a, ZOVML64.def)
#   DIR/lib/pkgconfig/zovml.pc       pkg-config --cflags --libs zovml
#   DIR/lib/cmake/zovml/             find_package(zovml) gives the target zovml::zovml
#   DIR/share/doc/zovml/api.md
# The pkg-config file and the package config find their prefix from where they lie, so an
# installed tree can be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZOV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zovml
    CACHE STRING "Where the CMake package files of zovml are installed (relative to the prefix)")

# Install components, one per Debian package (cmake/packaging.cmake): lib (the shared
# library, libzovml1), dev (header, link name, pkg-config and CMake files, libzovml-dev) and
# zovmail (the program and its manual page, tools/zovmail).
install(TARGETS zovml EXPORT zovmlTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zovml.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev
        OPTIONAL)

# CMake package: zovmlConfig.cmake, its version file and the exported target.
install(EXPORT zovmlTargets NAMESPACE zovml:: DESTINATION ${ZOV_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zovmlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zovmlConfig.cmake
  INSTALL_DESTINATION ${ZOV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zovmlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zovmlConfig.cmake ${PROJECT_BINARY_DIR}/zovmlConfigVersion.cmake
  DESTINATION ${ZOV_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config file. Its prefix is computed from its own place (${pcfiledir}), so the depth of
# the libdir below the prefix decides how many levels to go up.
file(RELATIVE_PATH ZOV_PC_UP ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZOV_PC_UP "${ZOV_PC_UP}")
# The system's own prefix (a Debian package) is written out: it never moves, and pkg-config
# then recognises -I/usr/include and -L/usr/lib/... as its default paths.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}" OR
   CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ZOV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(ZOV_PC_PREFIX "\${pcfiledir}/${ZOV_PC_UP}")
endif()
if(WIN32)
  set(ZOV_PC_LIBNAME ${ZOV_DLL_NAME})  # libZOVML.dll.a or libZOVML64.dll.a, the import library
  # The module definition file beside the import library, for hosts whose tools make their
  # own import library from it (lib.exe /def:ZOVML64.def).
  install(FILES ${ZOV_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} RENAME ${ZOV_DLL_NAME}.def
          COMPONENT dev)
else()
  set(ZOV_PC_LIBNAME zovml)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zovml.pc.in ${PROJECT_BINARY_DIR}/zovml.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zovml.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

# Checks of what is shipped: the installed tree is usable with pkg-config and find_package,
# and docs/api.md names every function and code of the public header.
if(ZOV_BUILD_TESTS)
  find_program(ZOV_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT ZOV_DEBIAN_PYTHON)
    find_program(ZOV_DEBIAN_PYTHON NAMES python3)
  endif()
  if(ZOV_DEBIAN_PYTHON)
    add_test(NAME api_doc COMMAND ${ZOV_DEBIAN_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/check-api-doc.py
             ${PROJECT_SOURCE_DIR}/include/zovml.h ${PROJECT_SOURCE_DIR}/docs/api.md)
  endif()
  if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME install_tree COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-install.sh
             ${PROJECT_BINARY_DIR})
    # A sanitizer build's library needs programs built with the same runtime.
    set(ZOV_CONSUMER_CFLAGS "${CMAKE_C_FLAGS}")
    if(ZOV_SANITIZE)
      string(APPEND ZOV_CONSUMER_CFLAGS " -fsanitize=address,undefined")
    endif()
    string(STRIP "${ZOV_CONSUMER_CFLAGS}" ZOV_CONSUMER_CFLAGS)
    set_tests_properties(install_tree PROPERTIES TIMEOUT 300
                         ENVIRONMENT "CFLAGS=${ZOV_CONSUMER_CFLAGS};CTEST_RUN=1")
  endif()
endif()
