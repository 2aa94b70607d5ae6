#!/usr/bin/env bash
# A private PulseAudio server for the live playback tests: it plays in real time into
# two null sinks, and a recorder on each sink's monitor records for as long as it runs,
# so that a test (natively or under Wine) only reads what was added while it played.
#   exact:   8000 unsigned 8-bit mono samples per second -> DIR/exact.raw (u8)
#   desktop: 48000, the usual desktop rate               -> DIR/desktop.raw (float32le)
# Usage: pulse_rig.sh start DIR | pulse_rig.sh stop DIR
# RIG_RATE, when set, is the desktop sink's rate instead of 48000 (for the soak benchmark).
set -u
action="$1"
dir="$2"
rate="${RIG_RATE:-48000}"
export HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_SERVER="unix:$dir/pulse.sock"

. "$(dirname "$0")/rig_common.sh"

# Waits up to 10 s for a file to exist and hold something.
wait_for() {
    for _ in $(seq 200); do
        [ -s "$1" ] && return 0
        sleep 0.05
    done
    echo "$2"
    cat "$dir"/*.log
    stop
    exit 1
}

record() { # sink format rate
    pacat -r --raw -d "$1.monitor" --format="$2" --rate="$3" --channels=1 --latency-msec=20 \
        </dev/null >"$dir/$1.raw" 2>"$dir/$1-recorder.log" &
    echo $! >"$dir/$1-recorder.pid"
}

case "$action" in
start)
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        -L "module-null-sink sink_name=exact format=u8 rate=8000 channels=1 norewinds=1" \
        -L "module-null-sink sink_name=desktop format=s16le rate=$rate channels=1 norewinds=1" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse.sock" \
        </dev/null >"$dir/server.log" 2>&1 &
    echo $! >"$dir/server.pid"
    for _ in $(seq 200); do
        [ -S "$dir/pulse.sock" ] && break
        sleep 0.05
    done
    record exact u8 8000
    record desktop float32le "$rate"
    # A recorder writes silence as soon as it is connected.
    wait_for "$dir/exact.raw" "the PulseAudio server or its recorders did not start"
    wait_for "$dir/desktop.raw" "the PulseAudio server or its recorders did not start"
    ;;
stop)
    stop
    ;;
esac
