#!/usr/bin/env python3
"""The EBICS client against the local test bank on loopback, beside the same
documents made and read without EBICS.

1. Upload: a credit transfer of 10,000 transactions built, rendered, signed,
   packed and sent with CCT; baseline: built and rendered only.
2. Download: a camt.053 of about 20 MB fetched with C53 (received, unpacked)
   and read with CAMTDocument, every property of every entry touched;
   baseline: the same read of the same bytes.

The bank runs in this process (tests/python/ebics_bank); the time it spends
on each request (parsing, schema checks, cryptography, answering) is measured
around its request handler and taken out, so the client's share is the wall
time minus the bank's. The overhead is the client's share over the baseline.

Data: bench/data/payments.json (bench/workloads/gen_payments.py) and
bench/data/camt053_20mb.xml (gen_statements.py, 144 x 100 bookings), written
on first use. Needs a build with the key ring bindings; the EBICS schemas
come from tests/schemas:

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_ebics_client.py [--repeat N]
"""
import argparse
import io
import json
import os
import pathlib
import subprocess
import sys
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "data"
TESTS = HERE.parent / "tests" / "python"
PROPERTIES = ("bank_reference", "iban", "bic", "name", "amount", "purpose", "date", "valuta", "eref", "mref",
              "purpose_code", "info", "status", "batch")


def workloads():
    gen = HERE / "workloads"
    DATA.mkdir(exist_ok=True)
    payments, camt = DATA / "payments.json", DATA / "camt053_20mb.xml"
    if not payments.exists():
        subprocess.run([sys.executable, str(gen / "gen_payments.py"), "--out", str(DATA)], check=True,
                       capture_output=True)
    if not camt.exists():
        tmp = DATA / "camt_tmp"
        subprocess.run([sys.executable, str(gen / "gen_statements.py"), "--out", str(tmp), "--statements", "144",
                        "--per-statement", "100"], check=True, capture_output=True)
        (tmp / "camt053_14400.xml").rename(camt)
        for f in tmp.iterdir():
            f.unlink()
        tmp.rmdir()
    return json.loads(payments.read_text()), camt.read_bytes()


def build_transfer(data):
    from kestrum.sepa import Account, SEPACreditTransfer
    ini = data["initiator"]
    doc = SEPACreditTransfer(Account((ini["iban"], ini["bic"]), ini["name"]))
    doc.scl_check = False
    for r in data["transactions"][:10000]:
        try:
            account = Account((r["iban"], r["bic"]), r["name"])
        except ValueError:
            account = Account(r["iban"], r["name"])
        doc.add_transaction(account, r["amount_cents"] / 100.0, r["remittance"], eref=r["end_to_end_id"],
                            due_date=data["execution_date"])
    return doc


def read_camt(data):
    from kestrum.sepa import CAMTDocument
    entries = 0
    for entry in CAMTDocument(data):
        for name in PROPERTIES:
            getattr(entry, name)
        entries += 1
    return entries


class BankClock:
    """Seconds the bank spent on requests: in its request handler alone
    (`handler`), and over whole connections from the TLS handshake to the
    last byte of the answer (`connection`, which also holds waits for the
    client's bytes)."""

    def __init__(self, server):
        from ebics_bank import server as module
        self.handler = self.connection = 0.0
        handle, init = server.handle, module._Handler.__init__

        def timed_handle(*args):
            start = time.perf_counter()
            try:
                return handle(*args)
            finally:
                self.handler += time.perf_counter() - start

        def timed_init(*args, **kwargs):
            start = time.perf_counter()
            try:
                init(*args, **kwargs)
            finally:
                self.connection += time.perf_counter() - start

        server.handle = timed_handle
        module._Handler.__init__ = timed_init

    def reset(self):
        self.handler = self.connection = 0.0


def note(figures, wall, clock):
    figures["wall"].append(wall)
    figures["bank"].append(clock.handler)
    figures["connection"].append(clock.connection)
    figures["client"].append(wall - clock.handler)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    sys.modules["kontocheck"] = None  # the library's own checks only, as bench_payments
    sys.path.insert(0, str(TESTS))
    from ebics_bank.fixtures import install_certifi_hook  # before kestrum.ebics asks certifi
    install_certifi_hook()
    from ebics_bank import EbicsServer
    from ebics_client_support import ready_client
    from paths import SCHEMAS_DIR

    payments, camt = workloads()
    server = EbicsServer(SCHEMAS_DIR)
    clock = BankClock(server)

    up = {"plain": [], "client": [], "bank": [], "wall": [], "connection": [], "cpu": [], "plain_cpu": []}
    down = {"plain": [], "client": [], "bank": [], "wall": [], "connection": [], "cpu": [], "plain_cpu": []}
    for n in range(args.repeat):
        server.reset()
        test_bank = server.add_bank("KESTRUMT")
        client = ready_client(test_bank)[0]

        start, cpu = time.perf_counter(), time.thread_time()
        build_transfer(payments).render()
        up["plain"].append(time.perf_counter() - start)
        up["plain_cpu"].append(time.thread_time() - cpu)

        clock.reset()
        start, cpu = time.perf_counter(), time.thread_time()
        client.CCT(build_transfer(payments))
        note(up, time.perf_counter() - start, clock)
        up["cpu"].append(time.thread_time() - cpu)
        upload = test_bank.uploads_of("CCT")[0]
        assert upload.accepted, upload.return_code
        size_up = len(upload.order_data)

        start, cpu = time.perf_counter(), time.thread_time()
        entries = read_camt(camt)
        down["plain"].append(time.perf_counter() - start)
        down["plain_cpu"].append(time.thread_time() - cpu)

        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("camt053.xml", camt)
        test_bank.set_download("C53", archive.getvalue(), segments=3)
        clock.reset()
        start, cpu = time.perf_counter(), time.thread_time()
        with client:
            members = client.C53()
            read_camt(members["camt053.xml"])
        note(down, time.perf_counter() - start, clock)
        down["cpu"].append(time.thread_time() - cpu)
        segments = test_bank.downloads[0].num_segments

    def line(label, figures, detail):
        best = min(range(len(figures["client"])), key=lambda i: figures["client"][i])
        plain, own, bank = min(figures["plain"]), figures["client"][best], figures["bank"][best]
        rest = figures["wall"][best] - figures["connection"][best]
        print("%s\n  without EBICS:                 %8.1f ms\n  with EBICS, client's share:    %8.1f ms"
              "  (wall %.1f ms, bank's handler %.1f ms)\n  overhead:                      %+8.0f %%"
              "\n  client's share outside the bank's connections: %.1f ms (%+.0f %%)"
              % (label + " " + detail, plain * 1e3, own * 1e3, figures["wall"][best] * 1e3, bank * 1e3,
                 (own - plain) / plain * 100, rest * 1e3, (rest - plain) / plain * 100))
        cpu_plain, cpu_own = min(figures["plain_cpu"]), min(figures["cpu"])
        print("  CPU time of the calling thread (the client's own work; the bank runs on other threads):"
              "\n    without EBICS %.1f ms, with EBICS %.1f ms, overhead %+.0f %%"
              % (cpu_plain * 1e3, cpu_own * 1e3, (cpu_own - cpu_plain) / cpu_plain * 100))
        return plain, own, cpu_plain, cpu_own

    p1, o1, c1, k1 = line("Upload: credit transfer, 10,000 transactions,", up, "%.1f MB" % (size_up / 1e6))
    p2, o2, c2, k2 = line("Download: camt.053 (C53),", down,
                  "%.1f MB, %d entries, %d segments" % (len(camt) / 1e6, entries, segments))
    print("Both: without EBICS %.1f ms, client's share %.1f ms, overhead %+.0f %%"
          % ((p1 + p2) * 1e3, (o1 + o2) * 1e3, (o1 + o2 - p1 - p2) / (p1 + p2) * 100))
    print("Both, CPU time of the calling thread: without EBICS %.1f ms, with EBICS %.1f ms, overhead %+.0f %%"
          % ((c1 + c2) * 1e3, (k1 + k2) * 1e3, (k1 + k2 - c1 - c2) / (c1 + c2) * 100))
    server.close()


if __name__ == "__main__":
    main()
