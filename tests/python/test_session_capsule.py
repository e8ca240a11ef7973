import gc
import io

import cbor2
import pytest

from conftest import DOMAIN_ID, policy_text
from helpers import cell, column, table, tag


@pytest.fixture
def opened(session):
    """A small table opened again: name, e-mail tagged pii, a note with a token span."""
    columns = [column("name"), column("email", "pii"), column("note")]
    rows = [[cell("Ada"), cell("ada@example.org"), cell("key 1234", ("token", 4, 8))]]
    bundle, ids = session.encapsulate(columns, rows, "writer", None, [tag("origin", "lab", tag_type=4)], "notes")
    capsule, refused = session.open_capsule(None, bundle, "reader")
    assert refused == []
    return capsule, ids


def test_read_all_and_read_all_with_tags_agree(opened):
    capsule, _ = opened
    names, column_tags, data, extra = capsule.read_all({})
    assert names == ["name", "email", "note"]
    assert [[t.name for t in tags] for tags in column_tags] == [[], ["pii"], []]
    assert data == [[b"Ada", b"{redacted}", b"key 1234"]]
    assert extra == "notes"

    full = capsule.read_all_with_tags({})
    assert len(full) == 6
    capsule_tags, names2, column_tags2, data2, span_tags, extra2 = full
    assert (names2, data2, extra2) == (names, data, extra)
    assert [[t.name for t in tags] for tags in column_tags2] == [[], ["pii"], []]
    assert [(t.name, t.value, t.tag_type) for t in capsule_tags] == [("origin", "lab", 4)]
    assert len(span_tags) == 1 and len(span_tags[0]) == 3
    note_spans = [(s.tag.name, s.start, s.end) for s in span_tags[0][2]]
    assert ("token", 4, 8) in note_spans


def test_redacted_span_offsets_refer_to_the_returned_cell(opened):
    capsule, _ = opened
    *_, data, span_tags, _ = capsule.read_all_with_tags({})
    email = data[0][1]
    pii = [s for s in span_tags[0][1] if s.tag.name == "pii"]
    assert pii and all(email[s.start:s.end] == b"{redacted}" for s in pii)


@pytest.mark.parametrize("method", ["read_all", "read_all_with_tags"])
@pytest.mark.parametrize("enabled", [True, False])
def test_reading_leaves_the_garbage_collector_as_it_was(opened, method, enabled):
    capsule, _ = opened
    was_enabled = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        result = getattr(capsule, method)({})
        assert gc.isenabled() is enabled
        # The result's lists stay collectable: a cycle made through them is found.
        rows = result[-3] if method == "read_all_with_tags" else result[2]
        assert gc.is_tracked(rows) and all(gc.is_tracked(row) for row in rows)
        # A failed read restores the state too.
        with pytest.raises(TypeError):
            getattr(capsule, method)({"key": 1})
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was_enabled else gc.disable)()


def test_capsule_ids_and_domain_id(opened):
    capsule, ids = opened
    assert capsule.capsule_ids() == ids[1:]  # the data capsules only
    assert capsule.domain_id() == DOMAIN_ID
    with pytest.raises(TypeError):
        capsule.capsule_ids(1)
    with pytest.raises(TypeError):
        capsule.domain_id(x=1)


@pytest.mark.parametrize("parameters, exception, prefixed", [
    ([], TypeError, True),
    ("a=b", TypeError, True),
    ({"a": 1}, TypeError, False),
    ({1: "a"}, TypeError, False),
    ({"a": b"b"}, TypeError, False),
    ({"a": "\ud800"}, UnicodeEncodeError, False),
    ({"\udfff": "a"}, UnicodeEncodeError, False),
])
def test_read_parameter_conversion(opened, service_env, parameters, exception, prefixed):
    capsule, _ = opened
    before = len(service_env.journal())
    for read in (capsule.read_all, capsule.read_all_with_tags):
        with pytest.raises(exception) as raised:
            read(parameters)
        assert type(raised.value) is exception
        assert str(raised.value).startswith("argument 'read_parameters': ") == prefixed
    assert len(service_env.journal()) == before


def test_read_parameter_argument_matching(opened):
    capsule, _ = opened
    with pytest.raises(TypeError) as raised:
        capsule.read_all()
    assert str(raised.value) == "PySessionCapsule.read_all() missing 1 required positional argument: 'read_parameters'"
    assert capsule.read_all(read_parameters={})[0] == ["name", "email", "note"]


def test_dict_and_str_subclasses_are_accepted(opened):
    class Parameters(dict):
        pass

    class Text(str):
        pass

    capsule, _ = opened
    assert capsule.read_all(Parameters({Text("purpose"): Text("audit")}))[3] == "notes"


def test_read_parameters_reach_the_policy(session, service_env):
    service_env.configure(policy_assembly=policy_text("tag_params_policy.wat"))
    rows = [[cell("ada@example.org", ("pii", 0, 15))]]
    bundle, _ = session.encapsulate([column("email")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    assert capsule.read_all({})[2] == [[b"{redacted}"]]
    assert capsule.read_all({"purpose": "support"})[2] == [[b"ada@example.org"]]


def test_every_read_is_logged_unless_the_context_disables_it(session, service_env):
    bundle, ids = session.encapsulate([column("c")], table([["x"]]), "writer", None, [], "")

    def log_calls():
        return [r for r in service_env.journal() if r["path"].endswith("/log")]

    capsule, _ = session.open_capsule(None, bundle, "reader")
    capsule.read_all({})
    capsule.read_all_with_tags({})
    assert [r["path"] for r in log_calls()] == [f"/v1/domains/{DOMAIN_ID}/capsules/{ids[1]}/log"] * 2

    service_env.configure(disable_read_logging=True)
    quiet, _ = session.open_capsule(None, bundle, "reader")
    quiet.read_all({})
    assert len(log_calls()) == 2


def test_a_denied_capsule_fails_the_read(session):
    rows = [[cell("classified", ("top_secret", 0, 10))]]
    bundle, _ = session.encapsulate([column("c")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    with pytest.raises(RuntimeError) as raised:
        capsule.read_all({})
    assert str(raised.value) == 'CapsuleError("policy denied access to capsule")'


def test_a_failed_access_log_call_fails_the_read(session, service_env):
    bundle, ids = session.encapsulate([column("c")], table([["x"]]), "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    service_env.script([{"method": "POST", "path": f"/v1/domains/{DOMAIN_ID}/capsules/{ids[1]}/log",
                         "status": 500, "json": {"message": "log store down"}}])
    with pytest.raises(RuntimeError) as raised:
        capsule.read_all({})
    assert str(raised.value).startswith('OPAError("failed to log access operation: ')


def test_equal_overlapping_span_tags_keep_their_bytes_redacted(session):
    # pii (redacted by the policy) twice over parts of one cell: every byte
    # either covers stays redacted, whichever ends first.
    text = "John Smith, 12 Main St, 555-0100"
    rows = [[cell(text, ("pii", 0, 32), ("pii", 0, 4))], [cell(text, ("pii", 0, 12), ("pii", 5, 32))],
            [cell(text, ("pii", 0, 12), ("pii", 0, 4))]]
    bundle, _ = session.encapsulate([column("contact")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    expected = [[b"{redacted}"], [b"{redacted}"], [b"{redacted}12 Main St, 555-0100"]]
    assert capsule.read_all({})[2] == expected
    *_, data, span_tags, _ = capsule.read_all_with_tags({})
    assert data == expected
    assert [[(s.tag.name, s.start, s.end) for s in cell_tags] for cell_tags in span_tags[2]] == [
        [("pii", 0, 10), ("pii", 0, 10), ("pii", 10, 10)]]


def test_a_bundle_whose_data_capsule_comes_first_is_refused(session):
    # The order of a bundle's capsules is not authenticated.
    bundle, _ = session.encapsulate([column("note")], [[cell("secret words")]], "writer", None, [], "extra")
    decoder = cbor2.CBORDecoder(io.BytesIO(bundle))
    file_header, body = decoder.decode(), decoder.decode()
    extras, data = body[1]
    for capsules in ([data, extras], [data, data]):
        reordered = cbor2.dumps(file_header) + cbor2.dumps([body[0], capsules])
        with pytest.raises(RuntimeError, match="the bundle's first capsule is not an extras capsule"):
            session.open_capsule(None, reordered, "reader")
    capsule, _ = session.open_capsule(None, cbor2.dumps(file_header) + cbor2.dumps(body), "reader")
    assert capsule.read_all({})[3] == "extra"
