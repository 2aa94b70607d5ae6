#!/usr/bin/env bash
# devicesim's speed: simulated seconds per second of wall-clock time, for the example at
# 44100 samples per second (the bootloader mostly asleep between edges, then the
# application busy in its delay loop) and for the 16 KiB example at 8000 (43 s of signal,
# an edge interrupt every 0.3 ms). The simulated time is the report's; the wall-clock
# time the shell's.
# Usage: bench/devicesim_speed.sh [build folder]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

measure() { # name hex rate
    "$build/pagewarble/pagewarble" -s "$3" "$2" "$work/$1.wav" >/dev/null
    local start end simulated
    start="$(date +%s.%N)"
    simulated="$("$build/devicesim/devicesim" --json --hex "$2" "$work/$1.wav" |
        sed -n 's/.*"simulated_seconds":\([0-9.]*\).*/\1/p')"
    end="$(date +%s.%N)"
    awk -v name="$1" -v s="$simulated" -v a="$start" -v b="$end" \
        'BEGIN { printf "%-12s %7.2f s simulated in %6.2f s: %6.1f simulated seconds per second\n", name, s, b - a, s / (b - a) }'
}

measure blink-44100 "$build/examples/blink-16000000.hex" 44100
measure big-8000 "$build/examples/big-16000000.hex" 8000
measure big-44100 "$build/examples/big-16000000.hex" 44100
