#!/usr/bin/env bash
# A long live run, as a user flashing a long stream makes it: the sender plays into a
# private sound server's 48000 Hz null sink (tests/pulse_rig.sh or tests/pipewire_rig.sh)
# while `unwarble --listen` records from the same server and decodes as it goes, with
# the payload expected. Everything is logged to the run's folder:
#   sender.out, sender.err    bytewarble's output, its status and wall time in summary
#   listener.json, listener.err   unwarble's report and status line
#   trace                     every look of the ALSA writer at its stream (seconds since
#                             opening, event, state, avail, delay, frames written)
#   monitor.log               every 10 s: the load average, and the server's view of the
#                             streams (pw-top for PipeWire, pactl for PulseAudio)
#   server logs               the rig's logs, the server at info (PipeWire) or debug
#                             (PulseAudio) level; the sender's PipeWire client log
#   profiler.log              PipeWire: every graph cycle as pw-profiler saw it
#   summary                   both statuses and wall times, the reports, the trace's
#                             longest pause between looks, least room and most delay,
#                             and for PipeWire each client's latest finish in a cycle
#                             against the cycle's length (which node came late, and how
#                             late it woke)
# Usage: bench/live_soak.sh pulse|pipewire MINUTES [SINK_RATE] [FOLDER]
#   MINUTES 64 sends the 10,000,000-byte zero stream (bytewarble -c, unwarble --zero);
#   fewer send that many minutes of zero bytes from a file (unwarble --raw).
#   SINK_RATE: the null sink's rate (default 48000). FOLDER: default
#   build/release/soak/SERVER. The sink's own recording is deleted at the end unless
#   KEEP_RECORDING=1. SOAK_BIN, when set, is a folder with the bytewarble and unwarble to
#   run instead of the release build's (another build's, to compare). With
#   KEEP_RECORDING=1 the listener also saves what it recorded (listener.wav), so that a
#   break it reports can be looked for in the sink's own recording: a break that the sink
#   played whole lies in the capture.
set -uo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
server="${1:?usage: $0 pulse|pipewire MINUTES [SINK_RATE] [FOLDER]}"
minutes="${2:?usage: $0 pulse|pipewire MINUTES [SINK_RATE] [FOLDER]}"
sink_rate="${3:-48000}"
dir="$(realpath -m "${4:-build/release/soak/$server}")"
build="$root/build/release"
sender="${SOAK_BIN:+$SOAK_BIN/bytewarble}"
sender="${sender:-$build/bytewarble/bytewarble}"
listener="${SOAK_BIN:+$SOAK_BIN/unwarble}"
listener="${listener:-$build/unwarble/unwarble}"
plugins="$build/deps/pipewire-alsa"
# The senders' default rate, and the samples a byte takes.
send_rate=41667
case "$server" in pulse | pipewire) ;; *)
    echo "unknown server '$server': pulse or pipewire"
    exit 2
    ;;
esac
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] && [ "$minutes" -le 64 ] ||
    { echo "MINUTES must be 1 to 64"; exit 2; }
for p in "$sender" "$listener"; do
    [ -x "$p" ] || { echo "$p is missing: build the release preset first"; exit 2; }
done

rig="$dir/rig"
rm -rf "$dir"
mkdir -p "$dir/bin"
# Copies, so that a build during the run does not change the programs under it.
cp "$sender" "$listener" "$dir/bin/"
sender="$dir/bin/bytewarble"
listener="$dir/bin/unwarble"
export RIG_RATE="$sink_rate"
if [ "$server" = pulse ]; then
    PULSE_LOG=4 tests/pulse_rig.sh start "$rig" >"$dir/rig-start.log" 2>&1 ||
        { echo "the PulseAudio rig did not start:"; cat "$dir/rig-start.log"; exit 1; }
    stop_rig() { tests/pulse_rig.sh stop "$rig"; }
    printf 'pcm.!default { type asym playback.pcm { type pulse server "unix:%s/pulse.sock" device "desktop" } capture.pcm { type pulse server "unix:%s/pulse.sock" device "desktop.monitor" } }\n' \
        "$rig" "$rig" >"$dir/asound.conf"
else
    PIPEWIRE_DEBUG=3 tests/pipewire_rig.sh start "$rig" "$plugins" >"$dir/rig-start.log" 2>&1 ||
        { echo "the PipeWire rig did not start:"; cat "$dir/rig-start.log"; exit 1; }
    stop_rig() { tests/pipewire_rig.sh stop "$rig"; }
    cp "$rig/asound.conf" "$dir/asound.conf"
fi
trap 'stop_rig; [ "${KEEP_RECORDING:-0}" = 1 ] || rm -f "$rig/desktop.raw"' EXIT
export ALSA_CONFIG_PATH="$dir/asound.conf"

seconds=$((minutes * 60))
if [ "$minutes" -ge 64 ]; then
    send_args=(-c)
    expect_args=(--zero)
else
    head -c $((seconds * send_rate / 16)) /dev/zero >"$dir/payload.bin"
    send_args=("$dir/payload.bin")
    expect_args=(--raw "$dir/payload.bin")
fi

now() { date +%s.%N; }
monitor() {
    while :; do
        {
            echo "== $(date +%T) load $(cut -d' ' -f1-3 /proc/loadavg)"
            if [ "$server" = pipewire ]; then
                grep -c 'too slow' "$rig/pipewire.log" | sed 's/^/clients too slow so far: /'
            else
                PULSE_SERVER="unix:$rig/pulse.sock" timeout 5 pactl list sink-inputs 2>&1 |
                    grep -E 'Sink Input|application.name|Latency|Corked|Sample'
            fi
        } >>"$dir/monitor.log"
        sleep 10
    done
}
monitor &
monitor_pid=$!
profiler_pid=
if [ "$server" = pipewire ]; then
    # Every graph cycle's timing, as the graph saw it.
    (cd "$dir" && XDG_RUNTIME_DIR="$rig" PIPEWIRE_RUNTIME_DIR="$rig" exec pw-profiler -o profiler.log \
        >/dev/null 2>&1) &
    profiler_pid=$!
fi
trap 'kill $monitor_pid $profiler_pid 2>/dev/null; stop_rig; [ "${KEEP_RECORDING:-0}" = 1 ] || rm -f "$rig/desktop.raw"' EXIT

save_args=()
[ "${KEEP_RECORDING:-0}" = 1 ] && save_args=(--save "$dir/listener.wav")
listen_start=$(now)
PIPEWIRE_LOG="$dir/listener-pw.log" PIPEWIRE_DEBUG=3 \
    "$listener" --listen "${expect_args[@]}" "${save_args[@]}" --seconds $((seconds + 300)) --json \
    >"$dir/listener.json" 2>"$dir/listener.err" &
listener_pid=$!
sleep 2
send_start=$(now)
WARBLE_PLAYBACK_TRACE="$dir/trace" PIPEWIRE_LOG="$dir/sender-pw.log" PIPEWIRE_DEBUG=3 \
    "$sender" "${send_args[@]}" >"$dir/sender.out" 2>"$dir/sender.err"
send_status=$?
send_end=$(now)
# A listener that waits on past the signal's end is stopped as by Ctrl-C 10 s after the
# sender has ended: its report is then that of the signal it heard.
for _ in $(seq 100); do
    kill -0 "$listener_pid" 2>/dev/null || break
    sleep 0.1
done
kill -INT "$listener_pid" 2>/dev/null
wait "$listener_pid"
listen_status=$?
listen_end=$(now)

# The profiler writes its plot files, which name the clients, as it ends.
if [ -n "$profiler_pid" ]; then
    kill "$profiler_pid" 2>/dev/null
    wait "$profiler_pid" 2>/dev/null
    profiler_pid=
fi
{
    echo "server $server, sink at $sink_rate Hz, $minutes minutes of signal at $send_rate Hz"
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    awk -v s="$send_start" -v e="$send_end" -v st="$send_status" -v n="$seconds" \
        'BEGIN { printf "sender: status %d, %.1f s of wall time for %d s of signal\n", st, e - s, n }'
    awk -v s="$listen_start" -v e="$listen_end" -v st="$listen_status" \
        'BEGIN { printf "listener: status %d, %.1f s of wall time\n", st, e - s }'
    echo "-- sender's stderr"
    cat "$dir/sender.err"
    echo "-- sender's last progress"
    tr '\r' '\n' <"$dir/sender.out" | tail -n 2
    echo "-- listener's last status and stderr"
    tr '\r' '\n' <"$dir/listener.err" | tail -n 4
    echo "-- listener's report"
    cat "$dir/listener.json"
    echo "-- the writer's looks"
    awk '$2 == "look" || $2 == "finish" {
             if (n++ && $1 - t > pause) { pause = $1 - t; at = $1 }
             t = $1
             if (min == "" || $4 < min) min = $4
             if ($5 > maxd) { maxd = $5; maxat = $1 }
         }
         $2 != "look" && $2 != "finish" && $2 != "gap" { print }
         $2 == "gap" && gaps++ < 3 { print }
         END { printf "%d looks; longest pause %.3f s (ending at %.3f s); least avail %s; most delay %d at %.3f s\n",
                       n, pause, at, min, maxd, maxat }' "$dir/trace" | tail -n 40
    if [ -s "$dir/profiler.log" ]; then
        # Per cycle: its length (column 1, in microseconds), and for each client a block
        # of 8 columns from column 5 whose 4th is when it finished and 5th how long after
        # its signal it woke, both from the cycle's start. The clients' names are the
        # titles of the profiler's plot of their finishing times.
        echo "-- the graph's cycles (pw-profiler)"
        names="$(grep -o 'using [0-9]* title "[^"]*"' "$dir/Timing3.plot" 2>/dev/null |
            sed 's/using \([0-9]*\) title "\(.*\)"/\1=\2/' | tr '\n' ';')"
        awk -F'\t' -v names="$names" '
            BEGIN { n = split(names, parts, ";"); for (i = 1; i <= n; i++) if (split(parts[i], kv, "=") == 2) name[kv[1]] = kv[2] }
            { cycles++; if ($1 > longest) longest = $1
              for (c = 8; c <= NF; c += 8) {
                  if ($c > latest[c]) { latest[c] = $c; at[c] = cycles; period[c] = $1 }
                  if ($(c + 1) > woke[c]) woke[c] = $(c + 1)
                  if ($c > $1 && $1 > 0) late[c]++
              } }
            END { printf "%d cycles, the longest %d us\n", cycles, longest
                  for (c in latest) if (latest[c] > 0)
                      printf "%s: latest finish %d us into cycle %d (of %d us), longest wait from its signal to waking %d us; finished after its cycle in %d cycles\n",
                             (c in name) ? name[c] : "column " c, latest[c], at[c], period[c], woke[c], late[c] + 0 }' \
            "$dir/profiler.log"
    fi
    echo "-- server log lines with xrun, underrun, too slow or error: $(grep -ciE 'xrun|underrun|too slow' "$rig"/*.log "$dir"/*-pw.log 2>/dev/null | awk -F: '{ n += $NF } END { print n + 0 }') of the first three kinds"
    grep -iE 'xrun|underrun|too slow|error' "$rig"/*.log "$dir"/*-pw.log 2>/dev/null |
        grep -vE 'fd limit|handle_client_error' | tail -n 40
} >"$dir/summary" 2>&1
cat "$dir/summary"
