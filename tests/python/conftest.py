"""Shared test set-up: where the test-only extension modules are, and a way
to run code in a fresh interpreter (start-up records, import behaviour)."""
import os
import signal
import subprocess
import sys

import pytest

from paths import BUILD_DIR

# <build>/testing beside the kestrum package in use
TESTING_DIR = BUILD_DIR / "testing" if BUILD_DIR and (BUILD_DIR / "testing").is_dir() else None
if TESTING_DIR is not None:
    sys.path.insert(0, str(TESTING_DIR))


@pytest.fixture(scope="session")
def testing_dir():
    if TESTING_DIR is None:
        pytest.skip("test-only extension modules not built (configure with KESTRUM_BUILD_TESTS=ON)")
    return TESTING_DIR


# A bound only a hung interpreter reaches: the scripts take seconds, a busy
# machine under the sanitizers many times that. Below pytest's own limit,
# which ends the whole run.
RUN_SECONDS = 240


def run_python(code, **environ):
    """Runs code in a fresh interpreter with this test run's import path and
    the environment variables `environ` besides; returns the completed
    process (stdout and stderr as text)."""
    env = dict(os.environ, **environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=RUN_SECONDS)


def run_in_session(script, *args, seconds):
    """Runs the program `script` of this folder with `args` in a fresh
    interpreter, in a session of its own, so that a hang also of a child it
    forked is killed with it; returns (exit code, stdout, stderr). A run that
    outlasts `seconds` fails the test as hung, with what it printed."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in sys.path if p]))
    proc = subprocess.Popen([sys.executable, os.path.join(here, script), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail("hung after %r\n%s" % (out.split(), err[-2000:]), pytrace=False)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return proc.returncode, out, err


# The local EBICS bank's fixtures; importing them also extends certifi's CA
# bundle by the bank's test CA, before any test module imports kestrum.ebics.
from ebics_bank.fixtures import ebics_bank, ebics_ca, ebics_server  # noqa: E402,F401
