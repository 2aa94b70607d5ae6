#!/usr/bin/env bash
# How much the simulated board takes, beside unwarble's verdict on the same files: the
# example sent at 44100 samples per second (pagewarble), then with white noise at falling
# signal-to-noise ratios (fixed seed), behind a first-order high-pass at rising corners
# (sox highpass -1), and played at a wrong speed (sox speed: the sender's clock off by
# that much). Each line: the impairment, then "ok" or the failure for the board
# (devicesim --hex) and for unwarble (--hex).
# Usage: bench/devicesim_margins.sh [build folder]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
hex="$build/examples/blink-16000000.hex"
cd "$work"
"$build/pagewarble/pagewarble" -s 44100 "$hex" signal.wav >/dev/null
# 6 dB below full scale, so that filters and resampling do not clip.
sox signal.wav -b 16 padded.wav gain -6 pad 0.2 0.2

verdicts() { # label file
    local board heard
    # Status 1 (not taken) is a result here, not an error.
    board="$("$build/devicesim/devicesim" --hex "$hex" "$2")" || true
    heard="$("$build/unwarble/unwarble" --hex "$hex" "$2")" || true
    board="$(sed -n 's/^verdict *//p' <<<"$board")"
    heard="$(sed -n 's/^verdict *//p' <<<"$heard")"
    printf '%-22s board: %-52s unwarble: %s\n' "$1" "$board" "$heard"
}

# Noise of RMS 0.5 * 10^(-snr/20) against the signal's RMS of 0.5 (uniform white noise
# has RMS 0.577 of its peak).
for snr in 20 15 12 11 10 9 8 6 4; do
    vol="$(awk -v s="$snr" 'BEGIN { printf "%.4f", 0.5 * 10 ^ (-s / 20) / 0.577 }')"
    sox -R padded.wav -b 16 noise.wav synth whitenoise vol "$vol"
    sox -V1 -m -v 1 padded.wav -v 1 noise.wav -b 16 "noise_$snr.wav"
    verdicts "noise ${snr} dB SNR" "noise_$snr.wav"
done
for corner in 100 300 1000 1500 2000 2500 3000 4000 5000 6000 8000; do
    sox padded.wav -b 16 "highpass_$corner.wav" highpass -1 "$corner"
    verdicts "high-pass ${corner} Hz" "highpass_$corner.wav"
done
for percent in -40 -30 -25 -20 -10 -3 3 10 20 25 30 40; do
    factor="$(awk -v p="$percent" 'BEGIN { printf "%.4f", 1 + p / 100 }')"
    sox padded.wav -b 16 "speed_$percent.wav" speed "$factor" rate -h 48000
    verdicts "clock ${percent} %" "speed_$percent.wav"
done
