#!/usr/bin/env bash
# The board against unwarble on the paths a signal takes to it: sealed random firmware
# through rate converters (sox's `rate -v`, ffmpeg's default, and the two of the front end
# model, line_path.hpp), levels from 0 to -30 dB at comparator offsets up to 20 mV either
# way, an output stage's high-pass and low-pass, and noise. Each recording is played into
# devicesim (the bootloader on the simulated chip, with that offset), into unwarble --hex
# (the decoder, which reads the margin) and into unwarble --device; the model's own
# recordings also carry the host model's verdict (receiver_monte_carlo --paths).
#
# Per condition: recordings, how many unwarble reads exactly with a margin of 0.1 T or
# more, how many the board takes (started, flash equal to the image), how many of the
# first the board takes, and how often unwarble --device and the host model agree with
# the board. Everything is made from fixed seeds, so a build gives the same table each run.
#
# Usage: bench/receiver_paths.sh [build folder] [recordings per condition] [pages per frame]
#   (default: build/release, 40, 32); JOBS recordings at a time (default 8).
# Exit status 0 when every recording was judged (whatever the table says), 1 when the
# board started with wrong flash, 2 when a program reported trouble.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
per="${2:-40}"
pages="${3:-32}"
jobs="${JOBS:-8}"
for tool in sox soxi ffmpeg python3; do
    command -v "$tool" >/dev/null || { echo "receiver_paths.sh: needs $tool" >&2; exit 2; }
done
for program in bench/receiver_monte_carlo devicesim/devicesim unwarble/unwarble pagewarble/pagewarble \
    warbleseal/warbleseal; do
    [ -x "$build/$program" ] || { echo "receiver_paths.sh: $build/$program is missing" >&2; exit 2; }
done
work="$(mktemp -d)"
[ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
export build work

# Conditions of the model (names as receiver_monte_carlo --paths gives them).
model=(
    "steep 8000->48000, -6 dB, offset -5 mV, 16 MHz"
    "steep 22050->48000, -6 dB, offset -5 mV, 16 MHz"
    "steep 41667->48000, -6 dB, offset -5 mV, 16 MHz"
    "steep 44100->48000, -6 dB, offset -5 mV, 16 MHz"
    "steep 44100->48000, -6 dB, offset -5 mV, 8 MHz"
    "steep 41667->44100, -6 dB, offset -5 mV, 16 MHz"
    "short 22050->48000, -6 dB, offset -5 mV, 16 MHz"
    "short 41667->48000, -6 dB, offset -5 mV, 16 MHz"
    "short 44100->48000, -6 dB, offset -5 mV, 16 MHz"
    "short 44100->48000, -6 dB, offset -5 mV, 8 MHz"
    "short 41667->44100, -6 dB, offset -5 mV, 16 MHz"
    "steep 44100->48000, 0 dB, offset -5 mV, 16 MHz"
    "steep 41667->48000, 0 dB, offset -20 mV, 16 MHz"
    "steep 41667->48000, 0 dB, offset +20 mV, 16 MHz"
    "steep 41667->48000, -12 dB, offset -20 mV, 16 MHz"
    "steep 41667->48000, -12 dB, offset +20 mV, 16 MHz"
    "steep 41667->48000, -20 dB, offset -15 mV, 16 MHz"
    "steep 41667->48000, -20 dB, offset +15 mV, 16 MHz"
    "steep 41667->48000, -24 dB, offset -5 mV, 16 MHz"
    "steep 41667->48000, -24 dB, offset +5 mV, 16 MHz"
    "steep 41667->48000, -24 dB, offset -15 mV, 16 MHz"
    "steep 41667->48000, -24 dB, offset +15 mV, 16 MHz"
    "steep 41667->48000, -30 dB, offset -5 mV, 16 MHz"
    "steep 41667->48000, -30 dB, offset +5 mV, 16 MHz"
    "steep 41667->48000, -30 dB, offset -20 mV, 16 MHz"
    "steep 41667->48000, -30 dB, offset +20 mV, 16 MHz"
    "steep 44100->48000, -24 dB, offset -15 mV, 16 MHz"
    "steep 44100->48000, -24 dB, offset +15 mV, 16 MHz"
    "steep 41667->48000, -6 dB, offset -5 mV, low-pass 12 kHz, 16 MHz"
    "steep 41667->48000, -6 dB, offset -5 mV, low-pass 8 kHz, 16 MHz"
    "steep 44100->48000, -6 dB, offset -5 mV, low-pass 12 kHz, 16 MHz"
    "steep 44100->48000, -6 dB, offset -5 mV, low-pass 8 kHz, 16 MHz"
    "short 22050->48000, -6 dB, offset -5 mV, low-pass 8 kHz, 16 MHz"
    "steep 41667->48000, -24 dB, offset -15 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 41667->48000, -24 dB, offset -5 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 41667->48000, -24 dB, offset +5 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 41667->48000, -24 dB, offset +15 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 44100->48000, -24 dB, offset -15 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 44100->48000, -24 dB, offset +15 mV, high-pass 120 Hz, low-pass 12 kHz, noise 30 dB, 16 MHz"
    "steep 44100->48000, -6 dB, offset -5 mV, noise 20 dB, 16 MHz"
    "short 44100->48000, -6 dB, offset -5 mV, noise 20 dB, 16 MHz"
    "steep 41667->48000, -6 dB, offset -5 mV, low-pass 8 kHz, noise 20 dB, 16 MHz"
    "steep 41667->48000, -20 dB, offset -15 mV, high-pass 120 Hz, low-pass 12 kHz, noise 20 dB, 16 MHz"
)
# Conditions through the real converters: tool, from, to, level dB, offset mV, high-pass
# Hz, low-pass Hz (0: none), SNR dB (99: none), clock. Levels are of the sender's file,
# which is at full scale.
real=(
    "sox 44100 48000 0 -5 0 0 99 16000000"
    "sox 44100 48000 -6 -5 0 0 99 16000000"
    "sox 44100 48000 -6 -5 0 0 99 8000000"
    "sox 41667 48000 -6 -5 0 0 99 16000000"
    "sox 22050 48000 -6 -5 0 0 99 16000000"
    "sox 41667 44100 -6 -5 0 0 99 16000000"
    "sox 41667 48000 -24 -15 120 12000 30 16000000"
    "sox 41667 48000 -24 -5 120 12000 30 16000000"
    "sox 41667 48000 -24 5 120 12000 30 16000000"
    "sox 41667 48000 -24 15 120 12000 30 16000000"
    "sox 44100 48000 -24 -15 120 12000 30 16000000"
    "sox 44100 48000 -24 15 120 12000 30 16000000"
    "sox 44100 48000 -6 -5 0 8000 99 16000000"
    "ffmpeg 44100 48000 0 -5 0 0 99 16000000"
    "ffmpeg 44100 48000 -6 -5 0 0 99 16000000"
    "ffmpeg 41667 48000 -6 -5 0 0 99 16000000"
    "ffmpeg 41667 48000 -24 -15 120 12000 30 16000000"
    "ffmpeg 41667 48000 -24 15 120 12000 30 16000000"
)

# The model's recordings, one benchmark run per condition (seeded by its place).
mkdir -p "$work/model"
for i in "${!model[@]}"; do
    printf '%s\t%s\n' "$i" "${model[$i]}"
done >"$work/model.txt"
model_one() {
    local i="$1" name="$2"
    mkdir -p "$work/model/$i"
    "$build/bench/receiver_monte_carlo" --paths --only "$name" --frame-pages "$pages" "$pages" \
        --pages $((per * pages)) --seed $((i + 341)) --wav-dir "$work/model/$i" --wav-every 1 >"$work/model/$i/out.txt"
    [ "$(wc -l <"$work/model/$i/manifest.txt")" -ge 1 ] ||
        { echo "receiver_paths.sh: no condition named \"$name\"" >&2; return 255; }
}
export -f model_one
export per pages
tr '\n' '\0' <"$work/model.txt" | xargs -0 -P "$jobs" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r i name <<<"$1"; model_one "$i" "$name"' _
for i in "${!model[@]}"; do
    cat "$work/model/$i/manifest.txt"
done >"$work/manifest.txt"

# Line noise for the real converters' recordings: Gaussian, 16-bit, -20 dBFS rms, 48000
# samples per second, fixed seed; each recording takes its own stretch of it.
python3 - "$work/noise.wav" <<'EOF'
import random, struct, sys, wave
random.seed(34)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<h", max(-32768, min(32767, round(random.gauss(0, 0.1) * 32768))))
                           for _ in range(48000 * 40)))
EOF

# The real converters' recordings: random firmware (seeded by condition and number),
# sealed, sent by pagewarble at its rate, converted, filtered, noise added.
real_one() {
    local c="$1" k="$2" tool from to level mv highpass lowpass snr clock
    read -r tool from to level mv highpass lowpass snr clock <<<"$3"
    local dir="$work/real/$c/$k"
    mkdir -p "$dir"
    python3 - "$dir/fw.hex" "$pages" $((c * 1000 + k)) <<'EOF'
import random, sys
path, pages, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
# At 0, its first instruction a jump to itself (rjmp .-2): devicesim sees the
# application start and run rather than crash in random code.
start = 0
data = bytes([0xFF, 0xCF]) + bytes(rng.randrange(256) for _ in range(pages * 128 - 2))
with open(path, "w") as out:
    for at in range(0, len(data), 16):
        address = start + at
        record = [16, address >> 8, address & 0xFF, 0] + list(data[at:at + 16])
        out.write(":" + "".join("%02X" % b for b in record) + "%02X\n" % (-sum(record) & 0xFF))
    out.write(":00000001FF\n")
EOF
    "$build/warbleseal/warbleseal" "$dir/fw.hex" "$dir/sealed.hex" >/dev/null
    "$build/pagewarble/pagewarble" -s "$from" "$dir/sealed.hex" "$dir/sent.wav" >/dev/null
    local filters=()
    if [ "$tool" = sox ]; then
        [ "$highpass" != 0 ] && filters+=(highpass "$highpass")
        [ "$lowpass" != 0 ] && filters+=(lowpass "$lowpass")
        sox -V1 "$dir/sent.wav" -e float -b 32 "$dir/line.wav" gain "$level" rate -v "$to" "${filters[@]}"
    else
        local chain="volume=${level}dB,aresample=$to"
        [ "$highpass" != 0 ] && chain+=",highpass=f=$highpass"
        [ "$lowpass" != 0 ] && chain+=",lowpass=f=$lowpass"
        ffmpeg -v error -i "$dir/sent.wav" -af "$chain" -c:a pcm_f32le "$dir/line.wav"
    fi
    if [ "$snr" != 99 ]; then
        # The noise's rms is 0.1; the square's amplitude is 10^(level / 20).
        local gain
        gain=$(python3 -c "print(10 ** (($level - $snr) / 20) / 0.1)")
        sox -V1 "$work/noise.wav" -e float -b 32 "$dir/noise.wav" trim "$(((k * 17) % 30))" "$(soxi -V1 -D "$dir/line.wav")"
        sox -V1 -m -v 1 "$dir/line.wav" -v "$gain" "$dir/noise.wav" -e float -b 32 "$dir/r.wav"
    else
        mv "$dir/line.wav" "$dir/r.wav"
    fi
    local name="$tool $from->$to, $level dB, offset $(printf '%+d' "$mv") mV"
    [ "$highpass" != 0 ] && name+=", high-pass $highpass Hz"
    [ "$lowpass" != 0 ] && name+=", low-pass $((lowpass / 1000)) kHz"
    [ "$snr" != 99 ] && name+=", noise $snr dB"
    name+=", $((clock / 1000000)) MHz"
    echo "$dir/r.wav $dir/sealed.hex $clock $mv - $name" >"$dir/manifest.txt"
}
export -f real_one
for c in "${!real[@]}"; do
    for ((k = 0; k < per; k++)); do
        printf '%s\t%s\t%s\0' "$c" "$k" "${real[$c]}"
    done
done | xargs -0 -P "$jobs" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r c k path_effects <<<"$1"; real_one "$c" "$k" "$path_effects"' _
for c in "${!real[@]}"; do
    for ((k = 0; k < per; k++)); do
        cat "$work/real/$c/$k/manifest.txt"
    done
done >>"$work/manifest.txt"

# Each recording judged: unwarble's decoder (exact, and its margin), the board, the host
# core behind the model (unwarble --device), and the benchmark's host verdict.
judge_one() {
    local n="$1" wav hex clock mv host name
    read -r wav hex clock mv host name <<<"$2"
    local out="$work/judged/$n"
    mkdir -p "$out"
    local decoded=0
    "$build/unwarble/unwarble" --json --hex "$hex" "$wav" >"$out/decoded.json" 2>"$out/decoded.err" || decoded=$?
    [ "$decoded" = 2 ] && { echo "receiver_paths.sh: unwarble: $wav: $(cat "$out/decoded.err")" >&2; return 255; }
    local margin
    margin=$(python3 -c 'import json, sys; q = json.load(open(sys.argv[1])).get("quality") or {}; print(q.get("margin") or 0)' \
        "$out/decoded.json")
    local board=0
    "$build/devicesim/devicesim" --clock "$clock" --offset "$mv" --hex "$hex" "$wav" >"$out/board.txt" 2>&1 ||
        board=$?
    [ "$board" = 2 ] && { echo "receiver_paths.sh: devicesim: $wav: $(cat "$out/board.txt")" >&2; return 255; }
    local wrong=0
    if grep -q '^application  started' "$out/board.txt" && grep -q 'application area differs' "$out/board.txt"; then
        wrong=1
    fi
    local device=0
    "$build/unwarble/unwarble" --device atmega328p --clock "$clock" --offset "$mv" --hex "$hex" "$wav" \
        >"$out/device.txt" 2>&1 || device=$?
    [ "$device" = 2 ] && { echo "receiver_paths.sh: unwarble --device: $wav: $(cat "$out/device.txt")" >&2; return 255; }
    local verdict
    verdict=$(sed -n 's/^verdict *//p' "$out/board.txt")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$decoded" "$margin" "$board" "$device" "$host" "$wrong" \
        "$wav" "$verdict" >"$out/line.txt"
}
export -f judge_one
total=$(wc -l <"$work/manifest.txt")
awk '{ printf "%d\t%s%c", NR - 1, $0, 0 }' "$work/manifest.txt" | xargs -0 -P "$jobs" -n 1 bash -c 'IFS=$'"'"'\t'"'"' read -r n line <<<"$1"; judge_one "$n" "$line"' _ ||
    exit 2
for ((i = 0; i < total; i++)); do
    cat "$work/judged/$i/line.txt"
done >"$work/judged.txt"

# The table: per condition in the order above, then all together. Columns: recordings;
# read: unwarble reads them exactly with a margin of 0.1 T or more (and the smallest and
# largest margin among all it read exactly); board: devicesim takes them (started, flash
# equal); of read: of the read ones, the board takes; --device, host: how often
# unwarble --device and the benchmark's host model (the model's recordings) say what
# the board says. VERBOSE=1 also lists each read recording the board refused.
awk -F'\t' -v verbose="${VERBOSE:-}" '
function line(name, k) {
    printf "%-96s %4d  read %4d (margin %s)  board %4d  of read %4d/%-4d %5.1f %%  --device %4d/%-4d", name, n[k],
        u[k], lo[k] == "" ? "-" : sprintf("%.2f-%.2f", lo[k], hi[k]), b[k], bu[k], u[k],
        u[k] ? 100 * bu[k] / u[k] : 100, d[k], n[k]
    if (hn[k]) printf "  host %4d/%d", h[k], hn[k]
    if (w[k]) printf "  STARTED WITH WRONG FLASH %d", w[k]
    printf "\n"
}
function add(k, took, board, device_agrees, has_host, host_agrees, wrong, margin, exact) {
    if (!(k in n)) order[++count] = k
    n[k]++
    u[k] += took
    b[k] += board
    bu[k] += took && board
    d[k] += device_agrees
    hn[k] += has_host
    h[k] += host_agrees
    w[k] += wrong
    if (exact) {
        if (lo[k] == "" || margin < lo[k]) lo[k] = margin
        if (hi[k] == "" || margin > hi[k]) hi[k] = margin
    }
}
{
    took = $2 == 0 && $3 >= 0.1
    board = $4 == 0
    device_agrees = ($5 == 0) == board
    has_host = $6 != "-"
    host_agrees = has_host && ($6 == "ok") == board
    add($1, took, board, device_agrees, has_host, host_agrees, $7, $3 + 0, $2 == 0)
    order_all = count
    add("all", took, board, device_agrees, has_host, host_agrees, $7, $3 + 0, $2 == 0)
    count = order_all
    if (took && !board && verbose != "") missed[++misses] = $1 ": " $8 " (margin " $3 "; " $9 ")"
    if (!device_agrees) differs[++differ] = $1 ": " $8 " (devicesim " $4 ", unwarble --device " $5 ")"
}
END {
    for (i = 1; i <= count; i++) line(order[i], order[i])
    line("all", "all")
    printf "the board takes %d of the %d recordings unwarble reads with a margin of 0.1 T or more: %.1f %% (goal 99 %%)\n",
        bu["all"], u["all"], u["all"] ? 100 * bu["all"] / u["all"] : 100
    for (i = 1; i <= differ; i++) print "unwarble --device disagrees: " differs[i]
    for (i = 1; i <= misses; i++) print "refused, read with margin: " missed[i]
}' "$work/judged.txt"
if [ -n "${KEEP:-}" ]; then
    mkdir -p "$KEEP"
    cp "$work/judged.txt" "$KEEP/"
fi
awk -F'\t' '$7 == 1 { bad = 1 } END { exit bad }' "$work/judged.txt" || exit 1
