"""Policies evaluated on Python threads of small stacks: the read fails with
a clear error instead of taking the interpreter down. Each run is a process
of its own, so that a crash fails the test and not the run."""

import subprocess
import sys

import pytest

from conftest import DOMAIN_ID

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
