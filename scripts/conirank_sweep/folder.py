"""The sweep folder: its record of the cases and the job command (sweep.json, cases.txt), its
lock, the exit status files of the runs, and files written whole or not at all."""

import errno
import fcntl
import json
import os
import re
import stat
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


def lock_source(source):
    """The lock of a folder another sweep reads from (--rerun-from), or None where the folder
    cannot be locked (read-only, and no sweep ever locked it). A sweep running there holds it:
    its cases are not settled yet."""
    path = os.path.join(source, LOCK)
    try:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        except OSError as e:
            if e.errno not in (errno.EACCES, errno.EROFS, errno.EPERM):
                raise
            if not os.path.exists(path):
                return None
            fd = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BaseException:
            os.close(fd)
            raise
    except BlockingIOError:
        raise SweepError(f"--rerun-from {source}: a conirank-sweep is still running there; "
                         "rerun from it once it has finished")
    except OSError as e:
        raise SweepError(f"cannot lock {source}: {e.strerror}")
    return fd


class UnreadableFile(Exception):
    """A file of a sweep folder that is not read: not a regular file, or longer than the
    file it stands for can be. str() says which, in words that follow the path."""


def read_bounded(path, cap, encoding="utf-8"):
    """The text of the regular file at path (a symbolic link to one is followed), read no
    further than cap bytes. Raises OSError where it cannot be opened or read, and
    UnreadableFile for anything else (a FIFO, a device, a file longer than cap), so that no
    such file hangs the sweep or fills its memory. Opened without blocking, so that a FIFO
    with no writer is refused at once."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | getattr(os, "O_NOCTTY", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = ("a FIFO" if stat.S_ISFIFO(st.st_mode) else
                    "a folder" if stat.S_ISDIR(st.st_mode) else
                    "a device" if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode) else
                    "a socket" if stat.S_ISSOCK(st.st_mode) else "not a file")
            raise UnreadableFile(f"is {kind}, not a regular file")
        if st.st_size > cap:
            raise UnreadableFile(f"holds {st.st_size} bytes, more than the {cap} it can")
        chunks, size = [], 0
        while size <= cap:
            chunk = os.read(fd, min(1 << 20, cap + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        if size > cap:
            raise UnreadableFile(f"holds more than the {cap} bytes it can")
    finally:
        os.close(fd)
    return b"".join(chunks).decode(encoding)


# The largest sweep record: every usable case (3384 of them) with the longest job command.
MAX_RECORD_BYTES = 4 << 20


def read_record(out):
    path = os.path.join(out, RECORD)
    if not os.path.lexists(path):
        return None
    try:
        record = json.loads(read_bounded(path, MAX_RECORD_BYTES))
        record["cases"] = [tuple(c) for c in record["cases"]]
        record["command"]
        return record
    except UnreadableFile as e:
        raise SweepError(f"{path} {e}; choose another --out")
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise SweepError(f"{path} is unreadable ({e}); choose another --out")


def write_record(out, record):
    """Stores the record (its cases, its command and what else it keeps, such as whether a
    Slurm script was written for the folder)."""
    record = dict(record, cases=[list(c) for c in record["cases"]])
    write_atomically(os.path.join(out, RECORD), json.dumps(record, indent=1) + "\n")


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
        write_record(out, dict(record, command=command))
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
    write_record(out, dict(record, cases=extended))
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


def mark_slurm(out):
    """Records that a Slurm script was written for the folder: its cases without a status may
    then be tasks still pending in the queue."""
    record = read_record(out)
    if not record.get("slurm"):
        write_record(out, dict(record, slurm=True))


def read_status(path):
    """The exit status a job recorded in path, or None."""
    try:
        text = read_bounded(path, 64, "ascii").strip()
        return int(text) if re.fullmatch(r"\d+", text) else None
    except (OSError, UnicodeDecodeError, UnreadableFile):
        return None
