#!/usr/bin/env bash
# Installs a built ZovML into a temporary prefix and builds examples/hello.c against it twice:
# with pkg-config and with CMake's find_package(zovml). Each program is run and must print the
# library's version. A copy of the prefix moved elsewhere must still work with pkg-config (the
# .pc file and the CMake package find their prefix from where they lie).
#
#   scripts/test-install.sh [BUILD_DIR]     (default: build/, configured and built when needed)
#
# CFLAGS, when set, goes to both builds (a sanitizer build's library needs its programs built
# with the same runtime). Ends with "N passed, N failed" and exits non-zero when a step failed.
#
#   scripts/test-install.sh --deb           (as root; Debian or a derivative)
#
# tests the Debian packages instead, as a user gets them: builds libzovml1, libzovml-dev and
# zovmail (scripts/build-deb.sh), installs them with `apt-get install ./*.deb`, builds
# examples/hello.c against them with pkg-config and with find_package, runs zovmail and reads
# its manual page, loads the system's library from the Python package (built with
# ZOVML_BUNDLE=0), then removes and purges the packages and checks that none of their files
# and directories is left. DEB_DIR names a folder of ready .deb files to test instead.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${1:-} == --deb ]]; then
  exec bash "$repo/scripts/test-packages.sh"
fi
build=${1:-${BUILD_DIR:-$repo/build}}
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
# Under ctest the tree is built already; a second build tool running beside the tests is
# avoided then.
if [[ -z ${CTEST_RUN:-} ]]; then
  cmake --build "$build" --target zovml >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zov-install.XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
prefix=$work/prefix
passed=0 failed=0
ok() { printf 'ok   %s\n' "$1"; passed=$((passed + 1)); }
bad() { printf 'FAIL %s\n' "$1"; failed=$((failed + 1)); }

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in include/zovml.h lib/pkgconfig/zovml.pc lib/cmake/zovml/zovmlConfig.cmake \
         lib/cmake/zovml/zovmlConfigVersion.cmake lib/cmake/zovml/zovmlTargets.cmake; do
  if [[ -f $prefix/$f ]]; then ok "installed $f"; else bad "installed $f"; fi
done
if compgen -G "$prefix/lib/libzovml.so*" >/dev/null; then ok "installed lib/libzovml.so"; else bad "installed lib/libzovml.so"; fi

# The command-line client, when the build has it, runs from the prefix (found through its
# rpath $ORIGIN/../lib).
if [[ -f $build/tools/zovmail/zovmail ]]; then
  if "$prefix/bin/zovmail" --help >/dev/null 2>&1 &&
     [[ $("$prefix/bin/zovmail" encode-base64 <<<"hi") == aGkK ]]; then
    ok "installed bin/zovmail runs"
  else
    bad "installed bin/zovmail runs"
  fi
  if compgen -G "$prefix/share/man/man1/zovmail.1*" >/dev/null; then
    ok "installed share/man/man1/zovmail.1"
  else
    bad "installed share/man/man1/zovmail.1"
  fi
fi

# run_hello NAME PROGRAM: the program runs and prints the version line.
run_hello() {
  local out
  if out=$("$2" 2>&1) && grep -q 'ZovML version 1034' <<<"$out"; then
    ok "$1"
  else
    bad "$1"
    printf '%s\n' "$out" | sed 's/^/     /'
  fi
}

# pkg-config, from the prefix and from a moved copy of it.
with_pkgconfig() {  # NAME PREFIX
  local name=$1 pfx=$2 flags
  if ! flags=$(PKG_CONFIG_PATH=$pfx/lib/pkgconfig pkg-config --cflags --libs zovml); then
    bad "$name: pkg-config finds zovml"
    return
  fi
  # shellcheck disable=SC2086
  if cc ${CFLAGS:-} -Wall -Wextra -Werror "$repo/examples/hello.c" $flags -Wl,-rpath,"$pfx/lib" \
        -o "$work/hello-$name" 2>"$work/cc-$name.log"; then
    ok "$name: hello.c builds with pkg-config ($flags)"
    run_hello "$name: hello runs" "$work/hello-$name"
  else
    bad "$name: hello.c builds with pkg-config"
    sed 's/^/     /' "$work/cc-$name.log"
  fi
}
with_pkgconfig pkgconfig "$prefix"
cp -a "$prefix" "$work/moved"
with_pkgconfig moved "$work/moved"

# find_package(zovml) from a project of its own.
proj=$work/consumer
mkdir -p "$proj"
cp "$repo/examples/hello.c" "$proj/"
cat >"$proj/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(zovml_consumer C)
find_package(zovml 1 REQUIRED)
add_executable(hello hello.c)
target_link_libraries(hello PRIVATE zovml::zovml)
CMAKE
if cmake -S "$proj" -B "$proj/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="${CFLAGS:-}" \
         >"$work/consumer.log" 2>&1 &&
   cmake --build "$proj/build" >>"$work/consumer.log" 2>&1; then
  ok "find_package: hello.c builds against zovml::zovml"
  run_hello "find_package: hello runs" "$proj/build/hello"
else
  bad "find_package: hello.c builds against zovml::zovml"
  sed 's/^/     /' "$work/consumer.log"
fi

echo "$passed passed, $failed failed"
((failed == 0))
