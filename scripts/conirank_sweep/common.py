"""What the parts of conirank-sweep share: the verdicts and their classes, the summary's
columns, the names of the files in a sweep folder, and the failure reported as one line."""




PROG = "conirank-sweep"


CSV_HEADER = [
    "m", "t", "expected_columns", "processed_columns", "rank", "nullity", "verdict",
    "stop_reason", "stored_pivot_nonzeros", "seconds", "raw_matrix_fnv1a64", "echelon_fnv1a64",
]


PROVED = "PROVED_FULL_COLUMN_RANK_MOD_5"


DEFICIENT = "NOT_PROVED_RANK_DEFICIENT_MOD_5"


UNRESOLVED = "UNRESOLVED_RESOURCE_LIMIT"


ENUMERATION_ERROR = "INTERNAL_ENUMERATION_ERROR"


FAILED = "FAILED"


# The exit status conirank gives each verdict; a certificate whose verdict disagrees with the
# recorded status is not trusted.
VERDICT_STATUS = {PROVED: 0, DEFICIENT: 3, ENUMERATION_ERROR: 3, UNRESOLVED: 4}


# Picture categories: (legend text, colour). INTERNAL_ENUMERATION_ERROR is drawn as failed: it
# means the run is not a valid verdict about the case. The colours are from the Okabe-Ito
# palette (blue, orange, vermillion) and greys, which readers with any common colour vision
# deficiency tell apart.
CATEGORIES = [
    ("proved", "#0072b2"),
    ("rank deficient", "#e69f00"),
    ("stopped by a limit", "#b0b0b0"),
    ("failed", "#404040"),
    ("stopped, dependency found", "#d55e00"),
]


# The mark of each category in the text map, in the order of CATEGORIES.
TEXT_MARKS = "#-?X~"


CATEGORY_OF_VERDICT = {PROVED: 0, DEFICIENT: 1, UNRESOLVED: 2}


STOPPED_DEPENDENT = 4


# The largest usable m: the row key's 4-bit block field holds floor(m/3) <= 15.
MAX_M = 47


MAX_U64 = 2**64 - 1


RECORD = "sweep.json"


CASES = "cases.txt"


JOBLOG = "joblog"


LOCK = ".sweep.lock"


def expected_columns(m, t):
    """The columns of the case (m, t): for each layer i = 0..floor(m/3), m + 1 - 3i times the
    monomials of degree 3(m - 2i) - t in three variables."""
    total = 0
    for i in range(m // 3 + 1):
        degree = 3 * (m - 2 * i) - t
        if degree >= 0:
            total += (m + 1 - 3 * i) * (degree + 1) * (degree + 2) // 2
    return total


def certificate_cap(m, t):
    """The most bytes a certificate of the case (m, t) can take, the bound conirank --verify
    reads a certificate under, here for the case itself: its fixed text, and for each column
    (the most pivots the case can have) a key of at most 20 digits with its separator and the
    indentation a reformatting may add."""
    return (64 << 10) + 32 * expected_columns(m, t)


class SweepError(Exception):
    """A failure reported to the user as one line and exit status 1."""


def dependency_found(row):
    """A run stopped by a limit after some column was found dependent: every column it
    processed gave a pivot except the dependent ones and, for the support limit and the
    pivot guard, the stopping column, whose reduction did not finish."""
    if row["verdict"] != UNRESOLVED:
        return False
    unfinished = 0 if row["stop_reason"] == "wall_time_limit" else 1
    return int(row["rank"]) + unfinished < int(row["processed_columns"])


def category(row):
    if dependency_found(row):
        return STOPPED_DEPENDENT
    return CATEGORY_OF_VERDICT.get(row["verdict"], 3)
