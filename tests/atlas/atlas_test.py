"""The atlas (results/atlas.csv) against fresh runs.

Usage: atlas_test.py --conirank PATH --atlas PATH

Every row must be well formed and agree with itself (the closed-form column count, the verdict
rule, two fingerprints); a sample of rows with small m (every t for m <= 5, the two cases beside
the boundary t = floor(m/2) for 6 <= m <= 9, a few seconds in all even under the sanitizers)
must match a fresh run of the binary: verdict, counts, peak support and both fingerprints. Exit
status 0 passes, 1 fails.
"""

import argparse
import concurrent.futures
import csv
import re
import subprocess
import sys

HEADER = ("m,t,expected_columns,processed_columns,rank,nullity,verdict,stop_reason,"
          "stored_pivot_nonzeros,peak_reduced_column_support,raw_matrix_fnv1a64,"
          "echelon_fnv1a64,version,threads,seconds,peak_rss_gib")

PROVED = "PROVED_FULL_COLUMN_RANK_MOD_5"
DEFICIENT = "NOT_PROVED_RANK_DEFICIENT_MOD_5"

# The RESULT line's key for each CSV column a fresh run must reproduce.
RESULT_KEYS = {
    "processed_columns": "processed_columns", "rank": "rank", "nullity": "nullity",
    "verdict": "verdict", "stored_pivot_nonzeros": "pivot_nonzeros",
    "peak_reduced_column_support": "peak_support", "raw_matrix_fnv1a64": "raw_hash",
    "echelon_fnv1a64": "echelon_hash",
}


def expected_column_count(m, t):
    return sum((m + 1 - 3 * i) * (d + 1) * (d + 2) // 2
               for i in range(m // 3 + 1) for d in (3 * (m - 2 * i) - t,) if d >= 0)


def sampled(m, t):
    return m <= 5 or (m <= 9 and t in (m // 2, m // 2 + 1))


def row_faults(row):
    """What is wrong with one row on its own."""
    m, t = int(row["m"]), int(row["t"])
    expected, rank, nullity = (int(row["expected_columns"]), int(row["rank"]),
                               int(row["nullity"]))
    faults = []
    if not 1 <= t <= 3 * m:
        faults.append("t outside 1..3m")
    if expected != expected_column_count(m, t):
        faults.append(f"expected_columns {expected}, the closed form gives "
                      f"{expected_column_count(m, t)}")
    for key in ("raw_matrix_fnv1a64", "echelon_fnv1a64"):
        if not re.fullmatch(r"[0-9a-f]{16}", row[key]):
            faults.append(f"{key} {row[key]!r} is not 16 hexadecimal digits")
    if row["verdict"] == PROVED:
        if rank != expected or nullity != 0 or row["stop_reason"]:
            faults.append("proved without full rank")
    elif row["verdict"] == DEFICIENT:
        if nullity <= 0 or rank + nullity != expected or row["stop_reason"]:
            faults.append("deficient with inconsistent rank and nullity")
    elif row["verdict"] != "UNRESOLVED_RESOURCE_LIMIT" or not row["stop_reason"]:
        faults.append(f"verdict {row['verdict']!r}")
    if not re.fullmatch(r"\d+\.\d+\.\d+\+[0-9a-f]+", row["version"]):
        faults.append(f"version {row['version']!r}")
    for key, pattern in (("threads", r"[1-9]\d*"), ("seconds", r"\d+(\.\d+)?"),
                         ("peak_rss_gib", r"\d+\.\d+")):
        if row[key] and not re.fullmatch(pattern, row[key]):
            faults.append(f"{key} {row[key]!r}")
    return faults


def fresh_run(conirank, m, t):
    result = subprocess.run([conirank, "--case", str(m), str(t), "--threads", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = next((line for line in result.stdout.splitlines() if line.startswith("RESULT ")), "")
    return result.returncode, dict(word.split("=", 1) for word in line.split()[1:])


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--conirank", required=True)
    parser.add_argument("--atlas", required=True)
    args = parser.parse_args(argv)

    with open(args.atlas, newline="") as f:
        text = f.read()
    lines = text.splitlines()
    failures = []
    if not lines or lines[0] != HEADER:
        print(f"FAIL: atlas header is {lines[:1]!r}")
        return 1
    rows = list(csv.DictReader(lines))
    keys = [(int(r["m"]), int(r["t"])) for r in rows]
    if keys != sorted(set(keys)):
        failures.append("rows are not sorted by m then t without repeats")
    for row in rows:
        for fault in row_faults(row):
            failures.append(f"({row['m']},{row['t']}): {fault}")

    sample = [r for r in rows if sampled(int(r["m"]), int(r["t"]))]
    wanted = [(m, t) for m in range(1, 10) for t in range(1, 3 * m + 1) if sampled(m, t)]
    missing = sorted(set(wanted) - set(keys))
    if missing:
        failures.append(f"the sample's cases {missing} are not in the atlas")

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(lambda r: fresh_run(args.conirank, int(r["m"]), int(r["t"])),
                             sample))
    for row, (status, result) in zip(sample, runs):
        case = f"({row['m']},{row['t']})"
        if status != {PROVED: 0, DEFICIENT: 3}.get(row["verdict"], 4):
            failures.append(f"{case}: a fresh run exited {status} for {row['verdict']}")
        for column, key in RESULT_KEYS.items():
            if result.get(key) != row[column]:
                failures.append(f"{case}: {column} is {row[column]!r} in the atlas, a fresh "
                                f"run gives {result.get(key)!r}")

    for failure in failures:
        print("FAIL:", failure)
    print(f"{len(rows)} rows checked, {len(sample)} of them against fresh runs: "
          f"{'ok' if not failures else f'{len(failures)} failure(s)'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
