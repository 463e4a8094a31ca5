"""The pivot entries a case can store, for the memory a Slurm task asks for: the atlas's count
where it holds the case (or a case of the same m at a smaller t), else a fit over m of the
largest case of each m."""

import csv
import io
import math
import os

from .common import DEFICIENT, PROVED
from .folder import UnreadableFile, read_bounded

# The atlas of verdicts (results/atlas.csv in the source tree, copied beside the package in the
# build and install trees).
HERE = os.path.dirname(os.path.abspath(__file__))
ATLAS_PATHS = (os.path.join(HERE, "atlas.csv"),
               os.path.join(HERE, "..", "..", "results", "atlas.csv"))


MAX_ATLAS_BYTES = 16 << 20


# Where no atlas is found: the largest case of the largest m it holds in full, (24, 1), and the
# growth of the largest case of each m from m = 20 to 24, about m^7.12.
FALLBACK_ANCHOR = (24, 1763728257)


FALLBACK_EXPONENT = 7.12


# The fit is an estimate: room above it for a case it was not measured on.
FIT_MARGIN = 1.1


def read_atlas(paths=ATLAS_PATHS):
    """(m, t) -> stored pivot entries of every completed walk of the first readable atlas, or
    an empty dict."""
    for path in paths:
        try:
            text = read_bounded(path, MAX_ATLAS_BYTES)
        except (OSError, UnicodeDecodeError, UnreadableFile):
            continue
        entries = {}
        try:
            for row in csv.DictReader(io.StringIO(text)):
                if row["verdict"] in (PROVED, DEFICIENT) and row["stop_reason"] == "":
                    entries[(int(row["m"]), int(row["t"]))] = int(row["stored_pivot_nonzeros"])
        except (KeyError, ValueError, TypeError, csv.Error):
            continue
        if entries:
            return entries
    return {}


class PivotBound:
    """The most pivot entries a case can store. The atlas's counts fall as t grows for every m
    it holds (a larger t has fewer columns and rows), so a case at t is bounded by the count of
    its m at the largest t' <= t the atlas holds. A case of an m the atlas does not hold down
    to such a t is bounded by a fit: the count at the largest m whose t = 1 the atlas holds,
    M, grown as m^a with a from M and the m four below (the largest case of each m, t = 1),
    times the share of M's own t = 1 count that M keeps at the t of the same proportion to m
    (rounded down: the larger share), with FIT_MARGIN to spare; never below what the atlas
    holds for the m."""

    def __init__(self, atlas=None):
        self.atlas = read_atlas() if atlas is None else atlas
        firsts = {m: n for (m, t), n in self.atlas.items() if t == 1}
        self.anchor, self.exponent = FALLBACK_ANCHOR, FALLBACK_EXPONENT
        if firsts:
            top = max(firsts)
            self.anchor = (top, firsts[top])
            low = top - 4
            if low >= 10 and low in firsts and firsts[low] > 0:
                self.exponent = math.log(firsts[top] / firsts[low]) / math.log(top / low)

    def fit(self, m, t):
        top, entries = self.anchor
        share = 1.0
        alike = max(1, t * top // m)
        if (top, alike) in self.atlas and entries > 0:
            share = min(1.0, self.atlas[(top, alike)] / entries)
        return math.ceil(entries * (m / top) ** self.exponent * share * FIT_MARGIN)

    def __call__(self, m, t):
        below = [u for (n, u) in self.atlas if n == m and u <= t]
        if below:
            return self.atlas[(m, max(below))]
        known = [entries for (n, _), entries in self.atlas.items() if n == m]
        return max([self.fit(m, t)] + known)
