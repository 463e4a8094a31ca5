"""The long cases of a sweep and their checkpoints: which cases keep one (the expected seconds of
their walk), how often they write it, how long before a Slurm time limit they are asked to, the
checkpoints a --rerun-from continues from, and the cases whose checkpoint was refused."""

import math
import os
import shutil

from .folder import UnreadableFile, read_bounded
from .footprint import PivotBound

# Seconds of walk per stored pivot entry on one walk thread, the whole process: the atlas's
# one-thread runs of m = 21..30 took 0.8e-7 to 1.9e-7.
SECONDS_PER_ENTRY = 1.5e-7


# The speed-up of several walk threads counted at most: the atlas's runs on 6 and on 13 threads
# took about a quarter of the one-thread time per entry. conirank's own default (--threads 0)
# counts as that many.
MOST_SPEEDUP = 4


# A case whose walk is expected to take longer than this keeps a checkpoint: conirank's own
# interval between two checkpoints, so that a shorter case would write one only at a signal or
# a stop.
LONG_SECONDS = 600.0


# The size of a checkpoint, bytes per stored pivot entry: its windows take 0.58 and each pivot
# 32 bytes more; the pivot store's own 0.8 bounds both.
CHECKPOINT_BYTES_PER_ENTRY = 0.8


# The rate a checkpoint is written and then read back at, bytes a second: a shared disk of a
# cluster, not a local one.
DISK_BYTES_PER_SECOND = 200e6


# The interval between two checkpoints is at least this many times the time one takes to write
# and check, so that writing them costs at most about 3 % of the walk; and at least conirank's
# own interval.
EVERY_TIMES_WRITE = 30


DEFAULT_EVERY_SECONDS = 600


# Slurm sends the signal before the time limit up to a minute early or late (it looks at its
# jobs about every 30 s); the rest of the lead covers the column in flight and the write.
SIGNAL_MARGIN_SECONDS = 120


def walk_threads(threads):
    threads = int(threads) if threads is not None else 0
    return MOST_SPEEDUP if threads <= 0 else min(threads, MOST_SPEEDUP)


def expected_entries(m, t, limits, bound):
    """The pivot entries the walk of (m, t) is expected to store under the limits: what the case
    can store (bound: footprint.PivotBound), or the guard where that is fewer."""
    entries = bound(m, t)
    guard = limits.get("max_pivot_nonzeros")
    return min(entries, int(guard)) if guard is not None else entries


def expected_seconds(m, t, limits, threads, bound):
    """The seconds the run of (m, t) is expected to take under the limits (its --max-seconds at
    most) on the given walk threads."""
    seconds = expected_entries(m, t, limits, bound) * SECONDS_PER_ENTRY / walk_threads(threads)
    budget = limits.get("max_seconds")
    if budget is not None and float(budget) > 0:
        seconds = min(seconds, float(budget))
    return seconds


def write_seconds(entries):
    """The seconds a checkpoint of a store of this many entries takes to write and read back."""
    return 2 * entries * CHECKPOINT_BYTES_PER_ENTRY / DISK_BYTES_PER_SECOND


def every_seconds(m, t, limits, bound):
    """The --checkpoint-every of the case: EVERY_TIMES_WRITE writes, at least conirank's own."""
    return max(DEFAULT_EVERY_SECONDS,
               math.ceil(EVERY_TIMES_WRITE * write_seconds(expected_entries(m, t, limits, bound))))


def long_cases(cases, limits, threads, long_seconds=None, bound=None):
    """case -> its --checkpoint-every, for each case expected to take longer than long_seconds
    (LONG_SECONDS when None; 0: every case)."""
    threshold = LONG_SECONDS if long_seconds is None else float(long_seconds)
    bound = bound or PivotBound()
    return {(m, t): every_seconds(m, t, limits, bound) for m, t in cases
            if expected_seconds(m, t, limits, threads, bound) > threshold or threshold == 0}


def signal_lead(cases, limits, bound=None):
    """The seconds before the time limit at which a Slurm task of these cases is asked to
    write its checkpoint and end: the margin and twice the write of the largest one."""
    bound = bound or PivotBound()
    largest = max(expected_entries(m, t, limits, bound) for m, t in cases)
    return SIGNAL_MARGIN_SECONDS + math.ceil(2 * write_seconds(largest))


def checkpoint_path(out, m, t):
    return os.path.join(out, "certificates", f"{m}_{t}.checkpoint")


def link_checkpoints(source, out, cases):
    """Gives each case of a --rerun-from its checkpoint in source (a hard link, else a copy)
    where the new folder holds none yet; returns the cases that got one. conirank replaces a
    checkpoint by renaming a new file over it, so the source's stays as it was."""
    linked = []
    for m, t in cases:
        there, here = checkpoint_path(source, m, t), checkpoint_path(out, m, t)
        if not os.path.isfile(there) or os.path.lexists(here):
            continue
        try:
            os.link(there, here)
        except OSError:
            try:
                shutil.copyfile(there, here + ".partial")
                os.replace(here + ".partial", here)
            except OSError:
                try:
                    os.unlink(here + ".partial")
                except OSError:
                    pass
                continue
        linked.append((m, t))
    return linked


MAX_REFUSAL_BYTES = 64 << 10


def refused_checkpoints(out, cases):
    """(m, t, the ERROR line) of each case whose last run found its checkpoint refused and
    started again from column 1 (certificates/M_T.refused, written by the job)."""
    found = []
    for m, t in cases:
        try:
            text = read_bounded(os.path.join(out, "certificates", f"{m}_{t}.refused"),
                                MAX_REFUSAL_BYTES)
        except (OSError, UnicodeDecodeError, UnreadableFile):
            continue
        lines = [line for line in text.splitlines() if line.strip()]
        found.append((m, t, lines[0] if lines else "ERROR checkpoint refused"))
    return found
