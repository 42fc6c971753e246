#!/usr/bin/env python3
"""The end of a program whose daemon threads are inside the library while it
exits, with cyclic garbage whose finalizers give the GIL up (as closing a
file or a socket does). Each run is a fresh interpreter: daemon threads loop
over one kind of library work, leave a reference cycle with a finalizer at
every step, and the script ends normally. Counted per case: runs that died
of a signal (a crash), runs whose main thread was not back from its sleep
within --bound seconds of starting the threads (stalled while running: a
collection on it that never caught up), runs that did not end within the
exit bound of the library (10 s) and 5 s more after their last line
(stalled at exit), and clean runs.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/stress_exit.py --runs 40
    .venv/bin/python bench/stress_exit.py --runs 20 --work camt mt940 --finalizer sleep --threshold 1
    taskset -c 6,7 .venv/bin/python bench/stress_exit.py --build build/dev-NEW build/dev-OLD --runs 60 \
        --work camt camt-lxml --finalizer sleep --threshold 25
    ... --work camt camt-lxml --finalizer read-one --threads 4 --threshold 25 --bound 90

A case is build x work x finalizer x collector threshold; the cases take
turns run by run, so that a change in the machine's load falls on all of
them alike (works that do not use the library run once a round, whatever
the builds). The finalizers `read-one` and `read-all` read a camt document
of one entry, or the work's own, with the work's own reader: where it is
the library, the collecting thread calls it from each finalizer, among
threads that call it too.
`--show CASE` prints the script of one case, to run it alone. The camt work
read by lxml (`camt-lxml`, which gives the GIL up while it parses) and by
the standard library's ElementTree in its Python form (`camt-python`) makes
the same garbage without the library: the yardsticks of its stalls;
`camt-nowait` is the library's with its waits for other threads'
collections turned off.

In the EBICS works the main thread, instead of its sleep, sends orders to
the local test bank (tests/python/ebics_bank, in this process) with a
thread started for each: --orders threads at a time (STA downloads and FUL
uploads, each of its own subscriber), joined before the next of --rounds.
Beside them the --threads daemon threads make a cycle every half a
millisecond in Python code alone (`ebics`), or after each read of a camt
document of some 50 kB by the library (`ebics-camt`); each with its
`-nowait`. A run whose process grows past --memory is stalled too:

    ... --work ebics ebics-nowait ebics-camt ebics-camt-nowait --finalizer sleep --threshold default \
        --threads 2 --bound 120
"""
import argparse
import itertools
import os
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
TESTS = os.path.join(HERE, "..", "tests", "python")

# How each reader of a camt document is imported, and its entries.
CAMT_READERS = {
    "kestrum": ("from kestrum import sepa", "sepa.CAMTDocument(CAMT)"),
    # with the package's entry taken out of gc.callbacks: no thread waits
    # for another's collection
    "kestrum-nowait": ("from kestrum import sepa\n"
                       "gc.callbacks[:] = [f for f in gc.callbacks if getattr(f, '__name__', None) != "
                       "'_note_collecting_thread']", "sepa.CAMTDocument(CAMT)"),
    "lxml": ("from lxml import etree", "etree.fromstring(CAMT).iter(NTRY)"),
    # without its accelerator module: the tree is built by Python code
    "python": ('sys.modules["_elementtree"] = None\nfrom xml.etree import ElementTree',
               "ElementTree.fromstring(CAMT).iter(NTRY)"),
}


def camt(read_entry="", copies=1, reader="kestrum"):
    """Iterating a camt document of the sample's entry `copies` times, each
    entry read by `read_entry` (a line of code) before its garbage."""
    imports, entries = CAMT_READERS[reader]
    return """
%s
ONE = open(%%(camt)r, "rb").read()
head, entry, tail = ONE.partition(b"<Ntry>")
entry, end, tail = tail.partition(b"</Ntry>")
CAMT = head + (b"<Ntry>" + entry + end) * %d + tail
NTRY = "{urn:iso:std:iso:20022:tech:xsd:camt.053.001.02}Ntry"
def step():
    for entry in %s:
        %s
        garbage()
def read_one():
    for entry in %s:
        pass
def read_all():
    for entry in %s:
        pass
""" % (imports, copies, entries, read_entry or "pass", entries.replace("(CAMT)", "(ONE)"), entries)


# What a program's workers mix: IBAN checks, amounts, a 20-line payment file
# and a statement parse in each step.
MIXED = """
from kestrum import iban, sepa, swift
STA = open(%(sta)r, "rb").read()
ORDERING = sepa.Account("DE02120300000000202051", "Muster GmbH")
PAYEE = sepa.Account("DE89370400440532013000", "Max Mustermann")
def step():
    iban.check_iban("DE89370400440532013000")
    iban.check_iban("GB29NWBK60161331926819", "NWBKGB2L", sepa=True)
    total = sepa.Amount("0.00")
    transfer = sepa.SEPACreditTransfer(ORDERING)
    for n in range(20):
        total = total + sepa.Amount("1.%%02d" %% n)
        transfer.add_transaction(PAYEE, sepa.Amount("12.50"), "Invoice %%d" %% n)
        garbage()
    transfer.render()
    for statement in swift.parse_mt940(STA):
        for booking in statement["transactions"]:
            garbage()
"""

# Each loops for good in a daemon thread; `garbage()` leaves one cycle.
WORK = {
    "camt-repr": camt("repr(entry)"),
    "mt940": """
from kestrum import swift
STA = open(%(sta)r, "rb").read()
def step():
    for statement in swift.parse_mt940(STA):
        for booking in statement["transactions"]:
            garbage()
""",
    "amount": """
from kestrum import sepa
def step():
    total = sepa.Amount("0.00")
    for cents in range(20):
        total = total + sepa.Amount("0.%%02d" %% cents) * 2 - 1
        garbage()
    str(total)
""",
    "payments": """
from kestrum import sepa
ORDERING = sepa.Account("DE02120300000000202051", "Muster GmbH")
PAYEE = sepa.Account("DE89370400440532013000", "Max Mustermann")
def step():
    transfer = sepa.SEPACreditTransfer(ORDERING)
    for n in range(5):
        transfer.add_transaction(PAYEE, sepa.Amount("12.50"), "Invoice %%d" %% n)
        garbage()
    transfer.render()
""",
    "mixed": MIXED,
    # Workers that did that work once and run Python code of their own since,
    # as the program ends: they end with whatever the work left on their thread.
    "mixed-once": MIXED + """
sepa_step = step
def step():
    sepa_step()
    while True:
        sum(range(200))
""",
}

# The main thread's orders to the local test bank, each on a thread of its
# own, which ends with it: downloads (STA) and uploads (FUL) in turn, a
# subscriber for each thread, since a client runs one transaction at a
# time. What the bank's own threads make is part of the program.
EBICS = """
sys.path.insert(0, %%(tests)r)
from ebics_bank.fixtures import install_certifi_hook
install_certifi_hook()  # before kestrum.ebics asks certifi
import kestrum
%s
from ebics_bank import EbicsServer
from ebics_client_support import ready_client
from paths import SCHEMAS_DIR
SERVER = EbicsServer(SCHEMAS_DIR)
BANK = SERVER.add_bank("KESTRUMT")
BANK.set_download("STA", open(%%(sta)r, "rb").read())
CLIENTS = [ready_client(BANK, user_id="USER%%%%04d" %%%% n)[0] for n in range(%%(orders)d)]
ORDERS = [lambda client: client.STA(), lambda client: client.FUL("pain.001.001.03", os.urandom(2000))]
def tasks():
    for _ in range(%%(rounds)d):
        threads = [threading.Thread(target=ORDERS[n %%%% 2], args=(client,)) for n, client in enumerate(CLIENTS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(%%(bound)s)
%s
"""
# What the daemon threads do beside them: make a cycle every half a
# millisecond, in Python code alone, or read a camt document of some 50 kB
# with the library and make a cycle after each.
EBICS_GARBAGE = {
    "ebics": """
def step():
    garbage()
    time.sleep(0.0005)
""",
    "ebics-camt": """
from kestrum import sepa
head, entry, tail = open(%(camt)r, "rb").read().partition(b"<Ntry>")
entry, end, tail = tail.partition(b"</Ntry>")
CAMT = head + (b"<Ntry>" + entry + end) * 100 + tail
def step():
    for entry in sepa.CAMTDocument(CAMT):
        pass
    garbage()
""",
}

# The camt document of the sample's entry once, and copied to some 50 kB
# and 200 kB, each read by the library and by each yardstick.
for name, copies in {"camt": 1, "camt-50k": 100, "camt-large": 400}.items():
    WORK[name] = camt(copies=copies)
    WORK[name + "-lxml"] = camt(copies=copies, reader="lxml")
    WORK[name + "-nowait"] = camt(copies=copies, reader="kestrum-nowait")
    WORK[name + "-python"] = camt(copies=copies, reader="python")
for name, garbage in EBICS_GARBAGE.items():
    WORK[name] = EBICS % ("", garbage)
    WORK[name + "-nowait"] = EBICS % (CAMT_READERS["kestrum-nowait"][0].split("\n")[1], garbage)

FINALIZER = {
    "sleep": "time.sleep(0)",
    # the camt works' reader, on a document of one entry or on the work's own
    "read-one": "read_one()",
    "read-all": "read_all()",
    "file": "open(SCRATCH, 'ab').close()",
    "none": None,  # no garbage at all
}

SCRIPT = """
import gc, os, sys, threading, time
sys.modules["kontocheck"] = None  # the optional bank data, out of the way
SCRATCH = %(scratch)r
%(threshold)s
%(work)s
class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        %(finalizer)s

def garbage():
    %(garbage)s

def loop():
    while True:
        step()

os.write(2, b"starting\\n")
for _ in range(%(threads)d):
    threading.Thread(target=loop, daemon=True).start()
if "tasks" in globals():
    tasks()
else:
    time.sleep(%(seconds)s)
%(collected)s
os.write(2, b"ending\\n")
"""

# With --collected N: back from its sleep, the main thread waits for N
# collections that start after it to end (the workers' garbage starts them
# all along), so that collections on the workers that fall behind for good,
# each longer than the one before, stall the run as one on the main thread
# does.
COLLECTED = """
ended = []
gc.callbacks.append(lambda phase, info: ended.append(phase) if phase == "start" or ended else None)
while ended.count("stop") < %d:
    time.sleep(0.01)
"""

# The library's bound of its exit, and what the interpreter's own end takes.
EXIT_BOUND = 10.0 + 5.0


def script(work, finalizer, threshold, threads, seconds, scratch, collected=0, orders=20, rounds=5, bound=20.0):
    paths = {"camt": os.path.join(DATA, "sepa", "camt", "camt053.001.02.xml"),
             "sta": os.path.join(DATA, "swift", "envelope_crlf.sta"), "tests": os.path.abspath(TESTS),
             "orders": orders, "rounds": rounds, "bound": bound}
    if finalizer.startswith("read") and "def read_one()" not in WORK[work]:
        raise SystemExit("the finalizer %s needs a camt work, not %s" % (finalizer, work))
    set_threshold = "" if threshold == "default" else "gc.set_threshold(%s)" % threshold
    garbage = "pass" if FINALIZER[finalizer] is None else "Cycle()"
    return SCRIPT % {"work": WORK[work] % paths, "finalizer": FINALIZER[finalizer] or "pass", "garbage": garbage,
                     "threshold": set_threshold, "threads": threads, "seconds": seconds, "scratch": scratch,
                     "collected": COLLECTED % collected if collected else ""}


# Starting an interpreter and importing may take long on a loaded machine:
# only a hang takes this.
START_BOUND = 300.0


def resident(pid):
    """The process's resident memory in bytes (0 once it is gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next((int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:")), 0)
    except OSError:
        return 0


def run(text, build, bound, memory):
    """A run's outcome, what it wrote to stderr, and how long its main thread
    took from starting the threads until back from its sleep (None: never)."""
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = os.path.abspath(build)
    proc = subprocess.Popen([sys.executable, "-c", text], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env)
    err = b""
    started = back = None
    deadline = time.monotonic() + START_BOUND
    while True:
        ready, _, _ = select.select([proc.stderr], [], [], min(0.5, max(0.0, deadline - time.monotonic())))
        if not ready:
            if time.monotonic() < deadline and resident(proc.pid) <= memory:
                continue
            proc.kill()
            proc.wait()
            if time.monotonic() < deadline:
                return "stalled (grew past %g GB)" % (memory / 1e9), "", None
            return ("stalled at exit" if back is not None else "stalled while running"), "", None
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            break
        err += chunk
        if started is None and b"starting\n" in err:
            started = time.monotonic()
            deadline = started + bound
        if back is None and b"ending\n" in err:
            back = time.monotonic() - (started or 0.0)
            deadline = time.monotonic() + EXIT_BOUND
    proc.wait()
    text = err.decode(errors="replace")[-400:]
    if proc.returncode < 0:
        return "crashed (%s)" % signal.Signals(-proc.returncode).name, text, back
    if proc.returncode == 0 and b"Traceback" in err:
        # A worker that raised stopped working: its run measured nothing.
        return "failed (a thread raised)", text, back
    return ("clean" if proc.returncode == 0 else "failed (%d)" % proc.returncode), text, back


def uses_library(work):
    return "kestrum" in WORK[work]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", nargs="+", default=[None],
                    help="build folders to compare (default: the PYTHONPATH this runs with)")
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--work", nargs="+", choices=sorted(WORK), default=sorted(WORK))
    ap.add_argument("--finalizer", nargs="+", choices=sorted(FINALIZER), default=sorted(FINALIZER))
    ap.add_argument("--threshold", nargs="+", default=["1", "25,10,10", "default"])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=0.3, help="how long the script runs before it ends")
    ap.add_argument("--bound", type=float, default=20.0,
                    help="seconds from starting the threads within which the main thread must be back")
    ap.add_argument("--memory", type=float, default=2.0, help="GB the process may grow to")
    ap.add_argument("--orders", type=int, default=20, help="the EBICS works' threads at a time")
    ap.add_argument("--rounds", type=int, default=5, help="the EBICS works' rounds of orders")
    ap.add_argument("--collected", type=int, default=0, metavar="N",
                    help="the main thread, back, also waits for N collections on any thread to start and end")
    ap.add_argument("--show", metavar="WORK/FINALIZER/THRESHOLD", help="print the script of one case")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as scratch_dir:
        scratch = os.path.join(scratch_dir, "scratch")
        if args.show:
            print(script(*args.show.split("/"), args.threads, args.seconds, scratch, args.collected, args.orders,
                         args.rounds, args.bound))
            return 0
        print("processors: %s" % ",".join(map(str, sorted(os.sched_getaffinity(0)))), flush=True)
        cases = [(build if uses_library(work) else None, work, finalizer, threshold)
                 for work, finalizer, threshold in itertools.product(args.work, args.finalizer, args.threshold)
                 for build in (args.build if uses_library(work) else args.build[:1])]
        texts = {case: script(*case[1:], args.threads, args.seconds, scratch, args.collected, args.orders, args.rounds,
                              args.bound) for case in cases}
        counts = {case: {} for case in cases}
        examples = dict.fromkeys(cases, "")
        spent = dict.fromkeys(cases, 0.0)
        backs = {case: [] for case in cases}
        for _ in range(args.runs):
            for case in cases:
                began = time.monotonic()
                outcome, err, back = run(texts[case], case[0], args.bound, args.memory * 1e9)
                spent[case] += time.monotonic() - began
                counts[case][outcome] = counts[case].get(outcome, 0) + 1
                if back is not None:
                    backs[case].append(back)
                if outcome != "clean" and not examples[case]:
                    examples[case] = err
        bad = 0
        for case in cases:
            build = os.path.basename(os.path.normpath(case[0])).replace("dev-", "", 1) if case[0] else "-"
            bad += args.runs - counts[case].get("clean", 0)
            outcomes = ", ".join("%s %d" % kv for kv in sorted(counts[case].items()))
            slowest = ""
            if len(backs[case]) > 1:
                tenths = statistics.quantiles(backs[case], n=10)
                slowest = "back in %.1f s, 90%% in %.1f s, slowest %.1f s; " % (
                    statistics.median(backs[case]), tenths[-1], max(backs[case]))
            print("%-16s %-11s %-6s %-9s %s  (%s%.0f s)" % (build[:16], *case[1:], outcomes, slowest, spent[case]),
                  flush=True)
            if examples[case].strip():
                print("    " + examples[case].strip().replace("\n", "\n    "))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
