#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz/ with clang-19 under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their own
# that holds nothing else, and runs one harness (or every one, one after the
# other) for the given number of seconds over its committed seed corpus.
# New inputs go to the build folder; the committed corpus is left as it is.
#
#   scripts/fuzz.sh <harness>|all [seconds, default 20]
#
# A failure stops with the harness's report; the input that caused it is
# kept under <build>/artifacts/. SOLVANTRIX_FUZZ_BUILD overrides the build
# folder. The engine's disk cache of compiled policies stays off: the
# harnesses compile a stream of modules never seen again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
harness="${1:?usage: scripts/fuzz.sh <harness>|all [seconds]}"
seconds="${2:-20}"
build="${SOLVANTRIX_FUZZ_BUILD:-$root/build/fuzz}"

all=()
for source in "$root"/tests/fuzz/*_fuzz.cc; do
  name="$(basename "$source" _fuzz.cc)"
  all+=("$name")
done
if [ "$harness" = all ]; then
  names=("${all[@]}")
elif [ -f "$root/tests/fuzz/${harness}_fuzz.cc" ]; then
  names=("$harness")
else
  echo "unknown harness $harness; one of: ${all[*]}" >&2
  exit 2
fi

configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
  -DSOLVANTRIX_BUILD_TESTS=OFF -DSOLVANTRIX_BUILD_BENCH=OFF -DSOLVANTRIX_BUILD_EXAMPLES=OFF
  -DSOLVANTRIX_BUILD_PYTHON=OFF -DSOLVANTRIX_BUILD_FUZZ=ON)
command -v ccache >/dev/null && configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j "${SOLVANTRIX_FUZZ_JOBS:-$(nproc)}" --target "${names[@]/%/_fuzz}"

mkdir -p "$build/artifacts" "$build/logs"
# Reports name functions and lines through binutils' addr2line unless
# llvm-symbolizer is installed.
export ASAN_OPTIONS="allow_addr2line=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A cache folder that cannot be made: the cache stays off.
export XDG_CACHE_HOME=/dev/null/cache
for name in "${names[@]}"; do
  work="$build/corpus/$name"
  log="$build/logs/$name.log"
  mkdir -p "$work"
  # Sealed bodies need room for cells past the size at which they go into a
  # store (4 KiB), as its seeds have, up to 70,000 bytes.
  max_len=4096
  [ "$name" = sealed_body ] && max_len=73728
  if "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$work" "$root/tests/fuzz/corpus/$name" \
      >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz $name: ${runs:-?} runs in ${seconds}s, no failure"
  else
    tail -n 80 "$log" >&2
    echo "fuzz $name: FAILED (log $log)" >&2
    exit 1
  fi
done
