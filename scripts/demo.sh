#!/usr/bin/env bash
# Installs everything, then runs the Python quick start (examples/quickstart.py)
# against a local domain service: protect a table with service-issued keys,
# write a capsule bundle, open it again and read it under the read policy the
# service hands out for the reader's context.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export PIP_BREAK_SYSTEM_PACKAGES=1  # see install-deps.sh
echo "demo: building and installing the solvantrix_engine module (a few minutes on a first run)"
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .

work="$(mktemp -d)"
service=""
trap '[ -z "$service" ] || kill "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
# The service's administrator has given the read context "support-desk" the
# policy that redacts "pii" and denies records tagged "deny_record".
python3 tests/fake_service/server.py --port 0 --port-file "$work/port" \
  --policy support-desk=tests/policies/redact_column.wat --setting disable_read_logging=false &
service=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "demo: the local service did not start" >&2; exit 1; }

export SOLVANTRIX_API_URL="http://127.0.0.1:$(cat "$work/port")"
export SOLVANTRIX_API_KEY="demo-$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
echo "demo: local service on $SOLVANTRIX_API_URL; running examples/quickstart.py"
python3 examples/quickstart.py
