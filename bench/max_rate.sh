#!/usr/bin/env bash
# The highest sender rate that the simulated board still takes, at 8 and at 16 MHz: the
# margin above 44100 (the senders' highest rate) that the bootloader's edge interrupt and
# page writes leave. The senders stop at 44100, so the signal is pagewarble's at 44100
# with its WAV header set to a higher rate: the same samples, played faster, an exact
# sender at that rate. From 44100 upwards in steps (default 2000) until devicesim refuses,
# for each clock's blink example and, at 16 MHz, the 16 KiB one as well, each sealed; then
# the same for the ATtiny85's board (its bootloader for each clock, its sealed blink),
# whose comparator interrupt times every edge with Timer0.
# Usage: bench/max_rate.sh [build folder] [step] [board]
#   (default: build/release, 2000, all; board: atmega328p, attiny85 or all)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
step="${2:-2000}"
boards="${3:-all}"
case "$boards" in
atmega328p) cases="blink:8000000 blink:16000000 big:16000000" ;;
attiny85) cases="blink_attiny85:8000000 blink_attiny85:16000000" ;;
all) cases="blink:8000000 blink:16000000 big:16000000 blink_attiny85:8000000 blink_attiny85:16000000" ;;
*) echo "board: atmega328p, attiny85 or all, not $boards" >&2; exit 2 ;;
esac
devicesim="$build/devicesim/devicesim"
[ -x "$devicesim" ] || { echo "$devicesim is missing: build the release preset" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for case in $cases; do
    example="${case%%:*}"
    clock="${case##*:}"
    plain="$build/examples/$example-$clock.hex"
    [ -f "$plain" ] || { echo "$plain is missing: build the examples" >&2; exit 1; }
    # Sealed, so that one play starts it (an unsealed frame waits for a second play).
    hex="$work/$example-$clock.sealed.hex"
    "$build/warbleseal/warbleseal" "$plain" "$hex" >/dev/null
    board=()
    if [ "${example%_attiny85}" != "$example" ]; then
        board=(--bootloader "$build/device/attiny85/bootloader-$clock.elf")
        [ -f "${board[1]}" ] || { echo "${board[1]} is missing: build the release preset" >&2; exit 1; }
    fi
    "$build/pagewarble/pagewarble" -s 44100 "$hex" "$work/signal.wav" >/dev/null
    rate=44100
    highest=""
    while [ "$rate" -le 400000 ]; do
        bench/relabel_wav.py "$work/signal.wav" "$work/fast.wav" "$rate"
        status=0
        verdict="$("$devicesim" "${board[@]}" --clock "$clock" --hex "$hex" "$work/fast.wav" |
            sed -n 's/^verdict *//p')" || status=$?
        if [ "$status" -eq 2 ]; then
            echo "devicesim failed at $rate Hz" >&2
            exit 1
        fi
        if [ "$status" -ne 0 ]; then
            break
        fi
        highest="$rate"
        rate=$((rate + step))
    done
    if [ -z "$highest" ]; then
        echo "$example at $clock Hz: not even 44100 flashes: $verdict"
    else
        printf '%-14s at %8s Hz: flashes up to %6s samples per second (%3d %% of 44100); at %6s: %s\n' \
            "$example" "$clock" "$highest" $((highest * 100 / 44100)) "$rate" "$verdict"
    fi
done
