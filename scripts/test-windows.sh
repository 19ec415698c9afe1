#!/usr/bin/env bash
# Runs the cross-built Windows programs of scripts/build-windows.sh under wine, headless
# (i686: ZOVML.DLL in a 32-bit prefix; x86_64: ZOVML64.DLL under wine64 in a 64-bit prefix):
#   0. the servers, on free ports of their own, each stopped again at the end by its PID or
#      its own script: the TLS peer of the transport tests (tests/tls/tls_peer.py with the
#      certificates of tests/tls/make-certs.sh), an openssl s_server that renegotiates, and
#      the real peers of tests/peers with TLS (aiosmtpd with STARTTLS and implicit TLS,
#      delivering into Dovecot with STLS and implicit TLS);
#   1. the GoogleTest programs built for Windows, through ctest (message boxes are hooked
#      by the tests; a headless wine also answers an unhooked one at once); the TLS tests
#      among them find the servers through ZOV_TLS_PEER_PORTS, ZOV_TLS_CERTS,
#      ZOV_TLS_RENEGOTIATE_PORT and ZOV_WIN_TLS_PEERS;
#   2. the example host (examples/win32/host.c) against the real peers (in plain, then over
#      STARTTLS and STLS verified against the servers' CA files): once loading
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
tls_pid=
reneg_pid=
reneg_feeder=
cleanup() {
  local rc=$?
  [[ -n $tls_pid ]] && kill "$tls_pid" 2>/dev/null || true
  [[ -n $reneg_feeder ]] && kill "$reneg_feeder" 2>/dev/null || true
  [[ -n $reneg_pid ]] && kill "$reneg_pid" 2>/dev/null || true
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

winpath() { "$wine" winepath.exe -w "$1" 2>/dev/null; }

# ---- The TLS peer of tests/win32/tls_test.cpp ----
certs=$work/tls-certs
bash "$repo/tests/tls/make-certs.sh" "$certs" >"$work/certs.log" 2>&1 ||
  { cat "$work/certs.log"; die "the TLS test certificates could not be made"; }
python3 "$repo/tests/tls/tls_peer.py" "$certs" "$work/tls-ports" >"$work/tls-peer.log" 2>&1 &
tls_pid=$!
for _ in $(seq 1 100); do
  [[ -f $work/tls-ports ]] && break
  kill -0 "$tls_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -f $work/tls-ports ]] || { cat "$work/tls-peer.log"; die "the TLS peer did not come up"; }
export ZOV_TLS_PEER_PORTS ZOV_TLS_CERTS
ZOV_TLS_PEER_PORTS=$(winpath "$work/tls-ports")
ZOV_TLS_CERTS=$(winpath "$certs")
say "TLS peer up (pid $tls_pid): $(tr '\n' ' ' <"$work/tls-ports")"

# A server that renegotiates: openssl s_server reads its commands from a FIFO; once the client
# has sent "GO", "r" asks for a new handshake (TLS 1.2 HelloRequest) and "after" is a line of
# data after it.
mkfifo "$work/reneg.in"
for _ in 1 2 3; do  # a free port can be taken before s_server binds it: it then ends at once
  reneg_port=$(python3 "$repo/tests/peers/free_ports.py" 1)
  openssl s_server -accept "127.0.0.1:$reneg_port" -cert "$certs/server.pem" -key "$certs/server.key" \
    -tls1_2 -naccept 1 <>"$work/reneg.in" >"$work/reneg.out" 2>&1 &
  reneg_pid=$!
  sleep 0.5
  kill -0 "$reneg_pid" 2>/dev/null && break
done
{
  for _ in $(seq 1 6000); do grep -q '^GO' "$work/reneg.out" 2>/dev/null && break; sleep 0.1; done
  echo r
  sleep 0.5
  echo after
} >"$work/reneg.in" &  # s_server holds its end of the FIFO open itself (read and write)
reneg_feeder=$!
export ZOV_TLS_RENEGOTIATE_PORT=$reneg_port

# ---- The real peers: for the TLS sessions of step 1 and the example host of step 2 ----
# Free ports of their own, so peers that a Linux suite or a developer runs elsewhere on this
# machine are neither disturbed nor used.
free_ports() {  # COUNT
  python3 "$repo/tests/peers/free_ports.py" "$1"
}
export PEER_DIR=$work/peers
chmod 755 "$work"  # Dovecot's mail processes run as nobody and must reach the mail folders
mkdir -p "$PEER_DIR"
peers_up=1
# A free port can be taken by another program before a server binds it: then the peers are
# stopped and started again on other free ports (three tries).
for attempt in 1 2 3; do
  read -r POP3_PORT POP3S_PORT SMTP_PORT SMTPS_PORT NODE_SMTP_PORT NODE_SMTPS_PORT < <(free_ports 6)
  export POP3_PORT POP3S_PORT SMTP_PORT SMTPS_PORT NODE_SMTP_PORT NODE_SMTPS_PORT
  say "starting the peers (Dovecot POP3 $POP3_PORT, STLS, and $POP3S_PORT, TLS; aiosmtpd $SMTP_PORT," \
    "STARTTLS, and $SMTPS_PORT, TLS, delivering into Dovecot)"
  if { POP3_TLS=1 bash "$repo/tests/peers/pop3-dovecot.sh" start &&
       SMTP_TLS=1 SMTP_DELIVER=1 bash "$repo/tests/peers/smtp-aiosmtpd.sh" start; } >"$work/peers.log" 2>&1; then
    break
  fi
  bash "$repo/tests/peers/smtp-aiosmtpd.sh" stop >/dev/null 2>&1 || true
  bash "$repo/tests/peers/pop3-dovecot.sh" stop >/dev/null 2>&1 || true
  if ((attempt == 3)) || ! grep -qiE "in use|taken" "$work/peers.log"; then
    cat "$work/peers.log"
    die "peers did not start"
  fi
  say "a port was taken meanwhile; again on other ports"
done
user=$(awk -F'\t' 'NR == 1 {print $1}' "$repo/tests/peers/accounts.tsv")
password=$(awk -F'\t' 'NR == 1 {print $2}' "$repo/tests/peers/accounts.tsv")

# What tests/win32/tls_sessions_test.cpp needs of them: the ports, the certificate each server
# is to be verified against (the CA that signed it, or the certificate itself where the peer
# scripts make a self-signed one), and the second account's password.
peer_ca_path() {  # SERVER-DIR
  if [[ -f $1/tls/ca.pem ]]; then echo "$1/tls/ca.pem"; else echo "$1/tls/cert.pem"; fi
}
peer_ca() { winpath "$(peer_ca_path "$1")"; }
{
  echo "SMTP_PORT=$SMTP_PORT"
  echo "SMTPS_PORT=$SMTPS_PORT"
  echo "POP3_PORT=$POP3_PORT"
  echo "POP3S_PORT=$POP3S_PORT"
  echo "SMTP_CA=$(peer_ca "$PEER_DIR/aiosmtpd")"
  echo "POP3_CA=$(peer_ca "$PEER_DIR/dovecot")"
  echo "PASSWORD=$(awk -F'\t' '$1 == "bob" {print $2}' "$repo/tests/peers/accounts.tsv")"
} >"$work/tls-peers.env"
export ZOV_WIN_TLS_PEERS
ZOV_WIN_TLS_PEERS=$(winpath "$work/tls-peers.env")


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

# ---- 2. The example host against the real peers (in plain, as before) ----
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

# The host's sessions over STARTTLS and STLS: each run names the servers' CA files its way.
ZOV_HOST_SMTP_CA=$(peer_ca_path "$PEER_DIR/aiosmtpd") ZOV_HOST_POP3_CA=$(peer_ca_path "$PEER_DIR/dovecot") \
  run_host linux "$work/host-linux" "$native/libzovml.so.1" 127.0.0.1 "$SMTP_PORT" "$POP3_PORT" \
  "$user" "$password" "$work/linux"
ZOV_HOST_SMTP_CA=$(peer_ca "$PEER_DIR/aiosmtpd") ZOV_HOST_POP3_CA=$(peer_ca "$PEER_DIR/dovecot") \
  run_host loaded "$wine" "$build/examples/win32/zov_host.exe" "$(winpath "$build/$dll_name.DLL")" 127.0.0.1 \
  "$SMTP_PORT" "$POP3_PORT" "$user" "$password" "$(winpath "$work/loaded")"
ZOV_HOST_SMTP_CA=$(peer_ca "$PEER_DIR/aiosmtpd") ZOV_HOST_POP3_CA=$(peer_ca "$PEER_DIR/dovecot") \
  WINEPATH=$(winpath "$build") run_host linked "$wine" "$build/examples/win32/zov_host_linked.exe" - 127.0.0.1 \
  "$SMTP_PORT" "$POP3_PORT" "$user" "$password" "$(winpath "$work/linked")"

# ---- 3. zovmail.exe driven from an account file (its password from a command run by cmd.exe) ----
zovmail_exe=$build/tools/zovmail/zovmail.exe
if [[ -f $zovmail_exe ]]; then
  zov() { WINEPATH=$(winpath "$build") timeout 120 "$wine" "$zovmail_exe" "$@"; }
  # The peers offer STLS; these accounts stay in plain ("tls off"), as this check is of the
  # account file and its password command.
  printf 'account default\nserver 127.0.0.1\nport %s\nuser %s\ntls off\npassword-command echo %s\n\naccount broken\nserver 127.0.0.1\nport %s\nuser %s\ntls off\npassword-command exit 5\n' \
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
