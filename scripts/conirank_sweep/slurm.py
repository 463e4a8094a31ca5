"""Slurm: the job-array script of a sweep (its time, memory and output lines, and the warnings
where no node can give them) and, for the summary, which cases of such an array are pending or
running rather than failed or not run."""

import math
import os
import shlex
import shutil
import subprocess

from .checkpoints import expected_seconds, signal_lead
from .folder import UnreadableFile, read_bounded
from .footprint import PivotBound



# Resident bytes per stored pivot entry of conirank's pivot store (kPivotStoreBytesPerEntry in
# src/rank/kernels/pivot_footprint.hpp), the default guard, and what a run needs beside its pivots: the
# factor tables, about 185 MiB at m = 30 and growing as m^5, and the rest of the process.
PIVOT_BYTES_PER_ENTRY = 0.8


DEFAULT_PIVOT_GUARD = 250000000


TABLE_BYTES_AT_30 = 185 * 2**20


BASE_BYTES = 512 * 2**20


# The longest --time the script asks for: a year. Slurm keeps a time limit in minutes and reads
# a larger one (up to its "INFINITE"), but no partition's MaxTime is anywhere near it, and a
# task past its partition's MaxTime stays pending for good; sbatch --time overrides it.
MAX_TASK_MINUTES = 365 * 1440


def task_minutes(max_seconds):
    """The minutes of a task: the case's budget and ten minutes more for the start and the
    certificate, or a day when the cases have no time limit; at most MAX_TASK_MINUTES."""
    seconds = math.ceil(float(max_seconds)) + 600 if max_seconds and float(max_seconds) > 0 \
        else 86400
    return min(math.ceil(seconds / 60), MAX_TASK_MINUTES)


def time_text(minutes):
    return f"{minutes // 1440}-{minutes % 1440 // 60:02d}:{minutes % 60:02d}:00"


def slurm_time(max_seconds):
    """The --time of a task, days-hours:minutes:seconds (task_minutes)."""
    return time_text(task_minutes(max_seconds))


# The shortest time slot of a sweep with long cases.
LEAST_SLOT_MINUTES = 30


def slot_minutes(cases, limits, threads, lead, bound=None):
    """The --time of a task of a sweep with long cases: the expected seconds of its longest
    case, a quarter more, the lead of the signal before the limit and ten minutes; at least
    LEAST_SLOT_MINUTES, at most task_minutes. A case that needs more goes on in the next slot
    from its checkpoint."""
    bound = bound or PivotBound()
    longest = max(expected_seconds(m, t, limits, threads, bound) for m, t in cases)
    minutes = math.ceil((1.25 * longest + lead + 600) / 60)
    return min(max(minutes, LEAST_SLOT_MINUTES), task_minutes(limits.get("max_seconds")))


def task_memory_bytes(cases, max_pivot_nonzeros, bound=None):
    """The bytes a task of the array may need: for the case of the sweep that needs most, the
    stored pivots it can reach (the fewer of what the guard allows and what the case itself
    can store, bound: footprint.PivotBound) at the store's bytes per entry and the factor
    tables of its m, and the rest of the process."""
    guard = int(max_pivot_nonzeros) if max_pivot_nonzeros is not None else DEFAULT_PIVOT_GUARD
    bound = bound or PivotBound()
    largest = max(min(guard, bound(m, t)) * PIVOT_BYTES_PER_ENTRY +
                  TABLE_BYTES_AT_30 * (m / 30) ** 5 for m, t in cases)
    return largest + BASE_BYTES


def slurm_memory(cases, max_pivot_nonzeros, bound=None):
    """The --mem of a task, in MiB (task_memory_bytes)."""
    return f"{math.ceil(task_memory_bytes(cases, max_pivot_nonzeros, bound) / 2**20)}M"


def node_memory():
    """The memory, in MiB, of the largest node of the Slurm cluster here (scontrol show node:
    RealMemory) and where it comes from; else this machine's physical memory; None where
    neither is known."""
    scontrol = shutil.which("scontrol")
    if scontrol is not None:
        try:
            result = subprocess.run([scontrol, "show", "node", "-o"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    errors="replace", timeout=30)
            sizes = [int(word.split("=", 1)[1]) for line in result.stdout.splitlines()
                     for word in line.split()
                     if word.startswith("RealMemory=") and word.split("=", 1)[1].isdigit()]
            if result.returncode == 0 and sizes:
                return max(sizes), "the largest node of this Slurm cluster (scontrol: RealMemory)"
        except (OSError, subprocess.TimeoutExpired):
            pass
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None
    if total <= 0:
        return None
    return total // 2**20, "this machine (no Slurm cluster answers here)"


def slurm_warnings(cases, limits, bound=None, node=None):
    """The lines that say where the script asks for what cannot be had: a time past
    MAX_TASK_MINUTES, memory past the largest node (node: node_memory(), found when not
    given)."""
    lines = []
    max_seconds = limits.get("max_seconds")
    if max_seconds and float(max_seconds) > 0 and \
            math.ceil(float(max_seconds)) + 600 > MAX_TASK_MINUTES * 60:
        lines.append(f"--max-seconds {max_seconds} is past the longest --time the script asks "
                     f"for: the tasks ask --time={slurm_time(max_seconds)} (a year)")
    bound = bound or PivotBound()
    guard = limits.get("max_pivot_nonzeros")
    need = math.ceil(task_memory_bytes(cases, guard, bound) / 2**20)
    node = node_memory() if node is None else node
    if node is not None and need > node[0]:
        top = max(m for m, _ in cases)
        room = node[0] * 2**20 - BASE_BYTES - TABLE_BYTES_AT_30 * (top / 30) ** 5
        fits = max(0, math.floor(room / PIVOT_BYTES_PER_ENTRY))
        lines.append(f"the tasks ask --mem={need}M, more than {node[1]} has ({node[0]}M): "
                     "Slurm refuses them (\"Memory specification can not be satisfied\"); "
                     f"--max-pivot-nonzeros {fits} would fit, or give sbatch --mem")
    return lines


def slurm_output(out):
    """The --output of the tasks, DIR/slurm/JOB_TASK.out, or None where the path cannot be
    written in a #SBATCH line (a double quote or a line break in it)."""
    folder = os.path.join(os.path.abspath(out), "slurm")
    if '"' in folder or "\n" in folder or "\\" in folder:
        return None
    return '"' + folder.replace("%", "%%") + '/%A_%a.out"'


def task_processors(threads):
    """The CPUs a task asks for, for a case walked on `threads` threads: a walk on N >= 2
    threads runs its two fingerprint threads beside them, so N + 2; a walk on one thread folds
    on it, so 1. None for 0 (conirank's own default, which follows the allocation), so that the
    sbatch options or the cluster's default decide."""
    threads = int(threads)
    if threads == 0:
        return None
    return threads + 2 if threads >= 2 else 1


def slurm_script(out, cases, command_script, threads, limits=None, bound=None, long=None):
    """The job-array script; long: the cases that keep a checkpoint (checkpoints.long_cases),
    whose tasks are asked to write it before the time limit and are requeued to go on."""
    folder = shlex.quote(os.path.abspath(out))
    limits = limits or {}
    output = slurm_output(out)
    output_line = f"#SBATCH --output={output}\n" if output is not None else ""
    processors = task_processors(threads)
    cpus_line = f"#SBATCH --cpus-per-task={processors}\n" if processors is not None else ""
    time_line = f"#SBATCH --time={slurm_time(limits.get('max_seconds'))}\n"
    if long:
        lead = signal_lead(list(long), limits, bound)
        slot = time_text(slot_minutes(cases, limits, threads, lead, bound))
        time_line = (f"#SBATCH --time={slot}\n"
                     f"#SBATCH --signal=B:USR1@{lead}\n#SBATCH --requeue\n"
                     "#SBATCH --open-mode=append\n")
    return f"""#!/bin/bash
#SBATCH --job-name=conirank-sweep
#SBATCH --array=1-{len(cases)}
#SBATCH --ntasks=1
{cpus_line}{time_line}#SBATCH --mem={slurm_memory(cases, limits.get("max_pivot_nonzeros"), bound)}
{output_line}{long_comment(long)}# Generated by conirank-sweep: one array task per line of cases.txt in the sweep folder.
# Submit with `sbatch THIS_FILE`. Options given to sbatch override the lines above: e.g.
# --array=1-{len(cases)}%50, --time=2-00:00:00, --mem=64G, --output=FILE. {time_comment(long)} --mem covers the stored
# pivots of the case that needs most ({PIVOT_BYTES_PER_ENTRY} bytes an entry: the fewer of what
# the guard allows and what the case can store, by the atlas's count or a fit over m), the
# factor tables of its m and the rest of the process. A task whose case already has a verdict
# is skipped, so submitting again reruns only unfinished or failed cases. Then build the
# summary with
# `conirank-sweep --summarize --out DIR`.
set -u
cd {folder} || exit 1
line=$(sed -n "${{SLURM_ARRAY_TASK_ID:?not a Slurm array task}}p" cases.txt)
set -- $line
if [ "$#" -ne 2 ]; then
  echo "no case on line $SLURM_ARRAY_TASK_ID of cases.txt" >&2
  exit 1
fi
if [ -f "certificates/$1_$2.json" ] && grep -qx '[034]' "certificates/$1_$2.status" 2>/dev/null; then
  echo "done m=$1 t=$2 (finished before)"
  exit 0
fi
# The task that runs the case, for --summarize to tell running from pending and failed.
echo "${{SLURM_ARRAY_JOB_ID:-}} ${{SLURM_ARRAY_TASK_ID}} ${{SLURM_JOB_ID:-}}" >"certificates/$1_$2.slurm"
exec sh -c {shlex.quote(command_script)} sh "$1" "$2"
"""


def time_comment(long):
    if long:
        return "--time is a slot of the long\n# cases (above);"
    return ("--time is the cases'\n"
            "# --max-seconds and ten minutes (a day without it, a year at most);")


def long_comment(long):
    """What the script's lines mean for the long cases, where there are any."""
    if not long:
        return ""
    return f"""# {len(long)} long case(s) keep a checkpoint, certificates/M_T.checkpoint in the sweep
# folder. A task gets SIGUSR1 at the --signal lead before its --time (the longest case's
# expected seconds and a quarter, at least {LEAST_SLOT_MINUTES} minutes); it then asks conirank for a
# checkpoint and the end and requeues itself, and the next slot goes on from the checkpoint.
"""


SLURM_PENDING = ("PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED")


SLURM_RUNNING = ("RUNNING", "COMPLETING", "SUSPENDED", "STAGE_OUT", "SIGNALING", "RESIZING")


def slurm_task_states(array_jobs):
    """(array job, task) -> state, as squeue shows the tasks of the given array jobs (pending
    ones included), and the array jobs squeue answered for; empty where there is no squeue."""
    squeue = shutil.which("squeue")
    states, answered = {}, set()
    if squeue is None:
        return states, answered
    for job in sorted(array_jobs):
        result = subprocess.run([squeue, "-h", "-r", "-j", job, "-o", "%F %K %T"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        # An array job that has ended entirely is not known to squeue any more: its tasks have
        # all ended too.
        if result.returncode != 0 and "Invalid job id" not in result.stderr:
            continue
        answered.add(job)
        for line in result.stdout.splitlines():
            words = line.split()
            if len(words) == 3:
                states[(words[0], words[1])] = words[2]
    return states, answered


def split_unfinished(out, cases, failed, slurm=False):
    """Splits the cases without a verdict into those Slurm has not started yet (pending), those
    running, those that nothing will run (not run: their job ended without writing a status,
    killed with its wrapper or its host's sshd, or never started before the sweep stopped), and
    the failed ones; returns the four lists. A Slurm task writes certificates/M_T.slurm (its
    array job, task and job id) when it starts and the .status file when it ends; a case
    without either is pending only in a folder a Slurm script was written for (slurm), where a
    task of the array may still start it. The sweep through GNU parallel holds the folder's
    lock while any of its jobs runs, and the summary takes that lock, so a case of such a
    folder with no status when summarised is not running."""
    index = {(m, t): n for n, (m, t) in enumerate(cases, 1)}
    markers = {}
    for m, t in failed:
        base = os.path.join(out, "certificates", f"{m}_{t}")
        if os.path.lexists(base + ".status"):
            continue
        try:
            markers[(m, t)] = read_bounded(base + ".slurm", 256).split()
        except (OSError, UnicodeDecodeError, UnreadableFile):
            markers[(m, t)] = None
    arrays = {words[0] for words in markers.values() if words and len(words) >= 2}
    states, answered = slurm_task_states(arrays)
    pending, running, not_run, really_failed = [], [], [], []
    for m, t in failed:
        if (m, t) not in markers:
            really_failed.append((m, t))
            continue
        words = markers[(m, t)]
        task = str(index.get((int(m), int(t)), ""))
        queued = [states[(a, task)] for a in arrays if (a, task) in states]
        if words is None or len(words) < 2:
            if any(q in SLURM_RUNNING for q in queued):
                running.append((m, t))
            elif slurm:
                pending.append((m, t))
            else:
                not_run.append((m, t))
            continue
        state = states.get((words[0], words[1]))
        if state in SLURM_PENDING or any(q in SLURM_PENDING for q in queued):
            pending.append((m, t))
        elif state in SLURM_RUNNING or (state is None and words[0] not in answered):
            running.append((m, t))  # started, and not known to have ended
        else:
            really_failed.append((m, t))  # ended without a status: Slurm's output says why
    return pending, running, not_run, really_failed


def cases_text(group):
    """The first ten cases of group as "m t, m t, ..."."""
    return ", ".join(f"{m} {t}" for m, t in group[:10]) + (", ..." if len(group) > 10 else "")
