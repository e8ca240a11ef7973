"""Policies never take the interpreter down: on Python threads of small
stacks the read fails with a clear error, a bundle of a thousand capsules (a
policy engine each) opens and reads under an address-space limit, and a
module of types the engine's C API has no kind for is refused at load. Each
run is a process of its own, so that a crash fails the test and not the
run."""

import base64
import subprocess
import sys

import pytest

from conftest import DOMAIN_ID
from helpers import cell, column

READ_ON_THREAD = """
import sys, threading
import solvantrix_engine
from solvantrix_engine import PyColumnDefinition, PyDataElement, PySpanTag, PyTag

stack = int(sys.argv[1])
session = solvantrix_engine.PySession({domain!r})
tag = PyTag("pii", 1, "", "test", (1, 0, 0))
columns = [PyColumnDefinition("email", [tag], False)]
bundle, _ = session.encapsulate(columns, [[PyDataElement(b"ada@example.org", [])]], "writer", None, [], "")
capsule, _ = session.open_capsule(None, bundle, "reader")

outcome = []
def read():
    try:
        outcome.append(repr(capsule.read_all({{}})[2]))
    except RuntimeError as error:
        outcome.append("RuntimeError: " + str(error))

threading.stack_size(stack)
thread = threading.Thread(target=read)
thread.start()
thread.join()
print(outcome[0])
"""


@pytest.mark.parametrize("stack_kib, expected", [
    (256, "the calling thread has"),
    (512, "the calling thread has"),
    (8192, "[[b'{redacted}']]"),
])
def test_reading_on_a_thread_of_a_small_stack(service_env, stack_kib, expected):
    script = READ_ON_THREAD.format(domain=DOMAIN_ID)
    run = subprocess.run([sys.executable, "-c", script, str(stack_kib * 1024)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert expected in run.stdout
    if expected.startswith("the calling"):
        assert run.stdout.startswith("RuntimeError: OPAError(\"failed to evaluate policy with data: the calling "
                                     "thread has ")
        assert "KiB of stack left, guest code needs 768 KiB" in run.stdout


OPEN_UNDER_ADDRESS_SPACE_LIMIT = """
import resource, sys
limit = int(sys.argv[2]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import solvantrix_engine

session = solvantrix_engine.PySession({domain!r})
with open(sys.argv[1], "rb") as f:
    bundle = f.read()
capsule, refused = session.open_capsule(None, bundle, "reader")
data = capsule.read_all({{}})[2]
print(len(refused), len(data), data[0], data[-1])
"""


def test_a_thousand_capsules_open_and_read_under_an_address_space_limit(session, tmp_path):
    # Peers by row, alternating: every row is a capsule of its own.
    rows = [[cell("north" if i % 2 == 0 else "south"), cell(f"ada@example.org, row {i}", ("pii", 0, 15))]
            for i in range(1000)]
    bundle, ids = session.encapsulate([column("peer"), column("email")], rows, "writer", None, [], "",
                                      subdomain_from="peer", create_subdomains=True)
    assert len(ids) == 1001
    path = tmp_path / "bundle.capsule"
    path.write_bytes(bytes(bundle))
    script = OPEN_UNDER_ADDRESS_SPACE_LIMIT.format(domain=DOMAIN_ID)
    # The limit is `ulimit -v 4000000`.
    run = subprocess.run([sys.executable, "-c", script, str(path), "4000000"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split(" ", 2)[:2] == ["0", "1000"]
    assert run.stdout.endswith("[b'north', b'{redacted}, row 0'] [b'south', b'{redacted}, row 999']\n")


OPEN_ONCE = """
import solvantrix_engine
from solvantrix_engine import PyColumnDefinition, PyDataElement

session = solvantrix_engine.PySession({domain!r})
bundle, _ = session.encapsulate([PyColumnDefinition("c", [], False)], [[PyDataElement(b"x", [])]], "writer", None,
                                [], "")
try:
    session.open_capsule(None, bundle, "reader")
    print("opened")
except RuntimeError as error:
    print("RuntimeError: " + str(error))
"""

# The smallest module that once aborted the process as it loaded.
VECTOR_PARAMETER_IN_DUMP = b"""(module
  (import "env" "memory" (memory 1))
  (global (export "opa_wasm_abi_version") i32 (i32.const 1))
  (global (export "opa_wasm_abi_minor_version") i32 (i32.const 2))
  (func (export "opa_json_dump") (param v128) (result i32) (i32.const 0)))"""


def test_a_policy_taking_a_vector_is_refused_at_load(service_env):
    service_env.configure(policy_assembly=base64.b64encode(VECTOR_PARAMETER_IN_DUMP).decode())
    run = subprocess.run([sys.executable, "-c", OPEN_ONCE.format(domain=DOMAIN_ID)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout == ('RuntimeError: OPAError("runtime: exported function \\"opa_json_dump\\" does not have the '
                          'right signature")\n')
