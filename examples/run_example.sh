#!/usr/bin/env bash
# Runs the end-to-end example binary against a fresh local domain service.
#   run_example.sh <path to end_to_end>
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
example="$1"

work="$(mktemp -d)"
trap 'kill "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
python3 tests/fake_service/server.py --port 0 --port-file "$work/port" &
service=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")"

export SOLVANTRIX_API_URL="$url"
export SOLVANTRIX_API_KEY="demo-$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
domain="dm-4X7kQ2mN9pR"

# The service's administrator sets the domain's API key and read policy.
"$example" --compile-policy tests/policies/read_policy.wat "$work/policy.wasm"
python3 - "$url" "$work/policy.wasm" <<'PY'
import base64, json, os, sys, urllib.request
url, policy = sys.argv[1], sys.argv[2]
settings = {
    "api_key": os.environ["SOLVANTRIX_API_KEY"],
    "policy_assembly": base64.b64encode(open(policy, "rb").read()).decode(),
}
request = urllib.request.Request(url + "/__control/config", data=json.dumps(settings).encode(), method="POST")
urllib.request.urlopen(request).read()
PY

"$example" "$domain" "$work/example.bundle"
