"""A script that ends while daemon threads are inside the library's calls
ends as it would with pure-Python daemon threads: with its own exit status,
no abort and no report of ours. The interpreter ends such a thread when it
asks for the GIL back; the library must not let that unwind through its own
code. A thread without the GIL is not ended at all: the library must keep it
out of OpenSSL, libcurl and the bank-data package by the time their
exit-time clean-up runs."""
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

# The workers loop over one library call each. Once every worker is through a
# first call the script exits with status 3. Python flushes sys.stdout after
# it has begun to finalize: a stdout whose flush waits there keeps it
# finalizing long enough that every worker comes back from its call and asks
# for the GIL, which is where the interpreter ends it. The mark written after
# the wait shows the script got through that.
SCRIPT = """
import json, os, sys, threading, time, traceback
SETUP = json.loads(%(setup)r)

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
ready = threading.Semaphore(0)

def worker():
    try:
        call = make_call()
        call()
        ready.release()
        while True:
            call()
    except BaseException:
        traceback.print_exc()
        os._exit(4)

for _ in range(SETUP["workers"]):
    threading.Thread(target=worker, daemon=True).start()
for _ in range(SETUP["workers"]):
    if not ready.acquire(timeout=30):
        sys.exit("a worker got through no call in time")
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


# Against a server that closes every connection before it answers the TLS
# handshake: the workers wait on the network, then fail inside OpenSSL.
EBICS_VERSIONS_UNANSWERED = EBICS + """
def make_call():
    c = client()
    def call():
        try:
            c.HEV()
        except OSError:  # urllib's errors: the answer, or the connection, failed
            pass
    return call
"""

KEY_GENERATION = EBICS + """
def make_call():
    def call():
        ring = ebics.EbicsKeyRing({}, SETUP["passphrase"])
        ebics.EbicsUser(ring, SETUP["partner"], SETUP["user"]).create_keys(bitlength=2048)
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
    connection and closes it 0.3 s later, unanswered."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)
    stop = threading.Event()

    def serve():
        pending = []
        while not stop.is_set():
            try:
                pending.append((listener.accept()[0], time.monotonic() + 0.3))
            except socket.timeout:
                pass
            while pending and pending[0][1] <= time.monotonic():
                pending.pop(0)[0].close()
        for conn, _ in pending:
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


def camt_file(request):
    return {"file": str(DATA_DIR / "sepa" / "camt" / "camt053.001.02.xml")}


# Finalizing for a while, the interpreter ends the workers as they come
# back from their calls; at once, it leaves them inside native work while
# the C libraries clean up.
@pytest.mark.parametrize("call, setup, finalizing_seconds", [
    (PARSE_CAMT, camt_file, 0.5),
    (PARSE_MT940, lambda request: {"file": str(DATA_DIR / "swift" / "envelope_crlf.sta")}, 0.5),
    (EBICS_UPLOAD, ebics_setup, 0.5),
    (EBICS_DOWNLOAD, ebics_setup, 0.5),
    (EBICS_VERSIONS_UNANSWERED, ebics_unanswered, 0),
    (KEY_GENERATION, ebics_setup, 0),
    (KEY_RING_SAVE, ebics_setup, 0),
    (BANK_LOOKUPS, bank_data, 0),
    (RAISING_HANDLER, camt_file, 0),
], ids=["camt", "mt940", "ebics-upload", "ebics-download", "ebics-versions-unanswered",
        "key-generation", "key-ring-save", "bank-lookups", "raising-handler"])
def test_a_script_ends_with_its_own_status_while_daemon_threads_are_in_calls(request, testing_dir, call, setup,
                                                                            finalizing_seconds):
    settings = dict(setup(request), workers=WORKERS, finalizing_seconds=finalizing_seconds)
    # The process lingers after the C libraries' exit handlers have run, so
    # that a thread still inside one of those libraries crashes every time.
    preload = [os.environ.get("LD_PRELOAD"), str(testing_dir / "linger_at_exit.so")]
    proc = run_python(SCRIPT % {"setup": json.dumps(settings), "call": call},
                      LD_PRELOAD=" ".join(p for p in preload if p))
    assert proc.returncode == 3, proc.stderr
    assert "terminate" not in proc.stderr
    assert proc.stdout == "finalized\n", proc.stderr
