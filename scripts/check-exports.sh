#!/usr/bin/env bash
# Checks that the shared library exports exactly the 36 Zov... functions of
# src/exports/zovml.map and nothing else. Usage: check-exports.sh LIBRARY
set -euo pipefail
lib=$1
map=$(dirname "${BASH_SOURCE[0]}")/../src/exports/zovml.map
want=$(grep -oE 'Zov[A-Za-z0-9]+' "$map" | sort)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort)
if [[ "$want" != "$have" ]]; then
  echo "exports of $lib differ from zovml.map:"
  diff <(echo "$want") <(echo "$have") || true
  exit 1
fi
echo "exports: $(echo "$have" | wc -l) Zov functions, nothing else"
