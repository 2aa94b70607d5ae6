#!/usr/bin/env bash
# Makes the recordings that unwarble's tests read: the firmware as pagewarble sends it, and
# what sox makes of it (resampled, converted, mixed, filtered) or makes itself, one folder
# per test case. Runs natively before the tests, so that the Windows tests under Wine read
# the same files through the Z: drive: a Windows program under Wine cannot wait for a Unix
# program such as sox.
# Usage: unwarble_recordings.sh OUT_DIR HEX_FILE PAGEWARBLE BYTEWARBLE [EMULATOR...]
set -euo pipefail
out="$1"
hex="$(realpath "$2")"
pagewarble="$3"
bytewarble="$4"
shift 4

rm -rf "$out"
mkdir -p "$out"
cd "$out"
cp "$hex" firmware.hex
"$@" "$pagewarble" firmware.hex firmware.wav </dev/null

# The firmware's frame with one data byte of page 1 changed (bit 4 of byte 10), sent by
# bytewarble as raw bytes: a frame whose page 1 has a wrong check byte.
mkdir -p damaged
python3 - firmware.wav damaged/damaged.bin <<'PYTHON'
import sys
samples = open(sys.argv[1], "rb").read()[44:]
runs, start = [], 0
for at in range(1, len(samples) + 1):
    if at == len(samples) or samples[at] != samples[start]:
        runs.append(at - start)
        start = at
payload = bytearray()
for first in range(18, len(runs) - 2, 8):
    payload.append(sum((1 << (7 - k)) for k in range(8) if runs[first + k] == 3))
payload[5 + 129 + 10] ^= 0x10
open(sys.argv[2], "wb").write(payload)
PYTHON
(cd damaged && "$@" "$bytewarble" damaged.bin damaged.wav </dev/null)

# CASE SOX_ARGUMENTS...: runs sox in the case's folder, where ../firmware.wav is the sender's file.
# -R: sox's dither (added wherever an effect's result is written at 16 bits) and noise
# from a fixed seed, so that every build makes the same recordings.
in=../firmware.wav
sox_into() {
    local name="$1"
    shift
    mkdir -p "$name"
    (cd "$name" && sox -R "$@")
}

# Impairments, each decoded to the exact frame.
sox_into resampled_44100 $in -b 16 r.wav rate -h 44100
sox_into resampled_48000 $in -b 16 r.wav rate -h 48000
sox_into resampled_96000 $in -b 16 r.wav rate -h 96000
sox_into linear_44100 $in -b 16 r.wav rate -q 44100
sox_into linear_48000 $in -b 16 r.wav rate -q 48000
sox_into linear_96000 $in -b 16 r.wav rate -q 96000
sox_into pcm_16 $in -b 16 r.wav
sox_into pcm_24 $in -b 24 r.wav
sox_into float $in -e floating-point -b 32 r.wav
sox_into flac $in -b 16 r.flac
sox_into stereo_second_channel $in -b 16 r.wav remix 0 1
sox_into gain_minus_40_db $in -b 16 r.wav gain -40
sox_into inverted $in -b 16 r.wav vol -1
sox_into dc_offset $in -b 16 r.wav vol 0.5 dcshift 0.3
sox_into high_pass_20_hz $in -b 16 r.wav highpass -1 20
sox_into high_pass_300_hz $in -b 16 r.wav highpass -1 300
sox_into low_pass_10_khz $in -b 16 r.wav lowpass -1 10000
# White noise 20 dB below the signal (uniform noise of RMS 0.577 * 0.173 = 0.1), fixed seed.
sox_into noise_20_db_snr $in -b 16 noise.wav synth whitenoise vol 0.173
sox_into noise_20_db_snr -m -v 0.8 $in -v 0.8 noise.wav -b 16 r.wav
sox_into silence_before_and_after $in -b 16 r.wav pad 1 1
# The sender's clock 2 % and 5 % fast and slow: the signal sped up or slowed down, the
# recording's rate unchanged.
sox_into clock_plus_2_percent $in -b 16 r.wav speed 1.02
sox_into clock_minus_2_percent $in -b 16 r.wav speed 0.98
sox_into clock_plus_5_percent $in -b 16 r.wav speed 1.05
sox_into clock_minus_5_percent $in -b 16 r.wav speed 0.95

# A cheap output stage: resampled to 48 kHz and low-passed at 12.5 kHz. Its runs spread
# towards the decision points, but it still decodes (scripts/unwarble-pictures draws the
# README's pictures from these).
sox_into low_pass_12500_at_48000 $in -b 16 r.wav rate -h 48000 lowpass -1 12500

# Each impairment's recording cut off in the middle of its signal (which lasts 0.113 s, from
# 1 s on with silence before it, else from the start), into cut/NAME.wav: the sender's rate
# is then read from the whole bytes before the cut.
mkdir -p cut
for made in */r.wav */r.flac; do
    name="${made%%/*}"
    at=0.0565
    [ "$name" = silence_before_and_after ] && at=1.0565
    sox -R "$made" "cut/$name.wav" trim 0 "$at"
done

# Failures.
sox_into cut_off_inside_the_payload $in cut.wav trim 0 0.1
# The cheap output stage with a dropout of 0.1 ms (5 samples of silence) at 0.08 s, as a
# buffer underrun leaves it.
sox_into dropout $in -b 16 full.wav rate -h 48000 lowpass -1 12500
sox_into dropout full.wav before.wav trim 0 0.08
sox_into dropout full.wav after.wav trim 0.08
sox_into dropout -n -r 48000 -b 16 -c 1 gap.wav trim 0 0.0001
sox_into dropout before.wav gap.wav after.wav r.wav
rm dropout/full.wav dropout/before.wav dropout/after.wav dropout/gap.wav
sox_into silence_only -n -r 44100 -b 16 silence.wav trim 0 2
sox_into noise_only -n -r 44100 -b 16 noise.wav synth 2 whitenoise vol 0.5
