"""What every class of the package does at the Python boundary."""
import base64
import binascii
import copy
import errno
import json
import os
import pickle

import pytest

import kestrum
from conftest import run_python
from ebics_client_support import PARTNER, PASSPHRASE, USER, user_keys
from kestrum import datev, ebics, sepa
from kestrum._xml import XMLSyntaxError
from mandates_support import debtor, open_store


# An object made by __new__ alone has no C++ object behind it: its methods and
# properties fail with TypeError instead of touching memory never initialised.
@pytest.mark.parametrize("cls, call", [
    (sepa.Account, lambda a: a.iban),
    (sepa.Mandate, lambda m: m.debtor),
    (sepa.CAMTDocument, lambda c: c.iban),
    (datev.DatevKNE, lambda k: k.password),
    (sepa.SEPACreditTransfer, lambda d: d.add_transaction(sepa.Account("DE02120300000000202051", "x"), 1.0, "x")),
    (sepa.SEPACreditTransfer, lambda d: d.render()),
    (sepa.SEPADirectDebit, lambda d: d.render()),
    (sepa.Account, lambda a: a.set_ultimate_name("x")),
    (sepa.MandateManager, lambda m: m.get_mandate("M1")),
    (datev.DatevKNE, lambda k: k.as_dict()),
])
def test_methods_of_an_object_never_initialised_raise(cls, call):
    with pytest.raises(TypeError, match="object is not initialized"):
        call(cls.__new__(cls))


def test_a_method_called_on_a_foreign_object_raises():
    with pytest.raises(TypeError):
        sepa.Account.set_ultimate_name(5, "x")


def _refused(signature, invoked):
    return ("(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. {signature}\n\nInvoked with: {invoked}")


# A foreign self, or none, is refused: by the interpreter for a method, as
# for a built-in type's method; by the library for a property's accessor,
# with the message the binding library gave (which names no function): the
# parameter list that names the class, the arguments as repr() shows them.
@pytest.mark.parametrize("call, message", [
    (lambda: sepa.Account.set_ultimate_name(5, "x"),
     "descriptor 'set_ultimate_name' for 'kestrum.sepa.Account' objects doesn't apply to a 'int' object"),
    (lambda: sepa.Account.set_ultimate_name(name="x"), "unbound method Account.set_ultimate_name() needs an argument"),
    (lambda: sepa.Account.iban.fget(5), _refused("(arg0: kestrum.sepa.Account) -> object", "5")),
    (lambda: sepa.Account.cid.fset(5, "x"), _refused("(arg0: kestrum.sepa.Account, arg1: object) -> None", "5, 'x'")),
    (lambda: sepa.Account.cid.fset(value="x"),
     _refused("(arg0: kestrum.sepa.Account, arg1: object) -> None", "; kwargs: value='x'")),
    (lambda: sepa.SEPATransaction.iban.fget(5), _refused("(arg0: kestrum.sepa.SEPATransaction) -> object", "5")),
    (lambda: sepa.SEPATransaction.iban.fget(), _refused("(arg0: kestrum.sepa.SEPATransaction) -> object", "")),
    (lambda: sepa.SEPACreditTransfer.add_transaction(5),
     "descriptor 'add_transaction' for 'kestrum.sepa.SEPACreditTransfer' objects doesn't apply to a 'int' object"),
    (lambda: sepa.Account.__init__(5, "x"),
     "descriptor '__init__' for 'kestrum.sepa.Account' objects doesn't apply to a 'int' object"),
    (lambda: ebics.EbicsTechnicalError.__init__(5, 1),
     "descriptor '__init__' for 'EbicsTechnicalError' objects doesn't apply to a 'int' object"),
    (lambda: sepa.Amount.convert(), "unbound method Amount.convert() needs an argument"),
    (lambda: sepa.Amount.__add__(), "unbound method Amount.__add__() needs an argument"),
    (lambda: sepa.Amount.value.fget(), _refused("(arg0: object) -> object", "")),
])
def test_a_foreign_self_is_refused(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# Malformed XML is reported as XML parsers report it (a SyntaxError) and as
# the library's other input errors (a ValueError); refused entity
# declarations stay a plain ValueError.
@pytest.mark.parametrize("data, syntax", [
    (b"<a>", True),
    (b"", True),
    ("<Document><x></Document>", True),
    (b'<!DOCTYPE a [<!ENTITY x "y">]><a>&x;</a>', False),
    # an entity of an external subset (never loaded): refused, not read as no text
    (b'<!DOCTYPE Document SYSTEM "camt.dtd"><Document>&ext;</Document>', False),
    # the parser's message quotes bytes that are no UTF-8
    (b"<Document><a></b\xff></Document>", True),
])
def test_malformed_xml_errors(data, syntax):
    with pytest.raises(ValueError) as caught:
        sepa.CAMTDocument(data)
    assert isinstance(caught.value, SyntaxError) is syntax
    if syntax:
        assert type(caught.value) is XMLSyntaxError


# The class lives in the private module its __module__ names, not on the
# package root; an error pickled here is read back by a fresh interpreter.
def test_xml_syntax_error_is_one_importable_class():
    cls = XMLSyntaxError
    assert (cls.__module__, cls.__qualname__) == ("kestrum._xml", "XMLSyntaxError")
    assert not hasattr(kestrum, "XMLSyntaxError")
    with pytest.raises(cls) as caught:
        sepa.CAMTDocument(b"<a>")
    data = pickle.dumps(caught.value)
    proc = run_python(f"import pickle\ne = pickle.loads({data!r})\nprint(type(e).__module__, type(e).__name__, e.args)")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split(" ", 2) == ["kestrum._xml", "XMLSyntaxError", f"{caught.value.args!r}\n"]


def test_unresolvable_entity_reference_is_named():
    with pytest.raises(ValueError, match="^XML entity reference '&ext;' cannot be resolved, line 2$"):
        sepa.CAMTDocument('<!DOCTYPE Document SYSTEM "camt.dtd">\n<Document>&ext;</Document>')


# Text is encoded by its declaration before it is parsed.
def test_xml_text_the_declared_encoding_cannot_hold():
    with pytest.raises(LookupError, match="no-such-codec"):
        sepa.CAMTDocument("<?xml version='1.0' encoding='no-such-codec'?><Document/>")
    with pytest.raises(UnicodeEncodeError) as caught:
        sepa.CAMTDocument("<?xml version='1.0' encoding='ascii'?><Document>\u00e4</Document>")
    e = caught.value
    assert (e.encoding, e.start, e.end, e.reason) == ("ascii", 48, 49, "ordinal not in range(128)")
    assert e.object[e.start] == "\u00e4"


def _pdf_with_line(path, line):
    path.write_bytes(b"%PDF-1.4\ntrailer\n<< >>\n%%SEPA " + line + b"\nstartxref\n9\n%%EOF\n")
    return str(path)


# A damaged mandate info line fails with the decoder's own error.
@pytest.mark.parametrize("line, kind, check", [
    (b"e30", binascii.Error, lambda e: str(e) == "Incorrect padding"),
    (base64.b64encode(b'{"mref": "M\xfc"}'), UnicodeDecodeError,
     lambda e: (e.encoding, e.start, e.end, e.object) == ("ascii", 11, 12, b'{"mref": "M\xfc"}')),
    (base64.b64encode(b'{"mref": '), json.JSONDecodeError, lambda e: e.doc == '{"mref": ' and e.pos == 9),
])
def test_damaged_mandate_info_line(tmp_path, line, kind, check):
    with pytest.raises(kind) as caught:
        sepa.Mandate(_pdf_with_line(tmp_path / "m.pdf", line))
    assert check(caught.value), caught.value


# A path is never cut at a NUL (which would name another file): every call
# taking one refuses it as Python's own file functions do, before anything
# is written.
def _kne():
    kne = datev.DatevKNE(1234567, "Adviser", 12345)
    kne.add(amount=9.5, debitaccount=120, creditaccount=840, date="2018-03-05")
    return kne


def _on_issued(t, call):
    store = open_store(t / "store")
    return call(store, store.add_mandate(debtor(), signature="Max Mustermann"))


@pytest.mark.parametrize("call", [
    lambda t: _kne().save(str(t / "d" / "a\x00b.zip")),
    lambda t: _kne().save(str(t / "d" / "a\x00b")),
    lambda t: open_store(str(t / "d" / "s\x00x")),
    lambda t: _on_issued(t, lambda m, ref: m.get_pdf(ref, save_as=str(t / "d" / "p\x00.pdf"))),
    lambda t: _on_issued(t, lambda m, ref: m.sign_mandate(str(t / "store" / "\x00"), ref)),
    lambda t: _on_issued(t, lambda m, ref: m.archive_mandates(str(t / "d" / "a\x00.zip"))),
    lambda t: sepa.Mandate(str(t / "d" / "m\x00.pdf")),
    lambda t: ebics.EbicsKeyRing(str(t / "d" / "k\x00.json")),
    lambda t: ebics.EbicsKeyRing({}).save(str(t / "d" / "k\x00.json")),
])
def test_paths_with_nul_are_refused(tmp_path, call):
    (tmp_path / "d").mkdir()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(tmp_path)
    assert os.listdir(tmp_path / "d") == []


# Messages that quote a value hold all of it: raw as a %s format puts it,
# or as repr() shows it.
@pytest.mark.parametrize("call, kind, message", [
    (lambda: sepa.Amount(1, "E\x00R"), ValueError, "invalid currency 'E\x00R'"),
    (lambda: sepa.SEPACreditTransfer(sepa.Account("DE89370400440532013000", "x"), scheme="pain.\x00x"),
     ValueError, "invalid pain scheme 'pain.\x00x'"),
    (lambda: ebics.EbicsKeyRing({})["A\x00B"], KeyError, "'A\x00B'"),
    (lambda: datev.DatevKNE(1, "x", 1, "y").add("x", amount=1, date="2020\x00"), ValueError,
     "invalid literal for int() with base 10: '2020\\x00'"),
])
def test_messages_are_never_cut_at_nul(call, kind, message):
    with pytest.raises(kind) as caught:
        call()
    assert caught.value.args == (message,)


# Two bad arguments at once: the first one's error is raised, as arguments
# are converted (and a payment line's checked) in the order the signature
# lists them. Lone surrogates have no UTF-8 or Latin-1 form; the error
# names the character it stopped at.
FIRST, SECOND = "\ud801", "\ud802"
AT_FIRST = r"'\\ud801'"


def _local():
    return sepa.Account("DE02120300000000202051", "Muster GmbH")


def _add_line(**given):
    """The internal base class's add_transaction, which takes the modality."""
    document = sepa.SEPACreditTransfer(_local())
    line = dict(account=_local(), amount=1.5, purpose="Invoice", eref=None, ext_purpose=None, due_date=None,
                modality="NORM")
    return type(document).__mro__[1].add_transaction(document, **dict(line, **given))


def _block_class():
    document = sepa.SEPACreditTransfer(_local())
    document.add_transaction(_local(), 1.5, "Invoice")
    return type(next(iter(document)))


def _user():
    return ebics.EbicsUser(ebics.EbicsKeyRing({}, PASSPHRASE), PARTNER, USER)


def _client():
    """A client of the run's user keys, whose calls here never get as far
    as the network."""
    ring = ebics.EbicsKeyRing({"#USER": copy.deepcopy(user_keys()[0])}, PASSPHRASE)
    return ebics.EbicsClient(ebics.EbicsBank(ring, "KESTRUMT", "https://127.0.0.1:1/"),
                             ebics.EbicsUser(ring, PARTNER, USER))


TOO_BIG = "^int too big to convert$"
TWO_BAD_ARGUMENTS = {
    "add-line-amount": (lambda: _add_line(amount=float("nan"), modality=SECOND), ValueError,
                        "^invalid amount 'nan'$"),
    "add-line-purpose": (lambda: _add_line(purpose=FIRST, modality=SECOND), UnicodeEncodeError, AT_FIRST),
    "transfer-cutoff": (lambda: sepa.SEPACreditTransfer(_local(), cutoff=2 ** 64, cat_purpose=FIRST), OverflowError,
                        TOO_BIG),
    "debit-cat-purpose": (lambda: sepa.SEPADirectDebit(_local(), cat_purpose=FIRST, scheme=SECOND),
                          UnicodeEncodeError, AT_FIRST),
    "transfer-scheme": (lambda: sepa.SEPACreditTransfer(_local(), scheme=FIRST, currency=SECOND),
                        UnicodeEncodeError, AT_FIRST),
    "account-name": (lambda: sepa.Account("DE89370400440532013000", FIRST, country=SECOND), UnicodeEncodeError,
                     AT_FIRST),
    "account-city": (lambda: sepa.Account("DE89370400440532013000", "x", city=FIRST, postcode=SECOND, street=SECOND),
                     UnicodeEncodeError, AT_FIRST),
    "block-kref": (lambda: _block_class()(FIRST, "no date", SECOND), UnicodeEncodeError, AT_FIRST),
    "block-due-date": (lambda: _block_class()("KREF", "no date", SECOND), TypeError, "^a date is required$"),
    "kne-adviserid": (lambda: datev.DatevKNE(FIRST, SECOND, 12345), UnicodeEncodeError, AT_FIRST),
    "kne-dfv": (lambda: datev.DatevKNE(1234567, "x", 12345, dfv=FIRST, mediumid=SECOND, password=SECOND),
                UnicodeEncodeError, AT_FIRST),
    "upload": (lambda: _client().upload(FIRST, b"", params={"a": SECOND}), UnicodeEncodeError, AT_FIRST),
    "download": (lambda: _client().download(FIRST, params={"a": SECOND}), UnicodeEncodeError, AT_FIRST),
    "PTK": (lambda: _client().PTK(FIRST, SECOND), UnicodeEncodeError, AT_FIRST),
    "FUL": (lambda: _client().FUL(FIRST, b"", country=SECOND, TEST=SECOND), UnicodeEncodeError, AT_FIRST),
    "FDL": (lambda: _client().FDL(FIRST, start=SECOND, country=SECOND), UnicodeEncodeError, AT_FIRST),
    "HVD": (lambda: _client().HVD(FIRST, ordertype=SECOND, partnerid=SECOND), UnicodeEncodeError, AT_FIRST),
    "HVT-ordertype": (lambda: _client().HVT("D000", ordertype=FIRST, limit=2 ** 64), UnicodeEncodeError, AT_FIRST),
    "HVT-limit": (lambda: _client().HVT("D000", limit=2 ** 64, partnerid=FIRST), OverflowError, TOO_BIG),
    "import-keys-passphrase": (lambda: _user().import_keys(passphrase=FIRST, A006=SECOND), UnicodeEncodeError,
                               AT_FIRST),
}


@pytest.mark.parametrize("call, kind, message", TWO_BAD_ARGUMENTS.values(), ids=TWO_BAD_ARGUMENTS.keys())
def test_of_two_bad_arguments_the_first_ones_error_is_raised(call, kind, message):
    with pytest.raises(kind, match=message):
        call()


@pytest.fixture(scope="module")
def probe(testing_dir):
    import _kestrum_testing

    return _kestrum_testing


# A C++ exception reaches a caller as the Python error of its kind, never in
# the C++ library's words; core messages arrive whole, bytes that are no
# UTF-8 escaped.
@pytest.mark.parametrize("kind, cls, check", [
    ("filesystem", OSError,
     lambda e: (e.errno, e.strerror, e.filename) == (errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG), "/x/long")),
    ("system", PermissionError, lambda e: (e.errno, e.strerror, e.filename) == (errno.EACCES, os.strerror(errno.EACCES),
                                                                              None)),
    ("bad_alloc", MemoryError, lambda e: e.args == ()),
    ("substr", RuntimeError, lambda e: e.args == ("internal error",)),
    ("stoi", RuntimeError, lambda e: e.args == ("internal error",)),
    ("logic", RuntimeError, lambda e: e.args == ("internal error",)),
    ("value_nul", ValueError, lambda e: e.args == ("invalid currency 'E\x00R'",)),
    ("key_nul", KeyError, lambda e: e.args == ("'E\x00R'",)),
    ("syntax_bytes", XMLSyntaxError, lambda e: e.args == ("tag mismatch: a and b\\xff\\xfe, line 1",)),
    ("os_bytes", FileNotFoundError, lambda e: e.filename == "/tmp/\udcff"),
])
def test_cpp_exceptions_reach_python_in_their_kind(probe, caplog, kind, cls, check):
    with caplog.at_level("DEBUG", logger="kestrum"):
        with pytest.raises(cls) as caught:
            probe.throw_cpp(kind)
    assert type(caught.value) is cls and check(caught.value), repr(caught.value)
    for text in ("filesystem error", "basic_string", "stoi", "bad_alloc", "pybind11"):
        assert text not in str(caught.value)
    if cls is RuntimeError:
        assert any("C++ exception" in r.getMessage() for r in caplog.records)
