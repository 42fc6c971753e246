"""Payment documents: construction, order lines, blocks and sending."""
import datetime
import decimal
import logging

import pytest

import kestrum.iban
from kestrum import sepa
from kestrum.sepa import Account, Amount, SEPACreditTransfer, SEPADirectDebit

from conftest import run_python

CID = "DE98ZZZ09999999999"


def creditor_reference(body):
    """An ISO 11649 creditor reference "RF<check digits><body>"."""
    digits = "".join(str(int(c, 36)) for c in body + "RF00")
    return "RF%02i%s" % (98 - int(digits) % 97, body)
LIBRARY = bool(kestrum.iban.kontocheck_version)


def local(iban="DE89370400440532013000", cid=None, **kw):
    a = Account(iban, "Local GmbH", **kw)
    if cid:
        a.cid = cid
    return a


def creditor():
    return Account(("FR1420041010050500013M02606", "BNPAFRPPXXX"), "Jean Dupont")


PARTY = {"iban": "AT611904300234573201", "bic": None, "name": "Max Muster", "country": None,
         "city": None, "postcode": None, "street": None, "ultimate_name": None}


def debtor(mref="M-1", recurrent=True, **record):
    """A debtor account with a mandate of its own making, or (with record
    keys such as b2b and cid) one read from a mandate record."""
    if record:
        return sepa.Mandate(dict({"mref": mref, "signed": "2020-01-02", "recurrent": recurrent,
                                  "debtor": PARTY}, **record)).debtor
    a = Account("AT611904300234573201", "Max Muster")
    a.set_mandate(mref, datetime.date(2020, 1, 2), recurrent=recurrent)
    return a


def transfer(**kw):
    doc = SEPACreditTransfer(local(), **kw)
    doc.scl_check = False
    return doc


def debit(type="CORE", **kw):
    doc = SEPADirectDebit(local(cid=CID), type, **kw)
    doc.scl_check = False
    return doc


def test_base_class_is_internal_and_abstract():
    base = SEPACreditTransfer.__mro__[1]
    assert base.__name__ == "SEPADocument" and SEPADirectDebit.__mro__[1] is base
    assert not hasattr(sepa, "SEPADocument")
    assert "SEPACreditTransfer" in sepa.__all__ and "SEPADirectDebit" in sepa.__all__
    with pytest.raises(TypeError, match="^SEPADocument cannot instantiated directly$"):
        base(local(), 14, True, None, None, None)


def test_new_document():
    ct = SEPACreditTransfer(local(), scheme="PAIN.001.001.03", currency="chf")
    assert (ct.pain_scheme, ct.currency, ct.type, ct.cutoff, ct.batch, ct.cat_purpose) == (
        "pain.001.001.03", "CHF", "NORM", 14, True, None)
    assert len(ct) == 0 and bool(ct) and list(ct) == []
    other = SEPACreditTransfer(local())
    for msgid in (ct.message_id, other.message_id):
        assert len(msgid) == 32 and msgid == msgid.upper() and int(msgid, 16) >= 0
    assert ct.message_id != other.message_id
    dd = SEPADirectDebit(local("GB29NWBK60161331926819", cid=CID))
    assert (dd.pain_scheme, dd.type, dd.cutoff, dd.currency) == ("pain.008.001.02", "CORE", 36, "GBP")
    for name in ("currency", "pain_scheme", "message_id", "account", "type"):
        with pytest.raises(AttributeError):
            setattr(ct, name, None)


@pytest.mark.parametrize("iban,currency", [
    ("CH9300762011623852957", "CHF"), ("GB29NWBK60161331926819", "GBP"),
    ("SE4550000000058398257466", "SEK"), ("DE89370400440532013000", "EUR"),
    ("FR1420041010050500013M02606", "EUR"),
])
def test_default_currency_by_country(iban, currency):
    assert SEPACreditTransfer(local(iban, cid=CID)).currency == currency


@pytest.mark.parametrize("cls,kw,error,message", [
    (SEPACreditTransfer, dict(scheme="pain.008.001.02"), ValueError, "invalid pain scheme 'pain.008.001.02'"),
    (SEPACreditTransfer, dict(scheme="pain.001.001"), ValueError, "invalid pain scheme 'pain.001.001'"),
    (SEPACreditTransfer, dict(scheme="pain.001.001.03.1"), ValueError, "invalid pain scheme 'pain.001.001.03.1'"),
    (SEPACreditTransfer, dict(scheme="pain.001.001.09"), ValueError, "pain scheme version not supported"),
    (SEPADirectDebit, dict(scheme="pain.001.001.03"), ValueError, "invalid pain scheme 'pain.001.001.03'"),
    (SEPACreditTransfer, dict(cat_purpose="sala"), ValueError, "unknown purpose code 'sala'"),
    (SEPACreditTransfer, dict(currency="EU"), ValueError, "invalid currency 'EU'"),
    (SEPACreditTransfer, dict(currency="EU1"), ValueError, "invalid currency 'EU1'"),
    (SEPACreditTransfer, dict(currency="ÄÖÜ"), ValueError, "invalid currency 'ÄÖÜ'"),
    (SEPACreditTransfer, dict(type="norm"), TypeError, None),
    (SEPADirectDebit, dict(type="NORM"), TypeError, None),
    (SEPACreditTransfer, dict(cutoff=12.5), TypeError, None),
    (SEPACreditTransfer, dict(batch="yes"), TypeError, None),
])
def test_constructor_refusals(cls, kw, error, message):
    with pytest.raises(error) as info:
        cls(local(cid=CID), **kw)
    if message:
        assert str(info.value) == message


def test_constructor_accepts():
    assert SEPACreditTransfer(local(), scheme="pain.001.003.03").pain_scheme == "pain.001.003.03"
    assert SEPACreditTransfer(local(), scheme="").pain_scheme == "pain.001.001.03"
    assert SEPACreditTransfer(local(), cat_purpose="SALA").cat_purpose == "SALA"
    assert SEPACreditTransfer(local(), cat_purpose="").cat_purpose == ""
    assert SEPACreditTransfer(local(), currency="XYZ").currency == "XYZ"


@pytest.mark.parametrize("iban,needs_cid", [
    ("IE29AIBK93115212345678", True), ("GB29NWBK60161331926819", True),
    ("ES9121000418450200051332", True), ("DE89370400440532013000", False),
])
def test_creditor_id_of_the_local_account(iban, needs_cid):
    if needs_cid:
        with pytest.raises(ValueError, match="^missing creditor-id for account$"):
            SEPACreditTransfer(local(iban))
    else:
        SEPACreditTransfer(local(iban))
    SEPACreditTransfer(local(iban, cid=CID))
    with pytest.raises(ValueError, match="^missing creditor-id for account$"):
        SEPADirectDebit(local(iban))


def test_scl_check_flag():
    doc = SEPACreditTransfer(local())
    assert doc.scl_check is LIBRARY
    assert SEPACreditTransfer(local("FR1420041010050500013M02606")).scl_check is False
    doc.scl_check = 0
    assert doc.scl_check is False
    if LIBRARY:
        doc.scl_check = "yes"
        assert doc.scl_check is True


def test_scl_check_without_library():
    run = run_python(
        "import sys; sys.modules['kontocheck'] = None\n"
        "from kestrum.sepa import Account, SEPACreditTransfer\n"
        "doc = SEPACreditTransfer(Account('DE89370400440532013000', 'A'))\n"
        "print(doc.scl_check)\n"
        "try:\n    doc.scl_check = True\nexcept RuntimeError as e:\n    print(e, doc.scl_check)\n")
    assert run.stdout.splitlines() == ["False", "kontocheck library not loaded False"], run.stderr


@pytest.mark.skipif(not LIBRARY, reason="the kontocheck library is not installed")
def test_routing_check(caplog):
    doc = SEPACreditTransfer(local())
    assert doc.scl_check
    with pytest.raises(ValueError, match='^payment order type not supported by BIC "ZZZZFRZZ"$'):
        doc.add_transaction(Account(("FR1420041010050500013M02606", "ZZZZFRZZ"), "X"), 1.0, "p")
    # A creditor without BIC is accepted with a warning per line.
    with caplog.at_level(logging.WARNING, logger="kestrum.sepa"):
        doc.add_transaction(Account("FR1420041010050500013M02606", "X"), 1.0, "a")
        doc.add_transaction(Account("FR1420041010050500013M02606", "X"), 1.0, "b")
    assert [r.getMessage() for r in caplog.records if r.name == "kestrum.sepa"] == [
        "could not check against SCL because of missing BIC"] * 2
    assert len(doc) == 1


def test_credit_transfer_record():
    doc = transfer()
    doc.account.ultimate_name = "Local Ultimate"
    cred = creditor()
    t = doc.add_transaction(cred, 12.5, "  Rechnung Nr. 1 für Müller ", eref="E2E-1", ext_purpose="GDDS",
                            due_date="2024-03-05")
    assert t.amount == Amount("-12.50", "EUR") and t.amount.currency == "EUR"
    assert t.purpose == ("Rechnung Nr. 1 fuer Mueller",)
    assert (t.iban, t.bic, t.name, t.eref, t.purpose_code, t.status, t.mref) == (
        "FR1420041010050500013M02606", "BNPAFRPPXXX", "Jean Dupont", "E2E-1", "GDDS", "INFO", None)
    assert t.date == datetime.date(2024, 3, 5) and t.msgid == doc.message_id
    assert t.get_account() is cred
    assert len(t.kref) == 32
    assert doc.add_transaction(cred, 3, "RF18 5390 0754 7034").purpose == ("RF18 5390 0754 7034", "")
    assert doc.add_transaction(cred, 4, ["rf18539007547034", " text "]).purpose == ("RF18539007547034", "text")
    # Not a valid creditor reference, or one preceded by a blank: ordinary text.
    assert doc.add_transaction(cred, 5, "RF19539007547034").purpose == ("RF19539007547034",)
    assert doc.add_transaction(cred, 6, " RF18539007547034").purpose == ("RF18539007547034",)
    t = doc.add_transaction(cred, Amount("7.10", "EUR"), ("RF18539007547034", ""), eref="")
    assert t.amount == Amount("-7.10", "EUR") and t.eref == "" and t.purpose == ("RF18539007547034", "")


def test_direct_debit_record():
    doc = debit()
    t = doc.add_transaction(debtor("MREF-9"), 10, "Beitrag")
    assert t.amount == Amount("10.00", "EUR") and t.mref == "MREF-9"
    assert [b.modality for b in doc] == ["RCUR"]
    doc.add_transaction(debtor("M-2", recurrent=False), 10, "Beitrag 2")
    assert [(b.modality, len(b)) for b in doc] == [("RCUR", 1), ("OOFF", 1)]


def line_refusals():
    long_text = "x" * 141
    return [
        (dict(amount=0.004), ValueError, "invalid amount '0.00'"),
        (dict(amount=-5.0), ValueError, "invalid amount '-5.00'"),
        (dict(amount=float("inf")), ValueError, "invalid amount 'inf'"),
        (dict(amount=Amount("5", "CHF")), ValueError, "currency does not match: CHF"),
        (dict(amount=decimal.Decimal("5")), TypeError, None),
        (dict(amount="5"), TypeError, None),
        (dict(purpose=("a", "b", "c")), ValueError,
         "purpose must be of type str or a tuple/list with exactly two items"),
        (dict(purpose=["12345", "text"]), ValueError, "First item of purpose is not a structured reference"),
        (dict(purpose=long_text), ValueError, "max length of purpose exceeded"),
        (dict(purpose="ä" * 71), ValueError, "max length of purpose exceeded"),
        (dict(purpose=("RF18539007547034" + "0" * 20, "x")), ValueError, None),
        (dict(eref="E" * 36), ValueError, "max length of eref exceeded"),
        (dict(eref=" E2E"), ValueError, "eref contains invalid characters"),
        (dict(eref="E2E/"), ValueError, "eref contains invalid characters"),
        (dict(eref="E2E//1"), ValueError, "eref contains invalid characters"),
        (dict(eref="E2E_1"), ValueError, "eref contains invalid characters"),
        (dict(ext_purpose="gdds"), ValueError, "unknown purpose code 'gdds'"),
        (dict(due_date=-2), TypeError, "'due_date' must be of type date, datetime, str or int"),
        (dict(due_date=1.5), TypeError, None),
        (dict(due_date="05.03.2024"), ValueError, None),
        # shorter than a date: its empty time piece is no number
        (dict(due_date="20240305"), ValueError, "invalid literal for int() with base 10: ''"),
        (dict(due_date="2024-03"), ValueError, "invalid literal for int() with base 10: ''"),
        (dict(due_date="2024"), ValueError, "invalid literal for int() with base 10: ''"),
        (dict(account="DE89370400440532013000"), TypeError, None),
    ]


@pytest.mark.parametrize("change,error,message", line_refusals())
def test_refused_lines_change_nothing(change, error, message):
    doc = transfer()
    doc.add_transaction(creditor(), 1.0, "first")
    blocks = [(b.kref, len(b)) for b in doc]
    args = dict(account=creditor(), amount=1.0, purpose="second")
    args.update(change)
    with pytest.raises(error) as info:
        doc.add_transaction(**args)
    if message:
        assert str(info.value) == message
    assert [(b.kref, len(b)) for b in doc] == blocks
    # A refused line leaves no trace: the same line goes in afterwards.
    doc.add_transaction(creditor(), 1.0, "second")


@pytest.mark.parametrize("field,ok,too_long", [
    ("purpose", "x" * 140, "x" * 141),
    ("purpose", (creditor_reference("1" * 31), "a"), (creditor_reference("1" * 32), "a")),
    ("eref", "E" * 35, "E" * 36),
])
def test_length_limits(field, ok, too_long):
    doc = transfer()
    args = dict(account=creditor(), amount=1.0, purpose="p")
    doc.add_transaction(**dict(args, **{field: ok}))
    with pytest.raises(ValueError, match="^max length of"):
        doc.add_transaction(**dict(args, **{field: too_long}))


@pytest.mark.parametrize("first,second", [
    (dict(), dict(due_date="2030-01-02")),
    (dict(purpose="Invoice 1"), dict(purpose=" invoice  1 ")),
    (dict(eref=None), dict(eref="NOTPROVIDED")),
    (dict(eref=""), dict(eref=None)),
    (dict(amount=1.0), dict(amount=Amount("1.00", "EUR"))),
])
def test_duplicates(first, second):
    doc = transfer()
    base = dict(account=creditor(), amount=1.0, purpose="Invoice 1", due_date="2030-01-01")
    doc.add_transaction(**dict(base, **first))
    with pytest.raises(ValueError, match="^duplicate transaction$"):
        doc.add_transaction(**dict(base, **second))
    # Another document has its own id namespace.
    transfer().add_transaction(**dict(base, **second))


def test_blocks_in_creation_order():
    doc = transfer()
    a = doc.add_transaction(creditor(), 1.0, "a", due_date="2030-01-02")
    b = doc.add_transaction(creditor(), 1.0, "b", due_date=datetime.datetime(2030, 1, 1, 23, 59))
    c = doc.add_transaction(creditor(), 1.0, "c", due_date=datetime.date(2030, 1, 2))
    assert len(doc) == 2
    blocks = list(doc)
    assert [t.purpose for t in blocks[0]] == [("a",), ("c",)] and blocks[0].kref == a.kref == c.kref
    assert blocks[1].due_date == datetime.date(2030, 1, 1) and blocks[1].kref == b.kref
    assert blocks[0].modality == "NORM"
    # A block only holds lines of its key; past dates are taken as they are.
    doc.add_transaction(creditor(), 1.0, "d", due_date="1999-12-31T10:00:00")
    assert list(doc)[2].due_date == datetime.date(1999, 12, 31)
    # None and 0 both mean no lead days.
    doc.add_transaction(creditor(), 1.0, "e")
    doc.add_transaction(creditor(), 1.0, "f", due_date=0)
    doc.add_transaction(creditor(), 1.0, "g", due_date="")
    assert len(doc) == 4 and len(list(doc)[3]) == 3
    assert SEPACreditTransfer(local(), type="HIGH").add_transaction(creditor(), 1.0, "x").amount.value < 0


def test_iterating_while_adding():
    doc = transfer()
    doc.add_transaction(creditor(), 1.0, "a", due_date="2030-01-01")
    for n, block in enumerate(doc):
        doc.add_transaction(creditor(), 1.0, "b%i" % n, due_date="2030-02-0%i" % (n + 1))
    assert len(doc) == 2


def test_iterating_a_block_while_adding_to_it():
    # The block grows under its iterator many times over; like a list, the
    # iteration yields the lines added meanwhile.
    doc = transfer()
    doc.add_transaction(creditor(), 1.0, "0", due_date="2030-01-01")
    seen = []
    for t in next(iter(doc)):
        seen.append(t.purpose[0])
        if len(seen) < 300:
            doc.add_transaction(creditor(), 1.0, str(len(seen)), due_date="2030-01-01")
    assert seen == [str(n) for n in range(300)]
    # An iterator at its end stays there.
    ended = iter(next(iter(doc)))
    assert len(list(ended)) == 300
    doc.add_transaction(creditor(), 1.0, "300", due_date="2030-01-01")
    assert list(ended) == []


def test_block_total_adds_through_the_amount_class_as_it_is_now(monkeypatch):
    # The sum starts at the integer 0: the first addition is Amount's
    # reflected one, every later one its own.
    doc = transfer()
    for value in (1.0, 2.5):
        doc.add_transaction(creditor(), value, "x")
    seen = []
    add, radd = Amount.__add__, Amount.__radd__
    monkeypatch.setattr(Amount, "__add__", lambda a, b: seen.append("add") or add(a, b))
    monkeypatch.setattr(Amount, "__radd__", lambda a, b: seen.append("radd") or radd(a, b))
    assert next(iter(doc)).total() == Amount("-3.50")
    assert seen[0] == "radd" and seen[-1] == "add"


def test_records_handed_out_again_are_the_same_objects():
    doc = transfer()
    held = [doc.add_transaction(creditor(), 1.0, str(n), due_date="2030-01-01") for n in range(3)]
    block = next(iter(doc))
    assert all(a is b for a, b in zip(held, block))
    assert list(block)[0] is held[0]
    purposes = [t.purpose for t in held]
    del held
    # A record nobody holds is handed out as a new object with the same fields.
    assert [t.purpose for t in block] == purposes
    assert isinstance(list(block)[1], sepa.SEPATransaction)


@pytest.mark.parametrize("make,error,message", [
    (lambda: Account("AT611904300234573201", "No Mandate"), ValueError, "account has no mandate"),
    (lambda: debtor(cid="AT12ZZZ00000000001"), RuntimeError, "creditor-id mismatch"),
    (lambda: debtor(b2b=True), RuntimeError, "mandate 'M-1' is B2B only"),
])
def test_mandate_refusals(make, error, message):
    doc = debit()
    with pytest.raises(error) as info:
        # The mandate is checked before the amount.
        doc.add_transaction(make(), -1.0, "x")
    assert str(info.value) == message
    assert len(doc) == 0


def test_mandate_rules():
    core, b2b = debit("CORE"), debit("B2B")
    core.add_transaction(debtor(cid=CID), 1.0, "same creditor")
    core.add_transaction(debtor(b2b=None), 1.0, "unknown b2b")
    b2b.add_transaction(debtor(b2b=None), 1.0, "unknown b2b")
    b2b.add_transaction(debtor(b2b=True), 1.0, "b2b mandate")
    with pytest.raises(RuntimeError, match="^'M-1' is not a B2B mandate$"):
        b2b.add_transaction(debtor(b2b=False), 1.0, "core mandate")
    assert (len(core), len(b2b)) == (1, 1)


def test_invalid_mandate(tmp_path):
    # Validity is the mandate's own rule; a mandate read from a PDF that is
    # closed is refused.
    from test_sepa_mandate import make_pdf
    record = {"mref": "M-PDF", "signed": "2020-01-02", "recurrent": True, "closed": True, "debtor": PARTY}
    mandate = sepa.Mandate(str(make_pdf(tmp_path / "m.pdf", record)))
    with pytest.raises(RuntimeError, match="^mandate 'M-PDF' already executed or expired$"):
        debit().add_transaction(mandate.debtor, 1.0, "x")


class Client:
    """A stand-in EBICS client that records its calls."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name not in ("FUL", "CCT", "CDD", "CDB"):
            raise AttributeError(name)

        def order(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "ORD%i" % len(self.calls)
        return order


@pytest.mark.parametrize("make,use_ful,expected", [
    (lambda: transfer(), None, ("CCT", None)),
    (lambda: transfer(), False, ("CCT", None)),
    (lambda: transfer(), True, ("FUL", "pain.001.001.03.sct")),
    (lambda: transfer(type="HIGH", scheme="PAIN.001.001.03"), True, ("FUL", "pain.001.001.03.sct")),
    (lambda: debit("CORE"), None, ("CDD", None)),
    (lambda: debit("B2B"), None, ("CDB", None)),
    (lambda: debit("CORE"), True, ("FUL", "pain.008.001.02.sdd")),
    (lambda: debit("B2B"), True, ("FUL", "pain.008.001.02.sbb")),
    (lambda: SEPACreditTransfer(local("AT611904300234573201")), None, ("FUL", "pain.001.001.03.sct")),
    (lambda: SEPACreditTransfer(local("AT611904300234573201")), False, ("CCT", None)),
])
def test_send(make, use_ful, expected):
    doc = make()
    doc.scl_check = False
    if doc.type in ("CORE", "B2B"):
        doc.add_transaction(debtor(b2b=None), 1.0, "x")
    else:
        doc.add_transaction(creditor(), 1.0, "x")
    client = Client()
    result = doc.send(client) if use_ful is None else doc.send(client, use_ful=use_ful)
    assert result == "ORD1" and len(client.calls) == 1
    name, args, kwargs = client.calls[0]
    assert (name, kwargs) == (expected[0], {})
    if name == "FUL":
        assert args[0] == expected[1] and isinstance(args[1], bytes)
        assert args[1].startswith(b"<?xml") and doc.message_id.encode() in args[1]
    else:
        assert args == (doc,)


def test_send_failures():
    client = Client()
    with pytest.raises(TypeError):
        transfer().send(client, use_ful="yes")
    for use_ful in (True, None):
        with pytest.raises(RuntimeError, match="^document contains no transactions$"):
            SEPACreditTransfer(local("AT611904300234573201")).send(client, use_ful)
    assert client.calls == []
