#!/usr/bin/env bash
# Runs the cross-built Windows programs of scripts/build-windows.sh under wine, headless
# (i686: ZOVML.DLL in a 32-bit prefix; x86_64: ZOVML64.DLL under wine64 in a 64-bit prefix):
#   1. the GoogleTest programs built for Windows, through ctest (message boxes are hooked
#      by the tests; a headless wine also answers an unhooked one at once);
#   2. the example host (examples/win32/host.c) against the real peers of tests/peers
#      (aiosmtpd delivering into Dovecot, started here on free ports of their own and
#      stopped again by their own scripts): once loading
#      the DLL with LoadLibraryA, once linked through the import library, and once built
#      for Linux against libzovml.so.1. The three transcripts must be identical.
#   3. zovmail.exe: --version, count from an account file whose password-command runs through
#      cmd.exe, and a failing password command's exit code 3.
#
#   scripts/test-windows.sh [--arch i686|x86_64] [--install]
#
#   --arch      the architecture (or ARCH=...); the default is i686
#   --install   first install wine when missing (i686: wine and wine32:i386, adding the i386
#               architecture; x86_64: wine and wine64); needs root then.
# Env: ARCH, BUILD_DIR (default <repo>/build-win, for x86_64 <repo>/build-win64), JOBS,
#      ZOV_NATIVE_BUILD (a Linux build folder
#      holding libzovml.so.1; when unset one is built under BUILD_DIR/native),
#      ZOV_WIN_HOST=0 skips steps 2 and 3.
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
  i686) dll_name=ZOVML winearch=win32 wine_packages=(wine wine32:i386)
        default_build=$repo/build-win ;;
  x86_64) dll_name=ZOVML64 winearch=win64 wine_packages=(wine wine64)
          default_build=$repo/build-win64 ;;
  *) echo "test-windows: unknown architecture '$arch' (i686 or x86_64)" >&2; exit 2 ;;
esac
build=${BUILD_DIR:-$default_build}
jobs=${JOBS:-4}

say() { printf 'test-windows: %s\n' "$*"; }
die() { say "$*" >&2; exit 1; }

install_wine() {
  local missing=() p status
  for p in "${wine_packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [[ $status == ii* ]] || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    say "wine present"
    return
  fi
  [[ $(id -u) -eq 0 ]] || die "missing Debian packages: ${missing[*]} (run as root with --install)"
  say "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [[ $arch == i686 ]]; then
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  fi
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
}

((install)) && install_wine

# The loader: wine for 32-bit programs; wine64 (outside PATH on Debian) for 64-bit ones.
if [[ $arch == x86_64 ]]; then
  wine=$(command -v wine64 || true)
  [[ -n $wine ]] || { [[ -x /usr/lib/wine/wine64 ]] && wine=/usr/lib/wine/wine64; }
  [[ -n $wine ]] || die "wine64 is not installed (run with --install)"
else
  wine=$(command -v wine || true)
  [[ -n $wine ]] || die "wine is not installed (run with --install)"
fi
[[ -f $build/$dll_name.DLL ]] || die "no $build/$dll_name.DLL: run scripts/build-windows.sh${arch:+ --arch $arch} first"

# ---- A fresh, private wine prefix; nothing graphical ----
prefix=$(mktemp -d /tmp/zov-wine.XXXXXXXX)
work=$(mktemp -d /tmp/zov-wintest.XXXXXXXX)
peers_up=0
cleanup() {
  local rc=$?
  if ((peers_up)); then
    PEER_DIR=$work/peers bash "$repo/tests/peers/smtp-aiosmtpd.sh" stop >/dev/null 2>&1 || true
    PEER_DIR=$work/peers bash "$repo/tests/peers/pop3-dovecot.sh" stop >/dev/null 2>&1 || true
  fi
  # Ends this prefix's wineserver (and with it any program left in this prefix) only.
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$work"
  exit $rc
}
trap cleanup EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=$winearch
[[ $arch == x86_64 ]] && export WINELOADER=$wine
export WINEDLLOVERRIDES="mscoree,mshtml=,winemenubuilder.exe=d"  # no Mono/Gecko prompts
unset DISPLAY WAYLAND_DISPLAY
say "$(basename "$wine") $("$wine" --version 2>/dev/null) in a $winearch prefix $prefix"
"$wine" wineboot.exe -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; die "wineboot failed"; }
wineserver -w

# ---- 1. The unit test programs ----
cat <<'EOF'
test-windows: test programs not built for Windows, and why:
  test_scripted        tests the scripted server itself through BSD sockets (arpa/inet.h)
  test_smtp_peers      drives the real SMTP servers of tests/peers, which run on the Linux side
  test_pop3_peers      the same for Dovecot; sets maildir owners with chown
  test_decoder_peers   drives the real servers of tests/peers
  test_cli             runs the command-line tool through POSIX processes (fork, signals)
  test_sasl_session    computes the SCRAM servers' side with OpenSSL, which the cross build
                       lacks (test_sasl checks the CNG primitives and the RFC 7677 exchange,
                       and the host below logs in to Dovecot with SCRAM-SHA-256)
  and any newer program until it is added to ZOV_WIN32_TEST_DIRS in tests/CMakeLists.txt
test-windows: files and tests left out of the Windows programs, and why:
  net/posix_test.cpp, net/vsocket_test.cpp   POSIX descriptors and BSD socket headers
  decoder: VeryLong names, LongBoundaryNameAndBodyLine
                                             a 255-character name with its folder passes
                                             MAX_PATH (260), which Windows refuses
  Retrieve.ATransferThatEndsBeforeTheEndLineFails, Retrieve.CloseAndAbortCloseEveryFileOf...
                                             count descriptors in /proc/self/fd
  Retrieve.EmailPathWithAndWithoutFinalSlash expects "\" after a directory given with "/"
  Retrieve.HostDrivenRetrievalPastItsDeadlineClosesTheRawCopy
                                             its login times out under wine (not yet understood)
EOF
say "running the test programs under wine"
unit_rc=0
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" || unit_rc=$?
((unit_rc == 0)) || say "some test programs failed under wine (ctest answered $unit_rc)"

if [[ ${ZOV_WIN_HOST:-1} == 0 ]]; then
  say "host check skipped (ZOV_WIN_HOST=0)"
  exit $unit_rc
fi

# ---- 2. The example host against the real peers ----
native=${ZOV_NATIVE_BUILD:-}
if [[ -z $native ]]; then
  native=$build/native
  generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  say "building libzovml.so.1 for the Linux transcript in $native"
  cmake -S "$repo" -B "$native" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOV_BUILD_TESTS=OFF \
    >"$work/native.configure.log" 2>&1 || { cat "$work/native.configure.log"; die "native configure failed"; }
  cmake --build "$native" --target zovml -j "${JOBS:-$(nproc)}" >"$work/native.build.log" 2>&1 ||
    { tail -40 "$work/native.build.log"; die "native build failed"; }
fi
[[ -f $native/libzovml.so.1 ]] || die "no $native/libzovml.so.1"
cc -std=gnu99 -Wall -Wextra -I"$repo/include" "$repo/examples/win32/host.c" -ldl -o "$work/host-linux"

# Free ports of their own, so peers that a Linux suite or a developer runs elsewhere on this
# machine are neither disturbed nor used.
free_ports() {  # COUNT
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}
read -r POP3_PORT POP3S_PORT SMTP_PORT SMTPS_PORT NODE_SMTP_PORT NODE_SMTPS_PORT < <(free_ports 6)
export PEER_DIR=$work/peers POP3_PORT POP3S_PORT SMTP_PORT SMTPS_PORT NODE_SMTP_PORT NODE_SMTPS_PORT
chmod 755 "$work"  # Dovecot's mail processes run as nobody and must reach the mail folders
mkdir -p "$PEER_DIR"
say "starting the peers (Dovecot POP3 $POP3_PORT, aiosmtpd $SMTP_PORT delivering into Dovecot)"
peers_up=1
{ bash "$repo/tests/peers/pop3-dovecot.sh" start &&
  SMTP_DELIVER=1 bash "$repo/tests/peers/smtp-aiosmtpd.sh" start; } >"$work/peers.log" 2>&1 ||
  { cat "$work/peers.log"; die "peers did not start"; }
user=$(awk -F'\t' 'NR == 1 {print $1}' "$repo/tests/peers/accounts.tsv")
password=$(awk -F'\t' 'NR == 1 {print $2}' "$repo/tests/peers/accounts.tsv")

passed=0
failed=0
run_host() {  # NAME COMMAND... : runs one host, keeps its transcript as $work/NAME.txt
  local name=$1
  shift
  mkdir -p "$work/$name"
  if timeout 300 "$@" >"$work/$name.raw" 2>"$work/$name.err"; then
    say "host $name: every check held"
  else
    say "host $name failed:"
    cat "$work/$name.raw" "$work/$name.err"
    failed=$((failed + 1))
    return 0
  fi
  tr -d '\r' <"$work/$name.raw" >"$work/$name.txt"
  passed=$((passed + 1))
}

winpath() { "$wine" winepath.exe -w "$1" 2>/dev/null; }
run_host linux "$work/host-linux" "$native/libzovml.so.1" 127.0.0.1 "$SMTP_PORT" "$POP3_PORT" \
  "$user" "$password" "$work/linux"
run_host loaded "$wine" "$build/examples/win32/zov_host.exe" "$(winpath "$build/$dll_name.DLL")" 127.0.0.1 \
  "$SMTP_PORT" "$POP3_PORT" "$user" "$password" "$(winpath "$work/loaded")"
WINEPATH=$(winpath "$build") run_host linked "$wine" "$build/examples/win32/zov_host_linked.exe" - 127.0.0.1 \
  "$SMTP_PORT" "$POP3_PORT" "$user" "$password" "$(winpath "$work/linked")"

# ---- 3. zovmail.exe driven from an account file (its password from a command run by cmd.exe) ----
zovmail_exe=$build/tools/zovmail/zovmail.exe
if [[ -f $zovmail_exe ]]; then
  zov() { WINEPATH=$(winpath "$build") timeout 120 "$wine" "$zovmail_exe" "$@"; }
  printf 'account default\nserver 127.0.0.1\nport %s\nuser %s\npassword-command echo %s\n\naccount broken\nserver 127.0.0.1\nport %s\nuser %s\npassword-command exit 5\n' \
    "$POP3_PORT" "$user" "$password" "$POP3_PORT" "$user" >"$work/zovmail.config"
  config=$(winpath "$work/zovmail.config")
  if zov --version 2>&1 | tr -d '\r' | grep -q '^zovmail [0-9]' &&
     count=$(zov count --config "$config" --timeout 20000 2>"$work/zovmail.err" | tr -d '\r') &&
     [[ $count =~ ^[0-9]+$ ]]; then
    say "zovmail.exe: --version, and count from the account file ($count messages)"
    passed=$((passed + 1))
  else
    say "zovmail.exe with an account file failed:"
    cat "$work/zovmail.err"
    failed=$((failed + 1))
  fi
  rc=0
  zov count --config "$config" --account broken >/dev/null 2>"$work/zovmail.err" || rc=$?
  if ((rc == 3)) && grep -q 'password-command failed' "$work/zovmail.err"; then
    say "zovmail.exe: a failing password command ends with exit code 3"
    passed=$((passed + 1))
  else
    say "zovmail.exe: a failing password command gave exit code $rc:"
    cat "$work/zovmail.err"
    failed=$((failed + 1))
  fi
fi

for name in loaded linked; do
  [[ -f $work/linux.txt && -f $work/$name.txt ]] || continue
  if diff -u "$work/linux.txt" "$work/$name.txt" >"$work/$name.diff"; then
    say "transcript of $name matches Linux"
    passed=$((passed + 1))
  else
    say "transcript of $name differs from Linux:"
    cat "$work/$name.diff"
    failed=$((failed + 1))
  fi
done
if ((failed == 0)); then
  say "host transcript ($(grep -c . "$work/linux.txt") lines):"
  sed 's/^/  /' "$work/linux.txt"
fi
echo "windows-host ($arch): $passed passed, $failed failed"
((failed == 0 && unit_rc == 0))
