#!/usr/bin/env python3
"""camt reading from Python: a camt.053 of 10,000 entries and a camt.054 of
100 batch entries with 100 details each, read with every property of every
record touched (detail records of batches included). Prints entries per
second and peak memory, beside libxml2's bare parse of the same bytes
(lxml.etree.fromstring), and their ratio.

Data: bench/data/camt053_10000.xml from
bench/workloads/gen_statements.py (written there by bench/run.sh); the camt.054
is written here into bench/data/camt054_batches.xml.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_camt.py
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, 'data')

PROPERTIES = ('bank_reference', 'iban', 'bic', 'name', 'country', 'address', 'ultimate_name',
              'originator_id', 'amount', 'purpose', 'date', 'valuta', 'msgid', 'kref', 'eref',
              'mref', 'purpose_code', 'cheque', 'info', 'classification', 'return_info',
              'status', 'reversal', 'batch', 'camt_reference')


def write_camt054(path, batches=100, per_batch=100):
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n'
           '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.054.001.02">'
           '<BkToCstmrDbtCdtNtfctn><GrpHdr><MsgId>BENCH-C54</MsgId>'
           '<CreDtTm>2025-01-02T06:00:00</CreDtTm></GrpHdr><Ntfctn><Id>N1</Id>'
           '<Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>']
    for b in range(batches):
        total = per_batch * 10 + b
        out.append('<Ntry><Amt Ccy="EUR">%d.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><Sts>BOOK</Sts>'
                   '<BookgDt><Dt>2025-01-02</Dt></BookgDt><ValDt><Dt>2025-01-02</Dt></ValDt>'
                   '<AcctSvcrRef>B%05d</AcctSvcrRef><BkTxCd><Prtry><Cd>NMSC+191+9310</Cd>'
                   '<Issr>DK</Issr></Prtry></BkTxCd><NtryDtls><Btch><MsgId>PAIN-%05d</MsgId>'
                   '<PmtInfId>PMT-%05d</PmtInfId><NbOfTxs>%d</NbOfTxs></Btch>' % (total, b, b, b, per_batch))
        for d in range(per_batch):
            out.append('<TxDtls><Refs><EndToEndId>E2E-%05d-%03d</EndToEndId></Refs>'
                       '<AmtDtls><TxAmt><Amt Ccy="EUR">10.%02d</Amt></TxAmt></AmtDtls>'
                       '<BkTxCd><Prtry><Cd>NMSC+116+9310</Cd><Issr>DK</Issr></Prtry></BkTxCd>'
                       '<RltdPties><Cdtr><Nm>Lieferant %d</Nm><PstlAdr><Ctry>DE</Ctry>'
                       '<AdrLine>Hauptstr. %d</AdrLine></PstlAdr></Cdtr><CdtrAcct><Id>'
                       '<IBAN>DE02120300000000202051</IBAN></Id></CdtrAcct></RltdPties>'
                       '<RltdAgts><CdtrAgt><FinInstnId><BIC>BYLADEM1001</BIC></FinInstnId>'
                       '</CdtrAgt></RltdAgts><RmtInf><Ustrd>Rechnung %d</Ustrd></RmtInf>'
                       '</TxDtls>' % (b, d, d % 100, d, d, d))
        out.append('</NtryDtls></Ntry>')
    out.append('</Ntfctn></BkToCstmrDbtCdtNtfctn></Document>\n')
    with open(path, 'w') as f:
        f.write(''.join(out))


def touch(record):
    for name in PROPERTIES:
        getattr(record, name)


def read_all(data):
    from kestrum.sepa import CAMTDocument
    records = 0
    for record in CAMTDocument(data):
        touch(record)
        records += 1
        for detail in record:
            touch(detail)
            records += 1
    return records


def lxml_parse(data):
    from lxml import etree
    etree.fromstring(data)
    return 0


def child(path, what, repeat):
    """Runs one measurement in a fresh process: best time, records, peak
    resident memory above the state before the call (bytes)."""
    import resource
    with open(path, 'rb') as f:
        data = f.read()
    fn = read_all if what == 'kestrum' else lxml_parse
    import kestrum.sepa  # noqa: F401  (module set-up is not part of the read)
    from lxml import etree  # noqa: F401
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, records = float('inf'), 0
    for _ in range(repeat):
        start = time.perf_counter()
        records = fn(data)
        best = min(best, time.perf_counter() - start)
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
    print(json.dumps({'seconds': best, 'records': records, 'peak': peak, 'size': len(data)}))


def run(path, what, repeat):
    out = subprocess.run([sys.executable, __file__, '--child', path, what, '--repeat', str(repeat)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--repeat', type=int, default=5)
    parser.add_argument('--child', nargs=2)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.repeat)
        return
    c53 = os.path.join(DATA, 'camt053_10000.xml')
    if not os.path.exists(c53):
        raise SystemExit('missing %s: run bench/workloads/gen_statements.py' % c53)
    c54 = os.path.join(DATA, 'camt054_batches.xml')
    if not os.path.exists(c54):
        write_camt054(c54)
    for label, path, entries in (('camt.053, 10,000 entries', c53, 10000),
                                 ('camt.054, 100 batches x 100 details', c54, 100)):
        ours, bare = run(path, 'kestrum', args.repeat), run(path, 'lxml', args.repeat)
        size = ours['size']
        print('%s (%.1f MB)' % (label, size / 1e6))
        print('  kestrum read, all properties: %7.1f ms  %9.0f entries/s  %9.0f records/s  peak %6.1f MB (%.1fx size)'
              % (ours['seconds'] * 1e3, entries / ours['seconds'], ours['records'] / ours['seconds'],
                 ours['peak'] / 1e6, ours['peak'] / size))
        print('  libxml2 bare parse (lxml):    %7.1f ms  peak %6.1f MB' % (bare['seconds'] * 1e3, bare['peak'] / 1e6))
        print('  ratio read / bare parse:      %7.2f' % (ours['seconds'] / bare['seconds']))


if __name__ == '__main__':
    main()
