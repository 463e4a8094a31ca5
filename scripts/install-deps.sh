#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the cross-check, the sweeps and the
# fuzzers need, when some are missing (apt-get update, then apt-get install -y). Runs apt-get
# through sudo when not run as root.
set -euo pipefail

# The build: a C++20 compiler, CMake, and nlohmann-json (the certificate reader of --verify).
packages=(g++ cmake make nlohmann-json3-dev)
# The tests and benchmarks: GoogleTest, Google Benchmark, Python 3 (the sweep script).
packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3)
# The LinBox cross-check of the rank (its pkg-config file also names NTL, IML and FLINT).
packages+=(pkg-config liblinbox-dev libntl-dev libiml-dev libflint-dev)
# conirank-sweep: GNU parallel runs the cases, gnuplot draws the verdicts; its test of remote
# hosts starts a private sshd and brings the files back with rsync.
packages+=(parallel gnuplot-nox openssh-server rsync)
# conirank-mpi and its tests: Open MPI; the tests' private one-node Slurm: slurm-wlm and munge.
packages+=(openmpi-bin libopenmpi-dev slurm-wlm munge)
# The fuzzers: clang with its libFuzzer and sanitizer runtimes.
packages+=(clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "missing packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
