#!/usr/bin/env bash
# The fewest clock cycles a sample of the sender with which each chip's bootloader still
# takes a frame: for each chip and clock, the highest sender rate at which the simulated
# board starts the sealed blink, found by bisection to 10 samples per second, and the
# clock divided by it. pagewarble's signal at 44100 is relabelled to each rate tried (the
# same samples played faster or slower: an exact sender at that rate). The 8 MHz
# bootloader runs every clock up to 12 MHz, the 16 MHz one the rest (devicesim warns
# that the clock differs from the build's). unwarble --device holds a sender to the
# figures this prints (diagnosis/diagnosis.hpp).
# Usage: bench/clock_limit.sh [build folder] [clocks...]
#   (default: build/release, 2000000 4000000 7200000 8000000 8800000 16000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
shift || true
clocks=("$@")
[ ${#clocks[@]} -gt 0 ] || clocks=(2000000 4000000 7200000 8000000 8800000 16000000)
devicesim="$build/devicesim/devicesim"
[ -x "$devicesim" ] || { echo "$devicesim is missing: build the release preset" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# highest CHIP CLOCK: prints the chip, the clock, the highest rate and cycles a sample.
highest() {
    local chip="$1" clock="$2" built=8000000 example=blink folder=avr
    [ "$clock" -gt 12000000 ] && built=16000000
    [ "$chip" = attiny85 ] && example=blink_attiny85 folder=attiny85
    local hex="$build/examples/$example-$built.sealed.hex"
    local dir="$work/$chip-$clock"
    mkdir -p "$dir"
    "$build/pagewarble/pagewarble" -s 44100 "$hex" "$dir/signal.wav" >/dev/null 2>&1
    local low=1000 high=400000 middle
    while [ $((high - low)) -gt 10 ]; do
        middle=$(((low + high) / 2))
        bench/relabel_wav.py "$dir/signal.wav" "$dir/t.wav" "$middle"
        if "$devicesim" --bootloader "$build/device/$folder/bootloader-$built.elf" --clock "$clock" --hex "$hex" \
            "$dir/t.wav" >/dev/null 2>&1; then
            low=$middle
        else
            high=$middle
        fi
    done
    printf '%-10s at %8s Hz: takes up to %6s samples per second: %s clock cycles a sample\n' "$chip" "$clock" "$low" \
        "$(python3 -c "print(f'{$clock / $low:.2f}')")"
}

for chip in atmega328p attiny85; do
    for clock in "${clocks[@]}"; do
        highest "$chip" "$clock" >"$work/$chip-$clock.txt" &
    done
done
wait
for chip in atmega328p attiny85; do
    for clock in "${clocks[@]}"; do
        cat "$work/$chip-$clock.txt"
    done
done
