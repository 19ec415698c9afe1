#!/usr/bin/env bash
# Builds the Debian packages libzovml1, libzovml-dev and zovmail with CPack (cmake/packaging.cmake)
# in a build tree of their own, configured for the prefix /usr.
#
#   scripts/build-deb.sh [--install]     the .deb files land in $BUILD_DIR (default build-deb/)
#
#   --install   first install what is missing (cmake, ninja-build, g++, dpkg-dev, gzip); needs
#               root only then.
# Prints the paths of the packages, one a line, on its last lines.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build-deb}
say() { printf 'build-deb: %s\n' "$*" >&2; }

if [[ ${1:-} == --install ]]; then
  missing=()
  for p in cmake ninja-build g++ dpkg-dev gzip; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$p")
  done
  if ((${#missing[@]})); then
    [[ $(id -u) -eq 0 ]] || { say "missing Debian packages: ${missing[*]} (run as root)"; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
elif [[ -n ${1:-} ]]; then
  echo "usage: $0 [--install]" >&2
  exit 2
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
mkdir -p "$build"
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr -DZOV_BUILD_TESTS=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; say "configure failed"; exit 1; }

cmake --build "$build" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; say "cpack failed"; exit 1; }
ls "$build"/*.deb
