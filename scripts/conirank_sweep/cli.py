"""The command line of conirank-sweep and the order of its steps."""

import argparse
import math
import os
import re
import shlex
import sys

from .cases import cases_from_file, cases_from_ranges, cases_to_rerun
from .checkpoints import LONG_SECONDS, link_checkpoints, long_cases, signal_lead
from .checks import CertificateChecks, verify_certificates
from .common import MAX_U64, PROG, RECORD, SweepError
from .folder import (lock_folder, mark_slurm, prepare_folder, read_record, record_sweep,
                     write_atomically)
from .footprint import PivotBound
from .jobs import case_threads, find_conirank, job_command, job_script, limit_arguments
from .run import check_hosts, find_parallel, reconcile_joblog, run_parallel
from .slurm import slurm_output, slurm_script, slurm_warnings
from .summary import summarize


def check_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, got {text!r}")
    return text.strip()


def check_count(text):
    if not re.fullmatch(r"\s*\d+\s*", text) or int(text) > MAX_U64:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to {MAX_U64}, "
                                         f"got {text!r}")
    return str(int(text))


def check_threads(text):
    if not re.fullmatch(r"\s*\d+\s*", text) or int(text) > 256:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to 256, got {text!r}")
    return str(int(text))


def check_jobs(text):
    if not re.fullmatch(r"\s*\d+\s*", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number >= 1, got {text!r}")
    return str(int(text))


def build_parser():
    p = argparse.ArgumentParser(
        prog=PROG, allow_abbrev=False,
        description="Run a grid of conirank cases through GNU parallel (or generate a Slurm "
        "job array) and summarise the verdicts in DIR/summary.csv, DIR/summary.md and "
        "DIR/verdicts.png. Running the same command again resumes an interrupted sweep.")
    p.add_argument("--m", metavar="A..B", help="range of m")
    p.add_argument("--t", metavar="A..B|all",
                   help="range of t, clipped to t <= 3m for each m; 'all' means 1..3m")
    p.add_argument("--cases", metavar="FILE",
                   help="one 'm t' a line (blank lines and # comments allowed), instead of "
                   "--m and --t")
    p.add_argument("--rerun-from", metavar="DIR",
                   help="the cases of the sweep in DIR that stopped on a limit or failed, "
                   "instead of --m and --t (run them into a new --out under new limits)")
    p.add_argument("--out", metavar="DIR", required=True, help="output folder")
    p.add_argument("-j", "--jobs", metavar="N", type=check_jobs,
                   help="jobs at once on each host (GNU parallel's default: one per core)")
    p.add_argument("--threads", metavar="N", type=check_threads,
                   help="walk threads of each case (default: a count whose threads fit this "
                        "machine's processors divided by -j; 0: conirank's own default)")
    p.add_argument("--sshloginfile", metavar="FILE",
                   help="GNU parallel host list; every host needs conirank and rsync "
                   "(':' is this machine)")
    p.add_argument("--max-seconds", metavar="S", type=check_seconds)
    p.add_argument("--max-support", metavar="N", type=check_count)
    p.add_argument("--max-pivot-nonzeros", metavar="N", type=check_count)
    p.add_argument("--long-seconds", metavar="S", type=check_seconds,
                   help="a case whose run is expected to take longer than S seconds (default "
                   f"{LONG_SECONDS:g}; 0: every case) keeps a checkpoint in the folder and goes "
                   "on from it when it runs again (a resumed sweep, a Slurm task requeued "
                   "at its time limit, --rerun-from under larger limits)")
    p.add_argument("--conirank", metavar="PATH",
                   help="the conirank binary (default: $CONIRANK_BINARY, else the one beside "
                   "this script, else conirank on PATH; with --sshloginfile: conirank on "
                   "each host's PATH); the certificates are checked with it on this machine "
                   "(conirank --verify CERT --no-walk)")
    p.add_argument("--slurm", metavar="FILE",
                   help="write a Slurm job-array script for the sweep to FILE instead of "
                   "running it; afterwards build the summary with --summarize")
    p.add_argument("--summarize", action="store_true",
                   help="only rebuild the summary of the sweep recorded in DIR")
    p.add_argument("--no-plot", action="store_true", help="do not draw DIR/verdicts.png")
    p.add_argument("--verify", action="store_true",
                   help="re-check every certificate with conirank --verify (on this machine) "
                   "before summarising; one that does not match is FAILED and runs again on "
                   "resume")
    return p


def parse_arguments(argv):
    parser = build_parser()
    args = parser.parse_args(argv)
    # The certificates are checked by conirank on this machine, the binary found when the
    # first check is due.
    args.checks = CertificateChecks(lambda: find_conirank(args, False))
    if args.out == "":
        parser.error("--out must not be empty")
    if args.summarize:
        extra = [name for name, value in (("--m", args.m), ("--t", args.t),
                                          ("--cases", args.cases), ("--slurm", args.slurm),
                                          ("--rerun-from", args.rerun_from),
                                          ("--sshloginfile", args.sshloginfile),
                                          ("--long-seconds", args.long_seconds),
                                          ("--threads", None if args.verify else args.threads))
                 if value is not None]
        if extra:
            parser.error(f"--summarize takes only --out (and --no-plot, --verify, -j, "
                         f"--conirank, --threads with --verify), not {extra[0]}")
        args.case_list = None
        return args
    if args.rerun_from is not None:
        if args.m is not None or args.t is not None or args.cases is not None:
            parser.error("--rerun-from replaces --m, --t and --cases; give one of them")
        try:
            args.case_list = cases_to_rerun(args.rerun_from, args.out, args.checks)
        except ValueError as e:
            parser.error(str(e))
    elif args.cases is not None:
        if args.m is not None or args.t is not None:
            parser.error("--cases replaces --m and --t; give one or the other")
        try:
            args.case_list = cases_from_file(args.cases)
        except ValueError as e:
            parser.error(str(e))
    else:
        if args.m is None or args.t is None:
            parser.error("give --m A..B and --t A..B|all, or --cases FILE")
        try:
            args.case_list = cases_from_ranges(args.m, args.t)
        except ValueError as e:
            parser.error(str(e))
    if args.sshloginfile is not None:
        if args.slurm is not None:
            parser.error("--slurm and --sshloginfile exclude each other")
        if not os.path.isfile(args.sshloginfile) or not os.access(args.sshloginfile, os.R_OK):
            parser.error(f"--sshloginfile {args.sshloginfile}: not a readable file")
        args.sshloginfile = os.path.abspath(args.sshloginfile)
    return args


def main(argv):
    args = parse_arguments(argv)
    out = args.out
    if args.summarize:
        record = read_record(out)
        if record is None:
            raise SweepError(f"{out} holds no sweep ({RECORD} missing)")
        lock = lock_folder(out)
        if args.verify:
            verify_certificates(out, record["cases"], args.checks, args.jobs, case_threads(args))
        summarize(out, record["cases"], not args.no_plot, args.checks, show_grid=True)
        os.close(lock)
        return 0
    remote = args.sshloginfile is not None
    binary = find_conirank(args, remote)
    limits = limit_arguments(args)
    threads = case_threads(args)
    parallel = find_parallel() if args.slurm is None else None
    if remote:
        check_hosts(args, binary, parallel)
    prepare_folder(out)
    lock = lock_folder(out)
    # The thread count changes no result, so a sweep may resume with another.
    cases = record_sweep(out, args.case_list, job_command(binary, limits))
    bound = PivotBound()
    # The long cases keep checkpoints; the job of a sweep without any is the one it always was.
    long = long_cases(cases, vars(args), threads, args.long_seconds, bound)
    if args.rerun_from is not None:
        linked = link_checkpoints(args.rerun_from, out, [c for c in args.case_list if c in long])
        if linked:
            print(f"{PROG}: {len(linked)} case(s) go on from their checkpoints in "
                  f"{args.rerun_from}", file=sys.stderr)
    if args.slurm is not None:
        try:
            if slurm_output(out) is not None:
                os.makedirs(os.path.join(out, "slurm"), exist_ok=True)
            write_atomically(args.slurm, slurm_script(out, cases,
                                                      job_script(binary, limits, threads, long,
                                                                 slurm=True),
                                                      threads, vars(args), bound, long))
            os.chmod(args.slurm, 0o755)
        except OSError as e:
            raise SweepError(f"cannot write {args.slurm}: {e.strerror}")
        mark_slurm(out)
        for line in slurm_warnings(cases, vars(args), bound):
            print(f"{PROG}: warning: {line}", file=sys.stderr)
        print(f"{PROG}: wrote {args.slurm} for {len(cases)} cases; submit it with "
              f"sbatch, then run {PROG} --summarize --out {shlex.quote(out)}")
        return 0
    if args.rerun_from is not None:
        print(f"{PROG}: {len(args.case_list)} case(s) of {args.rerun_from} stopped on a limit or "
              f"failed; they run in {out}", file=sys.stderr)
    reconcile_joblog(out, cases, args.checks)
    run_parallel(args, out, job_command(binary, limits, threads, long), parallel, cases, lock,
                 signal_lead(list(long), vars(args), bound) if long else None)
    if args.verify:
        verify_certificates(out, cases, args.checks, args.jobs, threads)
    summarize(out, cases, not args.no_plot, args.checks)
    os.close(lock)
    return 0


def run(argv):
    """main, with its failures as one line and exit status 1 (130 when interrupted)."""
    try:
        return main(argv)
    except (SweepError, OSError) as e:
        print(f"{PROG}: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
