#!/bin/sh
# Builds the Python package (python/) into a virtual environment of Debian's
# python3 and runs its tests, the Dask example's included.
#
#   scripts/python-test.sh [PYTEST_ARGUMENT...]
#
# COMPKIT_VENV: the environment (default build/python-venv), made when it is
# missing, with --system-site-packages so that Debian's numpy, pytest and
# Dask serve it. COMPKIT_PYTHON: the interpreter that makes it (default
# /usr/bin/python3, Debian's, whatever python3 comes first on PATH).
# COMPKIT_MORVEL and COMPKIT_MORVEL_REFERENCE: the programs the tests compare
# with (default: those of build/release). Exit status 77 (skipped) when the
# interpreter lacks what the package needs: scripts/install-deps.sh python
# installs it.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
venv=${COMPKIT_VENV:-$root/build/python-venv}
python=${COMPKIT_PYTHON:-/usr/bin/python3}

if ! "$python" -c '
import ensurepip, os, sysconfig
import numpy, pytest, dask, distributed, setuptools, wheel
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
' >/dev/null 2>&1; then
  echo "python-test.sh: $python lacks the python set (scripts/install-deps.sh python)" >&2
  exit 77
fi
[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"
# The objects go beside the environment, so that builds for two environments
# may run at once.
COMPKIT_BUILD_BASE=$venv.build "$venv/bin/python" -m pip install --quiet \
  --no-index --no-build-isolation --force-reinstall --no-deps "$root/python"
cd "$root"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
