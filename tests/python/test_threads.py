"""Long calls let the caller's other threads run, objects shared between
threads stay whole while they do, and threads making their first calls
together all get through."""
import base64
import contextlib
import gc
import importlib.util
import json
import os
import pathlib
import threading
import time

import pytest
from lxml import etree

from conftest import run_python
from kestrum import sepa, swift
from mandates_support import CID, creditor, debtor, open_store
from thread_support import join


class Ticker:
    """A second thread that notes the time of each of its steps."""

    def __init__(self):
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.times.append(time.monotonic())
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        while not self.times:
            time.sleep(0.001)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        join(self._thread)

    def ticked_within(self, start, end):
        """Steps strictly inside the call, away from its edges, where a
        thread switch before or after the call could fall. A call that held
        the GIL throughout leaves nothing here: a switch just before or after
        it lands within a millisecond of the edge."""
        margin = min((end - start) / 5, 0.01)
        return [t for t in self.times if start + margin < t < end - margin]


def timed(call):
    start = time.monotonic()
    try:
        call()
    finally:
        end = time.monotonic()
    return start, end


def mandate_pdf(tmp_path):
    record = base64.b64encode(json.dumps({"mref": "M1", "signed": None}).encode())
    pdf = tmp_path / "m.pdf"
    pdf.write_bytes(b"%PDF-1.4\ntrailer\n<< >>\n%%SEPA " + record + b"\nstartxref\n9\n%%EOF\n")
    return str(pdf)


# The calls below wait 0.5 s for the lock. A round in which the other thread
# got no turn within that wait (a loaded machine) runs again: only a hang, or
# a wait that never sees the lock go or keeps the GIL, lasts until this bound.
RELEASE_SECONDS = 60


def test_lock_wait_lets_other_threads_run(tmp_path):
    pdf = mandate_pdf(tmp_path)
    os.mkdir(pdf + ".lock")  # left behind by a process that died
    # A round in which a loaded machine gave the other thread no turn within
    # the wait runs again; a wait that holds the GIL never lets it tick.
    until = time.monotonic() + RELEASE_SECONDS
    while True:
        with Ticker() as ticker:
            start = time.monotonic()
            with pytest.raises(RuntimeError, match="^could not acquire lock$"):
                sepa.Mandate(pdf)
            end = time.monotonic()
        # the whole time-out passed, and the other thread ran during it
        assert end - start >= 0.5
        if ticker.ticked_within(start, end) or time.monotonic() > until:
            break
    assert ticker.ticked_within(start, end)


def test_lock_released_by_another_thread_is_seen(tmp_path):
    pdf = mandate_pdf(tmp_path)
    lock = pdf + ".lock"
    until = time.monotonic() + RELEASE_SECONDS
    while True:
        os.mkdir(lock)
        calling = threading.Event()

        def release():
            calling.wait()
            time.sleep(0.05)  # past the call's first look, as a rule
            os.rmdir(lock)

        remover = threading.Thread(target=release)
        remover.start()
        try:
            calling.set()
            mandate = sepa.Mandate(pdf)  # read once the lock is gone
            break
        except RuntimeError as e:
            if str(e) != "could not acquire lock" or time.monotonic() > until:
                raise
        finally:
            join(remover)
    assert mandate.mref == "M1"


def statement(bookings):
    lines = [":20:STARTUMS", ":25:DE02120300000000202051", ":28C:1/1", ":60F:C250301EUR0,00"]
    for i in range(bookings):
        lines += [":61:2503030303CR1,00NTRFNONREF", ":86:166?00GUTSCHRIFT?20EREF+E%d?21SVWZ+Invoice %d" % (i, i)]
    lines += [":62F:C250303EUR%d,00" % bookings, "-"]
    return "\r\n".join(lines).encode("latin-1")


def camt053(entries):
    entry = ("<Ntry><Amt Ccy='EUR'>1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts>"
             "<BookgDt><Dt>2025-03-03</Dt></BookgDt><ValDt><Dt>2025-03-03</Dt></ValDt>"
             "<NtryDtls><TxDtls><RmtInf><Ustrd>Invoice</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>")
    return ("<Document xmlns='urn:iso:std:iso:20022:tech:xsd:camt.053.001.02'><BkToCstmrStmt>"
            "<GrpHdr><MsgId>1</MsgId><CreDtTm>2025-03-03T10:00:00</CreDtTm></GrpHdr><Stmt><Id>1</Id>"
            "<Acct><Id><IBAN>DE02120300000000202051</IBAN></Id></Acct>" + entry * entries +
            "</Stmt></BkToCstmrStmt></Document>").encode()


def transfer(lines):
    doc = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
    payee = sepa.Account("DE89370400440532013000", "Max Mustermann")
    for i in range(lines):
        doc.add_transaction(payee, 1.0, "Invoice %d" % i, eref="E%d" % i)
    return doc


# Each call is made large enough to last a while; one that ends too soon on
# a fast machine shows nothing either way and is not judged.
@pytest.mark.parametrize("name, make, call", [
    ("parse_mt940", lambda tmp: statement(40000), swift.parse_mt940),
    ("CAMTDocument", lambda tmp: camt053(40000), sepa.CAMTDocument),
    ("render", lambda tmp: transfer(40000), lambda doc: doc.render()),
])
def test_long_calls_let_other_threads_run(tmp_path, name, make, call):
    arg = make(tmp_path)
    # On a loaded machine the other thread may simply not be scheduled in
    # one window; a call that holds the GIL never lets it in, so a few tries
    # only forgive the scheduler, never the call.
    for _ in range(3):
        with Ticker() as ticker:
            start, end = timed(lambda: call(arg))
        if end - start < 0.03:
            pytest.skip("%s took %.3f s: too short to judge" % (name, end - start))
        if ticker.ticked_within(start, end):
            return
    pytest.fail("%s kept other threads out for %.3f s" % (name, end - start))


def test_finalizers_calling_the_library_inside_their_own_collection_get_through():
    # A thread back from native work lets another thread's collection that
    # falls behind catch up first; its own goes on only through it.
    read = []

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            read.append(len(list(sepa.CAMTDocument(camt053(1)))))
            read.append(len(swift.parse_mt940(statement(1))))
            read.append(len(transfer(1).render()) > 0)

    gc.collect()
    for _ in range(100):
        Cycle()
    gc.collect()
    assert read == [1, 1, True] * 100


@pytest.fixture(scope="module")
def collector_probe(testing_dir):
    import _kestrum_collector

    return _kestrum_collector


def finalizing_with_library_calls(read):
    """A class whose instances make a reference cycle, and whose finalizer
    calls the library."""

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            read.append(len(swift.parse_mt940(statement(1))))

    return Cycle


def collected_by_gc_collect(cycle):
    for _ in range(100):
        cycle()
    gc.collect()


def collected_at_allocations(cycle):
    threshold = gc.get_threshold()
    gc.set_threshold(10)
    try:
        for _ in range(100):
            cycle()
    finally:
        gc.set_threshold(*threshold)
    gc.collect()  # what the last allocations left


@pytest.mark.parametrize("collect", [collected_by_gc_collect, collected_at_allocations])
def test_a_thread_never_waits_for_its_own_collection(collector_probe, collect):
    read = []
    cycle = finalizing_with_library_calls(read)
    gc.collect()
    before = collector_probe.returns()
    collect(cycle)
    after = collector_probe.returns()
    assert read == [1] * 100
    # Every finalizer came back from its native step inside the collection
    # this thread ran, and went on at once.
    assert after["own"] - before["own"] >= 100
    assert after["waited"] == before["waited"]


# A bound only a hang reaches.
HANG_SECONDS = 30


def behind_the_collection():
    """Objects made inside a collection, more than the threshold that
    starts the next: the collection falls behind while they live."""
    return [[] for _ in range(2 * gc.get_threshold()[0] + 10)]


def test_a_thread_back_from_native_work_lets_another_threads_collection_catch_up(collector_probe):
    # The collecting thread C's finalizer makes the collection fall behind,
    # and gives the GIL up for a native step that lasts until another
    # thread W, back from a native step of its own, waits; C then frees what
    # it made, which ends W's wait. W's wait is bounded only against a hang
    # here, so that a slow machine cannot end it.
    in_finalizer = threading.Event()
    seen = {}

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            made = behind_the_collection()
            in_finalizer.set()
            seen["waited for"] = collector_probe.collecting_step(HANG_SECONDS)
            seen["collecting thread"] = collector_probe.returns()
            del made

    def collecting():
        Cycle()
        gc.collect()

    def returning():
        if in_finalizer.wait(HANG_SECONDS):
            seen["met"] = collector_probe.returning_step(HANG_SECONDS)
            seen["returning thread"] = collector_probe.returns()

    with collecting_alone(collector_probe):
        threads = [threading.Thread(target=collecting), threading.Thread(target=returning)]
        for thread in threads:
            thread.start()
        for thread in threads:
            join(thread)
    assert seen.get("met") and seen["waited for"]
    assert seen["returning thread"] == {"own": 0, "waited": 1, "caught_up": 1, "ran_out": 0}
    assert seen["collecting thread"] == {"own": 1, "waited": 0, "caught_up": 0, "ran_out": 0}


@pytest.mark.parametrize("behind", [False, True])
def test_a_thread_back_from_native_work_waits_only_for_a_collection_that_falls_behind(collector_probe, behind):
    # The collecting thread C waits for this one in its finalizer, with or
    # without making the collection fall behind. Where it does not, this
    # thread goes on at once; where it does, this thread waits (and runs out
    # here: the collection cannot catch up before it).
    in_finalizer, returned = threading.Event(), threading.Event()

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            made = behind_the_collection() if behind else None
            in_finalizer.set()
            returned.wait(HANG_SECONDS)
            del made

    def collecting():
        Cycle()
        gc.collect()

    with collecting_alone(collector_probe, bound=0.01):
        collector = threading.Thread(target=collecting)
        try:
            collector.start()
            assert in_finalizer.wait(HANG_SECONDS)
            before = collector_probe.returns()
            swift.parse_mt940(statement(1))
            after = collector_probe.returns()
        finally:
            returned.set()
            join(collector)
    waited = {"own": 0, "waited": 1, "caught_up": 0, "ran_out": 1} if behind else dict.fromkeys(before, 0)
    assert {key: after[key] - before[key] for key in before} == waited


@contextlib.contextmanager
def collecting_alone(collector_probe, bound=HANG_SECONDS):
    """No collection but the test's own, and `bound` (seconds) for a thread's
    wait."""
    was_enabled = gc.isenabled()
    gc.disable()
    was_bound = collector_probe.set_wait_bound(bound)
    try:
        yield
    finally:
        collector_probe.set_wait_bound(was_bound)
        if was_enabled:
            gc.enable()


def test_store_used_by_several_threads(tmp_path):
    root = tmp_path / "store"
    open_store(root)
    issued, errors = [], []

    def issue():
        store = open_store(root)
        for _ in range(5):
            try:
                issued.append(store.add_mandate(debtor()))
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=issue) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        join(t)
    assert issued and len(issued) == len(set(issued))
    assert set(errors) <= {"could not acquire lock"}  # contention beyond the lock's time-out
    counter = int(pathlib.Path(root, ".sepa").read_text().splitlines()[2])
    assert sorted(issued) == ["M%06d" % i for i in range(1, counter + 1)]
    assert pathlib.Path(root, ".sepa").read_text().startswith(CID)


def test_document_changed_while_another_thread_renders():
    doc = transfer(1)
    payee = sepa.Account("DE89370400440532013000", "Max Mustermann")
    rendered = []
    first = threading.Event()

    def render():
        for _ in range(30):
            rendered.append(doc.render())
            first.set()

    thread = threading.Thread(target=render)
    thread.start()
    first.wait(10)  # the first file shows the document before any change
    for i in range(300):
        doc.add_transaction(payee, 1.0, "More %d" % i)
        payee.set_ultimate_name("Ultimate %d" % (i % 7))
    join(thread)
    ns = {"p": "urn:iso:std:iso:20022:tech:xsd:pain.001.001.03"}
    for xml in rendered:
        root = etree.fromstring(xml)
        # every file is whole: its count matches its lines
        count = int(root.findtext("p:CstmrCdtTrfInitn/p:GrpHdr/p:NbOfTxs", namespaces=ns))
        assert count == len(root.findall(".//p:CdtTrfTxInf", ns))
    assert len(doc.render()) > len(rendered[0])


# Threads making the same calls at once all get through, and the process
# with them: each row runs in a fresh interpreter, where a crash fails only
# its test.
SEVERAL_THREADS = """
import sys, threading
%(setup)s
barrier = threading.Barrier(%(threads)d)

def calls():
    barrier.wait()
    for _ in range(%(times)d):
        call()

threads = [threading.Thread(target=calls) for _ in range(%(threads)d)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("done")
"""

# The first statement read in a process sets up what every record uses,
# importing decimal on the way, and an import lets other threads take the
# GIL. Threads that make their first call together must not wait for that
# set-up while holding the GIL its maker needs back. A short switch interval
# hands the GIL over at every chance.
FIRST_MT940 = """
sys.setswitchinterval(1e-6)
from kestrum import swift
call = lambda: swift.parse_mt940(%r)
"""

# German IBANs and bank codes go to the bank-data package, whose C library
# is not safe from several threads.
GERMAN_IBAN_CHECKS = """
from kestrum import iban
call = lambda: iban.check_iban("DE89370400440532013000")
"""

GERMAN_ACCOUNTS = """
from kestrum import sepa
def call():
    sepa.Account(("AT611904300234573201", "BKAUATWW"), "Max")
    sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "C")
    sepa.Account("DE89370400440532013000", "Max")
"""


needs_bank_data = pytest.mark.skipif(importlib.util.find_spec("kontocheck") is None,
                                     reason="the bank-data package kontocheck is not installed")


@pytest.mark.parametrize("setup, threads, times", [
    pytest.param(FIRST_MT940 % statement(3), 8, 1, id="first-mt940"),
    pytest.param(GERMAN_IBAN_CHECKS, 4, 3000, id="german-iban-checks", marks=needs_bank_data),
    pytest.param(GERMAN_ACCOUNTS, 4, 300, id="german-accounts", marks=needs_bank_data),
])
def test_threads_making_the_same_calls_at_once_all_get_through(setup, threads, times):
    proc = run_python(SEVERAL_THREADS % {"setup": setup, "threads": threads, "times": times})
    assert proc.stdout == "done\n", proc.stderr


# A child of fork() has only the thread that forked: the turn at the
# bank-data package that another thread of the parent held is free there.
FORK_DURING_LOOKUPS = """
import os, threading, time
from kestrum import iban

def lookups():
    while True:
        iban.check_iban("DE89370400440532013000")

threading.Thread(target=lookups, daemon=True).start()
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if iban.check_iban("DE89370400440532013000") else 1)
    deadline = time.monotonic() + 10
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            raise SystemExit("a child hung")
        time.sleep(0.001)
    if ended[1] != 0:
        raise SystemExit("a child failed: %d" % ended[1])
print("done")
"""


@needs_bank_data
def test_a_child_of_fork_takes_its_turn_at_the_bank_data():
    proc = run_python(FORK_DURING_LOOKUPS)
    assert proc.stdout == "done\n", proc.stderr
