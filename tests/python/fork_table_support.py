"""A table of forks: two threads repeat one kind of library work while the
main thread forks, again and again, at moments of its own; each child does
that kind of work once, with objects of its own, and ends. A thread of the
parent inside a C library (libxml2, OpenSSL, libcurl, ICU, zlib, libzip,
leptonica) at a fork must not leave the child a lock of that library taken
for good. Run in a process of its own, so that a hang cannot hold up the
test run; it prints one JSON object: forks made, children ended well,
failed (their errors go to stderr), refused (the library, as a child does
whose fork went past a thread stuck in native work) and hung (not ended
within CHILD_SECONDS, then killed), the parent's threads still running
CHILD_SECONDS after they were told to stop, and how long os.fork() took
(median and longest, ms).

    PYTHONPATH=build/dev-NAME:tests/python .venv/bin/python tests/python/fork_table_support.py WORK FORKS

WORK is one of WORKS. bench/bench_fork.py runs every row.
"""
import copy
import http.server
import itertools
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from ebics_bank.pki import install_certifi_hook

install_certifi_hook()  # before kestrum.ebics asks certifi for the bank's CA

import kestrum.ebics as ebics  # noqa: E402
import kestrum.sepa as sepa  # noqa: E402
import kestrum.swift as swift  # noqa: E402
from ebics_bank.server import EbicsServer  # noqa: E402
from ebics_client_support import PARTNER, PASSPHRASE, USER, bank_entry, user_keys  # noqa: E402
from fork_support import DATA, camt, debtor, kne, mandate_store, statements, transfer  # noqa: E402
from paths import SCHEMAS_DIR  # noqa: E402

# A child's work takes well under a second, also on a loaded machine; a hang
# is forever.
CHILD_SECONDS = float(os.environ.get("FORK_CHILD_SECONDS", 60))
HOST = "KESTRUMT"


# Each makes, in `folder`, the parent threads' step (one for each thread,
# with objects of its own) and the child's work; both take milliseconds.
def camt_work(folder):
    # Short statements: each parse makes and frees a parser and its
    # dictionary, where libxml2 takes its lock.
    data = camt(2)
    return lambda n: lambda: list(sepa.CAMTDocument(data)), lambda: list(sepa.CAMTDocument(data))


def mt940_work(folder):
    data, one = statements(200), statements(1)
    return lambda n: lambda: swift.parse_mt940(data), lambda: swift.parse_mt940(one)


def render_work(folder):
    return lambda n: transfer(300).render, lambda: transfer(2).render()


def datev_save_work(folder):
    def saving(k, name):
        def step():
            path = os.path.join(folder, name)
            k.save(path)
            os.remove(path)
        return step
    return lambda n: saving(kne(3000), "datev-%d.zip" % n), lambda: saving(kne(2), "child-%d.zip" % os.getpid())()


def mandate_pdf_work(folder):
    def issuing(store):
        return lambda: store.add_mandate(debtor())
    return (lambda n: issuing(mandate_store(os.path.join(folder, "store-%d" % n))),
            lambda: issuing(mandate_store(os.path.join(folder, "child-%d" % os.getpid())))())


def key_ring_load_work(folder):
    """A key file read and its private keys taken out under the passphrase."""
    entry, _ = user_keys()

    def key_file(name):
        ring = ebics.EbicsKeyRing({"#USER": copy.deepcopy(entry)}, PASSPHRASE)
        ring.set_pbkdf_iterations(1000)
        path = os.path.join(folder, name)
        ring.save(path)
        return path

    def loading(path):
        return lambda: ebics.EbicsUser(ebics.EbicsKeyRing(path, PASSPHRASE), PARTNER, USER).export_keys(PASSPHRASE)
    child_file = key_file("child-keys")  # opened in the children only
    return lambda n: loading(key_file("keys-%d" % n)), lambda: loading(child_file)()


def ebics_clients():
    """Clients of the local test bank, each on a key ring of its own. The
    bank runs in a process of its own: its server threads use OpenSSL too,
    and a lock one of them holds at a fork is not the library's to keep out
    of it."""
    entry, pems = user_keys()
    bank = subprocess.Popen([sys.executable, __file__, "--bank"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    bank.stdin.write(json.dumps({v: pem.decode("ascii") for v, pem in pems.items()}).encode() + b"\n")
    bank.stdin.flush()
    served = json.loads(bank.stdout.readline())
    # The bundle the client reads again when it changes: the bank's CA too.
    import certifi
    with open(certifi.where(), "ab") as bundle:
        bundle.write(served["ca"].encode("ascii"))

    def client():
        ring = ebics.EbicsKeyRing({"#USER": copy.deepcopy(entry), "@" + HOST: served["keys"]}, PASSPHRASE)
        return ebics.EbicsClient(ebics.EbicsBank(ring, HOST, served["url"]), ebics.EbicsUser(ring, PARTNER, USER))
    return client


def ebics_request_work(folder):
    """A download (HAA) from the local test bank: TLS, signatures, XML."""
    client = ebics_clients()
    child_client = client()  # used in the children only
    return lambda n: client().HAA, child_client.HAA


def ebics_new_bundle_work(folder):
    """The same, with the CA bundle's time stamp moved before each of the
    parent's requests, as an update of the bundle does: each reads it anew."""
    import certifi
    client = ebics_clients()
    bundle = certifi.where()
    stamps = itertools.count(10 ** 9)

    def requesting(c):
        def step():
            stamp = next(stamps) * 1000
            os.utime(bundle, ns=(stamp, stamp))
            c.HAA()
        return step
    child_client = client()
    return lambda n: requesting(client()), child_client.HAA


def serve_bank():
    """The test bank of ebics-request, until stdin ends: the subscriber's
    public keys come in on stdin, the bank's URL, CA and keys go out."""
    pems = {v: pem.encode("ascii") for v, pem in json.loads(sys.stdin.readline()).items()}
    server = EbicsServer(SCHEMAS_DIR)
    bank = server.add_bank(HOST)
    bank.set_download("HAA", b"<HAAResponseOrderData/>")
    bank.add_subscriber(PARTNER, USER).set_keys(pems["A006"], pems["X002"], pems["E002"])
    print(json.dumps({"url": bank.url, "ca": server.pki.ca_pem.decode("ascii"), "keys": bank_entry(bank)}),
          flush=True)
    sys.stdin.read()


def rates_work(folder):
    """A download of the reference rates from a feed on loopback, and a
    conversion with them."""
    body = (DATA / "sepa" / "rates" / "eurofxref-daily.xml").read_bytes()

    class Feed(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    sepa.Amount._url = "http://127.0.0.1:%d/eurofxref-daily.xml" % httpd.server_port

    def step():
        sepa.Amount.update_exchange_rates()
        sepa.Amount("10.00", "EUR").convert("USD")
    return lambda n: step, step


WORKS = {
    "camt": camt_work,
    "mt940": mt940_work,
    "render": render_work,
    "datev-save": datev_save_work,
    "mandate-pdf": mandate_pdf_work,
    "key-ring-load": key_ring_load_work,
    "ebics-request": ebics_request_work,
    "ebics-new-bundle": ebics_new_bundle_work,
    "rates": rates_work,
}
THREADS = 2
# What a child says when it refuses the library: its fork went past a
# thread that seemed stuck inside native work.
REFUSED = "stuck inside the library's native work"


def forked(child_work):
    """Forks now; the child does its work and ends. Returns the time
    os.fork() took and the child's pid."""
    begun = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            child_work()
        except RuntimeError as e:
            traceback.print_exc()
            code = 3 if REFUSED in str(e) else 1
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.stderr.flush()
        os._exit(code)
    return time.perf_counter() - begun, pid


def outcome(pid):
    until = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return {0: "ok", 3: "refused"}.get(os.waitstatus_to_exitcode(status), "failed")
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def main(work, forks):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as folder:
        step_of, child_work = WORKS[work](folder)
        steps = [step_of(n) for n in range(THREADS)]
        for step in steps:
            step()  # made and warm before the first fork
        begun, stop = threading.Barrier(THREADS + 1), threading.Event()

        def loop(step):
            begun.wait(CHILD_SECONDS)
            while not stop.is_set():
                step()
        threads = [threading.Thread(target=loop, args=(step,), daemon=True) for step in steps]
        for thread in threads:
            thread.start()
        begun.wait(CHILD_SECONDS)
        counts = {"ok": 0, "failed": 0, "refused": 0, "hung": 0}
        took = []
        for _ in range(forks):
            time.sleep(random.uniform(0, 0.003))
            seconds, pid = forked(child_work)
            took.append(seconds * 1000)
            counts[outcome(pid)] += 1
        stop.set()
        still_running = 0
        for thread in threads:
            thread.join(CHILD_SECONDS)
            still_running += thread.is_alive()
    json.dump(dict(work=work, forks=forks, **counts, still_running=still_running,
                   fork_ms={"median": round(statistics.median(took), 2), "max": round(max(took), 2)}), sys.stdout)
    print()


if __name__ == "__main__":
    if sys.argv[1:] == ["--bank"]:
        serve_bank()
    else:
        main(sys.argv[1], int(sys.argv[2]))
