"""The sweep's rows of kestrum.sepa (see sweep/rows.py)."""
import datetime
import decimal

from sweep.callers import (Odd, OwnBytes, OwnDate, OwnDecimal, OwnDict, OwnFloat, OwnInt, OwnList, OwnStr,
                           OwnTuple, own_datetime)
from sweep.rows import AUSTRIAN, AUSTRIAN_BIC, CID, FRENCH, GERMAN, camt_in, misdeclared

ORIGINATOR = "DE02120300000000202051"
PARTY = {"iban": AUSTRIAN, "bic": AUSTRIAN_BIC, "name": "Max Muster", "country": "AT", "city": "Wien",
         "postcode": "1010", "street": "Ring 2", "ultimate_name": None}


def sepa():
    from kestrum import sepa as module
    return module


def account(c=None):
    return sepa().Account(ORIGINATOR, "Muster GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")


def creditor(c=None):
    made = account()
    made.set_creditor_id(CID)
    return made


def debtor(c=None):
    made = sepa().Account((AUSTRIAN, AUSTRIAN_BIC), "Max Muster", "AT", "Wien", "1010", "Ring 2")
    made.set_mandate("M-1", datetime.date(2020, 1, 2), recurrent=True)
    return made


def transfer(c=None):
    doc = sepa().SEPACreditTransfer(account())
    doc.add_transaction(debtor(), 12.5, "Invoice 1", eref="E-1")
    return doc


def debit(c=None):
    doc = sepa().SEPADirectDebit(creditor(), "CORE")
    doc.add_transaction(debtor(), sepa().Amount("49.90"), "Subscription")
    return doc


def camt(c):
    return sepa().CAMTDocument(c.camt)


def record(c):
    return next(iter(camt(c)))


def amount(c=None):
    return sepa().Amount("12.34")


def store(c):
    made = sepa().MandateManager(c.path("store"), creditor())
    made.scl_check = False
    return made


def issued(c):
    """A store with one mandate, and its reference."""
    made = store(c)
    return made, made.add_mandate(debtor(), signature="Max Muster")


def mandate(c):
    made, mref = issued(c)
    return made.get_mandate(mref)


def feed(c, where):
    """An Amount class whose rates come from the test's feed server."""
    return type("FeedAmount", (sepa().Amount,), {"__slots__": (), "_url": c.setup[where]})


class Client:
    """What a payment document's send() calls: an EBICS client's order types."""

    def CCT(self, document):
        return "ORDER"

    CDD = CDB = CCT

    def FUL(self, file_type, data):
        return "ORDER"


def _amount_operator(name, other):
    return lambda c: (getattr(amount(), name), (other,), {})


def rows():
    s = sepa()
    rows = {
        "kestrum.sepa.Account": [
            lambda c: (s.Account, (OwnStr(GERMAN), OwnStr("Max Mustermann")),
                       {"country": OwnStr("DE"), "city": OwnStr("Köln"), "postcode": OwnStr("50667"),
                        "street": OwnStr("Domplatz 1")}),
            lambda c: (s.Account, (OwnTuple((OwnStr(FRENCH), OwnStr("BNPAFRPPXXX"))), "Jean Dupont"), {}),
            lambda c: (s.Account, (OwnList([OwnStr("0532013000"), OwnStr("37040044")]), "Max"), {}),
            lambda c: (s.Account, (OwnStr("DE00"), "Max"), {}),  # ValueError
            lambda c: (s.Account, (Odd(), "Max"), {}),  # TypeError
        ],
        "kestrum.sepa.Account.set_ultimate_name": [lambda c: (account().set_ultimate_name, (OwnStr("Ültimo"),), {})],
        "kestrum.sepa.Account.set_creditor_id": [
            lambda c: (account().set_creditor_id, (OwnStr(CID),), {}),
            lambda c: (account().set_creditor_id, (OwnStr("DE00ZZZ"),), {}),  # ValueError
        ],
        "kestrum.sepa.Account.set_mandate": [
            lambda c: (account().set_mandate, (OwnStr("M-2"), OwnDate(2020, 1, 2)), {"recurrent": OwnInt(1)}),
            lambda c: (account().set_mandate, ("M-3", own_datetime(2020, 1, 2, 10, 0)), {}),
            lambda c: (account().set_mandate, ("M-4", OwnStr("2020-01-02")), {}),
        ],
        "kestrum.sepa.Account.ultimate_name=": [lambda c: (setattr, (account(), "ultimate_name", OwnStr("U")), {})],
        "kestrum.sepa.Account.cid=": [lambda c: (setattr, (account(), "cid", OwnStr(CID)), {})],
        "kestrum.sepa.Amount": [
            lambda c: (s.Amount, (OwnStr("12.345"),), {"currency": OwnStr("usd")}),
            lambda c: (s.Amount, (OwnDecimal("1.005"),), {}),
            lambda c: (s.Amount, (OwnFloat(2.5),), {"currency": OwnStr("EUR")}),
            lambda c: (s.Amount, (OwnInt(3),), {}),
            lambda c: (s.Amount, ("x",), {}),  # ValueError
            lambda c: (s.Amount, (1,), {"currency": OwnStr("EURO")}),  # ValueError
        ],
        "kestrum.sepa.Amount.update_exchange_rates": [
            lambda c: (feed(c, "feed").update_exchange_rates, (), {}),
            lambda c: (feed(c, "missing").update_exchange_rates, (), {}),  # HTTPError
            lambda c: (feed(c, "closed").update_exchange_rates, (), {}),  # URLError
        ],
        "kestrum.sepa.Amount.convert": [
            lambda c: (feed(c, "feed")("10.00").convert, (OwnStr("usd"),), {}),
            lambda c: (feed(c, "feed")("10.00", "USD").convert, (OwnStr("gbp"),), {}),
            lambda c: (feed(c, "missing")("10.00").convert, ("USD",), {}),
        ],
        "kestrum.sepa.Amount.__repr__": [lambda c: (repr, (amount(),), {})],
        "kestrum.sepa.Amount.__str__": [lambda c: (str, (amount(),), {})],
        "kestrum.sepa.Amount.__bool__": [lambda c: (bool, (amount(),), {})],
        "kestrum.sepa.Amount.__neg__": [lambda c: (amount().__neg__, (), {})],
        "kestrum.sepa.Amount.__pos__": [lambda c: (amount().__pos__, (), {})],
        "kestrum.sepa.Amount.__abs__": [lambda c: (abs, (amount(),), {})],
        "kestrum.sepa.Amount.__int__": [lambda c: (int, (amount(),), {})],
        "kestrum.sepa.Amount.__float__": [lambda c: (float, (amount(),), {})],
        "kestrum.sepa.Amount.__round__": [
            lambda c: (round, (amount(), OwnInt(1)), {}),
            lambda c: (round, (amount(),), {}),
        ],
        "kestrum.sepa.SEPATransaction": [lambda c: (s.SEPATransaction, (), {})],  # TypeError
        "kestrum.sepa.SEPATransaction.get_account": [lambda c: (record(c).get_account, (), {})],
        "kestrum.sepa.SEPATransaction.__bool__": [lambda c: (bool, (record(c),), {})],
        "kestrum.sepa.SEPATransaction.__iter__": [lambda c: (list, (record(c),), {})],
        "kestrum.sepa.SEPATransaction.__len__": [lambda c: (len, (record(c),), {})],
        "kestrum.sepa.CAMTDocument": [
            lambda c: (s.CAMTDocument, (c.camt,), {"camt54": OwnList([c.camt54])}),
            lambda c: (s.CAMTDocument, (camt_in(c, "ISO-8859-15"),), {"camt54": OwnDict({"a": c.camt54})}),
            lambda c: (s.CAMTDocument, (camt_in(c, "windows-1252"),), {"camt54": OwnTuple((c.camt54,))}),
            lambda c: (s.CAMTDocument, (OwnStr(camt_in(c, "UTF-8")),), {"camt54": OwnStr(c.camt54.decode())}),
            lambda c: (s.CAMTDocument, (OwnBytes(c.camt),), {"camt54": OwnBytes(c.camt54)}),
            lambda c: (s.CAMTDocument, (camt_in(c, "ascii"),), {}),  # UnicodeEncodeError
            lambda c: (s.CAMTDocument, (camt_in(c, "no-such-codec"),), {}),  # LookupError
            lambda c: (s.CAMTDocument, (b"<Document><unclosed></Document>",), {}),  # XMLSyntaxError
            lambda c: (s.CAMTDocument, (misdeclared(c),), {}),  # ValueError, after records the parser reported
            lambda c: (s.CAMTDocument, (b'<!DOCTYPE d [<!ENTITY e "x">]><d>&e;</d>',), {}),  # ValueError
        ],
        "kestrum.sepa.CAMTDocument.__len__": [lambda c: (len, (camt(c),), {})],
        "kestrum.sepa.CAMTDocument.__bool__": [lambda c: (bool, (camt(c),), {})],
        "kestrum.sepa.CAMTDocument.__iter__": [
            lambda c: (list, (camt(c),), {}),
            lambda c: (lambda doc: list(doc.__iter__(name=OwnStr("Default"), purpose=OwnList([OwnStr("P")]))),
                       (camt(c),), {}),
            lambda c: (lambda doc: list(doc.__iter__(name=Odd())), (camt(c),), {}),  # TypeError
        ],
        "kestrum.sepa.Mandate": [
            lambda c: (s.Mandate, (OwnDict({"mref": OwnStr("M-9"), "signed": OwnStr("2020-01-02"),
                                            "recurrent": True, "debtor": OwnDict(PARTY)}),), {}),
            lambda c: (lambda m: s.Mandate(m.pdf_path), (mandate(c),), {}),
            lambda c: (lambda m: s.Mandate(OwnStr(m.pdf_path)), (mandate(c),), {}),
            lambda c: (s.Mandate, (c.path("missing.pdf"),), {}),  # OSError
        ],
        "kestrum.sepa.Mandate.is_valid": [lambda c: (mandate(c).is_valid, (), {})],
        "kestrum.sepa.Mandate.recurrent=": [lambda c: (setattr, (mandate(c), "recurrent", OwnInt(0)), {})],
        "kestrum.sepa.MandateManager": [
            lambda c: (s.MandateManager, (OwnStr(c.path("store")), creditor()), {}),
            lambda c: (s.MandateManager, (c.path("store"), account()), {}),  # ValueError
        ],
        "kestrum.sepa.MandateManager.scl_check=": [lambda c: (setattr, (store(c), "scl_check", OwnInt(0)), {})],
        "kestrum.sepa.MandateManager.get_mandate": [
            lambda c: (lambda made, mref: made.get_mandate(OwnStr(mref)), issued(c), {}),
            lambda c: (store(c).get_mandate, (OwnStr("NONE"),), {}),
        ],
        "kestrum.sepa.MandateManager.get_account": [
            lambda c: (lambda made, mref: made.get_account(OwnStr(mref)), issued(c), {}),
        ],
        "kestrum.sepa.MandateManager.get_pdf": [
            lambda c: (lambda made, mref: made.get_pdf(OwnStr(mref)), issued(c), {}),
            lambda c: (lambda made, mref: made.get_pdf(mref, save_as=OwnStr(c.path("copy.pdf"))), issued(c), {}),
        ],
        "kestrum.sepa.MandateManager.add_mandate": [
            lambda c: (store(c).add_mandate, (debtor(),),
                       {"mref": OwnStr("ref-1"), "signature": OwnStr("Max Muster"), "recurrent": OwnInt(1),
                        "b2b": OwnInt(0), "lang": OwnStr("de")}),
            lambda c: (store(c).add_mandate, (debtor(),), {"lang": OwnStr("en")}),
            lambda c: (lambda made, mref: made.add_mandate(debtor(), mref=mref), issued(c), {}),  # ValueError
        ],
        "kestrum.sepa.MandateManager.sign_mandate": [
            lambda c: (lambda made, mref: made.sign_mandate(signed_copy(c, made, mref), mref=OwnStr(mref),
                                                           signed=own_datetime(2020, 3, 1, 10, 0)), issued(c), {}),
            lambda c: (lambda made, mref: made.sign_mandate(signed_copy(c, made, mref), mref=mref,
                                                           signed=OwnDate(2020, 3, 1)), issued(c), {}),
            lambda c: (lambda made, mref: made.sign_mandate(signed_copy(c, made, mref), mref=mref,
                                                           signed=OwnStr("2020-03-01T10:00:00+01:00")), issued(c), {}),
        ],
        "kestrum.sepa.MandateManager.update_mandate": [
            lambda c: (lambda made, mref: made.update_mandate(OwnStr(mref), executed=OwnDate(2020, 2, 1)),
                       issued(c), {}),
            lambda c: (lambda made, mref: made.update_mandate(mref, closed=own_datetime(2020, 2, 1, 8, 0)),
                       issued(c), {}),
        ],
        "kestrum.sepa.MandateManager.archive_mandates": [
            lambda c: (store(c).archive_mandates, (OwnStr(c.path("a.zip")),), {}),  # NotImplementedError
        ],
    }
    for name in ("__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__add__", "__radd__", "__sub__",
                 "__rsub__", "__mul__", "__rmul__", "__truediv__", "__floordiv__", "__mod__", "__divmod__"):
        rows["kestrum.sepa.Amount." + name] = [
            _amount_operator(name, OwnDecimal("2.5")),
            _amount_operator(name, OwnFloat(2.5)),
            _amount_operator(name, OwnInt(2)),
            lambda c, name=name: (getattr(amount(), name), (s.Amount("1.00", "USD"),), {}),  # TypeError
            lambda c, name=name: (getattr(amount(), name), (Odd(),), {}),
        ]
    for kind, make in (("SEPACreditTransfer", transfer), ("SEPADirectDebit", debit)):
        prefix = "kestrum.sepa." + kind
        local = account if kind == "SEPACreditTransfer" else creditor
        cls = getattr(s, kind)
        rows[prefix] = [
            lambda c, cls=cls, local=local: (cls, (local(),),
                                             {"cutoff": OwnInt(12), "batch": OwnInt(0),
                                              "cat_purpose": OwnStr("SALA"), "currency": OwnStr("eur")}),
            lambda c, cls=cls, local=local: (cls, (local(),), {"scheme": OwnStr("pain.001.001.03")}),
            lambda c, cls=cls, local=local: (cls, (local(),), {"scheme": "pain.999"}),  # ValueError
            lambda c, cls=cls: (cls, (Odd(),), {}),  # TypeError
        ]
        rows[prefix + ".add_transaction"] = [
            lambda c, make=make: (make().add_transaction, (debtor(), OwnFloat(1.5), OwnStr("Purpose ä")),
                                  {"eref": OwnStr("E-2"), "ext_purpose": OwnStr("GDDS"),
                                   "due_date": OwnDate(2031, 1, 6)}),
            lambda c, make=make: (make().add_transaction, (debtor(), sepa().Amount("2.00"), "P"),
                                  {"due_date": own_datetime(2031, 1, 6, 9, 0)}),
            lambda c, make=make: (make().add_transaction, (debtor(), OwnInt(3), "P"),
                                  {"due_date": OwnStr("2031-01-06")}),
            lambda c, make=make: (make().add_transaction, (debtor(), -1.0, "P"), {}),  # ValueError
            lambda c, make=make: (make().add_transaction, (debtor(), OwnDecimal("1"), "P"), {}),  # TypeError
        ]
        rows[prefix + ".render"] = [lambda c, make=make: (make().render, (), {})]
        rows[prefix + ".scl_check="] = [lambda c, make=make: (setattr, (make(), "scl_check", OwnInt(0)), {})]
        rows[prefix + ".__len__"] = [lambda c, make=make: (len, (make(),), {})]
        rows[prefix + ".__bool__"] = [lambda c, make=make: (bool, (make(),), {})]
        rows[prefix + ".__iter__"] = [lambda c, make=make: (list, (make(),), {})]
        rows[prefix + ".send"] = [
            lambda c, make=make: (make().send, (Client(),), {}),
            lambda c, make=make: (make().send, (Client(),), {"use_ful": OwnInt(1)}),
        ]
    return rows


def signed_copy(c, made, mref):
    """The form as the debtor sends it back, saved as a file."""
    path = c.path("signed.pdf")
    with open(path, "wb") as out:
        out.write(made.get_pdf(mref))
    return OwnStr(path)


# A maker of an instance per class, for the generated property reads.
INSTANCES = {
    "kestrum.sepa.Account": debtor,
    "kestrum.sepa.Amount": amount,
    "kestrum.sepa.SEPATransaction": record,
    "kestrum.sepa.SEPACreditTransfer": transfer,
    "kestrum.sepa.SEPADirectDebit": debit,
    "kestrum.sepa.CAMTDocument": camt,
    "kestrum.sepa.Mandate": mandate,
    "kestrum.sepa.MandateManager": store,
}
