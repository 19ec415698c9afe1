#!/usr/bin/env bash
# Builds and runs the decoding benchmark: one message with a 10 MiB random attachment read
# from a local file in source mode by ZovML, and by Python's email package and ripmime on the
# same file in the same run.
#
#   bench/run_decode.sh [MiB] [build-dir]
#
# Needs the top-level option ZOV_BUILD_BENCH (adds this folder), python3 and ripmime (Debian's
# package) on the PATH; a missing peer is reported and skipped.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mib=${1:-10}
build=${2:-$repo/build-bench}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DZOV_BUILD_BENCH=ON -DZOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_decode_source >/dev/null
exec "$build/bench/bench_decode_source" "$mib" "${PYTHON:-python3}"
