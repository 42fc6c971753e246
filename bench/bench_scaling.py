#!/usr/bin/env python3
"""Cost per record as files grow: CPU time per item at 1k, 10k and 100k
records for the four bulk formats, measured end to end as a caller works:

  pain.001  accounts built in the loop, add_transaction, render, free
  pain.008  the same, each debtor with a mandate of its own
  camt.053  CAMTDocument(bytes), every entry and detail iterated with every
            property read, free
  MT940     parse_mt940(bytes), every booking's fields read, free

Every size runs in --processes fresh interpreters, each handling a small
document first (imports and first-use caches) and then the measured one
(--repeat times). The figure is the best measured document of the
processes: it pays for its own heap, as a first large file does. With
--repeat 2 or more, "later" gives the best of the documents after the first
in one process (a service handling one file after another). Those depend on
what malloc kept of the previous document and gave back to the system,
which varies with the heap's layout from build to build; and a small
document's records stay in the processor's caches, which 100k records
cannot. Process CPU time, so page faults
count. The last column of each block is the 100k figure over the 1k one: a
flat cost per record keeps it near 1.

The workloads are generated here, deterministically, into
bench/data/scaling/ on first use (the 100k camt.053 is about 90 MB).

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_scaling.py
    ... --sizes 1000 10000 --formats camt.053 --processes 3
"""
import argparse
import datetime as dt
import json
import os
import random
import subprocess
import sys
import time
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, 'data', 'scaling')
FORMATS = ('pain.001', 'pain.008', 'camt.053', 'MT940')
SIZES = (1_000, 10_000, 100_000)

# --- workloads ------------------------------------------------------------------

FIRST = ('Anna', 'Ben', 'Clara', 'David', 'Eva', 'Felix', 'Greta', 'Hannes', 'Ida', 'Jonas', 'Karla', 'Lukas')
LAST = ('Mueller', 'Schmidt', 'Schneider', 'Fischer', 'Weber', 'Meyer', 'Wagner', 'Becker', 'Hoffmann', 'Koch')
FIRMS = ('Handels GmbH', 'Logistik AG', 'Bau KG', 'Software GmbH', 'Moebel e.K.', 'Druckerei GmbH & Co. KG')
BICS = ('COBADEFFXXX', 'DEUTDEFFXXX', 'BYLADEM1001', 'GENODEF1M04', 'SSKMDEMMXXX', 'HYVEDEMMXXX')
OWN_IBAN, OWN_BIC, OWN_NAME = 'DE89370400440532013000', 'COBADEFFXXX', 'Beispiel Handels GmbH'
# (GVC, booking text, credit, DK proprietary code, MT940 type)
KINDS = (('166', 'GUTSCHRIFT', True, 'NTRF+166+9310', 'TRF'),
         ('116', 'EINZELUEBERWEISUNG', False, 'NTRF+116+9310', 'TRF'),
         ('105', 'FOLGELASTSCHRIFT', False, 'NDDT+105+9920', 'DDT'))


def german_iban(r):
    bban = '%08d%010d' % (r.randint(10000000, 89999999), r.randint(0, 9999999999))
    check = 98 - int(bban + '131400') % 97
    return 'DE%02d%s' % (check, bban)


def party(r):
    if r.random() < 0.3:
        return '%s %s' % (r.choice(LAST), r.choice(FIRMS))
    return '%s %s' % (r.choice(FIRST), r.choice(LAST))


def rows(n, seed=4711):
    r = random.Random(seed)
    for i in range(n):
        yield {'name': party(r), 'iban': german_iban(r), 'bic': r.choice(BICS),
               'cents': r.randint(100, 2_500_000), 'eref': 'E2E-%08d-%04d' % (i + 1, r.randint(0, 9999)),
               'purpose': 'Rechnung %06d vom %02d.%02d.2025 Kunde %05d' % (
                   r.randint(1, 999999), r.randint(1, 28), r.randint(1, 12), r.randint(1, 99999)),
               'mref': 'MNDT-%09d' % (i + 1), 'signed': '20%02d-%02d-%02d' % (r.randint(15, 24), r.randint(1, 12),
                                                                               r.randint(1, 28))}


def bookings(n, seed=4712):
    """Statements of 100 bookings each, one day apart."""
    r = random.Random(seed)
    day = dt.date(2025, 1, 2)
    for i, row in enumerate(rows(n, seed)):
        if i and i % 100 == 0:
            day += dt.timedelta(days=1)
        row['kind'] = r.choice(KINDS)
        row['date'] = day
        row['ref'] = '%016d' % (7_000_000_000_000_000 + i)
        yield row


def write_payments(path, n):
    with open(path, 'w') as f:
        json.dump(list(rows(n)), f)


def amount(cents):
    return '%d.%02d' % (cents // 100, cents % 100)


def write_camt053(path, n):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02">'
           '<BkToCstmrStmt><GrpHdr><MsgId>SCALING-%d</MsgId><CreDtTm>2025-06-01T06:00:00</CreDtTm></GrpHdr>' % n]
    stmt = 0
    for i, b in enumerate(bookings(n)):
        if i % 100 == 0:
            if i:
                out.append('</Stmt>')
            stmt += 1
            d = b['date'].isoformat()
            out.append('<Stmt><Id>STMT-%05d</Id><ElctrncSeqNb>%d</ElctrncSeqNb><CreDtTm>%sT23:00:00</CreDtTm>'
                       '<FrToDt><FrDtTm>%sT00:00:00</FrDtTm><ToDtTm>%sT23:59:59</ToDtTm></FrToDt>'
                       '<Acct><Id><IBAN>%s</IBAN></Id><Ccy>EUR</Ccy><Ownr><Nm>%s</Nm></Ownr>'
                       '<Svcr><FinInstnId><BIC>%s</BIC></FinInstnId></Svcr></Acct>'
                       '<Bal><Tp><CdOrPrtry><Cd>PRCD</Cd></CdOrPrtry></Tp><Amt Ccy="EUR">1000.00</Amt>'
                       '<CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>%s</Dt></Dt></Bal>'
                       '<Bal><Tp><CdOrPrtry><Cd>CLBD</Cd></CdOrPrtry></Tp><Amt Ccy="EUR">1000.00</Amt>'
                       '<CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>%s</Dt></Dt></Bal>'
                       % (stmt, stmt, d, d, d, OWN_IBAN, OWN_NAME, OWN_BIC, d, d))
        gvc, text, credit, prtry, _ = b['kind']
        d, value = b['date'].isoformat(), amount(b['cents'])
        remote = '<Nm>%s</Nm></%%s><%%sAcct><Id><IBAN>%s</IBAN></Id></%%sAcct>' % (escape(b['name']), b['iban'])
        own = '<Nm>%s</Nm></%%s><%%sAcct><Id><IBAN>%s</IBAN></Id></%%sAcct>' % (OWN_NAME, OWN_IBAN)
        debtor, creditor = (remote, own) if credit else (own, remote)
        out.append(
            '<Ntry><Amt Ccy="EUR">%s</Amt><CdtDbtInd>%s</CdtDbtInd><Sts>BOOK</Sts><BookgDt><Dt>%s</Dt></BookgDt>'
            '<ValDt><Dt>%s</Dt></ValDt><AcctSvcrRef>%s</AcctSvcrRef><BkTxCd><Prtry><Cd>%s</Cd><Issr>DK</Issr>'
            '</Prtry></BkTxCd><NtryDtls><TxDtls><Refs><AcctSvcrRef>%s</AcctSvcrRef><EndToEndId>%s</EndToEndId>%s'
            '</Refs><AmtDtls><TxAmt><Amt Ccy="EUR">%s</Amt></TxAmt></AmtDtls><RltdPties><Dbtr>%s<Cdtr>%s'
            '</RltdPties><RltdAgts><%sAgt><FinInstnId><BIC>%s</BIC></FinInstnId></%sAgt></RltdAgts>'
            '<RmtInf><Ustrd>%s</Ustrd></RmtInf></TxDtls></NtryDtls><AddtlNtryInf>%s</AddtlNtryInf></Ntry>'
            % (value, 'CRDT' if credit else 'DBIT', d, d, b['ref'], prtry, b['ref'], b['eref'],
               '<MndtId>%s</MndtId>' % b['mref'] if gvc == '105' else '', value,
               debtor % ('Dbtr', 'Dbtr', 'Dbtr'), creditor % ('Cdtr', 'Cdtr', 'Cdtr'),
               'Dbtr' if credit else 'Cdtr', b['bic'], 'Dbtr' if credit else 'Cdtr', b['purpose'], text))
    out.append('</Stmt></BkToCstmrStmt></Document>\n')
    with open(path, 'w') as f:
        f.write(''.join(out))


def wrap65(s):
    lines = []
    while len(s) > 65:
        cut = 65
        while s[cut] in ':-' or '?' in s[cut - 2:cut]:
            cut -= 1
        lines.append(s[:cut])
        s = s[cut:]
    return lines + [s]


def write_mt940(path, n):
    out = []
    for i, b in enumerate(bookings(n)):
        day = b['date'].strftime('%y%m%d')
        if i % 100 == 0:
            if i:
                out += [':62F:C%sEUR1000,00' % last_day, '-']
            out += [':20:STARTUMSE', ':25:%s/%s' % (OWN_IBAN[4:12], OWN_IBAN[12:]),
                    ':28C:%05d/001' % (i // 100 + 1), ':60F:C%sEUR1000,00' % day]
        last_day = day
        gvc, text, credit, _, mttype = b['kind']
        out.append(':61:%s%s%s%sN%s%s//%s' % (day, day[2:], 'C' if credit else 'D', amount(b['cents']).replace('.', ','),
                                              mttype, b['eref'][:16], b['ref']))
        sepa = [seg[j:j + 27] for seg in ('EREF+' + b['eref'], 'SVWZ+' + b['purpose']) for j in range(0, len(seg), 27)]
        subfields = ''.join('?%d%s' % (20 + k, part) for k, part in enumerate(sepa))
        lines = wrap65('%s?00%s?100001%s?30%s?31%s?32%s' % (gvc, text, subfields, b['bic'], b['iban'], b['name'][:27]))
        out.append(':86:' + lines[0])
        out += lines[1:]
    out += [':62F:C%sEUR1000,00' % last_day, '-']
    with open(path, 'w', newline='') as f:
        f.write('\r\n'.join(out) + '\r\n')


WRITERS = {'payments': (write_payments, 'json'), 'camt.053': (write_camt053, 'xml'), 'MT940': (write_mt940, 'sta')}


def workload(fmt, n):
    kind = 'payments' if fmt.startswith('pain') else fmt
    write, ext = WRITERS[kind]
    path = os.path.join(DATA, '%s_%d.%s' % (kind, n, ext))
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        write(path + '.tmp', n)
        os.replace(path + '.tmp', path)
    return path

# --- one measurement (child process) ---------------------------------------------

CAMT_PROPERTIES = ('bank_reference', 'iban', 'bic', 'name', 'country', 'address', 'ultimate_name',
                   'originator_id', 'amount', 'purpose', 'date', 'valuta', 'msgid', 'kref', 'eref',
                   'mref', 'purpose_code', 'cheque', 'info', 'classification', 'return_info',
                   'status', 'reversal', 'batch', 'camt_reference')
MT940_KEYS = ('date', 'valuta', 'amount', 'name', 'iban', 'purpose', 'sepa', 'bank_reference')


def run_payments(fmt, path):
    from kestrum.sepa import Account, SEPACreditTransfer, SEPADirectDebit
    lines = json.loads(contents(path))
    due = dt.date(2026, 1, 15)

    def once():
        if fmt == 'pain.001':
            doc = SEPACreditTransfer(Account((OWN_IBAN, OWN_BIC), OWN_NAME))
        else:
            own = Account((OWN_IBAN, OWN_BIC), OWN_NAME)
            own.set_creditor_id('DE98ZZZ09999999999')
            doc = SEPADirectDebit(own)
        for r in lines:
            account = Account((r['iban'], r['bic']), r['name'])
            if fmt == 'pain.008':
                account.set_mandate(r['mref'], r['signed'], recurrent=True)
            doc.add_transaction(account, r['cents'] / 100.0, r['purpose'], eref=r['eref'], due_date=due)
        return len(doc.render())
    return once


def contents(path):
    with open(path, 'rb') as f:
        return f.read()


def run_camt(path):
    from kestrum.sepa import CAMTDocument
    data = contents(path)

    def once():
        records = 0
        for entry in CAMTDocument(data):
            for name in CAMT_PROPERTIES:
                getattr(entry, name)
            for detail in entry:
                for name in CAMT_PROPERTIES:
                    getattr(detail, name)
            records += 1
        return records
    return once


def run_mt940(path):
    from kestrum.swift import parse_mt940
    data = contents(path)

    def once():
        records = 0
        for statement in parse_mt940(data):
            for booking in statement['transactions']:
                for key in MT940_KEYS:
                    booking[key]
                records += 1
        return records
    return once


WARM_UP = 100  # records of the document handled once before the clock runs


def child(fmt, path, repeat):
    sys.modules['kontocheck'] = None  # the bank-data library's own work is not ours
    run = run_payments if fmt.startswith('pain') else run_camt if fmt == 'camt.053' else run_mt940
    args = (fmt,) if fmt.startswith('pain') else ()
    # Imports, first-use caches and the code itself are loaded by a small
    # document first: the first timed document then pays for its own heap only.
    run(*args, workload(fmt, WARM_UP))()
    once = run(*args, path)
    seconds = []
    for _ in range(repeat):
        start = time.process_time()
        once()  # everything it made is freed before the clock stops
        seconds.append(time.process_time() - start)
    print(json.dumps({'seconds': seconds}))


def measure(fmt, n, processes, repeat):
    """Best first and best later document, per item."""
    path = workload(fmt, n)
    workload(fmt, WARM_UP)
    first, later = [], []
    for _ in range(processes):
        out = subprocess.run([sys.executable, __file__, '--child', fmt, path, '--repeat', str(repeat)],
                             check=True, capture_output=True, text=True).stdout
        seconds = json.loads(out.strip().splitlines()[-1])['seconds']
        first.append(seconds[0])
        later += seconds[1:]
    return min(first) / n, (min(later) / n if later else float('nan'))


def label(n):
    return '%dk' % (n // 1000) if n % 1000 == 0 else str(n)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--sizes', type=int, nargs='+', default=list(SIZES))
    ap.add_argument('--formats', nargs='+', choices=FORMATS, default=list(FORMATS))
    ap.add_argument('--processes', type=int, default=5, help='fresh interpreters per size')
    ap.add_argument('--repeat', type=int, default=1, help='documents per interpreter (more: later documents too)')
    ap.add_argument('--child', nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child[0], a.child[1], a.repeat)
        return
    sizes = sorted(a.sizes)
    ratio = '%s/%s' % (label(sizes[-1]), label(sizes[0])) if len(sizes) > 1 else ''
    columns = ''.join('%9s' % label(n) for n in sizes) + '%9s' % ratio
    later = a.repeat > 1
    print('CPU time per item in microseconds, best of %d processes%s' % (
        a.processes, ' x %d documents' % a.repeat if later else ''))
    if later:
        print('%-9s %s | %s' % ('', 'first document'.ljust(len(columns)), 'later documents'))
    print('%-9s %s' % ('format', ' | '.join([columns] * (2 if later else 1))))
    for fmt in a.formats:
        figures = [measure(fmt, n, a.processes, a.repeat) for n in sizes]
        cells = []
        for k in (0, 1) if later else (0,):
            per_item = [f[k] for f in figures]
            flat = '%9.2f' % (per_item[-1] / per_item[0]) if len(sizes) > 1 else ''
            cells.append(''.join('%9.2f' % (t * 1e6) for t in per_item) + flat)
        print('%-9s %s' % (fmt, ' | '.join(cells)), flush=True)


if __name__ == '__main__':
    main()
