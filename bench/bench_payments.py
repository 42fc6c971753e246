#!/usr/bin/env python3
"""Payment files built from Python: a credit transfer and a direct debit of
N transactions (default 10,000). Prints transactions per second for
add_transaction and for render, both together, and the peak memory of
each run; runs at N/4, N/2 and N show whether memory grows linearly.

Data: bench/data/payments.json from bench/workloads/gen_payments.py
(written there on first use). Each run is a fresh interpreter; the
bank-data library is kept out so that only the library's own work counts.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_payments.py
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, 'data', 'payments.json')
GENERATOR = os.path.join(HERE, 'workloads', 'gen_payments.py')

RUN = r'''
import datetime, json, resource, sys, time
sys.modules['kontocheck'] = None
from kestrum.sepa import Account, SEPACreditTransfer, SEPADirectDebit

kind, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(path) as f:
    data = json.load(f)
rows = data['transactions'][:n]
ini = data['initiator']
local = Account((ini['iban'], ini['bic']), ini['name'])
if kind == 'pain.008':
    local.cid = ini['creditor_id']
accounts = []
for r in rows:
    try:
        a = Account((r['iban'], r['bic']), r['name'])
    except ValueError:  # a generated BIC our BIC rules refuse: IBAN alone
        a = Account(r['iban'], r['name'])
    if kind == 'pain.008':
        a.set_mandate(r['mandate_id'], r['mandate_date'], recurrent=True)
    accounts.append(a)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
due = data['execution_date'] if kind == 'pain.001' else data['collection_date']


def build():
    doc = SEPACreditTransfer(local) if kind == 'pain.001' else SEPADirectDebit(local)
    doc.scl_check = False
    t0 = time.perf_counter()
    for a, r in zip(accounts, rows):
        doc.add_transaction(a, r['amount_cents'] / 100.0, r['remittance'], eref=r['end_to_end_id'], due_date=due)
    t1 = time.perf_counter()
    xml = doc.render()
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, len(xml)


# The first document of a fresh process pays for growing the heap; a
# further one (a long-running service) does not.
add, render, size = build()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
warm_add, warm_render, _ = build()
print(json.dumps({'add': add, 'render': render, 'bytes': size, 'base_kb': base, 'peak_kb': peak,
                  'warm_add': warm_add, 'warm_render': warm_render}))
'''


def ensure_data(n):
    if os.path.exists(DATA):
        with open(DATA) as f:
            if json.load(f)['n_transactions'] >= n:
                return
    subprocess.run([sys.executable, GENERATOR, '--out', os.path.dirname(DATA), '-n', str(n)], check=True)


def run(kind, n):
    out = subprocess.run([sys.executable, '-c', RUN, kind, str(n), DATA], check=True, capture_output=True,
                         text=True, env=dict(os.environ)).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('-n', type=int, default=10_000)
    ap.add_argument('--repeat', type=int, default=3, help='best of this many runs')
    a = ap.parse_args()
    ensure_data(a.n)
    print('%-9s %7s %14s %14s %14s %10s %12s %16s' % ('file', 'n', 'add tx/s', 'render tx/s', 'both tx/s',
                                                      'MB out', 'peak MB +', 'both, next doc'))
    for kind in ('pain.001', 'pain.008'):
        for n in (a.n // 4, a.n // 2, a.n):
            best = min((run(kind, n) for _ in range(a.repeat)), key=lambda r: r['add'] + r['render'])
            print('%-9s %7i %14.0f %14.0f %14.0f %10.2f %12.1f %16.0f' % (
                kind, n, n / best['add'], n / best['render'], n / (best['add'] + best['render']),
                best['bytes'] / 1e6, (best['peak_kb'] - best['base_kb']) / 1024.0,
                n / (best['warm_add'] + best['warm_render'])))


if __name__ == '__main__':
    main()
