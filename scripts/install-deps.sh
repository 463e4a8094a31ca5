#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the cross-check, the sweeps and the
# fuzzers need, when some are missing (apt-get update, then apt-get install -y). Runs apt-get
# through sudo when not run as root.
#
#   bash scripts/install-deps.sh            everything: the build, every test, the fuzzers, the
#                                           benchmarks
#   bash scripts/install-deps.sh --tool     only what conirank needs to build and run
#   bash scripts/install-deps.sh --sweep    that, and what conirank-sweep and conirank-atlas need
set -euo pipefail

only=
case "${1:-}" in
  "") ;;
  --tool | --sweep) only=$1 ;;
  *)
    echo "usage: bash scripts/install-deps.sh [--tool | --sweep]" >&2
    exit 2
    ;;
esac

# The build: a C++20 compiler, CMake, nlohmann-json (the certificate reader of --verify) and
# xxHash (the checksums of a checkpoint).
packages=(g++ cmake make nlohmann-json3-dev libxxhash-dev)
# The sweeps and the atlas: Python 3, GNU parallel runs the cases, gnuplot draws the pictures.
sweep_packages=(python3 parallel gnuplot-nox)
# The tests and benchmarks: GoogleTest, Google Benchmark.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev)
# The LinBox cross-check of the rank (its pkg-config file also names NTL, IML and FLINT).
test_packages+=(pkg-config liblinbox-dev libntl-dev libiml-dev libflint-dev)
# The test of a sweep over remote hosts starts a private sshd and brings the files back with
# rsync.
test_packages+=(openssh-server rsync)
# conirank-mpi and its tests: Open MPI; the tests' private one-node Slurm: slurm-wlm and munge.
test_packages+=(openmpi-bin libopenmpi-dev slurm-wlm munge)
# The emulated hosts of conirank-mpi (scripts/emulated-hosts): network namespaces by iproute2,
# links delayed and capped by vde_switch and wirefilter.
test_packages+=(iproute2 vde-switch vde-wirefilter)
# The fuzzers: clang with its libFuzzer and sanitizer runtimes.
test_packages+=(clang-14 libclang-rt-14-dev)
# The benchmarks' instruction counts of the kernels (bench/kernel_counts.py): llvm-mca.
test_packages+=(llvm)

case "$only" in
  --tool) ;;
  --sweep) packages+=("${sweep_packages[@]}") ;;
  *) packages+=("${sweep_packages[@]}" "${test_packages[@]}") ;;
esac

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
