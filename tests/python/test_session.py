import array
import json

import pytest

from conftest import DOMAIN_ID
from helpers import cell, column, table, tag
from solvantrix_engine import PySession, PySessionCapsule


def encapsulate(session, columns, rows, path=None, capsule_tags=(), extra="", **options):
    return session.encapsulate(columns, rows, "writer", path, list(capsule_tags), extra, **options)


def service_paths(service, method=None):
    return [r["path"] for r in service.journal() if method is None or r["method"] == method]


# ---- creation

def test_missing_api_key_gives_the_debug_form(service_env, monkeypatch):
    monkeypatch.delenv("SOLVANTRIX_API_KEY")
    with pytest.raises(RuntimeError) as raised:
        PySession(DOMAIN_ID)
    text = str(raised.value)
    assert text.startswith('CapsuleError("failed to load SOLVANTRIX_API_KEY: ')
    assert text.endswith('")')
    assert "Failure during handling of session" not in text
    assert len(raised.value.args) == 1


def test_refused_authentication_fails_creation(service_env, monkeypatch):
    monkeypatch.setenv("SOLVANTRIX_API_KEY", "wrong-key")
    with pytest.raises(RuntimeError) as raised:
        PySession(DOMAIN_ID)
    assert str(raised.value).startswith("APIError(")


def test_creation_authenticates_once(service_env):
    PySession(domain_id=DOMAIN_ID)
    assert service_paths(service_env) == [f"/v1/domains/{DOMAIN_ID}/authenticate"]


# ---- encapsulate

def test_encapsulate_to_bytes_and_to_a_file(session, tmp_path):
    columns = [column("name"), column("email", "pii")]
    rows = table([["Ada", "ada@example.org"], ["Grace", "grace@example.org"]])
    bundle, ids = encapsulate(session, columns, rows)
    assert isinstance(bundle, bytes) and bundle
    assert len(ids) == 2 and all(i.startswith("ca-") for i in ids)  # the extras capsule, then the data

    path = tmp_path / "table.bundle"
    written, file_ids = encapsulate(session, columns, rows, path=str(path))
    assert written is None
    assert len(file_ids) == 2
    assert path.stat().st_size > 0

    capsule, refused = session.open_capsule(str(path), None, "reader")
    assert refused == []
    assert capsule.capsule_ids() == file_ids[1:]


def test_encapsulate_with_keyword_arguments(session):
    bundle, ids = session.encapsulate(extra="x", capsule_tags_vec=[], path=None, write_context_name="w",
                                      data_elems=table([["a"]]), col_defns=[column("c")],
                                      subdomain_from=None, create_subdomains=None)
    assert bundle and len(ids) == 2


def test_row_counts_must_match_the_column_definitions(session):
    with pytest.raises(RuntimeError) as raised:
        encapsulate(session, [column("a"), column("b"), column("c")], table([["1", "2"]]))
    assert str(raised.value) == "found 2 data columns and 3 column definitions"


def test_unequal_rows_are_reported_with_their_prefix_first(session):
    rows = table([["1", "2"], ["3", "4"], ["5", "6", "7"]])
    for columns in ([column("a"), column("b")], [column("a")]):
        with pytest.raises(RuntimeError) as raised:
            encapsulate(session, columns, rows)
        assert str(raised.value) == "Column length inconsistency in data: column length inconsistency"
    short_last = table([["1", "2"], ["3", "4"], ["5"]])
    with pytest.raises(RuntimeError, match="^Column length inconsistency in data: "):
        encapsulate(session, [column("a"), column("b")], short_last)


def test_argument_conversion_comes_before_the_shape_checks(session):
    with pytest.raises(TypeError, match="^argument 'extra': "):
        session.encapsulate([column("a")], table([["1"], ["2", "3"]]), "writer", None, [], 5)
    with pytest.raises(TypeError, match="^argument 'create_subdomains': "):
        session.encapsulate([column("a")], [], "writer", None, [], "", None, 0)


def test_no_rows_is_refused_without_a_service_call(session, service_env):
    before = len(service_env.journal())
    with pytest.raises(RuntimeError):
        encapsulate(session, [column("a")], [])
    assert len(service_env.journal()) == before


@pytest.mark.parametrize("arguments, parameter", [
    (dict(col_defns=[tag("x")]), "col_defns"),
    (dict(col_defns="abc"), "col_defns"),
    (dict(data_elems=["ab"]), "data_elems"),
    (dict(data_elems=[[tag("x")]]), "data_elems"),
    (dict(write_context_name=1), "write_context_name"),
    (dict(path=b"/tmp/x"), "path"),
    (dict(capsule_tags_vec=[column("c")]), "capsule_tags_vec"),
    (dict(extra=None), "extra"),
    (dict(subdomain_from=3), "subdomain_from"),
    (dict(create_subdomains=1), "create_subdomains"),
])
def test_encapsulate_argument_type_errors(session, service_env, arguments, parameter):
    call = dict(col_defns=[column("c")], data_elems=table([["a"]]), write_context_name="w", path=None,
                capsule_tags_vec=[], extra="")
    call.update(arguments)
    before = len(service_env.journal())
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        session.encapsulate(**call)
    assert len(service_env.journal()) == before


@pytest.mark.parametrize("call, text", [
    (lambda s: s.encapsulate(), "PySession.encapsulate() missing 6 required positional arguments: 'col_defns', "
                                "'data_elems', 'write_context_name', 'path', 'capsule_tags_vec', and 'extra'"),
    (lambda s: s.encapsulate([], [], "w", None, [], "", None, None, 1),
     "PySession.encapsulate() takes 8 positional arguments but 9 were given"),
    (lambda s: s.open_capsule(None, b"", "r", path=None),
     "PySession.open_capsule() got multiple values for argument 'path'"),
    (lambda s: s.open_capsule(None, b"", read_context="r"),
     "PySession.open_capsule() got an unexpected keyword argument 'read_context'"),
    (lambda s: s.open_capsule(None, b"", "r", **{"pa\udc80th": None}),
     "PySession.open_capsule() got an unexpected keyword argument 'pa\udc80th'"),
    (lambda s: s.encapsulate([], [], "w", None, [], "", **{"\ud800": 1}),
     "PySession.encapsulate() got an unexpected keyword argument '\ud800'"),
])
def test_method_argument_matching(session, call, text):
    with pytest.raises(TypeError) as raised:
        call(session)
    assert str(raised.value) == text


def test_failure_inside_the_session_is_its_debug_form(session, service_env):
    service_env.script([{"method": "POST", "path": f"/v1/domains/{DOMAIN_ID}/capsules", "status": 500,
                         "json": {"message": "out of keys"}}])
    with pytest.raises(RuntimeError) as raised:
        encapsulate(session, [column("a")], table([["1"]]))
    text = str(raised.value)
    assert text.split("(", 1)[0] in {"APIError", "OPAError", "CapsuleError"}
    assert not text.startswith("Failure")


def test_capsule_wide_tag_numbering_and_version_text_reach_the_service(session, service_env):
    tags = [tag("unary", tag_type=4, version=(1, 2, 3)), tag("odd", tag_type=99, version=(-1, 0, 10)),
            tag("negative", tag_type=-1), tag("number", tag_type=1)]
    encapsulate(session, [column("a")], table([["1"]]), capsule_tags=tags)
    seals = [json.loads(r["body"]) for r in service_env.journal() if r["path"].endswith("/seal")]
    sent = {t["name"]: t for seal in seals for t in seal.get("capsuleTags", [])}
    assert sent["unary"]["type"] == "unary" and sent["unary"]["hook_version"] == "1.2.3"
    assert sent["odd"]["type"] == "string" and sent["odd"]["hook_version"] == "-1.0.10"
    assert sent["negative"]["type"] == "string"
    assert sent["number"]["type"] == "number"


def test_cells_are_copied_when_their_argument_is_converted(session):
    first = cell("before")

    class Tags:
        """Converted after data_elems; changes the cell on the way."""

        def __len__(self):
            return 0

        def __getitem__(self, index):
            first.data = b"after"
            raise IndexError(index)

    bundle, _ = session.encapsulate([column("c")], [[first]], "writer", None, Tags(), "")
    assert first.data == list(b"after")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    assert capsule.read_all({})[2] == [[b"before"]]


def test_peer_domains_are_not_created_unless_asked(session, service_env):
    # create_subdomains omitted: an unknown nickname is looked up, not made.
    rows = table([["north", "n1"]])
    with pytest.raises(RuntimeError) as raised:
        encapsulate(session, [column("peer"), column("text")], rows, subdomain_from="peer")
    assert str(raised.value) == 'Status404("peer with nickname north not found")'
    peer_calls = [(r["method"], r["path"]) for r in service_env.journal() if r["path"].endswith("/peer-domain")]
    assert peer_calls == [("GET", f"/v1/domains/{DOMAIN_ID}/peer-domain")]


@pytest.mark.parametrize("name", ["a\x00b", "\x00", "a/\x00/b"])
def test_a_path_with_an_embedded_nul_is_refused(session, service_env, tmp_path, name):
    # The name must not be cut short at the NUL: d/a is not written, and an
    # existing file before the NUL is not opened.
    before = len(service_env.journal())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        encapsulate(session, [column("c")], table([["x"]]), path=str(tmp_path / name))
    assert list(tmp_path.iterdir()) == []
    assert len(service_env.journal()) == before

    bundle = tmp_path / "b.bundle"
    encapsulate(session, [column("c")], table([["x"]]), path=str(bundle))
    before = len(service_env.journal())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        session.open_capsule(str(bundle) + name, None, "reader")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        session.open_capsule(path=str(bundle) + name, data=bundle.read_bytes(), read_context_name="reader")
    assert len(service_env.journal()) == before


# ---- open_capsule

def test_open_capsule_with_every_argument_by_keyword(session, tmp_path):
    bundle, ids = encapsulate(session, [column("c")], table([["kw"]]))
    capsule, refused = session.open_capsule(read_context_name="reader", data=bundle, path=None)
    assert (refused, capsule.capsule_ids(), capsule.read_all({})[2]) == ([], ids[1:], [[b"kw"]])
    path = tmp_path / "b.bundle"
    path.write_bytes(bundle)
    capsule, _ = session.open_capsule(path=str(path), data=None, read_context_name="reader")
    assert capsule.read_all({})[2] == [[b"kw"]]


def test_open_needs_a_path_or_data(session, service_env):
    before = len(service_env.journal())
    with pytest.raises(RuntimeError) as raised:
        session.open_capsule(None, None, "reader")
    assert raised.value.args == ("either 'path' or 'data' must be provided",)
    assert len(service_env.journal()) == before


def test_open_prefers_the_path_and_ignores_data(session, tmp_path):
    path = tmp_path / "b.bundle"
    encapsulate(session, [column("c")], table([["from the file"]]), path=str(path))
    capsule, _ = session.open_capsule(str(path), b"not a bundle", "reader")
    assert capsule.read_all({})[2] == [[b"from the file"]]


@pytest.mark.parametrize("data", [b"", b"garbage", bytearray(b"\x00\x01")])
def test_open_of_bytes_that_are_no_bundle_fails_with_the_debug_form(session, data):
    with pytest.raises(RuntimeError) as raised:
        session.open_capsule(None, data, "reader")
    text = str(raised.value)
    assert text.split("(", 1)[0] in {"StreamReadFailure", "CapsuleError", "CBORError"}
    assert text.endswith('")')


def test_open_of_a_missing_file_fails(session, tmp_path):
    with pytest.raises(RuntimeError) as raised:
        session.open_capsule(str(tmp_path / "missing.bundle"), None, "reader")
    assert not str(raised.value).startswith("Failure")


@pytest.mark.parametrize("arguments, parameter", [
    ((None, "text", "r"), "data"),
    ((None, {1: 2}, "r"), "data"),
    ((1, None, "r"), "path"),
    ((None, b"", 5), "read_context_name"),
])
def test_open_argument_types(session, arguments, parameter):
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        session.open_capsule(*arguments)


def test_open_data_as_a_list_of_ints(session):
    bundle, _ = encapsulate(session, [column("c")], table([["x"]]))
    capsule, _ = session.open_capsule(None, list(bundle), "reader")
    assert capsule.read_all({})[2] == [[b"x"]]


class BytesSubclass(bytes):
    pass


class BytearraySubclass(bytearray):
    pass


def strided(data):
    """A memoryview of `data` that is not contiguous: every other byte."""
    doubled = bytearray(2 * len(data))
    doubled[::2] = data
    return memoryview(doubled)[::2]


@pytest.mark.parametrize("form", [
    bytes, bytearray, BytesSubclass, BytearraySubclass, memoryview,
    lambda b: memoryview(bytearray(b)), strided, lambda b: array.array("B", b),
    lambda b: memoryview(array.array("i", list(b))),
], ids=["bytes", "bytearray", "bytes subclass", "bytearray subclass", "memoryview", "memoryview of a bytearray",
        "strided memoryview", "array of bytes", "memoryview of wider items"])
def test_open_data_in_any_byte_sequence(session, form):
    bundle, _ = encapsulate(session, [column("c")], table([["x" * 5000], ["y"]]))
    capsule, _ = session.open_capsule(None, form(bundle), "reader")
    assert capsule.read_all({})[2] == [[b"x" * 5000], [b"y"]]


def test_open_data_items_are_read_as_their_values(session):
    bundle, _ = encapsulate(session, [column("c")], table([["x"]]))
    # Wider items beyond a byte are refused as items, not read as raw bytes.
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        session.open_capsule(None, memoryview(array.array("i", list(bundle) + [256])), "reader")
    # A memoryview of two dimensions is read as Python reads its items.
    with pytest.raises(NotImplementedError):
        session.open_capsule(None, memoryview(bundle).cast("B", (1, len(bundle))), "reader")


def test_the_data_buffer_is_released_however_the_call_ends(session):
    bundle, _ = encapsulate(session, [column("c")], table([["x"]]))
    calls = [
        lambda data: session.open_capsule(None, data, "reader"),
        lambda data: session.open_capsule(None, data, 5),  # refused after data is converted
        lambda data: session.open_capsule(None, data[:10], "reader"),  # no bundle
    ]
    for call in calls:
        held = bytearray(bundle)
        view = memoryview(bytearray(bundle))
        for data in (held, view):
            try:
                call(data)
            except (RuntimeError, TypeError):
                pass
        held.extend(b"more")  # a bytearray whose buffer is still held cannot be resized
        view.release()
        assert len(held) == len(bundle) + 4


def peer_bundle(session):
    """Rows for two peer domains: the extras capsule, then one capsule per peer."""
    columns = [column("peer"), column("text")]
    rows = table([["north", "n1"], ["north", "n2"], ["south", "s1"]])
    return encapsulate(session, columns, rows, subdomain_from="peer", create_subdomains=True)


def test_refused_capsules_are_returned_by_id(session, service_env):
    bundle, ids = peer_bundle(session)
    assert len(ids) == 3
    seal_paths = {p.rsplit("/", 2)[1]: p for p in service_paths(service_env, "POST") if p.endswith("/seal")}
    refused = ids[1]
    service_env.script([{"method": "POST", "path": seal_paths[refused][: -len("seal")] + "open", "status": 401,
                         "json": {"message": "not for you"}}])
    capsule, failures = session.open_capsule(None, bundle, "reader")
    assert failures == [refused]
    assert capsule.capsule_ids() == [ids[2]]
    assert capsule.read_all({})[2] == [[b"south", b"s1"]]


def test_a_bundle_without_an_openable_data_capsule_fails(session, service_env):
    bundle, ids = encapsulate(session, [column("c")], table([["x"]]))
    service_env.script([{"method": "POST", "path": f"/v1/domains/{DOMAIN_ID}/capsules/{ids[1]}/open",
                         "status": 401, "json": {"message": "not for you"}}])
    with pytest.raises(RuntimeError) as raised:
        session.open_capsule(None, bundle, "reader")
    assert not str(raised.value).startswith("Failure")


def test_session_capsule_outlives_its_session(service_env):
    session = PySession(DOMAIN_ID)
    bundle, _ = encapsulate(session, [column("c")], table([["kept"]]))
    capsule, _ = session.open_capsule(None, bundle, "reader")
    del session
    assert capsule.read_all({})[2] == [[b"kept"]]
    assert isinstance(capsule, PySessionCapsule)


def test_a_call_that_reenters_the_session_is_refused(session):
    seen = []

    class Rows:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            if index > 0:
                raise IndexError(index)
            try:
                session.open_capsule(None, b"", "reader")
            except RuntimeError as error:
                seen.append(str(error))
            return [cell("x")]

    encapsulate(session, [column("c")], Rows())
    assert seen == ["Already borrowed"]


def test_session_failures_reach_python_escaped(service_env):
    service_env.script([{"path": f"/v1/domains/{DOMAIN_ID}/authenticate", "status": 500,
                         "body": 'bad "thing"\n\\ \u0007'}])
    with pytest.raises(RuntimeError) as raised:
        PySession(DOMAIN_ID)
    text = str(raised.value)
    assert text.startswith('APIError("') and text.endswith('")')
    assert 'bad \\"thing\\"\\n\\\\ \\u{7}' in text
