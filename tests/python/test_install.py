"""The wheel installed into fresh environments whose `wasmtime` package lives
in another folder than the module: a virtual environment over the system's
site packages, and the user's site. The module must load wasmtime's library
from wherever that package is, and refuse clearly when it cannot.

The wheel is SOLVANTRIX_WHEEL when set (scripts/test.sh builds it once);
otherwise it is built here, incrementally, in build/wheel-test of the source
tree (a few minutes the first time).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import DOMAIN_ID

ROOT = Path(__file__).resolve().parents[2]
WASMTIME_VERSION = "51.0.0"

PROBE = textwrap.dedent(f'''
    import importlib.util
    import json

    import solvantrix_engine as engine

    session = engine.PySession({DOMAIN_ID!r})
    pii = engine.PySpanTag(engine.PyTag("pii", 1, "", "s", (1, 0, 0)), 0, 15)
    bundle, _ = session.encapsulate([engine.PyColumnDefinition("c", [], False)],
                                    [[engine.PyDataElement(b"ada@example.org", [pii])]], "w", None, [], "")
    capsule, _ = session.open_capsule(None, bundle, "reader")
    data = capsule.read_all({{}})[2]  # the read policy runs in wasmtime

    import wasmtime  # the package's own bindings, over the same library
    wasmtime.Store(wasmtime.Engine())
    with open("/proc/self/maps") as maps:
        libraries = sorted({{line.split()[-1] for line in maps if line.rstrip().endswith("/_libwasmtime.so")}})
    print(json.dumps({{"module": engine.__file__,
                      "wasmtime": importlib.util.find_spec("wasmtime").submodule_search_locations[0],
                      "data": [[c.decode() for c in row] for row in data], "libraries": libraries}}))
''')


def run(command, env=None, timeout=300):
    result = subprocess.run([str(c) for c in command], env=env, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}"
    return result.stdout


def clean_environment(**extra):
    """This process's environment (the service's address included) without
    what would point a child interpreter at this test's own packages."""
    env = {k: v for k, v in os.environ.items()
           if k not in {"PYTHONPATH", "PYTHONHOME", "PYTHONUSERBASE", "PYTHONNOUSERSITE", "VIRTUAL_ENV"}}
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    given = os.environ.get("SOLVANTRIX_WHEEL")
    if given:
        return Path(given)
    out = tmp_path_factory.mktemp("wheel")
    env = clean_environment(CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
    run([sys.executable, "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-deps",
         "--no-build-isolation", "-w", out, "-C", f"build-dir={ROOT / 'build' / 'wheel-test'}", ROOT],
        env=env, timeout=3600)
    return next(out.glob("solvantrix_engine-*.whl"))


@pytest.fixture(scope="module")
def base_python():
    """The interpreter this one was made from, whose own site must hold the
    pinned wasmtime (as scripts/install-deps.sh leaves it)."""
    base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    try:
        version = run([base, "-s", "-c", "import importlib.metadata as m; print(m.version('wasmtime'))"],
                      env=clean_environment()).strip()
    except AssertionError:
        version = None
    if version != WASMTIME_VERSION:
        pytest.skip(f"the base interpreter {base} has no wasmtime {WASMTIME_VERSION} of its own")
    return base


def probe(python, env):
    """What the probe found, after checking that the one wasmtime library in
    the process is that of the package the interpreter finds (not one that
    the build saw, wherever that was)."""
    found = json.loads(run([python, "-c", PROBE], env=env).splitlines()[-1])
    assert found["data"] == [["{redacted}"]]
    package = Path(found["wasmtime"]).resolve()
    assert [Path(p).parent.parent for p in found["libraries"]] == [package], found
    return found


def test_a_virtual_environment_over_the_system_site(service_env, wheel, base_python, tmp_path):
    venv = tmp_path / "venv"
    env = clean_environment()
    run([base_python, "-m", "venv", "--system-site-packages", venv], env=env)
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index", "--no-deps",
         "--force-reinstall", wheel], env=env)
    run([python, "-m", "pip", "check", "--disable-pip-version-check"], env=env)  # wasmtime: the system's

    found = probe(python, env)
    assert Path(found["module"]).is_relative_to(venv)
    assert not Path(found["wasmtime"]).is_relative_to(venv)


def test_the_user_site(service_env, wheel, base_python, tmp_path):
    user_base = tmp_path / "user"
    env = clean_environment(PYTHONUSERBASE=str(user_base), PIP_BREAK_SYSTEM_PACKAGES="1")
    run([base_python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--user", "--no-index",
         "--no-deps", "--force-reinstall", wheel], env=env)

    found = probe(base_python, env)
    assert Path(found["module"]).is_relative_to(user_base)
    assert not Path(found["wasmtime"]).is_relative_to(user_base)


@pytest.fixture(scope="module")
def venv_without_wasmtime(wheel, tmp_path_factory):
    venv = tmp_path_factory.mktemp("bare") / "venv"
    env = clean_environment()
    run([sys.executable, "-m", "venv", venv], env=env)
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index", "--no-deps", wheel],
        env=env)
    return python


def test_a_package_folder_no_build_has_seen(service_env, venv_without_wasmtime, base_python, tmp_path):
    # A copy of the package, found through PYTHONPATH: whatever run path the
    # build may have recorded, only asking the interpreter finds this one.
    source = run([base_python, "-s", "-c", "import importlib.util as u; "
                  "print(u.find_spec('wasmtime').submodule_search_locations[0])"], env=clean_environment()).strip()
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(source, elsewhere / "wasmtime")
    shutil.copytree(Path(source).parent / f"wasmtime-{WASMTIME_VERSION}.dist-info",
                    elsewhere / f"wasmtime-{WASMTIME_VERSION}.dist-info")
    found = probe(venv_without_wasmtime, clean_environment(PYTHONPATH=str(elsewhere)))
    assert Path(found["wasmtime"]).resolve() == (elsewhere / "wasmtime").resolve()


def fake_wasmtime(folder, version):
    """A folder holding a package named wasmtime (without its library) and,
    when `version` is given, the record of that version."""
    (folder / "wasmtime").mkdir(parents=True)
    (folder / "wasmtime" / "__init__.py").write_text("")
    if version:
        (folder / f"wasmtime-{version}.dist-info").mkdir()
    return folder


@pytest.mark.parametrize("package, message", [
    (None, "solvantrix_engine needs the wasmtime package (wasmtime==51.0.0), which is not installed where this "
           "interpreter finds packages"),
    ("50.0.0", "solvantrix_engine needs wasmtime 51.0.0, but wasmtime 50.0.0 is installed in {folder}"),
    ("51.0.0", "solvantrix_engine cannot load wasmtime's library {folder}/wasmtime/linux-x86_64/_libwasmtime.so: "),
    ("", "solvantrix_engine cannot load wasmtime's library {folder}/wasmtime/linux-x86_64/_libwasmtime.so: "),
], ids=["missing", "another version", "no library", "no record"])
def test_import_refuses_clearly_without_a_usable_wasmtime(venv_without_wasmtime, tmp_path, package, message):
    env = clean_environment()
    folder = tmp_path / "elsewhere"
    if package is not None:
        env["PYTHONPATH"] = str(fake_wasmtime(folder, package))
    script = textwrap.dedent('''
        for attempt in range(2):  # a failed import leaves nothing half made: the second fails alike
            try:
                import solvantrix_engine
            except ImportError as error:
                print(error)
    ''')
    lines = run([venv_without_wasmtime, "-c", script], env=env).splitlines()
    expected = message.format(folder=folder)
    assert len(lines) == 2 and all(line.startswith(expected) for line in lines), lines
