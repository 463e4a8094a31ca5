"""End-to-end tests of conirank-sweep.

Usage: sweep_test.py NAME --conirank PATH --sweep PATH [--conirank-mpi PATH]

NAME is one of the functions in TESTS. Exit status 0 passes, 1 fails, 77 skips (a tool the
test needs is missing: GNU parallel, gnuplot, or a private Slurm that cannot start here).
"""

import contextlib
import csv
import importlib
import math
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from slurm_cluster import SlurmCluster

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_tests import (Skip, check, mpi_env, need, run_named_test,  # noqa: E402
                          without_seconds, without_seconds_keys)

HEADER = ("m,t,expected_columns,processed_columns,rank,nullity,verdict,stop_reason,"
          "stored_pivot_nonzeros,seconds,raw_matrix_fnv1a64,echelon_fnv1a64")


def sweep_env():
    env = dict(os.environ)
    env.pop("CONIRANK_BINARY", None)  # the sweep must find the binary beside itself
    env["HOME"] = TEST_HOME  # GNU parallel keeps its caches under ~/.parallel
    return env


def run_sweep(args, cwd=None):
    return subprocess.run([SWEEP] + args, cwd=cwd, env=sweep_env(), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def read_file(path):
    with open(path) as f:
        return f.read()


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


def read_csv(path):
    with open(path, newline="") as f:
        text = f.read()
    check(text.splitlines()[0] == HEADER, f"summary.csv header is {text.splitlines()[0]!r}")
    return list(csv.DictReader(text.splitlines()))


def read_markdown(path):
    """The rows of the table that opens summary.md (it ends at the first blank line)."""
    lines = read_file(path).split("\n\n")[0].splitlines()
    cells = [[c.strip() for c in line.strip().strip("|").split("|")] for line in lines]
    check(",".join(cells[0]) == HEADER, f"summary.md header is {lines[0]!r}")
    return [dict(zip(cells[0], row)) for row in cells[2:]]


def without_notes(text):
    return "".join(line for line in text.splitlines(True) if not line.startswith("NOTE "))


def fields(line):
    return dict(word.split("=", 1) for word in line.split()[1:] if "=" in word)


def individual_run(m, t, limits, folder):
    """Runs one case directly and returns the row the summary should hold for it."""
    cert = os.path.join(folder, f"single_{m}_{t}.json")
    result = subprocess.run([CONIRANK, "--case", str(m), str(t)] + limits +
                            ["--certificate", cert], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = result.stdout.splitlines()
    check(result.returncode in (0, 3, 4), f"case {m} {t} exited {result.returncode}")
    case = fields(next(line for line in lines if line.startswith("CASE ")))
    res = fields(next(line for line in lines if line.startswith("RESULT ")))
    with open(cert) as f:
        stop_reason = json.load(f)["stop_reason"]
    return {
        "m": str(m), "t": str(t), "expected_columns": case["expected_columns"],
        "processed_columns": res["processed_columns"], "rank": res["rank"],
        "nullity": res["nullity"], "verdict": res["verdict"], "stop_reason": stop_reason,
        "stored_pivot_nonzeros": res["pivot_nonzeros"],
        "raw_matrix_fnv1a64": res["raw_hash"], "echelon_fnv1a64": res["echelon_hash"],
    }, result


def compare_with_individual_runs(out, cases, limits):
    rows = read_csv(os.path.join(out, "summary.csv"))
    check([(int(r["m"]), int(r["t"])) for r in rows] == sorted(cases),
          f"summary rows are {[(r['m'], r['t']) for r in rows]}")
    check(read_markdown(os.path.join(out, "summary.md")) == rows,
          "summary.md differs from summary.csv")
    with tempfile.TemporaryDirectory() as folder:
        for row in rows:
            m, t = int(row["m"]), int(row["t"])
            expected, single = individual_run(m, t, limits, folder)
            for key, value in expected.items():
                check(row[key] == value, f"case {m} {t}: {key} is {row[key]!r}, a single run "
                      f"gives {value!r}")
            check(float(row["seconds"]) >= 0, f"case {m} {t}: seconds {row['seconds']!r}")
            base = os.path.join(out, "certificates", f"{m}_{t}")
            check(read_file(base + ".status").strip() == str(single.returncode),
                  f"case {m} {t}: status file")
            check(without_seconds(read_file(base + ".stdout")) == without_seconds(single.stdout),
                  f"case {m} {t}: kept standard output differs from a single run")
            # NOTE lines carry the seconds and the memory the process may use, which differ
            # between the two runs.
            check(without_seconds(without_notes(read_file(base + ".stderr"))) ==
                  without_seconds(without_notes(single.stderr)),
                  f"case {m} {t}: kept standard error differs from a single run")
    return rows


def sweep_part(name):
    """A part of the sweep (the package beside the script under test), for its pure functions."""
    folder = os.path.dirname(os.path.realpath(SWEEP))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return importlib.import_module(f"conirank_sweep.{name}")


def all_cases(m_high):
    return [(m, t) for m in range(1, m_high + 1) for t in range(1, 3 * m + 1)]


# ---------------------------------------------------------------------------------------------


def test_end_to_end():
    """m = 1..4, all t: the table matches single runs; verdict statuses 3 are not failures."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "small")
        result = run_sweep(["--m", "1..4", "--t", "all", "--out", out, "-j", "2", "--no-plot"])
        check(result.returncode == 0, f"sweep exited {result.returncode}: {result.stderr}")
        rows = compare_with_individual_runs(out, all_cases(4), [])
        verdicts = {r["verdict"] for r in rows}
        check(verdicts == {"PROVED_FULL_COLUMN_RANK_MOD_5", "NOT_PROVED_RANK_DEFICIENT_MOD_5"},
              f"verdicts {verdicts}")
        log = [line.split("\t")
               for line in read_file(os.path.join(out, "joblog")).splitlines()[1:]]
        check(len(log) == 30 and all(entry[6] == "0" for entry in log),
              "the job log does not show 30 successful jobs")

        # Cases stopped by a limit: status 4 is a verdict too, and the limit reaches the runs.
        out = os.path.join(tmp, "limited")
        result = run_sweep(["--m", "2..3", "--t", "1..2", "--out", out, "--max-support", "10",
                            "--no-plot"])
        check(result.returncode == 0, f"limited sweep exited {result.returncode}")
        rows = compare_with_individual_runs(out, [(2, 1), (2, 2), (3, 1), (3, 2)],
                                            ["--max-support", "10"])
        check(all(r["verdict"] == "UNRESOLVED_RESOURCE_LIMIT" and r["nullity"] == "0" and
                  r["stop_reason"] == "column_support_limit"
                  for r in rows), "limited sweep verdicts")


def write_fake_conirank(folder):
    """A conirank stand-in in a folder whose name would break unquoted shell code. It logs
    every call but the summary's checks of the certificates, blocks while a block_M_T file
    exists and fails while a fail_M_T file exists."""
    weird = os.path.join(folder, "bin dir 'q' \"dq\" $(touch INJECTED) `touch INJECTED2`")
    os.makedirs(weird)
    fake = os.path.join(weird, "fake conirank")
    log = os.path.join(folder, "calls.log")
    write_file(fake, "#!/bin/sh\n"
               f"control='{folder}'\n"
               # The summary's checks of the certificates are not runs of a case.
               f'case "$*" in *" --no-walk") exec \'{CONIRANK}\' "$@";; esac\n'
               f"printf '%s\\n' \"$*\" >> '{log}'\n"
               'if [ -e "$control/block_$2_$3" ]; then echo $$ > "$control/blocked_pid"; '
               'exec sleep 60; fi\n'
               'if [ -e "$control/fail_$2_$3" ]; then echo "ERROR injected" >&2; exit 1; fi\n'
               f"exec '{CONIRANK}' \"$@\"\n")
    os.chmod(fake, 0o755)
    return fake, log


def calls(log):
    if not os.path.exists(log):
        return []
    return [tuple(line.split()[1:3]) for line in read_file(log).splitlines()]


def test_resume():
    """An interrupted sweep resumes without rerunning finished cases; failed cases rerun."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        cases_file = os.path.join(tmp, "my cases")
        write_file(cases_file, "# five small cases\n2 2\n1 1\n\n1 2\n1 3\n2 1\n")
        out = os.path.join(tmp, "out $(touch INJECTED3) 'x'")
        args = ["--cases", cases_file, "--out", out, "-j", "1", "--conirank", fake, "--no-plot"]

        open(os.path.join(tmp, "block_2_1"), "w").close()
        process = subprocess.Popen([SWEEP] + args, env=sweep_env(), text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while ("2", "1") not in calls(log):
            check(time.monotonic() < deadline and process.poll() is None,
                  "the sweep never reached the blocking case")
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
        check(process.returncode == 130, f"interrupted sweep exited {process.returncode}")
        check("resume" in stderr, f"no resume hint: {stderr!r}")
        check(calls(log) == [("1", "1"), ("1", "2"), ("1", "3"), ("2", "1")],
              f"calls before the interruption: {calls(log)}")
        check(not os.path.exists(os.path.join(out, "summary.csv")),
              "an interrupted sweep wrote a summary")

        os.unlink(os.path.join(tmp, "block_2_1"))
        open(os.path.join(tmp, "fail_2_2"), "w").close()
        result = run_sweep(args)
        check(calls(log)[4:] == [("2", "1"), ("2", "2")],
              f"the resumed sweep ran {calls(log)[4:]}")
        check(result.returncode == 1 and "1 case(s) failed (2 2)" in result.stderr,
              f"a failed case gives {result.returncode}: {result.stderr!r}")
        stderr_file = os.path.join(out, "certificates", "2_2.stderr")
        check(f"see {stderr_file};" in result.stderr and os.path.isfile(stderr_file),
              f"the message points at no file: {result.stderr!r}")
        rows = read_csv(os.path.join(out, "summary.csv"))
        check([r["verdict"] for r in rows] ==
              ["PROVED_FULL_COLUMN_RANK_MOD_5"] * 3 + ["NOT_PROVED_RANK_DEFICIENT_MOD_5",
                                                       "FAILED"],
              f"verdicts {[r['verdict'] for r in rows]}")
        check(all(v == "" for k, v in rows[4].items() if k not in ("m", "t", "verdict")),
              f"a failed row carries values: {rows[4]}")
        check(read_file(stderr_file) == "ERROR injected\n",
              "the failed run's standard error is not kept")

        os.unlink(os.path.join(tmp, "fail_2_2"))
        result = run_sweep(args)
        check(result.returncode == 0, f"retry exited {result.returncode}: {result.stderr}")
        check(calls(log)[6:] == [("2", "2")], f"the retry ran {calls(log)[6:]}")
        compare_with_individual_runs(out, [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2)], [])
        # One job at a time (-j 1): the case's walk and its two fingerprint threads get every
        # processor.
        processors = len(os.sched_getaffinity(0))
        threads = processors - 2 if processors >= 4 else 1
        check(read_file(log).splitlines()[-1] ==
              f"--case 2 2 --threads {threads} --certificate certificates/2_2.json",
              "arguments of a run")

        # A finished sweep run again runs nothing, except a case whose files were lost.
        result = run_sweep(args)
        check(result.returncode == 0 and len(calls(log)) == 7, "a finished sweep ran again")
        os.unlink(os.path.join(out, "certificates", "1_2.json"))
        result = run_sweep(args)
        check(result.returncode == 0 and calls(log)[7:] == [("1", "2")],
              f"a case whose certificate was lost: status {result.returncode}, ran "
              f"{calls(log)[7:]}")
        result = run_sweep(args)
        check(result.returncode == 0 and len(calls(log)) == 8, "a repaired case ran again")
        # Other limits in the same folder are refused.
        result = run_sweep(args + ["--max-support", "5"])
        check(result.returncode == 1 and "holds another sweep" in result.stderr,
              f"a changed sweep in the same folder gives {result.returncode}")
        check(len(calls(log)) == 8, "a refused sweep ran cases")
        for root in (tmp, os.getcwd()):
            for name in ("INJECTED", "INJECTED2", "INJECTED3"):
                check(not os.path.exists(os.path.join(root, name)), "shell injection")


def png_pixels(path):
    """Checks the PNG structure (signature, chunk CRCs, IHDR, IEND) and returns width, height
    and the rows of RGB pixels."""
    with open(path, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature")
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        check(zlib.crc32(kind + body) == crc, f"bad CRC in chunk {kind!r}")
        chunks.append((kind, body))
        pos += 12 + length
    check(chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", "IHDR/IEND misplaced")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    check(depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG pixel format")
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * channels
    check(len(raw) == height * (stride + 1), "image data does not match the IHDR size")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, [[tuple(r[x:x + 3]) for x in range(0, stride, channels)] for r in rows]


def test_picture():
    """verdicts.png is a valid 960x720 PNG whose cells carry the verdict colours."""
    need("parallel")
    need("gnuplot")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "pic")
        result = run_sweep(["--m", "1..4", "--t", "all", "--out", out, "-j", "2"])
        check(result.returncode == 0, f"sweep exited {result.returncode}: {result.stderr}")
        width, height, pixels = png_pixels(os.path.join(out, "verdicts.png"))
        check((width, height) == (960, 720), f"picture is {width}x{height}")
        count = {}
        for row in pixels:
            for p in row:
                count[p] = count.get(p, 0) + 1
        proved, deficient = count.get((0x00, 0x72, 0xb2), 0), count.get((0xe6, 0x9f, 0x00), 0)
        limit, failed = count.get((0xb0, 0xb0, 0xb0), 0), count.get((0x40, 0x40, 0x40), 0)
        # 26 proved and 4 rank deficient cells; the other two colours only in the legend.
        check(proved > 5 * deficient > 5 * 2000 and limit < 2000 and failed < 2000,
              f"colour areas proved={proved} deficient={deficient} limit={limit} "
              f"failed={failed}")
        # The nullity panels: the 4 deficient cases in orange, the 26 full-rank ones as blue
        # marks along the bottom.
        _, _, pixels = png_pixels(os.path.join(out, "nullity.png"))
        orange = sum(row.count((0xe6, 0x9f, 0x00)) for row in pixels)
        blue = sum(row.count((0x00, 0x72, 0xb2)) for row in pixels)
        check(orange > 20 and blue > 20, f"nullity.png has {orange} orange, {blue} blue pixels")
        # --summarize redraws the same pictures from the certificates and prints the map as
        # text: one line per t, highest first, a mark per m.
        with open(os.path.join(out, "verdicts.png"), "rb") as f:
            first = f.read()
        os.unlink(os.path.join(out, "verdicts.png"))
        result = run_sweep(["--summarize", "--out", out])
        check(result.returncode == 0, f"--summarize exited {result.returncode}")
        with open(os.path.join(out, "verdicts.png"), "rb") as f:
            check(f.read() == first, "--summarize drew another picture")
        grid = result.stdout.splitlines()
        check(grid[:15] == [
            "t", "12 |       #", "   |       #", "10 |       #", "   |     # #", "   |     # #",
            "   |     # #", "   |   # # #", " 5 |   # # #", "   |   # # #", "   | # # # #",
            "   | # # # -", " 1 | # - - -", "   +--------", "     1 2 3 4  m"],
            f"text grid: {grid}")
        check(read_file(os.path.join(out, "verdicts.txt")).splitlines() == grid[:-1],
              "verdicts.txt differs from the grid")
        # A picture gnuplot cannot draw: the error says why, the old picture stays and neither
        # its data nor a part of it is left beside it; no cases: nothing to draw.
        plot = sweep_part("plot")
        try:
            plot.draw(out, "verdicts", "set output 'verdicts.png.tmp'\nno_such_command\n", "1 1\n")
            check(False, "a gnuplot script that fails drew a picture")
        except sweep_part("common").SweepError as e:
            check(str(e).startswith("gnuplot failed: "), f"gnuplot failure said as {e}")
        with open(os.path.join(out, "verdicts.png"), "rb") as f:
            check(f.read() == first, "a failed drawing replaced the picture")
        left = sorted(n for n in os.listdir(out) if n.endswith((".dat", ".tmp")))
        check(left == [], f"a failed drawing left {left}")
        plot.draw_verdicts(out, [])
        plot.draw_nullity(out, [])


def private_slurm(folder):
    """A one-node Slurm cluster in folder, as a context manager; entering it raises Skip where
    Slurm cannot start here."""
    return SlurmCluster(folder, Skip)


def start_or_none(stack, folder):
    """Enters a private Slurm on stack, or returns None (printing why) where it cannot start."""
    try:
        return stack.enter_context(private_slurm(folder))
    except Skip as e:
        print(f"no private Slurm here: {e}")
        return None


def sbatch_wait(cluster, args, cwd, env=None):
    """Submits with sbatch --wait and returns the job id; the job's own statuses are checked by
    the caller from the files it writes. A job that hangs is ended by Slurm after two minutes,
    so that the test still fails and stops its cluster within the test's timeout."""
    result = subprocess.run(["sbatch", "--wait", "--parsable", "--time=2"] + args, cwd=cwd,
                            env=cluster.env(env), text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    check(result.returncode == 0, f"sbatch {args} exited {result.returncode}: "
          f"{result.stderr.strip()}" + cluster.log_tails())
    return result.stdout.split(";")[0].strip()


def test_slurm():
    """The generated job-array script gives the sweep's table: submitted to a private one-node
    Slurm where one can start here, else run task by task as Slurm would run it."""
    need("bash")
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        out = os.path.join(tmp, "slurm out 'x'")
        script = os.path.join(tmp, "job.sh")
        result = run_sweep(["--m", "1..2", "--t", "all", "--out", out, "--slurm", script,
                            "--max-pivot-nonzeros", "300", "--threads", "3"])
        check(result.returncode == 0, f"--slurm exited {result.returncode}: {result.stderr}")
        text = read_file(script)
        check("#SBATCH --array=1-9\n" in text, "array size")
        # Each task asks for the CPUs its case's walk threads and two fingerprint threads use,
        # and passes the count on.
        check("#SBATCH --cpus-per-task=5\n" in text, "CPUs per task")
        check("--threads 3" in text, "thread count of the cases")
        # Time, memory and output have defaults: no time limit gives a day, the memory covers
        # the pivots the guard allows, the output goes into the sweep folder.
        check("#SBATCH --time=1-00:00:00\n" in text, "time of a task")
        check("--signal" not in text and "requeue" not in text and "checkpoint" not in text,
              "a sweep without long cases asks for no warning and keeps no checkpoint")
        sweep = sweep_part("slurm")
        check([sweep.task_processors(n) for n in ("0", "1", "2", "13")] == [None, 1, 4, 15],
              "CPUs of a task by its walk threads (none asked for the default)")
        check(f"#SBATCH --mem={sweep.slurm_memory([(2, 1)], '300')}\n" in text and
              sweep.slurm_memory([(30, 1)], None) == f"{math.ceil((250000000 * 0.8 + 185 * 2**20 + 512 * 2**20) / 2**20)}M",
              "memory of a task")
        check(f'#SBATCH --output="{out}/slurm/%A_%a.out"\n' in text, "output of a task")
        check(sweep.slurm_time("3600") == "0-01:10:00", "time of a task with --max-seconds")
        # The script's bytes per pivot entry is conirank's.
        header = re.search(r"kPivotStoreBytesPerEntry = ([0-9.]+);", read_file(
            os.path.join(SOURCE_DIR, "src", "rank", "kernels", "pivot_footprint.hpp"))).group(1)
        check(float(header) == sweep.PIVOT_BYTES_PER_ENTRY, "bytes per entry differ")
        # Before any task has run, the summary says the cases are pending, not failed.
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 1 and "9 case(s) not started (pending)" in result.stderr and
              "failed" not in result.stderr, f"pending tasks: {result.stderr!r}")
        check(subprocess.run(["bash", "-n", script]).returncode == 0, "script syntax")
        cases = {n: case for n, case in enumerate(all_cases(2), 1)}
        cluster = start_or_none(stack, os.path.join(tmp, "cluster"))
        if cluster is not None:
            print("the job array runs under a private Slurm")
            jobs = os.path.join(tmp, "jobs")
            os.makedirs(jobs)
            job = sbatch_wait(cluster, [script], jobs, sweep_env())
            for task, (m, t) in cases.items():
                # Each task's output lands in the sweep folder: slurm/JOB_TASK.out.
                check(re.fullmatch(f"done m={m} t={t} status=[034]\n",
                                   read_file(os.path.join(out, "slurm", f"{job}_{task}.out"))),
                      f"task {task} of the array")
            # Under the README's guard the tasks of m = 1..2 ask for what their cases can store,
            # which the node has (asked for the guard, they were refused: "Memory specification
            # can not be satisfied").
            # So does a time past Slurm's reach, asked as a year.
            big = os.path.join(tmp, "big.sh")
            result = subprocess.run([SWEEP, "--m", "1..2", "--t", "all", "--out",
                                     os.path.join(tmp, "big"), "--slurm", big,
                                     "--max-pivot-nonzeros", "30000000000", "--max-seconds",
                                     "1e300"], env=cluster.env(sweep_env()), text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(result.returncode == 0 and len(result.stderr.splitlines()) == 1 and
                  "--max-seconds 1e300 is past" in result.stderr,
                  f"--slurm under a large guard: {result.stderr!r}")
            tried = subprocess.run(["sbatch", "--test-only", big], cwd=jobs,
                                   env=cluster.env(sweep_env()), text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(tried.returncode == 0, f"sbatch --test-only: {tried.stderr!r}")
            # Submitted again, a task whose case has its verdict runs nothing.
            job = sbatch_wait(cluster, ["--array=4", script], jobs, sweep_env())
            again = read_file(os.path.join(out, "slurm", f"{job}_4.out"))
            check(os.listdir(jobs) == [], f"files in the submit folder: {os.listdir(jobs)}")
        else:
            print("Slurm cannot start here: the tasks run one by one")
            for task in cases:
                env = dict(sweep_env(), SLURM_ARRAY_TASK_ID=str(task))
                done = subprocess.run(["bash", script], env=env, stdout=subprocess.PIPE,
                                      text=True)
                check(done.returncode == 0, f"task {task} exited {done.returncode}")
            again = subprocess.run(["bash", script],
                                   env=dict(sweep_env(), SLURM_ARRAY_TASK_ID="4"),
                                   stdout=subprocess.PIPE, text=True).stdout
        check(again == "done m=2 t=1 (finished before)\n", f"a finished task ran again: "
              f"{again!r}")
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 0, f"--summarize exited {result.returncode}")
        rows = compare_with_individual_runs(out, all_cases(2), ["--max-pivot-nonzeros", "300"])
        stops = {r["stop_reason"] for r in rows}
        check(stops == {"", "pivot_memory_guard"}, f"stop reasons {stops}")

        # A task that started and has no status yet is running while squeue says so, and failed
        # once squeue no longer knows its array job.
        base = os.path.join(out, "certificates", "2_6")
        os.unlink(base + ".status")
        write_file(base + ".slurm", "777 9 786\n")
        fake_bin = os.path.join(tmp, "fake-slurm")
        os.makedirs(fake_bin)
        for name, body in (("running", 'echo "777 9 RUNNING"'),
                           ("ended", 'echo "slurm_load_jobs error: Invalid job id specified" >&2; '
                                     "exit 1")):
            write_file(os.path.join(fake_bin, "squeue"), f"#!/bin/sh\n{body}\n")
            os.chmod(os.path.join(fake_bin, "squeue"), 0o755)
            env = dict(sweep_env(), PATH=fake_bin + os.pathsep + os.environ["PATH"])
            result = subprocess.run([SWEEP, "--summarize", "--out", out, "--no-plot"], env=env,
                                    text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            said = ("1 case(s) running (2 6)" if name == "running"
                    else "1 case(s) failed (2 6)")
            check(result.returncode == 1 and said in result.stderr,
                  f"{name}: {result.stderr!r}")


def test_slurm_limits():
    """The Slurm script asks for what a task can use: memory for the pivot entries its cases
    can store (the atlas's counts, a fit beyond), at most a year of time; and says where no
    node of the cluster has the memory asked for."""
    sweep = sweep_part("slurm")
    footprint = sweep_part("footprint")
    bound = footprint.PivotBound()
    # (2, 1) stores 592 entries, however large the guard.
    tables = 185 * 2**20 * (2 / 30) ** 5
    check(sweep.slurm_memory(all_cases(2), str(2**64 - 1)) ==
          f"{math.ceil((592 * 0.8 + tables + 512 * 2**20) / 2**20)}M", "memory of m = 1..2")
    check(sweep.slurm_memory([(2, 1)], "300") ==
          f"{math.ceil((300 * 0.8 + tables + 512 * 2**20) / 2**20)}M", "memory under a guard")
    # The atlas's counts: its own cases, and a larger t of an m by the count at a smaller one.
    check(bound(24, 13) == 1479552345 and bound(25, 20) == bound(25, 13) == 1998601215,
          "pivot entries from the atlas")
    # (36, 19), beyond the m the atlas holds whole, is in it with 26196864782 entries; the fit
    # alone covers it, not by far.
    check(bound(36, 19) == 26196864782 and
          26196864782 <= bound.fit(36, 19) <= 1.25 * 26196864782,
          f"the fit at (36, 19): {bound.fit(36, 19)}")
    check(bound(25, 1) >= bound(25, 12) and bound(47, 1) >= bound(47, 24) >= bound(36, 19),
          "the fit falls with t and grows with m")
    alone = footprint.PivotBound(atlas={})
    check(alone(24, 1) >= 1763728257 and alone(36, 19) >= 26196864782,
          "the fit without an atlas")
    check(sweep.slurm_time("1e300") == "365-00:00:00" and
          sweep.slurm_time("3600") == "0-01:10:00", "time of a task")

    with tempfile.TemporaryDirectory() as tmp:
        fake_bin = os.path.join(tmp, "fake-slurm")
        os.makedirs(fake_bin)
        write_file(os.path.join(fake_bin, "scontrol"), "#!/bin/sh\n"
                   'echo "NodeName=n1 Arch=x86_64 CPUs=8 RealMemory=20000 AllocMem=0"\n'
                   'echo "NodeName=n2 Arch=x86_64 CPUs=8 RealMemory=16000 AllocMem=0"\n')
        os.chmod(os.path.join(fake_bin, "scontrol"), 0o755)
        env = dict(sweep_env(), PATH=fake_bin + os.pathsep + os.environ["PATH"])

        def generate(name, args):
            script = os.path.join(tmp, name + ".sh")
            result = subprocess.run([SWEEP, "--out", os.path.join(tmp, name), "--slurm",
                                     script] + args, env=env, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(result.returncode == 0, f"{name}: {result.returncode} {result.stderr!r}")
            return read_file(script), result.stderr

        text, said = generate("small", ["--m", "1..2", "--t", "all", "--max-seconds", "1e300",
                                        "--max-pivot-nonzeros", "30000000000"])
        check("#SBATCH --time=365-00:00:00\n" in text and
              f"#SBATCH --mem={sweep.slurm_memory(all_cases(2), None)}\n" in text,
              f"time and memory of m = 1..2: {text!r}")
        check(said.count("warning:") == 1 and "--max-seconds 1e300 is past the longest --time"
              in said, f"warnings of m = 1..2: {said!r}")
        text, said = generate("large", ["--m", "36", "--t", "19", "--max-pivot-nonzeros",
                                        "30000000000"])
        mem = re.search(r"#SBATCH --mem=(\d+)M\n", text)
        check(mem and int(mem.group(1)) > 20000, f"memory of (36, 19): {text!r}")
        check(f"the tasks ask --mem={mem.group(1)}M, more than the largest node of this Slurm "
              "cluster (scontrol: RealMemory) has (20000M)" in said and
              len(said.splitlines()) == 1, f"warning of (36, 19): {said!r}")
        fits = int(re.search(r"--max-pivot-nonzeros (\d+) would fit", said).group(1))
        check(math.ceil(sweep.task_memory_bytes([(36, 19)], str(fits)) / 2**20) <= 20000 <
              math.ceil(sweep.task_memory_bytes([(36, 19)], str(fits + 2**20)) / 2**20),
              f"the guard that fits: {fits}")


# The two ways a job script starts an MPI program in its allocation; both work here, and users
# write either. srun needs --mpi=pmix: Debian's Open MPI is built without Slurm's PMI-2 library,
# so under --mpi=pmi2 or none every rank fails in MPI_Init. mpirun reads the allocation from
# the job's environment.
MPI_LAUNCHERS = [
    ("srun", "srun --mpi=pmix -n 2"),
    ("mpirun", "mpirun -np 2 --oversubscribe"),
]


def test_slurm_mpi():
    """One case across 2 MPI ranks of a Slurm job prints the lines, gives the status and writes
    the certificate of the single process, under both launchers."""
    if CONIRANK_MPI is None:
        raise Skip("no --conirank-mpi given (the build has no conirank-mpi)")
    need("mpirun")
    # Two walk threads a rank: the ranks share this machine with the other tests, and walk
    # threads that outnumber the processors slow a run down many times over.
    case = ["--case", "8", "4", "--threads", "2"]
    with tempfile.TemporaryDirectory() as tmp:
        with private_slurm(os.path.join(tmp, "cluster")) as cluster:
            lines = ["#!/bin/bash", f"cd {shlex.quote(tmp)} || exit 1"]
            for name, launcher in MPI_LAUNCHERS:
                lines.append(f"{launcher} {shlex.join([CONIRANK_MPI] + case)} "
                             f"--certificate {name}.json >{name}.stdout 2>{name}.stderr; "
                             f"echo $? >{name}.status")
            script = os.path.join(tmp, "mpi.sh")
            write_file(script, "\n".join(lines) + "\n")
            sbatch_wait(cluster, ["--ntasks=2", "--output=mpi.out", script], tmp, mpi_env())
        single = subprocess.run([CONIRANK] + case + ["--certificate",
                                           os.path.join(tmp, "one.json")], text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # (8, 4) is rank deficient: status 3, which each launcher must pass on.
        check(single.returncode == 3, f"the single process exited {single.returncode}")
        with open(os.path.join(tmp, "one.json")) as f:
            expected = without_seconds_keys(json.load(f))
        for name, _ in MPI_LAUNCHERS:
            base = os.path.join(tmp, name)
            with open(base + ".stderr", errors="replace") as f:
                stderr = f.read()
            status = read_file(base + ".status").strip()
            check(status == str(single.returncode), f"{name}: status {status}, the single "
                  f"process {single.returncode}; standard error ends {stderr[-2000:]!r}")
            text = read_file(base + ".stdout")
            check(without_seconds(text) == without_seconds(single.stdout),
                  f"{name}: standard output {text[:1000]!r} differs from the single "
                  f"process's {single.stdout!r}")
            with open(base + ".json") as f:
                check(without_seconds_keys(json.load(f)) == expected,
                      f"{name}: the certificate differs from the single process's")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_sshd(folder, remote_home):
    """A private sshd on 127.0.0.1 that accepts one throwaway key and runs every command in
    remote_home with HOME set to it, so that the "remote host" sees its own home folder and the
    files really travel through rsync."""
    for tool in ("/usr/sbin/sshd", "ssh", "ssh-keygen", "rsync"):
        if shutil.which(tool) is None:
            raise Skip(f"{tool} not installed")
    if os.geteuid() != 0:
        raise Skip("a private sshd needs root here")
    try:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    except OSError as e:
        raise Skip(f"cannot create /run/sshd: {e}")
    for key in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        os.path.join(folder, key)], check=True)
    shutil.copy(os.path.join(folder, "user.pub"), os.path.join(folder, "authorized"))
    port = free_port()
    config = os.path.join(folder, "sshd_config")
    write_file(config, f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {folder}/host\n"
               f"AuthorizedKeysFile {folder}/authorized\nPasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
               f"StrictModes no\nUsePAM no\nPidFile {folder}/sshd.pid\n"
               f"ForceCommand cd {remote_home} && HOME={remote_home} && export HOME && "
               'eval "$SSH_ORIGINAL_COMMAND"\n')
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    login = (f"ssh -p {port} -i {folder}/user -o StrictHostKeyChecking=no "
             "-o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR "
             "root@127.0.0.1")
    deadline = time.monotonic() + 20
    while subprocess.run(login.split() + ["true"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL).returncode != 0:
        if time.monotonic() > deadline or sshd.poll() is not None:
            sshd.kill()
            sshd.wait()
            raise Skip("the private sshd did not start")
        time.sleep(0.2)
    return sshd, login


def test_remote():
    """--sshloginfile: cases run on a "remote" host (a private sshd with its own home folder)
    and on this machine, and the remote files come back."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        local_home, remote_home = os.path.join(tmp, "local"), os.path.join(tmp, "remote")
        os.makedirs(local_home)
        os.makedirs(remote_home)
        sshd, login = start_sshd(tmp, remote_home)
        try:
            hosts = os.path.join(tmp, "hosts")
            write_file(hosts, f"1/{login}\n1/:\n")
            out = os.path.join(local_home, "sweep")
            env = dict(sweep_env(), HOME=local_home)
            result = subprocess.run([SWEEP, "--m", "1..2", "--t", "all", "--out", out,
                                     "--sshloginfile", hosts, "--conirank", CONIRANK,
                                     "--no-plot"], env=env, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # A job that fails on a host given as a whole ssh command (blanks in its entry)
            # leaves a job log that the next run resumes from.
            fake, log = write_fake_conirank(tmp)
            only_ssh = os.path.join(tmp, "ssh only")
            write_file(only_ssh, f"1/{login}\n")
            failing = os.path.join(local_home, "failing")
            open(os.path.join(tmp, "fail_1_2"), "w").close()
            remote_args = [SWEEP, "--m", "1", "--t", "all", "--out", failing, "--sshloginfile",
                           only_ssh, "--conirank", fake, "--no-plot"]
            first = subprocess.run(remote_args, env=env, text=True, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            os.unlink(os.path.join(tmp, "fail_1_2"))
            resumed = subprocess.run(remote_args, env=env, text=True, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        finally:
            sshd.terminate()
            sshd.wait()
        check(result.returncode == 0, f"remote sweep exited {result.returncode}: "
              f"{result.stderr}")
        hosts_used = {line.split("\t")[1]
                      for line in read_file(os.path.join(out, "joblog")).splitlines()[1:]}
        check(hosts_used == {login, ":"}, f"jobs ran on {hosts_used}")
        check(os.path.isdir(os.path.join(remote_home, "sweep", "certificates")),
              "no job ran in the remote home folder")
        compare_with_individual_runs(out, all_cases(2), [])
        check(first.returncode == 1 and "1 case(s) failed (1 2)" in first.stderr,
              f"a failed job on an ssh host: {first.returncode} {first.stderr!r}")
        runs = [c for c in calls(log) if c]  # not the hosts' --version
        check(resumed.returncode == 0 and runs[3:] == [("1", "2")],
              f"the resumed remote sweep: {resumed.returncode} {calls(log)} "
              f"{resumed.stderr!r}")
        compare_with_individual_runs(failing, all_cases(1), [])


def test_arguments():
    """Bad arguments fail with status 2 and a clear message, before anything runs."""
    with tempfile.TemporaryDirectory() as tmp:
        def cases_file(name, text):
            path = os.path.join(tmp, name)
            write_file(path, text)
            return path

        out = os.path.join(tmp, "never")
        table = [
            ([], "--out"),
            (["--out", out], "give --m"),
            (["--m", "1..4", "--out", out], "give --m"),
            (["--m", "0..2", "--t", "all", "--out", out], "1 <= A <= B"),
            (["--m", "3..2", "--t", "all", "--out", out], "1 <= A <= B"),
            (["--m", "1-2", "--t", "all", "--out", out], "A..B"),
            (["--m", "1..2", "--t", "7..9", "--out", out], "no case"),
            (["--m", "1..2", "--t", "al", "--out", out], "--t must be"),
            (["--m", "1", "--t", "all", "--out", ""], "must not be empty"),
            (["--m", "1", "--t", "all", "--out", out, "--threads", "257"], "0 to 256"),
            (["--m", "1", "--t", "all", "--out", out, "--threads", "-1"], "0 to 256"),
            (["--cases", cases_file("c1", "1 1\n"), "--m", "1", "--out", out], "one or the"),
            (["--cases", cases_file("c2", "1 1\n1 4\n"), "--out", out], "c2:2: invalid case"),
            (["--cases", cases_file("c3", "1 x\n"), "--out", out], "two whole numbers"),
            (["--cases", cases_file("c4", "1 1; touch X\n"), "--out", out], "two whole"),
            (["--cases", cases_file("c5", "2 1\n1 1\n2 1\n"), "--out", out], "repeats line 1"),
            (["--cases", cases_file("c6", "# nothing\n"), "--out", out], "no case listed"),
            (["--cases", os.path.join(tmp, "missing"), "--out", out], "cannot read"),
            # What is not a list of cases is refused in one line, read no further than a list
            # can be long.
            (["--cases", "/dev/zero", "--out", out], "not a list of cases"),
            (["--cases", cases_file("c8", "1 1\n" * 300000), "--out", out], "longer than"),
            (["--cases", cases_file("c9", "1 1\n" + "7" * 5000 + "\n"), "--out", out],
             "c9:2: a line of 5000 characters"),
            (["--m", "1", "--t", "all", "--out", out, "-j", "0"], "-j"),
            (["--m", "1", "--t", "all", "--out", out, "--max-seconds", "-1"], "finite"),
            (["--m", "1", "--t", "all", "--out", out, "--max-seconds", "nan"], "finite"),
            (["--m", "1", "--t", "all", "--out", out, "--max-support", "-1"], "whole number"),
            (["--m", "1", "--t", "all", "--out", out, "--max-pivot-nonzeros",
              str(2**64)], "whole number"),
            (["--m", "1", "--t", "all", "--out", out, "--sshloginfile", tmp], "readable"),
            (["--m", "1", "--t", "all", "--out", out, "--max-sup", "3"], "unrecognized"),
            (["--summarize", "--m", "1", "--out", out], "--summarize takes only"),
            (["--m", "46..48", "--t", "1", "--out", out], "m=48 is beyond the usable cases"),
            (["--cases", cases_file("c7", "47 1\n48 1\n"), "--out", out],
             "c7:2: m=48 is beyond"),
        ]
        for args, message in table:
            result = run_sweep(args)
            check(result.returncode == 2 and message in result.stderr,
                  f"{args}: status {result.returncode}, stderr {result.stderr!r}"[:2000])
            # The usage, then the message on one line.
            check(message in result.stderr.splitlines()[-1], f"{args}: {result.stderr[:2000]!r}")
            check(not os.path.exists(out), f"{args} created the output folder")

        result = run_sweep(["--m", "1", "--t", "all", "--out", out, "--conirank",
                            os.path.join(tmp, "no-such-binary")])
        check(result.returncode == 1 and "not found" in result.stderr, "missing binary")
        result = run_sweep(["--summarize", "--out", os.path.join(tmp, "empty")])
        check(result.returncode == 1 and "holds no sweep" in result.stderr, "summarize nothing")

        # The t range is clipped to t <= 3m for each m.
        clipped = os.path.join(tmp, "clipped")
        result = run_sweep(["--m", "1..3", "--t", "5..7", "--out", clipped, "--slurm",
                            os.path.join(tmp, "s.sh")])
        check(result.returncode == 0, f"clipped range exited {result.returncode}")
        check(read_file(os.path.join(clipped, "cases.txt")) == "2 5\n2 6\n3 5\n3 6\n3 7\n",
              "clipped case list")


def test_unkept_output():
    """A case whose output was never kept (here its job cannot clear the way for it: an old
    certificate path that is a folder with something in it) is reported as such, not by a
    .stderr file that does not exist."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        os.makedirs(os.path.join(out, "certificates", "1_1.json", "x"))
        result = run_sweep(["--m", "1", "--t", "1", "--out", out, "-j", "1", "--no-plot",
                            "--conirank", CONIRANK])
        check(result.returncode == 1 and "1 case(s) failed (1 1)" in result.stderr,
              f"status {result.returncode}: {result.stderr!r}")
        check(".stderr" not in result.stderr and "no output was kept for 1 1 (the job ended "
              "before its run started)" in result.stderr, f"message {result.stderr!r}")


def summary_rows(out):
    return {(int(r["m"]), int(r["t"])): r for r in read_csv(os.path.join(out, "summary.csv"))}


def test_trust():
    """A certificate edited after its run is not summarised as a verdict: one that contradicts
    itself is FAILED at once, one that is consistent but wrong is FAILED by --verify, and
    either runs again on resume. Summary files get the certificates' permissions."""
    need("parallel")
    os.umask(0o022)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "trust")
        args = ["--m", "1..2", "--t", "all", "--out", out, "-j", "2", "--no-plot"]
        check(run_sweep(args).returncode == 0, "first sweep failed")
        for name in ("summary.csv", "summary.md", "certificates/1_1.json"):
            mode = os.stat(os.path.join(out, name)).st_mode & 0o777
            check(mode == 0o644, f"{name} has mode {mode:o}")
        certificates = os.path.join(out, "certificates")

        def edit(name, old, new):
            path = os.path.join(certificates, name)
            text = read_file(path)
            check(old in text, f"{old!r} not in {name}")
            write_file(path, text.replace(old, new, 1))

        # (2, 1) is rank deficient (rank 62 of 63): claiming full rank breaks the verdict rule.
        edit("2_1.json", '"rank": 62,', '"rank": 63,')
        edit("2_1.json", '"nullity_if_completed": 1,', '"nullity_if_completed": 0,')
        edit("2_1.json", "NOT_PROVED_RANK_DEFICIENT_MOD_5", "PROVED_FULL_COLUMN_RANK_MOD_5")
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 1 and "certificates/2_1.stderr" in result.stderr,
              f"an inconsistent certificate: status {result.returncode}, {result.stderr!r}")
        check(summary_rows(out)[(2, 1)]["verdict"] == "FAILED", "inconsistent certificate trusted")

        # A consistent certificate with another fingerprint passes the cheap checks; only
        # --verify finds it out.
        with open(os.path.join(certificates, "1_2.json")) as f:
            raw = json.load(f)["raw_matrix_fnv1a64"]
        edit("1_2.json", raw, "0123456789abcdef")
        check(run_sweep(args).returncode == 0, "the resumed sweep did not repair (2, 1)")
        check(summary_rows(out)[(1, 2)]["raw_matrix_fnv1a64"] == "0123456789abcdef",
              "the edited fingerprint is not what the summary shows")
        result = run_sweep(["--summarize", "--out", out, "--no-plot", "--verify"])
        check(result.returncode == 1 and "1 case(s) failed (1 2)" in result.stderr,
              f"--verify: status {result.returncode}, {result.stderr!r}")
        check("verified m=1 t=2 mismatch" in result.stdout, f"--verify output {result.stdout!r}")
        check("differing=raw_matrix_fnv1a64" in read_file(os.path.join(certificates, "1_2.verify")),
              "the .verify record")
        result = run_sweep(args + ["--verify"])
        check(result.returncode == 0, f"resume after --verify: {result.returncode} "
              f"{result.stderr!r}")
        check("verified m=1 t=2 match" in result.stdout, "the rerun case was not verified")
        check(result.stdout.count("verified ") == 1, "unchanged certificates verified again")
        compare_with_individual_runs(out, all_cases(2), [])

        # A run again that the time limit the certificate records cuts short (a busy machine)
        # is not re-checked: neither a mismatch nor a failure, and tried again next time.
        busy = os.path.join(tmp, "busy conirank")
        write_file(busy, "#!/bin/sh\n"
                   f'case "$*" in *" --no-walk") exec \'{CONIRANK}\' "$@";; esac\n'
                   'echo "PROGRESS m=1 t=1 columns=0" >&2\n'
                   'echo "VERIFY m=0 t=0 match=unknown stop_reason=wall_time_limit"\n'
                   "exit 4\n")
        os.chmod(busy, 0o755)
        os.unlink(os.path.join(certificates, "2_3.verify"))
        os.unlink(os.path.join(certificates, "2_4.verify"))
        result = run_sweep(["--summarize", "--out", out, "--no-plot", "--verify", "--conirank",
                            busy])
        check(result.returncode == 0 and "failed" not in result.stderr,
              f"--verify cut short by the clock: {result.returncode} {result.stderr!r}")
        check("verified m=2 t=3 not re-checked (time) (1 of 2)" in result.stdout and
              "2 certificate(s) not re-checked (time) (2 3, 2 4)" in result.stdout,
              f"--verify output {result.stdout!r}")
        check(read_file(os.path.join(certificates, "2_3.verify")).split()[1] == "unknown",
              "the .verify record of a run again the clock stopped")
        check(summary_rows(out)[(2, 3)]["verdict"] == "PROVED_FULL_COLUMN_RANK_MOD_5",
              "a certificate not re-checked lost its verdict")
        result = run_sweep(["--summarize", "--out", out, "--no-plot", "--verify"])
        check(result.returncode == 0 and result.stdout.count("verified ") == 2 and
              "verified m=2 t=4 match" in result.stdout and "not re-checked" not in result.stdout,
              f"--verify again: {result.returncode} {result.stdout!r}")

        # The rules are conirank's own: a run the guard stopped in the second of its three
        # layers that claims to have skipped a column of the first breaks the order of the walk.
        out = os.path.join(tmp, "layers")
        write_file(os.path.join(tmp, "one case"), "6 6\n")
        check(run_sweep(["--cases", os.path.join(tmp, "one case"), "--out", out, "--no-plot",
                         "--max-pivot-nonzeros", "90000"]).returncode == 0, "the (6, 6) sweep")
        certificates = os.path.join(out, "certificates")
        edit("6_6.json", '"layer_columns": [637, 43, 0]', '"layer_columns": [636, 44, 0]')
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 1 and summary_rows(out)[(6, 6)]["verdict"] == "FAILED",
              f"layers out of walk order: status {result.returncode}, {result.stderr!r}")


def test_unreadable():
    """Files of a sweep folder that are no certificates (a FIFO, a link to /dev/zero, a huge
    sparse file) and a FIFO for a status file are not read: each such certificate is named on
    one line, its case is FAILED, and --rerun-from and a resume run them again."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "odd")
        args = ["--m", "1..2", "--t", "all", "--out", out, "-j", "2", "--no-plot"]
        check(run_sweep(args).returncode == 0, "first sweep failed")
        certificates = os.path.join(out, "certificates")
        for name in ("2_1.json", "2_2.json", "2_3.json", "1_1.status"):
            os.unlink(os.path.join(certificates, name))
        os.mkfifo(os.path.join(certificates, "2_1.json"))
        os.symlink("/dev/zero", os.path.join(certificates, "2_2.json"))
        with open(os.path.join(certificates, "2_3.json"), "wb") as f:
            f.truncate(3 << 30)
        os.mkfifo(os.path.join(certificates, "1_1.status"))
        result = subprocess.run([SWEEP, "--summarize", "--out", out, "--no-plot"],
                                env=sweep_env(), text=True, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        check(result.returncode == 1 and "4 case(s) failed (1 1, 2 1, 2 2, 2 3)" in result.stderr
              and "Traceback" not in result.stderr, f"--summarize: {result.returncode} "
              f"{result.stderr!r}")
        lines = result.stderr.splitlines()
        for name, said in (("2_1", "is a FIFO, not a regular file"),
                           ("2_2", "is a device, not a regular file"),
                           ("2_3", f"holds {3 << 30} bytes, more than the")):
            path = os.path.join(certificates, f"{name}.json")
            check(sum(line.startswith(f"conirank-sweep: {path} {said}") for line in lines) == 1,
                  f"{name}.json: {result.stderr!r}")
        again = os.path.join(tmp, "again")
        result = subprocess.run([SWEEP, "--rerun-from", out, "--out", again, "--no-plot"],
                                env=sweep_env(), text=True, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        check(result.returncode == 0 and read_file(os.path.join(again, "cases.txt")) ==
              "1 1\n2 1\n2 2\n2 3\n", f"--rerun-from: {result.returncode} {result.stderr!r}")
        result = run_sweep(args)
        check(result.returncode == 0, f"resume: {result.returncode} {result.stderr!r}")
        compare_with_individual_runs(out, all_cases(2), [])


def test_extend():
    """A sweep folder takes more cases under the same limits: only the new ones run, and the
    count of finished cases follows every done line."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        out = os.path.join(tmp, "grow")
        base = ["--out", out, "-j", "1", "--conirank", fake, "--no-plot"]
        result = run_sweep(["--m", "1", "--t", "all"] + base)
        check(result.returncode == 0, f"first sweep: {result.stderr!r}")
        check("done m=1 t=3 status=0 (3 of 3 done)" in result.stdout, f"{result.stdout!r}")
        result = run_sweep(["--m", "1..2", "--t", "all"] + base)
        check(result.returncode == 0, f"extended sweep: {result.stderr!r}")
        check(calls(log)[3:] == [("2", str(t)) for t in range(1, 7)],
              f"the extended sweep ran {calls(log)[3:]}")
        check("(4 of 9 done" in result.stdout and "(9 of 9 done)" in result.stdout,
              f"progress of the extended sweep: {result.stdout!r}")
        check(re.search(r"\(5 of 9 done, about \d+ s left\)", result.stdout) and
              "start m=" not in result.stdout, f"the count and time left: {result.stdout!r}")
        check("6 case(s) added" in result.stderr, f"{result.stderr!r}")
        check(read_file(os.path.join(out, "cases.txt")).split("\n")[:4] ==
              ["1 1", "1 2", "1 3", "2 1"], "case order")
        compare_with_individual_runs(out, all_cases(2), [])
        result = run_sweep(["--m", "1..2", "--t", "all", "--max-support", "9"] + base)
        check(result.returncode == 1 and "holds another sweep" in result.stderr,
              "other limits in the same folder")


def test_classes():
    """A run a limit stopped after a dependent column is its own class: in the counts, in the
    picture and in the deficiency table of summary.md."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        cases_file = os.path.join(tmp, "cases")
        write_file(cases_file, "1 1\n2 1\n3 1\n4 5\n")
        out = os.path.join(tmp, "classes")
        # Under this guard (3, 1) stops at its last column with rank 183 of 186 (a dependency
        # was found before), (4, 5) stops with every column before the stopping one a pivot.
        result = run_sweep(["--cases", cases_file, "--out", out, "--max-pivot-nonzeros", "4000",
                            "--no-plot" if shutil.which("gnuplot") is None else "-j1"])
        check(result.returncode == 0, f"sweep exited {result.returncode}: {result.stderr!r}")
        check("1 proved, 1 rank deficient, 1 stopped by a limit, 0 failed, "
              "1 stopped, dependency found" in result.stdout, f"counts: {result.stdout!r}")
        text = read_file(os.path.join(out, "summary.md"))
        check("| 2 | 1 | 1 |\n| 3 | 1 | 1 |\n" in text and "| 4 |" not in text.split("## ")[1],
              f"deficiency table: {text.split('## ')[1]!r}")
        if shutil.which("gnuplot") is not None:
            _, _, pixels = png_pixels(os.path.join(out, "verdicts.png"))
            cells = sum(row.count((0xd5, 0x5e, 0x00)) for row in pixels)
            check(cells > 2000, f"the dependency-found cell has {cells} pixels")


def test_lock():
    """The folder stays locked while a job of a killed sweep still runs."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        out = os.path.join(tmp, "locked")
        args = ["--m", "1", "--t", "1..2", "--out", out, "-j", "1", "--conirank", fake,
                "--no-plot"]
        open(os.path.join(tmp, "block_1_2"), "w").close()
        driver = subprocess.Popen([SWEEP] + args, env=sweep_env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while ("1", "2") not in calls(log):
            check(time.monotonic() < deadline, "the sweep never reached the blocking case")
            time.sleep(0.05)
        driver.kill()
        driver.wait()
        try:
            result = run_sweep(args)
            check(result.returncode == 1 and "another conirank-sweep is running" in
                  result.stderr, f"a second sweep while a job runs: {result.returncode} "
                  f"{result.stderr!r}")
        finally:
            os.unlink(os.path.join(tmp, "block_1_2"))
            try:
                # the blocked job's sleep
                os.kill(int(read_file(os.path.join(tmp, "blocked_pid"))), signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 60
        while True:
            result = run_sweep(args)
            if "another conirank-sweep is running" not in result.stderr:
                break
            check(time.monotonic() < deadline, "the lock outlived the jobs")
            time.sleep(0.2)
        check(result.returncode == 0, f"the resumed sweep: {result.returncode} {result.stderr!r}")
        compare_with_individual_runs(out, [(1, 1), (1, 2)], [])


def test_not_run():
    """A case whose job wrapper died (SIGKILL) before it wrote a status is not run, with the
    command that runs it; --rerun-from refuses a folder whose sweep still runs."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        out = os.path.join(tmp, "killed")
        args = ["--m", "1", "--t", "1..2", "--out", out, "-j", "1", "--conirank", fake,
                "--no-plot"]
        open(os.path.join(tmp, "block_1_2"), "w").close()
        driver = subprocess.Popen([SWEEP] + args, env=sweep_env(), text=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        blocked = os.path.join(tmp, "blocked_pid")
        deadline = time.monotonic() + 60
        while not os.path.exists(blocked) or not read_file(blocked).strip():
            check(time.monotonic() < deadline and driver.poll() is None,
                  "the sweep never reached the blocking case")
            time.sleep(0.05)
        pid = int(read_file(blocked))
        try:
            result = run_sweep(["--rerun-from", out, "--out", os.path.join(tmp, "other"),
                                "--no-plot"])
            check(result.returncode == 1 and "still running there" in result.stderr and
                  not os.path.exists(os.path.join(tmp, "other")),
                  f"--rerun-from a running sweep: {result.returncode} {result.stderr!r}")
            with open(f"/proc/{pid}/stat") as f:
                wrapper = int(f.read().rsplit(")", 1)[1].split()[1])
            os.kill(wrapper, signal.SIGKILL)
        finally:
            os.kill(pid, signal.SIGKILL)
        stdout, stderr = driver.communicate(timeout=60)
        check(driver.returncode == 1 and "1 case(s) not run (1 2)" in stderr and
              "rerun the same command" in stderr and "pending" not in stderr and
              "summarize again" not in stderr, f"a killed job: {driver.returncode} {stderr!r}")
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 1 and "1 case(s) not run (1 2)" in result.stderr,
              f"--summarize: {result.stderr!r}")
        os.unlink(os.path.join(tmp, "block_1_2"))
        result = run_sweep(args)
        check(result.returncode == 0 and calls(log)[2:] == [("1", "2")],
              f"the same command again: {result.returncode} {calls(log)} {result.stderr!r}")
        compare_with_individual_runs(out, [(1, 1), (1, 2)], [])


def test_rerun():
    """The cases a limit stopped run again under a larger limit into a new folder seeded with
    exactly those cases; each folder keeps the limits its certificates were computed under."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        cases_file = os.path.join(tmp, "cases")
        write_file(cases_file, "1 1\n3 1\n4 5\n")
        out = os.path.join(tmp, "first")
        result = run_sweep(["--cases", cases_file, "--out", out, "--max-pivot-nonzeros", "4000",
                            "--no-plot", "-j", "2"])
        check(result.returncode == 0, f"first sweep: {result.stderr!r}")
        check(f"--rerun-from {out} --out NEW_DIR" in result.stdout, f"hint: {result.stdout!r}")
        again = os.path.join(tmp, "again")
        result = run_sweep(["--rerun-from", out, "--out", out, "--max-pivot-nonzeros", "90000"])
        check(result.returncode == 2 and "give a new --out" in result.stderr,
              f"rerun into the same folder: {result.returncode} {result.stderr!r}")
        args = ["--rerun-from", out, "--out", again, "--max-pivot-nonzeros", "90000",
                "--no-plot", "-j", "2"]
        result = run_sweep(args)
        check(result.returncode == 0, f"rerun: {result.stderr!r}")
        check("2 case(s) of" in result.stderr, f"rerun message: {result.stderr!r}")
        check(read_file(os.path.join(again, "cases.txt")) == "3 1\n4 5\n", "the rerun's cases")
        rows = compare_with_individual_runs(again, [(3, 1), (4, 5)],
                                            ["--max-pivot-nonzeros", "90000"])
        check([r["verdict"] for r in rows] == ["NOT_PROVED_RANK_DEFICIENT_MOD_5",
                                               "PROVED_FULL_COLUMN_RANK_MOD_5"],
              f"verdicts of the rerun {[r['verdict'] for r in rows]}")
        for folder, guard in ((out, 4000), (again, 90000)):
            with open(os.path.join(folder, "certificates", "3_1.json")) as f:
                check(json.load(f)["limits"]["pivot_nonzeros"] == guard,
                      f"limits recorded in {folder}")
        check(run_sweep(args).returncode == 0, "the rerun folder resumes")
        # The sweep's --verify passes --threads on to each check.
        fake, log = write_fake_conirank(tmp)
        result = run_sweep(["--summarize", "--out", again, "--no-plot", "--verify", "--threads",
                            "2", "--conirank", fake])
        check(result.returncode == 0 and result.stdout.count("verified ") == 2,
              f"--verify --threads: {result.returncode} {result.stderr!r}")
        check(all(line.startswith("--verify ") and line.endswith(" --threads 2")
                  for line in read_file(log).splitlines()), "arguments of the checks")
        empty = os.path.join(tmp, "none")
        result = run_sweep(["--rerun-from", again, "--out", empty])
        check(result.returncode == 2 and "no case there stopped" in result.stderr,
              f"nothing to rerun: {result.stderr!r}")


def one_run(m, t, limits, folder):
    """The status, RESULT line (seconds blanked) and certificate (no seconds) of one run of the
    case, on one walk thread."""
    cert = os.path.join(folder, f"one_{m}_{t}.json")
    result = subprocess.run([CONIRANK, "--case", str(m), str(t), "--threads", "1"] + limits +
                            ["--certificate", cert], text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with open(cert) as f:
        return result.returncode, result_line(result.stdout), without_seconds_keys(json.load(f))


def result_line(stdout):
    lines = [line for line in stdout.splitlines() if line.startswith("RESULT ")]
    return without_seconds(lines[-1]) if lines else None


def kept_run(out, m, t):
    """What a sweep kept of the case: status, RESULT line and certificate, as one_run gives."""
    base = os.path.join(out, "certificates", f"{m}_{t}")
    with open(base + ".json") as f:
        cert = without_seconds_keys(json.load(f))
    return int(read_file(base + ".status")), result_line(read_file(base + ".stdout")), cert


def progress_columns(path):
    """The columns of the last PROGRESS line in the file, 0 without one."""
    try:
        found = re.findall(r"^PROGRESS columns=(\d+) ", read_file(path), re.M)
    except OSError:
        return 0
    return int(found[-1]) if found else 0


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x40]))


# A case of some seconds on one walk thread (3 s here, 45 s under the sanitizers; rank deficient,
# status 3): the sweep counts it long under a threshold of a second, and (2, 1) not.
LONG_CASE = (17, 1)


def test_long_cases():
    """Which cases keep a checkpoint, how often it is written, and what a Slurm task of them
    asks for, from the expected seconds of each case."""
    checkpoints = sweep_part("checkpoints")
    slurm = sweep_part("slurm")
    footprint = sweep_part("footprint")
    bound = footprint.PivotBound()
    # The estimate against the atlas's runs: (36, 19) took 1018 s on 13 threads, (24, 1) 342 s
    # on one.
    for (m, t, threads), measured in (((36, 19, 13), 1018), ((24, 1, 1), 342.1)):
        guess = checkpoints.expected_seconds(m, t, {}, threads, bound)
        check(measured / 2 < guess < measured * 2, f"({m}, {t}): {guess} s, ran {measured} s")
    # A guard or a time limit caps the run, and the cases that keep a checkpoint with it.
    cases = [(2, 1), (24, 1), (36, 19)]
    for limits, threshold, long in (({}, None, [(36, 19)]),
                                    ({}, "60", [(24, 1), (36, 19)]),
                                    ({"max_seconds": "300"}, None, []),
                                    ({"max_pivot_nonzeros": "1000000"}, "0", cases),
                                    ({"max_pivot_nonzeros": "1000000"}, "1", [])):
        found = checkpoints.long_cases(cases, limits, 13, threshold, bound)
        check(sorted(found) == long, f"long cases under {limits} {threshold}: {found}")
    # The interval: conirank's own, or thirty writes of the checkpoint at 200 MB/s (written and
    # read back: 0.8 bytes an entry, twice); (36, 19) writes 21 GB.
    every = checkpoints.long_cases(cases, {}, 1, "0", bound)
    check(every[(2, 1)] == 600 and
          every[(36, 19)] == math.ceil(30 * 2 * 0.8 * 26196864782 / 200e6), f"intervals {every}")
    lead = checkpoints.signal_lead([(36, 19)], {}, bound)
    check(lead == 120 + math.ceil(4 * 0.8 * 26196864782 / 200e6), f"signal lead {lead}")
    # The slot: the longest case, a quarter more, the lead and ten minutes; 30 minutes at
    # least, the cases' own --time at most.
    check(slurm.slot_minutes([(2, 1)], {}, 1, 120, bound) == 30, "the shortest slot")
    seconds = checkpoints.expected_seconds(36, 19, {}, 13, bound)
    check(slurm.slot_minutes(cases, {}, 13, lead, bound) ==
          math.ceil((1.25 * seconds + lead + 600) / 60), "the slot of (36, 19)")
    check(slurm.slot_minutes(cases, {"max_seconds": "3000"}, 1, lead, bound) == 60,
          "the slot under --max-seconds")
    # The job of a sweep without long cases is the one of before.
    jobs = sweep_part("jobs")
    check(jobs.job_script("/bin/c", [], 2, {}) == jobs.plain_job_script("/bin/c", [], 2) and
          "checkpoint" not in jobs.job_script("/bin/c", [], 2, {}, slurm=True),
          "the job without long cases")


def test_checkpoint_resume():
    """A long case of an interrupted sweep goes on from its checkpoint when the sweep resumes,
    and ends as one run does; a short case of the same sweep keeps none."""
    need("parallel")
    m, t = LONG_CASE
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        cases_file = os.path.join(tmp, "cases")
        write_file(cases_file, f"2 1\n{m} {t}\n")
        out = os.path.join(tmp, "out 'x'")
        args = ["--cases", cases_file, "--out", out, "-j", "1", "--threads", "1",
                "--long-seconds", "1", "--conirank", fake, "--no-plot"]
        base = os.path.join(out, "certificates", f"{m}_{t}")
        process = subprocess.Popen([SWEEP] + args, env=sweep_env(), text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        columns = sweep_part("common").expected_columns(m, t)
        deadline = time.monotonic() + 120
        while progress_columns(base + ".stderr") < columns // 3:
            check(time.monotonic() < deadline and process.poll() is None,
                  "the sweep never got a third into the long case")
            time.sleep(0.02)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
        check(process.returncode == 130, f"interrupted sweep: {process.returncode} {stderr!r}")
        # The job outlives the checkpoint's write and keeps the interrupted run's status.
        check(os.path.isfile(base + ".checkpoint"),
              f"no checkpoint at the interruption: {os.listdir(os.path.dirname(base))}")
        check(read_file(base + ".status").strip() in ("130", "143"),
              "the interrupted case's status")
        stopped_at = progress_columns(base + ".stderr")

        result = run_sweep(args)
        check(result.returncode == 0, f"resumed sweep: {result.stderr!r}")
        check(f"done m={m} t={t} status=3 (continued from its checkpoint)" in result.stdout,
              f"the resumed case: {result.stdout!r}")
        ran = read_file(log).splitlines()
        k = f"certificates/{m}_{t}.checkpoint"
        check(ran[0] == "--case 2 1 --threads 1 --certificate certificates/2_1.json" and
              ran[1].endswith(f"--checkpoint {k} --checkpoint-every 600 "
                              f"--certificate certificates/{m}_{t}.json") and
              ran[2].endswith(f"--checkpoint {k} --checkpoint-every 600 --resume {k} "
                              f"--certificate certificates/{m}_{t}.json") and len(ran) == 3,
              f"the runs: {ran}")
        # The resumed run's PROGRESS lines go on from the checkpoint.
        first = re.search(r"^PROGRESS columns=(\d+) ", read_file(base + ".stderr"), re.M)
        check(first and 250 < int(first.group(1)) <= stopped_at + 250,
              f"the resumed run's first PROGRESS line: {first and first.group(0)}")
        check(not os.path.exists(base + ".checkpoint"), "a whole walk kept its checkpoint")
        check(kept_run(out, m, t) == one_run(m, t, [], tmp), "the resumed case differs from "
              "one run")
        check(kept_run(out, 2, 1) == one_run(2, 1, [], tmp), "the short case")


def test_checkpoint_rerun():
    """--rerun-from under a larger guard continues each stopped long case from its checkpoint,
    leaving the first sweep's as it was; a checkpoint that is refused starts its case from
    column 1 again, which the sweep says."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        fake, log = write_fake_conirank(tmp)
        cases_file = os.path.join(tmp, "cases")
        write_file(cases_file, "1 1\n3 1\n4 5\n")
        out = os.path.join(tmp, "first")
        common = ["--long-seconds", "0", "--conirank", fake, "--no-plot", "-j", "2"]
        result = run_sweep(["--cases", cases_file, "--out", out,
                            "--max-pivot-nonzeros", "4000"] + common)
        check(result.returncode == 0, f"first sweep: {result.stderr!r}")
        check("a case with a checkpoint there goes on from it" in result.stdout,
              f"the rerun hint: {result.stdout!r}")
        checkpoint = os.path.join(out, "certificates", "{}.checkpoint")
        check(not os.path.exists(checkpoint.format("1_1")) and
              all(os.path.isfile(checkpoint.format(c)) for c in ("3_1", "4_5")),
              f"checkpoints kept: {sorted(os.listdir(os.path.join(out, 'certificates')))}")
        flip_byte(checkpoint.format("4_5"), os.path.getsize(checkpoint.format("4_5")) // 2)
        kept = read_file_bytes(checkpoint.format("3_1"))
        again = os.path.join(tmp, "again")
        limits = ["--max-pivot-nonzeros", "90000"]
        result = run_sweep(["--rerun-from", out, "--out", again] + limits + common)
        check(result.returncode == 0, f"rerun: {result.stderr!r}")
        check(f"2 case(s) go on from their checkpoints in {out}" in result.stderr,
              f"rerun: {result.stderr!r}")
        check("done m=3 t=1 status=3 (continued from its checkpoint)" in result.stdout and
              "done m=4 t=5 status=0 (checkpoint refused: started again from column 1)" in
              result.stdout, f"done lines: {result.stdout!r}")
        check(re.search(r"^conirank-sweep: 1 case\(s\) started again from column 1, their "
                        r"checkpoints refused \(4 5: ERROR checkpoint refused: "
                        r"certificates/4_5\.checkpoint: [^)]+\)$", result.stdout, re.M),
              f"the summary's line: {result.stdout!r}")
        check(read_file_bytes(checkpoint.format("3_1")) == kept,
              "the first sweep's checkpoint changed")
        resumed = [line for line in read_file(log).splitlines()[-3:] if "--resume" in line]
        check(len(resumed) == 2, f"the rerun's runs: {read_file(log).splitlines()[-3:]}")
        for m, t in ((3, 1), (4, 5)):
            check(kept_run(again, m, t) == one_run(m, t, limits, tmp),
                  f"case {m} {t} differs from one run under the larger guard")


def read_file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_slurm_checkpoint():
    """A long case whose walk takes three time slots of a Slurm task (the warning before the
    time limit sent twice) completes by itself, requeued from its checkpoint, with the
    outputs of one run."""
    need("bash")
    m, t = LONG_CASE
    with tempfile.TemporaryDirectory() as tmp:
        with private_slurm(os.path.join(tmp, "cluster")) as cluster:
            out = os.path.join(tmp, "out")
            script = os.path.join(tmp, "job.sh")
            result = run_sweep(["--m", str(m), "--t", str(t), "--out", out, "--slurm", script,
                                "--threads", "1", "--long-seconds", "0"])
            check(result.returncode == 0, f"--slurm: {result.stderr!r}")
            text = read_file(script)
            check(re.search(r"^#SBATCH --signal=B:USR1@\d+\n#SBATCH --requeue\n"
                            r"#SBATCH --open-mode=append\n", text, re.M) and
                  "#SBATCH --time=0-00:30:00\n" in text, f"the script's lines: {text!r}")
            env = cluster.env(sweep_env())
            submitted = subprocess.run(["sbatch", "--parsable", script], cwd=tmp, env=env,
                                       text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(submitted.returncode == 0, f"sbatch: {submitted.stderr!r}")
            job = submitted.stdout.split(";")[0].strip()
            base = os.path.join(out, "certificates", f"{m}_{t}")
            columns = sweep_part("common").expected_columns(m, t)
            try:
                slot, deadline = 0, time.monotonic() + 200
                while True:
                    check(time.monotonic() < deadline, "the task did not finish in time" +
                          cluster.log_tails())
                    asked = subprocess.run(["squeue", "-h", "-j", job, "-o", "%T %r"], env=env,
                                           text=True, stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL)
                    state = asked.stdout.split()
                    # A requeued task has no status; squeue may fail or show nothing for a
                    # moment while it goes back to the queue.
                    if asked.returncode == 0 and not state and os.path.exists(base + ".status"):
                        break
                    if not state:  # no answer this time: ask again
                        time.sleep(0.05)
                        continue
                    if state[0] == "PENDING" and state[1:] == ["BeginTime"]:
                        # Slurm holds a requeued task about two minutes before it may start;
                        # the test lets it start two seconds on (a start within the second of
                        # the requeue meets the credential Slurm revoked then: "Job credential
                        # revoked", and the task is lost).
                        time.sleep(2)
                        subprocess.run(["scontrol", "update", f"JobId={job}", "StartTime=now"],
                                       env=env, stdout=subprocess.DEVNULL)
                    elif state[0] == "RUNNING" and slot < 2 and \
                            progress_columns(base + ".stderr") > columns * (slot + 1) // 3 and \
                            not os.path.exists(base + ".status"):
                        # The warning Slurm sends the batch shell at the --signal lead.
                        subprocess.run(["scancel", "--signal=USR1", "--batch", job], env=env,
                                       check=True)
                        slot += 1
                        while subprocess.run(["squeue", "-h", "-j", job, "-o", "%T"],
                                             env=env, text=True, stdout=subprocess.PIPE
                                             ).stdout.strip() == "RUNNING":
                            check(time.monotonic() < deadline, "the task was not requeued")
                            time.sleep(0.05)
                    time.sleep(0.05)
            finally:
                subprocess.run(["scancel", job], env=env, stderr=subprocess.DEVNULL)
            # Slurm's own line of each requeue may come among them.
            said = "".join(line for line in read_file(os.path.join(out, "slurm", f"{job}_1.out"))
                           .splitlines(True) if not line.startswith("slurmstepd"))
            check(said == f"requeued m={m} t={t} (its checkpoint kept)\n" * 2 +
                  f"done m={m} t={t} status=3 (continued from its checkpoint)\n",
                  f"the task's output: {said!r}")
        check(kept_run(out, m, t) == one_run(m, t, [], tmp), "the case differs from one run")
        result = run_sweep(["--summarize", "--out", out, "--no-plot"])
        check(result.returncode == 0, f"--summarize: {result.stderr!r}")


def test_hosts():
    """Every host is checked once before the first job; a folder in which every case failed
    takes the corrected command."""
    need("parallel")
    with tempfile.TemporaryDirectory() as tmp:
        hosts = os.path.join(tmp, "hosts")
        write_file(hosts, "# this machine\n1/:\n")
        out = os.path.join(tmp, "hosts-out")
        result = run_sweep(["--m", "1", "--t", "all", "--out", out, "--sshloginfile", hosts,
                            "--conirank", "no-such-conirank-binary", "--no-plot"])
        check(result.returncode == 1 and "conirank does not run on host '1/:'" in result.stderr
              and "not found" in result.stderr and len(result.stderr.splitlines()) == 1,
              f"a host without the binary: {result.returncode} {result.stderr!r}")
        check(not os.path.exists(out), "the sweep started before the hosts were checked")
        result = run_sweep(["--m", "1", "--t", "all", "--out", out, "--sshloginfile", hosts,
                            "--conirank", CONIRANK, "--no-plot"])
        check(result.returncode == 0, f"checked hosts: {result.stderr!r}")

        sweep = sweep_part("run")
        check(sweep.host_answers_agree([("a", 0, "conirank 1.0.0 (git 0123abcd)\n", ""),
                                        ("b", 0, "conirank 1.0.0 (git 0123abcd)\n", "")]) is None,
              "equal versions")
        differ = sweep.host_answers_agree([("a", 0, "conirank 1.0.0 (git 0123abcd)\n", ""),
                                           ("b", 0, "conirank 1.0.1\n", "")])
        check(differ is not None and "different conirank versions" in differ and
              "conirank 1.0.1 on 'b'" in differ, f"differing versions: {differ!r}")

        # A folder where every case failed (the binary missing) takes the corrected command.
        broken = os.path.join(tmp, "broken")
        write_file(broken, "#!/bin/sh\necho 'sh: 1: conirank: not found' >&2\nexit 127\n")
        os.chmod(broken, 0o755)
        out = os.path.join(tmp, "all-failed")
        base = ["--m", "1", "--t", "all", "--out", out, "--no-plot"]
        result = run_sweep(base + ["--conirank", broken])
        check(result.returncode == 1 and "3 case(s) failed" in result.stderr,
              f"the broken sweep: {result.stderr!r}")
        result = run_sweep(base + ["--conirank", CONIRANK])
        check(result.returncode == 0 and "runs again with the new arguments" in result.stderr,
              f"the corrected command: {result.returncode} {result.stderr!r}")
        compare_with_individual_runs(out, all_cases(1), [])
        result = run_sweep(base + ["--conirank", broken])
        check(result.returncode == 1 and "holds another sweep" in result.stderr,
              "a folder with verdicts takes another binary")


def test_boundary():
    """A deficiency boundary with stopped or failed cases above it is a lower bound in
    summary.md, with the cases that would settle it."""
    sweep = sweep_part("summary")

    def row(m, t, verdict, rank=0, processed=0, stop=""):
        return {"m": str(m), "t": str(t), "verdict": verdict, "rank": str(rank),
                "processed_columns": str(processed), "stop_reason": stop}

    proved, deficient = "PROVED_FULL_COLUMN_RANK_MOD_5", "NOT_PROVED_RANK_DEFICIENT_MOD_5"
    unresolved = "UNRESOLVED_RESOURCE_LIMIT"
    rows = ([row(12, t, deficient) for t in (1, 2, 3)] +
            [row(12, 4, unresolved, 10, 11, "pivot_memory_guard"),
             row(12, 5, "FAILED"), row(12, 6, unresolved, 5, 11, "pivot_memory_guard"),
             row(12, 7, proved)] +
            [row(5, 1, deficient), row(5, 2, proved), row(5, 3, unresolved, 4, 4,
                                                            "wall_time_limit")] +
            [row(2, 1, deficient)])  # (2, 2) is not in the sweep: the bound stands
    text = sweep.deficiency_by_m(rows)
    # (12, 6) stopped after a dependent column: it is deficient, the boundary is at least 6.
    check("| 12 | 6 | 1..3, 6 |" in text, f"m = 12: {text!r}")
    rows[5] = row(12, 6, unresolved, 10, 11, "pivot_memory_guard")
    text = sweep.deficiency_by_m(rows)
    check("| 2 | 1 | 1 |\n| 5 | 1 | 1 |\n| 12 | ≥ 3 | 1..3 |\n" in text, f"table: {text!r}")
    check("- m = 12: t = 4, 6 stopped by a limit; t = 5 failed\n" in text,
          f"the cases that settle it: {text!r}")
    check("- m = 5" not in text and "- m = 2" not in text, f"settled bounds: {text!r}")


def test_progress():
    """The count after each done line shows the cases running and the time left at the pace
    of the cases done in this run."""
    sweep = sweep_part("run")
    now = [100.0]
    progress = sweep.Progress(2, 6, clock=lambda: now[0])
    progress.started()
    progress.started()
    now[0] = 110.0
    check(progress.finished() == "(3 of 6 done, 1 running, about 30 s left)",
          "after one case")
    progress.started()
    now[0] = 700.0
    check(progress.finished() == "(4 of 6 done, 1 running, about 10 min left)",
          "after two cases")
    progress.finished()
    now[0] = 100.0 + 3 * 3600 * 4
    progress.started()
    check(progress.finished() == "(6 of 6 done)", "at the end")
    # With the cases' expected costs the time left follows the cost of the cases left, not
    # their count: a cheap case first does not make the rest look cheap.
    now[0] = 0.0
    costs = {(10, t): sweep.case_cost(10, t) for t in (1, 20, 30)}
    progress = sweep.Progress(0, 3, clock=lambda: now[0], left=costs)
    now[0] = 1.0
    text = progress.finished((10, 30))
    expected = (costs[(10, 1)] + costs[(10, 20)]) / costs[(10, 30)]
    check(text == f"(1 of 3 done, about {sweep.duration_text(expected)} left)", text)
    check(sweep.case_cost(10, 1) > 5 * sweep.case_cost(10, 30), "the cost of (10,1)")


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}


def add_arguments(parser):
    parser.add_argument("--conirank", required=True)
    parser.add_argument("--sweep", required=True)
    parser.add_argument("--conirank-mpi", help="the MPI form of conirank, where it is built")


SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def run(args, test):
    global CONIRANK, SWEEP, CONIRANK_MPI, TEST_HOME
    CONIRANK, SWEEP = os.path.abspath(args.conirank), os.path.abspath(args.sweep)
    CONIRANK_MPI = os.path.abspath(args.conirank_mpi) if args.conirank_mpi else None
    with tempfile.TemporaryDirectory() as TEST_HOME:
        test()


if __name__ == "__main__":
    sys.exit(run_named_test(TESTS, add_arguments, run))
