#!/usr/bin/env bash
# Peak memory of the factor tables and of whole runs for growing m with t = 3m (a handful of
# columns, full factor tables). Prints, per m, the table sizes and peak RSS of the table
# builder (bench/factor_memory) and the peak RSS and wall time of the whole case run. Every
# process runs under an address-space cap (MEMORY_CAP_GIB, default 8) so that a large m fails
# with an allocation error instead of pressing the machine.
# Usage: scripts/measure_memory.sh [m ...]   (default 15 20 25 30)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/dev}
cap=$(( ${MEMORY_CAP_GIB:-8} * 1024 * 1024 * 1024 ))
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 2 --target conirank factor_memory >/dev/null
[ $# -gt 0 ] || set -- 15 20 25 30
for m in "$@"; do
  prlimit --as="$cap" "$build/bench/factor_memory" "$m"
  /usr/bin/time -f "m=$m t=$((3 * m)) whole_run_peak_rss_kib=%M wall_seconds=%e" \
    prlimit --as="$cap" "$build/conirank" --case "$m" $((3 * m)) 2>&1 >/dev/null |
    grep -v '^PROGRESS'
done
