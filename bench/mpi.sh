#!/usr/bin/env bash
# Figures of conirank-mpi beside conirank on this machine: for each case, the walk in one
# process (one thread, and the default threads), then across 1, 2 and 4 MPI ranks (one
# reducing thread each), with the wall time of the whole run, the seconds of the RESULT line,
# the peak resident memory, and the table of what each rank did (CONIRANK_RANK_REPORT).
#
#   bash bench/mpi.sh [BUILD_DIR] [CASES...]      e.g. bash bench/mpi.sh build "20 11" "24 13"
set -euo pipefail
build=${1:-build}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("20 11" "24 13")
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none
report=$(mktemp)
trap 'rm -f "$report"' EXIT
echo "processors: $(nproc)"

seconds() { grep -o 'build_seconds=[0-9.]* elimination_seconds=[0-9.]*' | tr '\n' ' '; }
for c in "${cases[@]}"; do
  echo "== case $c"
  for threads in 1 0; do
    line=$( { /usr/bin/time -f "wall %e s, peak %M KiB" "$build/conirank" --case $c \
      --threads $threads 2>&1 >/dev/null | grep -v '^PROGRESS'; } 2>&1)
    echo "conirank --threads $threads: $line"
  done
  for ranks in 1 2 4; do
    out=$( { CONIRANK_RANK_REPORT=$report /usr/bin/time -f "wall %e s" mpirun --bind-to none \
      -np $ranks "$build/conirank-mpi" --case $c --threads 1 2>/dev/null | tail -1 | seconds; } 2>&1 |
      tr '\n' ' ')
    echo "conirank-mpi on $ranks ranks: $out"
    [ "$ranks" -gt 1 ] && column -t "$report"
  done
done
