#!/usr/bin/env bash
# Cross-builds ZOVML.DLL for 32-bit Windows with Debian's mingw-w64, together with its import
# library, the test programs and the example host, then checks the DLL's interface:
# exactly the 36 undecorated Zov names of src/exports/zovml.def are exported, the import
# library carries their __stdcall names, and every built program imports system DLLs only.
#
#   scripts/build-windows.sh [--install]
#
#   --install   first install what is missing (g++-mingw-w64-i686, googletest sources,
#               cmake, ninja); needs root only when something is missing.
# Env: BUILD_DIR (default <repo>/build-win), BUILD_TYPE (default Release), JOBS.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build-win}
build_type=${BUILD_TYPE:-Release}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
triple=i686-w64-mingw32

say() { printf 'build-windows: %s\n' "$*"; }
die() { say "$*" >&2; exit 1; }

install_missing() {
  local packages=(g++-mingw-w64-i686 googletest cmake ninja-build) missing=() p status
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

case ${1:-} in
  --install) install_missing ;;
  "") ;;
  *) echo "usage: $0 [--install]" >&2; exit 2 ;;
esac

command -v "$triple-g++-posix" >/dev/null 2>&1 || command -v "$triple-g++" >/dev/null 2>&1 ||
  die "no $triple compiler (install g++-mingw-w64-i686, or run with --install)"
[[ -f /usr/src/googletest/CMakeLists.txt ]] || die "no GoogleTest sources in /usr/src/googletest (package googletest)"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
say "configuring $build ($build_type)"
mkdir -p "$build"
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-i686.cmake" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; die "configure failed"; }
say "building"
cmake --build "$build" -j "$jobs"

# ---- Interface checks ----
objdump=$triple-objdump
nm=$triple-nm
dll=$build/ZOVML.DLL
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
  die "ZOVML.DLL exports differ from zovml.def (< expected, > exported)"
fi
[[ $count -eq 36 ]] || die "ZOVML.DLL exports $count names, not 36"
say "exports: exactly the 36 undecorated names of zovml.def"

# System DLLs only (the C and C++ runtimes are linked in statically).
allowed='^(KERNEL32|USER32|WS2_32|WSOCK32|SECUR32|CRYPT32|msvcrt)\.dll$'
check_imports() {  # FILE [EXTRA-ALLOWED-REGEX]
  local file=$1 extra=${2:-} bad
  bad=$("$objdump" -p "$file" | awk '/DLL Name:/ {print $3}' | grep -viE "$allowed" || true)
  [[ -n $extra && -n $bad ]] && bad=$(printf '%s\n' "$bad" | grep -vE "$extra" || true)
  [[ -z $bad ]] || die "$(basename "$file") imports non-system DLLs: $(echo $bad)"
}
check_imports "$dll"
say "imports of ZOVML.DLL: $("$objdump" -p "$dll" | awk '/DLL Name:/ {printf "%s ", $3}')"

# The import library: each function under its __stdcall name (_ZovAttach@4).
implib=$(ls "$build"/libZOVML.dll.a "$build"/libzovml.dll.a "$build"/ZOVML.lib 2>/dev/null | head -n1 || true)
[[ -n $implib ]] || die "no import library in $build"
decorated=$("$nm" "$implib" 2>/dev/null | awk '$2 == "T" && $3 ~ /^_Zov[A-Za-z0-9]+@[0-9]+$/ {print $3}' |
  sed -E 's/^_//; s/@[0-9]+$//' | sort -u)
[[ $decorated == "$expected" ]] || die "$(basename "$implib") lacks __stdcall names for some exports"
say "import library $(basename "$implib"): 36 __stdcall names"

shopt -s nullglob
programs=("$build"/tests/*.exe "$build"/examples/win32/*.exe)
for exe in "${programs[@]}"; do
  check_imports "$exe" '^ZOVML\.DLL$'
done
say "${#programs[@]} programs import system DLLs only"
say "done: $dll"
