"""A script that ends while daemon threads are inside the library's calls
ends as it would with pure-Python daemon threads: with its own exit status,
no abort and no report of ours. The interpreter ends such a thread when it
asks for the GIL back; the library must not let that unwind through its own
code."""
import json

import certifi
import pytest

from conftest import run_python
from ebics_bank import Fault
from ebics_client_support import PARTNER, PASSPHRASE, USER, ready_client
from paths import REPO

DATA_DIR = REPO / "tests" / "data"
WORKERS = 4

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


def ebics_setup(request):
    """A subscriber of the test bank whose every request is answered a
    little late, so that the workers spend their time in requests."""
    bank = request.getfixturevalue("ebics_bank")
    bank.set_download("STA", (DATA_DIR / "swift" / "envelope_crlf.sta").read_bytes())
    bank.inject(Fault(delay=0.05, times=None))
    keys = ready_client(bank)[1]
    return {"url": bank.url, "host_id": bank.host_id, "keys": keys, "passphrase": PASSPHRASE,
            "partner": PARTNER, "user": USER, "ca_bundle": certifi.where()}


@pytest.mark.parametrize("call, setup", [
    (PARSE_CAMT, lambda request: {"file": str(DATA_DIR / "sepa" / "camt" / "camt053.001.02.xml")}),
    (PARSE_MT940, lambda request: {"file": str(DATA_DIR / "swift" / "envelope_crlf.sta")}),
    (EBICS_UPLOAD, ebics_setup),
    (EBICS_DOWNLOAD, ebics_setup),
], ids=["camt", "mt940", "ebics-upload", "ebics-download"])
def test_a_script_ends_with_its_own_status_while_daemon_threads_are_in_calls(request, call, setup):
    settings = dict(setup(request), workers=WORKERS, finalizing_seconds=0.5)
    proc = run_python(SCRIPT % {"setup": json.dumps(settings), "call": call})
    assert proc.returncode == 3, proc.stderr
    assert "terminate" not in proc.stderr
    assert proc.stdout == "finalized\n", proc.stderr
