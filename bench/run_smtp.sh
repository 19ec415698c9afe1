#!/usr/bin/env bash
# Builds and runs the SMTP sending benchmark: one message with a random attachment (10 MiB
# unless given) sent by ZovML (step delay 0) and by Python's smtplib + email to the same local
# sink, several times, and prints one table: the sink's ceiling (a raw client writing the same
# data volume), each sender's time and MB/s, and the ratio ZovML / smtplib, per run and as
# the median of the runs.
#
#   bench/run_smtp.sh [MiB] [build-dir] [runs]      (runs: 5 unless RUNS says otherwise)
#
# Needs the top-level option ZOV_BUILD_BENCH (adds this folder) and python3 on the PATH
# (PYTHON names another interpreter). MB/s counts attachment bytes (MiB = 2^20) per second.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mib=${1:-10}
build=${2:-$repo/build-bench}
runs=${3:-${RUNS:-5}}
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DZOV_BUILD_BENCH=ON -DZOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_smtp_send >/dev/null

rows=$(mktemp)
run_out=$(mktemp)
trap 'rm -f "$rows" "$run_out"' EXIT
for ((i = 1; i <= runs; i++)); do
  if ! "$build/bench/bench_smtp_send" "$mib" "${PYTHON:-python3}" >"$run_out"; then
    cat "$run_out" >&2
    exit 1
  fi
  # One row per run: ceiling MB/s, ZovML seconds, smtplib seconds ("-" when it did not run).
  awk '
    /^sink ceiling/ { for (i = 1; i <= NF; i++) if ($i == "MB/s") ceiling = $(i - 1) }
    /^ZovML SendEmail:/ { zov = $3 }
    /^Python smtplib \+ email:/ { py = ($6 == "s") ? $5 : "-" }
    END { printf "%s %s %s\n", ceiling, zov, (py == "" ? "-" : py) }
  ' "$run_out" >>"$rows"
done

awk -v mib="$mib" -v runs="$runs" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  function cell(v, fmt) { return v == "-" ? "-" : sprintf(fmt, v) }
  {
    n++
    c[n] = $1; zs[n] = $2; zr[n] = mib / $2
    if ($3 != "-") { m++; ps[m] = $3; pr[m] = mib / $3; ra[m] = $3 / $2; rowPs = $3; rowPr = mib / $3; rowRa = $3 / $2 }
    else { rowPs = "-"; rowPr = "-"; rowRa = "-" }
    line[n] = sprintf("%-8s %12.1f %10.3f %10.1f %12s %12s %8s", n, $1, $2, mib / $2,
                      cell(rowPs, "%.3f"), cell(rowPr, "%.1f"), cell(rowRa, "%.2f"))
  }
  END {
    printf "SMTP send: one message, %s MiB random attachment (fixed seed), step delay 0, %d run(s)\n", mib, runs
    printf "%-8s %12s %10s %10s %12s %12s %8s\n", "run", "sink MB/s", "ZovML s", "ZovML MB/s", "smtplib s", "smtplib MB/s", "ratio"
    for (i = 1; i <= n; i++) print line[i]
    printf "%-8s %12.1f %10.3f %10.1f %12s %12s %8s\n", "median", median(c, n), median(zs, n), median(zr, n),
           (m ? sprintf("%.3f", median(ps, m)) : "-"), (m ? sprintf("%.1f", median(pr, m)) : "-"),
           (m ? sprintf("%.2f", median(ra, m)) : "-")
    if (m < n) print "smtplib did not run in every run (is python3 on the PATH?)"
  }
' "$rows"
