"""The sweep's rows of kestrum.sepa (see sweep/rows.py)."""
import datetime
import decimal
import time

from sweep.callers import (Address, Flag, Odd, OwnBytes, OwnDate, OwnDecimal, OwnDict, OwnFloat, OwnInt, OwnList,
                           OwnStr, OwnTuple, own_datetime)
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


def with_issued(call):
    """A row on a store with one mandate: `call(c, store, mref)` gives the
    row's call."""
    return lambda c: call(c, *issued(c))


def mandate(c):
    made, mref = issued(c)
    return made.get_mandate(mref)


def feed(c, where):
    """An Amount class whose rates come from the test's feed server, into a
    table of its own (Amount's stays as it is for the other rows)."""
    return type("FeedAmount", (sepa().Amount,), {"__slots__": (), "_url": c.setup[where], "exchange_rates": {}})


# Rates of the caller's class, as the feed has them (and one it has not).
RATES = {"USD": "1.0823", "GBP": "0.8457", "JPY": "169.41"}
STALE = dict(RATES, XXX="1.5")
LONG_AGO = datetime.date(2001, 1, 5)


def own_amount(c, rates=RATES, effective=None, implicit=True, where="feed"):
    """An Amount class of the caller's, made per row: every class attribute
    the library reads at call time is the caller's object (rates in an
    OwnDict, a switch whose truth is Python code, ...), and its refresh is a
    Python method. Rates of today need no refresh; no rates always do, and
    an old date does on weekday afternoons."""
    base = sepa().Amount
    day = effective or datetime.date.today()

    class OwnAmount(base):
        __slots__ = ()
        exchange_rates = OwnDict({OwnStr(code): OwnDecimal(rate) for code, rate in rates.items()})
        effective_date = OwnDate(day.year, day.month, day.day)
        _last_update = OwnFloat(time.time() - 3600)
        _url = Address(c.setup[where])
        decimal_places = OwnInt(2)
        default_currency = OwnStr("EUR")
        implicit_conversion = Flag(implicit)

        @classmethod
        def update_exchange_rates(cls):
            return base.update_exchange_rates.__func__(cls)

    return OwnAmount


def own_pair(c, implicit):
    """Two amounts of one caller's Amount class, in dollars and in euros."""
    cls = own_amount(c, implicit=implicit)
    return cls("10.00", "USD"), cls("2.50", "EUR")


class Client:
    """What a payment document's send() calls: an EBICS client's order types."""

    def CCT(self, document):
        return "ORDER"

    CDD = CDB = CCT

    def FUL(self, file_type, data):
        return "ORDER"


def _amount_operator(name, other):
    return lambda c: (getattr(amount(), name), (other,), {})


def _own_operator(name, implicit):
    """The operator between two amounts of different currencies of the
    caller's class: converted with its rates, or refused."""
    return lambda c: (lambda mine, other: (getattr(mine, name), (other,), {}))(*own_pair(c, implicit))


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
            lambda c: (own_amount(c), (OwnStr("12.345"),), {}),
            lambda c: (own_amount(c), (OwnFloat(2.5), OwnStr("usd")), {}),
        ],
        "kestrum.sepa.Amount.update_exchange_rates": [
            lambda c: (feed(c, "feed").update_exchange_rates, (), {}),
            lambda c: (feed(c, "missing").update_exchange_rates, (), {}),  # HTTPError
            lambda c: (feed(c, "closed").update_exchange_rates, (), {}),  # URLError
            lambda c: (own_amount(c, STALE, LONG_AGO).update_exchange_rates, (), {}),
            lambda c: (own_amount(c, {}, where="missing").update_exchange_rates, (), {}),  # HTTPError
        ],
        "kestrum.sepa.Amount.convert": [
            lambda c: (feed(c, "feed")("10.00").convert, (OwnStr("usd"),), {}),
            lambda c: (feed(c, "feed")("10.00", "USD").convert, (OwnStr("gbp"),), {}),
            lambda c: (feed(c, "missing")("10.00").convert, ("USD",), {}),
            lambda c: (own_amount(c)("10.00").convert, (OwnStr("usd"),), {}),
            lambda c: (own_amount(c)("10.00", "USD").convert, (OwnStr("gbp"),), {}),
            lambda c: (own_amount(c, {})("10.00").convert, (OwnStr("usd"),), {}),  # refreshed
            lambda c: (own_amount(c, STALE, LONG_AGO)("10.00").convert, (OwnStr("jpy"),), {}),
            lambda c: (own_amount(c)("10.00").convert, (OwnStr("chf"),), {}),  # ValueError: no rate
        ],
        "kestrum.sepa.Amount.__repr__": [lambda c: (repr, (amount(),), {}),
                                         lambda c: (repr, (own_amount(c)(OwnStr("7.5"), OwnStr("usd")),), {})],
        "kestrum.sepa.Amount.__str__": [lambda c: (str, (amount(),), {}),
                                        lambda c: (str, (own_amount(c)(OwnStr("7.5")),), {})],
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
            lambda c: (s.Mandate, (mandate(c).pdf_path,), {}),
            lambda c: (s.Mandate, (OwnStr(mandate(c).pdf_path),), {}),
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
            with_issued(lambda c, made, mref: (made.get_mandate, (OwnStr(mref),), {})),
            lambda c: (store(c).get_mandate, (OwnStr("NONE"),), {}),
        ],
        "kestrum.sepa.MandateManager.get_account": [
            with_issued(lambda c, made, mref: (made.get_account, (OwnStr(mref),), {})),
        ],
        "kestrum.sepa.MandateManager.get_pdf": [
            with_issued(lambda c, made, mref: (made.get_pdf, (OwnStr(mref),), {})),
            with_issued(lambda c, made, mref: (made.get_pdf, (mref,), {"save_as": OwnStr(c.path("copy.pdf"))})),
        ],
        "kestrum.sepa.MandateManager.add_mandate": [
            lambda c: (store(c).add_mandate, (debtor(),),
                       {"mref": OwnStr("ref-1"), "signature": OwnStr("Max Muster"), "recurrent": OwnInt(1),
                        "b2b": OwnInt(0), "lang": OwnStr("de")}),
            lambda c: (store(c).add_mandate, (debtor(),), {"lang": OwnStr("en")}),
            with_issued(lambda c, made, mref: (made.add_mandate, (debtor(),), {"mref": mref})),  # ValueError
        ],
        "kestrum.sepa.MandateManager.sign_mandate": [
            with_issued(lambda c, made, mref: (made.sign_mandate, (signed_copy(c, made, mref),),
                                               {"mref": OwnStr(mref), "signed": own_datetime(2020, 3, 1, 10, 0)})),
            with_issued(lambda c, made, mref: (made.sign_mandate, (signed_copy(c, made, mref),),
                                               {"mref": mref, "signed": OwnDate(2020, 3, 1)})),
            with_issued(lambda c, made, mref: (made.sign_mandate, (signed_copy(c, made, mref),),
                                               {"mref": mref, "signed": OwnStr("2020-03-01T10:00:00+01:00")})),
        ],
        "kestrum.sepa.MandateManager.update_mandate": [
            with_issued(lambda c, made, mref: (made.update_mandate, (OwnStr(mref),),
                                               {"executed": OwnDate(2020, 2, 1)})),
            with_issued(lambda c, made, mref: (made.update_mandate, (mref,),
                                               {"closed": own_datetime(2020, 2, 1, 8, 0)})),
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
    # Amounts of the caller's class in two currencies: converted where its
    # switch says so (its rates, its convert), else refused.
    for name in ("__lt__", "__le__", "__gt__", "__ge__", "__add__", "__radd__", "__sub__", "__rsub__",
                 "__truediv__", "__floordiv__", "__mod__", "__divmod__"):
        rows["kestrum.sepa.Amount." + name] += [_own_operator(name, True), _own_operator(name, False)]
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


def settle(c):
    """The caller's settings of kestrum.sepa for a whole process, each the
    caller's object equal to what it replaces: the Amount class's
    attributes (read by every amount the library makes, reads or rounds;
    rates of today and the local feed, so that nothing refreshes) and the
    module's code tables (read by the checks of purpose codes and the
    mandate forms)."""
    s = sepa()
    today = datetime.date.today()
    s.Amount.decimal_places = OwnInt(s.Amount.decimal_places)
    s.Amount.default_currency = OwnStr(s.Amount.default_currency)
    s.Amount.implicit_conversion = Flag(bool(s.Amount.implicit_conversion))
    s.Amount.exchange_rates = OwnDict({OwnStr(code): OwnDecimal(rate) for code, rate in RATES.items()})
    s.Amount.effective_date = OwnDate(today.year, today.month, today.day)
    s.Amount._last_update = OwnFloat(time.time())
    s.Amount._url = OwnStr(c.setup["feed"])
    for name in ("CATEGORY_PURPOSE_CODES", "EXTERNAL_PURPOSE_CODES"):
        setattr(s, name, OwnDict({OwnStr(code): OwnStr(text) for code, text in getattr(s, name).items()}))
    s.MANDATE_TEMPLATES = OwnDict({OwnStr(scheme): OwnDict({OwnStr(lang): OwnStr(text) for lang, text in texts.items()})
                                   for scheme, texts in s.MANDATE_TEMPLATES.items()})


def settings_rows():
    """The calls that read the settings settle() made the caller's."""
    s = sepa()
    return {
        "kestrum.sepa.Amount": [
            lambda c: (s.Amount, (OwnStr("12.345"),), {}),
            lambda c: (s.Amount, (OwnFloat(2.5), "USD"), {}),
        ],
        "kestrum.sepa.Amount.convert": [
            lambda c: (amount().convert, (OwnStr("usd"),), {}),
            lambda c: (s.Amount("10.00", "USD").convert, ("GBP",), {}),
        ],
        "kestrum.sepa.Amount.__add__": [lambda c: (amount().__add__, (s.Amount("1.00", "USD"),), {})],  # TypeError
        "kestrum.sepa.Amount.__round__": [lambda c: (round, (amount(), 1), {})],
        "kestrum.sepa.CAMTDocument": [lambda c: (s.CAMTDocument, (c.camt,), {"camt54": c.camt54})],
        "kestrum.sepa.CAMTDocument.__iter__": [lambda c: (list, (camt(c),), {})],
        "kestrum.sepa.CAMTDocument.balance_close": [lambda c: (getattr, (camt(c), "balance_close"), {})],
        "kestrum.sepa.SEPATransaction.amount": [lambda c: (getattr, (record(c), "amount"), {})],
        "kestrum.sepa.SEPACreditTransfer": [
            lambda c: (s.SEPACreditTransfer, (account(),), {"cat_purpose": OwnStr("SALA")}),
            lambda c: (s.SEPACreditTransfer, (account(),), {"cat_purpose": OwnStr("NONE")}),  # ValueError
        ],
        "kestrum.sepa.SEPACreditTransfer.add_transaction": [
            lambda c: (transfer().add_transaction, (debtor(), s.Amount("2.00"), "P"), {"ext_purpose": OwnStr("GDDS")}),
            lambda c: (transfer().add_transaction, (debtor(), OwnFloat(1.5), "P"), {"ext_purpose": OwnStr("NONE")}),
        ],
        "kestrum.sepa.SEPADirectDebit.add_transaction": [
            lambda c: (debit().add_transaction, (debtor(), 3.25, "P"), {}),
        ],
        "kestrum.sepa.SEPACreditTransfer.render": [lambda c: (transfer().render, (), {})],
        "kestrum.sepa.SEPADirectDebit.render": [lambda c: (debit().render, (), {})],
        "kestrum.sepa.SEPACreditTransfer.send": [lambda c: (transfer().send, (Client(),), {"use_ful": True})],
        "kestrum.sepa.MandateManager.add_mandate": [
            lambda c: (store(c).add_mandate, (debtor(),), {"lang": OwnStr("de")}),
            lambda c: (store(c).add_mandate, (debtor(),), {"b2b": True}),  # the debtor's country's form
            lambda c: (store(c).add_mandate, (debtor(),), {"lang": OwnStr("pt")}),  # ValueError
        ],
    }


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
