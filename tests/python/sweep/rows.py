"""The sweep's table: for every entry of the package's surface, the calls
that run it, each made anew per thread by a maker `make(c)` that returns
(callable, args, kwargs), `c` being the process's Context. Arguments
include the caller's own objects whose methods are Python code
(sweep/callers.py), and calls whose errors leave through the translation
of the library's errors. Property reads need no row of their own: each
class names a maker of an instance (INSTANCES), and a read of every one of
its properties is generated."""
import base64
import copy
import datetime
import decimal
import operator
import os
import pathlib
import tempfile

from sweep.callers import OwnBytes, OwnDate, OwnFloat, OwnInt, OwnStr, Odd, own_datetime

DATA = pathlib.Path(__file__).resolve().parents[2] / "data"

GERMAN = "DE89370400440532013000"
GERMAN_BIC = "COBADEFFXXX"
AUSTRIAN = "AT611904300234573201"
AUSTRIAN_BIC = "BKAUATWW"
FRENCH = "FR1420041010050500013M02606"
CID = "DE98ZZZ09999999999"


class Context:
    """What the rows of one process share: inputs read once, the servers'
    addresses, a folder for files."""

    def __init__(self, setup):
        self.setup = setup
        self.camt = (DATA / "sepa" / "camt" / "camt053.001.02.xml").read_bytes()
        self.camt54 = (DATA / "sepa" / "camt" / "camt054.001.02.xml").read_bytes()
        self.sta = (DATA / "swift" / "envelope_crlf.sta").read_bytes()
        self.sta_latin1 = (DATA / "swift" / "latin1_lf.sta").read_bytes()
        self.mt942 = (DATA / "swift" / "mt942.sta").read_bytes()

    def folder(self):
        return tempfile.mkdtemp(dir=self.setup["folder"])

    def path(self, name):
        return os.path.join(self.folder(), name)


def misdeclared(c):
    """The camt statement declared in a code page its bytes do not fit:
    libxml2 reports that while it parses, without the GIL, and fails."""
    data = c.camt.replace(b'encoding="UTF-8"', b'encoding="windows-1252"', 1)
    return data.replace(b"</Ustrd>", b"\x81</Ustrd>", 1)


def camt_in(c, encoding):
    """The camt statement declared and encoded in `encoding`, as text."""
    text = c.camt.decode("utf-8").replace('encoding="UTF-8"', 'encoding="%s"' % encoding, 1)
    return text.replace("</Ustrd>", "\u20ac</Ustrd>", 1)


# --- kestrum._xml, kestrum.iban, kestrum.swift ------------------------------------------------

def iban_rows():
    from kestrum import iban
    return {
        "kestrum.iban.check_iban": [
            lambda c: (iban.check_iban, (GERMAN,), {}),
            lambda c: (iban.check_iban, (OwnStr(FRENCH),), {"bic": OwnStr("BNPAFRPP"), "sepa": True}),
            lambda c: (iban.check_iban, (OwnStr(GERMAN), OwnStr(GERMAN_BIC), OwnStr("de")), {}),
            lambda c: (iban.check_iban, (AUSTRIAN,), {"country": "AT", "sepa": OwnInt(1)}),
            lambda c: (iban.check_iban, ("XX00",), {"sepa": True}),  # ValueError
            lambda c: (iban.check_iban, (Odd(),), {}),  # TypeError
        ],
        "kestrum.iban.create_iban": [
            lambda c: (iban.create_iban, (OwnStr("37040044"), OwnStr("0532013000")), {"bic": True}),
            lambda c: (iban.create_iban, (OwnBytes(b"37040044"), b"532013000"), {}),
        ],
        "kestrum.iban.check_bic": [
            lambda c: (iban.check_bic, (OwnStr("bylademm"),), {"country": OwnStr("de")}),
            lambda c: (iban.check_bic, (GERMAN_BIC,), {"scl": OwnStr("SCT")}),
            lambda c: (iban.check_bic, (GERMAN_BIC,), {"scl": True}),
        ],
        "kestrum.iban.get_bic": [
            lambda c: (iban.get_bic, (OwnStr(GERMAN),), {}),
            lambda c: (iban.get_bic, ("DE00123",), {}),
        ],
        "kestrum.iban.parse_iban": [
            lambda c: (iban.parse_iban, (OwnStr(GERMAN.lower()),), {}),
            lambda c: (iban.parse_iban, ("ZZ12",), {}),  # ValueError
        ],
        "kestrum.iban.get_bankname": [
            lambda c: (iban.get_bankname, (OwnStr(GERMAN),), {}),
            lambda c: (iban.get_bankname, (OwnStr(GERMAN_BIC),), {}),
        ],
    }


def swift_rows():
    from kestrum import swift
    return {
        "kestrum.swift.parse_mt940": [
            lambda c: (swift.parse_mt940, (c.sta,), {}),
            lambda c: (swift.parse_mt940, (OwnBytes(c.sta_latin1),), {}),
            lambda c: (swift.parse_mt940, (OwnStr(c.sta_latin1.decode("latin-1")),), {}),
            lambda c: (swift.parse_mt940, (c.mt942,), {}),
            lambda c: (swift.parse_mt940, (b":20:X\r\n:61:25x102C1,00NTRFNONREF\r\n",), {}),  # ValueError
            lambda c: (swift.parse_mt940, (b":20:X\r\n:60F:C250101EURabc\r\n",), {}),  # decimal's error
            lambda c: (swift.parse_mt940, (b":20:X\r\n:99:nothing\r\n",), {}),  # SWIFTParserError
        ],
        "kestrum.swift.SWIFTParserError": [lambda c: (swift.SWIFTParserError, (OwnStr("x"),), {})],
        "kestrum._xml.XMLSyntaxError": [lambda c: (_xml_error(), (OwnStr("x"), 1), {})],
    }


def _xml_error():
    from kestrum import _xml
    return _xml.XMLSyntaxError


# --- kestrum.datev ------------------------------------------------------------------------------

def kne(c):
    from kestrum import datev
    made = datev.DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw12")
    made.add(amount=9.5, debitaccount=1200, creditaccount=8400, date="2018-03-05")
    return made


def datev_rows():
    from kestrum import datev
    posting = dict(amount=OwnFloat(9.5), debitaccount=OwnInt(1200), creditaccount=OwnInt(8400),
                   date=OwnDate(2018, 3, 5), postingtext=OwnStr("Büromaterial"), currency=OwnStr("EUR"),
                   voucherfield1=OwnStr("RE-1"), voucherfield2=OwnInt(14), discount=OwnFloat(0.5))
    return {
        "kestrum.datev.DatevKNE": [
            lambda c: (datev.DatevKNE, (OwnInt(1234567), OwnStr("Adviser"), OwnInt(12345)),
                       {"dfv": OwnStr("AB"), "password": OwnStr("pw12"), "kne": OwnInt(4), "mediumid": OwnInt(1)}),
            lambda c: (datev.DatevKNE, (1234567, "Adviser", 12345), {"dfv": "ABC"}),
            lambda c: (datev.DatevKNE, (Odd(), "Adviser", 12345), {}),  # TypeError
        ],
        "kestrum.datev.DatevKNE.add": [
            lambda c: (kne(c).add, (), dict(posting)),
            lambda c: (kne(c).add, (OwnStr("info"),), dict(posting, amount=OwnFloat(2.5), date=own_datetime(2018, 3, 5))),
            lambda c: (kne(c).add, (), {"amount": 1.0}),  # KeyError
            lambda c: (kne(c).add, (), dict(posting, amount=Odd())),  # TypeError
            lambda c: (kne(c).add, (), {"account": OwnInt(10000), "name1": OwnStr("Muster GmbH"),
                                        "iban": OwnStr(GERMAN), "title": OwnStr("Firma")}),
        ],
        "kestrum.datev.DatevKNE.as_dict": [lambda c: (kne(c).as_dict, (), {})],
        "kestrum.datev.DatevKNE.save": [
            lambda c: (kne(c).save, (c.path("datev.zip"),), {}),
            lambda c: (kne(c).save, (OwnStr(c.folder()),), {}),
            lambda c: (kne(c).save, (c.folder() + "/missing/datev.zip",), {}),  # OSError
        ],
    }


# --- the table ----------------------------------------------------------------------------------

def _sepa_rows():
    from sweep import rows_sepa
    return rows_sepa.rows()


def _ebics_rows():
    from sweep import rows_ebics
    return rows_ebics.rows()


GROUPS = {
    "iban": iban_rows,
    "swift": swift_rows,
    "datev": datev_rows,
    "sepa": _sepa_rows,
    "ebics": _ebics_rows,
}


def instances():
    """A maker of an instance per class, for the generated property reads."""
    from sweep import rows_ebics, rows_sepa
    return {"kestrum.datev.DatevKNE": kne, **rows_sepa.INSTANCES, **rows_ebics.INSTANCES}


def _read(maker, name):
    return lambda c: (getattr, (maker(c), name), {})


def table(group):
    """The group's rows by entry, property reads generated."""
    from sweep import surface
    rows = GROUPS[group]()
    makers = instances()
    for entry in surface.entries():
        owner, _, name = entry.rpartition(".")
        if (entry not in rows and group_of(entry) == group and owner in makers and not name.endswith("=")
                and _is_property(entry)):
            rows[entry] = [_read(makers[owner], name)]
    return rows


def _is_property(entry):
    import importlib
    import inspect
    module, cls, name = entry.rsplit(".", 2)
    return isinstance(inspect.getattr_static(getattr(importlib.import_module(module), cls), name, None), property)


def group_of(entry):
    module = entry.split(".")[1]
    return {"_xml": "swift"}.get(module, module)


def rows(group, context):
    """The group's calls by row id ("entry#n")."""
    return {"%s#%d" % (entry, n): (lambda make: lambda: make(context))(make)
            for entry, makes in table(group).items() for n, make in enumerate(makes)}
