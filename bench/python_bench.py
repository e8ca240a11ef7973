"""From Python, against the local service: encapsulate 100,000 rows x 3
short cells (one span tag per cell) into a bundle and read it back with
read_all; rows/s for each road, and the Python layer's share. Also the peak
resident memory of open_capsule + read_all (and, for comparison, of
open_capsule + read_all_with_tags) against the bundle's size: the resident
set's growth to its peak (VmHWM, reset through /proc/self/clear_refs after
a collection and handing freed heap back), the bundle and the table written
already held.

    python3 bench/python_bench.py [--rows N] [--repeats N] [--native PATH]

--native is the session_roads_bench binary (built with the benchmarks, e.g.
build/<dir>/bench/session_roads_bench): the same work on the session without
Python, run in the same process tree against the same service, so the
Python layer's overhead is measured against it in the same run. The write
is compared with the session writing cells lent to it, as the Python layer
hands them over (the figure for cells the session owns and frees is printed
beside it).

The conversion of encapsulate's arguments is measured on its own by a call
that converts everything and then fails its shape check (one column
definition too many) before any service call; that of read_all's result,
which cannot be isolated from Python, is the difference to the session's
own time (--native).
"""

import argparse
import ctypes
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOMAIN_ID = "dm-4X7kQ2mN9pR"
READ_CONTEXT = "bench-reader"
SPAN_TAGS = ["name", "pii", "public"]


def start_service(directory):
    port_file = os.path.join(directory, "port")
    process = subprocess.Popen([
        sys.executable, str(ROOT / "tests/fake_service/server.py"), "--port", "0", "--port-file", port_file,
        "--policy", f"{READ_CONTEXT}={ROOT / 'tests/policies/redact_column.wat'}",
        "--setting", "disable_read_logging=false"])
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the local service did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        return process, f"http://127.0.0.1:{f.read()}"


def build_table(engine, rows):
    tags = [engine.PyTag(name, 1, "", "bench", (1, 0, 0)) for name in SPAN_TAGS]
    table = []
    for r in range(rows):
        record = []
        for c in range(3):
            data = f"r{r}c{c}".encode()
            record.append(engine.PyDataElement(data, [engine.PySpanTag(tags[c], 0, len(data))]))
        table.append(record)
    return table


def run_native(binary, rows):
    """One run of session_roads_bench: (encapsulate, open + read, copy, encapsulate of lent cells) seconds."""
    output = subprocess.run([binary, DOMAIN_ID, READ_CONTEXT, str(rows), "1"], check=True, capture_output=True,
                            text=True).stdout
    fields = output.split()
    return float(fields[1]), float(fields[3]), float(fields[7]), float(fields[11])


READ_MEMORY_GOAL = 5.0  # peak memory of open_capsule + read_all, in bundles
LAYER_SHARE_GOAL = 30.0  # what the Python layer may add to the session's time, in %


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_resident_peak():
    """The resident set's size in KiB, its peak reset to it."""
    gc.collect()
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    return status_kib("VmRSS")


def peak_growth_kib(function):
    """Runs function; its result and the resident set's peak growth in KiB."""
    before = reset_resident_peak()
    result = function()
    return result, status_kib("VmHWM") - before


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--native", help="path of the session_roads_bench binary")
    args = parser.parse_args()

    import solvantrix_engine as engine

    with tempfile.TemporaryDirectory() as directory:
        service, url = start_service(directory)
        os.environ["SOLVANTRIX_API_URL"] = url
        os.environ["SOLVANTRIX_API_KEY"] = "bench-key"
        try:
            session = engine.PySession(DOMAIN_ID)
            columns = [engine.PyColumnDefinition(name, [], False) for name in ("name", "email", "note")]
            table = build_table(engine, args.rows)

            def encapsulate():
                return session.encapsulate(columns, table, "bench", None, [], "")

            def convert_only():
                try:
                    session.encapsulate(columns + columns[:1], table, "bench", None, [], "")
                except RuntimeError:
                    pass

            encapsulating, converting, reading, native = [], [], [], []
            read_memory, tags_memory = [], []
            for _ in range(args.repeats):
                # Native and Python runs alternate, so that both see the
                # same load on a shared machine.
                if args.native:
                    native.append(run_native(args.native, args.rows))
                seconds, (bundle, _) = timed(encapsulate)
                encapsulating.append(seconds)
                converting.append(timed(convert_only)[0])

                def open_and_read():
                    capsule, _ = session.open_capsule(None, bundle, READ_CONTEXT)
                    result = capsule.read_all({})
                    # The next allocation of a container runs any collection
                    # the call held back; it is counted as part of the read.
                    [None]
                    return result

                seconds, result = timed(open_and_read)
                reading.append(seconds)
                assert len(result[2]) == args.rows and result[2][0][1] == b"{redacted}"
                result = None

                def read_with(method):
                    def read():
                        capsule, _ = session.open_capsule(None, bundle, READ_CONTEXT)
                        return getattr(capsule, method)({})
                    return read

                result, growth = peak_growth_kib(read_with("read_all"))
                read_memory.append(growth * 1024 / len(bundle))
                result = None
                result, growth = peak_growth_kib(read_with("read_all_with_tags"))
                tags_memory.append(growth * 1024 / len(bundle))
                result = None

        finally:
            service.terminate()
            service.wait(timeout=10)

    rows = args.rows
    enc, conv = statistics.median(encapsulating), statistics.median(converting)
    read = statistics.median(reading)
    print(f"rows: {rows} x 3 cells, median of {args.repeats}")
    print(f"encapsulate (Python): {enc:.3f} s  {rows / enc:,.0f} rows/s; "
          f"argument conversion {conv:.3f} s = {100 * conv / enc:.1f}% of the call")
    print(f"open + read_all (Python): {read:.3f} s  {rows / read:,.0f} rows/s")
    if native:
        native_enc = statistics.median(n[0] for n in native)
        native_read = statistics.median(n[1] for n in native)
        native_copy = statistics.median(n[2] for n in native)
        native_lent = statistics.median(n[3] for n in native)
        write_share = 100 * (enc - native_lent) / native_lent
        read_share = 100 * (read - native_read) / native_read
        print(f"encapsulate (session alone, cells lent): {native_lent:.3f} s  {rows / native_lent:,.0f} rows/s; "
              f"Python layer adds {write_share:.1f}%")
        print(f"encapsulate (session alone, cells owned): {native_enc:.3f} s  {rows / native_enc:,.0f} rows/s; "
              f"building those input cells in C++ takes {native_copy:.3f} s")
        print(f"open + read_all (session alone): {native_read:.3f} s  {rows / native_read:,.0f} rows/s; "
              f"Python layer adds {read_share:.1f}% ({100 * (read - native_read) / read:.1f}% of the Python call)")
        for road, share in (("encapsulate", write_share), ("open + read_all", read_share)):
            print(f"goal: the Python layer adds <= {LAYER_SHARE_GOAL:.0f}% to {road}: "
                  f"{'met' if share <= LAYER_SHARE_GOAL else 'NOT met'}")
    print(f"goals: encapsulate >= {5 * 107_000:,} rows/s, open + read >= {5 * 78_000:,} rows/s")
    worst = max(read_memory)
    print(f"peak memory of open_capsule + read_all: {worst:.2f}x the bundle (worst of {args.repeats}; "
          f"bundle {len(bundle) / 1024:,.0f} KiB); with read_all_with_tags {max(tags_memory):.2f}x")
    print(f"goal: open_capsule + read_all peak memory <= {READ_MEMORY_GOAL:.0f}x the bundle: "
          f"{'met' if worst <= READ_MEMORY_GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
