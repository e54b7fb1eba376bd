#!/bin/sh
# Draws where in a file the bytes go: bits per byte of each block against
# its offset, from the tsv rows of morvel --blocks.
#
#   morvel -B 1M --blocks --format=tsv FILE >BLOCKS.tsv
#   scripts/blocks-chart.sh BLOCKS.tsv CHART.png [TITLE]
#
# One line per file of the rows (the total row is left out); the offset is
# shown in MiB. Needs gnuplot (scripts/install-deps.sh chart).
set -eu
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BLOCKS.tsv CHART.png [TITLE]" >&2
  exit 2
fi
input=$1
output=$2
title=${3:-Bits per byte of each block}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The columns by their header names; one gnuplot data block per file.
awk -F '\t' '
  NR == 1 {
    for (i = 1; i <= NF; i++) column[$i] = i
    if (!("offset" in column)) {
      print "blocks-chart.sh: no offset column (was --blocks given?)" > "/dev/stderr"
      exit 1
    }
    next
  }
  NF > length(column) { next }  # the total row carries a field more
  {
    if ($1 != current) {
      if (current != "") printf "\n\n"
      current = $1
      printf "\"%s\"\n", $1
    }
    printf "%.6f %s\n", $column["offset"] / 1048576, $column["bits_per_byte"]
  }' "$input" >"$scratch/blocks.dat"

cat >"$scratch/chart.gp" <<GP
set terminal pngcairo noenhanced size 960,400 font "Liberation Sans,9"
set output "$output"
set title "$title"
set xlabel "offset (MiB)"
set ylabel "bits per byte"
set yrange [0:8.5]
set ytics 1
set grid
set key top left
files = system("grep -c '^\"' $scratch/blocks.dat")
plot for [i=0:files-1] "$scratch/blocks.dat" index i using 1:2 with steps title columnheader(1), 8 with lines dashtype 2 linecolor "black" title "8 bits per byte"
GP
gnuplot "$scratch/chart.gp"
