"""Shared test set-up: where the test-only extension modules are, and a way
to run code in a fresh interpreter (start-up records, import behaviour)."""
import os
import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def _testing_dirs():
    """<build>/testing next to the kestrum package in use, then the pip build."""
    for entry in sys.path:
        if entry and (pathlib.Path(entry) / "kestrum").is_dir():
            yield pathlib.Path(entry) / "testing"
    yield REPO / "build" / "pip" / "testing"


TESTING_DIR = next((d for d in _testing_dirs() if d.is_dir()), None)
if TESTING_DIR is not None:
    sys.path.insert(0, str(TESTING_DIR))


@pytest.fixture(scope="session")
def testing_dir():
    if TESTING_DIR is None:
        pytest.skip("test-only extension modules not built (configure with KESTRUM_BUILD_TESTS=ON)")
    return TESTING_DIR


def run_python(code):
    """Runs code in a fresh interpreter with this test run's import path;
    returns the completed process (stdout and stderr as text)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
