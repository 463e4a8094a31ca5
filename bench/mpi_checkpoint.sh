#!/usr/bin/env bash
# The checkpoints of conirank-mpi on this machine, side by side in one sitting, REPS times each:
#  - the walk's seconds without checkpoints and with one every EVERY seconds (default 1: far more
#    often than the default interval, so that their cost shows);
#  - the seconds from a SIGTERM to mpirun, STOP seconds into the run, until the job has ended,
#    without --checkpoint (the launcher's own teardown) and with it (a cut, every rank's share
#    written and checked, the manifest, then the same teardown), with the checkpoint's bytes;
#  - every checkpoint of the SIGTERM resumed once on the same ranks, its RESULT line against the
#    one of the run without a stop.
# Prints each run, then the medians and their differences.
#
#   [RANKS=2] [REPS=3] [EVERY=1] [STOP=6] bash bench/mpi_checkpoint.sh [BUILD_DIR [M T]]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${1:-build}
m=${2:-18}
t=${3:-10}
ranks=${RANKS:-2}
reps=${REPS:-3}
every=${EVERY:-1}
stop=${STOP:-6}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run=(mpirun -q --bind-to none --oversubscribe -np "$ranks" "$build/conirank-mpi" --case "$m" "$t"
  --threads 1 --max-pivot-nonzeros 1000000000000)

whole=$("${run[@]}" 2>/dev/null | grep '^RESULT')
echo "case ($m,$t) on $ranks ranks of one reducing thread: $(field elimination_seconds "$whole") s of walk"
wrong=0
for rep in $(seq "$reps"); do
  rm -f "$work"/e.ckpt*
  plain=$("${run[@]}" 2>/dev/null | grep '^RESULT')
  kept=$("${run[@]}" --checkpoint "$work/e.ckpt" --checkpoint-every "$every" 2>/dev/null |
    grep '^RESULT')
  echo "walk: $(field elimination_seconds "$plain") s plain, $(field elimination_seconds "$kept") s with a checkpoint every $every s"
  field elimination_seconds "$plain" >>"$work/plain"
  field elimination_seconds "$kept" >>"$work/kept"

  for with in no yes; do
    rm -f "$work"/s.ckpt*
    extra=()
    [ "$with" = yes ] && extra=(--checkpoint "$work/s.ckpt")
    "${run[@]}" "${extra[@]}" >/dev/null 2>&1 &
    job=$!
    sleep "$stop"
    start=$(date +%s.%N)
    kill -TERM "$job"
    wait "$job" || true
    took=$(seconds_since "$start")
    echo "$took" >>"$work/term-$with"
    if [ "$with" = yes ]; then
      bytes=$(cat "$work"/s.ckpt "$work"/s.ckpt.rank* | wc -c)
      echo "$bytes" >>"$work/bytes"
      resumed=$("${run[@]}" --resume "$work/s.ckpt" 2>/dev/null | grep '^RESULT' || true)
      same=yes
      [ "$(without_seconds <<<"$resumed")" = "$(without_seconds <<<"$whole")" ] || same=no
      [ "$same" = yes ] || wrong=$((wrong + 1))
      echo "SIGTERM at $stop s with --checkpoint: ended in $took s, checkpoint $bytes bytes, resumed as one run: $same"
    else
      echo "SIGTERM at $stop s without --checkpoint: ended in $took s"
    fi
  done
done
p=$(median <"$work/plain")
k=$(median <"$work/kept")
tn=$(median <"$work/term-no")
ty=$(median <"$work/term-yes")
echo "median walk: $p s plain, $k s with checkpoints every $every s (ratio $(ratio "$k" "$p"))"
echo "median SIGTERM to the end: $tn s without, $ty s with the checkpoint ($(awk -v a="$ty" -v b="$tn" 'BEGIN {printf "%.3f", a - b}') s for the cut and its write), $(median <"$work/bytes") bytes"
if [ "$wrong" -gt 0 ]; then
  echo "$wrong resumed runs differ from the run without a stop"
  exit 1
fi
