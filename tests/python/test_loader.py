"""The loader's refusals, against the module this run imports (as built in
place, where PYTHONPATH names the build), each in a new interpreter: the
module loads wasmtime's library from the package that an import of
`wasmtime` would give, and when that is not the pinned package, it says
what it found instead. test_install.py checks the same of an installed
wheel."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import solvantrix_engine

MODULE_FOLDER = Path(solvantrix_engine.__file__).resolve().parent
NEEDS = "solvantrix_engine needs the wasmtime package (wasmtime==51.0.0)"

IMPORT_TWICE = textwrap.dedent('''
    for attempt in range(2):  # a failed import leaves nothing half made: the second fails alike
        try:
            import solvantrix_engine
        except ImportError as error:
            print(error)
''')


def module_alone(folder):
    """A copy of the module in a folder of its own: where the module is
    installed, the wasmtime package sits beside it."""
    folder.mkdir(parents=True)
    for item in MODULE_FOLDER.glob("solvantrix_engine*"):
        if item.is_dir() and item.name.endswith(".libs"):
            shutil.copytree(item, folder / item.name)
        elif item.is_file() and item.suffix == ".so":
            shutil.copy2(item, folder / item.name)
    return folder


def package(folder, version):
    """A package named wasmtime in `folder` (without its library), with the
    record of `version` beside it."""
    (folder / "wasmtime").mkdir(parents=True)
    (folder / "wasmtime" / "__init__.py").write_text("")
    (folder / f"wasmtime-{version}.dist-info").mkdir()


def module_file(folder):
    folder.mkdir(parents=True)
    (folder / "wasmtime.py").write_text("")


# Each case: what goes into a folder placed first on the path, the
# interpreter's options, what the child runs before the import, and the
# whole message expected.
CASES = {
    # Without the site folders, the installed package is out of reach.
    "not installed": (
        None, ["-S"], "",
        NEEDS + ", which is not installed where this interpreter finds packages"),
    "blocked in sys.modules": (
        None, [], "import sys; sys.modules['wasmtime'] = None",
        NEEDS + ", but its import is blocked: sys.modules['wasmtime'] is None"),
    "a plain module in sys.modules": (
        None, [], "import sys, types; sys.modules['wasmtime'] = types.ModuleType('wasmtime')",
        NEEDS + ", but sys.modules['wasmtime'] holds <module 'wasmtime'>, not that package"),
    "a module file imported": (
        module_file, [], "import wasmtime",
        NEEDS + ", but sys.modules['wasmtime'] holds <module 'wasmtime' from '{folder}/wasmtime.py'>, "
                "not that package"),
    "a module file first on the path": (
        module_file, [], "",
        NEEDS + ", but the first wasmtime this interpreter finds is {folder}/wasmtime.py, not that package"),
    "another release": (
        lambda folder: package(folder, "50.0.0"), [], "",
        "solvantrix_engine needs wasmtime 51.0.0, but wasmtime 50.0.0 is installed in {folder}"),
    "no library": (
        lambda folder: package(folder, "51.0.0"), [], "",
        "solvantrix_engine cannot load wasmtime's library {folder}/wasmtime/linux-x86_64/_libwasmtime.so: "
        "cannot open shared object file: No such file or directory"),
}


@pytest.mark.parametrize("make, options, prelude, message", CASES.values(), ids=CASES.keys())
def test_import_says_what_it_found_instead_of_the_package(tmp_path, make, options, prelude, message):
    folder = tmp_path / "first"
    path = [str(module_alone(tmp_path / "module") if "-S" in options else MODULE_FOLDER)]
    if make is not None:
        make(folder)
        path.insert(0, str(folder))
    env = {k: v for k, v in os.environ.items() if k not in {"PYTHONHOME", "PYTHONSTARTUP"}}
    env["PYTHONPATH"] = os.pathsep.join(path)
    result = subprocess.run([sys.executable, *options, "-c", prelude + "\n" + IMPORT_TWICE], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [message.format(folder=folder)] * 2

