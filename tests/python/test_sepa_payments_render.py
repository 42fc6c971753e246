"""pain.001 and pain.008 files: element by element, and against the XML
schemas of their message types."""
import datetime
import decimal
import itertools
import pathlib
import re

import pytest
from lxml import etree

from kestrum import sepa
from kestrum.sepa import Account, Amount, SEPACreditTransfer, SEPADirectDebit
from paths import schema_file

CID = "DE98ZZZ09999999999"
PARTY = {"iban": "AT611904300234573201", "bic": None, "name": "Max Muster", "country": None,
         "city": None, "postcode": None, "street": None, "ultimate_name": None}


def structured_reference(prefix, body):
    """A structured reference "<prefix><check digits><body>" (MOD 97-10)."""
    digits = "".join(str(int(c, 36)) for c in body + prefix + "00")
    return "%s%02i%s" % (prefix, 98 - int(digits) % 97, body)


SREF = structured_reference("AB", "12345")


def account(iban, name, bic=None, cid=None, ultimate=None, **address):
    a = Account((iban, bic) if bic else iban, name, **address)
    if cid:
        a.cid = cid
    if ultimate:
        a.ultimate_name = ultimate
    return a


def debtor(mref, recurrent=True, signed=datetime.date(2020, 1, 2), **kw):
    a = account(kw.pop("iban", "AT611904300234573201"), kw.pop("name", "Max Muster"), **kw)
    a.set_mandate(mref, signed, recurrent=recurrent)
    return a


def parse(xml):
    root = etree.fromstring(xml)
    ns = root.nsmap[None]
    return root, ns


def texts(root, path):
    ns = {"p": root.nsmap[None]}
    return [e.text for e in root.xpath(path, namespaces=ns)]


def no_scl(doc):
    doc.scl_check = False
    return doc


def test_empty_documents_do_not_render():
    for doc in (SEPACreditTransfer(account("DE89370400440532013000", "A")),
                SEPADirectDebit(account("DE89370400440532013000", "A", cid=CID))):
        with pytest.raises(RuntimeError, match="^document contains no transactions$"):
            doc.render()


def credit_transfer():
    # The BIC is given, as the bank-data library would supply it: the
    # stored files hold it, with or without that library.
    doc = no_scl(SEPACreditTransfer(account("DE89370400440532013000", "Debtor GmbH", bic="COBADEFFXXX",
                                            street="S" * 75, country="DE", postcode="12345")))
    doc.account.ultimate_name = "On Behalf"
    cred = account("fr1420041010050500013m02606", "Jean", bic="bnpafrppxxx", country="fr", city="Paris",
                   ultimate="Final Payee")
    doc.add_transaction(cred, 0.10, "a", due_date="2030-01-01")
    doc.add_transaction(cred, 12.5, ("RF18539007547034", ""), eref="E2E-1", ext_purpose="GDDS",
                        due_date="2030-01-01")
    doc.account.ultimate_name = "Later Name"
    plain = account("AT611904300234573201", "Hans", city="Wien", country="AT")
    for i, purpose in enumerate(["c", (SREF, "text"), ""]):
        doc.add_transaction(plain, 0.20 / 3, purpose, due_date="2030-01-02")
    return doc


def test_pain001_elements():
    doc = credit_transfer()
    xml = doc.render()
    assert xml.startswith(b"<?xml version='1.0' encoding='utf-8'?>\n<Document xmlns=\"urn:iso:std:iso:20022:"
                          b"tech:xsd:pain.001.001.03\">\n  <CstmrCdtTrfInitn>\n    <GrpHdr>\n")
    assert b"<PmtMtd>TRF</PmtMtd>" in xml and b":" not in re.sub(rb'"[^"]*"|>[^<]*<|<\?[^?]*\?>', b"", xml)
    root, ns = parse(xml)
    assert [etree.QName(c).localname for c in root[0]] == ["GrpHdr", "PmtInf", "PmtInf"]
    assert texts(root, "//p:GrpHdr/p:MsgId") == [doc.message_id]
    assert texts(root, "//p:GrpHdr/p:NbOfTxs | //p:GrpHdr/p:CtrlSum") == ["5", "12.81"]
    assert texts(root, "//p:PmtInf/p:NbOfTxs") == ["2", "3"]
    assert texts(root, "//p:PmtInf/p:CtrlSum") == ["12.60", "0.21"]
    assert texts(root, "//p:ReqdExctnDt") == ["2030-01-01", "2030-01-02"]
    assert texts(root, "//p:PmtTpInf/p:InstrPrty") == ["NORM", "NORM"]
    assert not root.xpath("//p:CtgyPurp", namespaces={"p": ns})
    assert texts(root, "//p:GrpHdr/p:InitgPty/*") == ["Debtor GmbH"]
    # Address lines: the street cut to 70 characters, the postcode alone.
    assert texts(root, "(//p:Dbtr)[1]/p:PstlAdr/*") == ["DE", "S" * 70, "12345"]
    tx = root.xpath("//p:CdtTrfTxInf", namespaces={"p": ns})
    assert [etree.QName(c).localname for c in tx[1]] == [
        "PmtId", "Amt", "UltmtDbtr", "CdtrAgt", "Cdtr", "CdtrAcct", "UltmtCdtr", "Purp", "RmtInf"]
    amt = tx[1].find("p:Amt/p:InstdAmt", {"p": ns})
    assert (amt.text, amt.attrib) == ("12.50", {"Ccy": "EUR"})
    assert texts(tx[0], "p:PmtId/p:EndToEndId") == ["NOTPROVIDED"]
    assert texts(tx[1], "p:PmtId/p:EndToEndId") == ["E2E-1"]
    # The debtor's ultimate name as it was when each line was added.
    assert texts(root, "//p:UltmtDbtr/p:Nm") == ["On Behalf", "On Behalf", "Later Name", "Later Name", "Later Name"]
    # IBAN, BIC and country codes are written in upper case.
    assert texts(tx[1], "p:CdtrAgt//p:BIC | p:CdtrAcct//p:IBAN | p:Cdtr//p:Ctry") == [
        "BNPAFRPPXXX", "FR", "FR1420041010050500013M02606"]
    assert texts(tx[1], "p:Cdtr/p:PstlAdr/p:AdrLine") == ["Paris"]
    assert texts(tx[1], "p:RmtInf/p:Strd//*[not(*)]") == ["SCOR", "ISO", "RF18539007547034"]
    assert texts(tx[3], "p:RmtInf/p:Strd//*[not(*)]") == ["SCOR", SREF, "text"]
    assert texts(tx[2], "p:RmtInf/*") == ["c"]
    assert texts(tx[2], "p:CdtrAgt/p:FinInstnId/p:Othr/p:Id") == ["NOTPROVIDED"]
    assert texts(tx[2], "p:Cdtr/p:PstlAdr/*") == ["AT", "Wien"]
    # An empty purpose: no remittance information at all.
    assert tx[4].find("p:RmtInf", {"p": ns}) is None


# Control sums under Amount.decimal_places. The expected values are worked
# out with Python's decimal arithmetic by the rules of Amount: the
# constructor rounds a value through float to decimal_places; a credit
# transfer line is stored as its amount times -1 (a new Amount); a block's
# total() adds its amounts to the integer 0, the message sum adds the block
# sums to Amount("0.00"), and every addition is a new Amount; the file
# writes "%.2f".


@pytest.fixture
def places():
    """Sets Amount.decimal_places for a test and restores it afterwards."""
    saved = Amount.decimal_places

    def set_places(n):
        Amount.decimal_places = n

    yield set_places
    Amount.decimal_places = saved


def rounded(value, places):
    """What Amount's constructor keeps of a value."""
    return decimal.Decimal("%.*f" % (places, float(value)))


def expected_sums(credit, places, lines):
    """The stored amounts, the total() of each block, the block CtrlSums and
    the message CtrlSum of `lines` ((block, value, made_at) each: a float
    when made_at is None, else an Amount made with that many places)."""
    stored = {}
    for block, value, made_at in lines:
        amount = rounded(value, places if made_at is None else made_at)
        stored.setdefault(block, []).append(rounded(-amount, places) if credit else amount)
    totals = []
    for amounts in stored.values():
        total = 0
        for amount in amounts:
            total = rounded(total + amount, places)
        totals.append(total)
    blocks = [rounded(abs(t), places) for t in totals] if credit else totals
    message = rounded("0.00", places)
    for block in blocks:
        message = rounded(message + block, places)
    return stored, totals, ["%.2f" % b for b in blocks], "%.2f" % message


DUE = ("2030-01-01", "2030-01-02")
# (document, decimal_places, lines as (block, value, places the Amount was made with or None for a float))
CONTROL_SUM_CASES = [
    ("credit", 2, [(0, "0.10", None), (0, "12.5", None), (1, "0.0666", None), (1, "0.0666", None)]),
    ("credit", 2, [(0, "1.005", None), (0, "2.675", 3), (1, "0.125", 3)]),
    ("credit", 3, [(0, "1.005", None), (0, "1.005", None), (0, "2.675", None)]),
    ("credit", 3, [(0, "2.675", 3), (0, "1.005", 3), (1, "0.125", 3), (1, "0.0105", None)]),
    ("credit", 3, [(0, "1.115", 2), (0, "0.015", None), (1, "7.0005", 4), (1, "0.125", None)]),
    ("credit", 0, [(0, "1.5", None), (0, "2.5", None), (1, "0.6", None)]),
    ("credit", 0, [(0, "2.50", 2), (0, "1.49", 2), (1, "3.5", 1), (1, "0.75", 2)]),
    ("debit", 2, [(0, "0.10", None), (0, "0.0666", None), (1, "12.5", None), (1, "0.0666", None)]),
    ("debit", 3, [(0, "1.005", None), (0, "1.005", None), (0, "2.675", None)]),
    ("debit", 3, [(0, "2.675", 3), (0, "1.005", 3), (1, "0.125", 3), (1, "0.0105", None)]),
    ("debit", 0, [(0, "1.5", None), (0, "2.5", None), (1, "0.6", None), (1, "7", 0)]),
]


@pytest.mark.parametrize("kind,n,lines", CONTROL_SUM_CASES)
def test_control_sums_follow_decimal_places(places, kind, n, lines):
    credit = kind == "credit"
    doc = no_scl(SEPACreditTransfer(account("DE89370400440532013000", "Debtor GmbH"))) if credit else direct_debit()
    for i, (block, value, made_at) in enumerate(lines):
        if made_at is None:
            places(n)
            amount = float(value)
        else:
            places(made_at)
            amount = Amount(value)
            places(n)
        remote = account("AT611904300234573201", "Max") if credit else debtor("M-%i" % i)
        doc.add_transaction(remote, amount, "line %i" % i, due_date=DUE[block])
    stored, totals, block_sums, message_sum = expected_sums(credit, n, lines)
    assert [[str(t.amount.value) for t in block] for block in doc] == [list(map(str, v)) for v in stored.values()]
    assert [str(block.total().value) for block in doc] == list(map(str, totals))
    root, _ = parse(doc.render())
    assert texts(root, "//p:PmtInf/p:CtrlSum") == block_sums
    assert texts(root, "//p:GrpHdr/p:CtrlSum") == [message_sum]


class IntLike(int):
    """An int subclass: read through its own conversion."""


# Amount.decimal_places set between the lines of one document, each way the
# class attribute can change: (places per line in order, amounts expected).
PLACES_BETWEEN_LINES_CASES = [
    ([2, 0, 2], ["-1.25", "-1", "-1.25"]),
    ([2, 1, 1, 3], ["-1.25", "-1.3", "-1.3", "-1.254"]),
    ([0, 0, IntLike(2)], ["-1", "-1", "-1.25"]),
    ([IntLike(1), IntLike(3)], ["-1.3", "-1.254"]),
]


@pytest.mark.parametrize("steps,expected", PLACES_BETWEEN_LINES_CASES)
def test_decimal_places_set_between_lines_is_followed(places, steps, expected):
    doc = no_scl(SEPACreditTransfer(account("DE89370400440532013000", "Debtor GmbH")))
    got = []
    for i, n in enumerate(steps):
        places(n)
        t = doc.add_transaction(account("AT611904300234573201", "Max"), 1.2537, "line %i" % i, due_date=DUE[0])
        got.append(str(t.amount.value))
    assert got == expected


# A setting beyond a C int fails the line or the file, never cut down to
# its low bits (2**32 + 2 would be taken for 2 places).
@pytest.mark.parametrize("n", [2**32 + 2, 2**70])
def test_decimal_places_beyond_a_c_int_is_an_overflow_error(places, n):
    doc = no_scl(SEPACreditTransfer(account("DE89370400440532013000", "Debtor GmbH")))
    doc.add_transaction(account("AT611904300234573201", "Max"), Amount("1.25"), "line", due_date=DUE[0])
    places(n)
    for use in (doc.render, lambda: doc.add_transaction(account("AT611904300234573201", "Max"), 1.25, "float")):
        with pytest.raises(OverflowError, match="^Python int too large to convert to C int$"):
            use()


def test_two_renderings_differ_only_in_creation_time():
    doc = credit_transfer()
    first, second = doc.render(), doc.render()
    strip = lambda x: re.sub(rb"<CreDtTm>[^<]*</CreDtTm>", b"", x)
    assert strip(first) == strip(second)
    assert re.search(rb"<CreDtTm>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ</CreDtTm>", first)


@pytest.mark.parametrize("iban,path", [
    ("IE29AIBK93115212345678", "p:Id/p:PrvtId/p:Othr/p:Id"),
    ("GB29NWBK60161331926819", "p:Id/p:PrvtId/p:Othr/p:Id"),
    ("ES9121000418450200051332", "p:Id/p:OrgId/p:Othr/p:Id"),
])
def test_initiating_party_identification(iban, path):
    for cls in (SEPACreditTransfer, SEPADirectDebit):
        doc = no_scl(cls(account(iban, "Local", cid=CID), currency="EUR"))
        if cls is SEPADirectDebit:
            doc.add_transaction(debtor("M1"), 1.0, "x")
        else:
            doc.add_transaction(account("AT611904300234573201", "X"), 1.0, "x")
        root, ns = parse(doc.render())
        assert [e.text for e in root.xpath("//p:InitgPty/" + path, namespaces={"p": ns})] == [CID]


def direct_debit(type="CORE", **kw):
    doc = no_scl(SEPADirectDebit(account("DE89370400440532013000", "Creditor AG", bic="COBADEFFXXX", cid=CID,
                                         ultimate="Creditor Ultimate", country="DE", city="Berlin"),
                                 type, **kw))
    return doc


def test_pain008_elements():
    doc = direct_debit(batch=False, cat_purpose="CASH")
    d1 = debtor("M-1", ultimate="Debtor Ultimate", street="Gasse 1", country="AT", postcode="1010",
                city="Wien")
    d2 = debtor("M-2", recurrent=False, signed="2017-11-30")
    doc.add_transaction(d1, 0.10, "first", eref="E-1", ext_purpose="GDDS", due_date="2030-01-01")
    doc.add_transaction(d2, 0.20, "RF18539007547034", due_date="2030-01-01")
    doc.add_transaction(d1, 0.05, "third", due_date="2030-01-01")
    xml = doc.render()
    assert b"<PmtMtd>DD</PmtMtd>" in xml and b"<Cd>CORE</Cd>" in xml
    root, ns = parse(xml)
    assert ns == "urn:iso:std:iso:20022:tech:xsd:pain.008.001.02"
    assert texts(root, "//p:GrpHdr/p:NbOfTxs | //p:GrpHdr/p:CtrlSum") == ["3", "0.35"]
    assert texts(root, "//p:PmtInf/p:SeqTp | //p:PmtInf//p:SeqTp") == ["RCUR", "OOFF"]
    assert texts(root, "//p:PmtInf/p:CtrlSum") == ["0.15", "0.20"]
    assert texts(root, "//p:BtchBookg") == ["false", "false"]
    assert texts(root, "(//p:PmtTpInf)[1]//*[not(*)]") == ["SEPA", "CORE", "RCUR", "CASH"]
    assert texts(root, "//p:CdtrSchmeId//*[not(*)]") == [CID, "SEPA", CID, "SEPA"]
    assert texts(root, "//p:CdtrAgt//p:BIC") == ["COBADEFFXXX", "COBADEFFXXX"]
    tx = root.xpath("//p:DrctDbtTxInf", namespaces={"p": ns})
    assert [etree.QName(c).localname for c in tx[0]] == [
        "PmtId", "InstdAmt", "DrctDbtTx", "UltmtCdtr", "DbtrAgt", "Dbtr", "DbtrAcct", "UltmtDbtr", "Purp",
        "RmtInf"]
    assert texts(tx[0], "p:DrctDbtTx//*[not(*)]") == ["M-1", "2020-01-02", "false"]
    assert texts(tx[2], "p:DrctDbtTx//*[not(*)]") == ["M-2", "2017-11-30", "false"]
    assert texts(tx[0], "p:Dbtr/p:PstlAdr/*") == ["AT", "Gasse 1", "1010 Wien"]
    assert texts(tx[0], "p:UltmtCdtr/p:Nm | p:UltmtDbtr/p:Nm") == ["Creditor Ultimate", "Debtor Ultimate"]
    assert texts(tx[2], "p:DbtrAgt//p:Id | p:PmtId/p:EndToEndId") == ["NOTPROVIDED", "NOTPROVIDED"]
    assert tx[2].find("p:UltmtDbtr", {"p": ns}) is None


def test_pain008_reads_accounts_at_rendering():
    doc = direct_debit("B2B")
    d = sepa.Mandate({"mref": "M-REC", "signed": "2019-05-06", "b2b": True, "debtor": PARTY}).debtor
    doc.add_transaction(d, 1.0, "x")
    del d  # the document keeps the debtor and its mandate
    other = debtor("OLD")
    doc.add_transaction(other, 2.0, "y")
    other.set_mandate("NEW", datetime.date(2021, 2, 3), recurrent=False)
    other.ultimate_name = "New Ultimate"
    root, ns = parse(doc.render())
    assert texts(root, "//p:LclInstrm/p:Cd") == ["B2B", "B2B"]
    assert texts(root, "//p:MndtId | //p:DtOfSgntr") == ["M-REC", "2019-05-06", "NEW", "2021-02-03"]
    # The block (sequence type) stays as it was when the line was added.
    assert texts(root, "//p:SeqTp") == ["OOFF", "RCUR"]
    assert texts(root, "//p:UltmtDbtr/p:Nm") == ["New Ultimate"]


def test_pain008_mandate_without_signature_date():
    doc = direct_debit()
    d = sepa.Mandate({"mref": "M-NODATE", "signed": None, "debtor": PARTY}).debtor
    doc.add_transaction(d, 1.0, "x")
    with pytest.raises(RuntimeError, match="^mandate 'M-NODATE' has no date of signature$"):
        doc.render()


def schema(name):
    parser = etree.XMLParser(no_network=True, resolve_entities=False, load_dtd=False)
    return etree.XMLSchema(etree.parse(str(schema_file("iso20022/" + name + ".xsd")), parser))


def branch_documents():
    """Documents that together take every optional branch of both files."""
    yield "plain credit transfer", credit_transfer()
    high = no_scl(SEPACreditTransfer(account("GB29NWBK60161331926819", "GB Ltd", bic="NWBKGB2L", cid=CID),
                                     type="HIGH", batch=False, cat_purpose="SALA"))
    high.add_transaction(account("CH9300762011623852957", "Swiss AG", country="CH", street="Weg 2",
                                 postcode="8000", city="Zuerich"), 99.99, "Salary", eref="S-1")
    yield "GBP, HIGH, no batch, category purpose", high
    es = no_scl(SEPACreditTransfer(account("ES9121000418450200051332", "ES SA", cid=CID), scheme="pain.001.001.03",
                                   currency="EUR"))
    es.add_transaction(account("IE29AIBK93115212345678", "IE Ltd", bic="AIBKIE2D"), 1, ("RF18539007547034", "x"))
    yield "organisation id", es
    core = direct_debit(batch=False, cat_purpose="CASH")
    core.add_transaction(debtor("M-1", ultimate="U", street="S", country="AT", city="Wien"), 1.0, "first",
                         eref="E-1", ext_purpose="GDDS")
    core.add_transaction(debtor("M-2", recurrent=False, bic="BKAUATWW"), 2.0, (SREF, ""))
    core.add_transaction(debtor("M-3"), 3.0, "")
    yield "CORE, first and recurring", core
    b2b = no_scl(SEPADirectDebit(account("IE29AIBK93115212345678", "IE Ltd", cid=CID), "B2B", currency="EUR"))
    b2b.add_transaction(sepa.Mandate({"mref": "B-1", "signed": "2019-05-06", "b2b": True,
                                      "debtor": PARTY}).debtor, 5.0, "RF18539007547034")
    yield "B2B, private id", b2b


@pytest.mark.parametrize("name,doc", list(branch_documents()), ids=lambda v: v if isinstance(v, str) else "")
def test_renderings_are_schema_valid(name, doc):
    xml = doc.render()
    xsd = schema(doc.pain_scheme)
    tree = etree.fromstring(xml)
    assert xsd.validate(tree), (name, xsd.error_log)


# Every scheme the documents accept that has a schema: the ISO ones and the
# German ones, whose schemas allow less.
CT_SCHEMES = ["pain.001.001.03", "pain.001.002.03", "pain.001.003.03"]
DD_SCHEMES = ["pain.008.001.02", "pain.008.002.02", "pain.008.003.02"]
BIC_EVERYWHERE = ("pain.001.002.03", "pain.008.002.02")
GERMAN = ("pain.001.002.03", "pain.001.003.03", "pain.008.002.02", "pain.008.003.02")
# Not German: no bank-data look-up fills in a BIC.
LOCAL = "FR1420041010050500013M02606"


def ct_shape(scheme, shape):
    """A credit transfer of `scheme` with the lines of one shape; returns the
    document and a function that adds the shape's lines."""
    local_bic = None if shape == "local without BIC" else "BNPAFRPPXXX"
    remote_bic = None if shape == "remote without BIC" else "BKAUATWW"
    kw = {}
    if shape == "initiating party id":
        local = account("GB29NWBK60161331926819", "GB Ltd", bic="NWBKGB2L", cid=CID)
        kw["currency"] = "EUR"
    elif shape == "other currency":
        local = account("CH9300762011623852957", "Swiss AG", bic="UBSWCHZH80A")
    else:
        local = account(LOCAL, "Debtor GmbH", bic=local_bic, country="FR", street="Rue 1", postcode="75001",
                        city="Paris", ultimate="On Behalf")
    doc = no_scl(SEPACreditTransfer(local, scheme=scheme, type="HIGH", batch=False, cat_purpose="SALA", **kw))
    remote = account("AT611904300234573201", "Hans", bic=remote_bic, country="AT", city="Wien", ultimate="Final")
    amounts = [999999999.99, 1000000000.00] if shape == "amount limit" else [1.0, 2.0, 3.0, 4.0, 5.0]
    purposes = ["text", (SREF, "text"), (SREF, ""), ("RF18539007547034", "x"), ""]

    def add():
        for amount, purpose in zip(amounts, purposes):
            doc.add_transaction(remote, amount, purpose, eref="E-%s" % amount, ext_purpose="GDDS")
    return doc, add


def dd_shape(scheme, shape):
    local_bic = None if shape == "local without BIC" else "BNPAFRPPXXX"
    remote_bic = None if shape == "remote without BIC" else "BKAUATWW"
    kw = {}
    if shape == "initiating party id":
        local = account("ES9121000418450200051332", "ES SA", bic="CAIXESBBXXX", cid=CID)
    elif shape == "other currency":
        local = account("CH9300762011623852957", "Swiss AG", bic="UBSWCHZH80A", cid=CID)
    else:
        local = account(LOCAL, "Creditor SA", bic=local_bic, cid=CID, ultimate="Creditor Ultimate")
    doc = no_scl(SEPADirectDebit(local, "B2B" if shape == "B2B" else "CORE", scheme=scheme, batch=False,
                                 cat_purpose="CASH", **kw))
    mref = "M 1" if shape == "mref with blank" else "M-1"
    if shape == "B2B":
        debtors = [sepa.Mandate({"mref": mref, "signed": "2019-05-06", "b2b": True,
                                 "debtor": dict(PARTY, bic=remote_bic)}).debtor]
    else:
        debtors = [debtor(mref, bic=remote_bic, ultimate="U", street="S", country="AT", city="Wien"),
                   debtor("M-2", recurrent=False, bic=remote_bic)]
    amounts = [999999999.99, 1000000000.00] if shape == "amount limit" else [1.0, 2.0, 3.0, 4.0]
    purposes = ["first", (SREF, "text"), (SREF, ""), ""]

    def add():
        for i, (amount, purpose) in enumerate(zip(amounts, purposes)):
            doc.add_transaction(debtors[i % len(debtors)], amount, purpose, eref="E-%i" % i, ext_purpose="GDDS")
    return doc, add


SHAPES = ["BICs", "local without BIC", "remote without BIC", "initiating party id", "other currency",
          "amount limit"]
SCHEME_CASES = ([(s, ct_shape, shape) for s in CT_SCHEMES for shape in SHAPES]
                + [(s, dd_shape, shape) for s in DD_SCHEMES for shape in SHAPES + ["B2B", "mref with blank"]])


def refusal(scheme, shape):
    """The ValueError with which add_transaction refuses what the scheme's
    schema cannot hold, or None."""
    named = "pain scheme '%s'" % scheme
    if scheme in GERMAN and shape == "other currency":
        return "currency 'CHF' not supported by " + named
    if scheme in GERMAN and shape == "amount limit":
        return "amount '1000000000.00' exceeds the maximum of " + named
    if scheme in BIC_EVERYWHERE and shape == "local without BIC":
        return named + " requires a BIC of the local account"
    if scheme in BIC_EVERYWHERE and shape == "remote without BIC":
        return named + " requires a BIC of the account"
    if scheme in GERMAN and shape == "mref with blank":
        return named + " does not allow blanks in mref"
    return None


@pytest.mark.parametrize("scheme, make, shape", SCHEME_CASES,
                         ids=["%s-%s" % (s, shape.replace(" ", "-")) for s, _, shape in SCHEME_CASES])
def test_every_scheme_writes_files_its_schema_accepts(scheme, make, shape):
    xsd = schema(scheme)
    doc, add = make(scheme, shape)
    message = refusal(scheme, shape)
    if message is None:
        add()
        assert xsd.validate(etree.fromstring(doc.render())), (scheme, shape, xsd.error_log)
        return
    with pytest.raises(ValueError, match="^%s$" % re.escape(message)):
        add()
    # Refused before anything changed: only the lines before it are there
    # (the largest amount the scheme takes is the first of its shape).
    assert sum(block.count() for block in doc) == (1 if shape == "amount limit" else 0)
    if len(doc):
        assert xsd.validate(etree.fromstring(doc.render())), (scheme, shape, xsd.error_log)


@pytest.mark.parametrize("scheme", GERMAN)
def test_german_schemes_write_the_reference_without_its_text(scheme):
    make = ct_shape if scheme.startswith("pain.001") else dd_shape
    doc, _ = make(scheme, "BICs")
    if scheme.startswith("pain.001"):
        t = doc.add_transaction(account("AT611904300234573201", "Hans", bic="BKAUATWW"), 1.0, (SREF, "text"))
    else:
        t = doc.add_transaction(debtor("M-9", bic="BKAUATWW"), 1.0, (SREF, "text"))
    assert t.purpose == (SREF, "text")  # the record keeps the text
    root, ns = parse(doc.render())
    assert texts(root, "//p:RmtInf/p:Strd//*[not(*)]") == ["SCOR", SREF]


def test_agents_without_bic_in_the_later_german_schemes():
    doc, add = ct_shape("pain.001.003.03", "remote without BIC")
    add()
    root, ns = parse(doc.render())
    # The creditor's agent is optional there and has no "not provided" form.
    assert not root.xpath("//p:CdtrAgt", namespaces={"p": ns})
    doc, add = ct_shape("pain.001.003.03", "local without BIC")
    add()
    root, ns = parse(doc.render())
    assert texts(root, "//p:DbtrAgt/p:FinInstnId/p:Othr/p:Id") == ["NOTPROVIDED"]
    doc, add = dd_shape("pain.008.003.02", "remote without BIC")
    add()
    root, ns = parse(doc.render())
    assert texts(root, "//p:DbtrAgt/p:FinInstnId/p:Othr/p:Id") == ["NOTPROVIDED"] * 4


def test_german_direct_debit_mandate_replaced_after_adding():
    doc, _ = dd_shape("pain.008.003.02", "BICs")
    d = debtor("M-1", bic="BKAUATWW")
    doc.add_transaction(d, 1.0, "x")
    d.set_mandate("M 2", datetime.date(2021, 2, 3))
    with pytest.raises(ValueError, match="^pain scheme 'pain.008.003.02' does not allow blanks in mref$"):
        doc.render()


EXPECTED = pathlib.Path(__file__).resolve().parents[1] / "data" / "sepa" / "payments" / "expected"


def escaped_addresses():
    doc = no_scl(SEPACreditTransfer(account("DE89370400440532013000", "Debtor", bic="COBADEFFXXX", country="DE",
                                            street="Stra\u00dfe & <Gasse> \"1\" 'a' " + "\u00fc" * 80,
                                            postcode="50667", city="K\u00f6ln")))
    doc.add_transaction(account("AT611904300234573201", "Hans", country="at", street="\u20ac" * 71,
                                city=" Wien "), 7.25, "Rechnung \u00c4nderung 12/2030", eref="A/B-1",
                        due_date="2030-03-04")
    return doc


def stable_bytes(doc):
    """The rendering with what changes from one document to the next (message
    id, creation time, ids derived from the message id, due dates computed
    from today) replaced by fixed marks in the order they appear."""
    xml = re.sub(rb"<CreDtTm>[^<]*</CreDtTm>", b"<CreDtTm>CREATED</CreDtTm>", doc.render())
    xml = xml.replace(doc.message_id.encode(), b"MSGID")
    for i, block in enumerate(doc):
        xml = xml.replace(block.kref.encode(), b"KREF-%i" % i)
        xml = re.sub(rb"(<Reqd(?:ExctnDt|ColltnDt)>)%s<" % block.due_date.isoformat().encode(),
                     rb"\1DUE-%i<" % i, xml, count=1)
    ids = itertools.count()
    return re.sub(rb"<InstrId>[0-9A-F]{32}</InstrId>", lambda m: b"<InstrId>TXID-%i</InstrId>" % next(ids), xml)


def stored_documents():
    yield from branch_documents()
    yield "escaped addresses", escaped_addresses()


@pytest.mark.parametrize("name,doc", list(stored_documents()), ids=lambda v: v if isinstance(v, str) else "")
def test_renderings_match_stored_files(name, doc):
    expected = (EXPECTED / (name.replace(" ", "_").replace(",", "") + ".xml")).read_bytes()
    assert stable_bytes(doc) == expected
