#!/usr/bin/env bash
# Installs every dependency, builds the engine and runs every test suite:
# GoogleTest through ctest, pytest against the installed module, then each
# fuzz harness for 20 seconds over its seed corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export PIP_BREAK_SYSTEM_PACKAGES=1  # see install-deps.sh

jobs="$(nproc)"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

# One wheel, out of the source tree: installed here, and handed to the tests
# that install it into fresh environments (tests/python/test_install.py).
dist="$(mktemp -d)"
trap 'rm -rf "$dist"' EXIT
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m pip wheel -q --disable-pip-version-check --no-build-isolation \
  --no-deps -w "$dist" .
wheel="$(echo "$dist"/solvantrix_engine-*.whl)"
python3 -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
SOLVANTRIX_WHEEL="$wheel" python3 -m pytest -q tests/python

bash scripts/fuzz.sh all 20
