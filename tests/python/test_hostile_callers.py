"""Callers whose objects run Python code while the module converts them:
__index__ and __iter__ that clear, grow or replace the very container being
read, classes changed at run time, and instances that hold nothing. Each
case runs in a child interpreter, so that a crash fails the case instead of
the run; freed memory is reused at once, so that a read of it shows."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import DOMAIN_ID

PRELUDE = f'''
import ctypes
import sys
from solvantrix_engine import *

DOMAIN_ID = {DOMAIN_ID!r}


class Int:
    """An integer through __index__, freed with the last container holding it."""

    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


def scribble():
    """Reuses freed memory, so that a stale pointer reads garbage."""
    return [bytearray(64) for _ in range(3000)]


def hostile(values, action, at=0):
    """A list of the values, the one at `at` (when converted) running
    action(list); the others plain ints before it and Int objects after."""
    target = []

    class Hostile:
        def __index__(self):
            action(target)
            scribble()
            return values[at]

    target.extend(values[:at] + [Hostile()] + [Int(v) for v in values[at + 1:]])
    return target


ACTIONS = {{
    "clear": lambda v: v.clear(),
    "grow": lambda v: v.extend(Int(7) for _ in range(5000)),
    "replace": lambda v: v.__setitem__(slice(None), [Int(9)] * 3),
    "shrink": lambda v: v.__delitem__(slice(1, None)),
}}

VALUES = [i % 256 for i in range(2000)]


def tag(name="t"):
    return PyTag(name, 1, "v", "s", (1, 0, 0))


def column(name):
    return PyColumnDefinition(name, [], False)


def cell(data):
    return PyDataElement(data, [])


def read_back(session, bundle):
    capsule, _ = session.open_capsule(None, bundle, "reader")
    return capsule.read_all({{}})[2]


class Hook:
    """Capsule tags whose reading first runs `action`: Python code that
    runs while a write holds the cells lent."""

    def __init__(self, action):
        self.action = action

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index > 0:
            raise IndexError(index)
        self.action()
        return tag("kept")
'''


def run_child(body, timeout=60):
    """Runs PRELUDE and body in a new interpreter; its standard output."""
    code = PRELUDE + textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                            env=dict(os.environ))
    assert result.returncode == 0, f"child ended with {result.returncode}: {result.stderr[-2000:]}"
    return result.stdout.strip().splitlines()


# ---- sequences changed while they are converted

@pytest.mark.parametrize("action", ["clear", "grow", "replace", "shrink"])
@pytest.mark.parametrize("entry, at", [("constructor", 0), ("constructor", 1000), ("setter", 0), ("setter", 1999)])
def test_byte_lists_changed_by_their_items_convert_as_given(action, entry, at):
    convert = {
        "constructor": "PyDataElement(data, []).data",
        "setter": "(lambda c: (setattr(c, 'data', data), c.data)[1])(PyDataElement(b'', []))",
    }[entry]
    out = run_child(f'''
        data = hostile(VALUES, ACTIONS[{action!r}], at={at})
        print({convert} == VALUES)
    ''')
    assert out == ["True"]


@pytest.mark.parametrize("action", ["clear", "grow", "replace"])
def test_open_capsule_data_changed_by_its_items(service_env, tmp_path, action):
    # data is converted even when path is given (and then not used); given
    # alone, the bundle it holds is opened as it was passed.
    path = tmp_path / "b.bundle"
    out = run_child(f'''
        session = PySession(DOMAIN_ID)
        bundle, _ = session.encapsulate([column("c")], [[cell(b"from bytes")]], "w", None, [], "")
        session.encapsulate([column("c")], [[cell(b"from the file")]], "w", {str(path)!r}, [], "")
        capsule, _ = session.open_capsule({str(path)!r}, hostile(VALUES, ACTIONS[{action!r}]), "reader")
        print(capsule.read_all({{}})[2])
        capsule, _ = session.open_capsule(None, hostile(list(bundle), ACTIONS[{action!r}]), "reader")
        print(capsule.read_all({{}})[2])
    ''')
    assert out == ["[[b'from the file']]", "[[b'from bytes']]"]


def test_rows_that_change_the_row_list_while_they_are_read(service_env):
    out = run_child('''
        session = PySession(DOMAIN_ID)
        rows = []

        class Row:
            """A row (not a list) whose iteration clears and refills the row list."""

            def __init__(self, cells):
                self.cells = cells

            def __len__(self):
                return len(self.cells)

            def __getitem__(self, index):
                return self.cells[index]

            def __iter__(self):
                rows.clear()
                scribble()
                rows.extend([[cell(b"planted")]] * 50)
                return iter(self.cells)

        rows.extend([Row([cell(b"first")])] + [[cell(b"row %d" % i)] for i in range(1, 300)])
        expected = [[b"first"]] + [[b"row %d" % i] for i in range(1, 300)]
        bundle, _ = session.encapsulate([column("c")], rows, "w", None, [], "")
        print(read_back(session, bundle) == expected)
    ''')
    assert out == ["True"]


def test_sequences_that_change_themselves_while_iterated(service_env):
    # A list subclass is read through its own iteration, like list() reads it.
    out = run_child('''
        session = PySession(DOMAIN_ID)

        class Shrinking(list):
            def __iter__(self):
                items = list(super().__iter__())
                self.clear()
                scribble()
                return iter(items)

        columns = Shrinking([column("a"), column("b")])
        row = Shrinking([cell(b"x"), cell(b"y")])
        tags = Shrinking([tag("kept")])
        bundle, _ = session.encapsulate(columns, [row], "w", None, tags, "")
        capsule, _ = session.open_capsule(None, bundle, "reader")
        tags_read, names, _, data, _, _ = capsule.read_all_with_tags({})
        print(names, data, [t.name for t in tags_read])
        print(len(PyColumnDefinition("c", Shrinking([tag("a"), tag("b")]), False).tags))
        span = PySpanTag(tag("s"), 0, 1)
        element = PyDataElement(b"ab", Shrinking([span, span]))
        element.span_tags = Shrinking([span, span, span])
        print(len(element.span_tags))
    ''')
    assert out == ["['a', 'b'] [[b'x', b'y']] ['kept']", "2", "3"]


def test_cells_changed_or_released_while_the_session_reads_them_in_place(service_env):
    # A write reads each cell's bytes and span tags where its PyDataElement
    # holds them. Code run by a later argument (here the capsule tags'
    # __getitem__) assigns those cells, drops every reference to them and
    # even writes again through another session; the write still sees each
    # cell as it was when it was converted.
    out = run_child('''
        session = PySession(DOMAIN_ID)
        other = PySession(DOMAIN_ID)
        rows = [[PyDataElement(b"cell %d " % i + b"x" * (i * 500), [PySpanTag(tag("t%d" % i), 0, 4)])]
                for i in range(40)]
        expected = [[b"cell %d " % i + b"x" * (i * 500)] for i in range(40)]

        class Tags:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                if index > 0:
                    raise IndexError(index)
                for row in rows[::2]:
                    row[0].data = b"changed"
                    row[0].span_tags = []
                rows.clear()
                scribble()
                inner, _ = other.encapsulate([column("c")], [[cell(b"inner")]], "w", None, [], "")
                print(read_back(other, inner))
                scribble()
                return tag("kept")

        bundle, _ = session.encapsulate([column("c")], rows, "w", None, Tags(), "")
        capsule, _ = session.open_capsule(None, bundle, "reader")
        _, _, _, data, spans, _ = capsule.read_all_with_tags({})
        print(data == expected)
        print(all({s.tag.name for s in cells[0]} - {"kept"} == {"t%d" % i} for i, cells in enumerate(spans)))
    ''')
    assert out == ["[[b'inner']]", "True", "True"]


def test_storage_no_running_write_was_lent_is_freed_at_once(service_env):
    # While a write runs Python code (here its capsule tags' __getitem__),
    # only the storage lent to a running write is kept: a lent cell's first
    # replaced value, not those that follow; cells never lent; released
    # cells; the cells of a nested write once it ends. Every other 1 MiB
    # value is freed at once, which the peak of the resident set shows.
    out = run_child('''
        MIB = 1 << 20
        session = PySession(DOMAIN_ID)
        other = PySession(DOMAIN_ID)
        lent = PyDataElement(b"lent " + b"x" * MIB, [PySpanTag(tag("t"), 0, 4)])
        never_lent = PyDataElement(b"", [])


        def nested_write():
            cell = PyDataElement(b"inner " + b"v" * MIB, [])
            other.encapsulate([column("c")], [[cell]], "w", None, Hook(lambda: setattr(cell, "data", b"")), "")


        def churn():
            for i in range(100):
                lent.data = b"%d" % i + b"y" * MIB
                never_lent.data = b"z" * MIB
                PyDataElement(b"w" * MIB, [])
            lent.span_tags = []
            for _ in range(100):
                nested_write()


        def status_mib(field):
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) / 1024


        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")  # the peak starts again from the resident set
        before = status_mib("VmRSS")
        bundle, _ = session.encapsulate([column("c")], [[lent]], "w", None, Hook(churn), "")
        print(round(status_mib("VmHWM") - before))
        capsule, _ = session.open_capsule(None, bundle, "reader")
        _, _, _, data, spans, _ = capsule.read_all_with_tags({})
        print(data == [[b"lent " + b"x" * MIB]], sorted({s.tag.name for s in spans[0][0]}))
    ''', timeout=120)
    growth, read = out
    assert read == "True ['kept', 't']"
    assert int(growth) < 64, f"the peak grew by {growth} MiB during the write"


@pytest.mark.parametrize("order", ["nested", "overlapping"])
def test_a_cell_lent_to_two_writes_is_kept_until_both_end(service_env, order):
    # Two writes are lent one cell. Nested: the second runs inside the
    # first's Python code and ends first. Overlapping: the second runs in
    # another thread and outlives the first. Either way, after one has
    # ended, the cell's bytes and span tags are replaced (and the freed
    # memory reused), and the write still running sees the cell as it was.
    out = run_child(f'''
        import threading

        order = {order!r}
        first, second = PySession(DOMAIN_ID), PySession(DOMAIN_ID)
        original = b"shared " + b"s" * 5000
        shared = PyDataElement(original, [PySpanTag(tag("t"), 0, 6)])
        bundles = {{}}
        second_started, first_ended = threading.Event(), threading.Event()


        def replace_shared():
            shared.data = b"replaced"
            shared.span_tags = []
            scribble()


        def write(session, name, action):
            bundles[name] = session.encapsulate([column("c")], [[shared]], "w", None, Hook(action), "")[0]


        if order == "nested":
            def in_first():
                write(second, "second", lambda: None)
                replace_shared()

            write(first, "first", in_first)
        else:
            def in_second():
                second_started.set()
                first_ended.wait(30)
                replace_shared()

            other = threading.Thread(target=write, args=(second, "second", in_second))
            write(first, "first", lambda: (other.start(), second_started.wait(30)))
            first_ended.set()
            other.join(60)
        for name, session in [("first", first), ("second", second)]:
            capsule, _ = session.open_capsule(None, bundles[name], "reader")
            _, _, _, data, spans, _ = capsule.read_all_with_tags({{}})
            print(name, data == [[original]], sorted({{s.tag.name for s in spans[0][0]}}))
    ''')
    assert out == ["first True ['kept', 't']", "second True ['kept', 't']"]


def test_keyword_arguments_cleared_during_conversion():
    # The dict of keyword arguments is reachable through gc.get_referrers();
    # the arguments stay held while the constructor converts them.
    out = run_child('''
        import gc

        class Clearing:
            def __index__(self):
                for referrer in gc.get_referrers(self):
                    if isinstance(referrer, dict):
                        referrer.clear()
                scribble()
                return 3

        value = "".join(["value "] * 200)
        arguments = dict(name="n", tag_type=Clearing(), value=value, source="s", hook_version=(1, 2, 3))
        del value
        t = PyTag.__new__(PyTag, **arguments)
        print(t.tag_type, t.value == "".join(["value "] * 200), t.source)
        print(PySpanTag(start=Clearing(), end=Clearing(), tag=tag("x")).tag.name)
    ''')
    assert out == ["3 True s", "x"]


# ---- classes changed at run time, instances that hold nothing

CLASS_CHANGES = [
    "PySessionCapsule.__new__ = lambda cls: object.__new__(cls)",
    "PySession.__new__ = lambda cls: object.__new__(cls)",
    "PyTag.__eq__ = lambda a, b: True",
    "del PyTag.name",
    "PyDataElement.data = property(lambda self: b'forged')",
    "del PySessionCapsule.read_all",
    "PySession.encapsulate = None",
    "PyColumnDefinition.skip_classification = True",
    "PySpanTag.extra = 1",
]


@pytest.mark.skipif(sys.version_info < (3, 10), reason="the interpreter makes no type immutable before 3.10")
def test_the_classes_cannot_be_changed():
    # In a child: a change that is accepted would outlive the test.
    out = run_child(f'''
        for change in {CLASS_CHANGES!r}:
            try:
                exec(change)
                print("accepted")
            except TypeError as error:
                print(error)
        tag = PyTag("n", 1, "v", "s", (1, 2, 3))
        print(tag != PyTag("n", 1, "v", "s", (1, 2, 3)), tag.name)
    ''')
    refusals = [f"cannot set '{name}' attribute of immutable type '{cls}'" for cls, name in [
        ("PySessionCapsule", "__new__"), ("PySession", "__new__"), ("PyTag", "__eq__"), ("PyTag", "name"),
        ("PyDataElement", "data"), ("PySessionCapsule", "read_all"), ("PySession", "encapsulate"),
        ("PyColumnDefinition", "skip_classification"), ("PySpanTag", "extra")]]
    assert out == refusals + ["True n"]


# Each call on (or with) an instance whose memory was allocated without its
# class's constructor, as a replaced __new__ gives it where types stay
# mutable (3.9); `empty(cls)` makes one.
EMPTY_INSTANCE_CALLS = [
    ("empty(PySession).encapsulate([column('c')], [[cell(b'x')]], 'w', None, [], '')", "PySession"),
    ("empty(PySession).open_capsule(None, bundle, 'reader')", "PySession"),
    ("empty(PySessionCapsule).read_all({})", "PySessionCapsule"),
    ("empty(PySessionCapsule).read_all_with_tags({})", "PySessionCapsule"),
    ("empty(PySessionCapsule).capsule_ids()", "PySessionCapsule"),
    ("empty(PySessionCapsule).domain_id()", "PySessionCapsule"),
    ("empty(PyTag).name", "PyTag"),
    ("setattr(empty(PyTag), 'name', 'n')", "PyTag"),
    ("empty(PyColumnDefinition).tags", "PyColumnDefinition"),
    ("setattr(empty(PySpanTag), 'start', 1)", "PySpanTag"),
    ("empty(PySpanTag).tag", "PySpanTag"),
    ("empty(PyDataElement).data", "PyDataElement"),
    ("setattr(empty(PyDataElement), 'span_tags', [])", "PyDataElement"),
    ("PySpanTag(empty(PyTag), 0, 1)", "PyTag"),
    ("PyColumnDefinition('c', [empty(PyTag)], False)", "PyTag"),
    ("PyDataElement(b'', [empty(PySpanTag)])", "PySpanTag"),
    ("session.encapsulate([empty(PyColumnDefinition)], [[cell(b'x')]], 'w', None, [], '')", "PyColumnDefinition"),
    ("session.encapsulate([column('c')], [[empty(PyDataElement)]], 'w', None, [], '')", "PyDataElement"),
    ("session.encapsulate([column('c')], [[cell(b'x')]], 'w', None, [empty(PyTag)], '')", "PyTag"),
]


def test_every_method_refuses_an_instance_that_holds_nothing(service_env):
    out = run_child(f'''
        allocate = ctypes.pythonapi.PyType_GenericAlloc
        allocate.restype = ctypes.py_object
        allocate.argtypes = [ctypes.py_object, ctypes.c_ssize_t]

        def empty(cls):
            return allocate(cls, 0)

        session = PySession(DOMAIN_ID)
        bundle, _ = session.encapsulate([column("c")], [[cell(b"x")]], "w", None, [], "")
        for call in {[call for call, _ in EMPTY_INSTANCE_CALLS]!r}:
            try:
                eval(call)
                print("accepted")
            except Exception as error:
                print(type(error).__name__, error)
    ''')
    assert out == [f"RuntimeError '{cls}' object holds nothing: it was not made by its constructor"
                   for _, cls in EMPTY_INSTANCE_CALLS]
