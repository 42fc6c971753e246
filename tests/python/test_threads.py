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


def finalized_by(finalize):
    """A class whose instances make a reference cycle, and whose finalizer
    calls finalize()."""

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            finalize()

    return Cycle


def collecting_thread(finalize, collections=1):
    """A thread that runs `collections` collections one after another, each
    of a cycle whose finalizer calls finalize()."""
    cycle = finalized_by(finalize)

    def collecting():
        for _ in range(collections):
            cycle()
            gc.collect()

    return threading.Thread(target=collecting)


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
    cycle = finalized_by(lambda: read.append(len(swift.parse_mt940(statement(1)))))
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


def objects(share):
    """Objects for a collection's count: `share` of the threshold that
    starts the next one."""
    return [[] for _ in range(int(share * gc.get_threshold()[0]))]


def behind_the_collection():
    """Objects made inside a collection, more than the threshold that
    starts the next: the collection falls behind while they live."""
    return objects(2.02)


def returns(**counted):
    """A thread's counters of its returns from native work, those not named 0."""
    return dict(dict.fromkeys(["own", "waited", "caught_up", "ran_out", "made_none", "made_little", "spent"], 0),
                **counted)


def returns_since(collector_probe, before):
    after = collector_probe.returns()
    return {key: after[key] - before[key] for key in before}


def test_a_thread_that_fed_another_threads_collection_lets_it_catch_up_at_each_return(collector_probe):
    # The collecting thread C's finalizer makes objects and gives the GIL up
    # for a native step that lasts until another thread W, whose objects put
    # the collection behind with C's, waits on its return; C then frees what
    # it made, which ends W's wait, and does it all again.
    # W's waits are bounded only against a hang here, so that a slow machine
    # cannot end them; with no share for waits that run out, W's second wait
    # shows that one the collection caught up within cost none.
    in_finalizer, w_back, behind_again = threading.Event(), threading.Event(), threading.Event()
    seen = {}

    def finalize():
        made = objects(0.5)
        in_finalizer.set()
        seen["waited for"] = [collector_probe.collecting_step(HANG_SECONDS)]
        made = None
        w_back.wait(HANG_SECONDS)
        made = objects(0.5)  # lives until the finalizer returns
        behind_again.set()
        seen["waited for"].append(collector_probe.collecting_step(HANG_SECONDS))
        seen["collecting thread"] = collector_probe.returns()

    def returning():
        if in_finalizer.wait(HANG_SECONDS):
            swift.parse_mt940(statement(1))  # back inside the collection
            mine = objects(0.75)  # the collection's threshold and more with C's, most of it
            seen["met"] = [collector_probe.returning_step(HANG_SECONDS)]
            w_back.set()
            behind_again.wait(HANG_SECONDS)
            seen["met"].append(collector_probe.returning_step(HANG_SECONDS))
            seen["returning thread"] = collector_probe.returns()

    with collecting_alone(collector_probe, shares=(1.0, 0.0)):
        threads = [collecting_thread(finalize), threading.Thread(target=returning)]
        for thread in threads:
            thread.start()
        for thread in threads:
            join(thread)
    assert seen.get("met") == [True, True] and seen["waited for"] == [True, True]
    # Its first return found the collection keeping up.
    assert seen["returning thread"] == returns(waited=2, caught_up=2)
    assert seen["collecting thread"] == returns(own=2)


# This thread, back from three native steps inside another thread's
# collection, which holds until it is back, making `made` objects (as a
# share of the threshold) before each while another thread makes and keeps
# `others` meanwhile, the collecting thread having made objects enough to
# put the collection behind or none: what it did, a new thread with the
# `shares` of its time for its waits, in all and for those that run out
# (None: as they are).
@pytest.mark.parametrize("behind, made, others, shares, did", [
    # A collection that keeps up: it goes on at once.
    (False, 0.01, 0, None, returns()),
    # One that falls behind, where it makes nothing: it goes on at once...
    (True, 0, 0, None, returns(made_none=3)),
    # ...also where another thread makes objects while it waits for that one...
    (True, 0, 0.1, None, returns(made_none=3)),
    # ...and where it makes a few beside another thread's many (a task of a
    # few calls beside a thread that keeps data).
    (True, 0.01, 0, None, returns(made_none=1, made_little=2)),
    # Where its objects put the collection behind: it waits at each return
    # after the first (which has nothing of its own noted yet) as long as
    # its shares allow...
    (False, 2.02, 0, (1.0, 1.0), returns(made_none=1, waited=2, ran_out=2)),
    # ...also beside the collecting thread's own, as many...
    (True, 2.02, 0, (1.0, 1.0), returns(made_none=1, waited=2, ran_out=2)),
    # ...and goes on at once while it owes for a wait that ran out...
    (False, 2.02, 0, None, returns(made_none=1, waited=1, ran_out=1, spent=1)),
    # ...or for its waits in all.
    (False, 2.02, 0, (0.0, 1.0), returns(made_none=1, waited=1, ran_out=1, spent=1)),
])
def test_a_thread_waits_at_each_return_in_a_collection_it_fed_within_its_shares(
        collector_probe, behind, made, others, shares, did):
    in_finalizer, back = threading.Event(), threading.Event()
    go, done, kept = threading.Event(), threading.Event(), []

    def finalize():
        kept = behind_the_collection() if behind else None
        in_finalizer.set()
        back.wait(HANG_SECONDS)

    def make_meanwhile():
        while go.wait(HANG_SECONDS) and not back.is_set():
            go.clear()
            kept.append(objects(others))
            done.set()

    with collecting_alone(collector_probe, bound=0.01, shares=shares):
        collector = collecting_thread(finalize)
        maker = threading.Thread(target=make_meanwhile)
        before = collector_probe.returns()
        try:
            maker.start()
            collector.start()
            assert in_finalizer.wait(HANG_SECONDS)
            mine = []
            for _ in range(3):
                if others:
                    go.set()
                    assert done.wait(HANG_SECONDS)
                    done.clear()
                mine.extend(objects(made))
                # Longer than a wait runs over, without the GIL: at shares
                # of 1 it earns that wait back before the next return.
                collector_probe.step(0.02)
        finally:
            back.set()
            go.set()
            join(collector)
            join(maker)
        assert returns_since(collector_probe, before) == did


def test_a_wait_ends_at_its_bound_by_default(collector_probe):
    # The collecting thread C holds its collection, which this thread's
    # objects put behind, until this thread is back from a parse: only the
    # bound of its wait ends it. Unbounded, C gives up after HANG_SECONDS.
    in_finalizer, back = threading.Event(), threading.Event()
    seen = {}

    def finalize():
        in_finalizer.set()
        seen["back"] = back.wait(HANG_SECONDS)

    with collecting_alone(collector_probe, bound=None):
        collector = collecting_thread(finalize)
        try:
            collector.start()
            assert in_finalizer.wait(HANG_SECONDS)
            swift.parse_mt940(statement(1))
            mine = behind_the_collection()
            before = collector_probe.returns()
            swift.parse_mt940(statement(1))
            did = returns_since(collector_probe, before)
        finally:
            back.set()
            join(collector)
    assert seen["back"]
    assert did == returns(waited=1, ran_out=1)


def test_an_entry_taken_out_during_another_threads_collection_leaves_no_wait(collector_probe):
    # Taken out inside another thread's collection, the entry never hears
    # its end: this thread's own collections, behind, then make no thread
    # wait, this one included.
    import kestrum

    entry = kestrum._note_collecting_thread
    read, kept = [], []

    def read_behind():
        kept.append(behind_the_collection())
        read.append(len(swift.parse_mt940(statement(1))))

    with collecting_alone(collector_probe, bound=0.01):
        try:
            collector = collecting_thread(lambda: gc.callbacks.remove(entry))
            collector.start()
            join(collector)
            assert entry not in gc.callbacks
            cycle = finalized_by(read_behind)
            for _ in range(20):
                cycle()
            before = collector_probe.returns()
            gc.collect()
            did = returns_since(collector_probe, before)
        finally:
            if entry not in gc.callbacks:
                gc.callbacks.append(entry)
    assert read == [1] * 20
    assert did == returns()


def test_a_child_forked_during_another_threads_collection_never_waits(collector_probe):
    # That collection never ends in the child, which has only this thread.
    in_finalizer, forked = threading.Event(), threading.Event()

    def finalize():
        made = behind_the_collection()
        in_finalizer.set()
        forked.wait(HANG_SECONDS)

    with collecting_alone(collector_probe, bound=0.01):
        collector = collecting_thread(finalize)
        try:
            collector.start()
            assert in_finalizer.wait(HANG_SECONDS)
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    before = collector_probe.returns()
                    for _ in range(3):
                        swift.parse_mt940(statement(1))
                    os.write(write, json.dumps(returns_since(collector_probe, before)).encode())
                finally:
                    os._exit(0)
        finally:
            forked.set()
            join(collector)
        os.close(write)
        with os.fdopen(read) as child:
            did = child.read()
        os.waitpid(pid, 0)
    assert json.loads(did) == returns()


@contextlib.contextmanager
def collecting_alone(collector_probe, bound=HANG_SECONDS, shares=None):
    """No collection but the test's own, `bound` (seconds; None: as it is)
    for a thread's wait and `shares` of its time for its waits (in all, and
    for those that run out), and this thread as a new thread is: no share
    earned, nothing made in a collection."""
    was_enabled = gc.isenabled()
    gc.disable()
    was_bound = collector_probe.set_wait_bound(bound) if bound is not None else None
    was_shares = collector_probe.set_wait_shares(*shares) if shares is not None else None
    collector_probe.fresh_waits()
    try:
        yield
    finally:
        if was_shares is not None:
            collector_probe.set_wait_shares(*was_shares)
        if was_bound is not None:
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
    t.join(120)
print("still running" if any(t.is_alive() for t in threads) else "done")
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
