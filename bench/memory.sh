#!/usr/bin/env bash
# Peak memory of the factor tables and of whole runs for growing m with t = 3m (a handful of
# columns, full factor tables). Prints, per m, the table sizes and peak RSS of the table
# builder (bench/factor_memory) and the peak RSS and wall time of the whole case run. Every
# process runs under an address-space cap (MEMORY_CAP_GIB, default 8, or MEMORY_CAP_MIB) so that a large m fails
# with an allocation error instead of pressing the machine; such a failure is printed with its
# m and status, and the next m is measured all the same (the point is to see where it fails).
# Usage: [BUILD_DIR=DIR] [JOBS=N] bench/memory.sh [m ...]   (default 15 20 25 30; build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build=${BUILD_DIR:-build/bench}
cap_mib=${MEMORY_CAP_MIB:-$(( ${MEMORY_CAP_GIB:-8} * 1024 ))}
cap=$(( cap_mib * 1024 * 1024 ))
release_build . "$build" conirank factor_memory
[ $# -gt 0 ] || set -- 15 20 25 30
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "address-space cap: $cap_mib MiB"
for m in "$@"; do
  status=0
  prlimit --as="$cap" "$build/bench/factor_memory" "$m" 2>"$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "m=$m factor tables FAILED with status $status: $(tail -1 "$work/err")"
  fi
  status=0
  /usr/bin/time -f "m=$m t=$((3 * m)) whole_run_peak_rss_kib=%M wall_seconds=%e" -o "$work/time" \
    prlimit --as="$cap" "$build/conirank" --case "$m" $((3 * m)) >/dev/null 2>"$work/err" ||
    status=$?
  grep '^m=' "$work/time"
  case $status in
    0 | 3 | 4) ;;
    *) echo "m=$m t=$((3 * m)) whole run FAILED with status $status: $(grep -v '^PROGRESS' "$work/err" | tail -1)" ;;
  esac
done
