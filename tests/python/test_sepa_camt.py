"""CAMTDocument: message type, header, account, period, balances, the
structural limits and the merge of camt.054 documents."""
import datetime
from decimal import Decimal

import pytest

from kestrum.sepa import Amount, CAMTDocument
from camt_fixtures import IBAN, balance, document, entry, sheet, tx


@pytest.mark.parametrize('namespace, kind, expected', [
    ('urn:iso:std:iso:20022:tech:xsd:camt.053.001.02', '053', 'camt.053.001.02'),
    ('urn:iso:std:iso:20022:tech:xsd:CAMT.053.001.02', '053', 'camt.053.001.02'),
    ('urn:iso:std:iso:20022:tech:xsd:camt.054.001.08', '054', 'camt.054.001.08'),
    ('', '053', 'camt.053'),                       # no namespace: the root name is not a type
    ('camt053', '053', 'camt.053'),                # no ":" in the namespace
    ('urn:iso:std:iso:20022:tech:xsd:camt.052.001.02', '053', 'camt.053'),  # statement in a report namespace
])
def test_type(namespace, kind, expected):
    assert CAMTDocument(document(kind=kind, namespace=namespace)).type == expected


@pytest.mark.parametrize('xml', [
    b'<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><Other/></Document>',
    b'<Document><Stmt/></Document>',
])
def test_not_a_camt_document(xml):
    with pytest.raises(ValueError, match='^not a camt document$'):
        CAMTDocument(xml)


def test_header_and_account():
    first = sheet('<AddtlStmtInf>sheet info</AddtlStmtInf>', kind='053', acct=(
        '<Acct><Id><IBAN>%s</IBAN></Id><Ccy>EUR</Ccy><Ownr><Nm>Muster GmbH</Nm></Ownr>'
        '<Svcr><FinInstnId><BIC>COBADEFFXXX</BIC></FinInstnId></Svcr></Acct>' % IBAN))
    first = first.replace('<Stmt>', '<Stmt><Id>STMT-1</Id><ElctrncSeqNb>7</ElctrncSeqNb><LglSeqNb>3</LglSeqNb>')
    doc = CAMTDocument(document(first, header='<CreDtTm>2024-02-01T06:30:15.123+01:00</CreDtTm>'))
    assert (doc.message_id, doc.reference_id, doc.sequence_id, doc.info) == ('MSG-1', 'STMT-1', '7', 'sheet info')
    assert doc.created == datetime.datetime(2024, 2, 1, 6, 30, 15)  # offset and fraction dropped
    assert (doc.iban, doc.bic, doc.name, doc.currency) == (IBAN, 'COBADEFFXXX', 'Muster GmbH', 'EUR')

    doc = CAMTDocument(document(
        sheet('<AddtlStmtInf>sheet info</AddtlStmtInf>').replace('<Stmt>', '<Stmt><LglSeqNb>3</LglSeqNb>'),
        header='<CreDtTm>2024-02-01</CreDtTm><AddtlInf>header info</AddtlInf>'))
    assert (doc.sequence_id, doc.info, doc.created) == ('3', 'header info', datetime.date(2024, 2, 1))


def test_document_without_sheets():
    xml = document(kind='052', header='<CreDtTm>2024-02-01T10:00:00</CreDtTm>').replace(
        b'<Rpt>' + b'<Acct><Id><IBAN>' + IBAN.encode() + b'</IBAN></Id></Acct></Rpt>', b'')
    doc = CAMTDocument(xml)
    assert [getattr(doc, p) for p in ('reference_id', 'sequence_id', 'iban', 'bic', 'name', 'currency',
                                      'date_from', 'date_to', 'balance_open', 'balance_close')] == [None] * 10
    assert (doc.message_id, doc.created) == ('MSG-1', datetime.datetime(2024, 2, 1, 10))
    assert len(doc) == 0 and bool(doc) and list(doc) == []


def test_properties_are_read_only():
    doc = CAMTDocument(document())
    with pytest.raises(AttributeError):
        doc.iban = 'x'


def test_accounts_of_all_sheets_must_match():
    othr = '<Acct><Id><Othr><Id>12345</Id></Othr></Id></Acct>'
    doc = CAMTDocument(document(sheet(acct=othr), sheet(acct=othr)))
    assert doc.iban == '12345'
    with pytest.raises(RuntimeError, match='^document with different IBANs not supported$'):
        CAMTDocument(document(sheet(acct=othr), sheet()))
    with pytest.raises(RuntimeError, match='^document with different IBANs not supported$'):
        CAMTDocument(document(sheet(), sheet(acct='')))


SPLIT = '<Ntry><Amt Ccy="EUR">1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><NtryDtls>%s</NtryDtls>%s<NtryDtls>%s</NtryDtls></Ntry>'


@pytest.mark.parametrize('between, as_text, joined', [
    ('\n   \t\r\n', False, True),
    ('', False, True),
    ('\n\u3000 ', True, True),             # Unicode white space counts in text
    ('\n\u3000 ', False, False),           # ... but not in bytes
    ('<!-- split -->', False, False),
    (' x ', False, False),
])
def test_split_entry_details(between, as_text, joined):
    ntry = SPLIT % (tx(amount='1.00'), between, tx(amount='2.00'))
    xml = document(sheet(ntry)).decode()
    source = xml if as_text else xml.encode()
    if joined:
        (record,) = CAMTDocument(source)
        assert [str(r.amount) for r in record] == ['1.00 EUR', '2.00 EUR']
    else:
        with pytest.raises(RuntimeError, match='^document with more than one NtryDtls node not supported$'):
            CAMTDocument(source)


def test_prefixed_entry_details_are_not_joined():
    xml = (b'<c:Document xmlns:c="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02"><c:BkToCstmrStmt>'
           b'<c:Stmt><c:Ntry><c:NtryDtls><c:TxDtls/></c:NtryDtls> <c:NtryDtls><c:TxDtls/></c:NtryDtls>'
           b'</c:Ntry></c:Stmt></c:BkToCstmrStmt></c:Document>')
    with pytest.raises(RuntimeError, match='more than one NtryDtls'):
        CAMTDocument(xml)


def test_opening_and_closing_balances():
    doc = CAMTDocument(document(sheet(
        '<FrToDt><FrDtTm>2018-03-01T00:00:00+01:00</FrDtTm><ToDtTm>2018-03-31T23:59:59+01:00</ToDtTm></FrToDt>',
        balance('OPBD', '10.00'), balance('CLBD', '20.00'), balance('CLBD', '100.00', 'DBIT', 'USD'),
        balance('XXXX', 'not a number'))))
    assert (doc.balance_open, doc.balance_close) == (Amount('10.00', 'EUR'), Amount('-100.00', 'USD'))
    assert (doc.date_from, doc.date_to) == (datetime.date(2018, 3, 1), datetime.date(2018, 3, 31))


def test_interim_balances_over_several_sheets():
    doc = CAMTDocument(document(
        sheet(balance('ITBD', '1.00', date='<Dt><DtTm>2024-01-01T08:00:00</DtTm><Dt>2023-12-01</Dt></Dt>'),
              balance('ITBD', '2.00'), kind='052'),
        sheet(balance('ITBD', '3.00'), balance('ITBD', '4.00', date='<Dt><Dt>2024-01-05</Dt></Dt>'), kind='052'),
        kind='052'))
    assert (doc.balance_open.value, doc.balance_close.value) == (Decimal('1.00'), Decimal('4.00'))
    assert (doc.date_from, doc.date_to) == (datetime.date(2024, 1, 1), datetime.date(2024, 1, 5))


def test_no_period_and_no_balances():
    doc = CAMTDocument(document(sheet(balance('INFO'))))
    assert (doc.date_from, doc.date_to, doc.balance_open, doc.balance_close) == (None,) * 4


def test_balance_currency_default_and_errors():
    doc = CAMTDocument(document(sheet(balance('PRCD', '5', ccy=None))))
    assert doc.balance_open == Amount('5', 'EUR')
    saved = Amount.default_currency
    Amount.default_currency = 'CHF'
    try:
        assert CAMTDocument(document(sheet(balance('PRCD', '5', ccy=None)))).balance_open.currency == 'CHF'
    finally:
        Amount.default_currency = saved
    with pytest.raises(ValueError, match="^invalid currency 'EU'$"):
        CAMTDocument(document(sheet(balance('OPBD', ccy='EU'))))


def test_length_counts_every_entry_of_every_sheet():
    pending = entry().replace('BOOK', 'PDNG')
    doc = CAMTDocument(document(sheet(entry(), pending), sheet(entry().replace('BOOK', 'INFO'))))
    assert len(doc) == 3


# --- merge of camt.054 documents ---------------------------------------------

C54 = document(sheet(kind='054'), kind='054', msgid='C54-1')


@pytest.mark.parametrize('empty', [b'', '', [], (), {}])
def test_empty_camt54_is_ignored(empty):
    assert len(CAMTDocument(document(), empty)) == 0
    assert CAMTDocument(C54, empty).type == 'camt.054.001.02'


@pytest.mark.parametrize('given', [C54, C54.decode(), [C54], (C54, C54), {'a': C54}])
def test_camt54_forms(given):
    assert CAMTDocument(document(), given).type == 'camt.053.001.02'


def test_merge_refused():
    with pytest.raises(TypeError, match='^cannot merge camt.054 with camt.054$'):
        CAMTDocument(C54, C54)
    with pytest.raises(TypeError, match='^cannot merge camt.052.001.02 with camt.053.001.02$'):
        CAMTDocument(document(kind='052'), [C54, document(kind='053')])
    with pytest.raises(ValueError, match='^not a camt document$'):
        CAMTDocument(document(), b'<Document/>')
    # The document itself is read first: its own fault is reported.
    with pytest.raises(ValueError, match='^not a camt document$'):
        CAMTDocument(b'<Document/>', C54)


@pytest.mark.parametrize('args, message', [
    ((1,), "'xml' must be of type bytes or str, got type int: 1"),
    ((b'', 5), "'camt54' must be either None or of type bytes, str, list, tuple or dict, got type int: 5"),
    ((b'', [b'', 5]), 'item 2 of sequence must be of type bytes or str, got type int: 5'),
    ((b'', {'k': None}), 'must be of type bytes or str, got type NoneType: None'),
])
def test_argument_types(args, message):
    with pytest.raises(TypeError) as info:
        CAMTDocument(*args)
    assert str(info.value).endswith(message)
