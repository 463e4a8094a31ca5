"""The cases of a sweep: from ranges of m and t, from a file of cases, or the unsettled cases
of an earlier sweep."""

import os
import re

from .checks import case_row
from .common import ENUMERATION_ERROR, FAILED, MAX_M, RECORD, UNRESOLVED
from .folder import lock_source, read_record


def parse_range(text, name):
    """'A..B' (or a single 'A') with 1 <= A <= B."""
    match = re.fullmatch(r"\s*(\d+)\s*(?:\.\.\s*(\d+)\s*)?", text)
    if not match:
        raise ValueError(f"{name} must be A..B or A with whole numbers, got {text!r}")
    low = int(match.group(1))
    high = int(match.group(2)) if match.group(2) is not None else low
    if low < 1 or high < low:
        raise ValueError(f"{name} must satisfy 1 <= A <= B, got {text!r}")
    return low, high


def check_usable_m(m, where):
    if m > MAX_M:
        raise ValueError(f"{where}m={m} is beyond the usable cases (m <= {MAX_M}: the row key "
                         "holds floor(m/3) <= 15); conirank fails on it at once")


def cases_from_ranges(m_text, t_text):
    m_low, m_high = parse_range(m_text, "--m")
    check_usable_m(m_high, "--m: ")
    cases = []
    if t_text.strip() == "all":
        for m in range(m_low, m_high + 1):
            cases.extend((m, t) for t in range(1, 3 * m + 1))
    else:
        t_low, t_high = parse_range(t_text, "--t")
        # The plane holds only t <= 3m: the t range is clipped to it for each m.
        for m in range(m_low, m_high + 1):
            cases.extend((m, t) for t in range(t_low, min(t_high, 3 * m) + 1))
        if not cases:
            raise ValueError(f"no case with 1 <= t <= 3m in --m {m_text} --t {t_text}")
    return cases


# Every usable case listed once with a comment of its own fits in well under this; a longer
# file (or an endless one: /dev/zero, a pipe) is not a list of cases and is not read further.
MAX_CASES_BYTES = 1 << 20


MAX_CASE_LINE = 256


def cases_from_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_CASES_BYTES + 1)
    except OSError as e:
        raise ValueError(f"cannot read cases file {path}: {e}")
    if len(data) > MAX_CASES_BYTES:
        raise ValueError(f"cases file {path} is longer than {MAX_CASES_BYTES} bytes: not a "
                         "list of cases")
    try:
        lines = data.decode("utf-8").splitlines()
    except UnicodeDecodeError as e:
        raise ValueError(f"cannot read cases file {path}: {e}")
    cases = []
    seen = {}
    for number, line in enumerate(lines, 1):
        if len(line) > MAX_CASE_LINE:
            raise ValueError(f"{path}:{number}: a line of {len(line)} characters: not a case "
                             f"(it starts {line[:40]!r})")
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        match = re.fullmatch(r"(\d+)\s+(\d+)", text)
        if not match:
            raise ValueError(f"{path}:{number}: expected two whole numbers 'm t', got {line!r}")
        m, t = int(match.group(1)), int(match.group(2))
        if m < 1 or t < 1 or t > 3 * m:
            raise ValueError(f"{path}:{number}: invalid case m={m} t={t} (need m >= 1 and "
                             "1 <= t <= 3m)")
        check_usable_m(m, f"{path}:{number}: ")
        if (m, t) in seen:
            raise ValueError(f"{path}:{number}: case m={m} t={t} repeats line {seen[(m, t)]}")
        seen[(m, t)] = number
        cases.append((m, t))
    if not cases:
        raise ValueError(f"{path}: no case listed")
    return sorted(cases)


def cases_to_rerun(source, out, checks):
    """The cases of the sweep in source that have no final verdict: stopped by a limit or
    failed (or never run). They go into a new folder, which records the limits its
    certificates are computed under, as every sweep folder does. The cases are read under the
    source folder's lock: a sweep still running there is refused (SweepError)."""
    record = read_record(source)
    if record is None:
        raise ValueError(f"--rerun-from {source}: no sweep there ({RECORD} missing)")
    if os.path.realpath(source) == os.path.realpath(out):
        raise ValueError(f"--rerun-from {source}: give a new --out for the cases run again "
                         "(a folder keeps the limits of its sweep)")
    # A sweep still running in source holds its lock: its cases are not settled yet, and one
    # it runs now would run twice at once.
    lock = lock_source(source)
    try:
        cases = [(m, t) for m, t in record["cases"]
                 if case_row(source, m, t, checks)["verdict"] in (UNRESOLVED, FAILED,
                                                                  ENUMERATION_ERROR)]
    finally:
        if lock is not None:
            os.close(lock)
    if not cases:
        raise ValueError(f"--rerun-from {source}: no case there stopped on a limit or failed")
    return sorted(cases)
