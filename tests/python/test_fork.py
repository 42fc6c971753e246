"""A child forked at any moment, also while another thread is inside a long
library call, uses the library and ends; a child forked while other threads
are inside the C libraries under it finds none of their locks taken; a
change to a shared object waits only for the readers already inside."""
import importlib.util
import itertools
import json
import threading

import pytest

import fork_support
import fork_table_support
from conftest import run_in_session, run_python
from fork_support import WORK, FORK
from kestrum import ebics, sepa
from thread_support import join

FORKS = 2  # per row: each forks while the other thread is in its call
# The row's process: start-up, its work made, the forks and their children;
# far beyond what it needs, also under the sanitizers on a loaded machine.
ROW_SECONDS = 150


ROWS = [pytest.param(work, kind, id="%s-%s" % (work, kind),
                     marks=[pytest.mark.skipif(work == "kontocheck" and importlib.util.find_spec("kontocheck") is None,
                                               reason="kontocheck not installed")])
        for work, kind in itertools.product(WORK, FORK)]


@pytest.fixture(scope="module")
def key_file(tmp_path_factory):
    """The user keys each child writes, made once."""
    path = str(tmp_path_factory.mktemp("fork") / "keys")
    ring = ebics.EbicsKeyRing(path, fork_support.PASSPHRASE)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = fork_support.user_keys()
    return path


@pytest.mark.skipif(fork_support.UNDER_ASAN,
                    reason="the address sanitizer's allocator is not fork-safe beside other threads")
@pytest.mark.parametrize("work, kind", ROWS)
def test_child_forked_beside_library_work_ends(work, kind, key_file):
    code, out, err = run_in_session("fork_support.py", work, kind, str(FORKS), key_file, seconds=ROW_SECONDS)
    assert (code, out.split()) == (0, ["ok"] * FORKS), err[-2000:]


# Per row: a few forks, each at a moment of its own inside the two threads'
# steps. A child that does not end within its bound (a minute for work of
# milliseconds) is hung; bench/bench_fork.py makes hundreds per row. Threads
# that read the CA bundle anew at every request met a fork's handlers at the
# bundle's lock once in many forks: that row makes more.
TABLE_FORKS = {"ebics-new-bundle": 150}


@pytest.mark.skipif(fork_support.UNDER_ASAN,
                    reason="the address sanitizer's allocator is not fork-safe beside other threads")
@pytest.mark.parametrize("work", fork_table_support.WORKS)
def test_children_forked_beside_two_threads_in_c_libraries_end(work):
    forks = TABLE_FORKS.get(work, 12)
    code, out, err = run_in_session("fork_table_support.py", work, str(forks), seconds=ROW_SECONDS)
    assert code == 0, err[-2000:]
    result = json.loads(out.splitlines()[-1])
    assert (result["ok"], result["still_running"]) == (forks, 0), (result, err[-2000:])


def test_fork_goes_ahead_of_a_thread_waiting_to_read_the_ca_bundle():
    """The reader waits for a FIFO's writer, which needs the interpreter
    that the forking thread holds: a fork that waited for the reader, or for
    a lock the reader held, would never end."""
    code, out, err = run_in_session("ca_bundle_fork_support.py", seconds=ROW_SECONDS)
    assert code == 0, err[-2000:]
    result = json.loads(out.splitlines()[-1])
    assert (result["child"], result["request"]) == ("ok", "ok"), (result, err[-2000:])


def test_change_waits_only_for_readers_already_inside():
    """Two threads add lines to one document while two others render it and
    iterate it without pause: the adders get through."""
    doc = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
    doc.scl_check = False
    payee = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Max Mustermann")
    for n in range(300):
        doc.add_transaction(payee, sepa.Amount("1.00"), "first %d" % n)
    stop = threading.Event()
    errors = []

    def add(tag):
        try:
            for n in range(300):
                doc.add_transaction(payee, sepa.Amount("2.00"), "%s %d" % (tag, n))
        except BaseException as e:
            errors.append(e)

    def read():
        try:
            while not stop.is_set():
                doc.render()
                for block in doc:
                    len(block)
        except BaseException as e:
            errors.append(e)

    readers = [threading.Thread(target=read, daemon=True) for _ in range(2)]
    adders = [threading.Thread(target=add, args=(tag,), daemon=True) for tag in "ab"]
    for t in readers + adders:
        t.start()
    try:
        for t in adders:
            join(t, 120)
    finally:
        stop.set()
        for t in readers:
            join(t)
    assert not errors
    assert sum(len(block) for block in doc) == 900


# Threads keep looking banks up, each look-up holding the bank-data turn for
# 2 ms; forks made meanwhile. The hook registered after the import runs
# before the library's, which waits for the turn; the one registered before
# it runs once the turn is the fork's. Between the two, at most the look-up
# inside and one that took the turn as the fork began to wait may start;
# a fork that waited behind later look-ups sees many.
FORK_BESIDE_LOOK_UPS = r"""
import os, sys, threading, time
counted = [0]
marks = []
os.register_at_fork(before=lambda: marks.append(counted[0]))
import kontocheck
from kestrum import iban
os.register_at_fork(before=lambda: marks.append(counted[0]))
get_bic = kontocheck.get_bic
def slow_get_bic(*args):
    counted[0] += 1
    time.sleep(0.002)
    return get_bic(*args)
kontocheck.get_bic = slow_get_bic
stop = False
def look_up():
    while not stop:
        iban.get_bic("DE89370400440532013000")
threads = [threading.Thread(target=look_up) for _ in range(4)]
for t in threads:
    t.start()
time.sleep(0.1)
started = []
for _ in range(20):
    del marks[:]
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    started.append(marks[1] - marks[0])  # the later hook ran first
    time.sleep(0.01)
stop = True
for t in threads:
    t.join(60)
    assert not t.is_alive(), "a look-up thread still runs"
print(max(started), started)
"""


@pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None, reason="kontocheck not installed")
def test_fork_waits_only_for_the_look_up_inside():
    proc = run_python(FORK_BESIDE_LOOK_UPS)
    assert proc.returncode == 0, proc.stderr[-2000:]
    most, _ = proc.stdout.split(" ", 1)
    assert int(most) <= 2, proc.stdout
