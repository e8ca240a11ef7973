#!/usr/bin/env bash
# Installs every system and Python dependency of the engine; the WebAssembly
# engine (wasmtime's C API) comes with the pinned `wasmtime` Python package.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

apt_packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libyaml-cpp-dev tzdata
  clang-19 libclang-rt-19-dev  # the fuzz harnesses: libFuzzer and the sanitizer runtimes
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A distribution's own Python (Debian 12's /usr/bin/python3) may come without
# pip, its C headers or virtual environments (which the installation tests
# make), and marks its packages as managed by apt: the engine's build and
# test packages go into it all the same.
if ! python3 -m pip --version >/dev/null 2>&1 || ! python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || ! python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends python3-pip python3-dev python3-venv
fi
export PIP_BREAK_SYSTEM_PACKAGES=1
python3 -m pip install -q --disable-pip-version-check -r "$root/requirements-dev.txt"

echo "dependencies ready"
