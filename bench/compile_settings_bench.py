"""First compile of policy modules, and the speed of the code compiled,
under the engine settings the adapter could choose, through the same
wasmtime library (the pinned Python package).

The adapter uses Cranelift optimising for speed, with signal-based traps off,
epoch interruption on, and parallel compilation except in a forked child
(see src/opawasm/engine/process_engine.cc for why); the other rows show what
each of those choices costs or would save. "guest work" is the module's own JSON
parser reading a 1 MB document (opa_json_parse of the JSON policy of
bench/policy_modules.h, repeated in one instance), a stand-in for the
guest's share of an evaluation.

Usage: compile_settings_bench.py MODULE.wasm [MODULE.wasm ...] [--runs N]
(policy_runtime_bench writes its 1 MB module when given a file name;
first_load_bench --write DIR writes its three modules).
"""

import json
import statistics
import sys
import time

import wasmtime
from wasmtime import _ffi as ffi

SETTINGS = [
    # name, strategy, Cranelift optimisation, register allocator, signal-based traps, parallel compilation,
    # epoch interruption, note
    ("chosen: Cranelift, signals off, parallel, epochs", "cranelift", "speed", "backtracking", False, True, True,
     "the first engine of a process"),
    ("the same on one thread", "cranelift", "speed", "backtracking", False, False, True,
     "a forked child's engine"),
    ("the same without epochs", "cranelift", "speed", "backtracking", False, True, False, "no time limit"),
    ("one thread without epochs", "cranelift", "speed", "backtracking", False, False, False,
     "no time limit (the engine before)"),
    ("Cranelift single-pass allocator, signals off, parallel, epochs", "cranelift", "speed", "single_pass", False,
     True, True, "usable"),
    ("Cranelift unoptimised, signals off, parallel, epochs", "cranelift", "none", "backtracking", False, True, True,
     "usable"),
    ("Cranelift, signals on, parallel, epochs", "cranelift", "speed", "backtracking", True, True, True,
     "unsafe in a Python host"),
    ("Winch, signals on, parallel, epochs", "winch", None, None, True, True, True, "unsafe in a Python host"),
]

# The C API's values (its enums count from 0); the Python setters know no
# Winch and no register allocator.
STRATEGIES = {"cranelift": 1, "winch": 2}
ALLOCATORS = {"backtracking": 0, "single_pass": 1}


def engine(strategy, opt_level, allocator, signals, parallel, epochs):
    config = wasmtime.Config()
    ffi.wasmtime_config_strategy_set(config.ptr(), STRATEGIES[strategy])
    if opt_level is not None:
        config.cranelift_opt_level = opt_level
    if allocator is not None:
        ffi.wasmtime_config_cranelift_regalloc_algorithm_set(config.ptr(), ALLOCATORS[allocator])
    config.parallel_compilation = parallel
    config.epoch_interruption = epochs
    ffi.wasmtime_config_signals_based_traps_set(config.ptr(), signals)
    return wasmtime.Engine(config)


def document():
    """About 1 MB of JSON of the kind a data document holds."""
    records = [{"id": f"record-{i}", "owner": f"team-{i % 37}", "tags": ["pii", "public", f"region-{i % 5}"],
                "size": i * 17, "archived": i % 3 == 0, "note": None} for i in range(9000)]
    return json.dumps({"catalog": records}).encode()


def guest_work_ms(e, module, text, runs):
    """The module's opa_json_parse over `text`, run again and again in one
    instance (the heap reset between runs): median and minimum in ms, or
    None when the module has no such export."""
    names = {export.name for export in module.exports}
    if not {"opa_json_parse", "opa_malloc", "opa_heap_ptr_get", "opa_heap_ptr_set"} <= names:
        return None
    store = wasmtime.Store(e)
    store.set_epoch_deadline(1 << 40)
    memory = wasmtime.Memory(store, wasmtime.MemoryType(wasmtime.Limits(2, None)))
    abort = wasmtime.Func(store, wasmtime.FuncType([wasmtime.ValType.i32()], []), lambda _: None)
    instance = wasmtime.Instance(store, module, [memory if imp.name == "memory" else abort for imp in module.imports])
    exports = instance.exports(store)
    at = exports["opa_malloc"](store, len(text))
    memory.write(store, text, at)
    heap = exports["opa_heap_ptr_get"](store)
    times = []
    for _ in range(max(runs, 10)):
        exports["opa_heap_ptr_set"](store, heap)
        start = time.perf_counter()
        exports["opa_json_parse"](store, at, len(text))
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), min(times)


def main():
    args = sys.argv[1:]
    runs = 3
    if "--runs" in args:
        at = args.index("--runs")
        runs = int(args[at + 1])
        del args[at:at + 2]
    text = document()
    for path in args:
        data = open(path, "rb").read()
        print(f"{path}: {len(data)} bytes")
        # Settings take turns run by run, so that a machine whose speed drifts
        # moves every row alike.
        times = {name: [] for name, *_ in SETTINGS}
        modules = {}
        for _ in range(runs):
            for name, strategy, opt_level, allocator, signals, parallel, epochs, _note in SETTINGS:
                e = engine(strategy, opt_level, allocator, signals, parallel, epochs)
                start = time.perf_counter()
                modules[name] = (e, wasmtime.Module(e, data))
                times[name].append((time.perf_counter() - start) * 1000)
        for name, *_, note in SETTINGS:
            work = guest_work_ms(*modules[name], text, runs)
            work_text = f"guest work median {work[0]:6.2f} ms  min {work[1]:6.2f} ms" if work is not None else ""
            print(f"  {name:<68} compile median {statistics.median(times[name]):8.1f} ms"
                  f"  min {min(times[name]):8.1f} ms   {work_text}   {note}")

if __name__ == "__main__":
    main()
