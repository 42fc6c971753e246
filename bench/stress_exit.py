#!/usr/bin/env python3
"""The end of a program whose daemon threads are inside the library while it
exits, with cyclic garbage whose finalizers give the GIL up (as closing a
file or a socket does). Each run is a fresh interpreter: daemon threads loop
over one kind of library work, leave a reference cycle with a finalizer at
every step, and the script ends normally. Counted per case: runs that died
of a signal (a crash), runs that did not end within the exit bound of the
library (10 s) plus the time the script itself runs (stalled while it ran,
or at exit: after its last line), and clean runs.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/stress_exit.py --runs 40
    .venv/bin/python bench/stress_exit.py --runs 20 --work camt mt940 --finalizer sleep --threshold 1

A case is work x finalizer x collector threshold; the cases take turns run by
run, so that a change in the machine's load falls on all of them alike.
`--show CASE` prints the script of one case, to run it alone. The camt work
read by lxml (`camt-lxml`, which gives the GIL up while it parses) and by
the standard library's ElementTree in its Python form (`camt-python`) makes
the same garbage without the library: the yardsticks of its stalls;
`camt-nowait` is the library's with its waits for other threads'
collections turned off.
"""
import argparse
import itertools
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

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
""" % (imports, copies, entries, read_entry or "pass")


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
    "camt": camt(),
    "camt-repr": camt("repr(entry)"),
    "camt-large": camt(copies=400),
    "camt-lxml": camt(reader="lxml"),
    "camt-nowait": camt(reader="kestrum-nowait"),
    "camt-python": camt(reader="python"),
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

FINALIZER = {
    "sleep": "time.sleep(0)",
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

for _ in range(%(threads)d):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(%(seconds)s)
os.write(2, b"ending\\n")
"""

EXIT_BOUND = 10.0


def script(work, finalizer, threshold, threads, seconds, scratch):
    paths = {"camt": os.path.join(DATA, "sepa", "camt", "camt053.001.02.xml"),
             "sta": os.path.join(DATA, "swift", "envelope_crlf.sta")}
    set_threshold = "" if threshold == "default" else "gc.set_threshold(%s)" % threshold
    garbage = "pass" if FINALIZER[finalizer] is None else "Cycle()"
    return SCRIPT % {"work": WORK[work] % paths, "finalizer": FINALIZER[finalizer] or "pass", "garbage": garbage,
                     "threshold": set_threshold, "threads": threads, "seconds": seconds, "scratch": scratch}


def run(text, limit):
    proc = subprocess.Popen([sys.executable, "-c", text], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        return ("stalled at exit" if b"ending\n" in err else "stalled while running"), ""
    if proc.returncode < 0:
        return "crashed (%s)" % signal.Signals(-proc.returncode).name, err.decode(errors="replace")[-400:]
    if proc.returncode == 0 and b"Traceback" in err:
        # A worker that raised stopped working: its run measured nothing.
        return "failed (a thread raised)", err.decode(errors="replace")[-400:]
    return ("clean" if proc.returncode == 0 else "failed (%d)" % proc.returncode), err.decode(errors="replace")[-400:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--work", nargs="+", choices=sorted(WORK), default=sorted(WORK))
    ap.add_argument("--finalizer", nargs="+", choices=sorted(FINALIZER), default=sorted(FINALIZER))
    ap.add_argument("--threshold", nargs="+", default=["1", "25,10,10", "default"])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=0.3, help="how long the script runs before it ends")
    ap.add_argument("--show", metavar="WORK/FINALIZER/THRESHOLD", help="print the script of one case")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as scratch_dir:
        scratch = os.path.join(scratch_dir, "scratch")
        if args.show:
            print(script(*args.show.split("/"), args.threads, args.seconds, scratch))
            return 0
        limit = EXIT_BOUND + args.seconds + 5.0
        cases = list(itertools.product(args.work, args.finalizer, args.threshold))
        texts = {case: script(*case, args.threads, args.seconds, scratch) for case in cases}
        counts = {case: {} for case in cases}
        examples = dict.fromkeys(cases, "")
        spent = dict.fromkeys(cases, 0.0)
        for _ in range(args.runs):
            for case in cases:
                began = time.monotonic()
                outcome, err = run(texts[case], limit)
                spent[case] += time.monotonic() - began
                counts[case][outcome] = counts[case].get(outcome, 0) + 1
                if outcome != "clean" and not examples[case]:
                    examples[case] = err
        bad = 0
        for case in cases:
            bad += args.runs - counts[case].get("clean", 0)
            outcomes = ", ".join("%s %d" % kv for kv in sorted(counts[case].items()))
            print("%-11s %-6s %-9s %s  (%.0f s)" % (*case, outcomes, spent[case]), flush=True)
            if examples[case].strip():
                print("    " + examples[case].strip().replace("\n", "\n    "))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
