#!/bin/sh
# Builds the benchmark corpus from Debian packages:
#
#   scripts/make-corpus.sh DIR
#
# writes into DIR five classes of data, each at 1, 16 and 128 MiB (the
# smaller files are the starts of the 128 MiB one), and DIR/MANIFEST with
# the packages used, their versions and every file's SHA-256:
#
#   text-*  English prose and documentation: Perl's pod pages, fortunes, four
#           dictionaries, Debian policy, the GNU coding standards, Bash's, Git's,
#           Python's and Linux's documentation sources, in that order
#   src-*   program sources of the GNU C library, then of binutils: C and
#           C++ sources, headers and assembly
#   bin-*   x86-64 shared libraries from their machine code on: libLLVM,
#           libz3 and libclang, each from the start of its .text section to
#           its end (the code, then read-only data and tables)
#   rep-*   the first 64 KiB of text-128M, repeated: long exact repeats
#   rand-*  incompressible bytes: SHAKE-128 output from a fixed seed
#
# The packages are fetched with apt-get download and unpacked into a scratch
# folder under DIR, which is removed at the end; nothing is installed (about
# 180 MB are fetched; needs apt-get update to have run once, python3 and
# binutils' readelf). The same package versions give the same bytes.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: make-corpus.sh DIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/.corpus-work
rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
trap 'rm -rf "$work"' EXIT

text_packages="perl-doc fortunes dict-jargon dict-foldoc dict-devil dict-gcide
  dict-wn debian-policy gnu-standards bash-doc git-doc python3.11-doc
  linux-doc-6.1"
src_packages="glibc-source binutils-source"
bin_packages="libllvm15 libz3-4 libclang1-14"

size_large=$((128 * 1024 * 1024))

# Progress, on a terminal only.
say() {
  if [ -t 2 ]; then
    echo "make-corpus.sh: $*" >&2
  fi
}

say "fetching packages"
# shellcheck disable=SC2086
if ! (cd "$work/debs" &&
  apt-get download $text_packages $src_packages $bin_packages) \
  >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  echo "make-corpus.sh: apt-get download failed (has apt-get update run?)" >&2
  exit 1
fi

# Unpacks package NAME into its own folder and prints that folder.
unpack() {
  dir=$work/root/$1
  mkdir -p "$dir"
  dpkg-deb -x "$work/debs/$1"_*.deb "$dir"
  printf '%s\n' "$dir"
}

# Writes the first size_large bytes of standard input to FILE, and fails
# when there are fewer.
take_large() {
  head -c "$size_large" >"$1"
  if [ "$(wc -c <"$1")" -lt "$size_large" ]; then
    echo "make-corpus.sh: not enough data for $(basename "$1")" >&2
    exit 1
  fi
}

# Prints the prose files of an unpacked package, decompressed, in path order.
prose() {
  find "$1" -type f \( -name '*.pod' -o -name '*.txt' -o -name '*.txt.gz' \
    -o -name '*.rst' -o -name '*.rst.gz' -o -name '*.info' \
    -o -name '*.info.gz' -o -name '*.dz' -o -path '*/fortunes/*' \) \
    ! -name '*.dat' | LC_ALL=C sort | while IFS= read -r file; do
    case $file in
    *.gz | *.dz) gzip -dc "$file" ;;
    *) cat "$file" ;;
    esac
  done
}

say "text"
for p in $text_packages; do
  prose "$(unpack "$p")"
done | take_large "$work/text"

say "src"
for p in $src_packages; do
  dir=$(unpack "$p")
  for tarball in $(find "$dir" -name '*.tar.*' | LC_ALL=C sort); do
    tar -xf "$tarball" -C "$dir"
  done
  find "$dir" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' \
    -o -name '*.S' \) | LC_ALL=C sort |
    while IFS= read -r file; do cat "$file"; done
done | take_large "$work/src"

say "bin"
for p in $bin_packages; do
  dir=$(unpack "$p")
  for library in $(find "$dir" -type f -name '*.so.*' | LC_ALL=C sort); do
    offset=$(readelf -SW "$library" |
      sed -n 's/.* \.text  *PROGBITS  *[0-9a-f]*  *\([0-9a-f]*\) .*/\1/p')
    tail -c +$((0x$offset + 1)) "$library"
  done
done | take_large "$work/bin"

say "rep, rand"
head -c 65536 "$work/text" >"$work/period"
while cat "$work/period"; do :; done 2>/dev/null | take_large "$work/rep"
python3 -c '
import hashlib, sys
sys.stdout.buffer.write(hashlib.shake_128(b"compkit corpus").digest(int(sys.argv[1])))
' "$size_large" >"$work/rand"

for class in text src bin rep rand; do
  mv "$work/$class" "$out/$class-128M"
  head -c 16777216 "$out/$class-128M" >"$out/$class-16M"
  head -c 1048576 "$out/$class-128M" >"$out/$class-1M"
done

{
  echo "# packages (name version)"
  for deb in "$work"/debs/*.deb; do
    # shellcheck disable=SC2016
    dpkg-deb --show --showformat='${Package} ${Version}\n' "$deb"
  done
  echo "# sha256"
  (cd "$out" && for class in text src bin rep rand; do
    sha256sum "$class-1M" "$class-16M" "$class-128M"
  done)
} >"$out/MANIFEST"
say "corpus in $out"
