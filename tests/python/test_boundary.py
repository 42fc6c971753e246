"""What every class of the package does at the Python boundary."""
import base64
import binascii
import json
import pickle

import pytest

import kestrum
from kestrum import datev, sepa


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
])
def test_malformed_xml_errors(data, syntax):
    with pytest.raises(ValueError) as caught:
        sepa.CAMTDocument(data)
    assert isinstance(caught.value, SyntaxError) is syntax
    if syntax:
        assert type(caught.value) is kestrum.XMLSyntaxError


def test_xml_syntax_error_is_one_importable_class():
    cls = kestrum.XMLSyntaxError
    assert (cls.__module__, cls.__name__) == ("kestrum", "XMLSyntaxError")
    assert "XMLSyntaxError" not in kestrum.__all__
    with pytest.raises(cls) as caught:
        sepa.CAMTDocument(b"<a>")
    copy = pickle.loads(pickle.dumps(caught.value))
    assert type(copy) is cls and copy.args == caught.value.args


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
