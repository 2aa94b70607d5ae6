#!/usr/bin/env python3
"""Sums receiver_monte_carlo --rule runs into the README's tables.

Usage: bench/verified_start_table.py [folder]   (default: bench/results/verified_start)

Reads every `sealed-seed*.txt` and `unsealed-seed*.txt` in the folder, each the output of
`receiver_monte_carlo --pages 1000000 --rule KIND --seed N` (distinct seeds, so that runs
made at different times add up), and prints per kind one Markdown table summed by
impairment (rates and clocks together): pages, frames, frames started exactly, started
with wrong flash, never started, and the plays each start took.
"""
import glob
import os
import re
import sys

BLOCK = re.compile(
    r"^(\S.*?)\s+frames\s+(\d+) pages\s+(\d+)\n"
    r"  grid\s+flashed (\d+)\s+refused (\d+)\s+WRONG START (\d+)\s+refused, wrong page left (\d+).*\n"
    r"  started after\s+1 play (\d+)\s+2 plays (\d+)\s+3 plays (\d+)\s+4 plays (\d+)"
    r"\s+\(with a stray page outside the frame: (\d+)\)", re.M)


def impairment(name):
    if name == "all conditions":
        return "all"
    name = re.sub(r", \d+ Hz, \d+ MHz$", "", name)
    name = re.sub(r"high-pass \d+ Hz", "high-pass rate/12", name)
    return name.replace(", noise ", ", ")


def table(folder, kind):
    sums, order, runs = {}, [], []
    for path in sorted(glob.glob(os.path.join(folder, f"{kind}-seed*.txt"))):
        with open(path) as f:
            text = f.read()
        if "all conditions" not in text:
            continue  # a run stopped before its end
        runs.append(os.path.basename(path))
        for block in BLOCK.findall(text):
            key = impairment(block[0])
            if key not in sums:
                sums[key] = [0] * 11
                order.append(key)
            sums[key] = [a + int(b) for a, b in zip(sums[key], block[1:])]
    print(f"{kind}: {', '.join(runs) or 'no complete run'}")
    print("| condition | pages | frames | started exactly | **started with wrong flash** | never started |"
          " started after 1 / 2 / 3 / 4 plays |")
    print("|---|---|---|---|---|---|---|")
    for key in order:
        frames, pages, flashed, refused, wrong, refused_wrong, p1, p2, p3, p4, _ = sums[key]
        print(f"| {key} | {pages} | {frames} | {flashed} | {wrong} | {refused + refused_wrong} |"
              f" {p1} / {p2} / {p3} / {p4} |")
    print()


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "results",
                                                                 "verified_start")
    for kind in ("sealed", "unsealed"):
        table(folder, kind)


if __name__ == "__main__":
    main()
