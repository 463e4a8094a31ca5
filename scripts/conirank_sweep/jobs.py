"""The job of one case: the conirank binary, the shell code a job runs (its output and exit
status kept beside the certificate) and the walk threads of each case."""

import os
import shlex
import shutil
import sys

from .common import SweepError


def find_conirank(args, remote):
    """The binary path used in the job command: an explicit choice, else the binary beside this
    script, else conirank on PATH. On remote hosts it is looked up on each host's PATH."""
    explicit = args.conirank if args.conirank is not None else os.environ.get("CONIRANK_BINARY")
    if explicit:
        if remote:
            return explicit
        path = explicit if os.sep in explicit else shutil.which(explicit)
        if not path or not os.path.isfile(path) or not os.access(path, os.X_OK):
            raise SweepError(f"conirank binary not found or not executable: {explicit}")
        return os.path.abspath(path)
    if remote:
        return "conirank"
    script = os.path.abspath(sys.argv[0])
    for folder in (os.path.dirname(script), os.path.dirname(os.path.realpath(script))):
        beside = os.path.join(folder, "conirank")
        if os.path.isfile(beside) and os.access(beside, os.X_OK):
            return beside
    found = shutil.which("conirank")
    if found:
        return os.path.abspath(found)
    raise SweepError("cannot find the conirank binary (not beside this script, not on PATH); "
                     "use --conirank PATH or set CONIRANK_BINARY")


def limit_arguments(args):
    out = []
    for option, value in (("--max-seconds", args.max_seconds),
                          ("--max-support", args.max_support),
                          ("--max-pivot-nonzeros", args.max_pivot_nonzeros)):
        if value is not None:
            out += [option, value]
    return out


def job_script(binary, limits, threads=None):
    """POSIX shell code run as `sh -c SCRIPT sh M T` in the output folder (or the same relative
    folder on a remote host). It keeps the run's output and exit status beside the certificate
    and turns the verdict statuses 0, 3 and 4 into success for the scheduler. One line, no '!'
    so that it survives any login shell. threads, when given, is the case's --threads value."""
    thread_words = [] if threads is None else ["--threads", str(threads)]
    run = " ".join([shlex.quote(binary), '--case "$1" "$2"'] +
                   [shlex.quote(word) for word in limits + thread_words])
    return ('b=certificates/"$1"_"$2"; '
            'mkdir -p certificates && rm -f "$b.json" "$b.status" && '
            f'{run} --certificate "$b.json" >"$b.stdout" 2>"$b.stderr"; '
            's=$?; echo "$s" >"$b.status" || s=1; '
            'echo "done m=$1 t=$2 status=$s"; '
            'case "$s" in 0|3|4) exit 0;; esac; exit "$s"')


def job_command(binary, limits, threads=None):
    return "sh -c " + shlex.quote(job_script(binary, limits, threads)) + " sh {1} {2}"


def case_threads(args):
    """The --threads value of each case: as given, else a count whose threads fit this
    machine's processors shared among the jobs that run at once (GNU parallel's default is one
    job per processor): a walk on N >= 2 threads runs two fingerprint threads beside them, so a
    share of s processors takes s - 2 walk threads from 4 on, else 1 (the walk on one thread,
    with its one fingerprint thread from 2 processors on)."""
    if args.threads is not None:
        return int(args.threads)
    processors = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") \
        else (os.cpu_count() or 1)
    jobs = int(args.jobs) if args.jobs is not None else processors
    share = max(1, processors // jobs)
    return share - 2 if share >= 4 else 1
