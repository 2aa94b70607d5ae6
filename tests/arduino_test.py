#!/usr/bin/env python3
"""The Arduino hardware package as a user meets it: Debian's arduino-builder compiles
sketches for the package's boards, and the package's own recipes (its properties as the
builder dumps them, expanded by the IDE's rules) upload them, export them and burn the
bootloader.

- sketches BOARD: each sketch of tests/arduino compiles; its Upload recipe plays it live
  into the private PulseAudio server (pulse_rig.sh) at 48000 samples per second, and what
  the sink played goes into devicesim, which must find the application area equal to the
  sketch's .hex and the sketch running as from reset: the LED's rate, the UART's text,
  the other pins that toggle.
  The build's own WAV and the one Export compiled Binary writes beside the exported .hex
  are the frame pagewarble writes for that .hex.
- rate: the sample-rate menu's choices reach Upload and the build's WAV file, which the
  board takes at 8000.
- bootloader: Burn Bootloader's two avrdude commands, for a usbasp and for an Arduino as
  ISP, with the fuses, the lock bits and the bootloader this build made.
- too-large: a sketch larger than the application area is refused by the build with the
  IDE's usual message.

Usage: arduino_test.py sketches BOARD | rate | bootloader | too-large, with the paths in
the environment: ARDUINO_HARDWARE (the build's arduino/hardware), SKETCHES
(tests/arduino), PAGEWARBLE, DEVICESIM, BOOTLOADERS (the build's device/avr), PULSE_RIG
(the rig's folder), WORK (a scratch folder).
"""
import array
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import wave

ENV = os.environ
BOARDS = {"atmega328p16": 16000000, "atmega328p8": 8000000}
PACKAGE = "warble:avr"
# Each sketch: the LED's rate in Hz, the UART's text (a regular expression, matched
# whole) and the rate of every other pin that toggles.
SKETCHES = {
    "Blink": (1.0, "", {}),
    "MillisBlink": (5.0, "", {}),
    "SerialHello": (2.0, r"hello from setup\r\n", {}),
    "TimerTone": (4.0, r"timer1 at start: 0 0 0\r\ntimer1 and tone started\r\n", {"PB0": 440.0}),
    "AnalogRead": (1.0, r"at start: ACSR 0 DIDR1 0 MCUCR 0\r\nA0:( (\d|[1-9]\d{1,2}|10[01]\d|102[0-3])){8}\r\n", {}),
    "Watchdog": (2.5, r"setup\r\n", {}),
}
RATE_TOLERANCE = 0.02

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


def builder(action, board, sketch, build_path, rate="41667"):
    """arduino-builder as the IDE runs it: Debian's hardware folders, the package's, and
    the builder's own tools."""
    cache = os.path.join(ENV["WORK"], "cache-" + board)
    os.makedirs(cache, exist_ok=True)
    return run([
        "arduino-builder", action,
        "-hardware", "/usr/share/arduino-builder", "-hardware", "/usr/share/arduino/hardware",
        "-hardware", ENV["ARDUINO_HARDWARE"], "-tools", "/usr/share/arduino-builder",
        "-build-cache", cache,
        "-fqbn", f"{PACKAGE}:{board}:rate={rate}", "-build-path", build_path, sketch,
    ])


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


def burn_commands(props, programmer, port):
    """Burn Bootloader: the erase recipe (fuses), then the bootloader recipe."""
    p = dict(props)
    p["serial.port"] = port
    programmers = properties(open(os.path.join(package_dir(), "programmers.txt")).read())
    p.update({k[len(programmer) + 1:]: v for k, v in programmers.items() if k.startswith(programmer + ".")})
    p = with_tool(p, p["bootloader.tool"])
    p["erase.verbose"] = p["erase.params.quiet"]
    p["bootloader.verbose"] = p["bootloader.params.quiet"]
    return expand(p["erase.pattern"], p), expand(p["bootloader.pattern"], p)


def package_dir():
    return os.path.join(ENV["ARDUINO_HARDWARE"], "warble", "avr")


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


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
    check(report["expected"]["equal"], f"{what}: the application area equals the sketch's .hex")
    app = report["application"]
    measured = app["blink_hz"]
    check(app["started"] and app["runs"] and measured is not None and abs(measured - hz) <= RATE_TOLERANCE * hz,
          f"{what}: the LED blinks at {hz} Hz as from reset (measured {measured})")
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


def test_sketches(board):
    for name, (hz, uart, pins) in SKETCHES.items():
        what = f"{name} for {board}"
        work = os.path.join(ENV["WORK"], board, name)
        shutil.rmtree(work, ignore_errors=True)
        sketch_dir = os.path.join(work, name)
        shutil.copytree(os.path.join(ENV["SKETCHES"], name), sketch_dir)
        sketch = os.path.join(sketch_dir, name + ".ino")
        build_path = os.path.join(work, "build")
        os.makedirs(build_path)
        compiled = builder("-compile", board, sketch, build_path)
        if not check(compiled.returncode == 0, f"{what}: arduino-builder compiles it",
                     compiled.stdout[-800:] + compiled.stderr):
            continue
        check("of program storage space. Maximum is 28672 bytes." in compiled.stdout,
              f"{what}: the build measures it against the 28672 bytes of the application area")
        dumped = builder("-dump-prefs", board, sketch, build_path)
        props = properties(dumped.stdout)
        hex_file = os.path.join(build_path, name + ".ino.hex")
        wav = frame_wav(hex_file, 41667, work)
        check(same_file(os.path.join(build_path, name + ".ino.wav"), wav),
              f"{what}: the build's WAV beside the .hex is pagewarble's frame at 41667")

        # Export compiled Binary: the .hex under the board's name, then the hook's WAV.
        saved = expand(props["recipe.output.save_file"], props)[0]
        shutil.copyfile(hex_file, os.path.join(sketch_dir, saved))
        hook = expand(props["recipe.hooks.savehex.postsavehex.1.pattern"], props)
        exported = run(hook)
        exported_wav = os.path.join(sketch_dir, saved[:-len(".hex")] + ".wav")
        check(exported.returncode == 0 and os.path.exists(exported_wav) and same_file(exported_wav, wav),
              f"{what}: Export compiled Binary writes {os.path.basename(exported_wav)} beside "
              f"{saved}, pagewarble's frame", exported.stdout + exported.stderr)

        # Upload, live into the sound server, and into the board.
        command = upload_command(props)
        check(command[:3] == [ENV["PAGEWARBLE"], "-s", "41667"] and command[3] == hex_file,
              f"{what}: Upload runs this build's pagewarble at the menu's rate on the .hex", shlex.join(command))
        played, recording = play_into_rig(command, work)
        if not check(played.returncode == 0, f"{what}: Upload's pagewarble plays it, status 0",
                     played.stdout + played.stderr):
            continue
        check("!" in played.stdout and "flash size" in played.stdout, f"{what}: Upload shows pagewarble's lines")
        check_device(f"{what}, uploaded through PulseAudio at 48000", board, hex_file, recording, hz, uart, pins)


def test_rate_menu():
    """The sample-rate menu reaches Upload and the WAV files."""
    board, name = "atmega328p16", "Blink"
    work = os.path.join(ENV["WORK"], "rate")
    shutil.rmtree(work, ignore_errors=True)
    sketch_dir = os.path.join(work, name)
    shutil.copytree(os.path.join(ENV["SKETCHES"], name), sketch_dir)
    for rate in ("44100", "22050", "8000"):
        build_path = os.path.join(work, "build-" + rate)
        os.makedirs(build_path)
        sketch = os.path.join(sketch_dir, name + ".ino")
        compiled = builder("-compile", "atmega328p16", sketch, build_path, rate)
        if not check(compiled.returncode == 0, f"{name} at rate {rate}: compiles", compiled.stdout + compiled.stderr):
            continue
        props = properties(builder("-dump-prefs", board, sketch, build_path, rate).stdout)
        hex_file = os.path.join(build_path, name + ".ino.hex")
        check(upload_command(props)[1:3] == ["-s", rate], f"the rate menu's {rate} reaches Upload's pagewarble")
        check(same_file(os.path.join(build_path, name + ".ino.wav"), frame_wav(hex_file, rate, work)),
              f"the build's WAV is sent at the menu's {rate}")
        if rate == "8000":
            wav = os.path.join(build_path, name + ".ino.wav")
            check_device(f"{name}'s WAV at {rate}", board, hex_file, wav, 1.0, "", {})


def test_bootloader():
    work = os.path.join(ENV["WORK"], "bootloader")
    shutil.rmtree(work, ignore_errors=True)
    sketch_dir = os.path.join(work, "Blink")
    shutil.copytree(os.path.join(ENV["SKETCHES"], "Blink"), sketch_dir)
    cases = [
        ("usbasp", "", "-c usbasp"),
        ("arduinoasisp", "/dev/ttyACM0", "-c stk500v1 -P /dev/ttyACM0 -b 19200"),
    ]
    for board, clock in BOARDS.items():
        build_path = os.path.join(work, "build-" + board)
        os.makedirs(build_path)
        props = properties(builder("-dump-prefs", board, os.path.join(sketch_dir, "Blink.ino"), build_path).stdout)
        hex_file = os.path.join(package_dir(), "bootloaders", "warble", f"bootloader-{clock}.hex")
        built = os.path.join(ENV["BOOTLOADERS"], f"bootloader-{clock}.hex")
        check(os.path.exists(hex_file) and same_file(hex_file, built),
              f"{board}: the package holds the bootloader this build made for {clock} Hz")
        for programmer, port, options in cases:
            erase, flash = burn_commands(props, programmer, port)
            want_erase = f"/usr/bin/avrdude {options} -p m328p -e -U lfuse:w:0xFF:m -U hfuse:w:0xD8:m -U efuse:w:0xFD:m"
            want_flash = f"/usr/bin/avrdude {options} -p m328p -U flash:w:{hex_file}:i -U lock:w:0x2F:m"
            check(erase == want_erase.split(),
                  f"{board}, {programmer}: Burn Bootloader erases and writes the fuses: {shlex.join(erase)}")
            check(flash == want_flash.split(),
                  f"{board}, {programmer}: then the bootloader and the lock bits: {shlex.join(flash)}")


def test_too_large():
    work = os.path.join(ENV["WORK"], "too-large")
    shutil.rmtree(work, ignore_errors=True)
    sketch_dir = os.path.join(work, "TooLarge")
    shutil.copytree(os.path.join(ENV["SKETCHES"], "TooLarge"), sketch_dir)
    for board in BOARDS:
        build_path = os.path.join(work, "build-" + board)
        os.makedirs(build_path)
        done = builder("-compile", board, os.path.join(sketch_dir, "TooLarge.ino"), build_path)
        output = done.stdout + done.stderr
        check(done.returncode != 0, f"{board}: the build of a sketch too large fails (status {done.returncode})")
        check(re.search(r"Sketch uses \d+ bytes \(1\d\d%\) of program storage space. Maximum is 28672 bytes.", output)
              is not None and "Sketch too big" in output,
              f"{board}: with the IDE's message", output[-800:])


def main():
    group = sys.argv[1] if len(sys.argv) > 1 else ""
    for key in ("ARDUINO_HARDWARE", "SKETCHES", "PAGEWARBLE", "DEVICESIM", "BOOTLOADERS", "WORK"):
        if key not in ENV:
            print(f"arduino_test.py: {key} is not set", file=sys.stderr)
            return 2
    if shutil.which("arduino-builder") is None:
        print("arduino_test.py: arduino-builder is not installed (Debian's arduino-builder)", file=sys.stderr)
        return 2
    os.makedirs(ENV["WORK"], exist_ok=True)
    if group == "sketches" and len(sys.argv) == 3 and sys.argv[2] in BOARDS:
        test_sketches(sys.argv[2])
    elif group == "rate":
        test_rate_menu()
    elif group == "bootloader":
        test_bootloader()
    elif group == "too-large":
        test_too_large()
    else:
        print("usage: arduino_test.py sketches BOARD | rate | bootloader | too-large", file=sys.stderr)
        return 2
    print(f"{len(failures)} failed" if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
