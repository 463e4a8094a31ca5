"""The sweep folder: its record of the cases and the job command (sweep.json, cases.txt), its
lock, the exit status files of the runs, and files written whole or not at all."""

import fcntl
import json
import os
import re
import sys
import tempfile

from .common import CASES, JOBLOG, LOCK, PROG, RECORD, SweepError


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=folder)
    try:
        # mkstemp creates the file 0600; give it the mode a plain create gives (that of the
        # certificates).
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def prepare_folder(out):
    try:
        os.makedirs(os.path.join(out, "certificates"), exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create output folder {out}: {e.strerror}")


def lock_folder(out):
    """Holds an exclusive lock on the folder, so that two sweeps never write the same files at
    once. The descriptor is handed down to GNU parallel and through it to every job, so the
    lock lasts while any of them runs, even when this process is killed."""
    try:
        fd = os.open(os.path.join(out, LOCK), os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.set_inheritable(fd, True)
    except BlockingIOError:
        raise SweepError(f"another conirank-sweep is running in {out}")
    except OSError as e:
        raise SweepError(f"cannot lock {out}: {e.strerror}")
    return fd


def read_record(out):
    path = os.path.join(out, RECORD)
    if not os.path.exists(path):
        return None
    try:
        with open(path, "r", encoding="utf-8") as f:
            record = json.load(f)
        record["cases"] = [tuple(c) for c in record["cases"]]
        record["command"]
        return record
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise SweepError(f"{path} is unreadable ({e}); choose another --out")


def record_sweep(out, cases, command):
    """Stores the case list and the job command, or checks them against the stored ones, and
    returns the folder's case list. GNU parallel resumes by job sequence number, so a resumed
    sweep must have the same command, and the cases it had keep their places: new cases
    (under the same limits and binary) extend the list at its end."""
    record = read_record(out)
    if record is None:
        if os.path.exists(os.path.join(out, JOBLOG)):
            raise SweepError(f"{out} holds a job log but no {RECORD}; choose another --out")
        write_atomically(os.path.join(out, CASES), "".join(f"{m} {t}\n" for m, t in cases))
        write_atomically(os.path.join(out, RECORD),
                         json.dumps({"cases": cases, "command": command}, indent=1) + "\n")
        return cases
    if record["command"] != command and not any_verdict(out, record["cases"]):
        # Nothing was decided under the old command (every case failed, a binary missing on
        # the hosts, say): the folder starts again under the new one.
        write_atomically(os.path.join(out, RECORD),
                         json.dumps({"cases": record["cases"], "command": command},
                                    indent=1) + "\n")
        if os.path.exists(os.path.join(out, JOBLOG)):
            os.replace(os.path.join(out, JOBLOG), os.path.join(out, JOBLOG + ".before"))
        print(f"{PROG}: no case in {out} has a verdict: the sweep there runs again with the "
              "new arguments", file=sys.stderr)
        record["command"] = command
    if record["command"] != command:
        raise SweepError(f"{out} holds another sweep (other limits or conirank binary); "
                         "resume it with the same arguments or choose another --out")
    known = set(record["cases"])
    added = [c for c in cases if c not in known]
    if not added:
        return record["cases"]
    extended = record["cases"] + added
    write_atomically(os.path.join(out, CASES), "".join(f"{m} {t}\n" for m, t in extended))
    write_atomically(os.path.join(out, RECORD),
                     json.dumps({"cases": extended, "command": command}, indent=1) + "\n")
    print(f"{PROG}: {len(added)} case(s) added to the sweep in {out} "
          f"({len(extended)} in all)", file=sys.stderr)
    return extended


def any_verdict(out, cases):
    """True when some case's run ended with a verdict status and left its certificate."""
    for m, t in cases:
        base = os.path.join(out, "certificates", f"{m}_{t}")
        if read_status(base + ".status") in (0, 3, 4) and os.path.isfile(base + ".json"):
            return True
    return False


def read_status(path):
    """The exit status a job recorded in path, or None."""
    try:
        with open(path, "r", encoding="ascii") as f:
            text = f.read().strip()
        return int(text) if re.fullmatch(r"\d+", text) else None
    except (OSError, UnicodeDecodeError):
        return None
