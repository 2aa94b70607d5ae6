#!/usr/bin/env bash
# CPU time of live playback: plays 10 s of signal through the test rig's private
# PulseAudio server (tests/pulse_rig.sh: its 8000 Hz null sink, real-time pace) and
# reports the process's CPU time against the wall time.
# Usage: bench/playback_cpu.sh [path to bytewarble]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
program="$(realpath "${1:-build/release/bytewarble/bytewarble}")"
work="$(mktemp -d)"
rate=8000
tests/pulse_rig.sh start "$work/pulse" >/dev/null
trap 'tests/pulse_rig.sh stop "$work/pulse"; rm -rf "$work"' EXIT
printf 'pcm.!default { type pulse server "unix:%s/pulse/pulse.sock" device exact }\n' "$work" >"$work/asound.conf"

# 62 + 4996 * 16 = 79998 samples: 10 s at 8000 samples per second.
head -c 4996 /dev/zero >"$work/zeros.bin"
ALSA_CONFIG_PATH="$work/asound.conf" /usr/bin/time -f "%e %U %S" -o "$work/time" \
    "$program" -s "$rate" "$work/zeros.bin" >/dev/null
read -r wall user sys <"$work/time"
awk -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "wall %.2f s, cpu %.3f s (user %.3f, system %.3f): %.2f%% of the wall time\n", w, u + s, u, s, 100 * (u + s) / w }'
