#!/usr/bin/env bash
# Prints what --check-dependencies costs beside the walk of its case: the case walked without
# and with --export-dependencies and its dependency file checked, alternated so that all three
# see the same machine load; medians of the wall times, the ratios of the check to each walk,
# the largest resident set of each and the size of the file.
# usage: [JOBS=N] [DEPS=FILE] bench/check_dependencies.sh [CONIRANK] [M T] [RUNS]
#   (defaults: build/bench/conirank, built here in Release, 20 10 5). DEPS names a dependency
#   file of the case to check instead of the one the walk writes (then no walk exports). The
#   walks run with --max-pivot-nonzeros 4000000000, enough for (24,12) and (24,1).
set -euo pipefail
binary=${1:-}
m=${2:-20}
t=${3:-10}
runs=${4:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/bench/lib.sh"
if [ -z "$binary" ]; then
  release_build "$here" "$here/build/bench" conirank
  binary=$here/build/bench/conirank
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deps=${DEPS:-$work/deps.txt}

walk=(--case "$m" "$t" --max-pivot-nonzeros 4000000000)
for _ in $(seq "$runs"); do
  measure walk "${walk[@]}"
  if [ -z "${DEPS:-}" ]; then measure export "${walk[@]}" --export-dependencies "$deps"; fi
  measure check --check-dependencies "$deps"
  grep -q "valid=yes" "$work/out" || { echo "the check did not pass: $(cat "$work/err")" >&2; exit 1; }
done

walk_s=$(cut -d' ' -f1 "$work/walk" | median)
check_s=$(cut -d' ' -f1 "$work/check" | median)
echo "case ($m,$t), $runs runs each, alternated; $(cat "$work/out")"
echo "walk:                     median wall ${walk_s} s, max RSS $(cut -d' ' -f2 "$work/walk" | sort -n | tail -1) KB"
if [ -z "${DEPS:-}" ]; then
  export_s=$(cut -d' ' -f1 "$work/export" | median)
  echo "walk with the export:     median wall ${export_s} s, max RSS $(cut -d' ' -f2 "$work/export" | sort -n | tail -1) KB"
fi
echo "check:                    median wall ${check_s} s, max RSS $(cut -d' ' -f2 "$work/check" | sort -n | tail -1) KB"
echo "check / walk: $(ratio "$check_s" "$walk_s")"
if [ -z "${DEPS:-}" ]; then echo "check / walk with the export: $(ratio "$check_s" "$export_s")"; fi
echo "dependency file: $(head -1 "$deps" | sed 's/.* dependencies=//') dependencies, $(grep -c '^TERM' "$deps") terms, $(stat -c %s "$deps") bytes"
