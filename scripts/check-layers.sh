#!/usr/bin/env bash
# Checks that the includes of the library's sources point down the layers only:
#   platform, codec, net (with the TLS transport), frame, driver, sasl, smtp and pop3 (neither
#   includes the other), exports.
# A file may include headers of its own folder and of every folder below it. exports/api.h
# (which only declares the functions each part defines for the exports) may be included by
# any part. A folder the order does not know, or an include that climbs out with "..", fails
# too. Usage: check-layers.sh [SRC_DIR]   (default: the src/ folder of this tree)
set -euo pipefail
src=${1:-$(dirname "${BASH_SOURCE[0]}")/../src}
cd "$src"
find . -type f \( -name '*.h' -o -name '*.cpp' \) | sed 's#^\./##' | sort | while read -r file; do
  grep -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' "$file" | sed 's/.*"\(.*\)"/\1/' |
    while read -r inc; do echo "$file $inc"; done || true
done | awk '
  BEGIN {
    n = split("platform codec net frame driver sasl smtp exports", order, " ")
    for (i = 1; i <= n; ++i) level[order[i]] = i
    level["tls"] = level["net"]; level["pop3"] = level["smtp"]
    bad = 0
  }
  {
    file = $1; inc = $2
    split(file, f, "/"); from = f[1]
    if (!(from in level)) { if (!(from in told)) print file ": folder " from " has no place in the layer order"; told[from] = 1; bad = 1; next }
    if (inc ~ /(^|\/)\.\.(\/|$)/) { print file " includes " inc " (climbs out of its folder)"; bad = 1; next }
    if (inc !~ /\//) next                      # the public header, or a file of the same folder
    if (inc == "exports/api.h") next
    split(inc, t, "/"); to = t[1]
    if (to == from) next
    if (!(to in level)) { print file " includes " inc " (a folder the layer order does not know)"; bad = 1; next }
    if (level[to] >= level[from]) { print file " includes " inc " (" (level[to] == level[from] ? "sideways" : "upward") ")"; bad = 1 }
  }
  END { exit bad }'
