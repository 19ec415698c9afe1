#!/usr/bin/env bash
# One command for the whole benchmark suite: installs the peers (Debian packages), builds the
# library's benchmark programs and the C peers in Release mode, and runs every workload with
# the library and each peer interleaved in the same run (bench/run_all.py), printing one table,
# then the codecs' instruction counts under callgrind (bench/callgrind_codecs.sh, 4 MiB inputs).
#
#   bench/run_all.sh [run_all.py options]
#     --rounds N (5)  --mib N (10, the attachment)  --codec-mib N (64)  --messages N (200)
#     --w4-messages N (50)  --workloads W1,W1b,W2,W2b,W3,W4
#     --markdown FILE (also write the table as Markdown)
#
# Env: BUILD (build dir, default <repo>/build-bench), NO_INSTALL=1 (skip apt-get),
#      NO_CALLGRIND=1 (table only),
#      BENCH_WORK (scratch dir, default /tmp/zov-bench; Dovecot's maildirs live there).
# Servers (the SMTP sink, a private Dovecot) listen on 127.0.0.1 only and are stopped by PID.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD:-$repo/build-bench}
work=${BENCH_WORK:-/tmp/zov-bench}

packages=(curl swaks msmtp libgmime-3.0-dev ripmime mpack pkg-config libssl-dev dovecot-pop3d valgrind python3)
if [[ ${NO_INSTALL:-0} != 1 ]]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    echo "installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q >&2
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2
  fi
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOV_BUILD_BENCH=ON \
  -DZOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zov_run bench_sink bench_spawn gmime_decode peer_codecs >/dev/null

/usr/bin/python3 "$here/run_all.py" --build "$build" --work "$work" "$@"
case " $* " in *" --help "* | *" -h "*) exit 0 ;; esac
if [[ ${NO_CALLGRIND:-0} != 1 ]]; then
  echo
  bash "$here/callgrind_codecs.sh" 4 "$build"
fi
