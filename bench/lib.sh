# Helpers the benchmark scripts share (sourced, not run).

# field KEY LINE: the value of KEY=value in a line of space-separated fields (empty when absent).
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $2"; }

# same_part LINE: the figures of a conirank_case_bench line that must agree between two runs of
# one case, whatever their threads, path or build: counts, fingerprints, verdict, stop.
same_part() {
  local l=" $1"
  echo "$(field columns "$l") $(field rank "$l") $(field pivot_nonzeros "$l") $(field peak_support "$l") $(field raw_hash "$l") $(field echelon_hash "$l") $(field verdict "$l") $(field stop_reason "$l")"
}

# median: the median of the numbers on standard input, one a line (the mean of the two middle
# ones for an even count).
median() {
  sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# The build jobs of a benchmark's build: the machine is shared, so few unless told otherwise.
bench_jobs=${JOBS:-2}
