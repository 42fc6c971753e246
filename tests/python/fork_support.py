"""The program of test_fork.py's rows, run in a process of its own so that a
hang cannot hold up the test run: a thread loops over one kind of library
work while the main thread forks a few times, and each child uses every
module once and ends. It prints one line per fork: "ok", "failed" (with the
child's error) or "hung" (the child did not end within CHILD_SECONDS and
was killed).

    PYTHONPATH=build/dev-NAME:tests/python .venv/bin/python tests/python/fork_support.py WORK KIND FORKS [KEY_FILE]

e.g. `render os-fork 10`; FORK_CHILD_SECONDS=10 in the environment shortens
the wait for a hung child. KEY_FILE holds the user keys that each child
writes into a key file of its own (passphrase PASSPHRASE); without it they
are made first.
"""
import concurrent.futures
import ctypes
import json
import multiprocessing
import os
import pathlib
import random
import signal
import sys
import tempfile
import threading
import time
import traceback

import kestrum.datev as datev
import kestrum.ebics as ebics
import kestrum.iban as iban
import kestrum.sepa as sepa
import kestrum.swift as swift

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"
# A child's job takes well under a second, also under the sanitizers and on
# a loaded machine; a hang is forever.
CHILD_SECONDS = float(os.environ.get("FORK_CHILD_SECONDS", 60))
DE = "DE89370400440532013000"
PASSPHRASE = "fork passphrase"

# The address sanitizer's allocator (as the compiler here ships it) holds no
# lock of its own across fork(): a child forked while another thread is
# inside malloc can find one taken for good at its first allocation, whatever
# the library does. The plain build's allocator is made whole in the child.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")


def transfer(lines):
    doc = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
    payee = sepa.Account((DE, "COBADEFFXXX"), "Max Mustermann")
    for n in range(lines):
        doc.add_transaction(payee, sepa.Amount("12.50"), "Invoice %d" % n)
    return doc


def kne(bookings):
    k = datev.DatevKNE(1234567, "Adviser", 12345)
    for n in range(bookings):
        k.add(amount=9.5 + n, debitaccount=120, creditaccount=840, date="2018-03-05", voucherfield1="R%d" % n)
    return k


def statements(copies):
    return (DATA / "swift" / "envelope_crlf.sta").read_bytes() * copies


def camt(copies):
    head, entry, tail = (DATA / "sepa" / "camt" / "camt053.001.02.xml").read_bytes().partition(b"<Ntry>")
    entry, end, tail = tail.partition(b"</Ntry>")
    return head + (b"<Ntry>" + entry + end) * copies + tail


def mandate_store(folder):
    creditor = sepa.Account(DE, "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    store = sepa.MandateManager(str(folder), creditor)
    store.scl_check = False
    return store


def debtor():
    return sepa.Account(("AT611904300234573201", "BKAUATWW"), "Max Mustermann", "AT", "Wien", "1010", "Ring 2")


# Each makes the step that the other thread repeats: a long call, so that a
# fork lands inside it.
def render_work(tmp):
    doc = transfer(10000)
    return doc.render


def datev_save_work(tmp):
    k, n = kne(30000), iter(range(10**9))

    def step():
        path = os.path.join(tmp, "datev-%d.zip" % next(n))
        k.save(path)
        os.remove(path)
    return step


def datev_dict_work(tmp):
    return kne(30000).as_dict


def mt940_work(tmp):
    data = statements(1000)
    return lambda: swift.parse_mt940(data)


def camt_work(tmp):
    data = camt(2000)
    return lambda: list(sepa.CAMTDocument(data))


def mandate_work(tmp):
    store, payer = mandate_store(os.path.join(tmp, "store")), debtor()
    return lambda: store.add_mandate(payer)


def kontocheck_work(tmp):
    def step():
        for _ in range(100):
            iban.get_bic(DE)
            iban.create_iban("37040044", "532013000")
    return step


WORK = {
    "render": render_work,
    "datev-save": datev_save_work,
    "datev-dict": datev_dict_work,
    "mt940": mt940_work,
    "camt": camt_work,
    "mandate": mandate_work,
    "kontocheck": kontocheck_work,
}


def user_keys(key_file=None):
    """A user's key set: from a key file made for the test run, else made
    anew (about a second)."""
    if key_file is not None:
        return ebics.EbicsKeyRing(key_file, PASSPHRASE)["#USER"]
    ring = ebics.EbicsKeyRing({}, PASSPHRASE)
    ebics.EbicsUser(ring, "PARTNER", "USER").create_keys("A006", 2048)
    return ring["#USER"]


USER_KEYS = None


def job(tmp):
    """The child's work: one thing of each module."""
    assert iban.check_iban(DE)
    assert transfer(2).render().startswith(b"<?xml")
    assert len(swift.parse_mt940(statements(1))) == 1
    assert "EV01" in kne(2).as_dict()
    ring = ebics.EbicsKeyRing(os.path.join(tmp, "keys-%d" % os.getpid()), PASSPHRASE)
    ring.set_pbkdf_iterations(1000)
    ring["#USER"] = USER_KEYS  # written to the key file
    return os.getpid()


# Each forks now, runs work(arg) in the child (a function of a module, whose
# result JSON can carry) and returns ("ok", its result), ("hung", None) or
# ("failed: ...", None).
def with_os_fork(work, arg):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            with os.fdopen(write, "w") as out:
                json.dump(work(arg), out)
            code = 0
        except BaseException:
            traceback.print_exc()
            code = 1
        os._exit(code)
    os.close(write)
    with os.fdopen(read) as results:
        until = time.monotonic() + CHILD_SECONDS
        while time.monotonic() < until:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                if os.waitstatus_to_exitcode(status) != 0:
                    return "failed: exit status %d" % status, None
                return "ok", json.loads(results.read())
            time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung", None


def in_workers(start, submit, work, arg):
    """Runs work(arg) in a pool of forked workers that `start` makes; the
    pool's workers are killed when it hangs (the pool itself then cannot be
    shut down: a worker killed while it waited for a task holds the task
    queue's lock for good)."""
    pool = start()
    result = None
    try:
        result = submit(pool, work, arg).result(CHILD_SECONDS)
        outcome = "ok"
    except (TimeoutError, concurrent.futures.TimeoutError, multiprocessing.TimeoutError):
        outcome = "hung"
    except Exception as e:
        outcome = "failed: %r" % e
    if outcome == "hung":
        for child in multiprocessing.active_children():
            child.kill()
    return outcome, result, pool


def with_pool(work, arg):
    class Result:
        def __init__(self, async_result):
            self.async_result = async_result

        def result(self, seconds):
            return self.async_result.get(seconds)
    outcome, result, pool = in_workers(lambda: multiprocessing.get_context("fork").Pool(2),
                                       lambda p, f, a: Result(p.apply_async(f, (a,))), work, arg)
    if outcome != "hung":
        pool.close()
        pool.join()
    return outcome, result


def with_executor(work, arg):
    outcome, result, executor = in_workers(
        lambda: concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("fork")),
        lambda e, f, a: e.submit(f, a), work, arg)
    if outcome != "hung":
        executor.shutdown()
    return outcome, result


FORK = {"os-fork": with_os_fork, "pool": with_pool, "executor": with_executor}

def main(work, kind, forks, key_file=None):
    global USER_KEYS
    USER_KEYS = user_keys(key_file)
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp:
        step = WORK[work](tmp)
        calling = threading.Event()
        ending = False

        def loop():
            while True:
                calling.set()
                try:
                    step()
                except Exception:
                    if not ending:  # the bank-data package may be gone at exit
                        raise
        threading.Thread(target=loop, daemon=True).start()
        outcomes = []
        for _ in range(forks):
            # This thread gets the GIL back once the other has given it up:
            # inside its call, where it stays for a while yet.
            calling.clear()
            calling.wait()
            time.sleep(random.uniform(0, 0.002))
            outcome, _ = FORK[kind](job, tmp)
            print(outcome, flush=True)
            outcomes.append(outcome)
        ending = True
        if "hung" in outcomes:
            # The pools of hung workers would wait for them at exit.
            sys.stdout.flush()
            os._exit(1)
        return 0 if all(o == "ok" for o in outcomes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), *sys.argv[4:]))
