"""The guards that let the interpreter end a daemon thread inside the
library's calls: no collection of cyclic garbage starts inside a library
call, whose finalizers would run there, while the program sees the collector
as it set it; and no first call of a module imports (each module's set-up
makes what its calls need), so that no call runs an import's Python code or
waits for another thread's import."""
import ast
import sys
import textwrap

import pytest

from conftest import run_python
from paths import REPO

DATA_DIR = REPO / "tests" / "data"

# Cyclic garbage whose finalizers note the frame a collection began in. The
# calls below (making a camt document, iterating it, reading its entry's
# purpose through the property) run no Python code and are made from
# functions whose only allocations are the library's, so a finalizer run
# from one of them ran inside a library call: a collection began at one of
# the library's own allocations. The purpose has more lines than Python
# keeps spare tuples for, so that each read allocates its tuple through the
# collector. Each round leaves new garbage right before each call, with a
# collection at nearly every allocation (threshold 1), while the program
# runs and in an exit handler.
COLLECTIONS_SCRIPT = """
import atexit, gc, os, sys
sys.modules["kontocheck"] = None
from kestrum import sepa
CAMT = open(%(camt)r, "rb").read()
LINE = b"<Ustrd>Rechnung 81</Ustrd>"
CAMT = CAMT.replace(LINE, LINE * 30)
assert CAMT.count(LINE) == 30
finalized = {"inside": 0, "outside": 0}

# Called with its arguments as a tuple made beforehand: a call of a class
# makes that tuple, an allocation of Python's, not the library's.
ARGUMENTS = (CAMT,)

def make():
    return sepa.CAMTDocument(*ARGUMENTS)

def iterate(document):
    for entry in document:
        pass

def read(document):
    for entry in document:
        entry.purpose

LIBRARY_CALLS = {"make", "iterate", "read"}

class Garbage:
    def __init__(self):
        self.me = self

    def __del__(self):
        finalized["inside" if sys._getframe(1).f_code.co_name in LIBRARY_CALLS else "outside"] += 1

def rounds(n):
    for _ in range(n):
        Garbage()
        document = make()
        Garbage()
        iterate(document)
        Garbage()
        read(document)
    gc.collect()
    os.write(1, ("%%(inside)d inside, %%(outside)d outside\\n" %% finalized).encode())

atexit.register(rounds, 100)
gc.set_threshold(1)
rounds(100)
"""


def test_no_finalizer_runs_inside_a_library_call():
    proc = run_python(COLLECTIONS_SCRIPT % {"camt": str(DATA_DIR / "sepa" / "camt" / "camt052.001.08.xml")})
    assert proc.returncode == 0, proc.stderr
    # While the program runs, then at exit (the counts add up).
    assert proc.stdout.splitlines() == ["0 inside, 300 outside", "0 inside, 600 outside"], proc.stderr


# The program's collector, as its Python code reads it in a callback the
# library runs (a number's __rmul__ inside Amount's arithmetic, a rate table's
# __getitem__ inside convert), in the finalizer of what such a callback
# returns (a number made for the library alone, whose last reference the
# library lets go of), after library calls, in an exit handler and in a
# child forked there (up to 3.11: from 3.12 on Python refuses a fork at
# interpreter shutdown): always as the program set it.
SETTINGS_SCRIPT = """
import atexit, datetime, decimal, gc, os, sys, time
sys.modules["kontocheck"] = None
seen = set()

def note(where):
    seen.add((where, gc.isenabled(), gc.get_threshold()))

def calls(where):
    sepa.Amount("2.00") * Factor()
    Converted("2.00").convert("USD")
    note(where)

def at_exit():
    calls("exit handler")
    if sys.version_info >= (3, 12):
        os.write(1, repr(sorted(seen)).encode() + b"\\n")
        return
    child = os.fork()
    if child == 0:
        note("child")
        os.write(1, repr(sorted(seen)).encode() + b"\\n")
        os._exit(0)
    os.waitpid(child, 0)

# Registered before the package is imported: runs after its exit handlers.
atexit.register(at_exit)
from kestrum import sepa

class Noted(decimal.Decimal):
    def __del__(self):
        note("finalizer")

class Factor:
    def __rmul__(self, value):
        note("callback")
        return Noted(value)

class Rates(dict):
    def __getitem__(self, currency):
        note("callback")
        return Noted(dict.__getitem__(self, currency))

class Converted(sepa.Amount):
    exchange_rates = Rates(USD=decimal.Decimal("1.10"))
    effective_date = datetime.date.today()
    _last_update = time.time()

gc.set_threshold(%(threshold)s)
if not %(enabled)s:
    gc.disable()
calls("program")
"""


@pytest.mark.parametrize("enabled, threshold", [(True, "700, 10, 10"), (True, "100, 5, 5"), (False, "100, 5, 5"),
                                                (True, "1, 1, 1")])
def test_the_program_sees_the_collector_as_it_set_it(enabled, threshold):
    proc = run_python(SETTINGS_SCRIPT % {"enabled": enabled, "threshold": threshold})
    assert proc.returncode == 0, proc.stderr
    setting = (enabled, tuple(int(part) for part in threshold.split(",")))
    places = ("callback", "exit handler", "finalizer", "program") + (("child",) if sys.version_info < (3, 12) else ())
    assert ast.literal_eval(proc.stdout.strip()) == sorted((where,) + setting for where in places), proc.stderr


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
