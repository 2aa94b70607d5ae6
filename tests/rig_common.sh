# Shared by the private sound-server rigs (pulse_rig.sh, pipewire_rig.sh). Sourced, not
# run; the rig sets `dir`, the folder its processes keep their pid files in.

# Stops every process of the rig that wrote a pid file to `dir`, and waits up to 5 s for
# each to end.
stop() {
    local pid
    for pid in $(cat "$dir"/*.pid 2>/dev/null); do
        kill "$pid" 2>/dev/null
    done
    for pid in $(cat "$dir"/*.pid 2>/dev/null); do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    done
    rm -f "$dir"/*.pid
}
