#!/usr/bin/env python3
"""The longest stretch of native work between two points where a fork may
go ahead of the thread, for every kind of native work the library does.

A fork waits for each thread inside the library's native work until it
reaches its next such point: where it enters or leaves native work, passes
a checkpoint, or begins or ends a wait in a system call or for another
thread (core/exit_gate.hpp). Each row runs one call (or a few) on the test
corpus or on a large generated input and prints the longest stretch the
calling thread ran between such points, in its own processor time, and the
two places ("file:line" under src/; "end" where the native work ended)
it ran between. A row whose stretch stays at "-" ran no native work at all
(it holds the interpreter throughout, as a fork's own thread does).

The bank data's turn (kontocheck, which a fork takes before it forks, so
that it waits for the call inside) is timed apart, in a fresh interpreter:
the longest single hold of every kind of call, the data load at first use
included, in the holder's processor time.

The inputs are generated here (bench_scaling's statements and payments, in
bench/data/scaling/); the large rows need a few GB of memory. Needs a
development build with the test-only modules:

    PYTHONPATH=build/dev-NAME taskset -c 2,3 .venv/bin/python bench/bench_stretches.py
    ... --only camt mt940 --markdown
"""
import argparse
import contextlib
import datetime as dt
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
TESTS = ROOT / 'tests' / 'python'
DATA = ROOT / 'tests' / 'data'
sys.path.insert(0, str(HERE))
sys.path.insert(1, str(TESTS))

import bench_scaling  # noqa: E402
from bench_ebics import use_testing_modules  # noqa: E402

MB = 1000 * 1000
OWN_IBAN, OWN_BIC, OWN_NAME = bench_scaling.OWN_IBAN, bench_scaling.OWN_BIC, bench_scaling.OWN_NAME
CID = 'DE98ZZZ09999999999'

ROWS = []


def row(work, what):
    """Registers make(): it returns (size, run) with the input made; run()
    is what is measured."""
    def register(make):
        ROWS.append((work, what, make))
        return make
    return register


def size_of(n):
    if isinstance(n, str):
        return n
    return '%.1f MB' % (n / MB) if n >= 100 * 1000 else '%d B' % n


def raises(run, *kinds):
    """run(), which must raise one of `kinds`."""
    def refused():
        try:
            run()
        except kinds:
            return
        raise AssertionError('accepted')
    return refused


# --- statements ---------------------------------------------------------------------

def scaling_file(fmt, n):
    return pathlib.Path(bench_scaling.workload(fmt, n)).read_bytes()


CAMT_ENTRIES = 16_000  # 14.4 MB


def camt_large():
    return scaling_file('camt.053', CAMT_ENTRIES)


def camt_reading(data, *more):
    from kestrum.sepa import CAMTDocument
    return lambda: CAMTDocument(data, *more)


def corpus_rows():
    for path in sorted((DATA / 'sepa' / 'camt').glob('*.xml')):
        row('camt', path.name)(lambda p=path: (p.stat().st_size, camt_reading(p.read_bytes())))
    for path in sorted((DATA / 'swift').iterdir()):
        if path.is_file():
            row('mt940', path.name)(lambda p=path: (p.stat().st_size, mt940_parsing(p.read_bytes())))


@row('camt', 'plain, 16,000 entries')
def _():
    data = camt_large()
    return len(data), camt_reading(data)


@row('camt', 'as text, declared ISO-8859-1')
def _():
    text = camt_large().decode().replace('encoding="UTF-8"', 'encoding="ISO-8859-1"', 1)
    return len(text), camt_reading(text)


@row('camt', 'DOCTYPE line')
def _():
    data = camt_large().replace(b'?>', b'?>\n<!DOCTYPE Document>', 1)
    return len(data), camt_reading(data)


@row('camt', 'DOCTYPE line, as text')
def _():
    text = camt_large().decode().replace('?>', '?>\n<!DOCTYPE Document>', 1)
    return len(text), camt_reading(text)


def nest(data, depth):
    """The last entry's info nested `depth` elements deep."""
    at = data.rindex(b'<AddtlNtryInf>')
    return data[:at] + b'<Nst>' * depth + b'x' + b'</Nst>' * depth + data[at:]


def long_text(data, size):
    at = data.index(b'<AddtlNtryInf>') + len(b'<AddtlNtryInf>')
    return data[:at] + b'y' * size + data[at:]


def changed_camt(what, change, refused=False):
    """A row reading the large camt as change(data) makes it; a refused one
    must raise XMLSyntaxError."""
    @row('camt', what)
    def _():
        from kestrum._xml import XMLSyntaxError
        data = change(camt_large())
        run = camt_reading(data)
        return len(data), raises(run, XMLSyntaxError) if refused else run


changed_camt('nesting of 250 at the end', lambda data: nest(data, 250))
changed_camt('nesting of 300 at the end (refused)', lambda data: nest(data, 300), refused=True)
changed_camt('a text of 9.5 MB', lambda data: long_text(data, 9_500_000))
changed_camt('a text of 11 MB', lambda data: long_text(data, 11 * MB))
changed_camt('a text of 60 MB', lambda data: long_text(data, 60 * MB))


@row('camt', 'a DOCTYPE of 10 MB of comments')
def _():
    data = camt_large().replace(b'?>', b'?>\n<!DOCTYPE Document [' + b'<!-- comment -->' * 625_000 + b']>', 1)
    return len(data), camt_reading(data)


@row('camt', 'blanks between entries')
def _():
    data = camt_large().replace(b'</Ntry><Ntry>', b'</Ntry>\n   <Ntry>')
    return len(data), camt_reading(data)


@row('camt', 'broken at the end (refused)')
def _():
    from kestrum._xml import XMLSyntaxError
    data = camt_large()
    data = data[:data.rindex(b'</Stmt>')] + b'</Broken>' + data[data.rindex(b'</Stmt>'):]
    return len(data), raises(camt_reading(data), XMLSyntaxError)


@row('camt', 'entity declared at the end of a DOCTYPE (refused)')
def _():
    data = camt_large().replace(b'?>', b'?>\n<!DOCTYPE Document [<!ELEMENT a ANY>' + b'<!-- c -->' * 100_000
                                + b'<!ENTITY e "x">]>', 1)
    return len(data), raises(camt_reading(data), ValueError)


@row('camt', 'camt.053 with 4 camt.054 of 3,000 entries')
def _():
    data = camt_large()
    head, tail = data.split(b'<BkToCstmrStmt>', 1)
    c54 = scaling_file('camt.053', 3000)
    c54 = c54.replace(b'camt.053.001.02', b'camt.054.001.02').replace(b'BkToCstmrStmt', b'BkToCstmrDbtCdtNtfctn')
    c54 = c54.replace(b'<Stmt>', b'<Ntfctn>').replace(b'</Stmt>', b'</Ntfctn>')
    notes = [c54.replace(b'SCALING-3000', b'C54-%d' % i) for i in range(4)]
    return len(data) + 4 * len(c54), camt_reading(data, notes)


def mt940_parsing(data):
    from kestrum.swift import parse_mt940
    return lambda: parse_mt940(data)


@row('mt940', '16,000 bookings, bytes')
def _():
    data = scaling_file('MT940', CAMT_ENTRIES)
    return len(data), mt940_parsing(data)


@row('mt940', '100,000 bookings, text')
def _():
    data = scaling_file('MT940', 100_000).decode('latin-1')
    return len(data), mt940_parsing(data)


@row('mt940', 'a field of 2 MB')
def _():
    data = (DATA / 'swift' / 'envelope_crlf.sta').read_bytes()
    at = data.index(b':86:') + 4
    data = data[:at] + (b'x' * 60 + b'\r\n') * 33_000 + data[at:]
    return len(data), mt940_parsing(data)


# --- payments -----------------------------------------------------------------------

def payment_lines(n):
    return json.loads(scaling_file('payments', n))


def own_account(creditor=False):
    from kestrum.sepa import Account
    own = Account((OWN_IBAN, OWN_BIC), OWN_NAME)
    if creditor:
        own.set_creditor_id(CID)
    return own


def payment_document(kind, lines):
    from kestrum.sepa import Account, SEPACreditTransfer, SEPADirectDebit
    doc = SEPACreditTransfer(own_account()) if kind == 'pain.001' else SEPADirectDebit(own_account(True))
    due = dt.date(2030, 1, 15)
    for r in lines:
        account = Account((r['iban'], r['bic']), r['name'])
        if kind == 'pain.008':
            account.set_mandate(r['mref'], r['signed'], recurrent=True)
        doc.add_transaction(account, r['cents'] / 100.0, r['purpose'], eref=r['eref'], due_date=due)
    return doc


for _kind in ('pain.001', 'pain.008'):
    @row('render', '%s, 100,000 lines' % _kind)
    def _(kind=_kind):
        doc = payment_document(kind, payment_lines(100_000))
        return '100,000 lines', doc.render


# --- DATEV --------------------------------------------------------------------------

def kne(bookings):
    import kestrum.datev as datev
    k = datev.DatevKNE(1234567, 'Adviser', 12345)
    for n in range(bookings):
        k.add(amount=9.5 + n % 1000, debitaccount=1200 + n % 50, creditaccount=8400, date='2018-03-05',
              voucherfield1='R%d' % n, postingtext='Rechnung %d Kunde %d' % (n, n % 977))
    return k


@contextlib.contextmanager
def folder():
    path = tempfile.mkdtemp(prefix='stretches-')
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


DATEV_ROWS = 300_000


def datev_save(target):
    """Saves the rows to `target` in a fresh folder: a name ending in .zip
    makes an archive, another a folder."""
    k = kne(DATEV_ROWS)

    def save():
        with folder() as f:
            k.save(os.path.join(f, target))
    return '300,000 rows', save


@row('datev', 'save zip, 300,000 rows')
def _():
    return datev_save('datev.zip')


@row('datev', 'save folder, 300,000 rows')
def _():
    return datev_save('out')


@row('datev', 'as_dict, 300,000 rows')
def _():
    return '300,000 rows', kne(DATEV_ROWS).as_dict


# --- mandates -----------------------------------------------------------------------

def mandate_store(path):
    from kestrum.sepa import Account, MandateManager
    creditor = Account('DE89370400440532013000', 'Creditor GmbH', 'DE', 'Berlin', '10115', 'Hauptstr. 1')
    creditor.set_creditor_id(CID)
    store = MandateManager(os.path.join(path, 'store'), creditor)
    store.scl_check = False
    return store


def debtor(n=0):
    from kestrum.sepa import Account
    return Account(('AT611904300234573201', 'BKAUATWW'), 'Max Mustermann %d' % n, 'AT', 'Wien', '1010', 'Ring 2')


MANDATES = 2000
_store = {}


def full_store():
    """A store of MANDATES mandates, made once."""
    if not _store:
        path = tempfile.mkdtemp(prefix='stretches-mandates-')
        store = mandate_store(path)
        refs = [store.add_mandate(debtor(n)) for n in range(MANDATES)]
        _store.update(path=path, store=store, refs=refs)
    return _store


@row('mandates', 'issue into a store of 2,000')
def _():
    s = full_store()
    return '%d mandates' % MANDATES, lambda: s['store'].add_mandate(debtor(), signature='Max Mustermann')


@row('mandates', 'open the store, read one')
def _():
    s = full_store()
    return '%d mandates' % MANDATES, lambda: mandate_store(s['path']).get_mandate(s['refs'][-1])


@row('mandates', 'get_pdf, update, Mandate(path)')
def _():
    from kestrum.sepa import Mandate
    s = full_store()
    store, ref = s['store'], s['refs'][len(s['refs']) // 2]

    def run():
        store.get_pdf(ref)
        store.update_mandate(ref, executed=dt.date(2024, 1, 2))
        Mandate(store.get_mandate(ref).pdf_path)
    return '%d mandates' % MANDATES, run


def page_scan(pdf, dpi, fmt):
    """The mandate's page rendered at `dpi` (pdftoppm), as a scan would be."""
    out = tempfile.mkdtemp(prefix='stretches-scan-')
    path = os.path.join(out, 'page.pdf')
    with open(path, 'wb') as f:
        f.write(pdf)
    flag, ext = {'png': ('-png', '.png'), 'jpeg': ('-jpeg', '.jpg'), 'tiff': ('-tiff', '.tif')}[fmt]
    subprocess.run(['pdftoppm', flag, '-r', str(dpi), '-singlefile', path, os.path.join(out, 'scan')], check=True,
                   timeout=600)
    return os.path.join(out, 'scan' + ext)


for _fmt, _dpi in (('png', 200), ('png', 300), ('jpeg', 300), ('tiff', 300), ('png', 1000), ('tiff', 1000)):
    @row('mandates', 'sign with a %s scan at %d dpi' % (_fmt, _dpi))
    def _(fmt=_fmt, dpi=_dpi):
        if shutil.which('pdftoppm') is None:
            return None
        with folder() as f:
            store = mandate_store(f)
            pdf = store.get_pdf(store.add_mandate(debtor()))
        scan = page_scan(pdf, dpi, fmt)
        runs = iter(range(10 ** 6))

        def sign():
            with folder() as g:
                store = mandate_store(g)
                for _ in range(next(runs) + 1):
                    store.add_mandate(debtor())
                store.sign_mandate(scan)
        return os.path.getsize(scan), sign


@row('mandates', 'sign with a PDF of 100 MB, get_pdf')
def _():
    s = full_store()
    with folder() as f:
        store = mandate_store(f)
        pdf = store.get_pdf(store.add_mandate(debtor()))
    signed = os.path.join(tempfile.mkdtemp(prefix='stretches-signed-'), 'signed.pdf')
    at = pdf.index(b'\n') + 1  # after the header line: 100 MB of comment lines
    with open(signed, 'wb') as out:
        out.write(pdf[:at] + (b'%' + b'x' * 99 + b'\n') * 1_000_000 + pdf[at:])
    refs = iter(s['refs'][1:])

    def run():
        ref = next(refs)
        s['store'].sign_mandate(signed, mref=ref)
        s['store'].get_pdf(ref)
    return os.path.getsize(signed), run


@row('mandates', 'sign with a PDF')
def _():
    s = full_store()
    with folder() as f:
        store = mandate_store(f)
        signed = os.path.join(tempfile.mkdtemp(prefix='stretches-signed-'), 'signed.pdf')
        with open(signed, 'wb') as out:
            out.write(store.get_pdf(store.add_mandate(debtor())))
    return os.path.getsize(signed), lambda: s['store'].sign_mandate(signed, mref=s['refs'][0])


# --- EBICS --------------------------------------------------------------------------

def camt_members(count, entries):
    """A zip archive of `count` camt.053 members of `entries` entries each."""
    member = scaling_file('camt.053', entries)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(count):
            z.writestr('camt053_%06d.xml' % i, member)
    return buf.getvalue()


def extracting(archive, parse):
    from _kestrum_ebics_keys import extract_zipfile
    return lambda: extract_zipfile(archive, parse)


@row('ebics', 'zip: 10,000 small members, parsed')
def _():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(10_000):
            z.writestr('camt053_%06d.xml' % i, b'<Document><Id>%d</Id></Document>' % i)
    data = buf.getvalue()
    return len(data), extracting(data, True)


@row('ebics', 'zip: 40,000 small members, bytes')
def _():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:
        for i in range(40_000):
            z.writestr('m%06d.xml' % i, b'<a/>')
    data = buf.getvalue()
    return len(data), extracting(data, False)


@row('ebics', 'zip: 100 members of 1,000 entries, parsed')
def _():
    data = camt_members(100, 1000)
    return len(data), extracting(data, True)


@row('ebics', 'zip: 1 member of 16,000 entries, parsed')
def _():
    data = camt_members(1, CAMT_ENTRIES)
    return len(data), extracting(data, True)


@row('ebics', 'zip: 100 members of 1,000 entries, bytes')
def _():
    data = camt_members(100, 1000)
    return len(data), extracting(data, False)


def order_data(size):
    base = scaling_file('MT940', 10_000)
    return (base * (size // len(base) + 1))[:size]


KEY = b'0123456789abcdef'


@row('ebics', 'pack 50 MB (deflate, AES)')
def _():
    from _kestrum_ebics_keys import pack
    data = order_data(50 * MB)
    return len(data), lambda: pack(data, KEY)


@row('ebics', 'unpack 50 MB')
def _():
    from _kestrum_ebics_keys import pack, unpack
    packed = pack(order_data(50 * MB), KEY)
    return len(packed), lambda: unpack(packed, KEY)


_bank = {}


def test_bank():
    """The local test bank (in this process) and a client of it, made once."""
    if not _bank:
        from ebics_bank import EbicsServer
        from ebics_client_support import ready_client
        from paths import SCHEMAS_DIR
        server = EbicsServer(SCHEMAS_DIR)
        bank = server.add_bank('KESTRUMT')
        client, keys = ready_client(bank)
        _bank.update(server=server, bank=bank, client=client, keys=keys)
    return _bank


@row('ebics', 'C53 download: 100 members of 1,000 entries, parsed')
def _():
    b = test_bank()
    data = camt_members(100, 1000)
    b['bank'].set_download('C53', data)
    return len(data), lambda: b['client'].C53(parsed=True)


@row('ebics', 'STA download: 16,000 bookings, parsed')
def _():
    b = test_bank()
    data = scaling_file('MT940', CAMT_ENTRIES)
    b['bank'].set_download('STA', data)
    return len(data), lambda: b['client'].STA(parsed=True)


@row('ebics', 'HAC download: a large XML answer, parsed')
def _():
    b = test_bank()
    data = camt_large()
    b['bank'].set_download('HAC', data)
    return len(data), lambda: b['client'].HAC(parsed=True)


@row('ebics', 'STA download: 40 MB of raw order data')
def _():
    b = test_bank()
    data = order_data(40 * MB)
    b['bank'].set_download('STA', data)
    return len(data), lambda: b['client'].STA()


@row('ebics', 'an answer of 60 MB with elements marked authenticate (refused)')
def _():
    import kestrum.ebics as ebics
    from bench_ebics_hostile import ANSWER
    b = test_bank()
    depth, text = 150, 'x' * (60 * MB)
    answer = (ANSWER % ('<Data authenticate="true">' * depth + text + '</Data>' * depth)).encode()

    def run():
        b['bank'].faults.clear()
        b['bank'].inject(order_type='STA', raw_body=answer, times=None)
        try:
            b['client'].STA()
        except ebics.EbicsVerificationError:
            return
        raise AssertionError('accepted')
    return len(answer), run


@row('ebics', 'CCT upload: pain.001 of 20,000 lines')
def _():
    b = test_bank()
    doc = payment_document('pain.001', payment_lines(20_000)).render()
    return len(doc), lambda: b['client'].CCT(doc)


@row('ebics', 'HEV, HPB')
def _():
    b = test_bank()
    return '-', lambda: (b['client'].HEV(), b['client'].HPB())


@row('ebics', 'INI, HIA of a new subscriber (4096 bits)')
def _():
    import kestrum.ebics as ebics
    b = test_bank()
    ring = ebics.EbicsKeyRing({}, 'passphrase')
    user = ebics.EbicsUser(ring, 'PARTNER2', 'USER0002')
    user.create_keys('A006', 4096)
    client = ebics.EbicsClient(ebics.EbicsBank(ring, b['bank'].host_id, b['bank'].url), user)
    b['bank'].add_subscriber('PARTNER2', 'USER0002')
    return '3 x 4096 bits', lambda: (client.INI(), client.HIA())


@row('ebics', 'PUB, HCA: new keys of 4096 bits sent')
def _():
    b = test_bank()
    return '4096 bits', lambda: (b['client'].PUB(4096), b['client'].HCA(4096))


def key_ring(path=None, iterations=None):
    import kestrum.ebics as ebics
    from ebics_client_support import PASSPHRASE, user_keys
    entry, _ = user_keys()
    ring = ebics.EbicsKeyRing({'#USER': json.loads(json.dumps(entry))}, PASSPHRASE)
    if iterations:
        ring.set_pbkdf_iterations(iterations)
    if path:
        ring.save(path)
    return ring


@row('ebics', 'key ring save and load (default iterations)')
def _():
    import kestrum.ebics as ebics
    from ebics_client_support import PARTNER, PASSPHRASE, USER
    work = tempfile.mkdtemp(prefix='stretches-ring-')
    ring = key_ring()

    def run():
        path = os.path.join(work, 'keys-%d' % time.monotonic_ns())
        ring.save(path)
        ebics.EbicsUser(ebics.EbicsKeyRing(path, PASSPHRASE), PARTNER, USER).export_keys(PASSPHRASE)
    return '-', run


@row('ebics', 'key ring: calibrate 1 s, change passphrase')
def _():
    ring = key_ring()

    def run():
        ring.set_pbkdf_iterations(duration=1.0)
        ring.change_passphrase('another passphrase')
    return '-', run


@row('ebics', 'create keys A006, X002, E002 of 4096 bits')
def _():
    import kestrum.ebics as ebics
    user = ebics.EbicsUser(ebics.EbicsKeyRing({}, 'passphrase'), 'PARTNER', 'USER')
    return '3 x 4096 bits', lambda: user.create_keys('A006', 4096)


@row('ebics', 'certificates, export, import, INI letter (4096 bits)')
def _():
    import kestrum.ebics as ebics
    ring = ebics.EbicsKeyRing({}, 'passphrase')
    user = ebics.EbicsUser(ring, 'PARTNER', 'USER')
    user.create_keys('A006', 4096)
    out = tempfile.mkdtemp(prefix='stretches-letter-')

    def run():
        user.create_certificates(commonName='Test', organizationName='Org', countryName='DE')
        pems = user.export_keys('passphrase')
        other = ebics.EbicsUser(ebics.EbicsKeyRing({}, 'passphrase'), 'PARTNER', 'USER')
        other.import_keys('passphrase', **pems)
        user.create_ini_letter('Test Bank', os.path.join(out, 'ini.pdf'))
    return '3 x 4096 bits', run


@row('ebics', 'sign, verify, decrypt (4096 bits)')
def _():
    from _kestrum_ebics_keys import EbicsKey
    key = EbicsKey.new('E002', 4096)
    signer = EbicsKey.new('A006', 4096)
    data = order_data(20 * MB)

    def run():
        signer.verify(data, signer.sign(data))
        key.decrypt(key.encrypt(KEY))
    return len(data), run


# --- rates --------------------------------------------------------------------------

@row('rates', 'download and convert (loopback feed)')
def _():
    import http.server
    import threading
    from kestrum.sepa import Amount
    body = (DATA / 'sepa' / 'rates' / 'eurofxref-daily.xml').read_bytes()
    # The largest feed taken: the daily one with comments up to the limit.
    pad = b'<!-- ' + b'x' * 1000 + b' -->\n'
    big = body.replace(b'?>', b'?>\n<!DOCTYPE e>' + pad * (((1 << 20) - len(body) - 200) // len(pad)), 1)

    class Feed(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            data = big if self.path.endswith('big') else body
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass
    httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Feed)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = 'http://127.0.0.1:%d/' % httpd.server_port

    def run():
        for name in ('daily', 'big'):
            Amount._url = base + name
            Amount.update_exchange_rates()
            Amount('10.00', 'EUR').convert('USD')
    return len(big), run


# --- IBAN and BIC -------------------------------------------------------------------

@row('iban', '100,000 IBANs and BICs checked')
def _():
    import kestrum.iban as iban
    sys.path.insert(0, str(HERE / 'workloads'))
    import random

    import ibangen
    r = random.Random(7)
    ibans = [ibangen.random_iban(r) for _ in range(100_000)]
    bics = [ibangen.random_bic(r) for _ in range(10_000)]

    def run():
        for i in ibans:
            iban.check_iban(i)
        for b in bics:
            iban.check_bic(b)
    return '110,000 codes', run


# --- the runs -----------------------------------------------------------------------

def place(p):
    return 'end' if p.endswith(('core/exit_gate.cpp', )) or re.search(r'core/exit_gate\.cpp:\d+$', p) else p


def measure(make, repeat):
    from _kestrum_stretches import longest_stretch
    made = make()
    if made is None:
        return None
    size, run = made
    best = None
    for _ in range(repeat):
        ms, frm, to, stretches = longest_stretch(run)
        if best is None or ms > best[0]:
            best = (ms, frm, to, stretches)
    return size, best


KONTOCHECK = r'''
import json, sys, time
import kontocheck
longest = {}

def timed(name, fn):
    def call(*args, **kwargs):
        begun, wall = time.thread_time(), time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            took = ((time.thread_time() - begun) * 1000, (time.perf_counter() - wall) * 1000)
            if took > longest.get(name, (0, 0)):
                longest[name] = took
    return call

for name in dir(kontocheck):
    fn = getattr(kontocheck, name)
    if callable(fn) and getattr(fn, '__module__', '').startswith('kontocheck') and not isinstance(fn, type):
        setattr(kontocheck, name, timed(name, fn))
import kestrum.iban as iban
sys.path.insert(0, sys.argv[1])
import random
import ibangen
r = random.Random(11)
for _ in range(20000):
    iban.check_iban(ibangen.random_iban(r, 'DE'))
    try:
        iban.get_bic(ibangen.random_iban(r, 'DE'))
    except Exception:
        pass
for code in ('37040044', '10020030', '50010517'):
    try:
        iban.create_iban(code, '532013000'); iban.get_bankname(code)
    except Exception:
        pass
for b in ('COBADEFFXXX', 'DEUTDEFFXXX', 'BYLADEM1001'):
    iban.check_bic(b, scl=True)
print(json.dumps(longest))
'''


def kontocheck_turns():
    """The longest hold of the bank data's turn by kind of call, in a fresh
    interpreter (the data load at import included)."""
    proc = subprocess.run([sys.executable, '-c', KONTOCHECK, str(HERE / 'workloads')], capture_output=True,
                          text=True, timeout=600)
    if proc.returncode != 0:
        return {'error': proc.stderr.strip().splitlines()[-1:]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--only', nargs='+', help='rows whose work or input contains one of these words')
    ap.add_argument('--repeat', type=int, default=1, help='runs per row; the longest stretch of them')
    ap.add_argument('--markdown', action='store_true', help='a Markdown table')
    ap.add_argument('--no-kontocheck', action='store_true')
    args = ap.parse_args()
    use_testing_modules()
    # Before kestrum.ebics asks certifi for its bundle: the test bank's CA in it.
    from ebics_bank.fixtures import install_certifi_hook
    install_certifi_hook()
    # The bank data's own work is timed apart (its turn): the payees of the
    # generated files are made up, and no bank code of theirs is looked up.
    sys.modules['kontocheck'] = None
    corpus_rows()
    fmt = '| %s | %s | %s | %s | %s |' if args.markdown else '%-9s %-52s %10s %9s  %s'
    print(fmt % ('work', 'input', 'size', 'ms CPU', 'between'))
    if args.markdown:
        print('|---|---|---:|---:|---|')
    for work, what, make in ROWS:
        if args.only and not any(w in work or w in what for w in args.only):
            continue
        try:
            got = measure(make, args.repeat)
        except Exception as e:  # a row that cannot run here says why
            print(fmt % (work, what, '', 'error', '%s: %s' % (type(e).__name__, str(e)[:80])), flush=True)
            continue
        if got is None:
            print(fmt % (work, what, '', 'skipped', ''), flush=True)
            continue
        size, (ms, frm, to, stretches) = got
        between = '%s -> %s' % (place(frm), place(to)) if stretches else '- (no native work)'
        print(fmt % (work, what, size_of(size), '%.1f' % ms, between), flush=True)
    if not args.no_kontocheck and (not args.only or any('kontocheck' in w for w in args.only)):
        turns = kontocheck_turns()
        if 'error' in turns:
            print(fmt % ('kontocheck', 'turn', '', 'error', turns['error']))
        for name, (ms, wall) in sorted(turns.items(), key=lambda kv: -kv[1][0]):
            print(fmt % ('kontocheck', 'turn held by %s' % name, '', '%.1f' % ms,
                         'one call of the package (%.1f ms wall)' % wall))


if __name__ == '__main__':
    main()
