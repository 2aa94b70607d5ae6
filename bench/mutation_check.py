#!/usr/bin/env python3
"""Do the tests guard what they should? Applies one small fault at a time to the receiver
core (receiver/receiver.c, and the frame header's reader in protocol/protocol.h), to the
bootloader's safety checks (device/avr/bootloader.c, and the verified start's decision in
receiver/verified_start.h) and to the ATtiny85 bootloader's (device/attiny85/bootloader.c,
the faults named "attiny85: ..."; `--only attiny85` runs those alone),
builds what the fault touches and runs the tests that should catch it. Each fault must
make at least one test fail.

Usage: bench/mutation_check.py [--only NAME] [work folder]

Works on a copy of the source tree in the work folder (default: a new temporary one,
removed afterwards), configured once as a release build without benchmarks: the tree
itself is never changed. Prints one line per fault, `killed` or `SURVIVED`, and exits 1
when a fault survived, does not compile, or no longer applies (its text is not in the
source: the list needs updating), 2 on trouble. Takes some minutes: the bootloader's faults run the
simulated board's tests.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

RECEIVER = "receiver/receiver.c"
PROTOCOL = "protocol/protocol.h"
BOOTLOADER = "device/avr/bootloader.c"
VERIFIED_START = "receiver/verified_start.h"
TINY = "device/attiny85/bootloader.c"

# The simulated board's tests that need no recordings fixture.
BOARD_TESTS = ("devicesim_tests", "-*AgreesWithUnwarble*:*DevicesimChains*:*DevicesimRates*:*DevicesimDiagnosis*:*DevicesimClock*")
RECEIVER_TESTS = ("receiver_tests", "*")
# The receiver's tests of runs far from the grid.
CONFIDENCE_TESTS = ("receiver_confidence_tests", "*")
# The simulated ATtiny85's tests (all of them: they need no fixture, and take under a
# minute).
TINY_TESTS = ("devicesim_attiny85_tests", "*")

# name, file, text, replacement, tests
FAULTS = [
    ("range: no check of a start past the end", RECEIVER,
     "start >= rx->allowed_end ||", "", RECEIVER_TESTS),
    ("range: a frame ending exactly at the end refused", RECEIVER,
     "count > (uint16_t)(rx->allowed_end - start)", "count >= (uint16_t)(rx->allowed_end - start)",
     RECEIVER_TESTS),
    ("range: no check of the allowed start", RECEIVER,
     "start < rx->allowed_start ||", "", RECEIVER_TESTS),
    ("header: a start address that is no page's taken", RECEIVER,
     "(start & (PAGE_SIZE - 1)) != 0 || count == 0", "count == 0", RECEIVER_TESTS),
    ("header: a page count of 0 taken", RECEIVER,
     "(start & (PAGE_SIZE - 1)) != 0 || count == 0", "(start & (PAGE_SIZE - 1)) != 0",
     RECEIVER_TESTS),
    ("header: any first byte taken for $", PROTOCOL,
     "return byte == FRAME_MARK;", "return 1;", RECEIVER_TESTS),
    ("sync: the second run not checked", RECEIVER,
     "near(ticks, first, first / 4) && u <= 0xFFFF", "u <= 0xFFFF", RECEIVER_TESTS),
    ("end mark: threshold at 3.5 T instead of 4.5 T", RECEIVER,
     "rx->at_four_and_half = (uint16_t)(u / 4);",
     "rx->at_four_and_half = (uint16_t)((uint32_t)u * 7U / 36U);", RECEIVER_TESTS),
    ("bits: runs shorter than 1 T taken as 0 bits", RECEIVER,
     "rx->zero_from = (uint16_t)((two >> 1) + zero);", "rx->zero_from = 0;", RECEIVER_TESTS),
    ("polarity: no correction from the lead-in and the sync mark", RECEIVER,
     "set_points(rx, (uint16_t)u, half);", "set_points(rx, (uint16_t)u, (int16_t)(half * 0));", RECEIVER_TESTS),
    ("polarity: high and low runs corrected alike", RECEIVER,
     "(0x8000u >> RECEIVER_TRACK_SHIFT) - rx->skew);", "(0x8000u >> RECEIVER_TRACK_SHIFT) + rx->skew);",
     RECEIVER_TESTS),
    ("polarity: the lead-in's difference taken the wrong way round", RECEIVER,
     "(int16_t)(-(int16_t)rx->alternate / 2)", "(int16_t)((int16_t)rx->alternate / 2)", RECEIVER_TESTS),
    ("band: runs within T/16 of 2.5 T decided", RECEIVER,
     "const uint16_t guard = (uint16_t)(quarter >> (RECEIVER_GUARD_SHIFT - 2));", "const uint16_t guard = 0;",
     CONFIDENCE_TESTS),
    ("bits: a long run inside a byte taken as an end mark", RECEIVER,
     "} else if (x < rx->long_from || rx->shift != 1) {", "} else if (x < rx->long_from) {", RECEIVER_TESTS),
    ("page: the check byte not compared", RECEIVER,
     "if (byte != rx->check) {", "if (0) {", RECEIVER_TESTS),
    ("page: bytes after the last page taken", RECEIVER,
     "if (rx->page == rx->page_count) {", "if (0) {", RECEIVER_TESTS),
    ("frame: done before every page", RECEIVER,
     "} else if (rx->page < rx->page_count) {", "} else if (rx->page + 1 < rx->page_count) {",
     RECEIVER_TESTS),
    ("frame: a lost signal not noticed", RECEIVER,
     "fail(rx, RECEIVER_FAIL_LOST);\n        }\n    }\n}", "\n        }\n    }\n}", RECEIVER_TESTS),
    ("bootloader: MCUSR not cleared", BOOTLOADER, "    MCUSR = 0;\n", "", BOARD_TESTS),
    ("bootloader: the watchdog left on", BOOTLOADER, "    wdt_disable();\n", "", BOARD_TESTS),
    ("bootloader: the reset cause not handed on", BOOTLOADER, "    GPIOR2 = MCUSR;\n",
     "    GPIOR2 = 0;\n", BOARD_TESTS),
    ("bootloader: a failed false start holds the application for ever", BOOTLOADER,
     "        signal_held = 0;\n", "", BOARD_TESTS),
    ("bootloader: a page that reads back wrong is taken", BOOTLOADER,
     "differs = kind != 0 ? 1 : write_page(address, data);",
     "differs = (uint8_t)(kind != 0 ? 1 : write_page(address, data) & 0);", BOARD_TESTS),
    ("bootloader: the record of a verified application kept when a page is written", BOOTLOADER,
     "                    record_put(0);\n", "", BOARD_TESTS),
    ("bootloader: a page that differs from flash taken as equal", BOOTLOADER,
     "if (pgm_read_byte(address + i) != data[i]) {\n            return 1;",
     "if (pgm_read_byte(address + i) != data[i]) {\n            return 0;", BOARD_TESTS),
    ("bootloader: the seal looked for in the wrong place", BOOTLOADER,
     "(check.page_count - 1u) * PAGE_SIZE + SEAL_OFFSET", "(check.page_count - 1u) * PAGE_SIZE", BOARD_TESTS),
    ("bootloader: an unsealed frame marked whole before it is confirmed", BOOTLOADER,
     "record_put(BOOT_STATE_PENDING);", "record_put(BOOT_STATE_WHOLE);", BOARD_TESTS),
    ("verified start: the seal's CRC not compared", VERIFIED_START,
     "return seal_crc_carried(seal) == ~c->crc ? START_VERIFIED : START_SEAL_WRONG;", "return START_VERIFIED;",
     BOARD_TESTS),
    ("verified start: any record taken as a frame written once", VERIFIED_START,
     "if (kind == BOOT_STATE_PENDING && boot_record_same_frame(record, c)) {",
     "if (boot_record_same_frame(record, c)) {", BOARD_TESTS),
    ("verified start: a frame written once confirmed by another header", VERIFIED_START,
     "if (kind == BOOT_STATE_PENDING && boot_record_same_frame(record, c)) {",
     "if (kind == BOOT_STATE_PENDING) {", BOARD_TESTS),
    ("bootloader: a new frame's check begun before the last frame's verdict", BOOTLOADER,
     "        if (frame_started) {\n            uint16_t start;",
     "        if (0) {\n            uint16_t start;", BOARD_TESTS),
    ("bootloader: frames allowed into the boot section", BOOTLOADER,
     "receiver_init(&rx, on_event, 0, APP_END);", "receiver_init(&rx, on_event, 0, 0x8000);",
     BOARD_TESTS),
    ("bootloader: a wrap before the edge, its overflow still pending, counted for the next run", BOOTLOADER,
     "if ((TIFR1 & _BV(TOV1)) && at < 0x8000U) {", "if (0) {",
     ("devicesim_tests", "*DevicesimRates*:*LargeFirmwareReplacesAnOlderApplication*")),
    ("bootloader: a whole application started despite a frame's header", BOOTLOADER,
     "if (kind == BOOT_STATE_WHOLE && !frame_started && !signal_held && now >= START_WAIT) {",
     "if (kind == BOOT_STATE_WHOLE && now >= START_WAIT) {", BOARD_TESTS),
    # The ATtiny85: the frame's range, the first words it moves to the trampoline, the
    # record, the first page's rewrite, the verified start, the pages held while a play
    # goes on, and the first page's vectors at a reset.
    ("attiny85: frames allowed into the record's page", TINY,
     "receiver_init(&rx, on_event, 0, TINY_APP_END);", "receiver_init(&rx, on_event, 0, TINY_APP_END + 128u);",
     TINY_TESTS),
    ("attiny85: frames allowed into the bootloader", TINY,
     "receiver_init(&rx, on_event, 0, TINY_APP_END);", "receiver_init(&rx, on_event, 0, TINY_FLASH_SIZE);",
     TINY_TESTS),
    ("attiny85: a first word two words long moved to the trampoline", TINY,
     "return (word & 0xFC0Fu) != 0x9000u && ", "return ", TINY_TESTS),
    ("attiny85: a conditional branch moved to the trampoline", TINY,
     " && (word & 0xF800u) != 0xF000u;", ";", TINY_TESTS),
    ("attiny85: the comparator's vector word not checked", TINY,
     "&&\n          movable((uint16_t)(event_data[2 * TINY_COMPARATOR_WORD]", "&&\n          (1 || (uint16_t)(event_data[2 * TINY_COMPARATOR_WORD]",
     TINY_TESTS),
    ("attiny85: the record of a verified application kept while pages change", TINY,
     "        if (kind != 0) {\n            record_put(0);\n        }\n", "", TINY_TESTS),
    ("attiny85: the first page rewritten before the second is made jumps", TINY,
     "            second_page_to_bootloader();\n            half_write(0, data);\n",
     "            half_write(0, data);\n            second_page_to_bootloader();\n", TINY_TESTS),
    ("attiny85: the first page rewritten without the second made jumps", TINY,
     "            second_page_to_bootloader();\n", "            (void)second_page_to_bootloader;\n", TINY_TESTS),
    ("attiny85: interrupts on while flash is written", TINY,
     "    cli();\n    boot_page_erase(address);", "    boot_page_erase(address);", TINY_TESTS),
    ("attiny85: the first page's vectors not made the bootloader's at a reset", TINY,
     "    if (reset_now == reset && comparator_now == comparator) {",
     "    if (1 || (reset_now == reset && comparator_now == comparator)) {", TINY_TESTS),
    ("attiny85: a page that differs from flash taken as equal", TINY,
     "            compared.differs = 1;\n", "", TINY_TESTS),
    ("attiny85: a page that reads back wrong taken", TINY,
     "    return page_differs(address, data);\n}", "    return (uint8_t)(page_differs(address, data) & 0);\n}",
     TINY_TESTS),
    ("attiny85: the seal looked for in the wrong place", TINY,
     "address = (uint16_t)(address - PAGE_SIZE + SEAL_OFFSET);", "address = (uint16_t)(address - PAGE_SIZE);",
     TINY_TESTS),
    ("attiny85: an unsealed frame started without its second play", TINY,
     "if (verdict == START_VERIFIED) {", "if (verdict != START_SEAL_WRONG) {", TINY_TESTS),
    ("attiny85: an unsealed frame marked whole before it is confirmed", TINY,
     "record_put(BOOT_STATE_PENDING);", "record_put(BOOT_STATE_WHOLE);", TINY_TESTS),
    ("attiny85: an application started on a record that is not whole", TINY,
     "if (kind == BOOT_STATE_WHOLE && !signal_held && steps >= START_WAIT) {",
     "if (kind != 0 && !signal_held && steps >= START_WAIT) {", TINY_TESTS),
    ("attiny85: a whole application started while a frame plays", TINY,
     "if (kind == BOOT_STATE_WHOLE && !signal_held && steps >= START_WAIT) {",
     "if (kind == BOOT_STATE_WHOLE && steps >= START_WAIT) {", TINY_TESTS),
    ("attiny85: a failed frame holds the verified application for ever", TINY,
     "        signal_held = 0;\n        compare_finish();\n        (void)write_held();",
     "        compare_finish();\n        (void)write_held();", TINY_TESTS),
    ("attiny85: held pages dropped when a play is let go", TINY,
     "        receiver_restart(&rx);\n        compare_finish();\n        if (!write_held()) {",
     "        receiver_restart(&rx);\n        compare_finish();\n        held_count = 0;\n        if (1) {",
     TINY_TESTS),
    ("attiny85: a held page kept while its buffer is refilled", TINY,
     "if (!last && held_count != 0) {", "if (!last && held_count > 1) {", TINY_TESTS),
    ("attiny85: the frame's last page let go like the others", TINY,
     "if (!last && held_count != 0) {", "if ((!last || last) && held_count != 0) {", TINY_TESTS),
]


def run(command, cwd, log):
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("work", nargs="?", help="work folder (kept); default: a temporary one")
    parser.add_argument("--only", help="run only the faults whose name holds this text")
    args = parser.parse_args()
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
    work = args.work or tempfile.mkdtemp(prefix="mutation-")
    tree = os.path.join(work, "tree")
    build = os.path.join(work, "build")
    log = os.path.join(work, "log.txt")
    try:
        if os.path.exists(tree):
            shutil.rmtree(tree)
        files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=source, check=True,
                               capture_output=True, text=True).stdout.split("\n")
        for name in filter(None, files):
            if os.path.isfile(os.path.join(source, name)):
                os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
                shutil.copy2(os.path.join(source, name), os.path.join(tree, name))
        if run(["cmake", "-S", tree, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"], work, log) != 0:
            print(f"mutation_check: configuring failed, see {log}", file=sys.stderr)
            return 2
        targets = ["receiver_tests", "receiver_confidence_tests", "devicesim_tests", "devicesim_attiny85_tests",
                   "bootloader", "bootloader_attiny85", "examples"]
        if run(["cmake", "--build", build, "-j2", "--target", *targets], work, log) != 0:
            print(f"mutation_check: the unchanged tree does not build, see {log}", file=sys.stderr)
            return 2
        for program, pattern in (RECEIVER_TESTS, CONFIDENCE_TESTS, BOARD_TESTS, TINY_TESTS):
            if run([os.path.join(build, "tests", program), f"--gtest_filter={pattern}"], work, log) != 0:
                print(f"mutation_check: {program} fails without any fault, see {log}", file=sys.stderr)
                return 2
        bad = 0
        for name, path, text, replacement, (program, pattern) in FAULTS:
            if args.only and args.only not in name:
                continue
            target = os.path.join(tree, path)
            with open(target) as f:
                original = f.read()
            if original.count(text) != 1:
                print(f"GONE      {name}: its text is not in {path} once; update the list")
                bad += 1
                continue
            with open(target, "w") as f:
                f.write(original.replace(text, replacement))
            try:
                bootloader = "bootloader_attiny85" if path == TINY else "bootloader"
                built = run(["cmake", "--build", build, "-j2", "--target", program, bootloader], work, log) == 0
                killed = built and run([os.path.join(build, "tests", program), f"--gtest_filter={pattern}",
                                           "--gtest_brief=1"], work, log) != 0
            finally:
                with open(target, "w") as f:
                    f.write(original)
            # A fault that does not compile proves nothing about the tests.
            verdict = "NO BUILD " if not built else "killed   " if killed else "SURVIVED "
            print(f"{verdict} {name}", flush=True)
            bad += 0 if built and killed else 1
        # Leave the build as the unchanged tree makes it.
        run(["cmake", "--build", build, "-j2", "--target", *targets], work, log)
        return 1 if bad else 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
