#!/usr/bin/env python3
"""The cost of the cheapest calls through the Python boundary: nanoseconds
per call of check_bic and check_iban on plain str arguments, and of a few
methods, a special method and a property of the payment classes, where the
call itself (binding and checking the arguments, the entry, the release
of the arguments) is most of the work.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_calls.py
    .venv/bin/python bench/bench_calls.py --against /path/to/other/build ...

With --against, each build (the one this interpreter imports first, then
each named folder, put first on PYTHONPATH) runs in a process of its own,
in turns, several rounds, so that both see the same machine; the figures
are the median of the rounds' best runs. A build folder is one holding a
`kestrum` package (build/pip, build/dev-NAME, or a release's build tree).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

# label -> (the statement timed, made by the set-up below)
CALLS = {
    "check_bic": "check_bic('COBADEFFXXX')",
    "check_iban": "check_iban('DE89370400440532013000')",
    "check_bic(country=)": "check_bic('COBADEFFXXX', 'DE')",
    "account.set_ultimate_name": "account.set_ultimate_name('x')",
    "len(transaction)": "len(transaction)",
    "amount + amount": "amount + amount",
    "transaction.iban": "transaction.iban",
}

SET_UP = """
from kestrum.iban import check_bic, check_iban
from kestrum import sepa
account = sepa.Account("DE89370400440532013000", "Max Mustermann")
transfer = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
transaction = transfer.add_transaction(account, 1.5, "Invoice")
amount = sepa.Amount("1.50")
"""


def measure(repeat, number):
    import timeit
    sys.modules["kontocheck"] = None  # the library's own rules only
    import kestrum
    out = {}
    for label, statement in CALLS.items():
        timer = timeit.Timer(statement, SET_UP)
        out[label] = min(timer.repeat(repeat, number)) / number * 1e9
    return {"where": os.path.dirname(os.path.dirname(kestrum.__file__)), "ns": out}


def run_in(build, repeat, number):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (build, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, __file__, "--child", str(repeat), str(number)], env=env,
                         capture_output=True, text=True, check=True, cwd=os.path.dirname(os.path.abspath(__file__)))
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--against", nargs="*", default=[], help="other build folders to run in turns")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--number", type=int, default=200000)
    ap.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(*args.child)))
        return
    builds = [None] + [os.path.abspath(b) for b in args.against]
    rounds = {b: [] for b in builds}
    for _ in range(args.rounds):
        for b in builds:
            rounds[b].append(run_in(b, args.repeat, args.number))
    for b in builds:
        where = rounds[b][0]["where"]
        figures = ", ".join("%s %.1f ns" % (label, statistics.median(r["ns"][label] for r in rounds[b]))
                            for label in CALLS)
        print("%s: %s" % (where, figures))


if __name__ == "__main__":
    main()
