"""A private one-node Slurm cluster for the tests: munged, slurmctld and slurmd started in a
folder with a generated configuration and stopped again at the end.

    with SlurmCluster(folder, Skip) as cluster:
        subprocess.run(["sbatch", "--wait", script], env=cluster.env())

Every client command must run with cluster.env(): it points SLURM_CONF at the cluster's
configuration, which names the cluster's own munge socket and ports, so that two clusters run
side by side on one host. Where the cluster cannot start here (not root, a binary missing, the
node never comes up) entering it raises the skip exception given to the constructor, with the
tails of the daemons' logs; whatever had started is stopped first.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

DAEMONS = ("munged", "slurmctld", "slurmd")
CLIENTS = ("sinfo", "sbatch", "srun")
START_SECONDS = 30
STOP_SECONDS = 20


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def machine_memory_mb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    raise OSError("no MemTotal in /proc/meminfo")


def running(pid):
    """True while the process exists and is not a zombie (a daemon is not our child, and the
    process that adopts it may be slow to reap it, or never do so)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z"


class SlurmCluster:
    def __init__(self, folder, skip):
        self.folder = os.path.abspath(folder)
        self.skip = skip
        self.host = socket.gethostname().split(".")[0]
        self.conf = os.path.join(self.folder, "slurm.conf")
        self.started = []  # (name, pid file) of the daemons started, in order

    def path(self, name):
        return os.path.join(self.folder, name)

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["SLURM_CONF"] = self.conf
        return env

    # -----------------------------------------------------------------------------------------

    def __enter__(self):
        if os.geteuid() != 0:
            raise self.skip("a private Slurm needs root (its daemons run as root)")
        for tool in DAEMONS + CLIENTS:
            if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
                raise self.skip(f"{tool} not installed (Debian packages slurm-wlm, munge)")
        os.makedirs(self.folder, exist_ok=True)
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _start(self):
        key = self.path("munge.key")
        with open("/dev/urandom", "rb") as random, open(key, "wb") as f:
            f.write(random.read(1024))
        os.chmod(key, 0o600)
        self._daemon("munged", "munged.pid",
                     ["--force", f"--key-file={key}", f"--socket={self.path('munge.sock')}",
                      f"--pid-file={self.path('munged.pid')}",
                      f"--log-file={self.path('munged.log')}",
                      f"--seed-file={self.path('munge.seed')}"])
        self._write_conf()
        self._daemon("slurmctld", "slurmctld.pid", ["-f", self.conf])
        self._daemon("slurmd", "slurmd.pid", ["-f", self.conf])
        deadline = time.monotonic() + START_SECONDS
        state = ""
        while time.monotonic() < deadline:
            result = subprocess.run(["sinfo", "--noheader", "--nodes", self.host, "-o", "%T"],
                                    env=self.env(), text=True, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT)
            state = result.stdout.strip()
            if result.returncode == 0 and state == "idle":
                return
            time.sleep(0.3)
        raise self.skip(f"the node never became idle within {START_SECONDS} s (sinfo: "
                        f"{state!r})" + self.log_tails())

    def _write_conf(self):
        # The processors this process may use (nproc); slurmd accepts a count below the
        # hardware's.
        cpus = len(os.sched_getaffinity(0))
        memory = max(1, machine_memory_mb() * 9 // 10)
        d = self.folder
        text = f"""# A one-node cluster for the tests; everything it writes stays in {d}.
ClusterName=conirank-test
SlurmctldHost={self.host}
SlurmUser=root
SlurmdUser=root
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
StateSaveLocation={d}/state
SlurmdSpoolDir={d}/spool
SlurmctldPidFile={d}/slurmctld.pid
SlurmdPidFile={d}/slurmd.pid
SlurmctldLogFile={d}/slurmctld.log
SlurmdLogFile={d}/slurmd.log
AuthType=auth/munge
AuthInfo=socket={d}/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
JobCompType=jobcomp/none
# sbatch --wait polls every 2 s when MinJobAge / 2 <= 2; under the default 300 it backs off to
# 8 s and then 32 s. A finished job stays known for MinJobAge or longer, more than one poll.
MinJobAge=5
AccountingStorageType=accounting_storage/none
NodeName={self.host} CPUs={cpus} RealMemory={memory} State=UNKNOWN
PartitionName=debug Nodes={self.host} Default=YES MaxTime=INFINITE State=UP
"""
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(self.conf, "w") as f:
            f.write(text)

    def _daemon(self, name, pid_file, args):
        """Starts a daemon (it forks into the background) and waits for its pid file."""
        binary = shutil.which(name) or f"/usr/sbin/{name}"
        pid_path = self.path(pid_file)
        self.started.append((name, pid_path))
        result = subprocess.run([binary] + args, env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise self.skip(f"{name} did not start (status {result.returncode}): "
                            f"{result.stdout.strip()}" + self.log_tails())
        deadline = time.monotonic() + START_SECONDS
        while self._pid(pid_path) is None or not running(self._pid(pid_path)):
            if time.monotonic() > deadline:
                raise self.skip(f"{name} wrote no pid file, or exited" + self.log_tails())
            time.sleep(0.1)

    @staticmethod
    def _pid(path):
        try:
            with open(path) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def log_tails(self, lines=15):
        text = ""
        for name in DAEMONS:
            try:
                with open(self.path(f"{name}.log"), errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
            except OSError:
                continue
            text += f"\n--- last lines of {name}.log ---\n" + "\n".join(tail)
        return text

    def stop(self):
        """Stops the daemons in the reverse order of their start and waits for them to go."""
        while self.started:
            name, pid_path = self.started.pop()
            pid = self._pid(pid_path)
            if pid is None or not running(pid):
                continue
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    break
                deadline = time.monotonic() + STOP_SECONDS
                while running(pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if not running(pid):
                    break
