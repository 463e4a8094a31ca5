# shellcheck shell=bash
# Helpers the benchmark scripts share (sourced, not run).

# field KEY LINE: the value of KEY=value in a line of space-separated fields (empty when absent).
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# same_part LINE: the figures of a conirank_case_bench line that must agree between two runs of
# one case, whatever their threads, path or build: counts, fingerprints, verdict, stop.
same_part() {
  local l=" $1"
  echo "$(field columns "$l") $(field rank "$l") $(field pivot_nonzeros "$l") $(field peak_support "$l") $(field raw_hash "$l") $(field echelon_hash "$l") $(field verdict "$l") $(field stop_reason "$l")"
}

# without_seconds: conirank's RESULT lines on standard input without their build_seconds and
# elimination_seconds fields, the part that must agree between two runs of one case.
without_seconds() { sed -e 's/ build_seconds=[^ ]*//' -e 's/ elimination_seconds=[^ ]*//'; }

# median: the median of the numbers on standard input, one a line (the mean of the two middle
# ones for an even count; as written when they are equal).
median() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) print "-"
    else if (NR % 2 || v[NR / 2] == v[NR / 2 + 1]) print v[int((NR + 1) / 2)]
    else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ratio A B: A over B to two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# mib KIB: kibibytes in whole mebibytes (rounded).
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }

# seconds_since T: the wall seconds, to the millisecond, since `date +%s.%N` said T.
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}'; }

# The build jobs of a benchmark's build: the machine is shared, so few unless told otherwise.
bench_jobs=${JOBS:-2}

# release_build SOURCE BUILD TARGET...: the targets of the tree SOURCE built in Release in the
# folder BUILD, without the tests, on bench_jobs jobs; cmake's own output only when it fails.
release_build() {
  local source=$1 build=$2 log
  shift 2
  log=$(mktemp)
  if ! { cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCONIRANK_TESTS=OFF &&
    cmake --build "$build" -j "$bench_jobs" --target "$@"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "$0: the build of $* in $build failed" >&2
    return 1
  fi
  rm -f "$log"
}

# baseline_build REF TARGET...: the targets of commit REF built (release_build) in the git
# worktree build/baseline-REF, which is added, detached, when missing and kept for later
# sittings; says on standard error which worktree it adds or reuses, and prints the worktree's
# build folder. Run from the top of this tree.
baseline_build() {
  local ref=$1 commit tree out
  shift
  commit=$(git rev-parse --verify --quiet "$ref^{commit}") ||
    { echo "$0: no commit $ref" >&2; return 2; }
  tree=build/baseline-$ref
  if [ ! -d "$tree" ]; then
    echo "baseline: adding git worktree $tree at ${commit:0:12} (remove it with: git worktree remove $tree)" >&2
    out=$(git worktree add --detach "$tree" "$commit" 2>&1) ||
      { echo "$out" >&2; echo "$0: cannot add the git worktree $tree" >&2; return 2; }
  else
    echo "baseline: reusing git worktree $tree" >&2
  fi
  release_build "$tree" "$tree/build" "$@" || return
  echo "$tree/build"
}

# measure LABEL ARGS...: runs $binary ARGS in the caller's $work folder (standard output in
# $work/out, standard error in $work/err) and appends its "seconds kilobytes" to $work/LABEL; a
# run that fails (a status other than a verdict or a stop by a limit) stops the script with its
# ERROR line.
measure() {
  local label=$1 status=0
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$binary" "$@" >"$work/out" 2>"$work/err" || status=$?
  case $status in
    0 | 3 | 4) ;;  # the verdicts and a stop by a limit
    *)
      echo "run $label FAILED with status $status: $(grep '^ERROR' "$work/err" | tail -1)" >&2
      exit 1
      ;;
  esac
  tail -1 "$work/time" >>"$work/$label"
}
