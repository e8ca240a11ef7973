"""Every call gives back what it took, on its success and its failure paths:
the reference counts of its arguments and of the six classes (each live
instance holds one to its class) end where they started, and the memory
the interpreter's allocators hand out stays flat. A reference released once
too often crashes late and far away, so the calls run in a child
interpreter."""

import os
import subprocess
import sys
import textwrap

from conftest import DOMAIN_ID

# Each case: a call, and the names of the objects it is given. Every call is
# run once to warm up (class objects, caches), then REPEATS times.
CASES = [
    # value classes: constructors, properties, refusals
    ("PyTag('n', 1, 'v', 's', version)", ["version"]),
    ("PyTag(**tag_keywords)", ["tag_keywords"]),
    ("PyTag('n', text, 'v', 's', version)", ["text", "version"]),  # TypeError, prefixed
    ("PyTag('n', 1, 'v', 's', short_version)", ["short_version"]),  # ValueError
    ("PyTag('n', 1, 'v', 's', version, extra=text)", ["version", "text"]),
    ("PySpanTag(t, 0, 1)", ["t"]),
    ("PySpanTag(text, 0, 1)", ["text"]),
    ("PySpanTag(t, -1, 1)", ["t"]),  # OverflowError, not prefixed
    ("PyColumnDefinition('c', tags, False)", ["tags"]),
    ("PyColumnDefinition('c', [t, text], False)", ["t", "text"]),
    ("PyDataElement(data, span_tags)", ["data", "span_tags"]),
    ("PyDataElement(byte_list, [])", ["byte_list"]),
    ("PyDataElement([1, 256], span_tags)", ["span_tags"]),
    ("(st.tag, st.start, cd.tags, de.data, de.span_tags)", ["st", "cd", "de"]),
    ("setattr(cd, 'tags', tags)", ["cd", "tags"]),
    ("setattr(de, 'data', data)", ["de", "data"]),
    ("setattr(cd, 'tags', [text])", ["cd", "text"]),
    ("delattr(t, 'name')", ["t"]),
    # PySession
    ("PySession(domain)", ["domain"]),
    ("PySession(version)", ["version"]),
    ("session.encapsulate(columns, rows, 'w', None, tags, text)", ["columns", "rows", "tags", "text"]),
    ("session.encapsulate(columns, rows, 'w', path, tags, text)", ["columns", "rows", "path", "tags", "text"]),
    ("session.encapsulate(columns + columns, rows, 'w', None, [], '')", ["columns", "rows"]),
    ("session.encapsulate(columns, rows, 'w', None, [], '', create_subdomains=1)", ["columns", "rows"]),
    ("session.encapsulate(columns, [], 'w', None, [], '')", ["columns"]),
    ("session.open_capsule(None, bundle, 'reader')", ["bundle"]),
    ("session.open_capsule(path, bundle_list, 'reader')", ["path", "bundle_list"]),
    ("session.open_capsule(None, None, 'reader')", []),
    ("session.open_capsule(None, bundle[:9], 'reader')", ["bundle"]),
    ("session.open_capsule(None, bundle, text, extra=1)", ["bundle", "text"]),
    # PySessionCapsule
    ("capsule.read_all(parameters)", ["capsule", "parameters"]),
    ("capsule.read_all_with_tags(parameters)", ["capsule", "parameters"]),
    ("capsule.read_all([])", ["capsule"]),
    ("capsule.read_all({'a': 1})", ["capsule"]),
    ("(capsule.capsule_ids(), capsule.domain_id())", ["capsule"]),
    ("PySessionCapsule()", []),
]

REPEATS = 50

CHILD = '''
import gc
import sys
import tracemalloc
from solvantrix_engine import *

domain = {domain!r}
text = "some text"
version = (1, 2, 3)
short_version = (1, 2)
tag_keywords = dict(name="n", tag_type=1, value="v", source="s", hook_version=version)
t = PyTag("n", 1, "v", "s", version)
tags = [t, PyTag("m", 2, "w", "s", version)]
st = PySpanTag(t, 0, 3)
span_tags = [st]
cd = PyColumnDefinition("c", tags, False)
data = b"abc"
byte_list = list(range(200))
de = PyDataElement(data, span_tags)
columns = [PyColumnDefinition("a", [], False), PyColumnDefinition("b", tags, False)]
rows = [[PyDataElement(b"x", span_tags), PyDataElement(bytearray(b"yy"), [])] for _ in range(3)]
path = {path!r}
parameters = {{"k": "v"}}
session = PySession(domain)
bundle, _ = session.encapsulate(columns, rows, "w", path, [t], "extra")
bundle, _ = session.encapsulate(columns, rows, "w", None, [t], "extra")
bundle_list = list(bundle)
capsule, _ = session.open_capsule(None, bundle, "reader")
classes = [PyTag, PyColumnDefinition, PySpanTag, PyDataElement, PySession, PySessionCapsule]


def run(call):
    try:
        eval(call)
    except (TypeError, ValueError, OverflowError, RuntimeError, AttributeError):
        pass


tracemalloc.start()
for call, names in {cases!r}:
    watched = classes + [globals()[name] for name in names]
    run(call)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    memory = tracemalloc.get_traced_memory()[0]
    for _ in range({repeats}):
        run(call)
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    growth = tracemalloc.get_traced_memory()[0] - memory
    print(call, [b - a for a, b in zip(before, after)], growth)
'''


def test_every_call_gives_back_what_it_took(service_env, tmp_path):
    code = CHILD.format(domain=DOMAIN_ID, path=str(tmp_path / "b.bundle"), cases=CASES, repeats=REPEATS)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=300, env=dict(os.environ))
    assert result.returncode == 0, f"child ended with {result.returncode}: {result.stderr[-2000:]}"
    lines = result.stdout.strip().splitlines()
    assert len(lines) == len(CASES)
    kept = []
    for (call, names), line in zip(CASES, lines):
        counts, growth = line[len(call) + 1:].rsplit(" ", 1)
        # One object kept per call would be at least 16 bytes a call.
        if counts != str([0] * (6 + len(names))) or int(growth) >= 16 * REPEATS:
            kept.append(line)
    assert kept == []
