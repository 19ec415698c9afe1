#!/usr/bin/env bash
# Builds and runs the SMTP sending benchmark: one message with a 10 MiB random attachment
# sent by ZovML (step delay 0) and by Python's smtplib + email to the same local sink.
#
#   bench/run_smtp.sh [MiB] [build-dir]
#
# Needs the top-level option ZOV_BUILD_BENCH (adds this folder) and python3 on the PATH.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mib=${1:-10}
build=${2:-$repo/build-bench}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DZOV_BUILD_BENCH=ON -DZOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_smtp_send >/dev/null
exec "$build/bench/bench_smtp_send" "$mib" "${PYTHON:-python3}"
