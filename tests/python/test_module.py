import inspect

import pytest

import solvantrix_engine
from solvantrix_engine import (PyColumnDefinition, PyDataElement, PySession, PySessionCapsule, PySpanTag,
                               PyTag)

CLASSES = [PyTag, PyColumnDefinition, PySpanTag, PyDataElement, PySession, PySessionCapsule]


def test_all_lists_the_six_classes_in_registration_order():
    assert solvantrix_engine.__all__ == ["PyTag", "PyColumnDefinition", "PySpanTag", "PyDataElement", "PySession",
                                         "PySessionCapsule"]


def test_the_classes_are_the_only_callables():
    callables = {name for name, value in vars(solvantrix_engine).items() if callable(value)}
    assert callables == set(solvantrix_engine.__all__)


def test_module_docstring_introduces_the_initialiser():
    doc = solvantrix_engine.__doc__
    assert "PyTag" in doc and "PySession" in doc and "PySessionCapsule" in doc
    assert "Arguments" in doc and "Returns" in doc
    # The initialiser takes no arguments that Python code could name.
    assert "`py`" not in doc and "`m`" not in doc


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_names_are_bare(cls):
    assert cls.__qualname__ == cls.__name__
    assert cls.__module__ == "solvantrix_engine"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError) as raised:
        type("Derived", (cls,), {})
    # The type's own name is bare: the interpreter's messages show no module.
    assert str(raised.value) == f"type '{cls.__name__}' is not an acceptable base type"
    assert repr(cls) == f"<class 'solvantrix_engine.{cls.__name__}'>"


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_instances_have_no_dict_and_no_weak_references(cls):
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0
    assert cls.__dictoffset__ == 0


def test_session_capsule_has_no_constructor():
    with pytest.raises(TypeError, match="^No constructor defined$"):
        PySessionCapsule()
    assert PySessionCapsule.__text_signature__ is None


@pytest.mark.parametrize("method, signature", [
    (PySession.encapsulate, "($self, col_defns, data_elems, write_context_name, path, capsule_tags_vec, extra, "
                            "subdomain_from=None, create_subdomains=None)"),
    (PySession.open_capsule, "($self, path, data, read_context_name)"),
    (PySessionCapsule.read_all, "($self, read_parameters)"),
    (PySessionCapsule.read_all_with_tags, "($self, read_parameters)"),
    (PySessionCapsule.capsule_ids, "($self)"),
    (PySessionCapsule.domain_id, "($self)"),
])
def test_method_text_signatures(method, signature):
    assert method.__text_signature__ == signature
    inspect.signature(method)  # the interpreter can read it


def test_method_docstrings():
    assert PySession.encapsulate.__doc__.startswith("Encapsulates provided data and metadata into a capsule.")
    assert "Column information including name and tags." in PySession.encapsulate.__doc__
    assert PySession.open_capsule.__doc__.startswith("Opens an existing capsule and returns a")
    assert "Either `path` or `data` must be provided." in PySession.open_capsule.__doc__
    assert PySessionCapsule.read_all.__doc__.startswith("Reads all data from the capsule.")
    assert "Additionally, this function returns" in PySessionCapsule.read_all_with_tags.__doc__
    assert PySessionCapsule.capsule_ids.__doc__ is None
    assert PySessionCapsule.domain_id.__doc__ is None


def test_the_documentation_tells_both_tag_type_numberings():
    capsule_wide = "0 string, 1 number, 2 boolean, 3 date, 4 unary"
    column_and_span = "0 unary, 1 string, 2 number, 3 boolean, 4 date"
    flat = {name: " ".join(doc.split()) for name, doc in [
        ("PyTag", PyTag.__doc__), ("PyColumnDefinition", PyColumnDefinition.__doc__),
        ("PySpanTag", PySpanTag.__doc__), ("encapsulate", PySession.encapsulate.__doc__),
        ("read_all_with_tags", PySessionCapsule.read_all_with_tags.__doc__)]}
    assert capsule_wide in flat["PyTag"] and column_and_span in flat["PyTag"]
    assert "An integer representing the type of the tag." in flat["PyTag"]
    assert column_and_span in flat["PyColumnDefinition"] and column_and_span in flat["PySpanTag"]
    assert capsule_wide in flat["encapsulate"] and column_and_span not in flat["encapsulate"]
    assert capsule_wide in flat["read_all_with_tags"] and column_and_span in flat["read_all_with_tags"]


def test_session_class_signature_and_doc():
    assert PySession.__text_signature__ == "(domain_id)"
    assert str(inspect.signature(PySession)) == "(domain_id)"
    assert "wrapper" in PySession.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda: PySession(), "PySession.__new__() missing 1 required positional argument: 'domain_id'"),
    (lambda: PySession("a", "b"), "PySession.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: PySession(5), "argument 'domain_id': 'int' object cannot be converted to 'str'"),
])
def test_session_constructor_argument_errors(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_a_second_initialisation_is_refused():
    import ctypes
    library = ctypes.PyDLL(solvantrix_engine.__file__)
    init = library.PyInit_solvantrix_engine
    init.restype = ctypes.py_object
    with pytest.raises(ImportError):
        init()


def test_the_stub_is_installed_beside_the_module_and_as_a_stub_package():
    import ast
    from pathlib import Path
    module = Path(solvantrix_engine.__file__)
    beside = module.parent / "solvantrix_engine.pyi"
    package = module.parent / "solvantrix_engine-stubs" / "__init__.pyi"
    assert beside.read_text() == package.read_text()
    tree = ast.parse(beside.read_text())
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    assert list(classes) == solvantrix_engine.__all__
    methods = {node.name for node in classes["PySession"].body if isinstance(node, ast.FunctionDef)}
    assert {"__new__", "encapsulate", "open_capsule"} <= methods
    assert "Encapsulates provided data and metadata into a capsule." in beside.read_text()


def test_a_type_checker_reads_the_stub(tmp_path):
    api = pytest.importorskip("mypy.api")
    program = tmp_path / "use.py"
    program.write_text("from solvantrix_engine import PyTag, PySession\n"
                       "tag = PyTag('n', 1, 'v', 's', (1, 2, 3))\n"
                       "wrong: int = tag.name\n"
                       "class Derived(PySession): ...\n")
    out, _, status = api.run([str(program), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    assert status == 1
    assert 'expression has type "str", variable has type "int"' in out
    assert 'Cannot inherit from final class "PySession"' in out


def test_the_stub_agrees_with_the_module(tmp_path):
    # stubtest compares every name, signature, property and class setting of
    # the installed stub with the imported module.
    pytest.importorskip("mypy.stubtest")
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "solvantrix_engine"], capture_output=True,
                            text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_import_raises_no_warning():
    import subprocess
    import sys
    result = subprocess.run([sys.executable, "-W", "error", "-c", "import solvantrix_engine"], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stderr
