#!/usr/bin/env bash
# Decoding the zero stream's WAV file (160,000,106 bytes) with unwarble, side by side with
# sox reading the same file, and unwarble's peak memory on it (target: under 32 MiB).
# Usage: bench/compare_decode.sh [build folder]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in hyperfine sox; do
    command -v "$tool" >/dev/null || { echo "$tool is needed (apt-get install $tool)" >&2; exit 1; }
done
"$build/bytewarble/bytewarble" -c x "$work/zero.wav"
hyperfine --warmup 2 --runs 10 \
    -n unwarble "$build/unwarble/unwarble --zero $work/zero.wav" \
    -n sox "sox $work/zero.wav -t raw /dev/null"

/usr/bin/time -f "unwarble peak resident memory: %M KiB (target: under 32768 KiB)" \
    "$build/unwarble/unwarble" --zero "$work/zero.wav" >/dev/null
