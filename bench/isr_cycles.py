#!/usr/bin/env python3
"""Worst-case cycles of an interrupt handler of an AVR program, counted from its disassembly.

Usage: isr_cycles.py [--without FUNCTION ...] ELF [HANDLER ...]   (default handler: __vector_10, Timer1 capture)

Reads `avr-objdump -d ELF`, builds each function's control flow (branches, skips, jumps,
calls into other functions) and finds the longest (and the shortest) path in cycles from the handler's first
instruction to its reti, with the ATmega328P's instruction timings (a taken branch 2, a
skip 2 or 3, call 4, rcall 3, ret and reti 4, loads and stores 2, ...). Calls add the
callee's own longest path. A loop or an indirect call cannot be bounded this way and is
reported as an error. The interrupt's response (4 cycles) and the jump in the vector table
are added to the figure printed. --without FUNCTION counts a call of FUNCTION as an
immediate return: the paths that do not go through it (for the receiver, `search`: the
edges of the payload, without those of the lead-in and the sync mark; and `fail` as well:
the payload edges that go on receiving, without the one that ends a transfer). It may be
given more than once.
"""
import re
import subprocess
import sys

# Cycles of the instructions that take more than one (taken/skip cases handled below).
TWO = {"adiw", "sbiw", "mul", "muls", "mulsu", "fmul", "fmuls", "fmulsu", "ld", "ldd", "lds", "st", "std",
       "sts", "push", "pop", "cbi", "sbi", "rjmp", "ijmp"}
THREE = {"lpm", "elpm", "jmp", "rcall", "icall"}
FOUR = {"call", "ret", "reti"}
BRANCHES = {"breq", "brne", "brcs", "brcc", "brsh", "brlo", "brmi", "brpl", "brge", "brlt", "brhs", "brhc",
            "brts", "brtc", "brvs", "brvc", "brie", "brid", "brbs", "brbc"}
SKIPS = {"cpse", "sbrc", "sbrs", "sbic", "sbis"}

LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*([^;]*)")
FUNCTION = re.compile(r"^([0-9a-f]+) <([^>]+)>:")


def disassemble(elf):
    text = subprocess.run(["avr-objdump", "-d", elf], check=True, capture_output=True, text=True).stdout
    functions = {}   # name -> first address
    code = {}        # address -> (mnemonic, operands, size, function)
    current = None
    for line in text.splitlines():
        m = FUNCTION.match(line)
        if m:
            current = m.group(2)
            functions[current] = int(m.group(1), 16)
            continue
        m = LINE.match(line)
        if m and current:
            address = int(m.group(1), 16)
            size = len(m.group(2).split())
            code[address] = (m.group(3), m.group(4).strip(), size, current)
    return functions, code


def target(operands, address, size):
    """The absolute target of a jump, call or branch."""
    m = re.search(r"\.([+-]\d+)", operands)
    if m:
        return address + size + int(m.group(1))
    m = re.search(r"0x([0-9a-f]+)", operands)
    if m:
        return int(m.group(1), 16)
    raise ValueError(f"no target in {operands!r} at {address:#x}")


def longest(functions, code, pick=max):
    memo = {}
    active = set()

    def path(address):
        if address in memo:
            return memo[address]
        if address in active:
            raise SystemExit(f"a loop at {address:#x} ({code[address][3]}): no bound from the disassembly")
        active.add(address)
        mnemonic, operands, size, function = code[address]
        after = address + size
        if mnemonic in ("ret", "reti"):
            cycles = 4
        elif mnemonic in ("icall", "ijmp", "eicall", "eijmp"):
            raise SystemExit(f"an indirect {mnemonic} at {address:#x} ({function}): no bound")
        elif mnemonic in ("call", "rcall"):
            cycles = (4 if mnemonic == "call" else 3) + path(target(operands, address, size)) + path(after)
        elif mnemonic in ("jmp", "rjmp"):
            cycles = (3 if mnemonic == "jmp" else 2) + path(target(operands, address, size))
        elif mnemonic in BRANCHES:
            cycles = pick(1 + path(after), 2 + path(target(operands, address, size)))
        elif mnemonic in SKIPS:
            skipped = code[after][2]
            cycles = pick(1 + path(after), (1 + skipped // 2) + path(after + skipped))
        else:
            cycles = (4 if mnemonic in FOUR else 3 if mnemonic in THREE else 2 if mnemonic in TWO else 1) + path(after)
        active.discard(address)
        memo[address] = cycles
        return cycles

    return path


def main():
    args = sys.argv[1:]
    without = []
    while len(args) >= 2 and args[0] == "--without":
        without.append(args[1])
        args = args[2:]
    if not args:
        raise SystemExit(__doc__)
    elf = args[0]
    handlers = args[1:] or ["__vector_10"]
    functions, code = disassemble(elf)
    for name in without:
        if name not in functions:
            raise SystemExit(f"{elf}: no function {name}")
        first = functions[name]
        code[first] = ("ret", "", code[first][2], name)
    path = longest(functions, code)
    shortest = longest(functions, code, min)
    for handler in handlers:
        # The response pushes the return address and fetches the vector (4 cycles); the
        # vector table's entry then jumps to the handler (rjmp 2 or jmp 3 cycles).
        vector = functions.get("vector_table", functions.get("__vectors"))
        number = int(handler.rsplit("_", 1)[1])
        entry = code[vector + 4 * number][0] if vector is not None else "jmp"
        overhead = 4 + (2 if entry == "rjmp" else 3)
        print(f"{handler}: {overhead + shortest(functions[handler])} to {overhead + path(functions[handler])}"
              " cycles from the interrupt request to its reti")


if __name__ == "__main__":
    main()
