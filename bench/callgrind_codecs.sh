#!/usr/bin/env bash
# Instruction counts of the three codec exports under valgrind's callgrind, beside the same
# work done by OpenSSL and GMime: repeatable on a noisy machine, where wall times are not.
#
#   bench/callgrind_codecs.sh [MiB] [build-dir]        (MiB of input, default 4)
#
# Inputs come from a fixed seed: MiB random bytes (encode), their Base64 in 76-character CRLF
# lines (decode), MiB of text in CRLF lines (quote). Only the instructions executed inside the
# named function (and what it calls) are counted (--toggle-collect), not reading the input.
# Prints instructions in total and per input byte (per binary byte for the Base64 codecs).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
mib=${1:-4}
build=${2:-${BUILD:-$repo/build-bench}}
command -v valgrind >/dev/null || { echo "valgrind is missing (apt-get install valgrind)" >&2; exit 1; }
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DZOV_BUILD_BENCH=ON \
  -DZOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zov_run peer_codecs >/dev/null

work=$(mktemp -d /tmp/zov-callgrind-XXXXXX)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" "$mib" <<'PY'
import base64, random, sys
d, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261222)
data = rng.randbytes(mib << 20)
open(d + "/in.bin", "wb").write(data)
open(d + "/in.b64", "wb").write(b"".join(base64.b64encode(data[i:i + 57]) + b"\r\n" for i in range(0, len(data), 57)))
words = "the of and to in is that for it as was with message attachment sender header body mail".split()
out, line = bytearray(), bytearray()
while len(out) < (mib << 20):
    w = rng.choice(words).encode()
    r = rng.random()
    w += b"=x" if r < 0.01 else (b"\xe9" if r < 0.02 else b"")
    line += w + b" "
    if len(line) > 66:
        out += line + b"\r\n"
        line = bytearray()
open(d + "/in.txt", "wb").write(bytes(out[:mib << 20]))
PY

bytes=$((mib << 20))
count() {  # label function program args...
  local label=$1 fn=$2
  shift 2
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --collect-atstart=no \
    --toggle-collect="$fn" "$@" >/dev/null 2>"$work/vg.err" || { cat "$work/vg.err" >&2; return 1; }
  local ir
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$work/cg.out")
  awk -v l="$label" -v ir="$ir" -v n="$bytes" 'BEGIN { printf "%-44s %16s %10.3f\n", l, ir, ir / n }'
}

printf 'callgrind instruction counts, %d MiB input (seed 20261222)\n' "$mib"
printf '%-44s %16s %10s\n' "function" "instructions" "per byte"
count "ZovEncodeBuffer" ZovEncodeBuffer "$build/bench/zov_run" enc "$work/in.bin"
count "OpenSSL EVP_EncodeBlock" EVP_EncodeBlock "$build/bench/peer_codecs" openssl-enc "$work/in.bin"
count "GMime g_mime_encoding_base64_encode_close" g_mime_encoding_base64_encode_close \
  "$build/bench/peer_codecs" gmime-enc "$work/in.bin"
count "ZovDecodeBuffer" ZovDecodeBuffer "$build/bench/zov_run" dec "$work/in.b64"
count "OpenSSL EVP_DecodeBlock (per line)" EVP_DecodeBlock "$build/bench/peer_codecs" openssl-dec "$work/in.b64"
count "GMime g_mime_encoding_base64_decode_step" g_mime_encoding_base64_decode_step \
  "$build/bench/peer_codecs" gmime-dec "$work/in.b64"
count "ZovQuoteBuffer" ZovQuoteBuffer "$build/bench/zov_run" quote "$work/in.txt"
count "GMime g_mime_encoding_quoted_encode_close" g_mime_encoding_quoted_encode_close \
  "$build/bench/peer_codecs" gmime-qp "$work/in.txt"
