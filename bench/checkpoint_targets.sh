#!/usr/bin/env bash
# What checkpoints give and cost, in one sitting of a Release build:
#
# exact: (20,11) (guard 1,000,000,000, so that it proves) sent SIGUSR1 and SIGTERM at TRIALS
#   random moments (drawn from a printed seed, each moment printed) on 1, 4 and the default
#   threads. A SIGTERM trial is resumed (`--resume F --checkpoint F`) until it ends, the first
#   resume itself ended by SIGTERM at a second moment; a SIGUSR1 trial goes on to its end and is
#   then resumed from the checkpoint it wrote. The same for MPI_TRIALS moments of a 2-rank
#   conirank-mpi run (SIGTERM, sent to mpirun). Then (20,11) stopped by the default guard and
#   resumed with --max-pivot-nonzeros 1000000000. Every final run is compared with one run
#   without a stop: its output lines and certificate with the seconds zeroed, and its status.
#   Prints a table of agree / differ counts; every differ is printed as it happens.
# cost: (28,15) on the default threads, REPS times in turn: without a checkpoint, with one at
#   the default interval, with one every SHORT seconds; then REPS times SIGTERM at half its
#   columns (the seconds from the signal to the end of the process: the cut, the write, its
#   read-back check and the rename) beside dd bs=8M conv=fsync of as many bytes in the same
#   folder; the checkpoint's size against the pivot store it holds; REPS resumes from it
#   against the runs without a stop; and what that rate means at the size of (36,19). (The
#   write and its check alone, in one process beside a dd-like write: bench/checkpoint.sh.)
#
#   [PARTS="exact cost"] [SEED=N] [TRIALS=20] [MPI_TRIALS=5] [REPS=3] [SHORT=4]
#   [THREADS="1 4 0"] [COST_CASE="28 15"] [SOURCE=. BUILD=build/bench] [JOBS=N]
#   bench/checkpoint_targets.sh
#
# SOURCE and BUILD: the tree built (in Release, the tests left out) and its build folder.
#
# The runs' files go to a fresh folder under build/ (the disk the build lives on), removed at
# the end. Prints the load average at the start and the end of each part.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

parts=${PARTS:-exact cost}
seed=${SEED:-$(date +%s)}
trials=${TRIALS:-20}
mpi_trials=${MPI_TRIALS:-5}
reps=${REPS:-3}
short=${SHORT:-4}
build=${BUILD:-build/bench}
targets=(conirank)
if command -v mpirun >/dev/null; then targets+=(conirank-mpi); fi
release_build "${SOURCE:-.}" "$build" "${targets[@]}"
bin=$build/conirank
mpibin=$build/conirank-mpi
work=$(mktemp -d build/checkpoint-targets-XXXXXX)
trap 'rm -rf "$work"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_btl_vader_single_copy_mechanism=none

load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# zeroed FILE: the file with every seconds figure zeroed (RESULT fields, certificate keys).
zeroed() {
  sed -E -e 's/([a-z_]*seconds)=[0-9.e+-]+/\1=0/g' \
    -e 's/"([a-z_]*seconds)": [0-9.e+-]+/"\1": 0/g' "$1"
}

# moments DRAW N SECONDS: N random moments in (0, SECONDS), one a line, drawn by bash's
# RANDOM, seeded by SEED and DRAW.
moments() {
  local k
  RANDOM=$((seed + 7919 * $1))
  for ((k = 0; k < $2; k++)); do
    awk -v r=$((RANDOM * 32768 + RANDOM)) -v T="$3" 'BEGIN {printf "%.3f\n", 0.001 + r / 1073741824 * T}'
  done
}

# signalled SIGNAL DELAY PREFIX COMMAND...: runs COMMAND (output in PREFIX.out, PREFIX.err),
# sends it SIGNAL DELAY seconds after its start unless it has ended by then (timeout, the
# command alone, not its process group), and prints its status.
signalled() {
  local sig=$1 delay=$2 prefix=$3 status=0
  shift 3
  timeout --foreground --preserve-status -s "$sig" "$delay" "$@" >"$prefix.out" 2>"$prefix.err" ||
    status=$?
  echo "$status"
}

# agrees PREFIX STATUS REF: the run PREFIX (its .out, its certificate .json) ended as REF.
agrees() {
  [ "$2" = "$(cat "$3.status")" ] &&
    cmp -s <(zeroed "$1.out") <(zeroed "$3.out") &&
    cmp -s <(zeroed "$1.json") <(zeroed "$3.json")
}

declare -A agree differ
tally() {  # tally ROW OK WHAT
  if [ "$2" = yes ]; then
    agree[$1]=$((${agree[$1]:-0} + 1))
  else
    differ[$1]=$((${differ[$1]:-0} + 1))
    echo "DIFFER $1: $3" >&2
  fi
}

# reference PREFIX COMMAND...: one run without a stop, its seconds in PREFIX.seconds.
reference() {
  local prefix=$1 start status=0
  shift
  start=$(date +%s.%N)
  "$@" --certificate "$prefix.json" >"$prefix.out" 2>"$prefix.err" || status=$?
  seconds_since "$start" >"$prefix.seconds"
  echo "$status" >"$prefix.status"
}

# term_trial ROW REF D1 D2 COMMAND...: SIGTERM at D1, the resume SIGTERMed at D2, resumed on to
# the end; a run ended before its walk kept a checkpoint starts again with --checkpoint.
term_trial() {
  local row=$1 ref=$2 d1=$3 d2=$4 f=$work/t.ckpt p=$work/t status resumes=0 delay
  shift 4
  rm -f "$f" "$f".* "$p.json"
  status=$(signalled TERM "$d1" "$p" "$@" --checkpoint "$f" --certificate "$p.json")
  if ! [ "$status" = 143 ] && ! grep -q '^ERROR ended by SIGTERM' "$p.err"; then
    after_end[$row]=$((${after_end[$row]:-0} + 1))
  fi
  # Ended by the signal: conirank with its status, mpirun (whose status is 1) by rank 0's line.
  while [ "$status" = 143 ] || grep -q '^ERROR ended by SIGTERM' "$p.err"; do
    rm -f "$p.json"
    delay=$([ "$resumes" = 0 ] && echo "$d2" || echo 100000)
    if [ -f "$f" ]; then
      resumes=$((resumes + 1))
      status=$(signalled TERM "$delay" "$p" "$@" --resume "$f" --checkpoint "$f" --certificate "$p.json")
    else
      before_walk[$row]=$((${before_walk[$row]:-0} + 1))
      status=$(signalled TERM "$delay" "$p" "$@" --checkpoint "$f" --certificate "$p.json")
      resumes=1
    fi
  done
  resumed[$row]=$((${resumed[$row]:-0} + resumes))
  tally "$row" "$(agrees "$p" "$status" "$ref" && echo yes || echo no)" \
    "SIGTERM at $d1 s then $d2 s: status $status, $(grep -m1 '^RESULT' "$p.out" || echo no RESULT)"
}

# usr1_trial ROW REF D COMMAND...: SIGUSR1 at D, the run goes on; then resumed from its checkpoint.
usr1_trial() {
  local row=$1 ref=$2 d=$3 f=$work/u.ckpt p=$work/u status
  shift 3
  rm -f "$f" "$f".* "$p.json"
  status=$(signalled USR1 "$d" "$p" "$@" --checkpoint "$f" --certificate "$p.json")
  tally "$row, went on" "$(agrees "$p" "$status" "$ref" && echo yes || echo no)" \
    "SIGUSR1 at $d s: status $status"
  if [ -f "$f" ]; then
    rm -f "$p.json"
    status=0
    "$@" --resume "$f" --certificate "$p.json" >"$p.out" 2>"$p.err" || status=$?
    tally "$row, resumed" "$(agrees "$p" "$status" "$ref" && echo yes || echo no)" \
      "resumed after SIGUSR1 at $d s: status $status"
  else
    after_end["$row, resumed"]=$((${after_end["$row, resumed"]:-0} + 1))
  fi
}

declare -A before_walk after_end resumed
exact() {
  echo "== exactness, seed $seed, $trials moments per walk, $mpi_trials across 2 ranks; $(load)"
  local proved=(--case 20 11 --max-pivot-nonzeros 1000000000) threads d whole row k ref
  ref=$work/ref
  reference "$ref" "$bin" "${proved[@]}"
  local -a first second
  for threads in ${THREADS:-1 4 0}; do
    row="(20,11) --threads $threads"
    reference "$work/ref$threads" "$bin" "${proved[@]}" --threads "$threads"
    ref=$work/ref$threads
    whole=$(cat "$work/ref$threads.seconds")
    echo "$row: one run $whole s, status $(cat "$work/ref$threads.status"): $(grep '^RESULT' "$work/ref$threads.out")"
    mapfile -t first < <(moments "1$threads" "$trials" "$whole")
    mapfile -t second < <(moments "2$threads" "$trials" "$whole")
    echo "  SIGTERM at: ${first[*]}; their resumes at: ${second[*]}"
    for ((k = 0; k < trials; k++)); do
      term_trial "$row SIGTERM" "$work/ref$threads" "${first[k]}" "${second[k]}" \
        "$bin" "${proved[@]}" --threads "$threads"
    done
    mapfile -t first < <(moments "3$threads" "$trials" "$whole")
    echo "  SIGUSR1 at: ${first[*]}"
    for d in "${first[@]}"; do
      usr1_trial "$row SIGUSR1" "$work/ref$threads" "$d" "$bin" "${proved[@]}" --threads "$threads"
    done
  done
  ref=$work/ref
  if [ -x "$mpibin" ] && [ "$mpi_trials" -gt 0 ]; then
    local mpi=(mpirun --bind-to none --oversubscribe -np 2 "$mpibin" "${proved[@]}" --threads 4)
    row="(20,11) conirank-mpi 2 ranks --threads 4"
    reference "$work/refmpi" "${mpi[@]}"
    whole=$(cat "$work/refmpi.seconds")
    # The lines across ranks are those of one process.
    tally "(20,11) conirank-mpi 2 ranks without a stop" \
      "$(agrees "$work/refmpi" "$(cat "$work/refmpi.status")" "$ref" && echo yes || echo no)" \
      "conirank-mpi without a stop is not conirank's run"
    echo "$row: one run $whole s, status $(cat "$work/refmpi.status") (mpirun's)"
    mapfile -t first < <(moments 91 "$mpi_trials" "$whole")
    mapfile -t second < <(moments 92 "$mpi_trials" "$whole")
    echo "  SIGTERM at: ${first[*]}; their resumes at: ${second[*]}"
    for ((k = 0; k < mpi_trials; k++)); do
      term_trial "$row SIGTERM" "$ref" "${first[k]}" "${second[k]}" "${mpi[@]}"
    done
  fi
  # The default guard's stop, resumed with a larger guard.
  local f=$work/g.ckpt status=0
  rm -f "$f"
  "$bin" --case 20 11 --checkpoint "$f" >"$work/g.out" 2>"$work/g.err" || status=$?
  echo "(20,11) default guard: status $status, $(grep -m1 '^NOTE the checkpoint' "$work/g.err" || echo no checkpoint NOTE)"
  status=0
  "$bin" "${proved[@]}" --resume "$f" --checkpoint "$f" --certificate "$work/g.json" \
    >"$work/g.out" 2>"$work/g.err" || status=$?
  tally "(20,11) default guard, resumed with a larger guard" \
    "$(agrees "$work/g" "$status" "$ref" && echo yes || echo no)" "status $status"

  echo
  printf '%-52s %6s %6s %8s %12s %10s\n' "walk and signal" agree differ resumes "before walk" "after end"
  local rows
  mapfile -t rows < <(printf '%s\n' "${!agree[@]}" "${!differ[@]}" | sort -u)
  for row in "${rows[@]}"; do
    printf '%-52s %6s %6s %8s %12s %10s\n' "$row" "${agree[$row]:-0}" "${differ[$row]:-0}" \
      "${resumed[$row]:--}" "${before_walk[$row]:-0}" "${after_end[$row]:-0}"
  done
  echo "(resumes: the runs with --resume of a row; before walk: SIGTERM before the walk began, no checkpoint kept, the run started again; after end: the signal came after the run had ended (SIGTERM) or had left no checkpoint (SIGUSR1), nothing to resume)"
  load
}

# timed LABEL COMMAND...: appends the wall seconds of COMMAND to $work/LABEL.
timed() {
  local label=$1 start status=0
  shift
  start=$(date +%s.%N)
  "$@" >"$work/c.out" 2>"$work/c.err" || status=$?
  { seconds_since "$start"; echo; } >>"$work/$label"
  [ "$status" = 0 ] || { echo "run $label ended with status $status: $(grep '^ERROR' "$work/c.err" | tail -1)" >&2; exit 1; }
}

# header_u64 FILE OFFSET: the little-endian u64 at OFFSET of a checkpoint's header.
header_u64() { od -An -t u8 -j "$2" -N 8 "$1" | tr -d ' '; }

cost() {
  local mt
  read -ra mt <<<"${COST_CASE:-28 15}"
  echo "== cost, (${mt[0]},${mt[1]}) on the default threads, $reps runs of each in turn; $(load)"
  local kase=(--case "${mt[0]}" "${mt[1]}" --max-pivot-nonzeros 1000000000000) k f=$work/c.ckpt
  for ((k = 0; k < reps; k++)); do
    timed plain "$bin" "${kase[@]}"
    rm -f "$f"
    timed every_default "$bin" "${kase[@]}" --checkpoint "$f"
    rm -f "$f"
    timed every_short "$bin" "${kase[@]}" --checkpoint "$f" --checkpoint-every "$short"
  done
  local plain def shrt
  plain=$(median <"$work/plain")
  def=$(median <"$work/every_default")
  shrt=$(median <"$work/every_short")
  local columns
  columns=$(field processed_columns "$(grep '^RESULT' "$work/c.out")")
  echo "one run:                        $(paste -sd' ' "$work/plain") s, median $plain s ($columns columns)"
  echo "--checkpoint, default interval: $(paste -sd' ' "$work/every_default") s, median $def s: ratio $(ratio "$def" "$plain") (target 1.03)"
  echo "--checkpoint-every $short:          $(paste -sd' ' "$work/every_short") s, median $shrt s: ratio $(ratio "$shrt" "$plain") (about $(awk -v a="$shrt" -v s="$short" 'BEGIN {printf "%d", a / s}') written a run)"

  # SIGTERM once PROGRESS has passed half the columns: the end of the process after the signal.
  local half=$((columns / 2)) pid start status bytes p=$work/h
  for ((k = 0; k < reps; k++)); do
    rm -f "$f" "$f".*
    : >"$p.err"  # no PROGRESS line of the run before
    "$bin" "${kase[@]}" --checkpoint "$f" >"$p.out" 2>"$p.err" &
    pid=$!
    until awk -v h="$half" '/^PROGRESS/ {sub("columns=", "", $2); if ($2 + 0 >= h) {found = 1; exit}} END {exit !found}' "$p.err"; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    start=$(date +%s.%N)
    kill -s TERM "$pid"
    status=0
    wait "$pid" || status=$?
    { seconds_since "$start"; echo; } >>"$work/term"
    if [ "$status" != 143 ] || [ ! -f "$f" ]; then
      echo "SIGTERM at half: status $status, no checkpoint: $(tail -2 "$p.err")" >&2
      exit 1
    fi
    bytes=$(stat -c %s "$f")
    sync
    start=$(date +%s.%N)
    dd if=/dev/zero of="$work/dd.copy" bs=8M count=$(((bytes + (8 << 20) - 1) / (8 << 20))) \
      conv=fsync status=none
    { seconds_since "$start"; echo; } >>"$work/dd"
    rm -f "$work/dd.copy"
  done
  local cut_at pivots rows windows store term dds
  cut_at=$(header_u64 "$f" 80)
  pivots=$(header_u64 "$f" 64)
  rows=$(header_u64 "$f" 56)
  windows=$(header_u64 "$f" 72)
  # The store in memory: the windows, a 32-byte span per pivot, a 4-byte row-to-pivot entry per row.
  store=$((windows + 32 * pivots + 4 * rows))
  term=$(median <"$work/term")
  dds=$(median <"$work/dd")
  echo "SIGTERM at half (the last cut at column $cut_at of $columns): to the end of the process $(paste -sd' ' "$work/term") s, median $term s; dd bs=8M conv=fsync of its $bytes bytes $(paste -sd' ' "$work/dd") s, median $dds s: ratio $(ratio "$term" "$dds") (target 2)"
  echo "checkpoint $bytes bytes, the pivot store it holds $store bytes ($pivots pivots, $windows bytes of windows, $rows rows): ratio $(ratio "$bytes" "$store") (target 1.2)"

  # Its pivot entries: the fifth field of the walk section, whose offset is the first section
  # entry's.
  local entries_cut
  entries_cut=$(header_u64 "$f" $(($(header_u64 "$f" 120) + 32)))
  echo "  $(awk -v b="$bytes" -v e="$entries_cut" 'BEGIN {printf "%.3f", b / e}') bytes of checkpoint an entry ($entries_cut pivot entries at the cut)"

  for ((k = 0; k < reps; k++)); do
    timed resume "$bin" "${kase[@]}" --resume "$f"
  done
  local res
  res=$(median <"$work/resume")
  echo "resume from column $cut_at: $(paste -sd' ' "$work/resume") s, median $res s, against one run $plain s: ratio $(ratio "$res" "$plain") (target 0.60)"

  # (36,19): its pivot entries (the atlas) at the bytes an entry of the checkpoint at half,
  # written at the rate measured here from SIGTERM to the end.
  local big=26196864782
  awk -v e="$big" -v b="$bytes" -v n="$entries_cut" -v by="$bytes" -v s="$term" -v dd="$dds" 'BEGIN {
    size = e * b / n; rate = by / s; ddrate = by / dd
    printf "(36,19) extrapolated: %.0f entries, a checkpoint of %.1f GB at its end; at %.0f MB/s (SIGTERM to the end here) %.0f s, at the dd rate %.0f MB/s %.0f s; Slurm grace about 30 s\n",
      e, size / 1e9, rate / 1e6, size / rate, ddrate / 1e6, size / ddrate }'
  load
}

for part in $parts; do
  "$part"
  echo
done
