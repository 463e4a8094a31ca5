"""Running the jobs through GNU parallel: the host check, the job log that makes a second run
resume the sweep, and the count of finished cases."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

from .checks import case_row
from .common import CASES, FAILED, JOBLOG, PROG, SweepError
from .folder import write_atomically


def reconcile_joblog(out, cases, checks):
    """Readies GNU parallel's job log for a resume. Marks as failed the entries of cases that
    the log counts as finished but whose verdict files are gone or unreadable (deleted, or lost
    with a full disk), so that resuming runs them again instead of leaving them FAILED for
    good. And writes each host of the log without blanks: a host entry of the --sshloginfile
    may be a whole ssh command ("1/ssh -p PORT -i KEY user@host"), which GNU parallel logs as
    it is, and its --resume-failed then refuses the log at the first failed job of such a host
    ("Format of 'joblog' is wrong"), while it reads only the job number and the exit status of
    an entry."""
    path = os.path.join(out, JOBLOG)
    if not os.path.exists(path):
        return
    try:
        with open(path, "r", encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror}")
    changed, lost = False, 0
    for n, line in enumerate(lines[1:], 1):
        entry = line.split("\t")
        if len(entry) < 9 or not entry[0].isdigit():
            continue
        if re.search(r"\s", entry[1]):
            entry[1] = re.sub(r"\s", "_", entry[1])
            changed = True
        seq = int(entry[0])
        if entry[6] == "0" and entry[7] == "0" and 1 <= seq <= len(cases) and \
                case_row(out, *cases[seq - 1], checks)["verdict"] == FAILED:
            entry[6] = "1"
            lost += 1
            changed = True
        lines[n] = "\t".join(entry)
    if changed:
        write_atomically(path, "\n".join(lines))
    if lost:
        print(f"{PROG}: {lost} finished case(s) have lost their files and run again",
              file=sys.stderr)


def find_parallel():
    parallel = shutil.which("parallel")
    if parallel is None:
        raise SweepError("GNU parallel not found (Debian package 'parallel')")
    return parallel


def sshlogins(path):
    """The host entries of a GNU parallel --sshloginfile: one a line, blank lines and # comments
    skipped."""
    with open(path, "r", encoding="utf-8", errors="surrogateescape") as f:
        return [line.strip() for line in f.read().splitlines()
                if line.strip() and not line.strip().startswith("#")]


def host_answers_agree(answers):
    """answers: (host, exit status, standard output, standard error) of `conirank --version`
    on each host. Returns None when every host runs it and gives the same version, else the
    one line that says what is wrong."""
    for host, status, out, err in answers:
        if status != 0 or not re.fullmatch(r"conirank \S+( \(git [^()\s]+\))?\n", out):
            said = (err.strip() or out.strip() or f"exit status {status}").splitlines()[-1]
            return (f"conirank does not run on host {host!r} ({said}); give --conirank with a "
                    "path every host has, or put conirank on each host's PATH")
    versions = {}
    for host, _, out, _ in answers:
        versions.setdefault(out.strip(), []).append(host)
    if len(versions) > 1:
        return ("the hosts run different conirank versions: " +
                "; ".join(f"{v} on {', '.join(repr(h) for h in hosts)}"
                          for v, hosts in versions.items()) +
                "; give every host the same binary")
    return None


def check_hosts(args, binary, parallel):
    """Runs `conirank --version` once on every host of the --sshloginfile, the way the jobs
    will run, before the first job, and fails with one line unless all answer alike."""
    env = dict(os.environ, PARALLEL_SHELL="/bin/sh")
    answers = []
    for login in sshlogins(args.sshloginfile):
        try:
            result = subprocess.run([parallel, "--will-cite", "--nonall", "-S", login,
                                     shlex.quote(binary) + " --version"],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, errors="replace",
                                    env=env, timeout=120)
            answers.append((login, result.returncode, result.stdout, result.stderr))
        except subprocess.TimeoutExpired:
            answers.append((login, -1, "", "no answer within 120 s"))
    problem = host_answers_agree(answers)
    if problem is not None:
        raise SweepError(problem)


def finished_jobs(out):
    """The job numbers that GNU parallel's log records as finished successfully."""
    done = set()
    try:
        with open(os.path.join(out, JOBLOG), "r", encoding="utf-8",
                  errors="surrogateescape") as f:
            for line in f.read().split("\n")[1:]:
                entry = line.split("\t")
                if len(entry) >= 9 and entry[0].isdigit() and entry[6] == "0" and entry[7] == "0":
                    done.add(int(entry[0]))
    except OSError:
        pass
    return done


def run_parallel(args, out, command, parallel, cases, lock, grace=None):
    """grace: the seconds a job may take to end after an interruption's SIGTERM (a long case
    writes its checkpoint), instead of GNU parallel's own, well under a second, before its
    SIGKILL."""
    cmd = [parallel, "--will-cite", "--joblog", JOBLOG, "--resume-failed",
           "--colsep", " ", "--line-buffer"]
    if grace is not None:
        cmd += ["--termseq", f"TERM,{int(grace * 1000)},KILL,25"]
    if args.jobs is not None:
        cmd += ["-j", args.jobs]
    if args.sshloginfile is not None:
        # Remote jobs run in the folder of the same path relative to the home folder (or the
        # same absolute path) and the files come back through rsync. No --cleanup: when a host
        # shares the file system the remote file is the local one.
        cmd += ["--sshloginfile", args.sshloginfile, "--workdir", "."]
        for suffix in ("json", "stdout", "stderr", "status"):
            cmd += ["--return", "certificates/{1}_{2}." + suffix]
    # Each job says when it starts, for the count of running cases (the line is not shown).
    cmd += ["echo 'start m={1} t={2}'; " + command, "::::", CASES]
    env = dict(os.environ, PARALLEL_SHELL="/bin/sh")
    total = len(cases)
    finished = finished_jobs(out)
    done = len([seq for seq in finished if 1 <= seq <= total])
    to_run = {cases[n]: case_cost(*cases[n]) for n in range(total) if n + 1 not in finished}
    process = subprocess.Popen(cmd, cwd=out, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, start_new_session=True,
                               pass_fds=(lock,))
    received = []

    def forward(signum, _frame):
        received.append(signum)
        try:
            process.send_signal(signum)
        except ProcessLookupError:
            pass

    old = {s: signal.signal(s, forward) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        # Each finished case prints its "done" line; the count of finished cases follows it.
        progress = Progress(done, total, left=to_run)
        for raw in iter(process.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if line.startswith("start m="):
                progress.started()
                continue
            if line.startswith("done m="):
                case = re.match(r"done m=(\d+) t=(\d+)", line)
                line += " " + progress.finished(
                    (int(case.group(1)), int(case.group(2))) if case else None)
            print(line, flush=True)
        while True:
            try:
                status = process.wait()
                break
            except InterruptedError:
                continue
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
    if received:
        print(f"{PROG}: interrupted; run the same command again to resume the sweep in {out}",
              file=sys.stderr)
        sys.exit(128 + received[0])
    # 1..101: some jobs failed (they show as FAILED in the summary); anything else is
    # parallel's own failure.
    if status < 0 or status > 101:
        raise SweepError(f"GNU parallel failed with status {status}")


def case_cost(m, t):
    """The expected cost of a case, in proportion to its time: the square of its column count
    (the walk: columns times the pivots each is reduced against) and 100 m^5 (the factor
    tables, which grow as m^5, and the start of the process). In the sweep of m = 10..15,
    every t, two jobs of one thread at once, the time left it gave after a quarter, a half,
    three quarters and nine tenths of the cases was 1.20, 1.08, 1.12 and 0.72 times the truth;
    an equal cost per case gave 0.2 to 0.4 times."""
    columns = sum((m + 1 - 3 * i) * (d + 1) * (d + 2) // 2
                  for i in range(m // 3 + 1) for d in (3 * (m - 2 * i) - t,) if d >= 0)
    return float(columns) ** 2 + 100.0 * m**5


class Progress:
    """The count after each done line: "(4 of 9 done, 2 running, about 3 min left)", the time
    left estimated from the pace of the cases done since this run of the sweep began: seconds
    per unit of expected cost, times the cost of the cases left (left: the cost of each case
    still to run; without it every case costs the same)."""

    def __init__(self, done, total, clock=None, left=None):
        self.clock = clock or time.monotonic
        self.done, self.total, self.running = done, total, 0
        self.start, self.done_here = self.clock(), 0
        self.left = dict(left) if left is not None else None
        self.cost_left = sum(self.left.values()) if self.left else 0.0
        self.cost_here = 0.0

    def started(self):
        self.running += 1

    def finished(self, case=None):
        if self.left is not None and case in self.left:
            cost = self.left.pop(case)
            self.cost_here += cost
            self.cost_left -= cost
        self.done = min(self.done + 1, self.total)
        self.done_here += 1
        self.running = max(0, self.running - 1)
        parts = [f"{self.done} of {self.total} done"]
        if self.running:
            parts.append(f"{self.running} running")
        left = self.total - self.done
        if left > 0:
            elapsed = self.clock() - self.start
            if self.cost_here > 0 and self.left:
                seconds = elapsed / self.cost_here * max(self.cost_left, 0.0)
            else:
                seconds = elapsed / self.done_here * left
            parts.append(f"about {duration_text(seconds)} left")
        return "(" + ", ".join(parts) + ")"


def duration_text(seconds):
    if seconds < 90:
        return f"{max(1, round(seconds))} s"
    if seconds < 90 * 60:
        return f"{round(seconds / 60)} min"
    if seconds < 48 * 3600:
        return f"{seconds / 3600:.1f} h"
    return f"{seconds / 86400:.1f} days"
