"""A child forked at any moment, also while another thread is inside a long
library call, uses the library and ends; a change to a shared object waits
only for the readers already inside."""
import importlib.util
import itertools
import threading

import pytest

import fork_support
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


@pytest.mark.skipif(fork_support.UNDER_ASAN, reason="the address sanitizer's allocator is not fork-safe beside other threads")
@pytest.mark.parametrize("work, kind", ROWS)
def test_child_forked_beside_library_work_ends(work, kind, key_file):
    code, out, err = fork_support.run_isolated("fork_support.py", [work, kind, str(FORKS), key_file], ROW_SECONDS)
    if code is None:
        pytest.fail("hung after %r\n%s" % (out.split(), err[-2000:]), pytrace=False)
    assert (code, out.split()) == (0, ["ok"] * FORKS), err[-2000:]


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
