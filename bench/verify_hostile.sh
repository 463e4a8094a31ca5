#!/usr/bin/env bash
# What --verify spends on certificates built to cost it: many extra keys, many objects in a
# list, lists nested deep under an unknown key and under a known one. Prints, for each binary
# given and each file, the median wall seconds and the median peak resident memory of RUNS runs
# (side by side, so that a loaded machine loads both alike).
#
# Usage: bench/verify_hostile.sh BINARY [BINARY...]   (e.g. a baseline build, then this one)
# Environment: RUNS (default 3), KEYS (default 20000), OBJECTS (default 100000),
# DEPTH (default 2000000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=${RUNS:-3}
keys=${KEYS:-20000}
objects=${OBJECTS:-100000}
depth=${DEPTH:-2000000}
[ $# -ge 1 ] || { echo "usage: $0 BINARY [BINARY...]" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$1" --case 4 5 --certificate "$tmp/good.json" >/dev/null 2>&1
python3 - "$tmp" "$keys" "$objects" "$depth" <<'PY'
import sys
tmp, keys, objects, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
good = open(f"{tmp}/good.json").read()
head = '"field_prime": 5,'
def put(name, text):
    open(f"{tmp}/{name}.json", "w").write(text)
put("keys", good.replace(head, head + "".join(f'"k{n}": 1, ' for n in range(keys)), 1))
put("objects", good.replace('"pivot_rows_in_column_order": [',
                            '"pivot_rows_in_column_order": [' + '{"a": 1}, ' * objects, 1))
put("deep_unknown", good.replace(head, head + '"x": ' + "[" * depth + "]" * depth + ",", 1))
put("deep_known", good.replace('"charts": [', '"charts": [' + "[" * depth + "]" * depth + ", ", 1))
PY

printf "%-14s %10s" file bytes
for b in "$@"; do printf "  %28s" "$(basename "$(dirname "$(dirname "$b")")")/$(basename "$b")"; done
printf "\n"
for f in good keys objects deep_unknown deep_known; do
  printf "%-14s %10d" "$f" "$(stat -c %s "$tmp/$f.json")"
  for b in "$@"; do
    : >"$tmp/times"
    for _ in $(seq "$runs"); do
      /usr/bin/time -f "%e %M" -o "$tmp/t" "$b" --verify "$tmp/$f.json" >/dev/null 2>&1 || true
      tail -n 1 "$tmp/t" >>"$tmp/times"  # after any "Command exited with" line
    done
    s=$(cut -d' ' -f1 "$tmp/times" | median)
    k=$(cut -d' ' -f2 "$tmp/times" | median)
    printf "  %14s s %9d MiB" "$s" "$(awk -v k="$k" 'BEGIN {print int(k / 1024)}')"
  done
  printf "\n"
done
