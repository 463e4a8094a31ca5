#!/usr/bin/env bash
# The checkpoint against the disk and the pivot store: one case walked on one thread until its
# pivot guard stops it, then its checkpoint written REPS times (each write with its read-back
# check), each beside a dd-like write of the same bytes to the same folder, and read back as a
# resume reads it (conirank_checkpoint_bench); then `dd bs=8M conv=fsync` itself copying the
# checkpoint, as the reference of the disk. Prints the bench's lines, the medians and their
# ratio, and the checkpoint's size over the store's.
#
#   [JOBS=N] bench/checkpoint.sh [M T PIVOTS [FOLDER [REPS]]]
#
# Defaults: (24,13) stopped at 60,000,000 stored entries, a fresh folder under build/ (the
# disk the tool's build lives on, removed at the end), 5 repetitions; a FOLDER given keeps
# the last checkpoint, bench.ckpt.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

m=${1:-24}
t=${2:-13}
pivots=${3:-60000000}
folder=${4:-}
reps=${5:-5}
release_build . build/bench conirank_checkpoint_bench
if [ -z "$folder" ]; then
  folder=$(mktemp -d build/checkpoint-bench-XXXXXX)
  trap 'rm -rf "$folder"' EXIT
fi

out=$(build/bench/bench/conirank_checkpoint_bench "$m" "$t" "$pivots" "$folder" "$reps")
echo "$out"
reps_lines=$(grep '^rep ' <<<"$out")
write=$(sed -n 's/.* write_s=\([^ ]*\).*/\1/p' <<<"$reps_lines" | median)
dd_s=$(sed -n 's/.* dd_s=\([^ ]*\).*/\1/p' <<<"$reps_lines" | median)
read_s=$(sed -n 's/.* read_s=\([^ ]*\).*/\1/p' <<<"$reps_lines" | median)
case_line=$(grep '^case ' <<<"$out")
echo "median write+check ${write} s, dd-like ${dd_s} s: ratio $(ratio "$write" "$dd_s"); median read ${read_s} s"
echo "checkpoint $(field checkpoint_bytes "$case_line") bytes, pivot store $(field store_bytes "$case_line") bytes: ratio $(field size_over_store "$case_line")"
echo "rebuilt on resume: build $(field build_s "$case_line") s on one thread, tables $(field table_bytes "$case_line") bytes, row numbering $(field index_bytes "$case_line") bytes"

# dd itself, copying the checkpoint the bench left (from the page cache) to the same folder.
dd_runs=()
for _ in $(seq 3); do
  start=$(date +%s.%N)
  dd if="$folder/bench.ckpt" of="$folder/dd.copy" bs=8M conv=fsync status=none
  dd_runs+=("$(seconds_since "$start")")
  rm -f "$folder/dd.copy"
done
echo "dd bs=8M conv=fsync of the checkpoint: median $(printf '%s\n' "${dd_runs[@]}" | median) s"
