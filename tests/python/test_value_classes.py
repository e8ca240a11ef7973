import inspect

import pytest

from solvantrix_engine import PyColumnDefinition, PyDataElement, PySpanTag, PyTag

OUT_OF_RANGE = "out of range integral type conversion attempted"


def tag(name="n", tag_type=1, value="v", source="s", version=(1, 2, 3)):
    return PyTag(name, tag_type, value, source, version)


def message(raised):
    return str(raised.value)


# ---- constructors, signatures and documentation

@pytest.mark.parametrize("cls, signature, doc_start", [
    (PyTag, "(name, tag_type, value, source, hook_version)", "A Python-compatible representation of a tag"),
    (PyColumnDefinition, "(name, tags, skip_classification)", "Python class representation for a column definition."),
    (PySpanTag, "(tag, start, end)", "Python class representing a span tag."),
    (PyDataElement, "(data, span_tags)", "Python class representation for a data element."),
])
def test_signature_and_docstring(cls, signature, doc_start):
    assert cls.__text_signature__ == signature
    assert str(inspect.signature(cls)) == signature
    assert cls.__doc__.startswith(doc_start)
    assert "Fields" in cls.__doc__


def test_field_descriptions_in_documentation():
    for text in ["The name of the tag.", "An integer representing the type of the tag.",
                 "The value associated with the tag.", "The source of the tag.",
                 "Major version number of the hook that generated this tag.", "Middle version number of the hook.",
                 "Minor version number of the hook."]:
        assert text in PyTag.__doc__
    assert "It includes fields common to a column definition name and tags." in PyColumnDefinition.__doc__
    assert "This struct holds a PyTag along with its start and end positions." in PySpanTag.__doc__
    assert "This struct holds a string of data and a vector of span tags." in PyDataElement.__doc__


def test_tag_from_positional_and_keyword_arguments():
    t = PyTag("n", 1, "v", "s", (1, 2, 3))
    assert (t.name, t.tag_type, t.value, t.source) == ("n", 1, "v", "s")
    assert (t.hook_version_major, t.hook_version_mid, t.hook_version_minor) == (1, 2, 3)
    k = PyTag(hook_version=(1, 2, 3), source="s", value="v", tag_type=1, name="n")
    assert (k.name, k.tag_type, k.value, k.source, k.hook_version_major, k.hook_version_mid,
            k.hook_version_minor) == ("n", 1, "v", "s", 1, 2, 3)
    with pytest.raises(AttributeError):
        t.hook_version


@pytest.mark.parametrize("call, text", [
    (lambda: PyTag("n", 1, "v", "s", (1, 2, 3), 4),
     "PyTag.__new__() takes 5 positional arguments but 6 were given"),
    (lambda: PySpanTag(tag(), 1, 2, 3), "PySpanTag.__new__() takes 3 positional arguments but 4 were given"),
    (lambda: PyTag("n", 1, "v", "s", (1, 2, 3), colour=1),
     "PyTag.__new__() got an unexpected keyword argument 'colour'"),
    # A name that is no valid UTF-8 is still just an unexpected keyword.
    (lambda: PyTag("n", 1, "v", "s", (1, 2, 3), **{"\ud800": 1}),
     "PyTag.__new__() got an unexpected keyword argument '\ud800'"),
    (lambda: PySpanTag(**{"t\udcffag": 1}), "PySpanTag.__new__() got an unexpected keyword argument 't\udcffag'"),
    (lambda: PyTag("n", 1, "v", "s", (1, 2, 3), name="m"),
     "PyTag.__new__() got multiple values for argument 'name'"),
    (lambda: PyTag("n", 1, "v", "s"), "PyTag.__new__() missing 1 required positional argument: 'hook_version'"),
    (lambda: PyTag("n", 1, "v"),
     "PyTag.__new__() missing 2 required positional arguments: 'source' and 'hook_version'"),
    (lambda: PyTag(),
     "PyTag.__new__() missing 5 required positional arguments: 'name', 'tag_type', 'value', 'source', and "
     "'hook_version'"),
    (lambda: PyDataElement(span_tags=[]), "PyDataElement.__new__() missing 1 required positional argument: 'data'"),
    (lambda: PyColumnDefinition("c", [], False, True),
     "PyColumnDefinition.__new__() takes 3 positional arguments but 4 were given"),
])
def test_argument_matching_errors(call, text):
    with pytest.raises(TypeError) as raised:
        call()
    assert message(raised) == text


# ---- argument conversion

@pytest.mark.parametrize("call, exception, text", [
    (lambda: PyTag("n", 1, "v", "s", [1, 2, 3]), TypeError,
     "argument 'hook_version': 'list' object cannot be converted to 'tuple'"),
    (lambda: PyTag("n", 1, "v", "s", (1, 2)), ValueError, "expected tuple of length 3, but got tuple of length 2"),
    (lambda: PyTag("n", 1, "v", "s", (1, 2, 3, 4)), ValueError,
     "expected tuple of length 3, but got tuple of length 4"),
    (lambda: PyTag("n", 2147483648, "v", "s", (1, 2, 3)), OverflowError, OUT_OF_RANGE),
    (lambda: PyTag("n", 1, "v", "s", (1, -2147483649, 3)), OverflowError, OUT_OF_RANGE),
    (lambda: PyTag("n", 1.5, "v", "s", (1, 2, 3)), TypeError, None),
    (lambda: PyTag(b"n", 1, "v", "s", (1, 2, 3)), TypeError,
     "argument 'name': 'bytes' object cannot be converted to 'str'"),
    (lambda: PyTag("n", 1, 5, "s", (1, 2, 3)), TypeError,
     "argument 'value': 'int' object cannot be converted to 'str'"),
    (lambda: PySpanTag("x", 0, 1), TypeError, "argument 'tag': 'str' object cannot be converted to 'PyTag'"),
    (lambda: PySpanTag(tag(), -1, 5), OverflowError, None),
    (lambda: PySpanTag(tag(), 0, 18446744073709551616), OverflowError, None),
    (lambda: PyDataElement("abc", []), TypeError, None),
    (lambda: PyDataElement([1, 256], []), OverflowError, OUT_OF_RANGE),
    (lambda: PyDataElement([1, -1], []), OverflowError, OUT_OF_RANGE),
    # Beyond 64 bits too: the byte items' own text, not the interpreter's.
    (lambda: PyDataElement([2 ** 64], []), OverflowError, OUT_OF_RANGE),
    (lambda: PyDataElement((1, 2 ** 200), []), OverflowError, OUT_OF_RANGE),
    (lambda: PyDataElement([-2 ** 70], []), OverflowError, OUT_OF_RANGE),
    (lambda: PyDataElement({1, 2}, []), TypeError, None),
    (lambda: PyDataElement(iter([1, 2]), []), TypeError, None),
    (lambda: PyDataElement(b"", [tag()]), TypeError,
     "argument 'span_tags': 'PyTag' object cannot be converted to 'PySpanTag'"),
    (lambda: PyColumnDefinition("c", [], 1), TypeError, None),
    (lambda: PyColumnDefinition("c", "tags", False), TypeError, None),
    (lambda: PyColumnDefinition("c", [tag(), "x"], False), TypeError,
     "argument 'tags': 'str' object cannot be converted to 'PyTag'"),
])
def test_constructor_conversion_errors(call, exception, text):
    with pytest.raises(exception) as raised:
        call()
    assert type(raised.value) is exception
    prefixed = message(raised).startswith("argument '")
    assert prefixed == (exception is TypeError)
    if text is not None:
        assert message(raised) == text


@pytest.mark.parametrize("call, parameter", [
    (lambda: PyTag("n", 1.5, "v", "s", (1, 2, 3)), "tag_type"),
    (lambda: PyDataElement("abc", []), "data"),
    (lambda: PyDataElement({1, 2}, []), "data"),
    (lambda: PyColumnDefinition("c", [], 1), "skip_classification"),
    (lambda: PyColumnDefinition("c", "tags", False), "tags"),
])
def test_type_errors_name_the_argument(call, parameter):
    with pytest.raises(TypeError, match=f"^argument '{parameter}': "):
        call()


def test_arguments_convert_in_signature_order():
    # Both are wrong; the first in signature order is reported.
    with pytest.raises(TypeError, match="^argument 'name'"):
        PyTag(1, 1.5, "v", "s", (1, 2, 3))
    with pytest.raises(OverflowError):
        PyTag("n", 2 ** 40, 5, "s", (1, 2, 3))


def test_lone_surrogate_text_is_refused_unchanged():
    with pytest.raises(UnicodeEncodeError):
        PyTag("\ud800", 1, "v", "s", (1, 2, 3))
    t = tag()
    with pytest.raises(UnicodeEncodeError):
        t.value = "a\udcff"
    assert t.value == "v"


def test_integer_conversions():
    assert tag(tag_type=True).tag_type == 1
    assert tag(tag_type=99).tag_type == 99
    assert tag(tag_type=-1).tag_type == -1
    assert tag(version=(-2147483648, 0, 2147483647)).hook_version_minor == 2147483647

    class Index:
        def __index__(self):
            return 7

    assert tag(tag_type=Index()).tag_type == 7
    span = PySpanTag(tag(), 18446744073709551615, 0)
    assert span.start == 18446744073709551615
    reversed_span = PySpanTag(tag(), 5, 2)
    assert (reversed_span.start, reversed_span.end) == (5, 2)


def test_str_subclasses_and_tuple_subclasses_are_accepted():
    class Text(str):
        pass

    class Version(tuple):
        pass

    t = PyTag(Text("name"), 0, Text("v"), "s", Version((4, 5, 6)))
    assert t.name == "name" and type(t.name) is str
    assert t.hook_version_mid == 5


def test_data_accepts_sequences_and_reads_back_as_a_list_of_ints():
    assert PyDataElement(b"abc", []).data == [97, 98, 99]
    assert PyDataElement(bytearray(b"\x00\xff"), []).data == [0, 255]
    assert PyDataElement((1, 2), []).data == [1, 2]
    assert PyDataElement(memoryview(b"xy"), []).data == [120, 121]
    assert PyColumnDefinition("c", (), False).tags == []


# ---- properties

def test_properties_read_and_write():
    t = tag()
    t.name, t.tag_type, t.value, t.source = "m", 4, "w", "t"
    t.hook_version_major, t.hook_version_mid, t.hook_version_minor = 7, 8, 9
    assert (t.name, t.tag_type, t.value, t.source) == ("m", 4, "w", "t")
    assert (t.hook_version_major, t.hook_version_mid, t.hook_version_minor) == (7, 8, 9)

    column = PyColumnDefinition("c", [t], True)
    assert column.skip_classification is True
    column.skip_classification = False
    column.tags = (tag(name="a"), tag(name="b"))
    assert [x.name for x in column.tags] == ["a", "b"]

    span = PySpanTag(t, 1, 2)
    span.tag = tag(name="other")
    span.start, span.end = 3, 4
    assert (span.tag.name, span.start, span.end) == ("other", 3, 4)

    cell = PyDataElement(b"", [])
    cell.data = b"hi"
    cell.span_tags = [span]
    assert cell.data == [104, 105]
    assert cell.span_tags[0].tag.name == "other"


@pytest.mark.parametrize("attribute, value, exception", [
    ("name", 5, TypeError),
    ("tag_type", 2 ** 31, OverflowError),
    ("tag_type", "1", TypeError),
    ("hook_version_mid", -2 ** 31 - 1, OverflowError),
])
def test_failed_assignment_keeps_the_field_and_has_no_prefix(attribute, value, exception):
    t = tag()
    before = getattr(t, attribute)
    with pytest.raises(exception) as raised:
        setattr(t, attribute, value)
    assert not message(raised).startswith("argument")
    assert getattr(t, attribute) == before


def test_failed_assignments_on_nested_fields_keep_the_field():
    cell = PyDataElement(b"ab", [])
    for data in ([1, 300], [1, 2 ** 80]):
        with pytest.raises(OverflowError, match=f"^{OUT_OF_RANGE}$"):
            cell.data = data
    with pytest.raises(TypeError) as raised:
        cell.span_tags = [tag()]
    assert message(raised) == "'PyTag' object cannot be converted to 'PySpanTag'"
    assert cell.data == [97, 98] and cell.span_tags == []
    column = PyColumnDefinition("c", [], False)
    with pytest.raises(TypeError):
        column.skip_classification = 0
    assert column.skip_classification is False


def test_deleting_a_property_is_refused():
    t = tag()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del t.name
    assert t.name == "n"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del PyDataElement(b"", []).data


@pytest.mark.parametrize("instance", [
    tag(), PyColumnDefinition("c", [], False), PySpanTag(tag(), 0, 1), PyDataElement(b"", []),
], ids=lambda i: type(i).__name__)
def test_no_new_attributes(instance):
    with pytest.raises(AttributeError) as raised:
        instance.colour = "red"
    assert str(raised.value) == f"'{type(instance).__name__}' object has no attribute 'colour'"
    with pytest.raises(AttributeError):
        instance.colour


def test_properties_have_empty_documentation():
    assert PyTag.name.__doc__ == ""
    assert PyDataElement.span_tags.__doc__ == ""


# ---- values, not references

def test_nested_values_are_copied_in_and_out():
    column = PyColumnDefinition("c", [tag(name="a")], False)
    column.tags.append(tag(name="b"))
    assert [t.name for t in column.tags] == ["a"]
    assert column.tags is not column.tags

    span = PySpanTag(tag(name="a"), 0, 1)
    span.tag.name = "changed"
    assert span.tag.name == "a"

    original = tag(name="a")
    span = PySpanTag(original, 0, 1)
    original.name = "changed"
    assert span.tag.name == "a"

    data = bytearray(b"abc")
    cell = PyDataElement(data, [span])
    data[0] = ord("z")
    assert cell.data == [97, 98, 99]
    cell.span_tags[0].start = 9
    assert cell.span_tags[0].start == 0


def test_identity_semantics():
    a, b = tag(), tag()
    assert a != b
    assert len({a, b}) == 2
    assert repr(a).startswith("<solvantrix_engine.PyTag object at")
