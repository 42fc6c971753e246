"""Small camt documents written for the tests: a builder for the parts that
matter to one rule, everything else left out."""

NS = 'urn:iso:std:iso:20022:tech:xsd:%s'
KINDS = {
    '052': ('camt.052.001.02', 'BkToCstmrAcctRpt', 'Rpt'),
    '053': ('camt.053.001.02', 'BkToCstmrStmt', 'Stmt'),
    '054': ('camt.054.001.02', 'BkToCstmrDbtCdtNtfctn', 'Ntfctn'),
}
IBAN = 'DE89370400440532013000'


def account(iban=IBAN):
    return '<Acct><Id><IBAN>%s</IBAN></Id></Acct>' % iban


def sheet(*content, kind='053', acct=None):
    name = KINDS[kind][2]
    return '<%s>%s%s</%s>' % (name, account() if acct is None else acct, ''.join(content), name)


def document(*sheets, kind='053', msgid='MSG-1', header='', namespace=None):
    """A camt document of `kind` with the given sheets (default: one empty sheet)."""
    version, message, _ = KINDS[kind]
    if not sheets:
        sheets = (sheet(kind=kind),)
    ns = NS % version if namespace is None else namespace
    xmlns = ' xmlns="%s"' % ns if ns else ''
    grp = '<GrpHdr>%s%s</GrpHdr>' % ('<MsgId>%s</MsgId>' % msgid if msgid else '', header)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Document%s><%s>%s%s</%s></Document>'
            % (xmlns, message, grp, ''.join(sheets), message)).encode()


def balance(code, amount='100.00', indicator='CRDT', ccy='EUR', date='<Dt><Dt>2024-01-31</Dt></Dt>'):
    ccy_attr = ' Ccy="%s"' % ccy if ccy else ''
    return ('<Bal><Tp><CdOrPrtry><Cd>%s</Cd></CdOrPrtry></Tp><Amt%s>%s</Amt>'
            '<CdtDbtInd>%s</CdtDbtInd>%s</Bal>' % (code, ccy_attr, amount, indicator, date))


def tx(amount=None, ccy='EUR', refs='', parties='', agents='', rmt='', extra=''):
    """One TxDtls; amount None leaves out AmtDtls."""
    amt = ('<AmtDtls><TxAmt><Amt Ccy="%s">%s</Amt></TxAmt></AmtDtls>' % (ccy, amount)
           if amount is not None else '')
    return '<TxDtls>%s%s%s%s%s%s</TxDtls>' % (
        '<Refs>%s</Refs>' % refs if refs else '', amt,
        '<RltdPties>%s</RltdPties>' % parties if parties else '',
        '<RltdAgts>%s</RltdAgts>' % agents if agents else '',
        '<RmtInf>%s</RmtInf>' % rmt if rmt else '', extra)


def entry(*details, amount='100.00', indicator='DBIT', ccy='EUR', batch='', before='', after='',
          dtls=True):
    """One Ntry; `details` are TxDtls texts (default: one without amount)."""
    if dtls and not details:
        details = (tx(),)
    ntry_dtls = '<NtryDtls>%s%s</NtryDtls>' % (batch, ''.join(details)) if dtls else ''
    ind = '<CdtDbtInd>%s</CdtDbtInd>' % indicator if indicator is not None else ''
    return ('<Ntry><Amt Ccy="%s">%s</Amt>%s<Sts>BOOK</Sts>%s%s%s</Ntry>'
            % (ccy, amount, ind, before, ntry_dtls, after))
