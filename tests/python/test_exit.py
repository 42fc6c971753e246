"""A script that ends while daemon threads are inside the library's calls
ends as it would with pure-Python daemon threads: with its own exit status,
no abort and no report of ours, and soon. The interpreter ends such a thread
when it asks for the GIL back; the library must not let that unwind through
its own code. A thread without the GIL is not ended at all: the library must
keep it out of OpenSSL, libcurl and the bank-data package by the time their
exit-time clean-up runs, waiting for one step of its work at most."""
import collections
import json
import os
import socket
import threading
import time

import certifi
import pytest

from conftest import run_python
from ebics_bank import Fault
from ebics_client_support import PARTNER, PASSPHRASE, USER, ready_client
from paths import REPO
from thread_support import join

DATA_DIR = REPO / "tests" / "data"
WORKERS = 8

# From the script's exit to the process's end, beyond the row's own wait
# while finalizing, and with the half second the lingering library adds: the
# 10 s the exit waits at most for native work, and room for finalizing on a
# loaded machine.
EXIT_SECONDS = 10 + 20
# What the exit's own waits may take in all, as the process checks when it
# ends (_kestrum_sweep): a step of each thread inside native work, some 0.3 s
# at most, also on a loaded machine. Half the 10 s: where the steps are not
# short, the exit waits for the rest of the work, or for all 10 s.
EXIT_WAIT_MS = 5000

# The workers loop over one library call each. The script exits with status
# 3 once every worker is through a first call, or `exit_after` seconds after
# every worker has begun one. Python flushes sys.stdout after it has begun to finalize:
# a stdout whose flush waits there keeps it finalizing long enough that every
# worker comes back from its call and asks for the GIL, which is where the
# interpreter ends it. The mark written after the wait shows the script got
# through that.
SCRIPT = """
import json, os, sys, threading, time, traceback
SETUP = json.loads(%(setup)r)
if SETUP["one_core"]:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
stop = threading.Event()
threads = []
if SETUP["join_at_exit"]:
    import atexit
    # Registered before the library is imported: runs after its exit handlers.
    atexit.register(lambda: (stop.set(), [t.join(60) for t in threads]))

class SlowStdout:
    closed = False

    def write(self, text):
        return len(text)

    def flush(self, finalizing=sys.is_finalizing, sleep=time.sleep, write=os.write):
        if finalizing():
            sleep(SETUP["finalizing_seconds"])
            write(1, b"finalized\\n")

sys.stdout = SlowStdout()
%(call)s
import _kestrum_sweep
_kestrum_sweep.expect_exit_waits_within(SETUP["exit_wait_ms"])
ready = threading.Semaphore(0)

def worker():
    try:
        call = make_call()
        if SETUP["exit_after"] is not None:
            ready.release()
        call()
        if SETUP["exit_after"] is None:
            ready.release()
        while not stop.is_set():
            call()
    except BaseException:
        traceback.print_exc()
        os._exit(4)

for _ in range(SETUP["workers"]):
    threads.append(threading.Thread(target=worker, daemon=True))
    threads[-1].start()
for _ in range(SETUP["workers"]):
    if not ready.acquire(timeout=200):  # a hang only, and within run_python's bound
        sys.exit("a worker got through no call in time")
time.sleep(SETUP["exit_after"] or 0)
os.write(1, b"exiting at %%r\\n" %% time.monotonic())
sys.exit(3)
"""

PARSE_CAMT = """
from kestrum import sepa
DATA = open(SETUP["file"], "rb").read()
def make_call():
    return lambda: list(sepa.CAMTDocument(DATA))
"""

PARSE_MT940 = """
from kestrum import swift
DATA = open(SETUP["file"], "rb").read()
def make_call():
    return lambda: swift.parse_mt940(DATA)
"""

# One statement of many bookings: the parse of each takes a while.
PARSE_LARGE_CAMT = """
from kestrum import sepa
SMALL = open(SETUP["file"], "rb").read()
START, END = SMALL.index(b"<Ntry>"), SMALL.index(b"</Ntry>") + len(b"</Ntry>")
DATA = SMALL[:START] + SMALL[START:END] * 100000 + SMALL[END:]
def make_call():
    return lambda: sepa.CAMTDocument(DATA)
"""

PARSE_LARGE_MT940 = """
from kestrum import swift
SMALL = open(SETUP["file"], "rb").read()
START, END = SMALL.index(b":61:"), SMALL.index(b":62F:")
DATA = SMALL[:START] + SMALL[START:END] * 200000 + SMALL[END:]
def make_call():
    return lambda: swift.parse_mt940(DATA)
"""

# The child trusts the parent's test CA through certifi, as the suite does.
EBICS = """
import copy
import certifi
certifi.where = lambda: SETUP["ca_bundle"]
import kestrum.ebics as ebics

def client():
    ring = ebics.EbicsKeyRing(copy.deepcopy(SETUP["keys"]), SETUP["passphrase"])
    bank = ebics.EbicsBank(ring, SETUP["host_id"], SETUP["url"])
    return ebics.EbicsClient(bank, ebics.EbicsUser(ring, SETUP["partner"], SETUP["user"]), "H004")
"""

EBICS_UPLOAD = EBICS + """
def make_call():
    c = client()
    return lambda: c.FUL("pain.001.001.03", os.urandom(2000))
"""

EBICS_DOWNLOAD = EBICS + """
def make_call():
    c = client()
    return lambda: c.STA(parsed=True)
"""

# Compressing, hashing and encrypting this much takes seconds: the exit
# waits for a slice of it.
UPLOAD_PREPARATION = EBICS + """
def make_call():
    c = client()
    data = os.urandom(96 << 20)
    return lambda: c.FUL("pain.001.001.03", data)
"""

# Against a server that never answers: the workers wait on the network.
EBICS_VERSIONS_UNANSWERED = EBICS + """
def make_call():
    return client().HEV
"""

KEY_GENERATION = EBICS + """
def make_call():
    def call():
        ring = ebics.EbicsKeyRing({}, SETUP["passphrase"])
        ebics.EbicsUser(ring, SETUP["partner"], SETUP["user"]).create_keys(bitlength=4096)
    return call
"""

# Storing keys encrypts each private key under a key derived from the
# passphrase; the export encrypts them again.
KEY_RING_SAVE = EBICS + """
import tempfile
def make_call():
    path = os.path.join(tempfile.mkdtemp(dir=SETUP["folder"]), "keys.json")
    ring = ebics.EbicsKeyRing(copy.deepcopy(SETUP["keys"]), SETUP["passphrase"])
    ring.set_pbkdf_iterations(200000)
    user = ebics.EbicsUser(ring, SETUP["partner"], SETUP["user"])
    keys = ring["#USER"]
    def call():
        ring["#USER"] = keys
        ring.save(path)
        user.export_keys(SETUP["passphrase"])
    return call
"""

# Changing the passphrase of a key file decrypts and encrypts every private
# key again: one call, a key derivation per key and way.
KEY_RING_PASSPHRASE = EBICS + """
import tempfile
def make_call():
    path = os.path.join(tempfile.mkdtemp(dir=SETUP["folder"]), "keys.json")
    entry = SETUP["keys"]["#USER"]
    with open(path, "w") as file:
        json.dump({"#USER%d" % n: entry for n in range(20)}, file)
    ring = ebics.EbicsKeyRing(path, SETUP["passphrase"])
    ring.set_pbkdf_iterations(100000)
    passphrases = [SETUP["passphrase"], SETUP["passphrase"] + "-2"]
    def call():
        passphrases.reverse()
        ring.change_passphrase(passphrases[0])
    return call
"""

# A key write at the highest count a key blob holds: the derivation for
# each private key takes seconds, the exit waits for one slice of it.
KEY_WRITE_HIGHEST_COUNT = EBICS + """
import tempfile
def make_call():
    path = os.path.join(tempfile.mkdtemp(dir=SETUP["folder"]), "keys.json")
    ring = ebics.EbicsKeyRing(copy.deepcopy(SETUP["keys"]), SETUP["passphrase"])
    ring.save(path)
    ring.set_pbkdf_iterations(16777215)
    keys = ring["#USER"]
    def call():
        ring["#USER"] = keys
    return call
"""

# German IBANs are checked by the bank-data package, whose exit handler
# frees its tables.
BANK_LOOKUPS = """
from kestrum import iban, sepa
def make_call():
    def call():
        iban.check_iban("DE89370400440532013000")
        sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "C")
    return call
"""

# What the package answers for any IBAN, and the look-ups inside a payment
# file of German accounts, whose BICs it finds. A file begun with the package
# and added to once it has gone takes the line as a file begun without it.
BANK_LOOKUPS_JOINED = """
from kestrum import iban, sepa
def make_call():
    def call():
        iban.check_iban("FR1420041010050500013M02606")
        transfer = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
        transfer.add_transaction(sepa.Account("DE89370400440532013000", "Max Mustermann"), 1.5, "Invoice")
        transfer.render()
    return call
"""

# A bank-data look-up that never returns: the stand-in package's functions
# block in C without the GIL, as a hung call of the package's library would,
# and keep the turn. The package's clean-up at exit waits for the turn no
# longer than the exit's bound, all 10 s of it (the row's exit_wait_ms), then
# the process ends. Each worker makes another look-up: one holds the turn,
# the others wait for it.
BANK_LOOKUP_NEVER_RETURNING = """
import atexit, ctypes, itertools, types
inside = threading.Event()

def never_returning(*args):
    inside.set()
    while True:
        ctypes.CDLL(None).pause()

kontocheck = types.ModuleType("kontocheck")
kontocheck.KontoCheckError = type("KontoCheckError", (Exception,), {})
kontocheck.get_version = lambda: "stand-in 1.0"
kontocheck.lut_load = lambda level: None
kontocheck.lut_is_valid = lambda: True
kontocheck.get_bic = kontocheck.get_bankname = kontocheck.create_iban = never_returning
sys.modules["kontocheck"] = kontocheck
from kestrum import iban
# Registered after the package's clean-up, so run before it: the exit goes
# on once a look-up is inside.
atexit.register(inside.wait, 200)
LOOK_UPS = itertools.cycle([lambda: iban.get_bic("DE89370400440532013000"),
                            lambda: iban.get_bankname("DE89370400440532013000"),
                            lambda: iban.create_iban("37040044", "0532013000")])
def make_call():
    return next(LOOK_UPS)
"""

# An exit handler that runs after the package's clean-up gets the answers a
# process without the package gets: of the look-ups, of accounts, of payment
# files and a mandate store made at the start (with a German originator,
# whose routing check the package turns on) and of a store made there.
LATE_LOOK_UPS = """
import atexit, datetime, shutil, tempfile
def answers():
    from kestrum import iban, sepa
    out = [iban.check_iban("DE89370400440532013000"), iban.check_iban("FR1420041010050500013M02606")]
    def answer(look_up, *args):
        try:
            out.append(look_up(*args))
        except Exception as error:
            out.append("%s: %s" % (type(error).__name__, error))
    answer(iban.get_bic, "DE89370400440532013000")
    answer(iban.create_iban, "37040044", "0532013000")
    answer(iban.get_bankname, "DE89370400440532013000")
    out.append(iban.kontocheck_version)
    answer(lambda: sepa.Account("DE89370400440532013000", "Max Mustermann").bic)
    answer(lambda: sepa.Account(("0532013000", "37040044"), "Max Mustermann").iban)
    for document in DOCUMENTS:
        out.append(document.scl_check)
        austrian = debtor("AT611904300234573201", "BKAUATWW")
        answer(lambda: type(document.add_transaction(austrian, 2.5, "Invoice 2")).__name__)
        out.append(document.render().count(b"<EndToEndId>"))
    try:
        for store in [STORE, sepa.MandateManager(FOLDER + "/made-late", LOCAL)]:
            out.append(store.scl_check)
            answer(store.add_mandate, debtor("AT611904300234573201", "BKAUATWW"))
    finally:
        shutil.rmtree(FOLDER)
    os.write(1, b"answers %r\\n" % out)
atexit.register(answers)
if SETUP["without_package"]:
    sys.modules["kontocheck"] = None
""" + BANK_LOOKUPS + """
LOCAL = sepa.Account("DE02120300000000202051", "Muster GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
LOCAL.set_creditor_id("DE98ZZZ09999999999")
def debtor(iban, bic=None):
    account = sepa.Account((iban, bic) if bic else iban, "Max Mustermann", iban[:2], "Wien", "1010", "Ring 2")
    account.set_mandate("M-1", datetime.date(2020, 1, 2))
    return account
DOCUMENTS = [sepa.SEPACreditTransfer(LOCAL), sepa.SEPADirectDebit(LOCAL)]
for document in DOCUMENTS:
    document.add_transaction(debtor("DE89370400440532013000"), 1.5, "Invoice 1")
FOLDER = tempfile.mkdtemp()  # not a TemporaryDirectory: its clean-up would run before the late handler
STORE = sepa.MandateManager(FOLDER + "/made-at-the-start", LOCAL)
"""

# The document's declared encoding does not fit its bytes: libxml2 reports
# that, and the application's handler raises on the record, an error the
# parser drops without the GIL.
RAISING_HANDLER = """
import logging
from kestrum import sepa

class Raising(logging.Handler):
    def handle(self, record):
        raise RuntimeError("handler failed")

logging.getLogger("kestrum").addHandler(Raising())
DATA = open(SETUP["file"], "rb").read().replace(b'encoding="UTF-8"', b'encoding="windows-1252"', 1)
DATA = DATA.replace(b"</Ustrd>", b"\\x81</Ustrd>", 1)  # no character in that code page
def make_call():
    def call():
        try:
            sepa.CAMTDocument(DATA)
        except ValueError:
            pass
    return call
"""

# The first calls of one module, each worker beginning at a call of its own.
# Wherever a call runs Python code, the thread gives the GIL up there for a
# while (the profile hook), so that the interpreter ends it there: in an
# import, a log handler, a class whose __init__ is Python code.
FIRST_CALLS = """
import itertools
CALLS = [%(calls)s]
starts = itertools.count()
def make_call():
    start = next(starts) %% len(CALLS)
    calls = CALLS[start:] + CALLS[:start]
    def call():
        for first_call in calls:
            try:
                first_call()
            except RuntimeError:  # a bank-data look-up without the package
                pass
    return call
CALLERS = {c.__code__ for c in CALLS}
def give_the_gil_up_in_python_code(frame, event, arg):
    if event == "call" and frame.f_back is not None and frame.f_back.f_code in CALLERS:
        time.sleep(0.2)
threading.setprofile(give_the_gil_up_in_python_code)
"""
FIRST_CALLS_OF = {
    "iban": ("""
from kestrum import iban
""", """
lambda: iban.check_iban("DE89370400440532013000"), lambda: iban.check_iban("FR1420041010050500013M02606"),
lambda: iban.check_bic("BYLADEM1001"), lambda: iban.parse_iban("DE89370400440532013000"),
lambda: iban.get_bic("DE89370400440532013000"), lambda: iban.create_iban("37040044", "0532013000"),
lambda: iban.get_bankname("DE89370400440532013000"),
"""),
    "sepa": ("""
import operator
from kestrum import sepa
CAMT = open(SETUP["camt"], "rb").read()
ACCOUNT = sepa.Account("DE02120300000000202051", "Muster GmbH")
""", """
lambda: list(map(operator.attrgetter("date", "amount", "name", "purpose"), sepa.CAMTDocument(CAMT))),
lambda: sepa.Account("DE89370400440532013000", "Max Mustermann"),
lambda: sepa.SEPACreditTransfer(ACCOUNT).add_transaction(ACCOUNT, 1.5, "Invoice"),
lambda: sepa.Amount("3.25") + sepa.Amount("1.10"),
lambda: round(sepa.Amount("3.25"), 1),
"""),
    "swift": ("""
from kestrum import swift
STA = open(SETUP["sta"], "rb").read()
""", """
lambda: swift.parse_mt940(STA), lambda: swift.parse_mt940(STA.decode("latin-1")),
"""),
    "datev": ("""
from kestrum import datev
KNE = datev.DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw12")
""", """
lambda: KNE.add(amount=9.5, debitaccount=1200, creditaccount=8400, date="2018-03-05"),
lambda: KNE.as_dict(),
"""),
    "ebics": (EBICS + """
CLIENT = client()
""", """
lambda: CLIENT.HEV(), lambda: CLIENT.STA(parsed=True), lambda: CLIENT.FUL("pain.001.001.03", b"<Document/>"),
lambda: CLIENT.user.export_keys(SETUP["passphrase"]),
"""),
}


def ebics_setup(request):
    """A subscriber of the test bank whose every request is answered a
    little late, so that the workers spend their time in requests."""
    bank = request.getfixturevalue("ebics_bank")
    bank.set_download("STA", (DATA_DIR / "swift" / "envelope_crlf.sta").read_bytes())
    bank.inject(Fault(delay=0.05, times=None))
    keys = ready_client(bank)[1]
    return {"url": bank.url, "host_id": bank.host_id, "keys": keys, "passphrase": PASSPHRASE,
            "partner": PARTNER, "user": USER, "ca_bundle": certifi.where(),
            "folder": str(request.getfixturevalue("tmp_path"))}


def ebics_unanswered(request):
    """The test bank's subscriber at a server of its own that accepts each
    connection and never answers on it."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    stop = threading.Event()

    def serve():
        held = []
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass
        for conn in held:
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()

    def close():
        stop.set()
        join(thread)
        listener.close()

    request.addfinalizer(close)
    return dict(ebics_setup(request), url="https://127.0.0.1:%d/" % listener.getsockname()[1])


def bank_data(request):
    pytest.importorskip("kontocheck")
    return {}


def nothing(request):
    return {}


def camt_file(request):
    return {"file": str(DATA_DIR / "sepa" / "camt" / "camt053.001.02.xml")}


def mt940_file(request):
    return {"file": str(DATA_DIR / "swift" / "envelope_crlf.sta")}


def first_calls_setup(module):
    def setup(request):
        files = {"camt": camt_file(request)["file"], "sta": mt940_file(request)["file"]}
        return dict(ebics_setup(request), **files) if module == "ebics" else files
    return setup


def first_calls(module):
    set_up, calls = FIRST_CALLS_OF[module]
    return set_up + FIRST_CALLS % {"calls": calls}


Row = collections.namedtuple("Row",
                             "call setup finalizing_seconds exit_after workers one_core join_at_exit exit_wait_ms",
                             defaults=(0, None, WORKERS, False, False, EXIT_WAIT_MS))

# Finalizing for a while, the interpreter ends the workers as they come
# back from their calls; at once, it leaves them inside native work while
# the C libraries clean up. Rows that exit a while after the workers began
# catch them inside one long call; on one core, that call's work outlasts
# EXIT_WAIT_MS unless its steps are short.
ROWS = {
    "camt": Row(PARSE_CAMT, camt_file, 0.5),
    "mt940": Row(PARSE_MT940, mt940_file, 0.5),
    "camt-large": Row(PARSE_LARGE_CAMT, camt_file, exit_after=1.0, one_core=True),
    "mt940-large": Row(PARSE_LARGE_MT940, mt940_file, exit_after=0.5, one_core=True),
    "ebics-upload": Row(EBICS_UPLOAD, ebics_setup, 0.5),
    "ebics-download": Row(EBICS_DOWNLOAD, ebics_setup, 0.5),
    "ebics-upload-preparation": Row(UPLOAD_PREPARATION, ebics_setup, exit_after=1.0, workers=4, one_core=True),
    "ebics-versions-unanswered": Row(EBICS_VERSIONS_UNANSWERED, ebics_unanswered, exit_after=0.5),
    "key-generation": Row(KEY_GENERATION, ebics_setup, exit_after=0.5, one_core=True),
    "key-ring-save": Row(KEY_RING_SAVE, ebics_setup),
    "key-ring-passphrase": Row(KEY_RING_PASSPHRASE, ebics_setup, exit_after=1.0, workers=4, one_core=True),
    "key-write-highest-count": Row(KEY_WRITE_HIGHEST_COUNT, ebics_setup, exit_after=1.0, workers=4, one_core=True),
    "bank-lookups": Row(BANK_LOOKUPS, bank_data),
    "bank-lookups-joined-at-exit": Row(BANK_LOOKUPS_JOINED, bank_data, join_at_exit=True),
    "bank-lookup-never-returning": Row(BANK_LOOKUP_NEVER_RETURNING, nothing, exit_after=0, workers=3,
                                       exit_wait_ms=10000),
    "raising-handler": Row(RAISING_HANDLER, camt_file),
}
ROWS.update({"first-calls-" + module: Row(first_calls(module), first_calls_setup(module), 0.5, exit_after=0.05)
             for module in FIRST_CALLS_OF})


def run_script(request, testing_dir, row, **settings):
    """Runs the row's script and checks how it ended; returns the lines it
    wrote besides its marks."""
    settings = dict(row.setup(request), workers=row.workers, finalizing_seconds=row.finalizing_seconds,
                    exit_after=row.exit_after, one_core=row.one_core, join_at_exit=row.join_at_exit,
                    exit_wait_ms=row.exit_wait_ms, **settings)
    # The process lingers after the C libraries' exit handlers have run, so
    # that a thread still inside one of those libraries crashes every time.
    preload = [os.environ.get("LD_PRELOAD"), str(testing_dir / "linger_at_exit.so")]
    proc = run_python(SCRIPT % {"setup": json.dumps(settings), "call": row.call},
                      LD_PRELOAD=" ".join(p for p in preload if p))
    ended = time.monotonic()
    assert proc.returncode == 3, proc.stderr
    assert "terminate" not in proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1:] == ["finalized"], proc.stderr
    exiting = [float(line.split()[-1]) for line in lines if line.startswith("exiting at ")]
    assert len(exiting) == 1, proc.stdout
    took = ended - exiting[0] - row.finalizing_seconds
    assert took < EXIT_SECONDS, "exit took %.1f s" % took
    return [line for line in lines[:-1] if not line.startswith("exiting at ")]


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_a_script_ends_with_its_own_status_soon_while_daemon_threads_are_in_calls(request, testing_dir, row):
    run_script(request, testing_dir, row)


def test_look_ups_after_the_bank_data_clean_up_answer_as_without_the_package(request, testing_dir):
    # Two workers: the late handler's own work (a mandate's PDF among it)
    # shares the GIL with them and must end within the exit's time.
    row = Row(LATE_LOOK_UPS, bank_data, workers=2)
    with_package = run_script(request, testing_dir, row, without_package=False)
    assert with_package == run_script(request, testing_dir, row, without_package=True)
    not_loaded = "'RuntimeError: kontocheck library not loaded'"
    assert with_package == ["answers [True, True, %s, %s, %s, None, None, %s, False, 'SEPATransaction', 2, "
                            "False, 'SEPATransaction', 2, False, 'M000001', False, 'M000001']" % ((not_loaded,) * 4)]
