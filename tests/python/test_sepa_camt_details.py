"""Transaction details of camt entries: direction, parties, amounts,
references, purpose lines, classification and return information."""
import logging

import pytest

from kestrum.sepa import Amount, CAMTDocument
from camt_fixtures import document, entry, sheet, tx

PARTIES = ('<Dbtr><Nm>D</Nm><PstlAdr><Ctry>AT</Ctry><AdrLine>D-Str. 1</AdrLine><AdrLine/></PstlAdr>'
           '<Id><PrvtId><Othr><Id>DEBTOR-ID</Id></Othr></PrvtId></Id></Dbtr>'
           '<DbtrAcct><Id><IBAN>AT611904300234573201</IBAN></Id></DbtrAcct>'
           '<UltmtDbtr><Nm>UD</Nm></UltmtDbtr>'
           '<Cdtr><Nm>C</Nm><PstlAdr><Ctry>DE</Ctry><AdrLine>C-Str. 2</AdrLine></PstlAdr>'
           '<Id><OrgId><Othr><Id>ORG</Id></Othr></OrgId></Id></Cdtr>'
           '<CdtrAcct><Id><Othr><Id>ACC-C</Id></Othr></Id></CdtrAcct>'
           '<UltmtCdtr><Nm>UC</Nm></UltmtCdtr>')
AGENTS = ('<DbtrAgt><FinInstnId><BIC>BKAUATWW</BIC></FinInstnId></DbtrAgt>'
          '<CdtrAgt><FinInstnId><BIC>COBADEFFXXX</BIC></FinInstnId></CdtrAgt>')
# The local ultimate party and the instruction id have no property; the C++
# tests of the reader check them.
CREDITOR_SIDE = ('C', 'ACC-C', 'COBADEFFXXX', 'DE', ('C-Str. 2',), 'UC', None)
DEBTOR_SIDE = ('D', 'AT611904300234573201', 'BKAUATWW', 'AT', ('D-Str. 1', None), 'UD', 'DEBTOR-ID')


def detail(*details, indicator='DBIT', before='', kind='053'):
    """The detail records of one batch entry (or its single record)."""
    (r,) = CAMTDocument(document(sheet(entry(*details, indicator=indicator, before=before), kind=kind), kind=kind))
    return list(r) if len(r) else [r]


def party(r):
    return (r.name, r.iban, r.bic, r.country, r.address, r.ultimate_name, r.originator_id)


@pytest.mark.parametrize('indicator, reversal, rtrinf, expected', [
    ('DBIT', '', '', CREDITOR_SIDE),
    ('CRDT', '', '', DEBTOR_SIDE),
    ('DBIT', '', '<RtrInf/>', DEBTOR_SIDE),
    ('DBIT', '<RvslInd>true</RvslInd>', '', DEBTOR_SIDE),
    ('DBIT', '<RvslInd>true</RvslInd>', '<RtrInf/>', DEBTOR_SIDE),  # exchanged once
    ('CRDT', '<RvslInd>true</RvslInd>', '<RtrInf/>', CREDITOR_SIDE),
])
def test_direction(indicator, reversal, rtrinf, expected):
    (r,) = detail(tx(amount='1.00', parties=PARTIES, agents=AGENTS, extra=rtrinf),
                  indicator=indicator, before=reversal)
    assert party(r) == expected
    assert r.return_info is None


@pytest.mark.parametrize('lines, expected', [
    ('<AdrLine>A 1</AdrLine><AdrLine/><AdrLine>  </AdrLine>', ('A 1', None, '  ')),
    ('<AdrLine></AdrLine>', (None,)),
    ('<AdrLine/><AdrLine/>', (None, None)),
    ('<AdrLine> x </AdrLine><AdrLine>\u00e4\u00df</AdrLine>', (' x ', '\u00e4\u00df')),
    ('<AdrLine>&amp;</AdrLine><AdrLine><![CDATA[<b>]]></AdrLine>', ('&', '<b>')),
    ('', ()),
])
def test_address_lines(lines, expected):
    parties = '<Dbtr><Nm>D</Nm><PstlAdr><Ctry>AT</Ctry>%s</PstlAdr></Dbtr>' % lines
    (r,) = detail(tx(amount='1.00', parties=parties), indicator='CRDT')
    assert r.address == expected


def test_detail_without_related_parties():
    (r,) = detail(tx(amount='1.00'))
    assert party(r) == (None, None, None, None, (), None, None)


@pytest.mark.parametrize('amt, expected', [
    ('<AmtDtls><TxAmt><Amt Ccy="USD">100.00</Amt></TxAmt></AmtDtls>', Amount('-100.00', 'USD')),
    ('<AmtDtls><TxAmt><Amt>100.00</Amt></TxAmt></AmtDtls>', Amount('-100.00', 'EUR')),
    ('', Amount('-100.00', 'EUR')),  # the entry's amount
])
def test_detail_amount(amt, expected):
    (r,) = detail(tx(extra=amt))
    assert r.amount == expected and r.amount.currency == expected.currency


def own(amount, indicator=None, ccy='EUR'):
    """A detail's own amount, as versions .04 on write it."""
    return '<Amt Ccy="%s">%s</Amt>%s' % (ccy, amount, '<CdtDbtInd>%s</CdtDbtInd>' % indicator if indicator else '')


@pytest.mark.parametrize('indicator, details, expected', [
    ('DBIT', [own('1.00'), own('2.00', 'DBIT')], ['-1.00', '-2.00']),
    ('CRDT', [own('1.00'), own('2.00', 'CRDT')], ['1.00', '2.00']),
    # The detail's own indicator signs its own amount.
    ('DBIT', [own('1.00', 'DBIT'), own('0.50', 'CRDT')], ['-1.00', '0.50']),
    # AmtDtls, where present, is read as before, signed by the entry.
    ('DBIT', [own('9.99', 'CRDT') + '<AmtDtls><TxAmt><Amt Ccy="EUR">1.00</Amt></TxAmt></AmtDtls>', own('2.00')],
     ['-1.00', '-2.00']),
    ('DBIT', ['<AmtDtls><TxAmt><Amt Ccy="EUR">1.00</Amt></TxAmt></AmtDtls>', own('2.00')], ['-1.00', '-2.00']),
    # A later detail with no amount at all keeps the entry's.
    ('DBIT', [own('1.00'), ''], ['-1.00', '-100.00']),
])
def test_detail_own_amount(indicator, details, expected):
    records = detail(*[tx(extra=d) for d in details], indicator=indicator)
    assert [r.amount for r in records] == [Amount(a) for a in expected]


def test_single_detail_with_own_amount_keeps_the_booked_amount():
    (r,) = detail(tx(extra=own('99.00', 'DBIT'), parties=PARTIES))
    assert (r.amount, r.batch, r.name) == (Amount('-100.00'), False, 'C')


def later_form(parties, agents):
    """The same parties as versions .08 on write them: under Pty, BICs as BICFI."""
    for role in ('Dbtr', 'Cdtr', 'UltmtDbtr', 'UltmtCdtr'):
        parties = parties.replace('<%s>' % role, '<%s><Pty>' % role).replace('</%s>' % role, '</Pty></%s>' % role)
    return parties, agents.replace('BIC>', 'BICFI>')


@pytest.mark.parametrize('indicator, expected', [('DBIT', CREDITOR_SIDE), ('CRDT', DEBTOR_SIDE)])
def test_parties_of_later_versions(indicator, expected):
    parties, agents = later_form(PARTIES, AGENTS)
    (r,) = detail(tx(amount='1.00', parties=parties, agents=agents), indicator=indicator)
    assert party(r) == expected


def test_references_and_fallbacks():
    refs = ('<MsgId>M</MsgId><AcctSvcrRef>TXREF</AcctSvcrRef><PmtInfId>P</PmtInfId><InstrId>I</InstrId>'
            '<EndToEndId>E</EndToEndId><MndtId>MANDATE</MndtId><ChqNb>42</ChqNb>')
    own = tx(amount='1.00', refs=refs, extra='<Purp><Cd>SALA</Cd></Purp><AddtlTxInf>TXINFO</AddtlTxInf>')
    bare = tx(amount='2.00', extra='<Purp><Prtry>PROP</Prtry></Purp>')
    before = '<AcctSvcrRef>ENTRYREF</AcctSvcrRef>'
    batch = '<Btch><MsgId>BM</MsgId><PmtInfId>BP</PmtInfId></Btch>'
    (r,) = CAMTDocument(document(sheet(entry(own, bare, before=before, batch=batch,
                                             after='<AddtlNtryInf>ENTRYINFO</AddtlNtryInf>'))))
    a, b = r
    assert (a.msgid, a.bank_reference, a.kref, a.eref, a.mref, a.cheque, a.purpose_code, a.info) == (
        'M', 'TXREF', 'P', 'E', 'MANDATE', '42', 'SALA', 'TXINFO')
    assert (b.msgid, b.bank_reference, b.kref, b.eref, b.mref, b.cheque, b.purpose_code, b.info) == (
        'BM', 'ENTRYREF', 'BP', None, None, None, 'PROP', 'ENTRYINFO')


def test_purpose_lines():
    rmt = ('<Ustrd>  free text </Ustrd><Strd><CdtrRefInf><Ref> RF18539007547034 </Ref></CdtrRefInf>'
           '<AddtlRmtInf>one </AddtlRmtInf><AddtlRmtInf> two</AddtlRmtInf></Strd>'
           '<Strd><AddtlRmtInf>not read</AddtlRmtInf></Strd><Ustrd/>')
    (r,) = detail(tx(amount='1.00', rmt=rmt))
    assert r.purpose == ('RF18539007547034', 'one', 'two', 'free text', '')
    (r,) = detail(tx(amount='1.00', rmt='<Strd><CdtrRefInf><Ref>   </Ref></CdtrRefInf></Strd>'))
    assert r.purpose == ('',)
    (r,) = detail(tx(amount='1.00'))
    assert r.purpose == ()


def bktxcd(code, issuer):
    return '<BkTxCd><Prtry>%s%s</Prtry></BkTxCd>' % (
        '<Cd>%s</Cd>' % code if code is not None else '', '<Issr>%s</Issr>' % issuer if issuer else '')


@pytest.mark.parametrize('code, issuer, addtl, classification, info, warned', [
    ('ABCD+123+45', 'ZKA', '', ('ABCD', '123', '45', None), None, False),
    ('123+ABCD+45+', 'DK', '', ('ABCD', '123', '45', None), None, False),
    ('ABCD+123+45+678+XYZ', 'ZKA', '', ('ABCD', '123', '45', '678'), 'XYZ', False),
    ('ABCD+123+45+678+XYZ', 'ZKA', '<AddtlTxInf>OWN</AddtlTxInf>', ('ABCD', '123', '45', '678'), 'OWN', False),
    ('ABCD+123+45+678+', 'ZKA', '', ('ABCD', '123', '45', '678'), '', False),
    ('ABC+1', 'DK', '', 'ABC+1', None, True),
    ('ABCD+12X', 'ZKA', '', 'ABCD+12X', None, True),
    ('ABCD+1+2+3+4+5', 'ZKA', '', 'ABCD+1+2+3+4+5', None, True),
    ('ABCD+123+45', 'OTHER', '', 'ABCD+123+45', None, False),
    ('ABCD+123+45', None, '', 'ABCD+123+45', None, False),
    ('\u00c4BCD+\u0661\u0662', 'DK', '', ('\u00c4BCD', '\u0661\u0662', None, None), None, False),  # str tests
])
def test_classification(caplog, code, issuer, addtl, classification, info, warned):
    caplog.set_level(logging.WARNING, logger='kestrum.sepa')
    (r,) = detail(tx(amount='1.00', extra=bktxcd(code, issuer) + addtl))
    assert (r.classification, r.info) == (classification, info)
    warnings = [(rec.levelname, rec.msg, rec.args) for rec in caplog.records if rec.name == 'kestrum.sepa']
    assert warnings == ([('WARNING', 'non-standard %s classification: %s', (issuer, code))] if warned else [])


def test_entry_classification_needs_the_detail_issuer():
    entry_code = bktxcd('NMSC+106+9370', 'DK')
    (r,) = detail(tx(amount='1.00'), before=entry_code)
    assert r.classification == 'NMSC+106+9370'
    (r,) = detail(tx(amount='1.00', extra=bktxcd(None, 'ZKA')), before=entry_code)
    assert r.classification == ('NMSC', '106', '9370', None)


@pytest.mark.parametrize('rtrinf, expected', [
    ('<RtrInf><Rsn><Cd>AC04</Cd><Prtry>P</Prtry></Rsn><AddtlInf>closed</AddtlInf><AddtlInf>x</AddtlInf></RtrInf>',
     ('AC04', 'closed')),
    ('<RtrInf><Rsn><Prtry>P</Prtry></Rsn></RtrInf>', ('P', None)),
    ('<RtrInf><AddtlInf>only text</AddtlInf></RtrInf>', (None, 'only text')),
    ('<RtrInf><Rsn/></RtrInf>', None),
])
def test_return_info(rtrinf, expected):
    (r,) = detail(tx(amount='1.00', extra=rtrinf))
    assert r.return_info == expected


def test_get_account_of_a_detail_record():
    (r,) = detail(tx(amount='1.00', parties=PARTIES, agents=AGENTS), indicator='CRDT')
    account = r.get_account()
    assert account.iban == 'AT611904300234573201' and account.name == 'D'
