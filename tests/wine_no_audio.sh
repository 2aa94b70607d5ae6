#!/usr/bin/env bash
# Under Wine with its audio driver switched off, live playback must fail with the
# open-failure message and status 1. Uses a Wine prefix of its own, so that the
# driver setting does not touch the prefix the other tests run in.
# Usage: wine_no_audio.sh PROGRAM.exe PREFIX_DIR
set -u
program="$1"
export WINEPREFIX="$2" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY
mkdir -p "$WINEPREFIX"
wine cmd /c exit 0 </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d "" /f </dev/null >/dev/null 2>&1
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'data' >"$work/in.bin"
# ALSA itself offers a working device, so only the switched-off driver can fail the run.
printf 'pcm.!default { type file slave.pcm { type null } file "%s/captured.raw" format "raw" }\n' "$work" >"$work/asound.conf"
export ALSA_CONFIG_PATH="$work/asound.conf"
wine "$program" "$work/in.bin" </dev/null >"$work/out" 2>"$work/err"
status=$?
wineserver -w 2>/dev/null
expected=$'error opening the preferred Digital Audio Out device!\r\r\n'
ok=1
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; ok=0; }
[ ! -s "$work/out" ] || { echo "unexpected output:"; cat -A "$work/out"; ok=0; }
[ "$(cat "$work/err"; printf x)" = "${expected}x" ] || { echo "stderr was:"; cat -A "$work/err"; ok=0; }
[ ! -e "$work/captured.raw" ] || { echo "samples reached ALSA although the driver is off"; ok=0; }
[ "$ok" -eq 1 ] && echo "no audio driver: open failure reported, status 1"
[ "$ok" -eq 1 ]
