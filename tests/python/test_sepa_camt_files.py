"""camt files as banks send them: schema-valid instances of the message
versions, later versions read as far as their elements match, and hostile
documents refused cleanly without reading local files."""
import datetime
import pathlib
import threading

import pytest

from kestrum._xml import XMLSyntaxError
from kestrum.sepa import Amount, CAMTDocument
from camt_fixtures import document, entry, sheet
from paths import schema_file
from thread_support import join

DATA = pathlib.Path(__file__).resolve().parents[1] / 'data' / 'sepa' / 'camt'
FILES = sorted(p.name for p in DATA.glob('camt*.xml'))


@pytest.mark.parametrize('name', FILES)
def test_fixtures_are_schema_valid(name):
    from lxml import etree
    schema = etree.XMLSchema(etree.parse(str(schema_file('iso20022/camt.' + name[4:-4] + '.xsd'))))
    schema.assertValid(etree.parse(str(DATA / name)))


@pytest.mark.parametrize('name, type_', [('camt053.001.02.xml', 'camt.053.001.02'),
                                         ('camt052.001.02.xml', 'camt.052.001.02')])
def test_statement_and_report(name, type_):
    raw = (DATA / name).read_bytes()
    for given in (raw, raw.decode()):
        doc = CAMTDocument(given)
        assert (doc.type, doc.iban, doc.bic, doc.name, doc.sequence_id) == (
            type_, 'DE89370400440532013000', 'COBADEFFXXX', 'Muster GmbH', '61')
        assert (doc.balance_open, doc.balance_close) == (Amount('1000.00'), Amount('850.00'))
        assert (doc.date_from, doc.date_to, doc.created) == (
            datetime.date(2024, 3, 1), datetime.date(2024, 3, 1), datetime.datetime(2024, 3, 2, 6))
        (batch,) = doc
        assert (batch.batch, batch.camt_reference, batch.msgid, batch.kref, len(batch)) == (
            True, (None, 'PAIN-1'), 'PAIN-1', 'PMT-1', 2)
        assert [(d.name, d.iban, d.eref, d.amount, d.purpose) for d in batch] == [
            ('Lieferant A', 'DE02120300000000202051', 'E-1', Amount('-100.00'), ('Rechnung 1',)),
            ('Lieferant B', 'DE02500105170137075030', 'E-2', Amount('-50.00'), ('Rechnung 2',))]


def test_statement_resolved_from_notification():
    statement = (DATA / 'camt053.001.02.xml').read_text().replace(
        '<NtryDtls>', '<AddtlInfInd><MsgNmId>camt.054.001.02</MsgNmId><MsgId>C54-1</MsgId></AddtlInfInd><NtryDtls>', 1)
    (record,) = CAMTDocument(statement, [(DATA / 'camt054.001.02.xml').read_bytes()])
    assert (record.camt_reference, len(record)) == (('camt.054.001.02', 'C54-1'), 2)
    assert [d.name for d in record] == ['Lieferant A', 'Lieferant B']


def test_later_version_is_read_as_far_as_it_matches():
    doc = CAMTDocument((DATA / 'camt053.001.08.xml').read_bytes())
    assert (doc.type, doc.message_id, doc.balance_open) == ('camt.053.001.08', 'STMT-V8', Amount('-10.00'))
    (r,) = doc
    assert (r.amount, r.eref, r.iban, r.purpose) == (Amount('25.00'), 'E-8', 'DE02120300000000202051', ('Zahlung',))
    assert r.classification == ('NTRF', '166', '9310', None)
    # The forms this version moved: the name under Pty, the BIC as BICFI, the status as a code.
    assert (r.name, r.bic, r.status) == ('Kunde', 'BYLADEM1001', 'BOOK')


def test_statement_v4_batch_with_detail_amounts_and_entry_without_details():
    doc = CAMTDocument((DATA / 'camt053.001.04.xml').read_bytes())
    assert (doc.type, doc.bic, doc.balance_close) == ('camt.053.001.04', 'COBADEFFXXX', Amount('880.00'))
    batch, interest = doc
    # The details carry their amounts as Amt beside CdtDbtInd, without AmtDtls.
    assert (batch.batch, len(batch), batch.amount, batch.kref) == (True, 2, Amount('-150.00'), 'PMT-4')
    assert [(d.name, d.bic, d.iban, d.eref, d.amount, d.purpose) for d in batch] == [
        ('Lieferant A', 'BYLADEM1001', 'DE02120300000000202051', 'E-41', Amount('-100.00'), ('Rechnung 41',)),
        ('Lieferant B', 'INGDDEFFXXX', 'DE02500105170137075030', 'E-42', Amount('-50.00'), ('Rechnung 42',))]
    # A booking without details is read from the entry.
    assert (interest.amount, interest.info, interest.bank_reference, interest.batch, len(interest)) == (
        Amount('30.00'), 'ZINSEN', 'REF-5', False, 0)
    assert (interest.name, interest.purpose, interest.address) == (None, (), ())


def test_report_v8_parties_and_status_code():
    doc = CAMTDocument((DATA / 'camt052.001.08.xml').read_bytes())
    assert (doc.type, doc.bic, doc.sequence_id) == ('camt.052.001.08', 'COBADEFFXXX', '7')
    (r,) = doc
    assert (r.status, r.amount, r.batch, len(r)) == ('PDNG', Amount('42.50'), False, 0)
    assert (r.name, r.iban, r.bic, r.country, r.address, r.originator_id, r.ultimate_name) == (
        'Kunde Eins', 'AT611904300234573201', 'BKAUATWW', 'AT', ('Ring 1', '1010 Wien'), 'KD-1',
        'Auftraggeber Eins')


def test_statement_v10_resolved_from_notification_v10():
    statement = (DATA / 'camt053.001.10.xml').read_bytes()
    notification = (DATA / 'camt054.001.10.xml').read_bytes()
    (alone,) = CAMTDocument(statement)
    # The entry names its batch only: marked, referenced, no details of its own.
    assert (alone.status, alone.batch, alone.camt_reference, len(alone)) == (
        'BOOK', True, ('camt.054.001.10', 'C54-V10'), 0)
    (r,) = CAMTDocument(statement, [notification])
    assert (r.amount, r.info, r.bank_reference, len(r)) == (Amount('-150.00'), 'SAMMEL-UEBERWEISUNG', 'REF-10', 2)
    assert [(d.name, d.bic, d.amount, d.purpose, d.ultimate_name, d.status) for d in r] == [
        ('Lieferant A', 'BYLADEM1001', Amount('-100.00'), ('Rechnung 101',), None, 'BOOK'),
        ('Lieferant B', None, Amount('-50.00'), ('RF18539007547034',), 'Lieferant B Zentrale', 'BOOK')]


def hostile(tmp_path):
    secret = tmp_path / 'secret.txt'
    secret.write_text('TOP-SECRET')
    dtd = tmp_path / 'defaults.dtd'
    dtd.write_text('<!ATTLIST Amt Ccy CDATA "XXX">')
    body = document(sheet('<Bal><Tp><CdOrPrtry><Cd>OPBD</Cd></CdOrPrtry></Tp><Amt>1.00</Amt></Bal>')).decode()
    body = body.split('\n', 1)[1]
    return {
        'external entity': '<!DOCTYPE Document [<!ENTITY x SYSTEM "file://%s">]>' % secret
                           + body.replace('<MsgId>MSG-1', '<MsgId>&x;'),
        'parameter entity': '<!DOCTYPE Document [<!ENTITY %% p SYSTEM "file://%s"> %%p;]>' % secret + body,
        'entity expansion': '<!DOCTYPE Document [<!ENTITY a "aaaaaaaaaa">' + ''.join(
            '<!ENTITY %s "%s">' % (chr(98 + i), ('&%s;' % chr(97 + i)) * 10) for i in range(8))
            + ']>' + body.replace('<MsgId>MSG-1', '<MsgId>&i;'),
        'undeclared entity': body.replace('<MsgId>MSG-1', '<MsgId>&x;'),
        'deep nesting': body.replace('<MsgId>MSG-1</MsgId>', '<a>' * 100000 + '</a>' * 100000),
        'huge name': body.replace('<MsgId>MSG-1</MsgId>', '<%s/>' % ('x' * 200000)),
        'many attributes': body.replace('<MsgId>', '<MsgId%s>' % ''.join(' a%d=""' % i for i in range(20000))),
        'external dtd': '<!DOCTYPE Document SYSTEM "file://%s">' % dtd + body,
        'not xml': 'not xml at all',
        'truncated': body[:len(body) // 2],
    }


@pytest.mark.parametrize('case', ['external entity', 'parameter entity', 'entity expansion', 'undeclared entity',
                                  'deep nesting', 'huge name', 'many attributes', 'not xml', 'truncated'])
def test_hostile_documents_are_refused(tmp_path, case):
    source = hostile(tmp_path)[case]
    for given in (source, source.encode()):
        with pytest.raises(ValueError) as info:
            CAMTDocument(given)
        assert 'TOP-SECRET' not in str(info.value)


def test_many_attributes_are_a_syntax_error_naming_the_line(tmp_path):
    with pytest.raises(XMLSyntaxError, match=r'^XML start tag with more than 256 attributes, line 1$'):
        CAMTDocument(hostile(tmp_path)['many attributes'])


@pytest.mark.parametrize('in_thread', [False, True], ids=['main thread', 'other thread'])
@pytest.mark.parametrize('declared, content', [
    ('Shift_JIS', b'\x81\xff'),  # no such character
    ('UTF-7', b'+\xff'),
])
def test_wrong_declared_encoding_leaves_stderr_alone(capfd, caplog, declared, content, in_thread):
    source = document(sheet()).replace(b'encoding="UTF-8"', b'encoding="%s"' % declared.encode())
    source = source.replace(b'MSG-1', content)
    raised = []

    def read():
        try:
            CAMTDocument(source)
        except Exception as e:  # noqa: BLE001
            raised.append(e)

    capfd.readouterr()
    if in_thread:  # libxml2 keeps its error handlers per thread
        worker = threading.Thread(target=read)
        worker.start()
        join(worker)
    else:
        read()
    assert [type(e) for e in raised] == [XMLSyntaxError]
    assert capfd.readouterr().err == ''
    assert 'input conversion failed' in caplog.text  # libxml2's reason, logged


def test_large_text_is_read_whole(tmp_path):
    body = document(sheet(entry())).replace(b'MSG-1', b'x' * (11 * 1024 * 1024))
    doc = CAMTDocument(body)
    assert len(doc.message_id) == 11 * 1024 * 1024 and len(list(doc)) == 1


def test_external_dtd_is_never_loaded(tmp_path):
    doc = CAMTDocument(hostile(tmp_path)['external dtd'].encode())
    assert doc.balance_open == Amount('1.00', 'EUR')  # the DTD's default currency was not applied


def test_hostile_camt54_is_refused(tmp_path):
    with pytest.raises(ValueError):
        CAMTDocument(document(sheet(entry())), [hostile(tmp_path)['entity expansion']])
