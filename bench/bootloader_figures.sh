#!/usr/bin/env bash
# The bootloader's figures: flash and RAM it takes, the worst-case cycles of its edge
# interrupt (counted from the disassembly by bench/isr_cycles.py, for every edge and for
# the payload's), and the smallest
# distance in timer ticks between a payload run and the 2.5 T decision at 16 MHz, as the
# receiver's tests measure it on the senders' waveforms (every rate limit, clock error
# of -3, 0 and +3 %).
# Usage: bench/bootloader_figures.sh [build folder]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build/release}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for clock in 16000000 8000000; do
    elf="$build/device/avr/bootloader-$clock.elf"
    [ -f "$elf" ] || { echo "$elf is missing: build the release preset with avr-gcc installed" >&2; exit 1; }
    read -r text data bss _ < <(avr-size "$elf" | tail -1)
    echo "bootloader-$clock.elf: $((text + data)) bytes of flash (of the 4096-byte boot section)," \
        "$((data + bss)) bytes of RAM for variables (of 2048; the stack takes the rest)"
    python3 bench/isr_cycles.py "$elf" __vector_10 __vector_13 | sed 's/^/  /'
    python3 bench/isr_cycles.py --without search "$elf" __vector_10 | sed 's/^/  payload edges: /'
    python3 bench/isr_cycles.py --without search --without fail "$elf" __vector_10 |
        sed 's/^/  payload edges that go on receiving: /'
    python3 bench/isr_cycles.py --without search --without fail --without frame_byte "$elf" __vector_10 |
        sed 's/^/  payload edges inside a byte: /'
    python3 bench/isr_cycles.py --without search --without fail --without other_run "$elf" __vector_10 |
        sed 's/^/  page edges that go on receiving: /'
    python3 bench/isr_cycles.py --without search --without fail --without other_run --without frame_byte "$elf" \
        __vector_10 | sed 's/^/  page edges inside a byte: /'
done
echo "  (__vector_10: Timer1 capture, one per edge; __vector_13: Timer1 overflow; the longest"
echo "  capture is the sync mark's second run, where the decision points and the polarity"
echo "  correction are computed. Payload edges: all but the lead-in's and the sync mark's;"
echo "  those that go on receiving: without the failure that ends a transfer; inside a byte:"
echo "  without the last edge of each byte, which hands the byte to the frame layer; page edges:"
echo "  after the frame header, whose runs are judged by narrower rules)"

"$build/tests/receiver_tests" --gtest_filter='*SixteenMegahertz*' --gtest_output="xml:$work/margin.xml" >/dev/null
margin="$(sed -n 's/.*name="smallest_margin_ticks_16MHz" value="\([0-9]*\)".*/\1/p' "$work/margin.xml")"
echo "smallest distance of a payload run from the 2.5 T decision at 16 MHz: $margin ticks"
