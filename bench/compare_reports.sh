#!/usr/bin/env bash
# Two builds of unwarble side by side: every report they give must be the same to the
# byte, so that a change made for speed cannot change what users read. Runs both on
# every recording the tests make (the UnwarbleRecordings fixture's folder) and on a few
# made here: the zero stream (8-bit, 160 MB), stereo 16-bit, 24-bit, 3-channel and
# 8-bit copies of the firmware's recording, and float recordings with samples that are not a number or
# infinite. Each recording is decoded as text, as JSON, with --channel, with --plot and
# -o (the files compared too), through standard input, and the test recordings also with
# --device. The decoder's digest (every figure to the last bit) is compared as well.
# Prints each difference and ends with status 1 when there is any.
# Usage: bench/compare_reports.sh BUILD EARLIER_BUILD [RECORDINGS_DIR]
#   RECORDINGS_DIR defaults to BUILD's tests/unwarble-recordings (made by
#   `ctest --preset release -R UnwarbleRecordings`).
set -euo pipefail
cd "$(dirname "$0")/.."
now="$(realpath "$1")"
then="$(realpath "$2")"
recordings="$(realpath "${3:-$now/tests/unwarble-recordings}")"
[ -f "$recordings/firmware.wav" ] || {
    echo "no recordings in $recordings: run ctest -R UnwarbleRecordings first" >&2
    exit 2
}
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/made" "$work/now" "$work/then"

made="$work/made"
"$now/bytewarble/bytewarble" -c x "$made/zero.wav" >/dev/null
sox -D "$recordings/firmware.wav" -b 16 "$made/stereo.wav" remix 1 1v0.5
sox -D "$recordings/firmware.wav" -b 24 "$made/pcm24.wav"
sox -D "$recordings/firmware.wav" -b 16 "$made/three.wav" remix 1v0.3 1v0.5 1v0.8
# 8-bit unsigned recordings, metered from their bytes: quiet, and in noise, with silence
# around them (-R: the same noise every run).
sox -R -D "$recordings/firmware.wav" -b 8 -e unsigned "$made/u8_quiet.wav" vol 0.05 pad 0.5 0.5
sox -R -n -r "$(soxi -r "$recordings/firmware.wav")" -b 8 -e unsigned "$made/u8_noise_alone.wav" synth 1.2 whitenoise vol 0.2
sox -R -D -m "$recordings/firmware.wav" "$made/u8_noise_alone.wav" -b 8 -e unsigned "$made/u8_noise.wav"
# Float recordings of the firmware with NaN and infinities: one lone sample, a run of them
# at the start, and every 97th sample.
python3 - "$recordings/firmware.wav" "$made" <<'PYTHON'
import struct, sys
wav = open(sys.argv[1], "rb").read()
rate = struct.unpack("<I", wav[24:28])[0]
raw = wav[44:]
floats = [(b - 128) / 128 for b in raw]
def write(name, values):
    data = b"".join(struct.pack("<f", v) for v in values)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 3, 1, rate, 4 * rate, 4, 32) + b"data" + struct.pack("<I", len(data))
    open(f"{sys.argv[2]}/{name}.wav", "wb").write(header + data)
nan, inf = float("nan"), float("inf")
one = list(floats); one[3000] = nan
write("nan_one", one)
start = [nan] * 40 + [inf, -inf] * 30 + list(floats)
write("nan_start", start)
write("nan_every_97", [(nan if k % 3 else -inf) if k % 97 == 0 else v for k, v in enumerate(floats)])
PYTHON

differences=0
compare() { # NAME: compares the two builds' outputs of the last run
    local name="$1"
    if ! diff -r "$work/then" "$work/now" >"$work/diff"; then
        echo "differs: $name"
        head -20 "$work/diff" || true
        differences=$((differences + 1))
    fi
}
run_both() { # NAME ARGS... (in each build's own folder, so file names are the same)
    local name="$1"
    shift
    for side in now then; do
        local build
        build=$([ "$side" = now ] && echo "$now" || echo "$then")
        rm -rf "${work:?}/$side" && mkdir -p "$work/$side"
        (cd "$work/$side" && set +e && "$build/unwarble/unwarble" "$@" >out 2>err </dev/null
            echo "status $?" >>out)
    done
    compare "$name"
    runs=$((runs + 1))
}
run_stdin_both() { # NAME FILE ARGS...
    local name="$1" file="$2"
    shift 2
    for side in now then; do
        local build
        build=$([ "$side" = now ] && echo "$now" || echo "$then")
        rm -rf "${work:?}/$side" && mkdir -p "$work/$side"
        (cd "$work/$side" && set +e && "$build/unwarble/unwarble" "$@" - >out 2>err <"$file"
            echo "status $?" >>out)
    done
    compare "$name"
    runs=$((runs + 1))
}

runs=0
cases=0
decode_all_ways() { # FILE EXPECTATION_ARGS... ; with DEVICE=1 also --device
    local file="$1"
    shift
    local name="${file#"$recordings"/}"
    run_both "$name" "$@" "$file"
    run_both "$name --json" --json "$@" "$file"
    run_both "$name --channel 1 -o --plot" --channel 1 -o payload.bin --plot plot.svg "$@" "$file"
    run_both "$name --json --plot" --json --plot plot.svg "$@" "$file"
    run_stdin_both "$name stdin" "$file" "$@"
    run_stdin_both "$name stdin --channel 1 --json" "$file" --channel 1 --json "$@"
    if [ "${DEVICE:-0}" = 1 ]; then
        run_both "$name --device" --device atmega328p "$@" "$file"
        run_both "$name --device --json" --device atmega328p --json "$@" "$file"
    fi
}
digest_both() { # FILE
    local d
    cases=$((cases + 1))
    for d in sse scalar; do
        "$then/tests/decode_digest_$d" "$1" >"$work/then.digest"
        "$now/tests/decode_digest_$d" "$1" >"$work/now.digest"
        cmp -s "$work/then.digest" "$work/now.digest" || {
            echo "digest ($d) differs: $1"
            { diff "$work/then.digest" "$work/now.digest" || true; } | head -20
            differences=$((differences + 1))
        }
    done
}

hex="$recordings/firmware.hex"
while IFS= read -r file; do
    case "$file" in
    */damaged/*) DEVICE=1 decode_all_ways "$file" --raw "$recordings/damaged/damaged.bin" ;;
    *) DEVICE=1 decode_all_ways "$file" --hex "$hex" ;;
    esac
    DEVICE=0 decode_all_ways "$file"
    digest_both "$file"
done < <(find "$recordings" -name '*.wav' -o -name '*.flac' | sort)
for file in "$made"/*.wav; do
    case "$file" in
    */zero.wav)
        run_both zero --zero "$file"
        run_both "zero --json" --json --zero "$file"
        run_both "zero --channel 1 --plot" --channel 1 --plot plot.svg --zero "$file"
        run_stdin_both "zero stdin" "$file" --zero
        ;;
    *) DEVICE=1 decode_all_ways "$file" --hex "$hex" ;;
    esac
    digest_both "$file"
done
echo "$cases recordings, $runs runs of each build and $((cases * 2)) digests compared: $differences differences"
[ "$differences" = 0 ]
