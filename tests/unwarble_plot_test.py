#!/usr/bin/env python3
"""unwarble --plot as a user runs it: the SVG file it writes, read back as XML and held
against the JSON and text reports of the same run, rendered by rsvg-convert, and compared
byte for byte with the pictures of the senders' own recordings in tests/data.

Runs the built programs (through the cross build's emulator, Wine, when one is given) in
a scratch folder, on the recordings that unwarble_recordings.sh made.

Usage: unwarble_plot_test.py RECORDINGS_DIR HEX_FILE GOLDEN_DIR [--update-golden] -- COMMAND_PREFIX...
where COMMAND_PREFIX is [EMULATOR] followed by the unwarble and bytewarble programs.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
ARGS = {}


def run(program, args, cwd):
    command = ARGS["emulator"] + [ARGS[program]] + args
    done = subprocess.run(command, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    # Windows programs end their lines with CR LF.
    text = lambda b: b.decode("utf-8", "replace").replace("\r\n", "\n")
    return done.returncode, text(done.stdout), text(done.stderr)


def png_pixels(data):
    """Width, height and rows of RGBA pixels of an 8-bit RGB or RGBA PNG, as rsvg-convert
    writes it."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8 and colour in (2, 6), "expected 8-bit RGB or RGBA"
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, previous = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = previous[i], previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(line if bpp == 4 else bytearray(b"".join(bytes(line[i:i + 3]) + b"\xff"
                                                              for i in range(0, stride, 3))))
        previous = line
    return width, height, rows


def length_axis(root):
    """x of 1 T and pixels per T, from the length axis's labelled ticks 1 to 5."""
    ticks = {float(t.text): float(t.get("x")) for t in find_id(root, "length-axis").iter(SVG + "text")}
    assert sorted(ticks) == [1, 2, 3, 4, 5], ticks
    per_t = (ticks[5] - ticks[1]) / 4
    for t, x in ticks.items():
        assert abs(x - (ticks[1] + (t - 1) * per_t)) < 0.15, "ticks evenly spaced"
    return ticks[1], per_t


def find_id(root, name):
    for element in root.iter():
        if element.get("id") == name:
            return element
    return None


# (name, recording, expectation arguments, exit status, second panel's failure)
CASES = [
    ("senders_file", "firmware.wav", ["--hex", "firmware.hex"], 0, None),
    ("resampled_48000", "resampled_48000/r.wav", ["--hex", "firmware.hex"], 0, None),
    ("low_pass_12500_at_48000", "low_pass_12500_at_48000/r.wav", ["--hex", "firmware.hex"], 0, None),
    ("noise_20_db_snr", "noise_20_db_snr/r.wav", ["--hex", "firmware.hex"], 0, None),
    ("silence_only", "silence_only/silence.wav", [], 1, None),
    ("noise_only", "noise_only/noise.wav", [], 1, None),
    ("clock_minus_5_percent", "clock_minus_5_percent/r.wav", ["--hex", "firmware.hex"], 0, None),
    ("cut_off", "cut_off_inside_the_payload/cut.wav", ["--hex", "firmware.hex"], 1, "signal ends before its end mark"),
    ("dropout", "dropout/r.wav", ["--hex", "firmware.hex"], 1, "unreadable run"),
    ("bad_check_byte", "damaged.wav", [], 1, "bad check byte"),
]


class Plot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="unwarble-plot-")
        shutil.copy(ARGS["hex"], os.path.join(cls.dir, "firmware.hex"))
        for name in ("firmware.wav", "resampled_48000", "low_pass_12500_at_48000", "noise_20_db_snr",
                     "silence_only", "noise_only", "clock_minus_5_percent", "cut_off_inside_the_payload",
                     "dropout"):
            source = os.path.join(ARGS["recordings"], name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(cls.dir, name))
            else:
                shutil.copy(source, cls.dir)
        # The firmware's frame with one data byte of page 1 changed, sent as raw bytes.
        status, _, err = run("unwarble", ["-o", "frame.bin", "firmware.wav"], cls.dir)
        assert status == 0, err
        with open(os.path.join(cls.dir, "frame.bin"), "rb") as f:
            frame = bytearray(f.read())
        frame[5 + 129 + 10] ^= 0x10
        with open(os.path.join(cls.dir, "damaged.bin"), "wb") as f:
            f.write(frame)
        status, _, err = run("bytewarble", ["damaged.bin", "damaged.wav"], cls.dir)
        assert status == 0, err

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def plot(self, name, recording, expect, json_report):
        svg = name + (".json" if json_report else ".text") + ".svg"
        args = (["--json"] if json_report else []) + expect + ["--plot", svg, recording]
        status, out, err = run("unwarble", args, self.dir)
        with open(os.path.join(self.dir, svg), "rb") as f:
            return status, out, err, f.read()

    def test_picture_agrees_with_the_report(self):
        for name, recording, expect, status, failure in CASES:
            with self.subTest(name):
                got, out, err, svg = self.plot(name, recording, expect, True)
                self.assertEqual((got, err), (status, ""))
                report = json.loads(out)
                text_status, text, _, text_svg = self.plot(name, recording, expect, False)
                self.assertEqual(text_status, status)
                # The same recording gives the same file, whatever the report's form.
                self.assertEqual(svg, text_svg)
                self.assertLess(len(svg), 48 * 1024)
                root = ET.fromstring(svg)
                self.assertEqual(root.tag, SVG + "svg")
                self.check_title(root, report, recording)
                self.check_histogram(root, report, text)
                self.check_second_panel(root, report, failure)
                self.check_envelope(root, report)

    def check_title(self, root, report, recording):
        self.assertEqual(find_id(root, "recording").text, recording)
        verdict = "verdict: " + report["verdict"]
        if report["signal"]["found"]:
            verdict += "; sender at %d Hz" % round(report["signal"]["sender_rate"])
        # A margin that is not solid is named.
        word = report["diagnosis"]["margin_word"]
        if word not in (None, "solid"):
            verdict += "; margin %.2f T, %s" % (report["diagnosis"]["margin"], word)
        self.assertEqual(find_id(root, "verdict").text, verdict)

    def check_envelope(self, root, report):
        # Without a signal, the recording's envelope and level take the second panel's place.
        panel = find_id(root, "recording-envelope")
        if report["signal"]["found"]:
            self.assertIsNone(panel)
            return
        self.assertIsNotNone(panel)
        d = report["diagnosis"]
        # The picture prints the levels to 0.1 dB with the C library's rounding, which on
        # Windows may round a last digit of 5 the other way: within half a step of the report.
        level = re.fullmatch(r"peak (-?\d+\.\d) dBFS, RMS (-?\d+\.\d) dBFS", find_id(panel, "level").text)
        self.assertIsNotNone(level, find_id(panel, "level").text)
        self.assertAlmostEqual(float(level.group(1)), d["peak_dbfs"], delta=0.051)
        self.assertAlmostEqual(float(level.group(2)), d["rms_dbfs"], delta=0.051)
        points = find_id(panel, "envelope").get("points").split()
        self.assertGreater(len(points), 100)
        # It stays between the peak's dashed lines and reaches one of them.
        ys = [float(p.split(",")[1]) for p in points]
        peaks = sorted(float(l.get("y1")) for l in panel.iter(SVG + "line") if l.get("class") == "peak")
        self.assertEqual(len(peaks), 2)
        self.assertGreaterEqual(min(ys), peaks[0] - 0.15)
        self.assertLessEqual(max(ys), peaks[1] + 0.15)
        self.assertLess(min(abs(min(ys) - peaks[0]), abs(max(ys) - peaks[1])), 0.15)

    def check_histogram(self, root, report, text):
        one_t, per_t = length_axis(root)
        x_of = lambda t: one_t + (t - 1) * per_t
        # The decision points sit at 1, 2.5 and 4.5 T on the axis.
        decisions = sorted(float(line.get("x1")) for line in root.iter(SVG + "line") if line.get("class") == "decision")
        self.assertEqual(len(decisions), 3)
        for x, t in zip(decisions, (1, 2.5, 4.5)):
            self.assertAlmostEqual(x, x_of(t), delta=0.15)
        # Every run is in one bar, of its kind, where the axis puts its length.
        counts = {"0": 0, "1": 0}
        for bar in find_id(root, "bars"):
            title = bar.find(SVG + "title").text
            low, high, count, kind = re.fullmatch(r"(\d\.\d{3}) to (\d\.\d{3}) T: (\d+) ([01])-runs", title).groups()
            counts[kind] += int(count)
            self.assertEqual(kind, "0" if float(high) <= 2.5 else "1", title)
            self.assertAlmostEqual(float(bar.get("x")), x_of(float(low)), delta=0.15)
            self.assertAlmostEqual(float(bar.get("x")) + float(bar.get("width")), x_of(float(high)), delta=0.2)
        quality = report["quality"]
        if quality is None:
            self.assertEqual(counts, {"0": 0, "1": 0})
            self.assertIsNone(find_id(root, "margin"))
            return
        self.assertEqual(counts["0"], quality["zero_runs"]["count"])
        self.assertEqual(counts["1"], quality["one_runs"]["count"])
        # The margin's label says what the report says; its shading is that wide.
        margin = re.search(r"margin (\d\.\d\d) T", text).group(0)
        self.assertEqual(find_id(root, "margin").text, margin)
        gap = find_id(root, "margin-gap")
        width = max(quality["margin"] * per_t, 2)
        self.assertAlmostEqual(float(gap.get("width")), width, delta=0.2)

    def check_second_panel(self, root, report, failure):
        panel = find_id(root, "where-it-broke")
        if failure is None:
            self.assertIsNone(panel)
            return
        self.assertIsNotNone(panel)
        self.assertEqual(report["verdict"], failure)
        self.assertEqual(find_id(panel, "failure").text, failure)
        # About 20 runs before the point, their lengths above them; up to 10 after it.
        point = float(find_id(panel, "failure-point").get("x1"))
        lengths = [float(t.get("x")) for t in find_id(panel, "runs") if re.fullmatch(r"\d+\.\d\d", t.text or "")]
        before = sum(x < point for x in lengths)
        after = sum(x > point for x in lengths)
        self.assertGreaterEqual(before, 19)
        self.assertLessEqual(before, 21)
        self.assertLessEqual(after, 11)
        if failure != "signal ends before its end mark":
            self.assertGreaterEqual(after, 9)
        samples = find_id(panel, "samples").get("points").split()
        self.assertGreater(len(samples), 20)
        self.assertEqual(len([l for l in panel.iter(SVG + "polyline") if l.get("class") == "threshold"]), 2)

    def test_renders_to_a_picture(self):
        for name, recording, expect, _, _ in (CASES[2], CASES[6]):
            with self.subTest(name):
                self.plot(name, recording, expect, True)
                svg = os.path.join(self.dir, name + ".json.svg")
                png = subprocess.run(["rsvg-convert", "-w", "520", svg], capture_output=True, check=True).stdout
                width, height, rows = png_pixels(png)
                self.assertEqual(width, 520)
                self.assertGreater(height, 300)
                # Drawn on white: some pixels are ink, most are not.
                ink = sum(1 for row in rows for i in range(0, len(row), 4)
                          if row[i + 3] > 0 and min(row[i:i + 3]) < 160)
                self.assertGreater(ink, width * height // 100)
                self.assertLess(ink, width * height // 3)

    def test_same_bytes_as_the_pictures_kept(self):
        # The senders' own files decode alike everywhere: their pictures are kept, and every
        # platform's build must write them byte for byte.
        for name, recording, expect in (("senders_file", "firmware.wav", ["--hex", "firmware.hex"]),
                                        ("bad_check_byte", "damaged.wav", [])):
            with self.subTest(name):
                _, _, _, svg = self.plot(name, recording, expect, False)
                kept = os.path.join(ARGS["golden"], "plot_" + name + ".svg")
                if ARGS["update"]:
                    with open(kept, "wb") as f:
                        f.write(svg)
                with open(kept, "rb") as f:
                    self.assertTrue(f.read() == svg, "%s differs from %s (after a change to the picture, "
                                    "run this test with --update-golden)" % (name, kept))


if __name__ == "__main__":
    split = sys.argv.index("--")
    options, command = sys.argv[1:split], sys.argv[split + 1:]
    ARGS["update"] = "--update-golden" in options
    positional = [o for o in options if o != "--update-golden"]
    ARGS["recordings"], ARGS["hex"], ARGS["golden"] = (os.path.abspath(p) for p in positional)
    ARGS["emulator"], ARGS["unwarble"], ARGS["bytewarble"] = command[:-2], command[-2], command[-1]
    unittest.main(argv=[sys.argv[0], "-v"])
