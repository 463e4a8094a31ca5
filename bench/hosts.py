#!/usr/bin/env python3
"""Figures of conirank-mpi across emulated hosts (scripts/emulated-hosts: one rank per network
namespace, Open MPI over TCP, links delayed and capped by wirefilter), beside one process on the
same processors.

For each case and each host count, link and cap: the median of RUNS runs of the wall time (the
launcher's whole run) and of the RESULT line's elimination seconds; from the median run's rank
report (CONIRANK_RANK_REPORT), the bytes and messages the ranks sent per stored pivot entry and
per column (in all, and by kind: columns, batches of headers, outcomes to the driver), and
each rank's busy and waiting seconds (its workers together), peak resident
memory, pivot entries held and bytes sent; whether every run's
lines equal one process's (seconds aside). x_one is the walk's seconds (elimination_seconds)
against one process's. Then the figures the targets are stated in.

  python3 bench/hosts.py [--build DIR] [--case M T ...] [--hosts 2 4 8]
      [--links direct vde 1 5] [--caps none 10 1] [--threads 1] [--runs 3]
      [--cpus "L1 L2 .." | --own-processors N [--driver-processors K]]

A link is "direct" (a veth on the bridge: about 0.05 ms round trip), "vde" (the vde path with no
delay added: about 0.1-0.3 ms one way idle, more under load; wirefilter counts whole
milliseconds, so this is the 0.2 ms link) or a whole number of milliseconds added one way on the
vde path. A cap (Gbit/s each way) needs the vde path and is not applied to direct links. --cpus
gives each host its own processors (taskset); one process then runs on all of them. Each run is
bounded by --timeout seconds. The defaults make the whole table (30 configurations a case, 3
runs each: more than an hour for (20,11) and (22,12)); name a few to keep a run short, e.g.
--case 20 11 --hosts 2 4 --links direct vde 1 5 --caps none (about 15 minutes).

--own-processors N gives each host N processors of its own, disjoint: host I (from 1) the
processors (I-1)N to IN-1, its rank, every thread of it and its link's filter pinned there
(taskset in the hosts' launch); the one process each host count is set beside runs on the
union of those hosts' processors (HOSTS x N of them, K more with the option below), in the
same run. Rank 0 is host 1: its
driver (its main thread, three assembly threads, two fold threads) shares host 1's N processors
with its reducing part, so every host has N processors and the driver's are counted among rank
0's; --driver-processors K gives host 1 K more for them (host 1 has N + K, the others follow
it). The host counts must fit the machine (HOSTS x N + K processors at most).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATED_HOSTS = os.path.join(HERE, "..", "scripts", "emulated-hosts")
LIMITS = ["--max-pivot-nonzeros", "1000000000000"]


def without_seconds(text):
    return re.sub(r"(seconds=)[0-9.]+", r"\1S", text)


def tool_lines(stderr):
    return "\n".join(line for line in stderr.splitlines()
                     if re.match(r"(PROGRESS|ERROR|WARNING) ", line))


def field(stdout, name):
    m = re.search(rf"\b{name}=(\S+)", stdout)
    return m.group(1) if m else None


def inner(args):
    """Inside emulated-hosts exec: RUNS runs of the job, each's wall, lines and report."""
    mpirun = os.environ["EMU_MPIRUN"]
    for k in range(args.runs):
        report = os.path.join(args.inner, f"report{k}")
        env = dict(os.environ, CONIRANK_RANK_REPORT=report)
        start = time.monotonic()
        try:
            got = subprocess.run([mpirun, args.conirank_mpi] + args.command, env=env, text=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=args.timeout)
            status = got.returncode
            out, err = got.stdout, got.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = "timeout", decoded(e.stdout), decoded(e.stderr)
        wall = time.monotonic() - start
        with open(os.path.join(args.inner, f"run{k}"), "w") as f:
            f.write(f"{status}\n{wall}\n")
        with open(os.path.join(args.inner, f"out{k}"), "w") as f:
            f.write(out)
        with open(os.path.join(args.inner, f"err{k}"), "w") as f:
            f.write(err)


def read_report(path):
    """The rank report as a list of dicts (every value an int)."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        rows = [line.split() for line in f if line.strip()]
    head = rows[0]
    return [dict(zip(head, map(int, row))) for row in rows[1:]]


def own_processors(hosts, per_host, driver=0):
    """The processor lists of hosts hosts, per_host processors each and driver more on host 1,
    disjoint, from processor 0."""
    firsts = [0] + [driver + i * per_host for i in range(1, hosts)]
    sizes = [per_host + driver] + [per_host] * (hosts - 1)
    return [f"{first}-{first + size - 1}" for first, size in zip(firsts, sizes)]


def host_cpus(args, hosts):
    """The processor list of each of hosts hosts, or None when the hosts share the machine's."""
    if args.own_processors:
        return own_processors(hosts, args.own_processors, args.driver_processors)
    return args.cpus[:hosts] if args.cpus else None


def standard_error(label, text):
    """Prints a failed run's standard error whole (its last 200 lines), each line indented."""
    lines = (text or "").splitlines()
    print(f"      {label}, standard error ({len(lines)} lines"
          f"{', the last 200' if len(lines) > 200 else ''}):", flush=True)
    for line in lines[-200:]:
        print(f"        {line}", flush=True)


def decoded(text):
    """A TimeoutExpired's partial output as text (bytes there, whatever text= said)."""
    if isinstance(text, bytes):
        return text.decode(errors="replace")
    return text or ""


def one_process(build, case, threads, cpus, runs, timeout):
    """The median wall of runs runs of one process on cpus (all when None) and its last run;
    ends the bench, with its standard error printed, when a run fails."""
    command = [os.path.join(build, "conirank"), "--case"] + case + LIMITS + ["--threads", threads]
    if cpus:
        command = ["taskset", "-c", ",".join(cpus)] + command
    walls, last = [], None
    for _ in range(runs):
        start = time.monotonic()
        try:
            last = subprocess.run(command, text=True, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            standard_error(f"one process timed out after {timeout} s", decoded(e.stderr))
            sys.exit(1)
        walls.append(time.monotonic() - start)
        if last.returncode not in (0, 3, 4) or field(last.stdout, "elimination_seconds") is None:
            standard_error(f"one process ended with status {last.returncode}", last.stderr)
            sys.exit(1)
    return statistics.median(walls), last


def across_hosts(args, case, hosts, link, cap):
    options = ["--hosts", str(hosts)]
    if link == "vde":
        options += ["--vde"]
    elif link != "direct":
        options += ["--delay", link]
    if cap != "none":
        options += ["--rate", cap]
    cpus = host_cpus(args, hosts)
    if cpus:
        options += ["--cpus", " ".join(cpus)]
    command = ["--case"] + case + LIMITS + ["--threads", args.threads]
    with tempfile.TemporaryDirectory() as tmp:
        program = os.path.abspath(os.path.join(args.build, "conirank-mpi"))
        inner_command = [sys.executable, os.path.abspath(__file__), "--inner", tmp,
                         "--conirank-mpi", program,
                         "--runs", str(args.runs), "--timeout", str(args.timeout), "--"] + command
        got = subprocess.run([EMULATED_HOSTS] + options + ["exec"] + inner_command, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=args.timeout * args.runs + 120)
        if got.returncode != 0:
            return {"error": f"emulated-hosts status {got.returncode}", "stderr": got.stderr}
        runs = []
        for k in range(args.runs):
            with open(os.path.join(tmp, f"run{k}")) as f:
                status, wall = f.read().split()
            with open(os.path.join(tmp, f"out{k}")) as f:
                out = f.read()
            with open(os.path.join(tmp, f"err{k}")) as f:
                err = f.read()
            runs.append({"status": status, "wall": float(wall), "out": out, "err": err,
                         "report": read_report(os.path.join(tmp, f"report{k}"))})
    return {"runs": runs}


def summary(result, one, hosts):
    if "error" in result:
        return None, result
    runs = result["runs"]
    same = all(r["status"] == str(one.returncode) and
               without_seconds(r["out"]) == without_seconds(one.stdout) and
               without_seconds(tool_lines(r["err"])) == without_seconds(tool_lines(one.stderr))
               for r in runs)
    walls = sorted(r["wall"] for r in runs)
    median_run = sorted(runs, key=lambda r: r["wall"])[len(runs) // 2]
    elim = statistics.median(float(field(r["out"], "elimination_seconds") or "nan") for r in runs)
    report = median_run["report"]
    columns = int(field(one.stdout, "processed_columns"))
    entries = int(field(one.stdout, "pivot_nonzeros"))
    sent = sum(w["bytes_sent"] for w in report)
    messages = sum(w["messages_sent"] for w in report)
    busy = [sum(w["busy_ms"] for w in report if w["rank"] == r) / 1e3 for r in range(hosts)]
    wait = [sum(w["waiting_ms"] for w in report if w["rank"] == r) / 1e3 for r in range(hosts)]
    peak = [max((w["peak_resident_kib"] for w in report if w["rank"] == r), default=0) / 2**20
            for r in range(hosts)]
    held = [sum(w["pivot_entries"] for w in report if w["rank"] == r) for r in range(hosts)]
    differing = [r for r in runs
                 if not (r["status"] == str(one.returncode) and
                         without_seconds(r["out"]) == without_seconds(one.stdout) and
                         without_seconds(tool_lines(r["err"])) ==
                         without_seconds(tool_lines(one.stderr)))]
    figures = {"wall": statistics.median(walls), "walls": walls, "elim": elim, "same": same,
               "differing": differing,
               "peak": peak, "held": held,
               "sent": [sum(w["bytes_sent"] for w in report if w["rank"] == r)
                        for r in range(hosts)],
               "over_links": [sum(w["bytes_sent"] - w.get("own_rank_bytes", 0)
                                  for w in report if w["rank"] == r) for r in range(hosts)],
               "bytes_per_entry": sent / max(entries, 1), "bytes_per_column": sent / columns,
               "messages_per_column": messages / columns, "busy": busy, "wait": wait,
               "kinds": {kind: (sum(w.get(f"{kind}_bytes", 0) for w in report) / max(entries, 1),
                                sum(w.get(f"{kind}_messages", 0) for w in report) / columns)
                         for kind in ("column", "header", "outcome")},
               "own_rank_per_entry": sum(w.get("own_rank_bytes", 0) for w in report) /
               max(entries, 1)}
    return figures, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inner")
    parser.add_argument("--conirank-mpi")
    parser.add_argument("--build", default="build")
    parser.add_argument("--case", nargs=2, action="append")
    parser.add_argument("--hosts", nargs="+", type=int, default=[2, 4, 8])
    parser.add_argument("--links", nargs="+", default=["direct", "vde", "1", "5"])
    parser.add_argument("--caps", nargs="+", default=["none", "10", "1"])
    parser.add_argument("--threads", default="1")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=600)
    parser.add_argument("--cpus", type=lambda s: s.split())
    parser.add_argument("--own-processors", type=int, metavar="N")
    parser.add_argument("--driver-processors", type=int, default=0, metavar="K")
    parser.add_argument("command", nargs="*")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    if args.own_processors is not None:
        if args.cpus:
            parser.error("--cpus and --own-processors are two ways of the same thing: give one")
        most = max(args.hosts) * args.own_processors + args.driver_processors
        if args.own_processors < 1 or args.driver_processors < 0 or most > (os.cpu_count() or 1):
            parser.error(f"--own-processors {args.own_processors}: {max(args.hosts)} hosts need "
                         f"{most} processors, this machine has {os.cpu_count()}")
    cases = args.case or [["20", "11"], ["22", "12"]]
    where = ""
    if args.cpus:
        where = f", host processors: {args.cpus}"
    elif args.own_processors:
        where = (f", {args.own_processors} processors of its own a host (rank 0's driver among "
                 f"host 1's, with {args.driver_processors} more there), one process on the same "
                 "hosts' processors")
    print(f"processors: {os.cpu_count()}, reducing threads a rank: {args.threads}, "
          f"runs: {args.runs} (medians){where}; load {os.getloadavg()[0]:.1f}")
    failed = 0
    for case in cases:
        # One process on the processors of the hosts beside it: the same for every host count,
        # unless each host has processors of its own, then on those of the hosts of its rows.
        baselines = {}

        def baseline(hosts):
            cpus = host_cpus(args, hosts) if args.own_processors else args.cpus
            key = tuple(cpus or ())
            if key not in baselines:
                wall_one, one = one_process(args.build, case, args.threads, cpus, args.runs,
                                            args.timeout)
                on = f" on processors {','.join(cpus)}" if cpus else ""
                print(f"== case ({case[0]},{case[1]}): one process --threads {args.threads}{on}: "
                      f"wall {wall_one:.2f} s, elimination "
                      f"{field(one.stdout, 'elimination_seconds')} s, "
                      f"{field(one.stdout, 'pivot_nonzeros')} stored pivot entries, "
                      f"{field(one.stdout, 'processed_columns')} columns; load "
                      f"{os.getloadavg()[0]:.1f}", flush=True)
                print("hosts link   cap  wall_s (runs)            elim_s  x_one  B/entry  "
                      "B/column  msg/column  same  busy_s/waiting_s by rank", flush=True)
                baselines[key] = one
            return baselines[key]

        table = {}
        for hosts in args.hosts:
            one = baseline(hosts)
            elim_one = float(field(one.stdout, "elimination_seconds"))
            for link in args.links:
                for cap in args.caps:
                    if link == "direct" and cap != "none":
                        continue
                    figures, error = summary(across_hosts(args, case, hosts, link, cap), one,
                                             hosts)
                    if error:
                        failed += 1
                        print(f"{hosts:5} {link:6} {cap:4} FAILED: {error['error']}", flush=True)
                        standard_error("emulated-hosts", error.get("stderr", ""))
                        continue
                    table[(hosts, link, cap)] = figures
                    failed += 0 if figures["same"] else 1
                    for r in figures["differing"]:
                        print(f"      a run differs: status {r['status']}, wall {r['wall']:.1f} s",
                              flush=True)
                        standard_error("its run", r["err"])
                    ranks = " ".join(f"{b:.1f}/{w:.1f}"
                                     for b, w in zip(figures["busy"], figures["wait"]))
                    runs = ",".join(f"{w:.1f}" for w in figures["walls"])
                    print(f"{hosts:5} {link:6} {cap:4} {figures['wall']:7.2f} ({runs:14}) "
                          f"{figures['elim']:7.2f} {figures['elim'] / elim_one:6.2f} "
                          f"{figures['bytes_per_entry']:8.2f} {figures['bytes_per_column']:9.0f} "
                          f"{figures['messages_per_column']:11.2f}  "
                          f"{'yes' if figures['same'] else 'NO':4}  {ranks}", flush=True)
                    print("      by rank: peak GiB " +
                          " ".join(f"{p:.2f}" for p in figures["peak"]) + ", pivot entries G " +
                          " ".join(f"{e / 1e9:.3f}" for e in figures["held"]) + ", sent GB " +
                          " ".join(f"{b / 1e9:.2f}" for b in figures["sent"]) +
                          " (over links " +
                          " ".join(f"{b / 1e9:.2f}" for b in figures["over_links"]) + ")",
                          flush=True)
                    print("      by kind: B/entry msg/column " +
                          ", ".join(f"{kind} {b:.2f} {m:.2f}"
                                    for kind, (b, m) in figures["kinds"].items()) +
                          f"; to the sender's own rank {figures['own_rank_per_entry']:.2f} B/entry",
                          flush=True)
        targets(case, table, own=bool(args.own_processors or args.cpus))
    if failed:
        print(f"{failed} configurations FAILED or differ from one process", file=sys.stderr)
        return 1
    return 0


def targets(case, table, own):
    """The figures the targets are stated in, where this run has them, by the walk's seconds (the
    RESULT line's elimination_seconds: the wall time less the launch and the build)."""
    def wall(hosts, link, cap="none"):
        f = table.get((hosts, link, cap))
        return f["elim"] if f else None

    lines = []
    for hosts in (2, 4, 8):
        base, slow = wall(hosts, "vde"), wall(hosts, "5")
        if base and slow:
            lines.append(f"{hosts} hosts: +5 ms one way / vde path with none added: "
                         f"{slow / base:.2f}x (target at most 1.5x)")
        one_ms = wall(hosts, "1")
        if one_ms and slow:
            lines.append(f"{hosts} hosts: slope from +1 to +5 ms: {(slow - one_ms) / 4:.2f} s per "
                         f"ms one way (target at most 2 on (22,12))")
    if wall(2, "direct") and wall(4, "direct"):
        if own:
            lines.append(f"direct links, each host on its own processors: 2 hosts / 4 hosts: "
                         f"{wall(2, 'direct') / wall(4, 'direct'):.2f}x (target at least 1.6x)")
        else:
            lines.append(f"direct links: 4 hosts / 2 hosts: "
                         f"{wall(4, 'direct') / wall(2, 'direct'):.2f}x (target at most 1)")
    for hosts in (2, 4, 8):
        f = table.get((hosts, "direct", "none"))
        if f:
            lines.append(f"{hosts} hosts, direct: {f['bytes_per_entry']:.2f} bytes sent per stored "
                         f"pivot entry, {f['bytes_per_entry'] - f['own_rank_per_entry']:.2f} "
                         "over links (target at most 1.5 on 4 hosts)")
    for line in lines:
        print(f"  ({case[0]},{case[1]}) {line}")


if __name__ == "__main__":
    sys.exit(main())
