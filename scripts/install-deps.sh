#!/bin/sh
# Installs the Debian packages that one use of the project needs, and does
# nothing (no apt-get at all) when they are all present already.
#
#   scripts/install-deps.sh [SET...]
#
#   sample  building the libraries and the sample program: C and C++
#           compilers, CMake, Ninja, make, liblzma
#   test    sample, plus the test suite and the benchmarks: GoogleTest and
#           GMock, Google Benchmark, libdivsufsort, libbz2, the xz tool,
#           pkg-config, python3
#   ci      test and python, plus the extra steps of .ci/run: clang with its
#           sanitizer runtimes and libFuzzer, clang-tidy, clang-format
#   chart   gnuplot without X (and a font), for the benchmark charts and
#           scripts/blocks-chart.sh
#   python  sample, plus the Python package (python/): Debian's python3 with
#           its headers, venv, setuptools and wheel, and numpy, pytest, Dask
#           and Dask's distributed scheduler for the tests and the example
#   bench   the peers of scripts/coder-compare.sh: lbzip2 and bzip2
#
# Without a set: ci. apt-get's output goes to build/install-deps.log in the
# source tree, and is shown only when it fails. Exit status: 0 when all is
# installed, 1 when apt-get failed, 2 for an unknown set.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
log=$root/build/install-deps.log

sample="g++ gcc cmake ninja-build make liblzma-dev"
test="$sample pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libdivsufsort-dev libbz2-dev xz-utils python3"
python="$sample python3-dev python3-venv python3-setuptools python3-wheel
  python3-numpy python3-pytest python3-dask python3-distributed"
ci="$test $python clang libclang-rt-14-dev clang-tidy clang-format"
chart="gnuplot-nox fonts-liberation"
bench="lbzip2 bzip2"

[ $# -gt 0 ] || set -- ci
wanted=""
for set in "$@"; do
  case $set in
  sample) wanted="$wanted $sample" ;;
  test) wanted="$wanted $test" ;;
  ci) wanted="$wanted $ci" ;;
  chart) wanted="$wanted $chart" ;;
  python) wanted="$wanted $python" ;;
  bench) wanted="$wanted $bench" ;;
  *)
    echo "install-deps.sh: $set: unknown set (sample, test, ci, chart, python or bench)" >&2
    exit 2
    ;;
  esac
done

# One query for all of them; packages dpkg has never heard of are missing too.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' $wanted \
  2>/dev/null | sed -n 's/^ii  *//p') || true
missing=""
for p in $wanted; do
  case " $missing " in *" $p "*) continue ;; esac
  if ! printf '%s\n' "$installed" | grep -qx "$p"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
mkdir -p "$(dirname "$log")"
echo "install-deps.sh: installing:$missing (log: $log)" >&2
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
if ! {
  $SUDO apt-get update -q &&
    $SUDO apt-get install -y -q --no-install-recommends $missing
} >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps.sh: apt-get failed; its output is above and in $log" >&2
  exit 1
fi
