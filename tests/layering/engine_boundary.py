"""Only src/opawasm/engine/ knows wasmtime.

An engine header is private when it includes wasmtime's declarations,
directly or through another engine header. No file outside the engine folder
may include a private header, and the engine's interface (wasm_engine.h) must
not be one.

Usage: engine_boundary.py SOURCE_DIR
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
ENGINE = "opawasm/engine/"
DECLARATIONS = ENGINE + "wasmtime_c_api.h"
INTERFACE = ENGINE + "wasm_engine.h"
SCANNED = ("src", "python", "tests", "bench", "examples")
SUFFIXES = {".h", ".hpp", ".cc", ".cpp", ".c"}


def includes_of(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def private_headers(src):
    engine = src / ENGINE
    includes = {ENGINE + p.name: includes_of(p) for p in engine.glob("*.h")}
    private = {DECLARATIONS}
    grown = True
    while grown:
        grown = False
        for header, included in includes.items():
            if header not in private and private.intersection(included):
                private.add(header)
                grown = True
    return private


def main():
    root = pathlib.Path(sys.argv[1])
    private = private_headers(root / "src")
    faults = []
    if INTERFACE in private:
        faults.append(f"{INTERFACE} includes wasmtime's declarations")
    engine = (root / "src" / ENGINE).resolve()
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file() or path.resolve().parent == engine:
                continue
            for included in includes_of(path):
                if included in private:
                    faults.append(f"{path.relative_to(root)} includes {included}, which knows wasmtime")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
