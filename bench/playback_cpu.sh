#!/usr/bin/env bash
# CPU time of live playback: plays 10 s of signal through a private PulseAudio server
# (null sink, real-time pace) and reports the process's CPU time against the wall time.
# Usage: bench/playback_cpu.sh [path to bytewarble]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
program="$(realpath "${1:-build/release/bytewarble/bytewarble}")"
work="$(mktemp -d)"
rate=8000
export HOME="$work" XDG_RUNTIME_DIR="$work"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    -L "module-null-sink sink_name=nul format=u8 rate=$rate channels=1 norewinds=1" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse.sock" >"$work/pulse.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -S "$work/pulse.sock" ] && break; sleep 0.1; done
printf 'pcm.!default { type pulse server "unix:%s/pulse.sock" }\n' "$work" >"$work/asound.conf"

# 62 + 4996 * 16 = 79998 samples: 10 s at 8000 samples per second.
head -c 4996 /dev/zero >"$work/zeros.bin"
ALSA_CONFIG_PATH="$work/asound.conf" /usr/bin/time -f "%e %U %S" -o "$work/time" \
    "$program" -s "$rate" "$work/zeros.bin" >/dev/null
read -r wall user sys <"$work/time"
awk -v w="$wall" -v u="$user" -v s="$sys" \
    'BEGIN { printf "wall %.2f s, cpu %.3f s (user %.3f, system %.3f): %.2f%% of the wall time\n", w, u + s, u, s, 100 * (u + s) / w }'
