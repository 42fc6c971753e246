"""The program of test_ebics_fork.py's rows, run in a process of its own so
that a hang cannot hold up the test run. It starts the local test bank and
makes a client whose key ring is a key file; a thread does one kind of EBICS
work while the main thread forks three children, one for each way a child
reaches the parent's EBICS objects: the client, the key ring, and the key
file opened anew (which gives the same ring). The work is held where it holds
the client's turn, the ring's lock or both: the bank keeps its answer back,
or the key file is a FIFO that a write of the ring waits to read. Then the
work goes on to its end. It prints one JSON object: each child's outcome,
how the work ended, and the orders the bank holds.

    PYTHONPATH=build/dev-NAME:tests/python .venv/bin/python tests/python/ebics_fork_support.py WORK KIND USER_KEYS

WORK is one of WORKS, KIND one of fork_support.FORK; USER_KEYS is a JSON file
{"entry": a "#USER" entry, "pems": {key version: public key as PEM}}.
"""
import collections
import errno
import json
import os
import sys
import tempfile
import threading
import time

from ebics_bank.pki import install_certifi_hook

install_certifi_hook()  # before kestrum.ebics asks certifi for the bank's CA

import fork_support  # noqa: E402
import kestrum.ebics as ebics  # noqa: E402
from ebics_bank import Fault  # noqa: E402
from ebics_bank.server import EbicsServer  # noqa: E402
from ebics_client_support import PARTNER, PASSPHRASE, USER, bank_entry  # noqa: E402
from paths import SCHEMAS_DIR  # noqa: E402

HOST = "KESTRUMT"
HAA_DATA = b"<HAAResponseOrderData/>"
# Bounds against a hang only: a child's use takes well under a second, a
# step of the work seconds at most.
CHILD_SECONDS = 40
STEP_SECONDS = 120

# What the children use: set before the first fork.
CLIENT = RING = KEY_FILE = None


def outcome(use):
    """ "ok", or the error that `use` raised as "Kind: message"."""
    try:
        use()
        return "ok"
    except Exception as e:  # noqa: BLE001 (reported to the test)
        return "%s: %s" % (type(e).__name__, e)


def check_user_keys(ring):
    assert sorted(ring["#USER"]) == ["A", "E", "X"]


# The children's uses (functions of the module: a pool's worker gets them by
# name).
def use_client(_):
    def download():
        assert CLIENT.HAA() == HAA_DATA
    return outcome(download)


def use_ring(_):
    return outcome(lambda: check_user_keys(RING))


def use_key_file(_):
    def reopen():
        ring = ebics.EbicsKeyRing(KEY_FILE, PASSPHRASE)
        assert ring is RING
        check_user_keys(ring)
    return outcome(reopen)


USES = {"client": use_client, "ring": use_ring, "key file": use_key_file}


def wait_until(condition):
    until = time.monotonic() + STEP_SECONDS
    while not condition():
        if time.monotonic() > until:
            raise TimeoutError("the work did not reach its hold")
        time.sleep(0.005)


class FifoKeyFile:
    """The key file swapped for a FIFO, so that a write of the ring, which
    first reads the file under the ring's lock, waits there until `feed`
    gives it the file's bytes."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        os.remove(path)
        os.mkfifo(path, 0o600)

    def _reader(self):
        """The write end, once a reader waits in its open (none before)."""
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno == errno.ENXIO:
                return None
            raise
        os.set_blocking(fd, True)
        return fd

    def reader(self):
        found = []
        wait_until(lambda: found.append(self._reader()) or found[-1] is not None)
        return found[-1]

    def feed(self, fd):
        with os.fdopen(fd, "wb") as out:
            out.write(self.data)


class Run:
    """The bank, the client over a key file, and the work's thread."""

    def __init__(self, folder, user_keys):
        self.server = EbicsServer(SCHEMAS_DIR)
        self.bank = self.server.add_bank(HOST)
        self.bank.set_download("HAA", HAA_DATA)
        subscriber = self.bank.add_subscriber(PARTNER, USER)
        pems = {version: pem.encode() for version, pem in user_keys["pems"].items()}
        subscriber.set_keys(pems["A006"], pems["X002"], pems["E002"])
        self.key_file = os.path.join(folder, "keys")
        ring = ebics.EbicsKeyRing({"#USER": user_keys["entry"], "@" + HOST: bank_entry(self.bank)}, PASSPHRASE)
        ring.set_pbkdf_iterations(1000)
        ring.save(self.key_file)  # the ring is the key file's from now on
        self.ring = ring
        self.user = ebics.EbicsUser(ring, PARTNER, USER)
        self.client = ebics.EbicsClient(ebics.EbicsBank(ring, HOST, self.bank.url), self.user)
        self.released = threading.Event()
        self.ended = None

    def start(self, work):
        def run():
            self.ended = outcome(work)
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self):
        self.thread.join(STEP_SECONDS)
        return self.ended if not self.thread.is_alive() else "still running"

    def sent(self, order_type, phase):
        return lambda: any(r.order_type == order_type and r.phase == phase for r in self.bank.requests)

    def hold_answer(self, order_type, phase):
        self.bank.inject(Fault(order_type=order_type, phase=phase, held_until=self.released))

    def orders(self):
        """Completed uploads and opened downloads by order type."""
        held = collections.Counter(u.order_type for u in self.bank.uploads if u.accepted)
        held.update(d.order_type for d in self.bank.downloads)
        return dict(held)


# Each starts the work and returns, once it is held, the function that lets
# it go on.
def upload(run):
    run.hold_answer("FUL", "Transfer")
    run.start(lambda: run.client.FUL("pain.001.001.03", os.urandom(64)))
    wait_until(run.sent("FUL", "Transfer"))
    return run.released.set


def download(run):
    run.bank.set_download("FDL", os.urandom(1000), file_format="pain.002")
    run.hold_answer("FDL", "Initialisation")
    run.start(lambda: run.client.FDL("pain.002"))
    wait_until(run.sent("FDL", "Initialisation"))
    return run.released.set


def key_change(run):
    run.hold_answer("PUB", "Transfer")
    run.start(lambda: run.client.PUB(1536))
    wait_until(run.sent("PUB", "Transfer"))
    return run.released.set


def key_change_writing(run):
    """Held in the write of the new keys' recovery entry, which the key
    change makes inside its upload, under the ring's lock."""
    fifo = FifoKeyFile(run.key_file)
    run.start(lambda: run.client.PUB(1536))
    fifo.feed(fifo.reader())  # the check that the file takes keys, before the upload
    wait_until(run.sent("PUB", "Initialisation"))
    fd = fifo.reader()
    return lambda: fifo.feed(fd)


def key_file_write(run):
    fifo = FifoKeyFile(run.key_file)
    keys = run.user._keys
    run.start(lambda: run.ring.__setitem__("#USER_COPY", keys))
    fd = fifo.reader()
    return lambda: fifo.feed(fd)


def nothing(run):
    """The client and the ring were used by a thread that has ended."""
    def work():
        run.client.FUL("pain.001.001.03", os.urandom(64))
        run.ring["#USER_COPY"] = run.user._keys
    run.start(work)
    run.join()
    return lambda: None


WORKS = {"upload": upload, "download": download, "key change": key_change,
         "key change, writing": key_change_writing, "key-file write": key_file_write, "nothing": nothing}


def main(work, kind, user_keys_file):
    global CLIENT, RING, KEY_FILE
    with open(user_keys_file) as f:
        user_keys = json.load(f)
    fork_support.CHILD_SECONDS = CHILD_SECONDS
    with tempfile.TemporaryDirectory() as folder:
        run = Run(folder, user_keys)
        CLIENT, RING, KEY_FILE = run.client, run.ring, run.key_file
        release = WORKS[work](run)
        children = {}
        for use, child in USES.items():
            state, result = fork_support.FORK[kind](child, None)
            children[use] = result if state == "ok" else state
        release()
        ended = run.join()
        with open(run.key_file) as f:
            entries = sorted(json.load(f))
        json.dump({"children": children, "work": ended, "orders": run.orders(), "entries": entries}, sys.stdout)
        sys.stdout.flush()
        if "hung" in children.values():
            os._exit(1)  # the pools of hung workers would wait for them at exit
        run.server.close()


if __name__ == "__main__":
    main(*sys.argv[1:])
