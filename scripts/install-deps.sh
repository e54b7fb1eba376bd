#!/bin/sh
# Installs the Debian packages that building, testing, benchmarking and
# fuzzing need. Does nothing when they are all present already.
set -eu

packages="cmake ninja-build make pkg-config g++ clang libclang-rt-14-dev
  liblzma-dev xz-utils libbz2-dev libdivsufsort-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy"

missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
