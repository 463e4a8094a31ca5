#!/usr/bin/env python3
"""Instructions of the window kernels' inner loops, counted in the Release build's code.

The machine exposes no hardware counters, so the counts come from the code: each kernel
function of window_kernels.cpp and batch_reduce.cpp (the subtractions, the pack, the collection
of a pivot's rows) is disassembled (objdump), its innermost loops found (a backward branch
with no other backward branch inside), and each loop's body counted and handed to llvm-mca
(Debian: llvm) for its micro-operations and the cycles an iteration takes at best on the model
given (llvm-mca knows no processor with this machine's AVX-512 set before Zen 4; the default,
icelake-server, has AVX-512 VBMI and VBMI2). Prints a markdown table: function, loop (its
offsets), instructions, of them loads and stores (memory operands read and written), byte
permutes and byte expands (two a column and one a pair of windows in the AVX-512 subtractions,
so that a loop of the batch kernel shows how many columns it serves), micro-operations and
block reciprocal throughput (cycles an iteration at best) by llvm-mca, and what one iteration
covers. Loops of fewer than N instructions (prefetch loops, padding) are left out.

    python3 bench/kernel_counts.py [--build DIR] [--mcpu CPU] [--shortest N]

DIR is a build folder (default build/bench, which bench/time_split.sh and the other benches
build in Release); the objects are read from its conirank_core target.
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

# The kernels, by a part of their (demangled) name, and what one iteration of their inner loop
# covers.
KERNELS = [
    ("window_kernels", "subtract_windows_avx512", "a pair of windows"),
    ("window_kernels", "subtract_windows_avx2", "a pair of windows"),
    ("batch_reduce", "subtract_batch_avx512", "a pair of windows, for up to 4 columns"),
    ("window_kernels", "take_window_avx512", "a window packed"),
    ("window_kernels", "take_window_avx2", "a window packed"),
    ("window_kernels", "pack_windows(", "a window packed (the caller of take_window)"),
    ("window_kernels", "collect_rows_avx512", "64 accumulator bytes"),
]

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.*)>:$")
JUMP = re.compile(r"^(j\w+)\s+([0-9a-f]+)(?:\s+<[^>]*>)?$")


def functions(obj):
    """The functions of an object: name -> [(offset, instruction text)]."""
    out = subprocess.run(
        ["objdump", "-d", "-C", "--no-show-raw-insn", "-M", "att", str(obj)],
        check=True, capture_output=True, text=True).stdout
    funcs, current = {}, None
    for line in out.splitlines():
        f = FUNC.match(line)
        if f:
            current = f.group(2)
            funcs[current] = []
            continue
        m = LINE.match(line)
        if m and current is not None:
            text = m.group(2).split("#")[0].strip()
            funcs[current].append((int(m.group(1), 16), text))
    return funcs


def innermost_loops(body):
    """(start, end) index ranges of the loops with no backward branch inside."""
    index = {off: k for k, (off, _) in enumerate(body)}
    loops = []
    for k, (off, text) in enumerate(body):
        j = JUMP.match(text)
        if not j:
            continue
        target = int(j.group(2), 16)
        if target <= off and target in index:
            loops.append((index[target], k))
    return [(a, b) for a, b in loops
            if not any(a <= c and d <= b and (c, d) != (a, b) for c, d in loops)]


def operands(text):
    """The operands of an AT&T instruction, split at the commas outside parentheses."""
    parts = text.split(None, 1)
    if len(parts) < 2:
        return []
    out, depth, cur = [], 0, ""
    for ch in parts[1]:
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        depth += ch == "("
        depth -= ch == ")"
        cur += ch
    return out + [cur.strip()]


def memory_ops(lines):
    """(loads, stores) of the body: an instruction stores when its last operand is in memory and
    loads when another one is (lea and prefetches aside)."""
    loads = stores = 0
    for _, text in lines:
        op = text.split()[0] if text else ""
        if op.startswith("lea") or op.startswith("nop"):
            continue
        ops = operands(text)
        if not ops:
            continue
        if op.startswith("prefetch"):
            continue
        if "(" in ops[-1] and len(ops) > 1:
            stores += 1
        if any("(" in o for o in (ops[:-1] if len(ops) > 1 else ops)):
            loads += 1
    return loads, stores


def mca(lines, mcpu):
    """llvm-mca's micro-operations per iteration and block reciprocal throughput of the loop
    body, or dashes when it cannot read the body."""
    src = []
    for _, text in lines:
        j = JUMP.match(text)
        src.append(f"{j.group(1)} .Lloop" if j else text)
    asm = ".Lloop:\n" + "\n".join(src) + "\n"
    r = subprocess.run(["llvm-mca", f"-mcpu={mcpu}", "-iterations=100"],
                       input=asm, capture_output=True, text=True)
    if r.returncode != 0:
        return "-", "-"
    uops = re.search(r"Total uOps:\s+(\d+)", r.stdout)
    rt = re.search(r"Block RThroughput:\s+([0-9.]+)", r.stdout)
    return (f"{int(uops.group(1)) / 100:.0f}" if uops else "-"), (rt.group(1) if rt else "-")


def short_name(f):
    f = f.replace("(anonymous namespace)::", "")
    f = re.sub(r"\(.*", "", f)
    return f.split("::")[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/bench")
    ap.add_argument("--mcpu", default="icelake-server")
    ap.add_argument("--shortest", type=int, default=10,
                    help="loops of fewer instructions are left out (default 10)")
    args = ap.parse_args()
    objs = Path(args.build) / "CMakeFiles/conirank_core.dir/src/rank/kernels"
    print(f"llvm-mca model: {args.mcpu}")
    print()
    print("| function | loop | instructions | loads | stores | byte permutes | byte expands | micro-ops | cycles at best | an iteration |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    cache = {}
    for unit, name, covers in KERNELS:
        obj = objs / f"{unit}.cpp.o"
        if not obj.exists():
            sys.exit(f"{obj}: no such object (build the benches first)")
        funcs = cache.setdefault(unit, functions(obj))
        found = [f for f in funcs if name in f and ".cold" not in f]
        if not found:
            print(f"| {name.rstrip('(')} | (inlined in this build) | | | | | | | | {covers} |")
            continue
        for f in found:
            body = funcs[f]
            for a, b in innermost_loops(body):
                lines = body[a:b + 1]
                if len(lines) < args.shortest:
                    continue
                uops, cycles = mca(lines, args.mcpu)
                loads, stores = memory_ops(lines)
                permutes = sum(1 for _, t in lines if t.startswith("vpermb"))
                expands = sum(1 for _, t in lines if t.startswith("vpexpandb"))
                print(f"| {short_name(f)} | {lines[0][0]:x}-{lines[-1][0]:x} | {len(lines)} | {loads} "
                      f"| {stores} | {permutes} | {expands} | {uops} | {cycles} | {covers} |")


if __name__ == "__main__":
    main()
