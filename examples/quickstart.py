"""Quick start: protect a small table, then read it back under a read policy.

Needs SOLVANTRIX_API_KEY (and, for a service other than the public one,
SOLVANTRIX_API_URL) in the environment; scripts/demo.sh runs it against the
local service in tests/fake_service.
"""

import os
import tempfile

from solvantrix_engine import PyColumnDefinition, PyDataElement, PySession, PySpanTag, PyTag

DOMAIN_ID = "dm-4X7kQ2mN9pR"  # the domain whose API key is in SOLVANTRIX_API_KEY
# Tag types of a text value: column and span tags count them in the capsule
# numbering, capsule-wide tags in the service's.
STRING = 1
CAPSULE_WIDE_STRING = 0


def tag(name):
    return PyTag(name, STRING, "", "quickstart", (1, 0, 0))


def cell(text, tagged=None, tag_name=None):
    """A cell of text; `tagged` (a part of the text) gets a span tag."""
    data = text.encode()
    spans = []
    if tagged is not None:
        start = data.index(tagged.encode())
        spans.append(PySpanTag(tag(tag_name), start, start + len(tagged.encode())))
    return PyDataElement(data, spans)


def main():
    session = PySession(DOMAIN_ID)

    # The e-mail column is personal data as a whole; in the notes only a
    # phone number is. The last record is under legal hold.
    columns = [
        PyColumnDefinition("name", [], False),
        PyColumnDefinition("email", [tag("pii")], False),
        PyColumnDefinition("note", [], False),
    ]
    rows = [
        [cell("Ada Lovelace"), cell("ada@example.org"),
         cell("call +44 20 7946 0018 after 5pm", "+44 20 7946 0018", "pii")],
        [cell("Charles Babbage"), cell("charles@example.org"), cell("prefers letters")],
        [cell("Mallory"), cell("mallory@example.org"), cell("legal hold", "legal hold", "deny_record")],
    ]
    # A capsule-wide tag: it applies to every cell of the table.
    dataset = PyTag("dataset", CAPSULE_WIDE_STRING, "customers", "quickstart", (1, 0, 0))

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "customers.bundle")
        _, capsule_ids = session.encapsulate(columns, rows, "crm-export", path, [dataset],
                                             "exported by quickstart.py")
        print(f"wrote a bundle of {len(capsule_ids)} capsules: {capsule_ids}")

        # Open it as the support desk: the service hands out that read
        # context's policy, which redacts "pii" and denies records tagged
        # "deny_record".
        capsule, refused = session.open_capsule(path, None, "support-desk")
    print(f"opened {capsule.capsule_ids()}; refused by the service: {refused}")
    _, names, _, data, span_tags, extra = capsule.read_all_with_tags({})

    print(f"extra: {extra!r}")
    print(" | ".join(names))
    for record, record_spans in zip(data, span_tags):
        print(" | ".join(value.decode() for value in record))
        for name, value, spans in zip(names, record, record_spans):
            redacted = {}
            for span in spans:
                if value[span.start:span.end] == b"{redacted}":
                    redacted.setdefault((span.start, span.end), []).append(span.tag.name)
            for (start, end), tags in redacted.items():
                print(f"    {name}[{start}:{end}] redacted; span tags: {', '.join(tags)}")
    print(f"{len(rows) - len(data)} of {len(rows)} records denied by the read policy")

if __name__ == "__main__":
    main()
