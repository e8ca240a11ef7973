"""Realistic tables written and read back under allowing, redacting,
tokenizing and denying policies."""

import random

import pytest

from conftest import DOMAIN_ID, policy_text
from helpers import cell, column, tag

WORDS = ["Zoë", "naïve", "東京", "emoji 🎉", "", "plain", "tab\there", "quote\"", "Ωmega", "line\nbreak"]
PEERS = ["north", "north", "south", "east", "east", "east"]


def make_cell(rng, row):
    """A text with a few non-overlapping tagged spans, and what the read policy
    of tests/policies/read_policy.wat makes of it (None: the record is denied)."""
    pieces = [rng.choice(WORDS) for _ in range(rng.randint(0, 6))]
    data, spans, expected, denied = b"", [], b"", False
    for i, piece in enumerate(pieces):
        raw = piece.encode()
        kind = ["", "pii", "token", "public", ""][(row + i) % 5] if raw else ""
        if row % 17 == 5 and i == 0 and raw:
            kind = "secret"
        start = len(data)
        data += raw + b" "
        if kind:
            spans.append((kind, start, start + len(raw)))
        denied = denied or kind == "secret"
        expected += (b"{redacted}" if kind == "pii" else raw) + b" "
    return cell(data, *spans), (None if denied else expected)


def build(rng, rows):
    table, expected = [], []
    for r in range(rows):
        peer = PEERS[r % len(PEERS)]
        cells = [cell(peer)]
        want = [peer.encode()]
        for _ in range(3):
            c, w = make_cell(rng, r)
            cells.append(c)
            want.append(w)
        table.append(cells)
        expected.append(None if None in want else want)
    return table, [row for row in expected if row is not None]


@pytest.mark.parametrize("subdomains", [False, True], ids=["own domain", "peer domains"])
def test_round_trip_under_the_read_policy(session, subdomains):
    rng = random.Random(7)
    rows, expected = build(rng, 120)
    columns = [column("peer"), column("a"), column("b"), column("c", "public")]
    options = dict(subdomain_from="peer", create_subdomains=True) if subdomains else {}
    capsule_tags = [tag("dataset", "crm", tag_type=0), tag("owner", "ops", tag_type=4)]
    bundle, ids = session.encapsulate(columns, rows, "writer", None, capsule_tags, "größe: 3 ✓", **options)
    runs = sum(1 for i, p in enumerate(PEERS * 20) if i == 0 or (PEERS * 20)[i - 1] != p)
    assert len(ids) == (1 + runs if subdomains else 2)

    capsule, refused = session.open_capsule(None, bundle, "reader")
    assert refused == []
    assert capsule.domain_id() == DOMAIN_ID
    assert len(capsule.capsule_ids()) == len(ids) - 1

    names, column_tags, data, extra = capsule.read_all({"purpose": "test"})
    assert names == ["peer", "a", "b", "c"]
    assert [[t.name for t in tags] for tags in column_tags] == [[], [], [], ["public"]]
    assert extra == "größe: 3 ✓"
    assert data == expected

    capsule_tags_read, *_, span_tags, _ = capsule.read_all_with_tags({})
    per_capsule = [(t.name, t.value, t.tag_type) for t in capsule_tags_read]
    assert set(per_capsule) == {("dataset", "crm", 0), ("owner", "ops", 4)}
    assert len(per_capsule) == 2 * len(capsule.capsule_ids())
    assert len(span_tags) == len(data) and all(len(r) == 4 for r in span_tags)


def test_empty_cells_and_unicode_text_survive_an_allowing_read(session):
    rows = [[cell(""), cell("Grüße, 世界"), cell(b"\x00\xff binary")], [cell(""), cell(""), cell("")]]
    bundle, _ = session.encapsulate([column("a"), column("b"), column("c")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    assert capsule.read_all({})[2] == [[b"", "Grüße, 世界".encode(), b"\x00\xff binary"], [b"", b"", b""]]


def test_column_tags_keep_their_numbering(session):
    columns = [column("a"), column("b")]
    columns[0].tags = [tag("t4", tag_type=4), tag("t99", tag_type=99), tag("t0", tag_type=0)]
    columns[1].tags = [tag("v", tag_type=2, version=(-1, 0, 10))]
    bundle, _ = session.encapsulate(columns, [[cell("x"), cell("y")]], "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    column_tags = capsule.read_all({})[1]
    assert [(t.name, t.tag_type) for t in column_tags[0]] == [("t4", 4), ("t99", 1), ("t0", 0)]
    version = column_tags[1][0]
    assert (version.hook_version_major, version.hook_version_mid, version.hook_version_minor) == (-1, 0, 10)


def test_span_tags_come_back_in_the_capsule_numbering(session):
    rows = [[cell("abcdef", ("odd", 0, 3)), cell("xyz")]]
    rows[0][0].span_tags[0].tag.tag_type = 4  # a copy: no effect
    bundle, _ = session.encapsulate([column("a"), column("b")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    spans = capsule.read_all_with_tags({})[4][0][0]
    odd = [s for s in spans if s.tag.name == "odd"]
    assert [(s.tag.tag_type, s.start, s.end) for s in odd] == [(1, 0, 3)]


@pytest.mark.parametrize("policy, expected", [
    ("read_policy.wat", [[b"{redacted}", b"call 555-0100"]]),
    ("redact_column.wat", [[b"{redacted}", b"call 555-0100"]]),
])
def test_redacting_and_tokenizing(session, service_env, policy, expected):
    service_env.configure(policy_assembly=policy_text(policy))
    rows = [[cell("ada@example.org", ("pii", 0, 15)), cell("call 555-0100", ("token", 5, 13))]]
    bundle, _ = session.encapsulate([column("email"), column("phone")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    assert capsule.read_all({})[2] == expected


def test_denied_records_are_dropped(session, service_env):
    service_env.configure(policy_assembly=policy_text("redact_column.wat"))
    rows = [[cell("keep")], [cell("drop", ("deny_record", 0, 4))], [cell("keep too")]]
    bundle, _ = session.encapsulate([column("c")], rows, "writer", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    assert capsule.read_all({})[2] == [[b"keep"], [b"keep too"]]


def test_a_read_context_of_its_own_gets_its_own_policy(session, service_env):
    service_env.configure(read_context_policies={"auditor": policy_text("redact_column.wat")})
    rows = [[cell("x", ("deny_record", 0, 1))], [cell("y")]]
    bundle, _ = session.encapsulate([column("c")], rows, "writer", None, [], "")
    auditor, _ = session.open_capsule(None, bundle, "auditor")
    reader, _ = session.open_capsule(None, bundle, "reader")
    assert auditor.read_all({})[2] == [[b"y"]]
    assert reader.read_all({})[2] == [[b"x"], [b"y"]]


def test_capsule_wide_tags_keep_their_numbering(session):
    # The service's numbering: 0 String .. 4 Unary; anything else is String.
    written = [tag(f"t{n}", tag_type=n, version=(-1, 0, 10)) for n in (0, 1, 2, 3, 4, 99, -1)]
    bundle, _ = session.encapsulate([column("a")], [[cell("x")]], "writer", None, written, "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    read = {t.name: t for t in capsule.read_all_with_tags({})[0]}
    assert {name: t.tag_type for name, t in read.items()} == {"t0": 0, "t1": 1, "t2": 2, "t3": 3, "t4": 4, "t99": 0,
                                                              "t-1": 0}
    assert all((t.hook_version_major, t.hook_version_mid, t.hook_version_minor) == (-1, 0, 10)
               for t in read.values())


def test_large_cells_under_every_decision(session, service_env):
    # Cells longer than a few KiB are kept apart once a bundle is opened;
    # they read back as any cell does, whatever the policy decides.
    service_env.configure(policy_assembly=policy_text("read_policy.wat"))
    big = bytes(range(256)) * 400  # 100 KiB
    rows = [
        [cell(big), cell(b"a" * 4096)],
        [cell(big, ("pii", 10, 20)), cell(b"b" * 4097, ("token", 0, 4097))],
        [cell(big, ("secret", 0, 1)), cell(b"c")],
        [cell(b"d" * 5000, ("public", 0, 5000)), cell(b"")],
    ]
    extra = "é" * 6000
    bundle, _ = session.encapsulate([column("x"), column("y")], rows, "writer", None, [], extra)
    capsule, _ = session.open_capsule(None, bundle, "reader")
    expected = [
        [big, b"a" * 4096],
        [big[:10] + b"{redacted}" + big[20:], b"b" * 4097],
        [b"d" * 5000, b""],
    ]
    for _ in range(2):
        _, _, data, read_extra = capsule.read_all({})
        assert data == expected
        assert read_extra == extra
    spans = capsule.read_all_with_tags({})[4]
    assert [(s.tag.name, s.start, s.end) for s in spans[1][0]] == [("pii", 10, 20)]
    assert [(s.tag.name, s.start, s.end) for s in spans[2][0]] == [("public", 0, 5000)]
