"""End-to-end tests of conirank-mpi against conirank.

Usage: mpi_test.py NAME --conirank PATH [--conirank-mpi PATH]

NAME is one of the functions in TESTS. Exit status 0 passes, 1 fails, 77 skips (no MPI, or no
conirank-mpi built).
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sweep"))
from slurm_cluster import SlurmCluster  # noqa: E402
from script_tests import (Skip, check, mpi_env, need, run_named_test,  # noqa: E402
                          without_seconds, without_seconds_keys)

RANKS = (1, 2, 3, 4)


def run_single(args):
    return subprocess.run([CONIRANK] + args, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def mpirun_command(ranks, args):
    return ["mpirun", "-np", str(ranks), "--oversubscribe", CONIRANK_MPI] + args


def run_mpi(ranks, args):
    return subprocess.run(mpirun_command(ranks, args), env=mpi_env(), text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def tool_lines(stderr):
    """The lines conirank itself writes to standard error (the launcher adds its own)."""
    return [line for line in stderr.splitlines() if re.match(r"(PROGRESS|ERROR|WARNING) ", line)]


def certificate(path):
    with open(path) as f:
        return without_seconds_keys(json.load(f))


def check_same_lines(got, one, what):
    """got, a run across ranks, has the status, standard output and PROGRESS lines of one, the
    run of one process (seconds aside)."""
    check(got.returncode == one.returncode,
          f"{what}: status {got.returncode}, not {one.returncode}: {got.stderr[-2000:]}")
    check(without_seconds(got.stdout) == without_seconds(one.stdout),
          f"{what}: standard output differs:\n{got.stdout}\nagainst\n{one.stdout}")
    check(without_seconds("\n".join(tool_lines(got.stderr))) ==
          without_seconds("\n".join(tool_lines(one.stderr))), f"{what}: PROGRESS lines differ")


def same_run(args, ranks_list=RANKS, files=()):
    """conirank-mpi on each rank count gives conirank's lines, status and files."""
    with tempfile.TemporaryDirectory() as tmp:
        def with_files(prefix):
            extra = []
            for option in files:
                extra += [option, os.path.join(tmp, prefix + option.strip("-"))]
            return extra

        one = run_single(args + with_files("one-"))
        for ranks in ranks_list:
            got = run_mpi(ranks, args + with_files(f"mpi{ranks}-"))
            what = f"{' '.join(args)} on {ranks} ranks"
            check_same_lines(got, one, what)
            for option in files:
                mine = os.path.join(tmp, f"mpi{ranks}-" + option.strip("-"))
                theirs = os.path.join(tmp, "one-" + option.strip("-"))
                if option == "--certificate":
                    check(certificate(mine) == certificate(theirs), f"{what}: certificates differ")
                else:
                    with open(mine, "rb") as a, open(theirs, "rb") as b:
                        check(a.read() == b.read(), f"{what}: {option} files differ")
        return one


def result_field(stdout, name):
    m = re.search(rf"\b{name}=(\S+)", stdout)
    check(m is not None, f"no {name} in {stdout!r}")
    return m.group(1)


def test_cases():
    """Proved and deficient cases, with certificate and exports, on 1 to 4 ranks."""
    same_run(["--case", "9", "5"], files=("--certificate", "--export-matrix",
                                          "--export-pivot-rows"))
    for case, ranks in ((["12", "12"], (2, 3, 4)), (["8", "4"], (2, 3, 4)), (["14", "1"], (3,)),
                        (["1", "1"], (2,))):
        same_run(["--case"] + case + ["--threads", "2"], ranks_list=ranks,
                 files=("--certificate",))


def test_threads():
    """Several reducing threads on every rank give the lines, status, certificate and
    dependencies of one process: a proved and a deficient case, and the support limit in the middle of the walk,
    on 2 and 3 ranks with 1, 2 and 3 threads each. Run under ThreadSanitizer too."""
    whole = run_single(["--case", "11", "6"])
    peak = int(result_field(whole.stdout, "peak_support"))
    for case in (["12", "12"], ["8", "4"], ["11", "6", "--max-support", str(peak // 2)]):
        for threads in ("1", "2", "3"):
            same_run(["--case"] + case + ["--threads", threads], ranks_list=(2, 3),
                     files=("--certificate", "--export-dependencies"))


def test_limits():
    """The support limit and the pivot memory guard stop at the same column as in one process:
    at, just below and just above the case's own figures, and in the middle of the walk."""
    case = ["--case", "11", "6"]
    whole = run_single(case)
    peak = int(result_field(whole.stdout, "peak_support"))
    nonzeros = int(result_field(whole.stdout, "pivot_nonzeros"))
    runs = [("--max-support", value, value < peak)
            for value in (peak - 1, peak, peak + 1, peak // 2, 1)]
    runs += [("--max-pivot-nonzeros", value, value < nonzeros)
             for value in (nonzeros - 1, nonzeros, nonzeros + 1, nonzeros // 3, 1)]
    # Each limit on one rank count in turn: every count meets both limits.
    for k, (option, value, stops) in enumerate(runs):
        one = same_run(case + [option, str(value)], ranks_list=((2, 3, 4)[k % 3],),
                       files=("--certificate",))
        check((one.returncode == 4) == stops, f"{option} {value}: status {one.returncode}")


def test_quiet():
    """Under mpirun -q a rank deficient case (status 3) and a stop by a limit (status 4) end with
    conirank's own lines and status and without the launcher's block about a non-zero exit,
    which mpirun prints without -q (the README shows it)."""
    for args, status in ((["--case", "8", "4"], 3),
                         (["--case", "8", "4", "--max-support", "9"], 4)):
        quiet = subprocess.run(["mpirun", "-q"] + mpirun_command(2, args)[1:], env=mpi_env(),
                               text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(quiet.returncode == status, f"{args}: status {quiet.returncode}: {quiet.stderr}")
        others = [line for line in quiet.stderr.splitlines()
                  if not re.match(r"(PROGRESS|NOTE) ", line)]
        check(others == [], f"{args}: the launcher's lines under -q: {others}")
        loud = run_mpi(2, args)
        check(loud.returncode == status and "exited with non-zero status" in loud.stderr,
              f"{args}: without -q: status {loud.returncode}: {loud.stderr}")


def test_wall_time():
    """A budget that runs out during the walk stops it as in one process: UNRESOLVED, status 4,
    the PROGRESS line of the stopping column, and a certificate of what was walked; the
    checkpoint at the stop (written after the ranks' threads have ended) resumes to the
    result of one run without a budget."""
    with tempfile.TemporaryDirectory() as tmp:
        cert = os.path.join(tmp, "c.json")
        ckpt = os.path.join(tmp, "walk.ckpt")
        args = ["--case", "14", "1", "--max-seconds", "0.4", "--certificate", cert,
                "--checkpoint", ckpt]
        got = run_mpi(3, args)
        check(got.returncode == 4, f"status {got.returncode}: {got.stderr[-2000:]}")
        data = certificate(cert)
        check(data["stop_reason"] == "wall_time_limit", f"stop reason {data['stop_reason']}")
        check(data["verdict"] == "UNRESOLVED_RESOURCE_LIMIT", data["verdict"])
        progress = tool_lines(got.stderr)
        check(progress and f"columns={data['processed_columns']} " in progress[-1],
              f"last PROGRESS line {progress[-1:]} against {data['processed_columns']} columns")
        check("completed=no" in got.stdout, "the RESULT line")
        if "the time limit ran out before the walk" in got.stderr:
            return  # a slow build (under a sanitizer): no walk, no checkpoint to resume
        one_cert = os.path.join(tmp, "one.json")
        one = run_single(["--case", "14", "1", "--certificate", one_cert])
        again = run_mpi(3, ["--case", "14", "1", "--resume", ckpt, "--certificate", cert])
        check_resumed(again, one, cert, one_cert, "resumed after the budget's stop")


def test_verify():
    """--verify runs its case again across the ranks and agrees."""
    with tempfile.TemporaryDirectory() as tmp:
        cert = os.path.join(tmp, "c.json")
        check(run_single(["--case", "10", "5", "--certificate", cert]).returncode == 3, "run")
        one = run_single(["--verify", cert])
        for ranks in (2, 3):
            got = run_mpi(ranks, ["--verify", cert])
            check(got.returncode == one.returncode == 0,
                  f"--verify on {ranks} ranks: {got.returncode}, {one.returncode}")
            check(without_seconds(got.stdout) == without_seconds(one.stdout), "--verify lines")


def test_lost_output():
    """Standard output that the launcher cannot write (/dev/full, closed, a pipe nobody reads)
    ends the run as it ends conirank: ERROR cannot write standard output, status 1."""
    args = mpirun_command(2, ["--case", "3", "2"])
    shells = {"/dev/full": " >/dev/full", "closed": " >&-"}
    for what, redirect in shells.items():
        got = subprocess.run(["sh", "-c", 'exec "$@"' + redirect, "sh"] + args, env=mpi_env(),
                             text=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(got.returncode == 1, f"{what}: status {got.returncode}: {got.stderr[-2000:]}")
        check("ERROR cannot write standard output" in tool_lines(got.stderr),
              f"{what}: {got.stderr[-2000:]}")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        got = subprocess.run(args, env=mpi_env(), text=True, stdout=write_end,
                             stderr=subprocess.PIPE)
    finally:
        os.close(write_end)
    check(got.returncode == 1, f"a pipe nobody reads: status {got.returncode}")
    check("ERROR cannot write standard output" in tool_lines(got.stderr), got.stderr[-2000:])
    good = run_mpi(2, ["--case", "3", "2"])
    check(good.returncode == 0 and "RESULT " in good.stdout, f"status {good.returncode}")


def rank_pids(marker):
    """The pids of the ranks of the job started with marker, by rank, found through their
    environment (other tests may run jobs of their own meanwhile)."""
    pids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = dict(kv.split(b"=", 1) for kv in f.read().split(b"\0") if b"=" in kv)
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if (CONIRANK_MPI.encode() in command and b"OMPI_COMM_WORLD_RANK" in env and
                env.get(b"CONIRANK_TEST_JOB") == marker.encode()):
            pids[int(env[b"OMPI_COMM_WORLD_RANK"])] = int(entry)
    return pids


def start_long_run(tmp, ranks, more=(), case=("20", "11"), env=None):
    cert = os.path.join(tmp, "c.json")
    with open(cert, "w") as f:
        f.write("an older certificate\n")
    marker = f"{os.getpid()}-{time.monotonic_ns()}"
    job = subprocess.Popen(mpirun_command(ranks, ["--case", *case, "--certificate", cert] +
                                          list(more)),
                           env=dict(mpi_env(), CONIRANK_TEST_JOB=marker, **(env or {})), text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    pids = {}
    while len(pids) < ranks:
        check(time.monotonic() < deadline and job.poll() is None, "the job did not start")
        time.sleep(0.1)
        pids = rank_pids(marker)
    time.sleep(1.0)  # into the walk
    return job, pids, cert


def test_killed_launcher():
    """A launcher killed in the middle of the walk (older outputs in place): with SIGKILL the
    ranks it leaves behind name no output; with SIGTERM and SIGINT the run writes all of its
    outputs or none, and rank 0, which the launcher passes SIGTERM on to, says which in one
    ERROR line (unless the run had ended before it)."""
    for signal_number in (signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with tempfile.TemporaryDirectory() as tmp:
            rows = os.path.join(tmp, "p.sms")
            with open(rows, "w") as f:
                f.write("an older export\n")
            job, pids, cert = start_long_run(tmp, 2, ["--export-pivot-rows", rows])
            os.kill(job.pid, signal_number)
            _, err = job.communicate(timeout=120)
            deadline = time.monotonic() + 120
            while any(os.path.exists(f"/proc/{pid}") for pid in pids.values()):
                check(time.monotonic() < deadline, "the ranks outlive their launcher")
                time.sleep(0.1)
            with open(cert) as f, open(rows) as g:
                old = (f.read() == "an older certificate\n", g.read() == "an older export\n")
            what = signal.Signals(signal_number).name
            if signal_number == signal.SIGKILL:
                check(old == (True, True), f"{what}: outputs replaced {old}")
            else:
                check(old in ((True, True), (False, False)), f"{what}: one output replaced {old}")
            leftovers = [n for n in os.listdir(tmp) if n.startswith(".conirank-")]
            check(signal_number == signal.SIGKILL or not leftovers, f"{what}: {leftovers}")
            if signal_number != signal.SIGKILL and job.returncode != 0:
                said = ("ERROR ended by SIGTERM with no output written" if old == (True, True)
                        else "ERROR ended by SIGTERM after its outputs were written")
                errors = [line for line in tool_lines(err) if line.startswith("ERROR ")]
                check(errors == [said], f"{what}: status {job.returncode}, ERROR lines {errors}")


def test_killed_rank():
    """A rank killed in the middle of the walk (SIGKILL or SIGTERM, the driver's rank 0 or a
    worker's) ends the run, within a bound, with a nonzero status, no RESULT line, and the
    older certificate left as it was; rank 0 ended by SIGTERM says so."""
    for rank, signal_number in ((1, signal.SIGKILL), (0, signal.SIGTERM), (1, signal.SIGTERM),
                                (0, signal.SIGKILL)):
        what = f"rank {rank} {signal.Signals(signal_number).name}"
        with tempfile.TemporaryDirectory() as tmp:
            job, pids, cert = start_long_run(tmp, 3)
            os.kill(pids[rank], signal_number)
            try:
                out, err = job.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                job.kill()
                job.communicate()
                check(False, f"{what}: the job hangs")
            check(job.returncode != 0, f"{what}: the launcher ended well")
            check("RESULT" not in out, f"{what}: a RESULT line: {out}")
            with open(cert) as f:
                check(f.read() == "an older certificate\n", f"{what}: the certificate was replaced")
            if rank == 0 and signal_number == signal.SIGTERM:
                errors = [line for line in tool_lines(err) if line.startswith("ERROR ")]
                check(errors == ["ERROR ended by SIGTERM with no output written"],
                      f"{what}: ERROR lines {errors}")


def capped_rank_reports(rank, reports):
    """Caps the memory of rank (of 2) in the middle of a long walk, up to three times, until a
    try ends with the tool's own report: one ERROR line among reports, status 1, no RESULT
    line, the older certificate untouched, and no crash after it. The first allocation to
    fail may be the MPI library's own, which ends the job through the launcher instead (no
    ERROR line, a nonzero status, nothing written either; the library does not always check
    its allocations and may crash)."""
    if shutil.which("prlimit") is None:
        raise Skip("prlimit not installed")
    linked = subprocess.run(["ldd", CONIRANK_MPI], text=True, stdout=subprocess.PIPE).stdout
    if "libasan" in linked:
        raise Skip("AddressSanitizer maps its shadow memory up front: no room to cap")
    for attempt in range(3):
        with tempfile.TemporaryDirectory() as tmp:
            # A case whose pivots fill several arenas on every rank, so that a rank capped
            # early in its walk still needs one more.
            job, pids, cert = start_long_run(tmp, 2, ["--max-pivot-nonzeros", "1000000000"],
                                             ("20", "11"))
            with open(f"/proc/{pids[rank]}/status") as f:
                size_kib = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1))
            # Room for the MPI library's small allocations, none for the walk's next pivot
            # arena (64 MiB).
            room_kib = 32 * 1024
            subprocess.run(["prlimit", f"--pid={pids[rank]}",
                            f"--as={(size_kib + room_kib) * 1024}"], check=True)
            out, err = job.communicate(timeout=120)
            errors = [line for line in err.splitlines() if line.startswith("ERROR ")]
            check(job.returncode != 0, f"status {job.returncode}")
            check("RESULT" not in out, f"a RESULT line: {out}")
            with open(cert) as f:
                check(f.read() == "an older certificate\n", "the certificate was replaced")
            check(errors == [] or (len(errors) == 1 and errors[0] in reports),
                  f"ERROR lines {errors}")
            if errors:
                check(job.returncode == 1, f"status {job.returncode} after the ERROR line")
                check("signal" not in err and "Segmentation" not in err,
                      f"a crash after the report: {err[-2000:]}")
                return
    check(False, "no try ended with the rank's own report")


def test_failed_rank():
    """A rank whose memory runs out reports it: one ERROR line naming the rank, status 1."""
    capped_rank_reports(1, ["ERROR rank 1: std::bad_alloc"])


def test_capped_from_the_start():
    """One rank under an address-space cap from its start (the launcher runs it through
    prlimit): whichever allocation fails, in the driver, its assembly threads, a reducing
    worker or its report, the run ends in one ERROR line and status 1, or, when the MPI
    library's own allocation fails first, through the launcher; never in a crash after the
    report, never hanging."""
    if shutil.which("prlimit") is None:
        raise Skip("prlimit not installed")
    linked = subprocess.run(["ldd", CONIRANK_MPI], text=True, stdout=subprocess.PIPE).stdout
    if "libasan" in linked:
        raise Skip("AddressSanitizer maps its shadow memory up front: no room to cap")
    wrapper = ('if [ "$OMPI_COMM_WORLD_RANK" = "$CAP_RANK" ]; then exec prlimit --as="$CAP" "$@";'
               ' fi; exec "$@"')
    reported = 0
    for rank, mib in ((0, 128), (0, 160), (0, 192), (0, 224), (0, 256), (1, 192), (1, 256)) * 2:
        command = ["mpirun", "-np", "2", "--oversubscribe", "sh", "-c", wrapper, "sh",
                   CONIRANK_MPI, "--case", "16", "16", "--threads", "1"]
        env = dict(mpi_env(), CAP_RANK=str(rank), CAP=str(mib << 20))
        what = f"rank {rank} capped at {mib} MiB"
        try:
            got = subprocess.run(command, env=env, text=True, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=180)
        except subprocess.TimeoutExpired:
            check(False, f"{what}: the job hangs")
        errors = [line for line in got.stderr.splitlines() if line.startswith("ERROR ")]
        check(len(errors) <= 1, f"{what}: ERROR lines {errors}")
        if errors:
            reported += 1
            check(got.returncode == 1, f"{what}: status {got.returncode} after {errors[0]}")
            check("Segmentation" not in got.stderr and "signal" not in got.stderr,
                  f"{what}: a crash after the report: {got.stderr[-2000:]}")
            check("RESULT" not in got.stdout, f"{what}: a RESULT line")
    check(reported > 0, "no cap ended with the tool's own report")


def test_emulated_hosts():
    """Two emulated hosts (network namespaces, Open MPI over TCP between them, 2 ms added one
    way by scripts/emulated-hosts) give the lines, status and certificate of one process."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                          "emulated-hosts")
    args = ["--case", "10", "5", "--threads", "2"]
    with tempfile.TemporaryDirectory() as tmp:
        mine, theirs = os.path.join(tmp, "hosts.json"), os.path.join(tmp, "one.json")
        one = run_single(args + ["--certificate", theirs])
        try:
            got = subprocess.run([script, "--hosts", "2", "--delay", "2", "run", CONIRANK_MPI] +
                                 args + ["--certificate", mine], env=mpi_env(), text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        except subprocess.TimeoutExpired:
            check(False, "the job across emulated hosts hangs")
        if got.returncode == 77:
            raise Skip(got.stderr.strip().splitlines()[-1])
        what = f"{' '.join(args)} on 2 emulated hosts"
        check_same_lines(got, one, what)
        check(certificate(mine) == certificate(theirs), f"{what}: certificates differ")


def test_slurm_srun():
    """The README's Slurm recipe, srun --mpi=pmix with one rank per task and its processors,
    on the tests' private one-node Slurm (2 tasks of 2 processors; one node, as its one slurmd
    is the machine's): the lines, status and certificate of one process."""
    args = ["--case", "10", "5", "--threads", "2"]
    with tempfile.TemporaryDirectory() as tmp:
        mine, theirs = os.path.join(tmp, "srun.json"), os.path.join(tmp, "one.json")
        one = run_single(args + ["--certificate", theirs])
        with SlurmCluster(os.path.join(tmp, "slurm"), Skip) as cluster:
            try:
                got = subprocess.run(["srun", "--mpi=pmix", "--nodes=1", "--ntasks=2",
                                      "--cpus-per-task=2", "--time=2", CONIRANK_MPI] + args +
                                     ["--certificate", mine], env=cluster.env(mpi_env()),
                                     text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     timeout=240)
            except subprocess.TimeoutExpired:
                check(False, "srun hangs")
        what = f"srun --mpi=pmix -n 2 {' '.join(args)}"
        check_same_lines(got, one, what)
        check(certificate(mine) == certificate(theirs), f"{what}: certificates differ")


def test_dependencies():
    """--export-dependencies: conirank-mpi writes conirank's file byte for byte on 1, 2 and 3
    ranks, one and two threads a rank, for deficient cases and for walks the support limit and
    the pivot memory guard stop in the middle (their file: the columns committed before)."""
    files = ("--export-dependencies",)
    for case in (["8", "1"], ["10", "5"], ["6", "3"]):
        for threads in ("1", "2"):
            same_run(["--case"] + case + ["--threads", threads], ranks_list=(1, 2, 3), files=files)
    # (8, 1) has 202 dependent columns; both stops come after some of them.
    case = ["--case", "8", "1"]
    whole = run_single(case)
    peak = int(result_field(whole.stdout, "peak_support"))
    nonzeros = int(result_field(whole.stdout, "pivot_nonzeros"))
    for option, value in (("--max-support", peak - 1), ("--max-pivot-nonzeros", nonzeros // 2)):
        stopped = case + [option, str(value)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "d.txt")
            one = run_single(stopped + ["--export-dependencies", path])
            with open(path) as f:
                first = f.readline()
            found = re.search(r" completed=no .* dependencies=(\d+)$", first.strip())
            check(one.returncode == 4 and found and int(found.group(1)) > 0,
                  f"{option} {value}: {first}")
        for threads in ("1", "2"):
            same_run(stopped + ["--threads", threads], ranks_list=(2, 3), files=files)


# The checkpoint tests: (18,10) walks about 8 s on 2 ranks of one thread each, long enough to
# be stopped in the middle by a signal that mpirun passes on 2 s after its own; (11,6) is quick,
# for the guard and the refusals.
SIGNAL_CASE = ["--case", "18", "10", "--threads", "1"]
QUICK_CASE = ["--case", "11", "6", "--threads", "1"]


def check_resumed(got, one, cert, one_cert, what):
    """A resumed run gives the RESULT line, certificate (seconds zeroed) and status of one."""
    check(got.returncode == one.returncode,
          f"{what}: status {got.returncode}, not {one.returncode}: {got.stderr[-2000:]}")
    results = [line for line in got.stdout.splitlines() if line.startswith("RESULT ")]
    theirs = [line for line in one.stdout.splitlines() if line.startswith("RESULT ")]
    check(without_seconds("\n".join(results)) == without_seconds("\n".join(theirs)),
          f"{what}: RESULT {results} against {theirs}")
    check(certificate(cert) == certificate(one_cert), f"{what}: the certificates differ")


def error_lines(stderr):
    return [line for line in tool_lines(stderr) if line.startswith("ERROR ")]


def guard_stop(stderr):
    """The stored pivot entries and the refused pivot's entries of a stop by the pivot guard."""
    m = re.search(r"with (\d+) stored pivot entries: the pivot of this column has (\d+) more",
                  stderr)
    check(m is not None, f"no stop by the pivot guard: {stderr[-2000:]}")
    return int(m.group(1)), int(m.group(2))


def test_checkpoint_guard():
    """A walk the pivot guard stops on 2 ranks leaves a checkpoint at its stop: resumed on 2
    ranks under the same guard it ends as one run under that guard; under the default guard,
    on 2 or 3 ranks and in conirank, as one run under the default guard. Also under the guard
    that the refused pivot misses by one entry, where its windows' bytes would fit."""
    whole = run_single(QUICK_CASE)
    nonzeros = int(result_field(whole.stdout, "pivot_nonzeros"))
    stored, refused = guard_stop(run_single(QUICK_CASE + ["--max-pivot-nonzeros",
                                                          str(nonzeros // 2)]).stderr)
    for limit in (nonzeros // 2, stored + refused - 1):
        check_guard_checkpoint(["--max-pivot-nonzeros", str(limit)])


def check_guard_checkpoint(guard):
    with tempfile.TemporaryDirectory() as tmp:
        ckpt = os.path.join(tmp, "walk.ckpt")

        def cert(name):
            return os.path.join(tmp, name + ".json")

        one_guard = run_single(QUICK_CASE + guard + ["--certificate", cert("one-guard")])
        one = run_single(QUICK_CASE + ["--certificate", cert("one")])
        stopped = run_mpi(2, QUICK_CASE + guard + ["--checkpoint", ckpt,
                                                  "--certificate", cert("stopped")])
        check_resumed(stopped, one_guard, cert("stopped"), cert("one-guard"), "the guard's stop")
        check(os.path.exists(ckpt) and os.path.exists(ckpt + ".rank1"),
              f"no checkpoint: {os.listdir(tmp)}")
        check(f"--resume {ckpt}" in stopped.stderr, f"no resume command: {stopped.stderr}")
        again = run_mpi(2, QUICK_CASE + guard + ["--resume", ckpt, "--certificate", cert("r0")])
        check_resumed(again, one_guard, cert("r0"), cert("one-guard"), "the same guard")
        for ranks in (2, 3):
            got = run_mpi(ranks, QUICK_CASE + ["--resume", ckpt, "--certificate", cert("r")])
            check_resumed(got, one, cert("r"), cert("one"), f"the default guard on {ranks} ranks")
        got = run_single(QUICK_CASE + ["--resume", ckpt, "--certificate", cert("r1")])
        check_resumed(got, one, cert("r1"), cert("one"), "conirank")


def test_checkpoint_signals():
    """A 2-rank run sent SIGUSR1 (a checkpoint, the walk goes on) and then SIGTERM in the middle
    of its walk. mpirun, given SIGTERM, continues the ranks at once (rank 0 takes that for a
    checkpoint request) and passes SIGTERM on odls_base_sigkill_timeout seconds later, which
    ends the walk at its next cut: two checkpoints after the SIGTERM, the newer one named in
    rank 0's NOTE, rank 0's ERROR line, no RESULT, mpirun's status 1, no temporaries, the older
    certificate in place. Resumed on 2 ranks it gives the RESULT line, certificate and status of
    one run without a stop."""
    with tempfile.TemporaryDirectory() as tmp:
        one_cert = os.path.join(tmp, "one.json")
        one = run_single(SIGNAL_CASE + ["--certificate", one_cert])
        ckpt = os.path.join(tmp, "walk.ckpt")
        # The launcher's wait between its SIGCONT and its SIGTERM, and between its SIGTERM and
        # its SIGKILL: longer than a cut and its write, shorter than the rest of the walk.
        job, pids, cert = start_long_run(tmp, 2, ["--threads", "1", "--checkpoint", ckpt,
                                                  "--checkpoint-every", "1000"],
                                         case=SIGNAL_CASE[1:3],
                                         env={"OMPI_MCA_odls_base_sigkill_timeout": "2"})
        os.kill(job.pid, signal.SIGUSR1)
        deadline = time.monotonic() + 60
        while not os.path.exists(ckpt):
            check(time.monotonic() < deadline and job.poll() is None,
                  "SIGUSR1 left no checkpoint")
            time.sleep(0.02)
        first = os.stat(ckpt).st_ino
        time.sleep(0.5)
        check(job.poll() is None, "the walk ended at SIGUSR1")
        os.kill(job.pid, signal.SIGTERM)
        # Each checkpoint replaces the manifest by a rename: a new inode for each.
        seen = [first]
        while job.poll() is None:
            try:
                inode = os.stat(ckpt).st_ino
            except FileNotFoundError:
                inode = seen[-1]
            if inode != seen[-1]:
                seen.append(inode)
            time.sleep(0.01)
        out, err = job.communicate(timeout=120)
        what = f"SIGTERM: status {job.returncode}, {err[-2000:]}"
        check(job.returncode == 1, what)
        check("RESULT" not in out, f"{what}: a RESULT line")
        check(len(seen) == 3, f"{what}: {len(seen) - 1} checkpoints after the SIGTERM, not 2 "
                              "(one at the launcher's SIGCONT, one at its SIGTERM)")
        notes = re.findall(r"^NOTE ended by a signal with the checkpoint (\S+) after column "
                           r"\d+ of the walk: to go on, run the same command with --resume \1$",
                           err, re.M)
        check(notes == [ckpt], f"{what}: no NOTE naming the checkpoint")
        check(error_lines(err) == ["ERROR ended by SIGTERM with no output written"], what)
        check(not any(name.endswith((".next", ".partial")) or name.startswith(".conirank-")
                      for name in os.listdir(tmp)), f"temporaries left: {os.listdir(tmp)}")
        with open(cert) as f:
            check(f.read() == "an older certificate\n", "the older certificate replaced")
        resumed = os.path.join(tmp, "r.json")
        got = run_mpi(2, SIGNAL_CASE + ["--resume", ckpt, "--certificate", resumed])
        check_resumed(got, one, resumed, one_cert, "resumed after SIGTERM")
        check(int(result_field(got.stdout, "processed_columns")) ==
              int(result_field(one.stdout, "processed_columns")), "columns")


def test_checkpoint_refused():
    """A damaged or missing share, a manifest cut short, fewer ranks than wrote it, or a
    checkpoint of one process across ranks: one ERROR line, an error's status, no RESULT. A
    rank that cannot write its share: a NOTE line, every older file as it was."""
    with tempfile.TemporaryDirectory() as tmp:
        ckpt = os.path.join(tmp, "walk.ckpt")
        whole = run_single(QUICK_CASE)
        nonzeros = int(result_field(whole.stdout, "pivot_nonzeros"))
        guard = ["--max-pivot-nonzeros", str(nonzeros // 2)]
        check(run_mpi(3, QUICK_CASE + guard + ["--checkpoint", ckpt]).returncode == 4, "3 ranks")
        single = os.path.join(tmp, "one.ckpt")
        check(run_single(QUICK_CASE + guard + ["--checkpoint", single]).returncode == 4, "one")
        saved = {name: open(os.path.join(tmp, name), "rb").read() for name in os.listdir(tmp)}

        def restore():
            for name, data in saved.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)

        def flip(path, at):
            data = bytearray(saved[os.path.basename(path)])
            data[at] ^= 0x20
            with open(path, "wb") as f:
                f.write(data)

        cases = [
            ("a flipped byte in a share", lambda: flip(ckpt + ".rank1", -3), 3,
             "walk.ckpt.rank1: section windows: checksum mismatch"),
            ("a share missing", lambda: os.remove(ckpt + ".rank2"), 3, "not the one it names"),
            ("the manifest cut short", lambda: os.truncate(ckpt, 200), 3, "checksum mismatch"),
            ("fewer ranks", lambda: None, 2, "written by 3 ranks, this run has 2"),
        ]
        for what, damage, ranks, reason in cases:
            restore()
            damage()
            got = run_mpi(ranks, QUICK_CASE + ["--resume", ckpt])
            errors = error_lines(got.stderr)
            check(got.returncode == 1, f"{what}: status {got.returncode}: {got.stderr[-2000:]}")
            check(len(errors) == 1 and "checkpoint refused: " in errors[0] and
                  reason in errors[0], f"{what}: {errors}")
            check("RESULT" not in got.stdout, f"{what}: a RESULT line")
        # A rank that cannot write its share: a NOTE line, and the older checkpoint whole.
        restore()
        blocker = ckpt + ".rank1.next.partial"
        os.mkdir(blocker)
        got = run_mpi(3, QUICK_CASE + ["--max-pivot-nonzeros", str(nonzeros // 3),
                                       "--checkpoint", ckpt])
        notes = [line for line in got.stderr.splitlines()
                 if line.startswith("NOTE checkpoint not written: ")]
        check(got.returncode == 4 and len(notes) == 1 and ".rank1.next" in notes[0],
              f"a share not written: {got.returncode} {notes}")
        os.rmdir(blocker)
        check(sorted(os.listdir(tmp)) == sorted(saved),
              f"files left beside the checkpoint: {sorted(os.listdir(tmp))}")
        for name, data in saved.items():
            with open(os.path.join(tmp, name), "rb") as f:
                check(f.read() == data, f"{name} changed by a checkpoint not written")
        got = run_mpi(2, QUICK_CASE + ["--resume", single])
        errors = error_lines(got.stderr)
        check(got.returncode == 1 and len(errors) == 1 and "a checkpoint of one process" in
              errors[0], f"a checkpoint of one process: {got.returncode} {errors}")
        # The dependencies' steps reach rank 0 only at the end: no checkpoint can keep them.
        got = run_mpi(2, QUICK_CASE + ["--export-dependencies", os.path.join(tmp, "d.txt"),
                                       "--checkpoint", os.path.join(tmp, "d.ckpt")])
        errors = error_lines(got.stderr)
        check(got.returncode == 1 and len(errors) == 1 and
              "--export-dependencies takes no checkpoints across MPI ranks" in errors[0],
              f"dependencies with a checkpoint: {got.returncode} {errors}")


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}


def add_arguments(parser):
    parser.add_argument("--conirank", required=True)
    parser.add_argument("--conirank-mpi")


def run(args, test):
    global CONIRANK, CONIRANK_MPI
    if not args.conirank_mpi:
        raise Skip("conirank-mpi was not built (no MPI found at configure time)")
    need("mpirun")
    CONIRANK = os.path.abspath(args.conirank)
    CONIRANK_MPI = os.path.abspath(args.conirank_mpi)
    test()


if __name__ == "__main__":
    sys.exit(run_named_test(TESTS, add_arguments, run))
