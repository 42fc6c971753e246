"""The sweep's table: for every entry of the package's surface, the calls
that run it, each made anew per thread by a maker `make(c)` that returns
(callable, args, kwargs), `c` being the process's Context. Arguments
include the caller's own objects whose methods are Python code
(sweep/callers.py), and calls whose errors leave through the translation
of the library's errors. Property reads need no row of their own: each
class names a maker of an instance (INSTANCES), and a read of every one of
its properties is generated. So are, for the process, every call again
with its arguments by keyword under names of the caller's own str class,
and a call of every method and property with a wrong self (see rows()).

A group of SETTINGS runs in a process whose module and class settings,
which every call reads, are the caller's objects from the start."""
import base64
import copy
import datetime
import decimal
import importlib
import inspect
import operator
import os
import pathlib
import tempfile

import signature_support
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
        settle = SETTINGS.get(setup["group"])
        if settle is not None:
            settle(self)  # before any row of the process runs, and for all of them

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


def _ebics_rows(part):
    def rows():
        from sweep import rows_ebics
        return {entry: makes for entry, makes in rows_ebics.rows().items() if rows_ebics.part_of(entry) == part}
    return rows


def _sepa_settings_rows():
    from sweep import rows_sepa
    return rows_sepa.settings_rows()


def _settle_sepa(context):
    from sweep import rows_sepa
    rows_sepa.settle(context)


GROUPS = {
    "iban": iban_rows,
    "swift": swift_rows,
    "datev": datev_rows,
    "sepa": _sepa_rows,
    "ebics": _ebics_rows("ebics"),
    "ebics_client": _ebics_rows("ebics_client"),
    "ebics_uploads": _ebics_rows("ebics_uploads"),
    "ebics_downloads": _ebics_rows("ebics_downloads"),
    "sepa_settings": _sepa_settings_rows,
}

# What a group's process sets first: settings of the package that a caller
# may replace for every call (a class's attributes, a module's tables),
# which no row may change while the others run.
SETTINGS = {
    "sepa_settings": _settle_sepa,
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
                and is_property(entry)):
            rows[entry] = [_read(makers[owner], name)]
    return rows


def is_property(entry):
    return isinstance(_member(entry)[2], property)


def _member(entry):
    """The module, the class (or None) and the object an entry names: a
    module's function or class, a class's member as its class holds it (a
    property, a classmethod, ...)."""
    from sweep import surface
    module_name = max((m for m in surface.MODULES if entry.startswith(m + ".")), key=len)
    module = importlib.import_module(module_name)
    names = entry[len(module_name) + 1:].rstrip("=").split(".")
    if len(names) == 1:
        return module, None, getattr(module, names[0])
    cls = getattr(module, names[0])
    return module, cls, next(vars(base)[names[1]] for base in cls.__mro__ if names[1] in vars(base))


def group_of(entry):
    module = entry.split(".")[1]
    if module == "ebics":
        from sweep import rows_ebics
        return rows_ebics.part_of(entry)
    return {"_xml": "swift"}.get(module, module)


# --- generated calls ------------------------------------------------------------------------------

KEYWORD_KINDS = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY,
                 inspect.Parameter.VAR_KEYWORD)


def _own_callable(fn):
    """Whether fn is the package's (or a caller's subclass of one of its
    classes): not a wrapper of the sweep's, nor a built-in of Python's."""
    if inspect.isclass(fn):
        return any(_in_package(base.__module__) for base in fn.__mro__)
    func = getattr(fn, "__func__", fn)
    if getattr(func, "__module__", None) is not None:
        return _in_package(func.__module__)
    # A built-in made without a module: what it was found on tells.
    owner = getattr(fn, "__self__", None)
    if inspect.ismodule(owner):
        return _in_package(owner.__name__)
    return owner is not None and _own_callable(owner if inspect.isclass(owner) else type(owner))


def _in_package(module_name):
    return str(module_name).split(".")[0] == "kestrum"


def parameters(entry):
    """The parameters of the entry's callable as its signature shows them
    (self or cls first left out); None for a property, or a callable that
    shows none."""
    _, cls, member = _member(entry)
    if entry.endswith("=") or isinstance(member, property):
        return None
    if isinstance(member, (classmethod, staticmethod)):
        member = member.__func__
    try:
        params = list(signature_support.signature(member).parameters.values())
    except (TypeError, ValueError):
        return None
    if cls is not None and params and params[0].name in ("self", "cls"):
        params = params[1:]
    return params


def _takes_keywords(entry):
    return any(p.kind in KEYWORD_KINDS for p in parameters(entry) or ())


def by_keyword(call):
    """The call with every argument a caller may name passed by keyword, the
    names of the caller's own str class (whose hash and comparison are
    Python code); None when the callable is not the package's or no argument
    can be named."""
    fn, args, kwargs = call
    if not _own_callable(fn):
        return None
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    try:
        bound = sig.bind(*args, **kwargs)
    except TypeError:
        # A call the library refuses: its own keywords, under the caller's names.
        return (fn, args, {OwnStr(name): value for name, value in kwargs.items()}) if kwargs else None
    params = sig.parameters.values()
    # Arguments before a filled *args stay positional.
    spread = any(p.kind is p.VAR_POSITIONAL and bound.arguments.get(p.name) for p in params)
    positional, named = [], {}
    for p in params:
        if p.name not in bound.arguments:
            continue
        value = bound.arguments[p.name]
        if p.kind is p.POSITIONAL_ONLY or (p.kind is p.POSITIONAL_OR_KEYWORD and spread):
            positional.append(value)
        elif p.kind is p.VAR_POSITIONAL:
            positional.extend(value)
        elif p.kind is p.VAR_KEYWORD:
            named.update(value)
        else:
            named[p.name] = value
    if not named:
        return None
    return fn, tuple(positional), {OwnStr(name): value for name, value in named.items()}


def _wrong_self(entry):
    """A maker of the entry's call with a self of no class the library
    takes, whose repr() is Python code (the refusal shows the arguments as
    repr() gives them); None for an entry that takes no self."""
    _, cls, member = _member(entry)
    if cls is None or isinstance(member, (classmethod, staticmethod)):
        return None
    if isinstance(member, property):
        if entry.endswith("="):
            return lambda c: (member.fset, (Odd(), Odd()), {})
        return lambda c: (member.fget, (Odd(),), {})
    fn = getattr(cls, entry.rpartition(".")[2])
    if not _own_callable(fn):
        return None
    return lambda c: (fn, (Odd(), Odd()), {OwnStr("value"): Odd()})


def rows(group, context):
    """The group's calls by row id: "entry#n" for the entry's n-th call in
    the table, "entry#nkw" for that call by keyword (where the entry takes
    keywords), "entry#self" for the call with a wrong self (in the entry's
    own group)."""
    made = {}
    for entry, makes in table(group).items():
        keywords = _takes_keywords(entry)
        for n, make in enumerate(makes):
            made["%s#%d" % (entry, n)] = _bound(make, context, 2)
            if keywords:
                made["%s#%dkw" % (entry, n)] = _bound(lambda c, make=make: by_keyword(make(c)), context, 1)
        wrong = _wrong_self(entry) if group_of(entry) == group else None
        if wrong is not None:
            made[entry + "#self"] = _bound(wrong, context, 1)
    return made


def _bound(make, context, passes):
    """The row's maker for the process, and how often the collection of
    stops runs it: twice for a row of the table (a first call may take
    other ways than the later ones), once for a generated call (the row's
    own calls take those ways already)."""
    def bound():
        return make(context)
    bound.passes = passes
    return bound
