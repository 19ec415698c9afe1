#!/usr/bin/env bash
# The quick start: sends an HTML message with an inline image and two attachments through
# ZovML to alice@localhost and fetches it back over POP3, on servers of its own, both sessions
# over TLS (STARTTLS and STLS) with certificates of a CA made for the run.
#
# On a fresh Debian machine it first installs what is needed (scripts/install-deps.sh, as
# root) and builds the library and examples/demo.c. Then it starts private mail servers on
# 127.0.0.1 (tests/peers/peers.sh up: Dovecot POP3 and an SMTP server that delivers into
# Dovecot's mailboxes), runs the demo, and always stops the servers again.
#
# Env: BUILD_DIR (default build/), DEMO_POP3_PORT, DEMO_SMTP_PORT, DEMO_NODE_SMTP_PORT,
#      DEMO_POP3S_PORT, DEMO_SMTPS_PORT, DEMO_NODE_SMTPS_PORT (default: free ports),
#      SKIP_DEPS=1 to skip the package check.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
say() { printf '== %s\n' "$*"; }

if [[ ${SKIP_DEPS:-0} != 1 ]]; then
  say "checking the packages (scripts/install-deps.sh)"
  bash "$repo/scripts/install-deps.sh"
elif ! command -v dovecot >/dev/null 2>&1 && [[ ! -x /usr/sbin/dovecot ]]; then
  say "Dovecot is not installed (scripts/install-deps.sh installs it): skipped"
  exit 77
fi

say "building into $build"
if [[ ! -f $build/CMakeCache.txt && -z ${CTEST_RUN:-} ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
demo=$build/examples/demo
if [[ -n ${CTEST_RUN:-} && -x $demo ]]; then
  :  # run by ctest: the tree is built already
elif ! cmake --build "$build" --target zov_demo >"$build/demo-build.log" 2>&1; then
  # A tree whose top CMakeLists.txt does not list examples/ yet: build the library and
  # compile the demo against it directly.
  cmake --build "$build" --target zovml >>"$build/demo-build.log" 2>&1 ||
    { cat "$build/demo-build.log"; exit 1; }
  demo=$build/demo
  cc -Wall -O2 -I"$repo/include" "$repo/examples/demo.c" -L"$build" -lzovml \
     -Wl,-rpath,"$build" -o "$demo"
fi

# The servers keep their state in a folder of their own, removed again at the end.
PEER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zov-demo.XXXXXX")
export PEER_DIR
# Ports: as given, else ones that are free right now (other test runs may hold the defaults).
# Each server has a plain port and an implicit-TLS one (free_ports.py draws them below the
# kernel's range for outgoing connections); should one be taken before a server binds it, the
# servers start again on other free ports.
pick_ports() {
  read -r free1 free2 free3 free4 free5 free6 < <(/usr/bin/python3 "$repo/tests/peers/free_ports.py" 6)
  export POP3_PORT=${DEMO_POP3_PORT:-$free1} SMTP_PORT=${DEMO_SMTP_PORT:-$free2}
  export NODE_SMTP_PORT=${DEMO_NODE_SMTP_PORT:-$free3} POP3S_PORT=${DEMO_POP3S_PORT:-$free4}
  export SMTPS_PORT=${DEMO_SMTPS_PORT:-$free5} NODE_SMTPS_PORT=${DEMO_NODE_SMTPS_PORT:-$free6}
}
export ZOV_PEERS_POSTFIX=0  # the round trip needs no Postfix
stop_servers() {
  say "stopping the servers"
  bash "$repo/tests/peers/peers.sh" down >/dev/null 2>&1 || true
  rm -rf "$PEER_DIR"
}
trap stop_servers EXIT

for attempt in 1 2 3; do
  pick_ports
  say "starting Dovecot POP3 on $POP3_PORT (STLS) and an SMTP server on $SMTP_PORT (STARTTLS), 127.0.0.1"
  if bash "$repo/tests/peers/peers.sh" up >"$PEER_DIR/peers-up.log" 2>&1; then
    break
  fi
  if [[ $attempt == 3 ]]; then
    cat "$PEER_DIR/peers-up.log" >&2
    exit 1
  fi
  say "a port was taken meanwhile: once more on other ports"
done
# shellcheck source=/dev/null
. "$PEER_DIR/peers.env"

say "running $demo"
echo
# Both sessions over STARTTLS / STLS, verified against the CA the servers' certificates were
# made with (tests/tls/make-certs.sh, inside this run's folder: nothing from the system).
"$demo" --host "$ZOV_PEER_HOST" --smtp-port "$ZOV_SMTP_AIO_PORT" --pop3-port "$ZOV_POP3_PORT" \
  --ca-file "$ZOV_TLS_CA"
