"""Wherever a library call runs Python code (a codec, a log handler, an
import, the caller's own methods, a hook, an error built or released on its
way out), a thread that the interpreter ends there parks: the script ends
with its own status, and nothing of the library unwinds without a thread
state.

The sweep takes every public function and method from the modules' own
surface and runs the calls of sweep/rows.py (each also by keyword, and
every method with a wrong self) on daemon threads, each stopped at one place
where its call runs Python code while the script exits (see
sweep/harness.py). A place added later is found by the same sweep."""
import concurrent.futures
import importlib
import json
import os
import re
import selectors
import subprocess
import sys
import time

import certifi
import pytest

from paths import REPO
from sweep import rows as table
from sweep import surface
from sweep.servers import Servers

# The log handler every process's library records reach: one that formats
# them, or one that raises an error whose release runs Python code.
CONTEXTS = ("sink", "raising")

SCRIPT = """
import json, sys
from sweep import harness
harness.main(json.loads(sys.argv[1]))
"""


def test_every_entry_of_the_surface_has_a_row():
    entries = surface.entries()
    covered = {entry for group in table.GROUPS for entry in table.table(group)}
    assert [e for e in entries if e not in covered] == []
    assert [e for e in covered if e not in entries] == []
    assert all(table.group_of(entry) in table.GROUPS for entry in entries)
    # What a module publishes is a part of its surface, not all of it.
    published = [name + "." + public for name in surface.MODULES
                 for public in getattr(importlib.import_module(name), "__all__", ())]
    assert [p for p in published if p not in entries] == []


def test_every_callable_entry_shows_its_parameters():
    # The calls by keyword are made from them: an entry without them would
    # have none.
    assert [e for e in surface.entries() if table.parameters(e) is None and not table.is_property(e)] == []


@pytest.fixture(scope="module")
def servers():
    running = Servers()
    yield running
    running.close()


# A sweep process writes a line of progress at each row and each swept
# thread (sweep/harness.py); one that writes none for this long is hung. Its
# whole run has no bound of its own, as its time grows with the rows of its
# group and with the machine's load. A process that is not hung is silent
# for a second at most while it runs, and for the 10 s its exit may wait for
# a thread stopped in the bank-data package's turn; this bound also leaves
# pytest's limit of a test room to report the hang.
SILENT_SECONDS = 120


def run(setup, testing_dir):
    """Runs a sweep process; returns it, finished (stdout and stderr as
    text), and its report. Fails the test when the process hangs."""
    preload = [os.environ.get("LD_PRELOAD"), str(testing_dir / "linger_at_exit.so")]
    env = dict(os.environ, LD_PRELOAD=" ".join(p for p in preload if p),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    args = [sys.executable, "-c", SCRIPT, json.dumps(setup)]
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          cwd=str(REPO / "tests")) as proc:
        out, err = _read_while_progressing(proc)
    done = subprocess.CompletedProcess(args, proc.returncode, out, err)
    lines = [line for line in out.splitlines() if line.startswith("{")]
    report = json.loads(lines[-1]) if lines else None
    return done, report


def _read_while_progressing(proc):
    """The process's stdout and stderr once it closed them; it is killed,
    failing the test, once its stdout was silent for SILENT_SECONDS."""
    read = {proc.stdout: [], proc.stderr: []}
    heard = time.monotonic()
    hung = False
    with selectors.DefaultSelector() as selector:
        for pipe in read:
            selector.register(pipe, selectors.EVENT_READ)
        while selector.get_map():
            for key, _ in selector.select(timeout=1):
                chunk = os.read(key.fd, 1 << 16)
                if not chunk:
                    selector.unregister(key.fileobj)
                read[key.fileobj].append(chunk)
                if key.fileobj is proc.stdout:
                    heard = time.monotonic()
            if time.monotonic() - heard > SILENT_SECONDS:
                hung = True
                proc.kill()
                break
    out, err = (b"".join(read[pipe]).decode(errors="replace") for pipe in (proc.stdout, proc.stderr))
    if hung:
        last = out.splitlines()[-1] if out.strip() else "none"
        pytest.fail("sweep process hung: no progress for %g s, the last: %s\n%s" % (SILENT_SECONDS, last, err[-3000:]),
                    pytrace=False)
    return out, err


def _named(line):
    """A line of the probe's with the library's functions at the place it
    names ("<file>+<offset>"), innermost first, where addr2line finds them."""
    import kestrum
    match = re.search(r"called from (\S+)\+([0-9a-f]+)$", line)
    if not match:
        return line
    path = os.path.join(os.path.dirname(kestrum.__file__), match.group(1))
    try:
        out = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", path, "0x" + match.group(2)],
                             capture_output=True, text=True, timeout=30).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return line
    names = [name for name in out[::2] if name != "??"]
    return line + (" (in %s)" % " < ".join(names) if names else "")


def failed(proc):
    """Why a sweep process failed, or None."""
    past = [_named(line) for line in proc.stderr.splitlines() if line.startswith("parked past its park point: ")]
    if past:
        return "\n".join(past)
    if proc.returncode != 3:
        return "exit status %d" % proc.returncode
    for mark in ("terminate called", "Fatal Python error", "Segmentation fault", "ERROR: AddressSanitizer"):
        if mark in proc.stderr:
            return mark
    return None


def culprits(setup, targets, testing_dir):
    """The targets that fail on their own, for the failure's message."""
    def alone(target):
        proc, _ = run(dict(setup, targets=[target]), testing_dir)
        return target, failed(proc), proc.stderr[-1000:]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        return [found for found in pool.map(alone, targets) if found[1]]


@pytest.mark.parametrize("context", CONTEXTS)
@pytest.mark.parametrize("group", sorted(table.GROUPS))
def test_threads_ended_where_a_call_runs_python_code_park(group, context, servers, testing_dir, tmp_path,
                                                           request):
    setup = {"group": group, "context": context, "targets": None, "folder": str(tmp_path),
             "testing_dir": str(testing_dir), "bank_data": group == "iban", "ca_bundle": certifi.where()}
    setup.update(servers.setup(request, group))
    stopped = 0
    rounds = 0
    while True:
        rounds += 1
        proc, report = run(setup, testing_dir)
        why = failed(proc)
        if why:
            targets = report["targets"] if report else []
            found = culprits(setup, [[t[0], t[1]] for t in targets], testing_dir) if targets else []
            pytest.fail("round %d: %s\n%s\nculprits:\n%s" % (rounds, why, proc.stderr[-3000:],
                                                               "\n".join(map(repr, found))))
        assert report is not None, proc.stderr
        ends = [t[2] for t in report["targets"]]
        stopped += ends.count("stopped")
        waiting = [[row, stop] for row, stop, end in report["targets"] if end == "waiting"]
        if not waiting:
            break
        assert len(waiting) < len(ends), "every thread waits: %s" % waiting
        setup["targets"] = waiting
    # Every group has calls that run Python code (log records, the caller's
    # objects): none found means the sweep no longer sees them.
    assert stopped > 0
