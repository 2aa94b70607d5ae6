#!/usr/bin/env bash
# unwarble's decoding speed side by side with sox reading the same file, on three inputs:
# the zero stream's WAV file (160,000,106 bytes, 8-bit mono), a stereo 16-bit recording
# of 1,000,000 payload bytes (64 MB; unwarble first chooses the louder channel, then
# decodes), and the zero stream through standard input (sox reading it there too). Every command runs once a round,
# the commands of a round one after the other, so that a busy machine slows all of them
# alike; the table gives each command's median wall time and its ratio to sox's. Then
# unwarble's peak memory on the zero stream (target: under 32 MiB).
# Usage: bench/compare_decode.sh [build folder] [earlier build folder]
#   default build/release; with an earlier build, its unwarble runs beside it ("before").
#   ROUNDS (default 7) sets the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/timed_rounds.sh
build="$(realpath "${1:-build/release}")"
before="${2:+$(realpath "$2")}"
rounds="${ROUNDS:-7}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command -v sox >/dev/null || { echo "sox is needed (apt-get install sox)" >&2; exit 1; }

"$build/bytewarble/bytewarble" -c x "$work/zero.wav" >/dev/null
head -c 1000000 /dev/zero | tr '\0' '\145' >"$work/payload.bin"
"$build/bytewarble/bytewarble" "$work/payload.bin" "$work/mono.wav" >/dev/null
# The signal on both channels, the second at half the level.
sox -D "$work/mono.wav" -b 16 "$work/stereo.wav" remix 1 1v0.5
rm "$work/mono.wav"

names=()
commands=()
add() {
    names+=("$1")
    commands+=("$2")
}
for input in zero stereo stdin; do
    case "$input" in
    zero) args="--zero $work/zero.wav" file="$work/zero.wav" ;;
    stereo) args="--raw $work/payload.bin $work/stereo.wav" file="$work/stereo.wav" ;;
    stdin) args="--zero - <$work/zero.wav" file="$work/zero.wav" ;;
    esac
    if [ "$input" = stdin ]; then
        add "$input: sox" "sox -t wav - -t raw /dev/null <$file"
    else
        add "$input: sox" "sox $file -t raw /dev/null"
    fi
    [ -z "$before" ] || add "$input: unwarble before" "$before/unwarble/unwarble $args"
    add "$input: unwarble" "$build/unwarble/unwarble $args"
done

run_rounds "$rounds"

printf '%-26s %12s %10s\n' command "median (s)" "x sox"
for i in "${!commands[@]}"; do
    [[ "${names[$i]}" == *": sox" ]] && sox_time=$(median "$i")
    awk -v n="${names[$i]}" -v t="$(median "$i")" -v s="$sox_time" \
        'BEGIN { printf "%-26s %12.3f %10.2f\n", n, t / 1e9, t / s }'
done
echo "($rounds rounds)"

/usr/bin/time -f "unwarble peak resident memory: %M KiB (target: under 32768 KiB)" \
    "$build/unwarble/unwarble" --zero "$work/zero.wav" >/dev/null
