#!/usr/bin/env bash
# Confirms conirank's rank with LinBox on a few small cases, proved and rank deficient:
#   - the rank LinBox finds for the exported matrix equals conirank's rank;
#   - the pivot-row submatrix has rank equal to conirank's rank, so the stored pivots' leading
#     rows alone carry the rank; for a proved case it is square and nonsingular, which confirms
#     the proof independently of conirank's elimination order.
# usage: crosscheck.sh CONIRANK LINBOX_RANK WORKDIR   (an empty LINBOX_RANK skips: status 77)
set -euo pipefail
conirank=$1
helper=$2
work=$3

if [ -z "$helper" ] || [ ! -x "$helper" ]; then
  echo "SKIP: LinBox is not available, so the rank cannot be confirmed with it"
  exit 77
fi
mkdir -p "$work"

failures=0
check() {  # check WHAT ACTUAL EXPECTED
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got $2, expected $3"
    failures=$((failures + 1))
  fi
}

# m t verdict-status: 0 proved, 3 rank deficient
for entry in "1 1 0" "3 9 0" "4 5 0" "3 1 3" "6 1 3"; do
  read -r m t want_status <<<"$entry"
  matrix="$work/matrix_${m}_${t}.sms"
  pivots="$work/pivot_rows_${m}_${t}.sms"
  rm -f "$matrix" "$pivots"
  status=0
  out=$("$conirank" --case "$m" "$t" --export-matrix "$matrix" --export-pivot-rows "$pivots" \
    2>/dev/null) || status=$?
  check "($m,$t) exit status" "$status" "$want_status"
  columns=$(sed -n 's/^CASE .* expected_columns=\([0-9]*\) .*/\1/p' <<<"$out")
  rank=$(sed -n 's/^RESULT .* rank=\([0-9]*\) .*/\1/p' <<<"$out")
  if [ -z "$columns" ] || [ -z "$rank" ]; then
    echo "FAIL: ($m,$t): no CASE or RESULT line"
    failures=$((failures + 1))
    continue
  fi

  read -r rows cols linbox_rank < <("$helper" "$matrix")
  check "($m,$t) matrix columns" "$cols" "$columns"
  check "($m,$t) LinBox rank of the matrix" "$linbox_rank" "$rank"

  read -r prows pcols pivot_rank < <("$helper" "$pivots")
  check "($m,$t) pivot-row submatrix rows" "$prows" "$rank"
  check "($m,$t) pivot-row submatrix columns" "$pcols" "$columns"
  check "($m,$t) LinBox rank of the pivot-row submatrix" "$pivot_rank" "$rank"
  if [ "$want_status" = 0 ]; then
    check "($m,$t) proved: full column rank" "$pivot_rank" "$columns"
  fi
  echo "($m,$t): $rows x $cols, rank $rank; LinBox: $linbox_rank, pivot rows: $pivot_rank"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "LinBox confirms every rank"
