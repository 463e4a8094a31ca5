"""Which certificates of a sweep folder are trusted: the certificate's own consistency, as
`conirank --verify CERT --no-walk` decides it, its agreement with its file's case and exit
status, and the records of `conirank --verify` re-runs (certificates/M_T.verify)."""

import concurrent.futures
import hashlib
import json
import os
import subprocess
import threading

from .common import CSV_HEADER, FAILED, VERDICT_STATUS, SweepError, certificate_cap
from .folder import UnreadableFile, read_bounded, read_status, write_atomically

# Certificates checked at once: each check is a short conirank process.
CHECK_WORKERS = max(1, min(8, os.cpu_count() or 1))


def digest_of(text):
    return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest()


class CertificateChecks:
    """conirank's checks of a certificate that need no walk (`conirank --verify CERT
    --no-walk`, the certificate text on its standard input), each text checked once. find is
    called for the binary when the first check is due."""

    def __init__(self, find):
        self._find, self._binary = find, None
        self._known = {}  # certificate digest -> consistent
        self._lock = threading.Lock()

    def binary(self):
        with self._lock:
            if self._binary is None:
                self._binary = self._find()
            return self._binary

    def consistent(self, text):
        digest = digest_of(text)
        if digest in self._known:
            return self._known[digest]
        binary = self.binary()
        try:
            result = subprocess.run([binary, "--verify", "/dev/stdin", "--no-walk"],
                                    input=text.encode("utf-8", "surrogateescape"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            raise SweepError(f"cannot check certificates with {binary}: {e.strerror}")
        said = result.stderr.decode("utf-8", "replace").splitlines()
        if result.returncode == 0 and result.stdout.startswith(b"VERIFY "):
            verdict = True
        elif result.returncode == 1 and said and said[-1].startswith("ERROR "):
            verdict = False
        else:
            last = said[-1] if said else f"exit status {result.returncode}"
            raise SweepError(f"{binary} does not check certificates (conirank --verify CERT "
                             f"--no-walk: {last}); give a conirank that does")
        self._known[digest] = verdict
        return verdict


# A --verify record: the certificate's digest and the outcome, then conirank's own lines (the
# VERIFY line, and for a mismatch one shortened VERIFY_FIELD line per differing field).
MAX_VERIFY_RECORD_BYTES = 1 << 20


# The outcomes a --verify record holds: the run again matched, did not match, or was stopped
# by the clock under the time limit the certificate records (not re-checked: neither).
MATCH, MISMATCH, NOT_RECHECKED = "match", "mismatch", "unknown"


def verify_outcome(base, text):
    """What the --verify record beside the certificate says of exactly this certificate text:
    MATCH, MISMATCH or NOT_RECHECKED, or None where there is no record of it."""
    try:
        words = read_bounded(base + ".verify", MAX_VERIFY_RECORD_BYTES).split()
    except (OSError, UnicodeDecodeError, UnreadableFile):
        return None
    if len(words) < 2 or words[0] != digest_of(text):
        return None
    return words[1] if words[1] in (MATCH, NOT_RECHECKED) else MISMATCH


def verification_failed(base, text):
    """True when a --verify record for exactly this certificate text says it did not match."""
    return verify_outcome(base, text) == MISMATCH


def read_certificate(base, m, t):
    """The text of certificates/M_T.json, a regular file of at most the case's largest
    certificate; raises OSError, UnicodeDecodeError or UnreadableFile."""
    return read_bounded(base + ".json", certificate_cap(m, t))


def unreadable_certificate(out, m, t):
    """Why the certificate of (m, t) is not read at all (not a regular file, longer than the
    case's certificates can be), or None."""
    path = os.path.join(out, "certificates", f"{m}_{t}.json")
    try:
        read_bounded(path, certificate_cap(m, t))
    except UnreadableFile as e:
        return f"{path} {e}"
    except (OSError, UnicodeDecodeError):
        pass
    return None


def case_row(out, m, t, checks):
    """One summary row; a case without a trustworthy certificate is FAILED: one that is not
    of its file's case, whose verdict is not the one the recorded exit status gives, that
    conirank finds inconsistent (checks), or that a --verify record says did not match."""
    failed = {key: "" for key in CSV_HEADER}
    failed.update(m=str(m), t=str(t), verdict=FAILED)
    base = os.path.join(out, "certificates", f"{m}_{t}")
    status = read_status(base + ".status")
    if status not in (0, 3, 4):
        return failed
    try:
        text = read_certificate(base, m, t)
        cert = json.loads(text)
        if not isinstance(cert, dict) or cert.get("m") != m or cert.get("t") != t or \
                VERDICT_STATUS.get(cert.get("verdict")) != status:
            return failed
        if not checks.consistent(text) or verification_failed(base, text):
            return failed
        seconds = float(cert["factor_build_seconds"]) + float(cert["elimination_seconds"])
        return {
            "m": str(m), "t": str(t),
            "expected_columns": str(int(cert["expected_columns"])),
            "processed_columns": str(int(cert["processed_columns"])),
            "rank": str(int(cert["rank"])),
            "nullity": str(int(cert["nullity_if_completed"])),
            "verdict": str(cert["verdict"]),
            "stop_reason": str(cert["stop_reason"]),
            "stored_pivot_nonzeros": str(int(cert["stored_pivot_nonzeros"])),
            "seconds": "%.10g" % seconds,
            "raw_matrix_fnv1a64": str(cert["raw_matrix_fnv1a64"]),
            "echelon_fnv1a64": str(cert["echelon_fnv1a64"]),
        }
    except (OSError, ValueError, KeyError, TypeError, UnreadableFile):
        return failed


def case_rows(out, cases, checks):
    """The rows of the cases in the order given, their certificates checked side by side."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=CHECK_WORKERS) as pool:
        return list(pool.map(lambda case: case_row(out, case[0], case[1], checks), cases))


def verify_certificates(out, cases, checks, jobs, threads=None):
    """Runs conirank --verify (the binary of checks) on every certificate that the summary
    would trust and records the outcome beside it (certificates/m_t.verify: the certificate's
    SHA-256 and "match", "mismatch" or "unknown"), so that a certificate that does not match is
    FAILED until it is run again. The run again keeps every limit the certificate records, its
    time limit too: one the clock stops (VERIFY ... match=unknown, status 4, on a busy machine)
    is "unknown", not re-checked (time), neither a mismatch nor a failure, and is tried again
    by the next --verify. A run stopped by the clock in the first place cannot be re-checked
    and is left as it is."""
    todo = []
    for m, t in cases:
        base = os.path.join(out, "certificates", f"{m}_{t}")
        row = case_row(out, m, t, checks)
        if row["verdict"] == FAILED or row["stop_reason"] == "wall_time_limit":
            continue
        try:
            text = read_certificate(base, m, t)
        except (OSError, UnicodeDecodeError, UnreadableFile):
            continue  # gone since the row was made: the summary finds it FAILED
        if verify_outcome(base, text) in (MATCH, MISMATCH):
            continue  # this very certificate was checked before
        todo.append((m, t, base, digest_of(text)))

    binary = checks.binary() if todo else None

    def check_one(item):
        m, t, base, digest = item
        thread_words = [] if threads is None else ["--threads", str(threads)]
        result = subprocess.run([binary, "--verify", base + ".json"] + thread_words,
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                errors="replace")
        if result.returncode == 0:
            outcome = MATCH
        elif result.returncode == 4 and any(line.startswith("VERIFY ") and
                                            " match=unknown" in line
                                            for line in result.stdout.splitlines()):
            outcome = NOT_RECHECKED
        else:
            outcome = MISMATCH
        write_atomically(base + ".verify", f"{digest} {outcome}\n" + result.stdout +
                         "".join(line + "\n" for line in result.stderr.splitlines()
                                 if not line.startswith("PROGRESS ")))
        return m, t, outcome

    workers = int(jobs) if jobs else (os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        for n, (m, t, outcome) in enumerate(pool.map(check_one, todo), 1):
            said = "not re-checked (time)" if outcome == NOT_RECHECKED else outcome
            print(f"verified m={m} t={t} {said} ({n} of {len(todo)})", flush=True)


def not_rechecked(out, cases):
    """The cases whose certificate's --verify record says its run again was stopped by the
    clock (the certificate read only where its record says so)."""
    found = []
    for m, t in cases:
        base = os.path.join(out, "certificates", f"{m}_{t}")
        try:
            words = read_bounded(base + ".verify", MAX_VERIFY_RECORD_BYTES).split()[:2]
            if words[1:] != [NOT_RECHECKED]:
                continue
            text = read_certificate(base, m, t)
        except (OSError, UnicodeDecodeError, UnreadableFile):
            continue
        if verify_outcome(base, text) == NOT_RECHECKED:
            found.append((m, t))
    return found
