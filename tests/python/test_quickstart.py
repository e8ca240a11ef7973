import os
import subprocess
import sys
from pathlib import Path

from conftest import policy_text

QUICKSTART = Path(__file__).resolve().parent.parent.parent / "examples" / "quickstart.py"


def test_quickstart_shows_redacted_and_denied_data(service_env):
    service_env.configure(read_context_policies={"support-desk": policy_text("redact_column.wat")})
    env = dict(os.environ)
    result = subprocess.run([sys.executable, str(QUICKSTART)], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "name | email | note" in lines
    assert "Ada Lovelace | {redacted} | call {redacted} after 5pm" in lines
    assert "Charles Babbage | {redacted} | prefers letters" in lines
    assert not any(line.startswith("Mallory") for line in lines)
    assert "1 of 3 records denied by the read policy" in lines
    assert any("note[5:15] redacted" in line and "pii" in line for line in lines)


def test_readme_shows_the_quickstart_as_it_is():
    readme = (QUICKSTART.parent.parent / "README.md").read_text()
    assert "```python\n" + QUICKSTART.read_text() + "```" in readme
