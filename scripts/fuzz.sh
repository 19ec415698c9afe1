#!/usr/bin/env bash
# Builds and runs the libFuzzer targets of fuzz/ (clang, AddressSanitizer + UBSan).
#
#   scripts/fuzz.sh TARGET SECONDS   one target (name as in fuzz/, e.g. smtp_reply)
#   scripts/fuzz.sh all SECONDS      every target in turn, SECONDS each
#   scripts/fuzz.sh ci               every target for 2 s on its seed corpus (about 30 s in all)
#   scripts/fuzz.sh build            build only
#   scripts/fuzz.sh list             the target names
#
# The seed corpus of a target is fuzz/corpus/<target>/ and is only read; what a run finds
# goes to a working corpus in the build tree ($FUZZ_BUILD/corpus/<target>/), crashes and
# their inputs to $FUZZ_BUILD/artifacts/. The exit status is 1 when any target crashed.
#
# Env: FUZZ_BUILD (default build-fuzz/ in the repository), CC/CXX (default clang/clang++),
#      FUZZ_ARGS (more libFuzzer options, e.g. "-jobs=4 -workers=4").
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD:-$repo/build-fuzz}
targets=(smtp_reply pop3_reply pop3_lists smtp_session pop3_session smtp_compose mime_decode
         header_decode codecs verify_format extract host_api sasl_scram)

usage() {
  sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
}

build_targets() {
  if ! command -v "${CXX:-clang++}" >/dev/null 2>&1; then
    echo "fuzz.sh: ${CXX:-clang++} not found (apt-get install clang libclang-rt-14-dev)" >&2
    exit 2
  fi
  if [[ ! -f $build/CMakeCache.txt ]]; then
    # With the top level wired (add_subdirectory(fuzz) under ZOV_FUZZ) the whole project is
    # configured without its tests; otherwise fuzz/ is configured on its own.
    local source=$repo/fuzz extra=()
    if grep -q 'add_subdirectory(fuzz)' "$repo/CMakeLists.txt"; then
      source=$repo
      extra=(-DZOV_FUZZ=ON -DZOV_BUILD_TESTS=OFF)
    fi
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" "${extra[@]}" >/dev/null
  fi
  cmake --build "$build" --target "${targets[@]/#/fuzz_}"
}

binary_of() {
  local b
  for b in "$build/fuzz_$1" "$build/fuzz/fuzz_$1"; do
    if [[ -x $b ]]; then
      echo "$b"
      return
    fi
  done
  echo "fuzz.sh: no program for target $1 in $build" >&2
  exit 2
}

# run TARGET SECONDS: fuzzes one target; answers 0, or 1 when it crashed.
run() {
  local t=$1 secs=$2 bin work
  bin=$(binary_of "$t")
  work=$build/corpus/$t
  mkdir -p "$work" "$build/artifacts"
  echo "== fuzz $t for ${secs}s"
  # shellcheck disable=SC2086
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" ${FUZZ_ARGS:-} \
      "$work" "$repo/fuzz/corpus/$t" >"$build/artifacts/$t.log" 2>&1; then
    echo "!! $t crashed; log: $build/artifacts/$t.log"
    grep -E 'ERROR|invariant|SUMMARY|runtime error' "$build/artifacts/$t.log" | head -5 || true
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/artifacts/$t.log" | tr '\n' ' '
  echo
  return 0
}

[[ $# -ge 1 ]] || usage
case $1 in
  list)
    printf '%s\n' "${targets[@]}"
    ;;
  build)
    build_targets
    ;;
  ci)
    build_targets
    rc=0
    for t in "${targets[@]}"; do run "$t" 2 || rc=1; done
    exit $rc
    ;;
  all)
    [[ $# -eq 2 ]] || usage
    build_targets
    rc=0
    for t in "${targets[@]}"; do run "$t" "$2" || rc=1; done
    exit $rc
    ;;
  *)
    [[ $# -eq 2 ]] || usage
    found=0
    for t in "${targets[@]}"; do [[ $t == "$1" ]] && found=1; done
    [[ $found -eq 1 ]] || { echo "fuzz.sh: unknown target $1 (scripts/fuzz.sh list)" >&2; exit 2; }
    build_targets
    run "$1" "$2"
    ;;
esac
