"""Shared pytest fixtures: the local fake domain service."""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

SERVER = Path(__file__).resolve().parent.parent / "fake_service" / "server.py"

# The engine keeps compiled policies in the user's cache folder; the tests
# keep theirs in a folder of their own, set before the engine starts.
_CACHE_HOME = tempfile.TemporaryDirectory(prefix="solvantrix-test-cache-")
os.environ["XDG_CACHE_HOME"] = _CACHE_HOME.name


class FakeService:
    """A running tests/fake_service/server.py on 127.0.0.1."""

    def __init__(self, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"

    def _control(self, method, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback: never a proxy
        with opener.open(request, timeout=10) as response:
            return json.loads(response.read() or b"{}")

    def journal(self):
        return self._control("GET", "/__control/journal")["requests"]

    def reset(self):
        self._control("POST", "/__control/reset", {})

    def script(self, responses):
        self._control("POST", "/__control/script", {"responses": responses})

    def configure(self, **settings):
        self._control("POST", "/__control/config", settings)


@pytest.fixture(scope="session")
def fake_service_process():
    with tempfile.TemporaryDirectory() as directory:
        port_file = os.path.join(directory, "port")
        process = subprocess.Popen([sys.executable, str(SERVER), "--port", "0", "--port-file", port_file])
        try:
            deadline = time.monotonic() + 20
            while not os.path.exists(port_file):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the fake service did not start")
                time.sleep(0.02)
            with open(port_file) as f:
                yield FakeService(int(f.read()))
        finally:
            process.terminate()
            process.wait(timeout=10)


@pytest.fixture
def fake_service(fake_service_process):
    """The fake domain service, reset before each test."""
    fake_service_process.reset()
    return fake_service_process


POLICIES = Path(__file__).resolve().parent.parent / "policies"
DOMAIN_ID = "dm-4X7kQ2mN9pR"


def policy_text(name):
    """A read policy of tests/policies, as the service hands it out (base64)."""
    import base64
    return base64.b64encode((POLICIES / name).read_bytes()).decode()


@pytest.fixture
def service_env(fake_service, monkeypatch):
    """The environment a session reads, pointing at the fake service."""
    monkeypatch.setenv("SOLVANTRIX_API_URL", fake_service.url)
    monkeypatch.setenv("SOLVANTRIX_API_KEY", "test-api-key")
    monkeypatch.delenv("HTTP_PROXY", raising=False)
    monkeypatch.delenv("http_proxy", raising=False)
    fake_service.configure(api_key="test-api-key", policy_assembly=policy_text("read_policy.wat"),
                           disable_read_logging=False)
    return fake_service


@pytest.fixture
def session(service_env):
    """A PySession of DOMAIN_ID, authenticated with the fake service."""
    import solvantrix_engine
    return solvantrix_engine.PySession(DOMAIN_ID)
