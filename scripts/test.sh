#!/usr/bin/env bash
# The whole test run: installs missing packages, builds (configuring build/ first when needed), starts the real mail
# servers on 127.0.0.1 (tests/peers/peers.sh up), runs ctest with the variables of peers.env
# exported, then the Python package installed into fresh virtual environments and tested
# there (scripts/test-python-package.sh), then the peers' own selftest, and always stops the
# peers again.
#
# Env: BUILD_DIR (default build/), CTEST_JOBS (4), PEER_DIR (default: a fresh temp folder),
#      ports as in tests/peers/*.sh.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
peers=$repo/tests/peers

# Installs what is missing (a fast no-op when everything is there), so this one command
# works on a fresh Debian machine.
if [[ ${ZOV_SKIP_INSTALL:-0} != 1 ]]; then
  bash "$repo/scripts/install-deps.sh"
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build"

# Each run gets its own state folder, so nothing is left over from an earlier one. It is
# removed after a run that passed and kept (logs, spools, maildirs) after one that failed.
own_dir=
if [[ -z ${PEER_DIR:-} ]]; then
  PEER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zov-peers.XXXXXX")
  own_dir=$PEER_DIR
fi
export PEER_DIR
rc=1
finish() {
  bash "$peers/peers.sh" down >/dev/null || true
  if [[ -n $own_dir ]]; then
    if [[ $rc -eq 0 ]]; then
      rm -rf -- "$own_dir"
    else
      echo "peer logs kept in $own_dir"
    fi
  fi
}
trap finish EXIT

# Dovecot and aiosmtpd listen on ::1 as well when the machine has IPv6, so the IPv6 tests
# meet real servers too.
if [[ -z ${PEER_HOST6+set} ]] &&
   /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
  export PEER_HOST6=::1
fi
bash "$peers/peers.sh" up
set -a
# shellcheck source=/dev/null
. "$PEER_DIR/peers.env"
set +a
# The shared documents and corpus sit beside the clone (../shared) where there is one.
if [[ -z ${ZOV_SHARED_DIR:-} && -d $repo/../shared ]]; then
  ZOV_SHARED_DIR=$(cd "$repo/../shared" && pwd)
  export ZOV_SHARED_DIR
fi

rc=0
ctest --test-dir "$build" --output-on-failure -j"${CTEST_JOBS:-4}" || rc=1
echo "== Python package in fresh virtual environments"
bash "$repo/scripts/test-python-package.sh" || rc=1
echo "== peer selftest"
/usr/bin/python3 "$peers/selftest.py" "$PEER_DIR/peers.env" || rc=1
exit $rc
