#!/usr/bin/env bash
# Whole-process cost of writing the zero stream as a WAV file, side by side with a plain
# write of the same number of bytes, and the peak memory of that run. Every command runs
# once a round, the commands of a round one after the other, so that a busy machine slows
# all of them alike; the table gives each command's median wall time and its ratio to the
# plain write's.
# Usage: bench/compare_write.sh [path to bytewarble] [earlier bytewarble]
#   default: the release build; with an earlier bytewarble, it runs beside it ("before").
#   ROUNDS (default 10) sets the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timed_rounds.sh
program="$(realpath "${1:-build/release/bytewarble/bytewarble}")"
before="${2:+$(realpath "$2")}"
rounds="${ROUNDS:-10}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# 44-byte header + 62 + 16 * 10,000,000 samples.
bytes=160000106

names=("head -c" bytewarble)
commands=("head -c $bytes /dev/zero >$work/plain" "$program -c x $work/out.wav")
if [ -n "$before" ]; then
    names+=("bytewarble before")
    commands+=("$before -c x $work/before.wav")
fi

# One round first, untimed, so that every command starts from a warm page cache.
for command in "${commands[@]}"; do
    bash -c "$command" >/dev/null
done
run_rounds "$rounds"
[ "$(stat -c %s "$work/out.wav")" = "$bytes" ] || { echo "bytewarble wrote $(stat -c %s "$work/out.wav") bytes, not $bytes" >&2; exit 1; }

plain=$(median 0)
printf '%-20s %12s %10s\n' command "median (s)" "x head -c"
for i in "${!commands[@]}"; do
    awk -v n="${names[$i]}" -v t="$(median "$i")" -v s="$plain" \
        'BEGIN { printf "%-20s %12.3f %10.2f\n", n, t / 1e9, t / s }'
done
echo "($rounds rounds)"

# Payload (10,000,000) + waveform (160,000,062) bytes is the floor.
/usr/bin/time -f "peak resident memory: %M KiB (payload + waveform: 166016 KiB)" "$program" -c x "$work/out.wav"
