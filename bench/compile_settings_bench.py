"""First compile of one module under the engine settings the adapter could
choose, through the same wasmtime library (the pinned Python package).

The adapter uses Cranelift with signal-based traps and parallel compilation
off (see src/opawasm/engine/wasm_engine.cc for why); the other rows show what
each of those choices costs. Usage: compile_settings_bench.py MODULE.wasm [RUNS]
(policy_runtime_bench writes its 1 MB module when given a file name).
"""

import statistics
import sys
import time

import wasmtime
from wasmtime import _ffi as ffi

SETTINGS = [
    # name, strategy, Cranelift optimisation, signal-based traps, parallel compilation, safe here
    ("chosen: Cranelift, signals off, one thread", "cranelift", "speed", False, False, True),
    ("Cranelift unoptimised, signals off, one thread", "cranelift", "none", False, False, True),
    ("Cranelift, signals off, parallel", "cranelift", "speed", False, True, False),
    ("Cranelift, signals on, one thread", "cranelift", "speed", True, False, False),
    ("Winch, signals on, one thread", "winch", None, True, False, False),
]


STRATEGIES = {"cranelift": 1, "winch": 2}  # the C API's values; the Python setter knows no Winch


def engine(strategy, opt_level, signals, parallel):
    config = wasmtime.Config()
    ffi.wasmtime_config_strategy_set(config.ptr(), STRATEGIES[strategy])
    if opt_level is not None:
        config.cranelift_opt_level = opt_level
    config.parallel_compilation = parallel
    ffi.wasmtime_config_signals_based_traps_set(config.ptr(), signals)
    return wasmtime.Engine(config)


def main():
    module = open(sys.argv[1], "rb").read()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"module: {len(module)} bytes")
    for name, strategy, opt_level, signals, parallel, safe in SETTINGS:
        times = []
        for _ in range(runs):
            e = engine(strategy, opt_level, signals, parallel)
            start = time.perf_counter()
            wasmtime.Module(e, module)
            times.append((time.perf_counter() - start) * 1000)
        print(f"{name:<48} median {statistics.median(times):9.1f} ms   min {min(times):9.1f} ms"
              f"   {'safe' if safe else 'unsafe in a Python host'}")


if __name__ == "__main__":
    main()
