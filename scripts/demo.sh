#!/usr/bin/env bash
# Installs everything, then runs the end-to-end example against a local
# domain service: protect a table with a service-issued key, write a capsule
# bundle, open it again and read it under the service's read policy.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh

build=build/tests
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target end_to_end -j "$(nproc)"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 -c "import solvantrix_engine; print('python module:', solvantrix_engine.__name__, 'imports')"

bash examples/run_example.sh "$build/examples/end_to_end"
