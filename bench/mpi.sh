#!/usr/bin/env bash
# Figures of conirank-mpi beside conirank on this machine: for each case, the walk in one
# process (on one thread, then on the default threads), then across 1, 2 and 4 MPI ranks (each
# on its default threads, then on one reducing thread each), with the wall time of the whole
# run, the RESULT line's seconds, the peak resident memory, and the table of what each worker did
# (CONIRANK_RANK_REPORT). A run that fails (exit status other than 0, 3 and 4, the verdicts and
# the stop by a limit) is shown as FAILED with its status and its last ERROR line, and the
# script then ends with status 1 after the other runs.
#
#   [RANKS="1 2 4"] bash bench/mpi.sh [BUILD_DIR [CASE...]]   e.g. bash bench/mpi.sh build "20 11"
set -euo pipefail
build=${1:-build}
shift || true
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=("20 11" "24 13")
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "processors: $(nproc)"

# One run (in this shell, so that failed counts): its wall time and peak memory (of the launcher's children too), then the seconds and
# the verdict of its RESULT line, or FAILED with the status and the last ERROR line.
failed=0
measure() {
  local status=0
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || status=$?
  read -r wall peak < <(grep -E '^[0-9.]+ [0-9]+$' "$work/time" | tail -1 || echo "- -")
  case $status in
    0 | 3 | 4)
      printf 'wall %ss peak %s KiB  %s\n' "$wall" "$peak" \
        "$(grep -o 'build_seconds=[0-9.]* elimination_seconds=[0-9.]*\|verdict=.*' "$work/out" | tr '\n' ' ')"
      ;;
    *)
      failed=$((failed + 1))
      printf 'FAILED with status %s after %ss: %s\n' "$status" "$wall" \
        "$(grep '^ERROR' "$work/err" | tail -1 || echo 'no ERROR line')"
      ;;
  esac
}

# No pivot memory guard: the cases here hold more pivot entries than its default allows.
limits=(--max-pivot-nonzeros 1000000000000)
for c in "${cases[@]}"; do
  echo "== case $c"
  for threads in 1 0; do
    printf 'conirank --threads %s: ' "$threads"
    measure "$build/conirank" --case $c "${limits[@]}" --threads $threads
  done
  for ranks in ${RANKS:-1 2 4}; do
    for threads in 0 1; do
      rm -f "$work/report"
      printf 'conirank-mpi on %s ranks, --threads %s: ' "$ranks" "$threads"
      CONIRANK_RANK_REPORT=$work/report measure mpirun --bind-to none --oversubscribe -np $ranks \
        "$build/conirank-mpi" --case $c "${limits[@]}" --threads $threads
      if [ -f "$work/report" ]; then column -t "$work/report"; fi
    done
  done
done
if [ "$failed" -gt 0 ]; then
  echo "$failed runs FAILED" >&2
  exit 1
fi
