#!/usr/bin/env bash
# Writes results/dependencies/: the dependencies (conirank --export-dependencies) of the
# boundary case t = floor(m/2) of every m from 2 to 20 (m = 1 has no such case), the last
# rank-deficient t of each m, nullity 1 or 2; a file larger than 1 MB is kept xz-compressed.
#
#   scripts/boundary-dependencies.sh [CONIRANK]     (default build/conirank)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/conirank}
out=results/dependencies
mkdir -p "$out"
for m in $(seq 2 20); do
  t=$((m / 2))
  file=$out/m$m-t$t.txt
  rm -f "$file" "$file.xz"
  status=0
  "$bin" --case "$m" "$t" --max-pivot-nonzeros 100000000000 --threads 2 \
    --export-dependencies "$file" >/dev/null 2>&1 || status=$?
  # A rank-deficient case ends with status 3.
  [ "$status" = 3 ] || { echo "$0: ($m,$t) ended with status $status" >&2; exit 1; }
  echo "($m,$t):$(head -1 "$file" | grep -o ' dependencies=[0-9]*'), $(stat -c %s "$file") bytes"
  [ "$(stat -c %s "$file")" -le 1000000 ] || xz -9 "$file"
done
