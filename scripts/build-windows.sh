#!/usr/bin/env bash
# Cross-builds ZovML for Windows with Debian's mingw-w64, together with its import library,
# the test programs and the example host, then checks the DLL's interface: exactly the 36
# undecorated Zov names of src/exports/zovml.def are exported, the import library carries
# the names a C host links with, and every built program imports system DLLs only.
#   i686 (default)  ZOVML.DLL for 32-bit Windows; its import library holds the __stdcall
#                   names (_ZovAttach@4) bound to the plain exports
#   x86_64          ZOVML64.DLL for 64-bit Windows; one calling convention, plain names
#                   in the DLL and in the import library
#
#   scripts/build-windows.sh [--arch i686|x86_64] [--install]
#
#   --arch      the architecture (or ARCH=...); the default is i686
#   --install   first install what is missing (g++-mingw-w64-i686 or g++-mingw-w64-x86-64,
#               googletest sources, cmake, ninja); needs root only when something is missing.
# Env: ARCH, BUILD_DIR (default <repo>/build-win, for x86_64 <repo>/build-win64),
#      BUILD_TYPE (default Release), JOBS.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arch=${ARCH:-i686}
install=0
while (($#)); do
  case $1 in
    --install) install=1 ;;
    --arch) [[ $# -ge 2 ]] || { echo "usage: $0 [--arch i686|x86_64] [--install]" >&2; exit 2; }
            arch=$2; shift ;;
    --arch=*) arch=${1#--arch=} ;;
    *) echo "usage: $0 [--arch i686|x86_64] [--install]" >&2; exit 2 ;;
  esac
  shift
done
case $arch in
  i686) triple=i686-w64-mingw32 compiler_package=g++-mingw-w64-i686 dll_name=ZOVML
        default_build=$repo/build-win ;;
  x86_64) triple=x86_64-w64-mingw32 compiler_package=g++-mingw-w64-x86-64 dll_name=ZOVML64
          default_build=$repo/build-win64 ;;
  *) echo "build-windows: unknown architecture '$arch' (i686 or x86_64)" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$default_build}
build_type=${BUILD_TYPE:-Release}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf 'build-windows: %s\n' "$*"; }
die() { say "$*" >&2; exit 1; }

install_missing() {
  local packages=("$compiler_package" googletest cmake ninja-build) missing=() p status
  for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    say "tool chain present"
    return
  fi
  [[ $(id -u) -eq 0 ]] || die "missing Debian packages: ${missing[*]} (run as root with --install)"
  say "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
}

((install)) && install_missing

command -v "$triple-g++-posix" >/dev/null 2>&1 || command -v "$triple-g++" >/dev/null 2>&1 ||
  die "no $triple compiler (install $compiler_package, or run with --install)"
[[ -f /usr/src/googletest/CMakeLists.txt ]] || die "no GoogleTest sources in /usr/src/googletest (package googletest)"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
say "configuring $build ($build_type, $arch)"
mkdir -p "$build"
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-$arch.cmake" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; die "configure failed"; }
say "building"
cmake --build "$build" -j "$jobs"

# ---- Interface checks ----
objdump=$triple-objdump
nm=$triple-nm
dll=$build/$dll_name.DLL
[[ -f $dll ]] || die "$dll was not built"

# The names zovml.def lists, and the names the DLL's export table holds.
expected=$(awk '/^[ \t]+Zov[A-Za-z0-9]+[ \t]*$/ {print $1}' "$repo/src/exports/zovml.def" | sort)
exported=$("$objdump" -p "$dll" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
       on && /^\t\[ *[0-9]+\]/ {print $NF; next}
       on {on = 0}' | sort)
count=$(printf '%s\n' "$exported" | grep -c . || true)
if [[ $exported != "$expected" ]]; then
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$exported") || true
  die "$dll_name.DLL exports differ from zovml.def (< expected, > exported)"
fi
[[ $count -eq 36 ]] || die "$dll_name.DLL exports $count names, not 36"
say "exports: exactly the 36 undecorated names of zovml.def"

# System DLLs only (the C and C++ runtimes are linked in statically).
allowed='^(KERNEL32|USER32|WS2_32|WSOCK32|SECUR32|CRYPT32|bcrypt|msvcrt)\.dll$'
check_imports() {  # FILE [EXTRA-ALLOWED-REGEX]
  local file=$1 extra=${2:-} bad
  bad=$("$objdump" -p "$file" | awk '/DLL Name:/ {print $3}' | grep -viE "$allowed" || true)
  [[ -n $extra && -n $bad ]] && bad=$(printf '%s\n' "$bad" | grep -vE "$extra" || true)
  [[ -z $bad ]] || die "$(basename "$file") imports non-system DLLs: $(echo $bad)"
}
check_imports "$dll"
say "imports of $dll_name.DLL: $("$objdump" -p "$dll" | awk '/DLL Name:/ {printf "%s ", $3}')"

# The import library: on i686 each function under its __stdcall name (_ZovAttach@4), on
# x86_64 under its plain name; either way exactly the names of zovml.def.
implib=$(ls "$build/lib$dll_name.dll.a" "$build/$dll_name.lib" 2>/dev/null | head -n1 || true)
[[ -n $implib ]] || die "no import library in $build"
if [[ $arch == i686 ]]; then
  linked=$("$nm" "$implib" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_Zov[A-Za-z0-9]+@[0-9]+$/ {print $3}' |
    sed -E 's/^_//; s/@[0-9]+$//' | sort -u)
  kind=__stdcall
else
  linked=$("$nm" "$implib" 2>/dev/null | awk '$2 == "T" && $3 ~ /^Zov[A-Za-z0-9]+$/ {print $3}' | sort -u)
  kind=plain
fi
[[ $linked == "$expected" ]] || die "$(basename "$implib") lacks $kind names for some exports"
# The import library must name this DLL, or a linked host would look for the other one.
"$objdump" -s -j .idata\$7 "$implib" 2>/dev/null | grep -q "$dll_name.DLL" ||
  strings "$implib" | grep -qx "$dll_name.DLL" || die "$(basename "$implib") does not name $dll_name.DLL"
say "import library $(basename "$implib"): 36 $kind names"
if [[ $arch == x86_64 ]]; then
  grep -qx "LIBRARY ZOVML64.DLL" "$build/zovml64.def" 2>/dev/null || die "no zovml64.def naming ZOVML64.DLL in $build"
fi

shopt -s nullglob
programs=("$build"/tests/*.exe "$build"/examples/win32/*.exe "$build"/tools/zovmail/*.exe)
for exe in "${programs[@]}"; do
  check_imports "$exe" "^$dll_name\\.DLL\$"
done
say "${#programs[@]} programs import system DLLs only"
say "done: $dll"
