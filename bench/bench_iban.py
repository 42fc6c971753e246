#!/usr/bin/env python3
"""IBAN and BIC checks called from Python: calls per second of kestrum.iban
next to python-stdnum and schwifty, on the same lists in the same run.

Data: bench/data/ibans.tsv and bics.tsv from
bench/workloads/gen_iban_bic.py (written there by bench/run.sh).
The peers live in their own virtual environment (never the project's):
    python3 -m venv bench/peers
    bench/peers/bin/pip install python-stdnum schwifty
A peer that is not installed there is skipped.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_iban.py
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, limit):
    rows = []
    with open(os.path.join(HERE, 'data', name)) as f:
        for line in f:
            value, expected, _ = line.rstrip('\n').split('\t')
            rows.append((value, expected == '1'))
    return rows[:limit]


def checkers(subject):
    """(IBAN check, BIC check) of a subject, each returning a truth value."""
    if subject.startswith('kestrum'):
        if subject == 'kestrum':
            sys.modules['kontocheck'] = None  # the library's own rules only
        import kestrum.iban as m
        return m.check_iban, m.check_bic

    def catching(validate):
        def check(value):
            try:
                validate(value)
                return True
            except Exception:
                return False
        return check
    if subject == 'stdnum':
        from stdnum import bic, iban
        return catching(iban.validate), catching(bic.validate)
    if subject == 'schwifty':
        from schwifty import BIC, IBAN
        return catching(IBAN), catching(BIC)
    raise SystemExit('unknown subject %s' % subject)


def measure(check, values, repeat):
    best = float('inf')
    for _ in range(repeat):
        t = time.perf_counter()
        for v in values:
            check(v)
        best = min(best, time.perf_counter() - t)
    return len(values) / best


def run_subject(subject, limit, repeat):
    check_iban, check_bic = checkers(subject)
    out = {}
    for kind, check, rows in (('iban', check_iban, load('ibans.tsv', limit)),
                              ('bic', check_bic, load('bics.tsv', limit))):
        values = [v for v, _ in rows]
        agree = sum(bool(check(v)) == e for v, e in rows)
        out[kind] = {'rate': measure(check, values, repeat), 'agree': agree, 'n': len(rows)}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--limit', type=int, default=100_000, help='values per list')
    ap.add_argument('--repeat', type=int, default=3, help='best of this many passes')
    ap.add_argument('--peers-python', default=os.path.join(HERE, 'peers', 'bin', 'python'))
    ap.add_argument('--subject', help=argparse.SUPPRESS)  # child mode
    a = ap.parse_args()
    if a.subject:
        print(json.dumps(run_subject(a.subject, a.limit, a.repeat)))
        return
    if not os.path.exists(os.path.join(HERE, 'data', 'ibans.tsv')):
        raise SystemExit('no data: run bench/workloads/gen_iban_bic.py')

    # Each subject in a fresh process: kestrum.iban sets up once per process,
    # with or without its bank-data library.
    subjects = [('kestrum', sys.executable), ('kestrum+kontocheck', sys.executable),
                ('stdnum', a.peers_python), ('schwifty', a.peers_python)]
    print('%-20s %6s %14s %10s' % ('subject', 'check', 'calls/s', 'agree'))
    for subject, python in subjects:
        if not os.path.exists(python):
            print('%-20s skipped: %s not found' % (subject, python))
            continue
        proc = subprocess.run([python, __file__, '--subject', subject, '--limit', str(a.limit),
                               '--repeat', str(a.repeat)], capture_output=True, text=True)
        if proc.returncode != 0:
            print('%-20s skipped: %s' % (subject, proc.stderr.strip().splitlines()[-1:]))
            continue
        for kind, r in json.loads(proc.stdout.splitlines()[-1]).items():
            print('%-20s %6s %14s %5d/%d' % (subject, kind, format(int(r['rate']), ','), r['agree'], r['n']))


if __name__ == '__main__':
    main()
