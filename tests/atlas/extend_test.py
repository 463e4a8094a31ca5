"""End-to-end tests of scripts/conirank-atlas on small cases, in a copy of the checkout's layout.

Usage: extend_test.py NAME --conirank PATH --sweep PATH --source DIR

NAME is one of the functions in TESTS. Exit status 0 passes, 1 fails, 77 skips (GNU parallel
or gnuplot missing).
"""

import csv
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from script_tests import check, need, run_named_test  # noqa: E402

# Measures of the run, which a second run of the same case need not repeat.
MEASURES = ("threads", "seconds", "peak_rss_gib")


def make_clone(tmp):
    """A checkout as a fresh clone and its build have it: scripts/, build/conirank and
    build/conirank-sweep, the README, docs/memory.md, results/README.md (no atlas.csv yet) and
    the folder of the compiled-in table."""
    clone = os.path.join(tmp, "clone")
    shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(clone, "scripts"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    os.makedirs(os.path.join(clone, "build"))
    os.symlink(CONIRANK, os.path.join(clone, "build", "conirank"))
    os.symlink(SWEEP, os.path.join(clone, "build", "conirank-sweep"))
    for name in ("README.md", "docs/memory.md", "results/README.md"):
        os.makedirs(os.path.dirname(os.path.join(clone, name)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, name), os.path.join(clone, name))
    os.makedirs(os.path.join(clone, "src", "rank", "case"))
    return clone


def run(cmd, cwd, ok=True):
    result = subprocess.run(cmd, cwd=cwd, text=True, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, HOME=cwd))
    if ok:
        check(result.returncode == 0, f"{cmd} exited {result.returncode}: {result.stderr}")
    return result


def atlas(clone):
    with open(os.path.join(clone, "results", "atlas.csv")) as f:
        return f.read()


def rows_of(text):
    return list(csv.DictReader(text.splitlines()))


def without_measures(text):
    return [{k: v for k, v in r.items() if k not in MEASURES} for r in rows_of(text)]


def write_rows(clone, rows):
    with open(os.path.join(clone, "results", "atlas.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def write_cases(path, cases):
    with open(path, "w") as f:
        f.write("".join(f"{m} {t}\n" for m, t in cases))


BOUNDARY_6 = [(6, 3), (6, 4)]


def first_atlas(clone):
    """The atlas of every t for m = 1..5 and the boundary of m = 6, from one sweep."""
    cases = [(m, t) for m in range(1, 6) for t in range(1, 3 * m + 1)] + BOUNDARY_6
    write_cases(os.path.join(clone, "first.txt"), cases)
    run(["./build/conirank-sweep", "--cases", "first.txt", "--out", "sweeps/first", "-j", "2",
         "--no-plot"], clone)
    result = run(["scripts/conirank-atlas", "sweeps/first"], clone)
    check(f"{len(cases)} cases" in result.stdout, result.stdout)
    return atlas(clone)


def test_extend():
    """Rows taken away come back through the README's recipe (next, the sweep it prints, the
    merge), with the same counts and fingerprints; the generated texts agree with the CSV."""
    need("parallel")
    need("gnuplot")
    with tempfile.TemporaryDirectory() as tmp:
        clone = make_clone(tmp)
        whole = first_atlas(clone)
        for name in ("verdicts.png", "nullity.png", "growth.png", "verdicts.txt"):
            check(os.path.isfile(os.path.join(clone, "results", name)), f"no {name}")
        removed = {(4, 2), (4, 3), (5, 2), (5, 3)} | set(BOUNDARY_6)
        write_rows(clone, [r for r in rows_of(whole)
                           if (int(r["m"]), int(r["t"])) not in removed])
        result = run(["scripts/conirank-atlas", "next"], clone)
        with open(os.path.join(clone, "next-cases.txt")) as f:
            listed = [tuple(map(int, line.split("#")[0].split())) for line in f
                      if line.split("#")[0].strip()]
        check(sorted(listed) == sorted(removed), f"next wrote {listed}")
        commands = [line.strip() for line in result.stdout.splitlines()
                    if line.startswith("  ./build/") or line.startswith("  scripts/")]
        check(len(commands) == 2, f"next printed {result.stdout!r}")
        for command in commands:
            run(shlex.split(command), clone)
        check(without_measures(atlas(clone)) == without_measures(whole),
              "the extended atlas differs from the whole one")
        run(["scripts/conirank-atlas", "check"], clone)
        # Nothing new: the atlas stays as it is.
        before = atlas(clone)
        run(["scripts/conirank-atlas", "sweeps/first"], clone)
        check(without_measures(atlas(clone)) == without_measures(before), "a second merge")


def test_refusals():
    """A completed case whose fingerprint differs is an ERROR naming both and nothing is
    written; a run stopped by a limit does not replace a completed case; the atlas is not made
    smaller without --allow-smaller."""
    need("parallel")
    need("gnuplot")
    with tempfile.TemporaryDirectory() as tmp:
        clone = make_clone(tmp)
        whole = first_atlas(clone)
        tampered = rows_of(whole)
        row = next(r for r in tampered if (r["m"], r["t"]) == ("2", "1"))
        real = row["raw_matrix_fnv1a64"]
        row["raw_matrix_fnv1a64"] = "0123456789abcdef"
        write_rows(clone, tampered)
        before = atlas(clone)
        result = run(["scripts/conirank-atlas", "sweeps/first", "--no-plot"], clone, ok=False)
        check(result.returncode == 1, f"status {result.returncode}")
        check(result.stderr.startswith("ERROR (2,1) differs in raw_matrix_fnv1a64: atlas.csv has ")
              and "raw=0123456789abcdef" in result.stderr and f"raw={real}" in result.stderr
              and "sweeps/first has " in result.stderr, result.stderr)
        check(atlas(clone) == before, "the atlas was written despite the ERROR")

        write_rows(clone, rows_of(whole))
        write_cases(os.path.join(clone, "stop.txt"), [(3, 1)])
        run(["./build/conirank-sweep", "--cases", "stop.txt", "--out", "sweeps/stop", "-j", "1",
             "--max-pivot-nonzeros", "3000", "--no-plot"], clone)
        run(["scripts/conirank-atlas", "sweeps/stop", "--no-plot"], clone)
        check(atlas(clone) == whole, "a stopped run replaced a completed case")

        write_cases(os.path.join(clone, "few.txt"), [(1, 1), (1, 2)])
        run(["./build/conirank-sweep", "--cases", "few.txt", "--out", "sweeps/few", "-j", "1",
             "--no-plot"], clone)
        result = run(["scripts/conirank-atlas", "--rebuild", "sweeps/few", "--no-plot"], clone,
                     ok=False)
        check(result.returncode == 1 and "give --allow-smaller" in result.stderr, result.stderr)
        check(atlas(clone) == whole, "a smaller atlas was written")
        run(["scripts/conirank-atlas", "--rebuild", "sweeps/few", "--no-plot",
             "--allow-smaller"], clone)
        check(len(rows_of(atlas(clone))) == 2, "--allow-smaller")
        result = run(["scripts/conirank-atlas", "nowhere"], clone, ok=False)
        check(result.returncode == 1 and result.stderr.startswith("ERROR nowhere holds no sweep"),
              result.stderr)


def test_generated():
    """The checkout's generated texts (the README's What is known, results/README.md,
    docs/memory.md, verdicts.txt, the table compiled into conirank) are what its atlas.csv
    gives, and check finds a block that is not."""
    result = run([os.path.join(SOURCE, "scripts", "conirank-atlas"), "check"], SOURCE)
    check("every generated text" in result.stdout, result.stdout)
    with tempfile.TemporaryDirectory() as tmp:
        readme = os.path.join(tmp, "README.md")
        with open(os.path.join(SOURCE, "README.md")) as f:
            text = f.read()
        with open(readme, "w") as f:
            f.write(text.replace("The largest case proved", "The largest case shown", 1))
        result = run([os.path.join(SOURCE, "scripts", "conirank-atlas"), "check", "--readme",
                      readme], SOURCE, ok=False)
        check(result.returncode == 1 and f"ERROR {readme} is not what atlas.csv gives"
              in result.stderr, result.stderr)


TESTS = {name[5:]: f for name, f in globals().items() if name.startswith("test_")}


def add_arguments(parser):
    parser.add_argument("--conirank", required=True)
    parser.add_argument("--sweep", required=True)
    parser.add_argument("--source", required=True)


def run_test(args, test):
    global CONIRANK, SWEEP, SOURCE
    CONIRANK, SWEEP, SOURCE = (os.path.abspath(args.conirank), os.path.abspath(args.sweep),
                               os.path.abspath(args.source))
    test()


if __name__ == "__main__":
    sys.exit(run_named_test(TESTS, add_arguments, run_test))
