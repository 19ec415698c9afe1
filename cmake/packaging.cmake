# cmake/packaging.cmake -- Debian packages made by CPack from the install components.
#
#   cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DZOV_BUILD_TESTS=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
# (scripts/build-deb.sh does exactly that) gives three packages:
#   libzovml1      the shared library libzovml.so.1 (component lib)
#   libzovml-dev   zovml.h, the libzovml.so link, zovml.pc, the CMake package zovml::zovml and
#                  the reference api.md (component dev)
#   zovmail        the command-line client and its manual page (component zovmail)
# The library's own dependencies (libc6, libstdc++6, ...) are worked out by dpkg-shlibdeps
# from what it links; the other two depend on libzovml1 of the same version.
if(WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME zovml)
set(CPACK_PACKAGE_VENDOR "ZovML")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(ZOV_PACKAGE_CONTACT "ZovML maintainers <zovml@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${ZOV_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL lib dev zovmail)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(ZOV_DEB_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzovml1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that packages built against the library depend on it, and the ldconfig
# trigger that keeps the loader's cache up to date on install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "SMTP and POP3 client library with a C interface\nZovML sends mail with attachments, HTML bodies and inline images over SMTP and\nretrieves, decodes and deletes mail over POP3. Every exchange runs as a state machine\ndriven one step per call, so a host can drive it from any event loop.\nThis package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzovml-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzovml1 (= ${ZOV_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "SMTP and POP3 client library with a C interface (development files)\nThe header zovml.h, the link library, the pkg-config file zovml.pc, the CMake package\n(find_package(zovml) gives the target zovml::zovml) and the reference of the 36\nfunctions, /usr/share/doc/zovml/api.md.")

set(CPACK_DEBIAN_ZOVMAIL_PACKAGE_NAME zovmail)
set(CPACK_DEBIAN_ZOVMAIL_PACKAGE_SECTION mail)
# zovmail links only the C library besides libzovml1; dpkg-shlibdeps cannot see the library
# of a package that is being made, so the dependencies are given here.
set(CPACK_DEBIAN_ZOVMAIL_PACKAGE_DEPENDS "libzovml1 (= ${ZOV_DEB_VERSION}), libc6 (>= 2.34)")
set(CPACK_DEBIAN_ZOVMAIL_DESCRIPTION "command-line mail client built on ZovML\nzovmail sends messages with attachments through an SMTP server, and counts, lists,\nfetches, decodes and deletes messages on a POP3 server. Accounts, with commands that\nyield the passwords, live in ~/.config/zovmail/config. See zovmail(1).")

include(CPack)
