#!/usr/bin/env bash
# Installs every system and Python dependency of the engine, then builds the
# position-independent wabt interpreter library into .deps/ (git ignores it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

apt_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libyaml-cpp-dev tzdata
  clang-19 libclang-rt-19-dev  # the fuzz harnesses: libFuzzer and the sanitizer runtimes
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# wabt's source comes from the same archive as the binaries: derive a deb-src
# entry from the machine's own apt sources.
src_list=/etc/apt/sources.list.d/solvantrix-deb-src.sources
need_src=0
[ -d "$root/.deps/wabt-src" ] || need_src=1
if [ "$need_src" -eq 1 ] && [ ! -f "$src_list" ]; then
  for f in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$f" ] || continue
    sed -e 's/^Types: deb$/Types: deb-src/' "$f" | $sudo_cmd tee "$src_list" >/dev/null
  done
  if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' \
      | $sudo_cmd tee /etc/apt/sources.list.d/solvantrix-deb-src.list >/dev/null
  fi
fi

if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  [ "${#missing[@]}" -eq 0 ] || $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q --disable-pip-version-check -r "$root/requirements-dev.txt"

# wabt: Debian's binary package has no position-independent archive, so build
# the interpreter library from the source package.
wabt_lib="$root/.deps/wabt-build/libwabt.a"
if [ ! -f "$wabt_lib" ]; then
  mkdir -p "$root/.deps"
  if [ ! -d "$root/.deps/wabt-src" ]; then
    tmp="$(mktemp -d "$root/.deps/fetch.XXXXXX")"
    (cd "$tmp" && apt-get source -q --download-only wabt >/dev/null && dpkg-source -x --skip-patches wabt_*.dsc src >/dev/null 2>&1 || dpkg-source -x wabt_*.dsc src >/dev/null)
    mv "$tmp/src" "$root/.deps/wabt-src"
    rm -rf "$tmp"
  fi
  cmake -S "$root/.deps/wabt-src" -B "$root/.deps/wabt-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_CXX_VISIBILITY_PRESET=hidden -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON \
    -DBUILD_TESTS=OFF -DBUILD_TOOLS=OFF -DBUILD_LIBWASM=OFF -DWABT_INSTALL_RULES=OFF >/dev/null
  cmake --build "$root/.deps/wabt-build" --target wabt -j "$(nproc)" >/dev/null
fi
echo "dependencies ready"
