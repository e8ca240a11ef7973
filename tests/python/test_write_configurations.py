"""Every write configuration reads back: what a write context, the caller's
options and the service add to a bundle never stops its own reader.

Each case writes one small table (to bytes and to a file), opens it and reads
it under tests/policies/read_policy.wat, which redacts spans tagged "pii".
"""

import pytest

from conftest import DOMAIN_ID
from helpers import cell, column, tag

CLASSIFIER = {"hook": "data-structure-classifier", "constraint": "", "mode": "sync"}
FINDER = {"hook": "finder", "constraint": "", "mode": "sync"}
EXTRA = "extra: größe ✓"

# peer, name (its first name tagged pii by the caller), note.
ROWS = [("north", "Zoë Lee", "likes tea"), ("north", "Bob Ray", "plays chess"), ("south", "Ann Kim", "reads")]


def rows():
    return [[cell(peer), cell(name, ("pii", 0, len(name.split()[0].encode()))), cell(note)]
            for peer, name, note in ROWS]


def finder_answer():
    """The remote hook's answer: the first five characters of each note are pii."""
    pii = {"name": "pii", "value": "x", "type": "string", "source": "finder", "hook_version": "2.0.0"}
    untagged = {"capsuleTags": [], "spanTags": []}
    note = {"capsuleTags": [], "spanTags": [{"start": 0, "end": 5, "tags": [pii]}]}
    return {"version": "2.0.0", "records": [{"elements": [untagged, untagged, note]} for _ in ROWS]}


def expected(notes_tagged):
    out = []
    for peer, name, note in ROWS:
        first, rest = name.split(" ", 1)
        out.append([peer.encode(), b"{redacted} " + rest.encode(),
                    (b"{redacted}" + note[5:].encode()) if notes_tagged else note.encode()])
    return out


CASES = {
    "no hooks": dict(),
    "the classifier": dict(hooks=[CLASSIFIER]),
    "the classifier listed twice": dict(hooks=[CLASSIFIER, CLASSIFIER]),
    "a remote hook": dict(hooks=[FINDER], notes_tagged=True),
    "a remote hook then the classifier": dict(hooks=[FINDER, CLASSIFIER], notes_tagged=True),
    "the classifier then a remote hook": dict(hooks=[CLASSIFIER, FINDER], notes_tagged=True),
    "capsule-wide tags from the service": dict(capsule_tags=True),
    "capsule-wide tags under the classifier": dict(hooks=[CLASSIFIER], capsule_tags=True),
    "a peer domain": dict(peers="one"),
    "peer domains per row": dict(peers="per row"),
    "peer domains per row under the classifier": dict(hooks=[CLASSIFIER], peers="per row"),
    "key reuse": dict(key_reuse=True),
    "key reuse under the classifier": dict(hooks=[CLASSIFIER], key_reuse=True),
}


@pytest.mark.parametrize("to_file", [False, True], ids=["bytes", "file"])
@pytest.mark.parametrize("name", list(CASES))
def test_every_write_configuration_reads_back(session, service_env, tmp_path, name, to_file):
    case = CASES[name]
    service_env.configure(required_hooks=case.get("hooks", []), hook_response={"finder": finder_answer()})
    if case.get("key_reuse"):
        service_env.configure(key_reuse_ttl=600)
    table = rows()
    if case.get("peers") == "one":
        for row in table:
            row[0].data = b"north"
    options = dict(subdomain_from="peer", create_subdomains=True) if case.get("peers") else {}
    capsule_tags = [tag("dataset", "crm", tag_type=0)] if case.get("capsule_tags") else []
    columns = [column("peer"), column("name"), column("note")]
    path = str(tmp_path / "bundle.capsule") if to_file else None

    bundle, ids = session.encapsulate(columns, table, "writer", path, capsule_tags, EXTRA, **options)
    peer_capsules = {"one": 1, "per row": 2}.get(case.get("peers"), 1)
    assert len(ids) == 1 + peer_capsules
    if case.get("key_reuse"):
        assert ids[0] == ids[1]  # the extras and the data capsule share one creation

    capsule, refused = session.open_capsule(path, bundle, "reader")
    assert refused == []
    assert capsule.domain_id() == DOMAIN_ID
    names, column_tags, data, extra = capsule.read_all({"purpose": "test"})
    assert names == ["peer", "name", "note"]
    assert extra == EXTRA
    want = expected(case.get("notes_tagged", False))
    if case.get("peers") == "one":
        want = [[b"north"] + row[1:] for row in want]
    assert data == want
    classified = CLASSIFIER in case.get("hooks", [])
    assert [[(t.name, t.value) for t in tags] for tags in column_tags] == (
        [[("solvantrix/key", c)] for c in names] if classified else [[], [], []])

    read_capsule_tags = capsule.read_all_with_tags({})[0]
    assert [(t.name, t.value) for t in read_capsule_tags] == (
        [("dataset", "crm")] * peer_capsules if case.get("capsule_tags") else [])
