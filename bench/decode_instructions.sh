#!/usr/bin/env bash
# unwarble's decoding work as a count that does not depend on the machine's load: the
# instructions callgrind counts while `unwarble --raw` decodes 1,000,000 zero bytes sent
# by bytewarble (16,000,000 samples, 8,000,000 runs of 2 samples), in all and per sample,
# and the functions that take most of them. With an earlier build, its count beside it.
# Under valgrind the processor reports no SHA instructions, so SHA-256 takes its portable
# rounds here (about 63 instructions per payload byte) whatever the machine has.
# Usage: bench/decode_instructions.sh [build folder] [earlier build folder]
#   default build/release. Needs valgrind (apt-get install valgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
before="${2:+$(realpath "$2")}"
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

head -c 1000000 /dev/zero >"$work/zero.bin"
"$build/bytewarble/bytewarble" "$work/zero.bin" "$work/zero.wav" >/dev/null
samples=16000000

count() { # NAME BUILD
    valgrind --tool=callgrind --callgrind-out-file="$work/$1.out" \
        "$2/unwarble/unwarble" --raw "$work/zero.bin" "$work/zero.wav" >"$work/$1.report" 2>"$work/$1.log" || {
        echo "unwarble failed under valgrind:" >&2
        cat "$work/$1.report" "$work/$1.log" >&2
        exit 1
    }
    callgrind_annotate "$work/$1.out" 2>/dev/null >"$work/$1.functions"
    awk -v n="$1" -v s="$samples" '/PROGRAM TOTALS/ { gsub(",", "", $1); printf "%-8s %15s instructions, %.1f per sample\n", n, $1, $1 / s }' \
        "$work/$1.functions"
}
[ -z "$before" ] || count before "$before"
count now "$build"
echo "where they go (now):"
awk '/file:function/ { go = 1; next } go && NF > 2 { sub(/ \[.*\]$/, ""); sub(/\?\?\?:/, ""); print "  " substr($0, 1, 110) }' "$work/now.functions" | head -8
