#!/bin/sh
# Times the estimate of files with 900 kB blocks against a real parallel
# block-sorting coder on the same files, and sets the estimate beside the
# real compressed size, as a Markdown table on standard output.
#
#   scripts/coder-compare.sh [-j THREADS] [-r ROUNDS] [-m MORVEL] FILE...
#
# For each file, ROUNDS times in turn (default 3): `morvel -q -B 900k -jN
# --format=tsv FILE` and `lbzip2 -9 -nN -c FILE > /dev/null` (N = THREADS,
# default 8); the best wall time of each is kept. Then `bzip2 -9` gives the
# real size once (not timed). MORVEL defaults to build/release/programs/morvel
# in the source tree. Needs the bench set of scripts/install-deps.sh.
# Exit status: 0, 1 when a file or a program failed, 2 for a usage error.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
threads=8
rounds=3
morvel=$root/build/release/programs/morvel
usage() {
  echo "usage: coder-compare.sh [-j THREADS] [-r ROUNDS] [-m MORVEL] FILE..." >&2
  exit 2
}
while getopts j:r:m: option; do
  case $option in
  j) threads=$OPTARG ;;
  r) rounds=$OPTARG ;;
  m) morvel=$OPTARG ;;
  *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || usage
for tool in lbzip2 bzip2 "$morvel"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "coder-compare.sh: $tool: not found (scripts/install-deps.sh bench)" >&2
    exit 1
  fi
done

now() { date +%s.%N; }
# The smaller of two times; an empty first one is none yet.
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

echo "| file | morvel -B 900k -j$threads s | lbzip2 -9 -n$threads s | morvel / lbzip2 | estimate bytes | bzip2 -9 bytes | estimate / bzip2 |"
echo "|---|---|---|---|---|---|---|"
status=0
for file in "$@"; do
  if [ ! -r "$file" ]; then
    echo "coder-compare.sh: $file: cannot read" >&2
    status=1
    continue
  fi
  estimateTime=""
  coderTime=""
  bits=""
  round=0
  while [ "$round" -lt "$rounds" ]; do
    start=$(now)
    rows=$("$morvel" -q -B 900k -j"$threads" --format=tsv "$file")
    estimateTime=$(best "$estimateTime" "$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')")
    # The bits column by its name in the header, the file's row by its kind.
    bits=$(printf '%s\n' "$rows" | awk -F '\t' '
      NR == 1 { for (i = 1; i <= NF; i++) { column[$i] = i } next }
      $column["kind"] == "file" { print $column["bits"] }')
    start=$(now)
    lbzip2 -9 -n"$threads" -c "$file" >/dev/null
    coderTime=$(best "$coderTime" "$(awk -v s="$start" -v e="$(now)" 'BEGIN { print e - s }')")
    round=$((round + 1))
  done
  if [ -z "$bits" ]; then
    echo "coder-compare.sh: $file: no estimate" >&2
    status=1
    continue
  fi
  real=$(bzip2 -9 -c "$file" | wc -c)
  awk -v name="$(basename "$file")" -v m="$estimateTime" -v l="$coderTime" \
    -v bits="$bits" -v real="$real" 'BEGIN {
      est = int((bits + 7) / 8)
      printf "| %s | %.2f | %.2f | %.2f | %d | %d | %.3f |\n", name, m, l, m / l, est, real, est / real
    }'
done
exit $status
