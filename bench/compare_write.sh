#!/usr/bin/env bash
# Whole-process cost of writing the zero stream as a WAV file, side by side with a plain
# write of the same number of bytes, and the peak memory of that run.
# Usage: bench/compare_write.sh [path to bytewarble]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
program="$(realpath "${1:-build/release/bytewarble/bytewarble}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# 44-byte header + 62 + 16 * 10,000,000 samples.
bytes=160000106

command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }
hyperfine --warmup 2 --runs 10 \
    -n bytewarble "$program -c x $work/out.wav" \
    -n "head -c" "head -c $bytes /dev/zero > $work/plain"

# Payload (10,000,000) + waveform (160,000,062) bytes is the floor.
/usr/bin/time -f "peak resident memory: %M KiB (payload + waveform: 166016 KiB)" "$program" -c x "$work/out.wav"
