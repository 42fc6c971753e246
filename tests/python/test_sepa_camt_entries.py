"""Iterating a CAMTDocument: one record per entry, batch records expanded
lazily, references to camt.054 documents and their merge."""
import datetime
from decimal import Decimal

import pytest

from kestrum.sepa import Amount, CAMTDocument, SEPATransaction
from camt_fixtures import document, entry, sheet, tx

CDTR = '<Cdtr><Nm>Creditor</Nm></Cdtr><CdtrAcct><Id><IBAN>DE02120300000000202051</IBAN></Id></CdtrAcct>'
DBTR = '<Dbtr><Nm>Debtor</Nm></Dbtr><DbtrAcct><Id><IBAN>DE02500105170137075030</IBAN></Id></DbtrAcct>'


def records(*entries, kind='053', camt54=None, **keywords):
    doc = CAMTDocument(document(sheet(*entries, kind=kind), kind=kind), camt54)
    return list(doc.__iter__(**keywords))


def test_entries_in_document_order_over_sheets():
    doc = CAMTDocument(document(sheet(entry(amount='1'), entry(amount='2')), sheet(), sheet(entry(amount='3'))))
    assert [r.amount for r in doc] == [Amount(-1), Amount(-2), Amount(-3)]
    assert all(type(r) is SEPATransaction for r in doc)


@pytest.mark.parametrize('indicator, amount', [('DBIT', '-100.00'), ('CRDT', '100.00')])
def test_sign(indicator, amount):
    (r,) = records(entry(amount='100.00', indicator=indicator))
    assert r.amount == Amount(amount, 'EUR')


@pytest.mark.parametrize('indicator, shown', [('dbit', 'dbit'), (None, 'None'), ('', 'None')])
def test_invalid_indicator_ends_the_pass_after_earlier_records(indicator, shown):
    doc = CAMTDocument(document(sheet(entry(), entry(indicator=indicator), entry())))
    it = iter(doc)
    assert next(it).amount.value < 0
    with pytest.raises(RuntimeError, match='^Invalid indicator "%s"$' % shown):
        next(it)
    assert list(it) == []  # the pass has ended


def test_details_whose_first_has_no_amount_end_the_pass():
    with pytest.raises(RuntimeError, match='^expected AmtDtls node$'):
        records(entry(tx(), tx(amount='1.00')))


@pytest.mark.parametrize('ntry, batch', [
    (entry(dtls=False), False),
    (entry().replace('<TxDtls></TxDtls>', ''), False),
    (entry(batch='<Btch><NbOfTxs>3</NbOfTxs></Btch>').replace('<TxDtls></TxDtls>', ''), True),
])
def test_entry_without_details_is_read_from_the_entry(ntry, batch):
    before = '<BookgDt><Dt>2024-03-01</Dt></BookgDt><AcctSvcrRef>BANKREF</AcctSvcrRef>'
    first, second = records(ntry.replace('<Sts>', before + '<Sts>'), entry(tx(amount='1.00')))
    assert (first.amount, first.status, first.bank_reference, first.date) == (
        Amount('-100.00'), 'BOOK', 'BANKREF', datetime.date(2024, 3, 1))
    assert (first.batch, len(first), first.name, first.iban, first.address, first.purpose) == (
        batch, 0, None, None, (), ())
    assert second.amount == Amount('-100.00') and len(second) == 1  # the pass goes on


def test_entry_fields():
    before = ('<RvslInd>true</RvslInd><BookgDt><Dt>2024-03-01</Dt></BookgDt><ValDt><Dt>2024-03-02</Dt></ValDt>'
              '<AcctSvcrRef>BANKREF</AcctSvcrRef><BkTxCd><Prtry><Cd>NTRF+166</Cd><Issr>OTHER</Issr></Prtry></BkTxCd>')
    (r,) = records(entry(before=before, after='<AddtlNtryInf>GUTSCHRIFT</AddtlNtryInf>'))
    assert (r.bank_reference, r.info, r.reversal, r.status) == ('BANKREF', 'GUTSCHRIFT', True, 'BOOK')
    assert (r.date, r.valuta, r.classification) == (datetime.date(2024, 3, 1), datetime.date(2024, 3, 2), 'NTRF+166')
    assert (r.batch, len(r), list(r), r.camt_reference) == (False, 0, [], None)


@pytest.mark.parametrize('status, expected', [
    ('<Sts>BOOK</Sts>', 'BOOK'),
    ('<Sts><Cd>BOOK</Cd></Sts>', 'BOOK'),
    ('<Sts>\n  <Cd>PDNG</Cd>\n</Sts>', 'PDNG'),
    ('<Sts><Prtry>VORGEMERKT</Prtry></Sts>', 'VORGEMERKT'),
    ('<Sts/>', None),
    ('', None),
])
def test_status_as_text_or_code(status, expected):
    (r,) = records(entry().replace('<Sts>BOOK</Sts>', status))
    assert r.status == expected


@pytest.mark.parametrize('before, reversal, date', [
    ('<RvslInd>false</RvslInd>', False, None),
    ('<RvslInd>TRUE</RvslInd>', False, None),
    ('<BookgDt><DtTm>2024-03-01T10:00:00</DtTm></BookgDt>', None, None),
    ('<BookgDt><Dt>2024-02-30</Dt></BookgDt>', None, datetime.date(2024, 2, 29)),
])
def test_reversal_and_dates(before, reversal, date):
    (r,) = records(entry(before=before))
    assert (r.reversal, r.date) == (reversal, date)


def test_single_detail_without_amount_is_the_entry_record():
    batch = '<Btch><NbOfTxs>1</NbOfTxs></Btch>'
    plain, marked = records(entry(tx(parties=CDTR)), entry(tx(parties=CDTR), batch=batch))
    assert (plain.name, plain.amount, plain.batch, len(plain)) == ('Creditor', Amount('-100.00'), False, 0)
    assert marked.batch is True


def test_batch_record_is_lazy_and_repeatable():
    details = [tx(amount='%d.00' % i, parties=CDTR, refs='<EndToEndId>E%d</EndToEndId>' % i) for i in (1, 2, 3)]
    debit, credit = records(entry(*details, amount='6.00'), entry(tx(amount='5.00', parties=DBTR), indicator='CRDT'))
    # Iterated after the pass moved on to an entry of the other direction.
    assert (debit.batch, len(debit), debit.amount) == (True, 3, Amount('-6.00'))
    first, second = list(debit), list(debit)
    assert [(r.eref, r.amount, r.name) for r in first] == [
        ('E1', Amount('-1.00'), 'Creditor'), ('E2', Amount('-2.00'), 'Creditor'), ('E3', Amount('-3.00'), 'Creditor')]
    assert [(r.eref, r.amount) for r in first] == [(r.eref, r.amount) for r in second]
    assert first[0] is not second[0]
    assert [(r.amount, r.name) for r in credit] == [(Amount('5.00'), 'Debtor')]


def test_batch_errors_reach_the_caller_of_the_batch():
    (r,) = records(entry(tx(amount='1.00'), tx(amount='x')))
    it = iter(r)
    assert next(it).amount == Amount('-1.00')
    with pytest.raises(ValueError):
        next(it)


@pytest.mark.parametrize('batch, msgid, kref', [
    ('<Btch><MsgId>MSG-1</MsgId><PmtInfId>P1</PmtInfId></Btch>', 'TX-MSG', 'P1'),   # own message id: not taken
    ('<Btch><MsgId>PAIN-7</MsgId></Btch>', 'PAIN-7', 'TX-PMT'),
    ('', 'TX-MSG', 'TX-PMT'),
])
def test_batch_references(batch, msgid, kref):
    refs = '<MsgId>TX-MSG</MsgId><PmtInfId>TX-PMT</PmtInfId>'
    (r,) = records(entry(tx(amount='1.00', refs=refs), batch=batch))
    assert (r.msgid, r.kref) == (msgid, kref)


def test_own_message_id_falls_back_to_keyword():
    batch = '<Btch><MsgId>MSG-1</MsgId></Btch>'
    (r,) = records(entry(batch=batch), msgid='FROM-KEYWORD')
    assert r.msgid == 'FROM-KEYWORD'
    assert r.batch  # a batch element with a message id refers to a pain file
    assert r.camt_reference == (None, 'MSG-1')


def test_pain_reference_marks_batch():
    (r,) = records(entry(batch='<Btch><MsgId>PAIN-7</MsgId></Btch>'))
    assert (r.batch, r.camt_reference, r.msgid) == (True, (None, 'PAIN-7'), 'PAIN-7')


ADDTL = '<AddtlInfInd><MsgNmId>camt.054.001.02</MsgNmId><MsgId>C54-1</MsgId></AddtlInfInd>'


def test_reference_without_merged_document():
    (r,) = records(entry(tx(amount='1.00'), tx(amount='2.00'), before=ADDTL))
    assert (r.batch, r.camt_reference, len(r)) == (True, ('camt.054.001.02', 'C54-1'), 2)


def test_camt054_entries_are_handed_over_unchanged():
    (r,) = records(entry(before=ADDTL), kind='054')
    assert (r.batch, r.camt_reference) == (False, None)


def c54(*entries, msgid='C54-1'):
    return document(sheet(*entries, kind='054'), kind='054', msgid=msgid)


def test_merge_with_camt054():
    details = [tx(amount='%d.00' % i, parties=CDTR) for i in (1, 2, 3)]
    notification = c54(entry(*details, amount='6.00', after='<AddtlNtryInf>SAMMLER</AddtlNtryInf>',
                             before='<AcctSvcrRef>C54REF</AcctSvcrRef>'))
    (r,) = records(entry(amount='6.00', before=ADDTL), camt54=[c54(msgid='OTHER'), notification])
    assert (len(r), r.info, r.batch, r.camt_reference) == (3, 'SAMMLER', True, ('camt.054.001.02', 'C54-1'))
    assert r.bank_reference == 'C54REF'
    assert [d.amount for d in r] == [Amount('-1.00'), Amount('-2.00'), Amount('-3.00')]
    assert [d.info for d in r] == ['SAMMLER'] * 3


def test_entry_without_details_takes_them_from_camt054():
    # The statement names the batch only; its details are in the notification.
    notification = c54(entry(tx(amount='1.00', parties=CDTR), tx(amount='2.00', parties=CDTR), amount='3.00'))
    (r,) = records(entry(amount='3.00', before=ADDTL, dtls=False), camt54=notification)
    assert (r.batch, len(r), r.amount) == (True, 2, Amount('-3.00'))
    assert [(d.name, d.amount) for d in r] == [('Creditor', Amount('-1.00')), ('Creditor', Amount('-2.00'))]


def test_merge_keeps_statement_values():
    notification = c54(entry(tx(amount='1.00'), indicator='CRDT', after='<AddtlNtryInf>C54</AddtlNtryInf>'))
    (r,) = records(entry(before=ADDTL, after='<AddtlNtryInf>STATEMENT</AddtlNtryInf>'), camt54=notification)
    assert (r.info, r.amount, len(r)) == ('STATEMENT', Amount('-100.00'), 1)
    assert [d.amount for d in r] == [Amount('1.00')]  # the camt.054 entry's own sign


@pytest.mark.parametrize('notification, message', [
    (c54(entry(tx(amount='1.00')), entry(tx(amount='1.00'))), 'missing CAMT reference'),
    (c54(entry(tx())), 'empty CAMT54 batch'),
    (c54(entry(dtls=False)), 'empty CAMT54 batch'),
    (c54(), 'CAMT reference not found'),
])
def test_merge_errors(notification, message):
    with pytest.raises(RuntimeError, match='^%s$' % message):
        records(entry(before=ADDTL), camt54=notification)


def test_merge_matches_by_reference_given_as_keyword():
    notification = c54(entry(tx(amount='1.00')), entry(tx(amount='2.00'), tx(amount='3.00')))
    # A keyword camt reference naming another message skips every camt.054 record.
    with pytest.raises(RuntimeError, match='^CAMT reference not found$'):
        records(entry(before=ADDTL), camt54=notification, camt_reference=('x', 'ELSEWHERE'))


def test_keywords_are_defaults_of_every_record():
    rs = records(entry(), entry(after='<AddtlNtryInf>OWN</AddtlNtryInf>'), info='DEFAULT', eref='IGNORED')
    assert [r.info for r in rs] == ['DEFAULT', 'OWN']
    assert [r.eref for r in rs] == [None, None]  # a detail always sets its own end-to-end reference


@pytest.mark.parametrize('address, expected', [
    (('a', None, ''), ('a', None, '')),
    ([None], (None,)),
    ((), ()),
])
def test_address_keyword_keeps_missing_lines(address, expected):
    (batch,) = records(entry(tx(amount='1.00'), tx(amount='2.00')), address=address)
    assert batch.address == expected


@pytest.mark.parametrize('keywords, error, message', [
    ({'nonsense': 1}, AttributeError, "^SEPATransaction has no attribute '_nonsense'$"),
    ({'batch': True}, TypeError, 'batch'),
    ({'__iter_batch': None}, TypeError, '__iter_batch'),
])
def test_bad_keywords_fail_at_the_first_record(keywords, error, message):
    doc = CAMTDocument(document(sheet(entry())))
    it = doc.__iter__(**keywords)  # nothing is read yet
    with pytest.raises(error, match=message):
        next(it)
    assert list(CAMTDocument(document()).__iter__(**keywords)) == []


class OwnStr(str):
    def __str__(self):
        return 'not the text'


class OwnTuple(tuple):
    pass


class OwnList(list):
    pass


# Keyword values of the caller's own classes are read as the values they
# hold, and refused by their own class name.
@pytest.mark.parametrize('keyword, value, expected', [
    ('info', OwnStr('TEXT'), 'TEXT'),
    ('camt_reference', OwnTuple(('x', OwnStr('y'))), ('x', 'y')),
    ('return_info', OwnTuple((OwnStr('AC01'), None)), ('AC01', None)),
    ('info', OwnList(), TypeError("unsupported value for field 'info' of type OwnList")),
    ('camt_reference', OwnList(['x', 'y']), TypeError("unsupported value for field 'camt_reference' of type OwnList")),
    ('return_info', OwnTuple(('a',)), TypeError("unsupported value for field 'return_info' of type OwnTuple")),
    ('classification', OwnTuple('abc'), TypeError("unsupported value for field 'classification' of type OwnTuple")),
    ('address', OwnTuple((1,)), TypeError("unsupported value for field 'address' of type int")),
    ('valuta', OwnStr('2024-01-01'), TypeError("unsupported value for field 'valuta' of type OwnStr")),
])
def test_keywords_of_the_callers_own_classes(keyword, value, expected):
    if isinstance(expected, TypeError):
        with pytest.raises(TypeError) as info:
            records(entry(), **{keyword: value})
        assert str(info.value) == str(expected)
    else:
        (r,) = records(entry(), **{keyword: value})
        assert getattr(r, keyword) == expected


def test_independent_passes():
    doc = CAMTDocument(document(sheet(entry(amount='1'), entry(amount='2'))))
    a, b = iter(doc), iter(doc)
    assert next(a).amount == Amount(-1)
    assert [r.amount for r in b] == [Amount(-1), Amount(-2)]
    assert next(a).amount == Amount(-2)


def test_records_outlive_the_document():
    doc = CAMTDocument(document(sheet(entry(tx(amount='1.00', parties=CDTR), tx(amount='2.00')))))
    (r,) = list(doc)
    del doc
    import gc
    gc.collect()
    assert [d.name for d in r] == ['Creditor', None]


# A record's amount is the Amount that Amount(Decimal(value), currency) gives
# at the time of reading: the class settings in force then, and a replaced
# constructor is called as such.
@pytest.mark.parametrize('text, ccy, places, expected', [
    ('100.00', 'EUR', 2, ('-100.00', 'EUR')),
    ('0.125', 'usd', 2, ('-0.12', 'USD')),
    ('2.675', 'EUR', 3, ('-2.670', 'EUR')),
    ('2.675', 'EUR', 2, ('-2.67', 'EUR')),
    ('7', 'CHF', 0, ('-7', 'CHF')),
    ('1e2', 'EUR', 2, ('-100.00', 'EUR')),
])
def test_amount_read_with_class_settings(monkeypatch, text, ccy, places, expected):
    (r,) = records(entry(amount=text, ccy=ccy))
    monkeypatch.setattr(Amount, 'decimal_places', places)
    value = r.amount
    assert type(value) is Amount
    assert (str(value.value), value.currency) == expected


def test_amount_read_through_a_replaced_constructor(monkeypatch):
    (r,) = records(entry(amount='3.00'))
    seen = []
    original = Amount.__init__

    def init(self, value, currency=None):
        seen.append((value, currency))
        original(self, value, currency)

    monkeypatch.setattr(Amount, '__init__', init)
    assert r.amount == Amount('-3.00')
    assert seen[0] == (Decimal('-3.00'), 'EUR')
