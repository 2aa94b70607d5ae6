#!/usr/bin/env bash
# A private PipeWire graph for the live tests, as a current desktop has it: pipewire and
# wireplumber under a private D-Bus session bus, with their own XDG_RUNTIME_DIR, and a
# null sink "desktop" at 48000 samples per second as the default output. A recorder on
# the sink records what it plays for as long as the graph runs, into DIR/desktop.raw
# (float32le mono), so that a test only reads what was added while it played.
#
# Programs reach the graph through ALSA's PipeWire plugin. Debian's pipewire-alsa
# conflicts with pulseaudio, which the other live tests need, so it is not installed:
# its package is downloaded and unpacked into PLUGIN_DIR once, and DIR/asound.conf names
# the plugin libraries and routes "default" to the graph.
# Usage: pipewire_rig.sh start DIR PLUGIN_DIR | pipewire_rig.sh stop DIR
# RIG_RATE, when set, is the sink's rate instead of 48000 (for the soak benchmark).
set -u
action="$1"
dir="$2"
plugins="${3:-}"
rate="${RIG_RATE:-48000}"
export HOME="$dir" XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir"
export XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data"
unset PIPEWIRE_REMOTE

. "$(dirname "$0")/rig_common.sh"

fail() {
    echo "$1"
    tail -n 30 "$dir"/*.log 2>/dev/null
    stop
    exit 1
}

# Runs "$@" every 50 ms until it succeeds, for up to 10 s.
wait_until() {
    for _ in $(seq 200); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

plugin_libs() {
    pcm_lib="$(find "$plugins" -name libasound_module_pcm_pipewire.so 2>/dev/null | head -n 1)"
    ctl_lib="$(find "$plugins" -name libasound_module_ctl_pipewire.so 2>/dev/null | head -n 1)"
    [ -n "$pcm_lib" ] && [ -n "$ctl_lib" ]
}

# The plugin libraries from Debian's pipewire-alsa package, unpacked, not installed.
# apt needs its package lists for a download: on a machine without them it reads them
# first.
unpack_plugin() {
    if ! plugin_libs; then
        local work="$plugins.download"
        rm -rf "$work" "$plugins"
        mkdir -p "$work"
        (cd "$work" && { apt-get download pipewire-alsa || { apt-get update -q && apt-get download pipewire-alsa; }; }) \
            >"$dir/download.log" 2>&1 || fail "apt-get download pipewire-alsa failed"
        dpkg-deb -x "$work"/pipewire-alsa_*.deb "$plugins" || fail "cannot unpack pipewire-alsa"
        rm -rf "$work"
        plugin_libs || fail "pipewire-alsa holds no ALSA plugin libraries"
    fi
    cat >"$dir/asound.conf" <<EOF
pcm_type.pipewire { lib "$pcm_lib" }
ctl_type.pipewire { lib "$ctl_lib" }
pcm.!default { type pipewire server "$dir/pipewire-0" playback_node "-1" capture_node "-1" }
ctl.!default { type pipewire server "$dir/pipewire-0" }
EOF
}

case "$action" in
start)
    [ -n "$plugins" ] || { echo "usage: $0 start DIR PLUGIN_DIR"; exit 2; }
    plugins="$(realpath -m "$plugins")"
    stop
    rm -rf "$dir"
    mkdir -p "$dir"
    chmod 700 "$dir"
    unpack_plugin
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" </dev/null >"$dir/dbus.log" 2>&1 &
    echo $! >"$dir/dbus.pid"
    wait_until test -S "$dir/bus" || fail "the D-Bus session bus did not start"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    wait_until test -S "$dir/pipewire-0" || fail "pipewire did not start"
    wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"
    wait_until sh -c 'wpctl status | grep -q "Clients:"' || fail "wireplumber did not start"
    # The sink lingers after pw-cli, which made it, has gone.
    pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=desktop
        node.description=desktop media.class=Audio/Sink object.linger=true
        audio.rate='"$rate"' audio.channels=1 audio.position=[ MONO ] }' >"$dir/sink.log" 2>&1 ||
        fail "the null sink could not be made"
    wait_until sh -c 'pw-cli info desktop | grep -q "id:"' || fail "the null sink did not appear"
    sink_id="$(pw-cli info desktop | sed -n 's/^[[:space:]]*id: \([0-9]*\).*/\1/p' | head -n 1)"
    wait_until wpctl set-default "$sink_id" || fail "the null sink could not be made the default"
    wait_until sh -c "wpctl inspect @DEFAULT_AUDIO_SINK@ | grep -q 'node.name = \"desktop\"'" ||
        fail "the default sink is not the null sink"
    pw-record --target desktop -P '{ stream.capture.sink=true }' --rate "$rate" --channels 1 --format f32 - \
        </dev/null >"$dir/desktop.raw" 2>"$dir/recorder.log" &
    echo $! >"$dir/recorder.pid"
    # The recorder writes silence as soon as it is linked.
    wait_until test -s "$dir/desktop.raw" || fail "the recorder did not start"
    ;;
stop)
    stop
    ;;
esac
