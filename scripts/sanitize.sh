#!/usr/bin/env bash
# Sanitizer runs of the test suite.
#
#   scripts/sanitize.sh [asan|tsan|tsan-all|all]     (default: all = asan, then tsan)
#
#   asan      the whole suite built with -DZOV_SANITIZE=ON (AddressSanitizer + UBSan) into
#             build-asan/, then ctest there; leaks are reported too
#   tsan      a ThreadSanitizer build (-fsanitize=thread) into build-tsan/ that runs the
#             thread tests (tests/unit/threads, program test_threads) and the regression
#             tests of fuzzer and sanitizer findings (tests/unit/regress, test_regress)
#   tsan-all  the same build, the whole suite under ctest
#
# Every report fails the run (halt_on_error). Tests that need the real mail servers of
# tests/peers skip themselves unless the peers run; SANITIZE_PEERS=1 starts them first, as
# scripts/test.sh does. Env: ASAN_BUILD (build-asan/), TSAN_BUILD (build-tsan/),
# CTEST_JOBS (4), BUILD_TYPE (Debug).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
asan_build=${ASAN_BUILD:-$repo/build-asan}
tsan_build=${TSAN_BUILD:-$repo/build-tsan}
type=${BUILD_TYPE:-Debug}
jobs=${CTEST_JOBS:-4}
mode=${1:-all}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

start_peers() {
  [[ ${SANITIZE_PEERS:-0} == 1 ]] || return 0
  local peers=$repo/tests/peers
  if [[ -z ${PEER_DIR:-} ]]; then
    PEER_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zov-peers.XXXXXX")
  fi
  export PEER_DIR
  trap 'bash "$repo/tests/peers/peers.sh" down >/dev/null || true' EXIT
  bash "$peers/peers.sh" up
  set -a
  # shellcheck source=/dev/null
  . "$PEER_DIR/peers.env"
  set +a
}

run_asan() {
  echo "== AddressSanitizer + UBSan: $asan_build"
  cmake -S "$repo" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DZOV_SANITIZE=ON >/dev/null
  cmake --build "$asan_build"
  ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"
}

configure_tsan() {
  echo "== ThreadSanitizer: $tsan_build"
  local flags=()
  if grep -q 'ZOV_TSAN' "$repo/CMakeLists.txt"; then
    flags=(-DZOV_TSAN=ON)
  else
    # The top level has no option for it (yet): the flags go in directly.
    flags=("-DCMAKE_C_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
           "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer"
           "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"
           "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread")
  fi
  cmake -S "$repo" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${flags[@]}" >/dev/null
}

run_tsan() {
  configure_tsan
  cmake --build "$tsan_build" --target test_threads test_regress
  local rc=0
  "$tsan_build/tests/test_threads" || rc=1
  "$tsan_build/tests/test_regress" || rc=1
  return $rc
}

run_tsan_all() {
  configure_tsan
  cmake --build "$tsan_build"
  ctest --test-dir "$tsan_build" --output-on-failure -j"$jobs"
}

start_peers
case $mode in
  asan) run_asan ;;
  tsan) run_tsan ;;
  tsan-all) run_tsan_all ;;
  all)
    rc=0
    run_asan || rc=1
    run_tsan || rc=1
    exit $rc
    ;;
  *)
    sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
