"""The guards that let the interpreter end a daemon thread inside the
library's calls: a GcPause that such an end unwinds leaves the interpreter
alone, and no first call of a module imports (each module's set-up makes
what its calls need), so that no call runs an import's Python code or waits
for another thread's import."""
import ast
import sys
import textwrap

import pytest

from conftest import run_python
from paths import REPO

DATA_DIR = REPO / "tests" / "data"

# Python flushes sys.stdout after it has begun to finalize: there the main
# thread waits, without the GIL, until the worker's call has been left. The
# worker, sleeping in Python code inside a GcPause, asks for the GIL back and
# is ended on the spot, without a thread state (and with none current: the
# main thread holds no GIL while it waits).
GC_PAUSE_SCRIPT = """
import os, sys, threading, time
import _kestrum_gc_pause as probe

class WaitingStdout:
    closed = False

    def write(self, text):
        return len(text)

    def flush(self, finalizing=sys.is_finalizing, wait_left=probe.wait_left, write=os.write):
        if finalizing():
            write(1, b"left\\n" if wait_left(30.0) else b"still inside\\n")

inside = threading.Event()

def sleep_on():
    inside.set()
    while True:
        time.sleep(0.001)

sys.stdout = WaitingStdout()
threading.Thread(target=probe.call_in_gc_pause, args=(sleep_on,), daemon=True).start()
if not inside.wait(60):
    sys.exit("the worker did not begin")
sys.exit(3)
"""


@pytest.mark.skipif(sys.version_info >= (3, 14), reason="the interpreter parks such a thread itself")
def test_a_gc_pause_ended_with_its_daemon_thread_leaves_the_exit_alone(testing_dir):
    proc = run_python(GC_PAUSE_SCRIPT)
    assert proc.returncode == 3, proc.stderr
    assert proc.stdout.splitlines()[:1] == ["left"], proc.stdout


def test_a_gc_pause_on_a_thread_of_the_interpreter_restores_the_collector(testing_dir):
    import gc

    import _kestrum_gc_pause as probe
    assert gc.isenabled()
    assert probe.call_in_gc_pause(gc.isenabled) is False
    assert gc.isenabled()


# Cyclic garbage with finalizers waits for a collection when the script
# exits; an exit handler that runs after the library's own makes library
# calls that allocate (tuples kept in a list). A collection at one of those
# allocations would run the finalizers inside a library call, where a daemon
# thread could be ended; none starts there any more. The interpreter's own
# collection before it tears the modules down still runs.
COLLECTOR_AT_EXIT_SCRIPT = """
import atexit, gc, os, sys
inside = []
ran = []

class Garbage:
    def __init__(self):
        self.me = self

    def __del__(self):
        ran.append(bool(inside))

class LeftOver:
    def __init__(self):
        self.me = self

    def __del__(self):
        os.write(1, b"left over collected with the modules there: %r\\n" % ("kestrum.iban" in sys.modules))

def after_the_librarys_handler():
    gc.disable()  # none collected before the calls
    for _ in range(20):
        Garbage()
    gc.enable()
    inside.append(True)
    kept = [parse_iban("DE02120300000000202051") for _ in range(100)]
    inside.clear()
    gc.collect()
    os.write(1, b"finalizers run inside calls: %d, after: %d\\n" % (ran.count(True), ran.count(False)))
    LeftOver()

# Registered before the library is imported: runs after its exit handler.
atexit.register(after_the_librarys_handler)
sys.modules["kontocheck"] = None
from kestrum.iban import parse_iban
gc.set_threshold(1)  # until the exit: a collection at nearly every allocation
"""


def test_no_collection_starts_inside_a_library_call_once_the_exit_has_begun():
    proc = run_python(COLLECTOR_AT_EXIT_SCRIPT)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["finalizers run inside calls: 0, after: 20",
                                        "left over collected with the modules there: True"], proc.stderr


# A fresh interpreter imports one kestrum module and nothing its calls need,
# then runs first calls of that module with plain arguments. builtins is
# always loaded: taking a builtin through its import (round, format) waits
# for nothing, so only imports of other modules count.
FIRST_CALLS_SCRIPT = """
import builtins, sys
%(set_up)s
def first_calls():
%(calls)s
before = set(sys.modules)
asked = []
real_import = builtins.__import__

def recording_import(name, *args, **kwargs):
    if name != "builtins":
        asked.append(name)
    return real_import(name, *args, **kwargs)

builtins.__import__ = recording_import
try:
    first_calls()
finally:
    builtins.__import__ = real_import
print(repr((sorted(set(sys.modules) - before), asked)))
"""

FIRST_CALLS = {
    "iban": ("""
from kestrum import iban
""", """
assert iban.parse_iban("DE89370400440532013000")
assert iban.check_iban("DE89370400440532013000") and iban.check_iban("FR1420041010050500013M02606")
assert iban.check_bic("BYLADEM1001")
for look_up, args in [(iban.get_bic, ("DE89370400440532013000",)), (iban.get_bankname, ("DE89370400440532013000",)),
                      (iban.create_iban, ("37040044", "0532013000"))]:
    try:
        assert look_up(*args)
    except RuntimeError:  # without the bank-data package
        assert iban.kontocheck_version is None
"""),
    "sepa": ("""
from kestrum import sepa
CAMT = open(%r, "rb").read()
""" % str(DATA_DIR / "sepa" / "camt" / "camt053.001.02.xml"), """
document = sepa.CAMTDocument(CAMT)
assert document.created and document.date_from and document.balance_open.value
for entry in document:
    assert entry.date and entry.valuta and entry.amount.value and entry.amount.currency
    entry.name, entry.purpose, entry.iban, entry.eref
amount = round(sepa.Amount("3.25") + sepa.Amount("1.10") * 2 - 1, 1)
assert str(amount.value) == "4.40" and amount > 4 and int(amount) == 4
creditor = sepa.Account(("DE02120300000000202051", "BYLADEM1001"), "Muster GmbH")
creditor.set_creditor_id("DE98ZZZ09999999999")
debtor = sepa.Account("DE89370400440532013000", "Max Mustermann")
debtor.set_mandate("MREF-1", "2023-01-02")
transfer = sepa.SEPACreditTransfer(creditor)
transfer.add_transaction(debtor, 1.5, "Invoice 1")
transfer.add_transaction(debtor, sepa.Amount("2.25"), "Invoice 2", due_date="2030-01-07")
assert b"Invoice 2" in transfer.render()
debit = sepa.SEPADirectDebit(creditor)
assert debit.add_transaction(debtor, 3.5, "Fee", due_date=5).amount.value
assert b"MREF-1" in debit.render()
"""),
    "swift": ("""
from kestrum import swift
STA = open(%r, "rb").read()
MT942 = open(%r, "rb").read()
""" % (str(DATA_DIR / "swift" / "envelope_crlf.sta"), str(DATA_DIR / "swift" / "mt942.sta")), """
for statements in (swift.parse_mt940(STA), swift.parse_mt940(STA.decode("latin-1")), swift.parse_mt940(MT942)):
    assert statements
    for statement in statements:
        for booking in statement["transactions"]:
            assert booking["date"] and booking["valuta"] and booking["amount"]
    if statements[0]["balance_open"]:
        assert statements[0]["balance_open"]["date"] and statements[0]["balance_open"]["amount"] is not None
"""),
    "datev": ("""
from kestrum import datev
""", """
kne = datev.DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw12")
kne.add(amount=9.5, debitaccount=1200, creditaccount=8400, date="2018-03-05")
kne.add(amount=-120, debitaccount=1200, creditaccount=8400, date="2018-03-06", voucherfield1="RE-1",
        voucherfield2=311218)
assert kne.as_dict()
"""),
    "ebics": ("""
import kestrum.ebics as ebics
""", """
keys = {}
ring = ebics.EbicsKeyRing(keys, "passphrase12")
user = ebics.EbicsUser(ring, "PARTNER1", "USER0001")
user.create_keys(bitlength=2048)
assert set(user.export_keys("passphrase12")) == {"A006", "X002", "E002"}
user.create_certificates(commonName="Muster GmbH", countryName="DE")
assert set(user.export_certificates()) == {"A006", "X002", "E002"}
assert keys and ring["#USER"]
client = ebics.EbicsClient(ebics.EbicsBank(ring, "KESTRUMT", "https://127.0.0.1:1/"), user)
assert client.user is user
assert user.create_ini_letter("Testbank", lang="DE").startswith(b"%PDF")
"""),
}


@pytest.mark.parametrize("module", FIRST_CALLS.keys())
def test_first_calls_import_nothing(module):
    set_up, calls = FIRST_CALLS[module]
    proc = run_python(FIRST_CALLS_SCRIPT % {"set_up": set_up, "calls": textwrap.indent(calls.strip(), "    ")})
    assert proc.returncode == 0, proc.stderr
    gained, asked = ast.literal_eval(proc.stdout.splitlines()[-1])
    assert gained == [], "sys.modules gained %s" % gained
    assert asked == [], "first calls imported %s" % asked
