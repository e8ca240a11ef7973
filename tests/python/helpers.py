"""Small builders for the tests' tables."""

from solvantrix_engine import PyColumnDefinition, PyDataElement, PySpanTag, PyTag


def tag(name, value="", tag_type=1, source="test", version=(1, 0, 0)):
    return PyTag(name, tag_type, value, source, version)


def column(name, *tag_names):
    return PyColumnDefinition(name, [tag(n) for n in tag_names], False)


def cell(text, *spans):
    """A cell of UTF-8 text; each span is (tag name, start, end) in bytes."""
    data = text.encode() if isinstance(text, str) else text
    return PyDataElement(data, [PySpanTag(tag(n), start, end) for n, start, end in spans])


def table(rows):
    return [[cell(value) for value in row] for row in rows]
