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


def plain_job_script(binary, limits, threads=None):
    """The job of a sweep without long cases (job_script)."""
    thread_words = [] if threads is None else ["--threads", str(threads)]
    run = " ".join([shlex.quote(binary), '--case "$1" "$2"'] +
                   [shlex.quote(word) for word in limits + thread_words])
    return ('b=certificates/"$1"_"$2"; '
            'mkdir -p certificates && rm -f "$b.json" "$b.status" && '
            f'{run} --certificate "$b.json" >"$b.stdout" 2>"$b.stderr"; '
            's=$?; echo "$s" >"$b.status" || s=1; '
            'echo "done m=$1 t=$2 status=$s"; '
            'case "$s" in 0|3|4) exit 0;; esac; exit "$s"')


def job_command(binary, limits, threads=None, long=None):
    return "sh -c " + shlex.quote(job_script(binary, limits, threads, long)) + " sh {1} {2}"


REFUSED = "^ERROR checkpoint refused: "


def long_case_patterns(long):
    """The shell case patterns that give each long case its --checkpoint-every: one pattern
    per interval, its cases M_T joined by |."""
    by_every = {}
    for (m, t), every in sorted(long.items()):
        by_every.setdefault(every, []).append(f"{m}_{t}")
    return " ".join(f"{'|'.join(names)}) e={every};;" for every, names in
                    sorted(by_every.items()))


def job_script(binary, limits, threads=None, long=None, slurm=False):
    """POSIX shell code run as `sh -c SCRIPT sh M T` in the output folder (or the same relative
    folder on a remote host). It keeps the run's output and exit status beside the certificate
    and turns the verdict statuses 0, 3 and 4 into success for the scheduler. One line, no '!'
    so that it survives any login shell. threads, when given, is the case's --threads value.

    long: {(m, t): --checkpoint-every} of the cases that keep a checkpoint,
    certificates/M_T.checkpoint, and continue from it when it is there (--resume). A refused
    checkpoint (its ERROR line kept in certificates/M_T.refused) starts the case from column 1
    again; a case that ends with a verdict of its whole walk drops its checkpoint, one stopped
    by a limit keeps it for --rerun-from. slurm: the run is a Slurm task whose batch shell gets
    SIGUSR1 before the time limit; it asks conirank for a checkpoint and the end (SIGTERM), and
    once that is written requeues the task, which then goes on from it."""
    if not long:
        return plain_job_script(binary, limits, threads)
    thread_words = [] if threads is None else ["--threads", str(threads)]
    run = " ".join([shlex.quote(binary), '--case "$m" "$t"'] +
                   [shlex.quote(word) for word in limits + thread_words])
    if slurm:
        # The run goes to the background so that the shell takes the signals while it waits.
        # The warning (USR1) asks conirank for a checkpoint at its next cut and the end. The
        # TERM of the time limit or a cancel reaches conirank from Slurm itself; the shell only
        # outlives it to keep its status.
        start = (f'w() {{ {run} "$@" --certificate "$b.json" >"$b.stdout" 2>"$b.stderr" & '
                 'p=$!; while :; do wait "$p" 2>/dev/null; s=$?; '
                 'kill -0 "$p" 2>/dev/null || break; done; }; q=0; p=; '
                 """trap 'q=1; [ -n "$e" ] && [ -n "$p" ] && kill -TERM "$p" 2>/dev/null' USR1; """
                 "trap : TERM; ")
    else:
        # An interruption of the sweep signals the shell with conirank: the shell outlives
        # the checkpoint's write to keep the status.
        start = (f'w() {{ {run} "$@" --certificate "$b.json" >"$b.stdout" 2>"$b.stderr"; '
                 's=$?; }; trap : TERM INT HUP; ')
    requeue = ('if [ "$q" = 1 ] && [ "$s" -ge 128 ] && [ "$k" -nt "$b.slurm" ]; then '
               'if scontrol requeue "${SLURM_JOB_ID:-}"; then '
               'echo "requeued m=$m t=$t (its checkpoint kept)"; exit 0; fi; fi; ') \
        if slurm else ""
    return ('m=$1; t=$2; b=certificates/"$m"_"$t"; k="$b.checkpoint"; e=; '
            f'case "$m"_"$t" in {long_case_patterns(long)} esac; {start}'
            'n=; s=1; mkdir -p certificates && rm -f "$b.json" "$b.status" "$b.refused" && '
            'if [ -z "$e" ]; then w; '
            'elif [ -f "$k" ]; then w --checkpoint "$k" --checkpoint-every "$e" --resume "$k"; '
            'n=" (continued from its checkpoint)"; '
            f'if [ "$s" -lt 128 ] && grep -q "{REFUSED}" "$b.stderr"; then '
            f'grep "{REFUSED}" "$b.stderr" >"$b.refused"; '
            'n=" (checkpoint refused: started again from column 1)"; '
            'w --checkpoint "$k" --checkpoint-every "$e"; fi; '
            'else w --checkpoint "$k" --checkpoint-every "$e"; fi; '
            f'{requeue}'
            'if [ -n "$e" ]; then case "$s" in 0|3) rm -f "$k";; esac; fi; '
            'echo "$s" >"$b.status" || s=1; '
            'echo "done m=$m t=$t status=$s$n"; '
            'case "$s" in 0|3|4) exit 0;; esac; exit "$s"')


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
