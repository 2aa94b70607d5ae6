#!/usr/bin/env python3
"""The Arduino hardware package as a user meets it: Debian's arduino-builder compiles
sketches for the package's boards, and the package's own recipes (its properties as the
builder dumps them, expanded by the IDE's rules) upload them, export them and burn the
bootloader.

- sketches BOARD: each sketch of tests/arduino compiles, and the build seals its .hex
  with warbleseal; its Upload recipe plays the sealed .hex live into the private
  PulseAudio server (pulse_rig.sh) at 48000 samples per second, and what the sink played
  goes into devicesim, which must find the application area equal to the sealed .hex and
  the sketch running as from reset: the LED's rate (the IDE's 0.5 Hz Blink too), the
  UART's text, the other pins that toggle.
  Export compiled Binary keeps the sealed .hex and writes beside it the frame pagewarble
  writes for it; the build itself writes no WAV.
- rate: the sample-rate menu's choices reach Upload and the exported WAV file, which the
  board takes at 8000.
- bootloader: Burn Bootloader's two avrdude commands and Upload Using Programmer's, for a
  usbasp and for an Arduino as ISP: the fuses, the lock bits, the bootloader this build
  made, and the sketch written together with it; the programmers named apart from the
  AVR platform's, one of them each board's default.
- too-large: a sketch larger than the application area is refused by the build, and no
  WAV is written.
- user-flags: the user's own compiler.c.extra_flags and compiler.cpp.extra_flags in
  platform.local.txt reach the sketch, and the core still builds, for both boards.
- failed-upload: without pagewarble a sketch still builds (Verify) and Upload fails naming
  the program; with no audio output Upload fails and pagewarble's error is the last line
  of its output.
- boards-manager: scripts/arduino-release makes the release; its index has the fields
  Boards Manager reads from a package index, and the sizes and checksums of its archives;
  the archives laid out as Boards Manager does (packages/VENDOR/hardware/ARCH/VERSION,
  packages/VENDOR/tools/NAME/VERSION) build a sketch with arduino-builder given the
  runtime.tools.* paths, and the installed tools seal it and write its WAV, which the
  board takes.

- index RELEASE: a whole release as scripts/package makes it (dist/arduino): the index
  for Linux and Windows, and the Windows archives' programs. Needs no environment.

warbleseal is WARBLESEAL where this build makes it; until then a stand-in that copies the
.hex as it is, written into WORK, takes its place.

Usage: arduino_test.py sketches BOARD | rate | bootloader | too-large | user-flags |
failed-upload | boards-manager | index RELEASE, with the paths in the environment: ARDUINO_HARDWARE (the
build's arduino/hardware), SKETCHES (tests/arduino), PAGEWARBLE, DEVICESIM, BOOTLOADERS
(the build's device/avr), PULSE_RIG (the rig's folder), RELEASE_SCRIPT
(scripts/arduino-release), PACKAGE_SOURCE (arduino/warble/avr), VERSION (the project's),
WORK (a scratch folder); WARBLESEAL if built.
"""
import array
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import time
import wave
import zipfile

ENV = os.environ
BOARDS = {"atmega328p16": 16000000, "atmega328p8": 8000000}
PACKAGE = "warble:avr"
APPLICATION_BYTES = 28544
# Each sketch: the LED's rate in Hz, the UART's text (a regular expression, matched
# whole) and the rate of every other pin that toggles.
SKETCHES = {
    "Blink": (1.0, "", {}),
    "SlowBlink": (0.5, "", {}),
    "MillisBlink": (5.0, "", {}),
    "SerialHello": (2.0, r"hello from setup\r\n", {}),
    "TimerTone": (4.0, r"timer1 at start: 0 0 0\r\ntimer1 and tone started\r\n", {"PB0": 440.0}),
    "AnalogRead": (1.0, r"at start: ACSR 0 DIDR1 0 MCUCR 0\r\nA0:( (\d|[1-9]\d{1,2}|10[01]\d|102[0-3])){8}\r\n", {}),
    "Watchdog": (2.5, r"setup\r\n", {}),
}
RATE_TOLERANCE = 0.02
# The Debian system's places, as the IDE and arduino-builder of Debian use them.
DEBIAN_HARDWARE = ["/usr/share/arduino-builder", "/usr/share/arduino/hardware"]
DEBIAN_TOOLS = ["/usr/share/arduino-builder"]

failures = []


def check(condition, message, detail=""):
    """One check: its message, and on failure what was found."""
    if condition:
        print(f"ok: {message}")
    else:
        print(f"FAILED: {message}")
        if detail:
            print("    " + detail.strip().replace("\n", "\n    "))
        failures.append(message)
    return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def seal_program():
    """This build's warbleseal, or a stand-in that copies the .hex as it is."""
    if ENV.get("WARBLESEAL"):
        return ENV["WARBLESEAL"]
    folder = os.path.join(ENV["WORK"], "warbleseal-stand-in")
    program = os.path.join(folder, "warbleseal")
    if not os.path.exists(program):
        os.makedirs(folder, exist_ok=True)
        with open(program, "w") as f:
            f.write('#!/bin/sh\n# Stands in for warbleseal IN.hex OUT.hex until this build makes it.\ncp "$1" "$2"\n')
        os.chmod(program, 0o755)
    return program


def builder(action, board, sketch, build_path, rate="41667", hardware=None, tools=(), prefs=None):
    """arduino-builder as the IDE runs it: Debian's hardware folders, the package's (the
    build tree's, or HARDWARE) and the builder's own tools; prefs as the IDE passes them
    (-prefs KEY=VALUE). A package outside Boards Manager gets this test's warbleseal."""
    cache = os.path.join(ENV["WORK"], "cache-" + board)
    os.makedirs(cache, exist_ok=True)
    if not tools:
        prefs = {"tools.warbleseal.path": os.path.dirname(seal_program()), **(prefs or {})}
    command = ["arduino-builder", action]
    for folder in DEBIAN_HARDWARE + [hardware or ENV["ARDUINO_HARDWARE"]]:
        command += ["-hardware", folder]
    for folder in DEBIAN_TOOLS + list(tools):
        command += ["-tools", folder]
    for key, value in (prefs or {}).items():
        command += ["-prefs", f"{key}={value}"]
    return run(command + ["-build-cache", cache, "-fqbn", f"{PACKAGE}:{board}:rate={rate}",
                          "-build-path", build_path, sketch])


def properties(text):
    props = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            props[key.strip()] = value
    return props


def expand(pattern, props):
    """The IDE's rule: every {key} of a known key replaced by its value, again and again
    (at most 10 rounds) while that changes anything; then split into words, quotes
    grouping."""
    for _ in range(10):
        done = re.sub(r"\{([^{}]+)\}", lambda m: props.get(m.group(1), m.group(0)), pattern)
        if done == pattern:
            break
        pattern = done
    unknown = re.findall(r"\{[^{}]*\}", pattern)
    if unknown:
        raise ValueError(f"the recipe leaves {unknown} unexpanded: {pattern}")
    return shlex.split(pattern)


def with_tool(props, tool):
    """A tool's own properties (tools.TOOL.key) as plain keys, as the IDE merges them for
    Upload and Burn Bootloader; the platform's other tools.* keys are not there."""
    merged = {k: v for k, v in props.items() if not k.startswith("tools.")}
    prefix = f"tools.{tool}."
    merged.update({k[len(prefix):]: v for k, v in props.items() if k.startswith(prefix)})
    return merged


def upload_command(props):
    p = with_tool(props, props["upload.tool"])
    p["upload.verbose"] = p["upload.params.quiet"]
    return expand(p["upload.pattern"], p)


def with_programmer(props, programmer, port):
    """The board's properties with the programmer's (programmers.txt) and its tool's, as
    the IDE merges them for Burn Bootloader and Upload Using Programmer."""
    p = dict(props)
    p["serial.port"] = port
    p.update({k[len(programmer) + 1:]: v for k, v in programmers().items() if k.startswith(programmer + ".")})
    return with_tool(p, p["program.tool"])


def burn_commands(props, programmer, port):
    """Burn Bootloader: the erase recipe (fuses), then the bootloader recipe."""
    p = with_programmer(props, programmer, port)
    p["erase.verbose"] = p["erase.params.quiet"]
    p["bootloader.verbose"] = p["bootloader.params.quiet"]
    return expand(p["erase.pattern"], p), expand(p["bootloader.pattern"], p)


def program_command(props, programmer, port):
    """Upload Using Programmer: the program recipe, quiet and with the default verify."""
    p = with_programmer(props, programmer, port)
    p["program.verbose"] = p["program.params.quiet"]
    p["program.verify"] = p.get("program.params.verify", "")
    return expand(p["program.pattern"], p)


def package_dir():
    return os.path.join(ENV["ARDUINO_HARDWARE"], "warble", "avr")


def programmers():
    with open(os.path.join(package_dir(), "programmers.txt")) as f:
        return properties(f.read())


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def sketch_copy(name, work):
    """A fresh copy of the sketch NAME in WORK, and its .ino."""
    shutil.rmtree(work, ignore_errors=True)
    sketch_dir = os.path.join(work, name)
    shutil.copytree(os.path.join(ENV["SKETCHES"], name), sketch_dir)
    return sketch_dir, os.path.join(sketch_dir, name + ".ino")


def play_into_rig(command, work):
    """Runs an upload command with the default ALSA output going into the rig's 48000 Hz
    sink, and returns its result with what the sink played meanwhile as a WAV file."""
    rig = ENV["PULSE_RIG"]
    monitor = os.path.join(rig, "desktop.raw")
    if not os.path.exists(monitor):
        raise RuntimeError(f"the PulseAudio rig did not start: no {monitor}")
    config = os.path.join(work, "asound.conf")
    with open(config, "w") as f:
        f.write(f'pcm.!default {{ type pulse server "unix:{rig}/pulse.sock" device "desktop" }}\n')
    before = os.path.getsize(monitor) // 4 * 4
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, cwd=work,
                          env=dict(ENV, ALSA_CONFIG_PATH=config))
    # The recorder writes what the sink plays as it plays it: wait until it holds the
    # whole time since the start and half a second more, for at most 10 s more.
    enough = time.monotonic() + 0.5
    wanted = before + int((enough - start) * 48000) * 4
    time.sleep(0.5)
    give_up = enough + 10
    while os.path.getsize(monitor) < wanted and time.monotonic() < give_up:
        time.sleep(0.05)
    with open(monitor, "rb") as f:
        f.seek(before)
        data = f.read()
    samples = array.array("f")
    samples.frombytes(data[:len(data) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    pcm = array.array("h", (max(-32767, min(32767, round(s * 32767))) for s in samples))
    recording = os.path.join(work, "played.wav")
    with wave.open(recording, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(pcm.tobytes())
    return done, recording


def devicesim(board, hex_file, recording):
    done = run([ENV["DEVICESIM"], "--clock", str(BOARDS[board]), "--hex", hex_file, "--json", recording])
    try:
        return done, json.loads(done.stdout)
    except json.JSONDecodeError:
        return done, None


def check_device(what, board, hex_file, recording, hz, uart, pins):
    done, report = devicesim(board, hex_file, recording)
    if not check(done.returncode == 0 and report is not None, f"{what}: devicesim takes it, status 0",
                 f"status {done.returncode}\n{done.stdout[-1500:]}{done.stderr}"):
        return
    check(report["expected"]["equal"], f"{what}: the application area equals the sealed .hex")
    app = report["application"]
    measured = app["blink_hz"]
    check(app["started"] and app["runs"] and measured is not None and abs(measured - hz) <= RATE_TOLERANCE * hz,
          f"{what}: the LED blinks at {hz:.2f} Hz as from reset (measured {measured})")
    check(re.fullmatch(uart, report["uart"]) is not None,
          f"{what}: the UART's text is " + (f"/{uart}/" if uart else "nothing"), f"sent {report['uart']!r}")
    toggling = {p["pin"]: p["hz"] for p in report["pins"]}
    check(toggling.keys() == pins.keys() and all(abs(toggling[p] - f) <= RATE_TOLERANCE * f for p, f in pins.items()),
          f"{what}: the other pins that toggle: {pins or 'none'}", f"found {toggling}")
    check(report["resets"] == [] and report["stopped"] is None, f"{what}: no reset, the CPU never stopped")


def frame_wav(hex_file, rate, work):
    """What pagewarble itself writes for the .hex at that rate."""
    wav = os.path.join(work, "pagewarble.wav")
    done = run([ENV["PAGEWARBLE"], "-s", str(rate), hex_file, wav])
    if done.returncode != 0:
        raise RuntimeError(f"pagewarble refused {hex_file}: {done.stderr}")
    return wav


def sealed_by_warbleseal(hex_file, work):
    """What warbleseal itself writes for the .hex."""
    sealed = os.path.join(work, "warbleseal.hex")
    done = run([seal_program(), hex_file, sealed])
    if done.returncode != 0:
        raise RuntimeError(f"warbleseal refused {hex_file}: {done.stderr}")
    return sealed


def export_binary(props, sketch_dir):
    """Export compiled Binary as the IDE does it: the recipe's tmp_file copied into the
    sketch's folder as save_file, then the postsavehex hook. Returns the hook's result,
    the saved .hex and the WAV beside it."""
    saved = os.path.join(sketch_dir, expand(props["recipe.output.save_file"], props)[0])
    shutil.copyfile(os.path.join(props["build.path"], expand(props["recipe.output.tmp_file"], props)[0]), saved)
    done = run(expand(props["recipe.hooks.savehex.postsavehex.1.pattern"], props))
    return done, saved, saved[:-len(".hex")] + ".wav"


def test_sketches(board):
    for name, (hz, uart, pins) in SKETCHES.items():
        what = f"{name} for {board}"
        work = os.path.join(ENV["WORK"], board, name)
        sketch_dir, sketch = sketch_copy(name, work)
        build_path = os.path.join(work, "build")
        os.makedirs(build_path)
        compiled = builder("-compile", board, sketch, build_path)
        if not check(compiled.returncode == 0, f"{what}: arduino-builder compiles it",
                     compiled.stdout[-800:] + compiled.stderr):
            continue
        check(f"of program storage space. Maximum is {APPLICATION_BYTES} bytes." in compiled.stdout,
              f"{what}: the build measures it against the {APPLICATION_BYTES} bytes of the application area")
        props = properties(builder("-dump-prefs", board, sketch, build_path).stdout)
        hex_file = os.path.join(build_path, name + ".ino.hex")
        sealed = os.path.join(build_path, name + ".ino.sealed.hex")
        check(os.path.exists(sealed) and same_file(sealed, sealed_by_warbleseal(hex_file, work)),
              f"{what}: the build seals its .hex with warbleseal into {os.path.basename(sealed)}")
        check(not any(f.endswith(".wav") for f in os.listdir(build_path)), f"{what}: the build writes no WAV")

        # Export compiled Binary: the sealed .hex under the board's name, and its WAV.
        exported, saved, exported_wav = export_binary(props, sketch_dir)
        check(same_file(saved, sealed), f"{what}: Export compiled Binary keeps the sealed .hex as "
              f"{os.path.basename(saved)}")
        check(exported.returncode == 0 and os.path.exists(exported_wav)
              and same_file(exported_wav, frame_wav(sealed, 41667, work)),
              f"{what}: and writes {os.path.basename(exported_wav)} beside it, pagewarble's frame",
              exported.stdout + exported.stderr)

        # Upload, live into the sound server, and into the board.
        command = upload_command(props)
        check(command == [ENV["PAGEWARBLE"], "-s", "41667", sealed],
              f"{what}: Upload runs this build's pagewarble at the menu's rate on the sealed .hex", shlex.join(command))
        played, recording = play_into_rig(command, work)
        if not check(played.returncode == 0, f"{what}: Upload's pagewarble plays it, status 0",
                     played.stdout + played.stderr):
            continue
        check("!" in played.stdout and "flash size" in played.stdout, f"{what}: Upload shows pagewarble's lines")
        check_device(f"{what}, uploaded through PulseAudio at 48000", board, sealed, recording, hz, uart, pins)


def test_rate_menu():
    """The sample-rate menu reaches Upload and the exported WAV files."""
    board, name = "atmega328p16", "Blink"
    work = os.path.join(ENV["WORK"], "rate")
    sketch_dir, sketch = sketch_copy(name, work)
    for rate in ("44100", "22050", "8000"):
        build_path = os.path.join(work, "build-" + rate)
        os.makedirs(build_path)
        compiled = builder("-compile", "atmega328p16", sketch, build_path, rate)
        if not check(compiled.returncode == 0, f"{name} at rate {rate}: compiles", compiled.stdout + compiled.stderr):
            continue
        props = properties(builder("-dump-prefs", board, sketch, build_path, rate).stdout)
        sealed = os.path.join(build_path, name + ".ino.sealed.hex")
        check(upload_command(props)[1:3] == ["-s", rate], f"the rate menu's {rate} reaches Upload's pagewarble")
        exported, _, wav = export_binary(props, sketch_dir)
        check(exported.returncode == 0 and same_file(wav, frame_wav(sealed, rate, work)),
              f"the exported WAV is sent at the menu's {rate}", exported.stderr)
        if rate == "8000":
            check_device(f"{name}'s exported WAV at {rate}", board, sealed, wav, 1.0, "", {})


def hex_data(path):
    """An Intel HEX file's data records, without the end record."""
    with open(path) as f:
        return [line.strip() for line in f if line.startswith(":") and line[7:9] == "00"]


def test_bootloader():
    work = os.path.join(ENV["WORK"], "bootloader")
    sketch_dir, sketch = sketch_copy("Blink", work)
    cases = [
        ("usbasp", "", "-cusbasp"),
        ("arduinoasisp", "/dev/ttyACM0", "-cstk500v1 -P/dev/ttyACM0 -b19200"),
    ]
    # The package's programmers, named apart from the AVR platform's (both are listed).
    ours = programmers()
    with open("/usr/share/arduino/hardware/arduino/avr/programmers.txt") as f:
        core_names = {v for k, v in properties(f.read()).items() if k.endswith(".name")}
    for programmer, _, _ in cases:
        name = ours.get(programmer + ".name", "")
        check(name and name not in core_names, f"programmer {programmer} is named apart from the AVR platform's: {name}")
    for board, clock in BOARDS.items():
        build_path = os.path.join(work, "build-" + board)
        os.makedirs(build_path)
        compiled = builder("-compile", board, sketch, build_path)
        check(compiled.returncode == 0, f"{board}: Blink compiles", compiled.stdout[-800:] + compiled.stderr)
        props = properties(builder("-dump-prefs", board, sketch, build_path).stdout)
        check(props.get("programmer.default") in [c[0] for c in cases],
              f"{board}: a default programmer of the package's own: {props.get('programmer.default')}")
        hex_file = os.path.join(package_dir(), "bootloaders", "warble", f"bootloader-{clock}.hex")
        built = os.path.join(ENV["BOOTLOADERS"], f"bootloader-{clock}.hex")
        check(os.path.exists(hex_file) and same_file(hex_file, built),
              f"{board}: the package holds the bootloader this build made for {clock} Hz")
        with_bootloader = os.path.join(build_path, "Blink.ino.with_bootloader.hex")
        merged = hex_data(with_bootloader) if os.path.exists(with_bootloader) else []
        check(merged and set(hex_data(built)) <= set(merged)
              and set(hex_data(os.path.join(build_path, "Blink.ino.hex"))) <= set(merged),
              f"{board}: the build's {os.path.basename(with_bootloader)} holds the sketch and this bootloader")
        avrdude = "/usr/bin/avrdude -C/etc/avrdude.conf -q -q -patmega328p"
        for programmer, port, options in cases:
            erase, flash = burn_commands(props, programmer, port)
            want_erase = f"{avrdude} {options} -e -Ulfuse:w:0xFF:m -Uhfuse:w:0xD8:m -Uefuse:w:0xFD:m"
            want_flash = f"{avrdude} {options} -Uflash:w:{hex_file}:i -Ulock:w:0x2F:m"
            check(erase == want_erase.split(),
                  f"{board}, {programmer}: Burn Bootloader erases and writes the fuses: {shlex.join(erase)}")
            check(flash == want_flash.split(),
                  f"{board}, {programmer}: then the bootloader and the lock bits: {shlex.join(flash)}")
            program = program_command(props, programmer, port)
            want_program = f"{avrdude} {options} -e -Uflash:w:{with_bootloader}:i -Ulock:w:0x2F:m"
            check(program == want_program.split(),
                  f"{board}, {programmer}: Upload Using Programmer writes the sketch with the bootloader "
                  f"and the lock bits: {shlex.join(program)}")


def test_too_large():
    work = os.path.join(ENV["WORK"], "too-large")
    _, sketch = sketch_copy("TooLarge", work)
    for board in BOARDS:
        build_path = os.path.join(work, "build-" + board)
        os.makedirs(build_path)
        done = builder("-compile", board, sketch, build_path)
        output = done.stdout + done.stderr
        check(done.returncode != 0, f"{board}: the build of a sketch too large fails (status {done.returncode})")
        # The IDE's size check, or warbleseal before it, which seals only what fits.
        check(re.search(rf"Sketch uses \d+ bytes \(1\d\d%\) of program storage space. Maximum is {APPLICATION_BYTES} "
                        r"bytes.(.|\n)*Sketch too big|too big|0x6F80", output, re.I) is not None,
              f"{board}: saying it is too big", output[-800:])
        check(not any(f.endswith(".wav") for f in os.listdir(build_path)), f"{board}: and writes no WAV")


def test_user_flags():
    """The user's flags in platform.local.txt, the documented place, on a copy of the
    package: the sketch sees them and the core still builds."""
    work = os.path.join(ENV["WORK"], "user-flags")
    sketch_dir, sketch = sketch_copy("Blink", work)
    hardware = os.path.join(work, "hardware")
    shutil.copytree(os.path.join(ENV["ARDUINO_HARDWARE"], "warble"), os.path.join(hardware, "warble"))
    with open(os.path.join(hardware, "warble", "avr", "platform.local.txt"), "w") as f:
        f.write("compiler.c.extra_flags=-DMY_C_FLAG=1\ncompiler.cpp.extra_flags=-DMYFLAG=1\n")
    with open(os.path.join(sketch_dir, "flags.c"), "w") as f:
        f.write("#if MY_C_FLAG != 1\n#error the user's compiler.c.extra_flags did not reach C\n#endif\n")
    with open(sketch, "a") as f:
        f.write("\n#if MYFLAG != 1\n#error the user's compiler.cpp.extra_flags did not reach C++\n#endif\n"
                "String text = String(2.5, 3); // WString.cpp, which needs DECIMAL_DIG\n")
    for board in BOARDS:
        build_path = os.path.join(work, "build-" + board)
        os.makedirs(build_path)
        done = builder("-compile", board, sketch, build_path, hardware=hardware)
        check(done.returncode == 0, f"{board}: a sketch builds with the user's compiler.c.extra_flags and "
              "compiler.cpp.extra_flags, which it sees", done.stdout[-800:] + done.stderr)


def last_line(text):
    lines = [line.rstrip("\r") for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else ""


def test_failed_upload():
    board = "atmega328p16"
    work = os.path.join(ENV["WORK"], "failed-upload")
    _, sketch = sketch_copy("Blink", work)

    # No pagewarble where the package looks for it: Verify builds, Upload names it.
    build_path = os.path.join(work, "build-missing")
    os.makedirs(build_path)
    missing = {"tools.pagewarble.path": os.path.join(work, "no-tools")}
    done = builder("-compile", board, sketch, build_path, prefs=missing)
    check(done.returncode == 0, "without pagewarble, a sketch still builds (Verify)", done.stdout[-800:] + done.stderr)
    command = upload_command(properties(builder("-dump-prefs", board, sketch, build_path, prefs=missing).stdout))
    try:
        outcome = run(command).returncode
        error = ""
    except OSError as e:
        outcome, error = None, str(e)
    check(outcome is None and os.path.join(work, "no-tools", "pagewarble") in error,
          f"without pagewarble, Upload fails naming it: {error}")

    # No audio output: pagewarble's error is the last line of what Upload shows.
    build_path = os.path.join(work, "build")
    os.makedirs(build_path)
    done = builder("-compile", board, sketch, build_path)
    if not check(done.returncode == 0, "Blink builds", done.stdout[-800:] + done.stderr):
        return
    command = upload_command(properties(builder("-dump-prefs", board, sketch, build_path).stdout))
    config = os.path.join(work, "asound.conf")
    with open(config, "w") as f:
        f.write('pcm.!default { type hw card 99 }\n')
    # Both streams into one pipe, as an IDE's console shows them.
    failed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            stdin=subprocess.DEVNULL, env=dict(ENV, ALSA_CONFIG_PATH=config))
    check(failed.returncode != 0 and re.search(r"^!\d+!$", failed.stdout, re.M)
          and last_line(failed.stdout) == "error opening the preferred Digital Audio Out device!",
          f"with no audio output Upload fails (status {failed.returncode}), pagewarble's error its last line",
          failed.stdout)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_index(index, release, hosts=("x86_64-linux-gnu",)):
    """The fields Boards Manager reads from a package index, a system of each tool for
    each of HOSTS, and each archive's size and checksum against the file."""
    archives = {}
    package_keys = {"name", "maintainer", "websiteURL", "email", "help", "platforms", "tools"}
    platform_keys = {"name", "architecture", "version", "category", "url", "archiveFileName", "checksum", "size",
                     "boards", "toolsDependencies", "help"}
    system_keys = {"host", "url", "archiveFileName", "checksum", "size"}
    packages = index.get("packages", [])
    check(len(packages) == 1 and package_keys <= packages[0].keys(),
          f"the index holds one package with {sorted(package_keys)}", json.dumps(index)[:800])
    package = packages[0] if packages else {}
    for platform in package.get("platforms", []):
        check(platform_keys <= platform.keys(), f"platform {platform.get('name')}: {sorted(platform_keys)}")
        archives[platform.get("archiveFileName")] = platform
        known = {(t["name"], t["version"]) for t in package.get("tools", [])}
        for dependency in platform.get("toolsDependencies", []):
            check(dependency["packager"] == "arduino" or (dependency["name"], dependency["version"]) in known,
                  f"the platform's dependency {dependency} is a tool of the index or of the Arduino package")
        check(any(d["packager"] == "arduino" and d["name"] == "avrdude" for d in platform["toolsDependencies"]),
              "the platform depends on the Arduino package's avrdude")
    for tool in package.get("tools", []):
        found = [s.get("host") for s in tool.get("systems", [])]
        check({"name", "version", "systems"} <= tool.keys() and set(hosts) <= set(found),
              f"tool {tool.get('name')}: name, version and systems, for {', '.join(hosts)}", f"found {found}")
        for system in tool.get("systems", []):
            check(system_keys <= system.keys(), f"tool {tool.get('name')} for {system.get('host')}: {sorted(system_keys)}")
            archives[system.get("archiveFileName")] = system
    for name, entry in archives.items():
        path = os.path.join(release, name)
        check(os.path.exists(path) and entry["size"] == str(os.path.getsize(path))
              and entry["checksum"] == "SHA-256:" + sha256(path) and entry["url"].endswith("/" + name),
              f"{name}: the index's size, SHA-256 checksum and URL are the file's")
    return package


def lay_out(archive, folder):
    """An archive's one top folder unpacked as FOLDER, as Boards Manager installs it."""
    unpacked = folder + ".unpacked"
    with tarfile.open(archive) as t:
        t.extractall(unpacked, filter="data")
    tops = os.listdir(unpacked)
    if len(tops) != 1:
        raise RuntimeError(f"{archive}: {len(tops)} top folders, Boards Manager wants one")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    os.rename(os.path.join(unpacked, tops[0]), folder)
    os.rmdir(unpacked)


def test_boards_manager():
    work = os.path.join(ENV["WORK"], "boards-manager")
    shutil.rmtree(work, ignore_errors=True)
    release = os.path.join(work, "release")
    url = "https://example.org/warble/arduino"
    made = run([sys.executable, ENV["RELEASE_SCRIPT"], "--version", ENV["VERSION"], "--package", ENV["PACKAGE_SOURCE"],
                "--bootloaders", ENV["BOOTLOADERS"], "--pagewarble", ENV["PAGEWARBLE"], "--warbleseal", seal_program(),
                "--linux-only", "--url", url, "--out", release])
    if not check(made.returncode == 0, "scripts/arduino-release makes the release", made.stdout + made.stderr):
        return
    with open(os.path.join(release, "package_warble_index.json")) as f:
        package = check_index(json.load(f), release)
    vendor = package.get("name")
    platform = package["platforms"][0]

    # The layout Boards Manager makes in its data folder.
    packages = os.path.join(work, "data", "packages")
    platform_dir = os.path.join(packages, vendor, "hardware", platform["architecture"], platform["version"])
    lay_out(os.path.join(release, platform["archiveFileName"]), platform_dir)
    prefs = {}
    for tool in package["tools"]:
        system = next(s for s in tool["systems"] if s["host"] == "x86_64-linux-gnu")
        folder = os.path.join(packages, vendor, "tools", tool["name"], tool["version"])
        lay_out(os.path.join(release, system["archiveFileName"]), folder)
        prefs[f"runtime.tools.{tool['name']}.path"] = folder
        prefs[f"runtime.tools.{tool['name']}-{tool['version']}.path"] = folder
    # The Arduino package's avrdude, where Boards Manager would put it (not run here).
    avrdude = os.path.join(packages, "arduino", "tools", "avrdude", "6.3.0-arduino17")
    prefs["runtime.tools.avrdude.path"] = avrdude

    board, name = "atmega328p16", "Blink"
    sketch_dir, sketch = sketch_copy(name, os.path.join(work, "sketch"))
    build_path = os.path.join(work, "build")
    os.makedirs(build_path)
    # Building with the Boards Manager copy alone: the build tree's package is not given.
    layout = dict(hardware=packages, tools=[packages], prefs=prefs)
    compiled = builder("-compile", board, sketch, build_path, **layout)
    if not check(compiled.returncode == 0, "the laid-out platform builds Blink with its tools",
                 compiled.stdout[-800:] + compiled.stderr):
        return
    props = properties(builder("-dump-prefs", board, sketch, build_path, **layout).stdout)
    check(props.get("runtime.platform.path") == platform_dir, f"the build uses the laid-out platform {platform_dir}")
    sealed = os.path.join(build_path, name + ".ino.sealed.hex")
    check(os.path.exists(sealed) and same_file(sealed, sealed_by_warbleseal(os.path.join(build_path, name + ".ino.hex"),
                                                                            work)),
          "the installed warbleseal seals the build's .hex")
    tool_dir = prefs["runtime.tools.pagewarble.path"]
    check(upload_command(props) == [os.path.join(tool_dir, "pagewarble"), "-s", "41667", sealed],
          "Upload runs the installed pagewarble on the sealed .hex")
    erase, flash = burn_commands(props, "usbasp", "")
    check(erase[:2] == [f"{avrdude}/bin/avrdude", f"-C{avrdude}/etc/avrdude.conf"]
          and f"-Uflash:w:{platform_dir}/bootloaders/warble/bootloader-16000000.hex:i" in flash,
          "Burn Bootloader runs the Arduino package's avrdude with its configuration, on the laid-out bootloader")
    exported, _, wav = export_binary(props, sketch_dir)
    if check(exported.returncode == 0 and os.path.exists(wav),
             "Export compiled Binary writes the WAV with the installed pagewarble", exported.stderr):
        check_device("the WAV from the Boards Manager layout", board, sealed, wav, 1.0, "", {})


def test_release_index(release):
    """A whole release (scripts/package's dist/arduino): the index, with both hosts, and
    in each Windows archive one folder holding the tool's .exe."""
    with open(os.path.join(release, "package_warble_index.json")) as f:
        package = check_index(json.load(f), release, ("x86_64-linux-gnu", "x86_64-mingw32"))
    for tool in package.get("tools", []):
        for system in tool.get("systems", []):
            if system.get("host") == "x86_64-mingw32":
                with zipfile.ZipFile(os.path.join(release, system["archiveFileName"])) as z:
                    names = z.namelist()
                tops = {n.split("/")[0] for n in names}
                check(len(tops) == 1 and f"{tops.pop()}/{tool['name']}.exe" in names,
                      f"{system['archiveFileName']}: one folder holding {tool['name']}.exe", f"{names}")


def main():
    group = sys.argv[1] if len(sys.argv) > 1 else ""
    if group == "index" and len(sys.argv) == 3:
        test_release_index(sys.argv[2])
        print(f"{len(failures)} failed" if failures else "all passed")
        return 1 if failures else 0
    for key in ("ARDUINO_HARDWARE", "SKETCHES", "PAGEWARBLE", "DEVICESIM", "BOOTLOADERS", "WORK", "RELEASE_SCRIPT",
                "PACKAGE_SOURCE", "VERSION"):
        if key not in ENV:
            print(f"arduino_test.py: {key} is not set", file=sys.stderr)
            return 2
    if shutil.which("arduino-builder") is None:
        print("arduino_test.py: arduino-builder is not installed (Debian's arduino-builder)", file=sys.stderr)
        return 2
    os.makedirs(ENV["WORK"], exist_ok=True)
    groups = {"rate": test_rate_menu, "bootloader": test_bootloader, "too-large": test_too_large,
              "user-flags": test_user_flags, "failed-upload": test_failed_upload,
              "boards-manager": test_boards_manager}
    if group == "sketches" and len(sys.argv) == 3 and sys.argv[2] in BOARDS:
        test_sketches(sys.argv[2])
    elif group in groups and len(sys.argv) == 2:
        groups[group]()
    else:
        print("usage: arduino_test.py sketches BOARD | " + " | ".join(groups) + " | index RELEASE", file=sys.stderr)
        return 2
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
