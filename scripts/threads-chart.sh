#!/bin/sh
# Draws the chart of a threads_bench run: time against the peer (sort:
# libdivsufsort, estimate: bzip2 -9) and the walk's share of the estimate
# over the thread count, one line per corpus buffer, the 16 MiB and 128 MiB
# buffers in separate rows.
#
#   scripts/threads-chart.sh BENCH_OUTPUT CHART.png
#   scripts/threads-chart.sh --table BENCH_OUTPUT
#
# BENCH_OUTPUT is what build/release/bench/threads_bench printed. The chart
# needs gnuplot (scripts/install-deps.sh chart); --table prints the same
# figures as a Markdown table instead, one row per buffer.
set -eu
if [ $# -eq 2 ] && [ "$1" = "--table" ]; then
  awk '
    $2 ~ /^[0-9]+$/ && $1 ~ /-/ {
      if ($1 != current) {
        if (current != "") print row
        current = $1
        row = "| " $1 " |"
        sorts = ""; estimates = ""; walks = ""
      }
      sorts = sorts (sorts == "" ? "" : " · ") $3
      estimates = estimates (estimates == "" ? "" : " · ") $6
      walks = walks (walks == "" ? "" : " · ") ($12 == "" ? "-" : $12)
      row = "| " $1 " | " sorts " | " $4 "x | " estimates " | " $7 "x | " walks " | " $11 " |"
    }
    END { if (current != "") print row }
  ' "$2" | {
    echo "| Buffer | sort / divsufsort, 1 · 2 · 4 · 8 threads | sort speed-up at the most threads | estimate / bzip2 -9, 1 · 2 · 4 · 8 threads | estimate speed-up at the most threads | estimate outside the sort (walk), share at 1 · 2 · 4 · 8 threads | peak B/B at the most threads |"
    echo "|---|---|---|---|---|---|---|"
    cat
  }
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 BENCH_OUTPUT CHART.png | $0 --table BENCH_OUTPUT" >&2
  exit 2
fi
input=$1
output=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# One gnuplot data block per buffer (a header line with its name, then
# threads, sort ratio, estimate ratio, walk share), in one file per size.
for size in 16M 128M; do
  awk -v size="$size" '
    $1 ~ "-" size "$" && $2 ~ /^[0-9]+$/ {
      if ($1 != current) {
        if (current != "") printf "\n\n"
        current = $1
        printf "%s\n", $1
      }
      printf "%s %s %s %s\n", $2, $3, $6, ($12 == "" ? "NaN" : $12)
    }' "$input" >"$scratch/$size.dat"
done

cat >"$scratch/chart.gp" <<GP
set terminal pngcairo noenhanced size 1440,720 font "Liberation Sans,9"
set output "$output"
set multiplot layout 2,3 title "Time on 1, 2, 4 and 8 threads, as a ratio to the peer's (lower is faster)"
set logscale x 2
set xtics (1, 2, 4, 8)
set xrange [0.9:9]
set xlabel "threads"
set grid
set key top right
set yrange [0:*]
blocks(f) = system("grep -c -- '-' " . f)
do for [size in "16M 128M"] {
  f = "$scratch/" . size . ".dat"
  n = blocks(f)
  set title "tanvik_suffix_sort_threads / divsufsort, " . size
  set ylabel "time / divsufsort's"
  if (n > 0) { plot for [i=0:n-1] f index i using 1:2 with linespoints title columnheader(1) } else { plot 1 notitle }
  set title "morvelCompressThreads / bzip2 -9, " . size
  set ylabel "time / bzip2 -9's"
  if (n > 0) { plot for [i=0:n-1] f index i using 1:3 with linespoints title columnheader(1), 1 with lines dashtype 2 linecolor "black" title "bzip2 -9" } else { plot 1 notitle }
  set title "The estimate's time outside the sort (mostly the walk), " . size
  set ylabel "share of the estimate's time"
  set yrange [0:1]
  if (n > 0) { plot for [i=0:n-1] f index i using 1:4 with linespoints title columnheader(1) } else { plot 1 notitle }
  set yrange [0:*]
}
unset multiplot
GP
gnuplot "$scratch/chart.gp"
