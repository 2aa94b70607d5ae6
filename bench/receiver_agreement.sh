#!/usr/bin/env bash
# Host model against the simulated chip: recordings of the Monte Carlo benchmark's worst
# conditions (16-bit WAV, written by bench/receiver_monte_carlo --wav-dir) played into
# devicesim (the bootloader on the simulated ATmega328P) and into unwarble --device; each
# answer (the board flashed the image exactly, or not) is compared with the host's.
# Usage: bench/receiver_agreement.sh [build folder] [recordings per condition]
#   (default: build/release, 40)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
per="${2:-40}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

conditions=(
    "noise 12 dB, 44100 Hz, 8 MHz"
    "noise 12 dB, 8000 Hz, 16 MHz"
    "noise 11 dB, 41667 Hz, 16 MHz"
    "high-pass 3675 Hz clipped, noise 15 dB, 44100 Hz, 8 MHz"
    "clicks 20/s, noise 13 dB, 22050 Hz, 16 MHz"
    "dropouts 5/s, noise 13 dB, 41667 Hz, 8 MHz"
    "sender 3 % fast, noise 12 dB, 44100 Hz, 16 MHz"
)
i=0
for c in "${conditions[@]}"; do
    mkdir -p "$work/$i"
    # One frame in two is kept; frames of 1 or 2 pages.
    "$build/bench/receiver_monte_carlo" --only "$c" --pages $((per * 3)) --seed $((i + 11)) \
        --wav-dir "$work/$i" --wav-every 2 >/dev/null
    head -n "$per" "$work/$i/manifest.txt" >>"$work/all.txt"
    i=$((i + 1))
done

total=0
board_agrees=0
unwarble_agrees=0
while read -r wav hex clock offset host name; do
    total=$((total + 1))
    want=1
    [ "$host" = ok ] && want=0
    # The board's answer: the frame was written whole and the flash equals the image:
    # the application started, or (the frames are not sealed) the board waits for the
    # same sound to confirm it (status 3). (The firmware is random bytes, so a started
    # application soon crashes; devicesim's status says so, which is no part of the
    # answer here.)
    status=0
    "$build/devicesim/devicesim" --clock "$clock" --offset "$offset" --hex "$hex" "$wav" >"$work/board.txt" 2>&1 || status=$?
    [ "$status" = 2 ] && { cat "$work/board.txt" >&2; exit 1; }
    board=1
    if { [ "$status" = 3 ] || grep -q '^application  started' "$work/board.txt"; } &&
        grep -q 'application area equal' "$work/board.txt"; then
        board=0
    fi
    heard=0
    "$build/unwarble/unwarble" --device atmega328p --clock "$clock" --offset "$offset" --hex "$hex" "$wav" >"$work/heard.txt" 2>&1 ||
        heard=$?
    [ "$heard" = 2 ] && { cat "$work/heard.txt" >&2; exit 1; }
    [ "$heard" = 3 ] && heard=0
    if [ "$board" = "$want" ]; then
        board_agrees=$((board_agrees + 1))
    else
        echo "devicesim $board, host $host: $name ($(sed -n 's/^verdict *//p' "$work/board.txt"))"
    fi
    if [ "$heard" = "$board" ]; then
        unwarble_agrees=$((unwarble_agrees + 1))
    else
        echo "unwarble --device $heard, devicesim $board: $name ($(sed -n 's/^verdict *//p' "$work/heard.txt"))"
    fi
    if grep -q '^application  started' "$work/board.txt" && grep -q 'application area differs' "$work/board.txt"; then
        echo "devicesim started wrong flash: $name"
    fi
done <"$work/all.txt"
echo "recordings $total: devicesim agrees with the host model on $board_agrees," \
    "unwarble --device with devicesim on $unwarble_agrees"
