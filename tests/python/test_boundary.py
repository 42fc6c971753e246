"""What every class of the package does at the Python boundary."""
import pytest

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
])
def test_malformed_xml_errors(data, syntax):
    with pytest.raises(ValueError) as caught:
        sepa.CAMTDocument(data)
    assert isinstance(caught.value, SyntaxError) is syntax
