"""The summary of a sweep folder: summary.csv, summary.md (with the rank deficient cases by m),
the text map verdicts.txt and the pictures, and the one line that says what is left to do."""

import csv
import io
import os
import shlex
import sys

from .checkpoints import checkpoint_path, refused_checkpoints
from .checks import case_rows, not_rechecked, unreadable_certificate
from .common import CATEGORIES, CSV_HEADER, DEFICIENT, FAILED, PROG, PROVED, STOPPED_DEPENDENT, SweepError, TEXT_MARKS, UNRESOLVED, category
from .folder import read_record, write_atomically
from .plot import draw_nullity, draw_verdicts
from .slurm import cases_text, split_unfinished


def markdown_table(rows):
    lines = ["| " + " | ".join(CSV_HEADER) + " |",
             "|" + "|".join("---:" if k not in ("verdict", "stop_reason", "raw_matrix_fnv1a64",
                                                   "echelon_fnv1a64") else "---"
                            for k in CSV_HEADER) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(row[k] for k in CSV_HEADER) + " |")
    return "\n".join(lines) + "\n"


def ranges_text(values):
    """Sorted whole numbers as comma-separated runs: 1..3, 5, 7..8."""
    runs, start = [], None
    for n, v in enumerate(values):
        if start is None:
            start = v
        if n + 1 == len(values) or values[n + 1] != v + 1:
            runs.append(str(start) if start == v else f"{start}..{v}")
            start = None
    return ", ".join(runs)


def deficiency_by_m(rows):
    """The Markdown section listing, for each m with a case that cannot have full column rank
    (rank deficient, or stopped after a dependent column), up to which t and at which t."""
    by_m = {}
    for row in rows:
        if row["verdict"] == DEFICIENT or category(row) == STOPPED_DEPENDENT:
            by_m.setdefault(int(row["m"]), []).append(int(row["t"]))
    lines = ["", "## Rank deficient cases by m", ""]
    if not by_m:
        return "\n".join(lines + ["No case is rank deficient.", ""])
    lines += ["Rank deficient, or stopped by a limit after a dependent column was found (the "
              "matrix cannot have full column rank mod 5).", "",
              "| m | deficient up to t | deficient t |", "|---:|---:|---|"]
    unsettled = {}
    for m in sorted(by_m):
        ts = sorted(by_m[m])
        unsettled[m] = unsettled_above(rows, m, ts[-1])
        bound = f"≥ {ts[-1]}" if unsettled[m] else str(ts[-1])
        lines.append(f"| {m} | {bound} | {ranges_text(ts)} |")
    return "\n".join(lines + lower_bound_lines(unsettled)) + "\n"


def unsettled_above(rows, m, top):
    """The cases of m above its largest deficient t = top, up to the first one proved, that
    have no verdict (stopped by a limit before any dependent column, or failed): while there
    are any, top is only a lower bound of the boundary. A t the sweep does not hold ends the
    search (the table speaks of the sweep's cases)."""
    by_t = {int(r["t"]): r for r in rows if int(r["m"]) == m}
    found = []
    for t in range(top + 1, 3 * m + 1):
        row = by_t.get(t)
        if row is None or row["verdict"] == PROVED:
            break
        found.append((t, "stopped by a limit" if row["verdict"] == UNRESOLVED else "failed"))
    return found


def lower_bound_lines(unsettled):
    """The note under the deficiency table naming, for each lower bound, the cases that would
    settle it."""
    lines = []
    for m, found in sorted(unsettled.items()):
        if not found:
            continue
        kinds = {}
        for t, kind in found:
            kinds.setdefault(kind, []).append(t)
        lines.append(f"- m = {m}: " + "; ".join(
            f"t = {ranges_text(ts)} {kind}" for kind, ts in kinds.items()))
    if not lines:
        return []
    return ["", "≥: a lower bound. The cases above it have no verdict yet; running them "
            "(with larger limits, or again) settles the boundary:", ""] + lines


def text_grid(rows):
    """The verdict map as plain text: one line per t (highest first), one column per m, each
    case drawn by its category's mark, the legend below."""
    legend = "  ".join(f"{mark} {name}" for mark, (name, _) in zip(TEXT_MARKS, CATEGORIES))
    marks = {(int(r["m"]), int(r["t"])): TEXT_MARKS[category(r)] for r in rows}
    if not marks:
        return legend + "\n"
    ms = range(min(m for m, _ in marks), max(m for m, _ in marks) + 1)
    t_low, t_high = min(t for _, t in marks), max(t for _, t in marks)
    width = len(str(t_high))
    lines = ["t"]
    for t in range(t_high, t_low - 1, -1):
        label = str(t) if t in (t_low, t_high) or t % 5 == 0 else ""
        cells = "".join(" " + marks.get((m, t), " ") for m in ms)
        lines.append((f"{label:>{width}} |" + cells).rstrip())
    lines.append(" " * width + " +" + "--" * len(ms))
    if ms[-1] >= 10:
        lines.append(" " * (width + 2) + "".join(" " + (str(m // 10) if m >= 10 else " ")
                                                 for m in ms))
    lines.append(" " * (width + 2) + "".join(" " + str(m % 10) for m in ms) + "  m")
    lines.append(legend)
    return "\n".join(lines) + "\n"


def summarize(out, cases, plot, checks, show_grid=False):
    rows = case_rows(out, sorted(cases), checks)
    buffer = io.StringIO()
    writer = csv.DictWriter(buffer, fieldnames=CSV_HEADER, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    write_atomically(os.path.join(out, "summary.csv"), buffer.getvalue())
    write_atomically(os.path.join(out, "summary.md"), markdown_table(rows) + deficiency_by_m(rows))
    write_atomically(os.path.join(out, "verdicts.txt"), text_grid(rows))
    if show_grid:
        print(text_grid(rows), end="")
    if plot:
        draw_verdicts(out, rows)
        draw_nullity(out, rows)
    counts = [0] * len(CATEGORIES)
    for row in rows:
        counts[category(row)] += 1
    print(f"{PROG}: {len(rows)} cases: " +
          ", ".join(f"{n} {name}" for n, (name, _) in zip(counts, CATEGORIES)) +
          f"; summary in {os.path.join(out, 'summary.csv')}")
    print_rerun_hint(out, rows)
    refused = refused_checkpoints(out, sorted(cases))
    if refused:
        print(f"{PROG}: {len(refused)} case(s) started again from column 1, their checkpoints "
              "refused (" + "; ".join(f"{m} {t}: {line}" for m, t, line in refused[:10]) +
              ("; ..." if len(refused) > 10 else "") + ")")
    unchecked = not_rechecked(out, sorted(cases))
    if unchecked:
        print(f"{PROG}: {len(unchecked)} certificate(s) not re-checked (time) "
              f"({cases_text(unchecked)}): the run again of --verify ran out of the time limit "
              "the certificate records; they count by their verdicts, and --verify tries them "
              "again (on a quieter machine)")
    failed = [(int(r["m"]), int(r["t"])) for r in rows if r["verdict"] == FAILED]
    unreadable = [why for why in (unreadable_certificate(out, m, t) for m, t in failed) if why]
    for why in unreadable[:10]:
        print(f"{PROG}: {why}: not read (the case counts as failed)", file=sys.stderr)
    if len(unreadable) > 10:
        print(f"{PROG}: ... and {len(unreadable) - 10} more certificate(s) not read",
              file=sys.stderr)
    record = read_record(out) or {}
    pending, running, not_run, failed = split_unfinished(out, cases, failed,
                                                         bool(record.get("slurm")))
    parts = []
    for name, group in (("not started (pending)", pending), ("running", running)):
        if group:
            parts.append(f"{len(group)} case(s) {name} ({cases_text(group)})")
    if not_run:
        parts.append(f"{len(not_run)} case(s) not run ({cases_text(not_run)}): their jobs "
                     "ended before they wrote a status, and nothing runs them now; rerun the "
                     "same command")
    if failed:
        parts.append(f"{len(failed)} case(s) failed ({cases_text(failed)}); "
                     f"{failure_hints(out, failed)}; run the same command again to retry them")
    elif (pending or running) and not not_run:
        parts.append("summarize again once they have run")
    if parts:
        raise SweepError("; ".join(parts))


def failure_hints(out, failed):
    """Where to look for why the first failed cases failed: their .stderr files, or, for one
    that was never written, what kept it from being written."""
    certificates = os.path.join(out, "certificates")
    files, missing = [], []
    for m, t in failed[:3]:
        path = os.path.join(certificates, f"{m}_{t}.stderr")
        (files if os.path.isfile(path) else missing).append((m, t, path))
    hints = []
    if files:
        hints.append("see " + ", ".join(path for _, _, path in files) +
                     (", ..." if len(failed) > 3 else ""))
    if missing:
        cases = ", ".join(f"{m} {t}" for m, t, _ in missing)
        if not os.path.isdir(certificates):
            why = f"{certificates} could not be made"
        elif not os.access(certificates, os.W_OK | os.X_OK):
            why = f"{certificates} cannot be written"
        else:
            why = "the job ended before its run started"
        hints.append(f"no output was kept for {cases} ({why})")
    return "; ".join(hints)


def print_rerun_hint(out, rows):
    """How to run the cases a limit stopped again under larger limits."""
    stopped = sum(1 for r in rows if r["verdict"] == UNRESOLVED)
    if stopped:
        print(f"{PROG}: {stopped} case(s) stopped on a limit (their NOTE lines in "
              f"certificates/M_T.stderr say which, and the value that goes on); to run them "
              f"again under larger limits: {PROG} --rerun-from {shlex.quote(out)} --out NEW_DIR "
              "--max-pivot-nonzeros N (or --max-seconds, --max-support)" +
              ("; a case with a checkpoint there goes on from it"
               if any(os.path.isfile(checkpoint_path(out, r["m"], r["t"])) for r in rows
                      if r["verdict"] == UNRESOLVED) else ""))
