"""Mandate built from mandate PDFs and from MandateInfo dicts."""
import base64
import datetime
import json
import os
import re

import pytest

from kestrum import sepa


def make_pdf(path, record=None, eol=b"\n"):
    """A minimal PDF; with a record it carries the mandate info line."""
    lines = [b"%PDF-1.4", b"1 0 obj", b"<< /Type /Catalog >>", b"endobj", b"trailer", b"<< /Root 1 0 R >>"]
    if record is not None:
        lines.append(b"%%SEPA " + base64.b64encode(json.dumps(record).encode("ascii")))
    lines += [b"startxref", b"9", b"%%EOF", b""]
    path.write_bytes(eol.join(lines))
    return path


PARTY = {"iban": "DE89370400440532013000", "bic": "COBADEFFXXX", "name": "Max Muster",
         "country": "DE", "city": "Berlin", "postcode": "10115", "street": "Hauptstr. 1",
         "ultimate_name": None}


def test_record_with_reference_only():
    m = sepa.Mandate({"mref": "M000001", "signed": None})
    assert m.mref == "M000001"
    assert [m.signed, m.recurrent, m.b2b, m.cid, m.created, m.modified, m.executed, m.closed,
            m.debtor, m.creditor, m.pdf_path] == [None] * 11
    assert m.is_valid()
    assert sepa.Mandate({"mref": "M1", "signed": None, "closed": True}).is_valid()


@pytest.mark.parametrize("record,key", [({"mref": "M1"}, "signed"), ({"signed": None}, "mref")])
def test_missing_required_keys(record, key):
    with pytest.raises(KeyError, match=key):
        sepa.Mandate(record)


def test_record_values_are_kept_as_recorded():
    m = sepa.Mandate({"mref": "M1", "signed": "2024-01-02", "recurrent": 1, "b2b": 0, "cid": "x",
                      "created": "2024-01-02T10:11:12.000345", "executed": "2024-02-03", "closed": False})
    assert m.signed == datetime.date(2024, 1, 2)
    assert m.created == datetime.datetime(2024, 1, 2, 10, 11, 12)
    assert (m.recurrent, m.b2b, m.cid, m.closed) == (1, 0, "x", False)
    m.recurrent = "yes"
    assert m.recurrent is True
    m.recurrent = 0
    assert m.recurrent is False
    with pytest.raises(AttributeError):
        m.mref = "M2"


@pytest.mark.parametrize("path", [42, None, ["a"]])
def test_path_must_be_text_or_dict(path):
    with pytest.raises(TypeError, match="^'path' must be"):
        sepa.Mandate(path)


def test_from_pdf(tmp_path, monkeypatch):
    record = {"mref": "M000001", "signed": "2024-01-02", "recurrent": True, "b2b": False,
              "cid": "DE98ZZZ09999999999", "created": "2024-01-01T09:00:00", "modified": None,
              "executed": None, "closed": False}
    make_pdf(tmp_path / "m.pdf", record, eol=b"\r\n")
    monkeypatch.chdir(tmp_path)
    m = sepa.Mandate(b"m.pdf")
    assert m.pdf_path == os.path.join(str(tmp_path), "m.pdf")
    assert m.mref == "M000001" and m.recurrent is True
    assert m.is_valid() == ((datetime.date.today() - datetime.date(2024, 1, 2)).days <= 1080)


def test_pdf_errors(tmp_path):
    with pytest.raises(ValueError, match="^path does not exist$"):
        sepa.Mandate(str(tmp_path))
    with pytest.raises(ValueError, match="^path does not exist$"):
        sepa.Mandate(str(tmp_path / "missing.pdf"))
    with pytest.raises(RuntimeError, match="^PDF is not a SEPA mandate$"):
        sepa.Mandate(str(make_pdf(tmp_path / "plain.pdf")))
    (tmp_path / "text.pdf").write_bytes(b"no pdf at all")
    with pytest.raises(RuntimeError, match="^no valid pdf file$"):
        sepa.Mandate(str(tmp_path / "text.pdf"))


@pytest.mark.parametrize("text, message", [
    ('{"mref": "M1", "signed": null', r"line 1 column 30 \(char 29\)$"),
    ('{"mref": "M1", "signed": null, "x": 1e400}', r"^number out of range: line 1 column 37 \(char 36\)$"),
    ('{"mref": "M1", "signed": null, "x": %s}' % ("9" * 400), r"^number out of range: line 1 column 37"),
    ('{"mref": "M1", "signed": null, "x": -Infinity}', r"^number out of range: line 1 column 37 \(char 36\)$"),
    ('{"mref": "M1", "signed": null, "x": NaN}', r"^number out of range: line 1 column 37 \(char 36\)$"),
])
def test_damaged_record_raises_the_decoder_error(tmp_path, text, message):
    path = tmp_path / "damaged.pdf"
    make_pdf(path, {})
    path.write_bytes(path.read_bytes().replace(base64.b64encode(b"{}"), base64.b64encode(text.encode())))
    with pytest.raises(json.JSONDecodeError, match=message):
        sepa.Mandate(str(path))


# A dict is read as its json.dumps text, as a file's record is: a number the
# record could not keep is refused, named by its keys (the caller never saw
# that text, so no line and column of it), the text and place kept on the
# error all the same.
@pytest.mark.parametrize("number", [10 ** 400, -10 ** 400, 2 ** 64, float("inf"), float("-inf"), float("nan")],
                         ids=["huge", "-huge", "2**64", "inf", "-inf", "nan"])
def test_record_with_a_number_it_cannot_keep(number):
    record = {"mref": "M1", "signed": None, "x": number}
    text = json.dumps(record)
    with pytest.raises(json.JSONDecodeError) as refused:
        sepa.Mandate(record)
    e = refused.value
    assert str(e) == e.msg == "number out of range at ['x']"
    assert (e.doc, e.pos) == (text, len(text) - len(json.dumps(number)) - 1)


@pytest.mark.parametrize("record, where", [
    ({"debtor": {"iban": "AT611904300234573201", "amount": 1e400}}, "['debtor']['amount']"),
    ({"limits": [1, {"daily": [2, -2 ** 64]}]}, "['limits'][1]['daily'][1]"),
    ({"it's \"quoted\"": float("nan")}, "['it\\'s \"quoted\"']"),
    ({"gr\u00fc\u00dfe": 1e400, "after": 1e400}, "['gr\u00fc\u00dfe']"),  # the first one
])
def test_record_names_a_nested_number_by_its_keys(record, where):
    with pytest.raises(json.JSONDecodeError, match=r"\Anumber out of range at %s\Z" % re.escape(where)):
        sepa.Mandate(dict({"mref": "M1", "signed": None}, **record))


def test_record_with_numbers_at_the_ends_of_their_range():
    m = sepa.Mandate({"mref": "M1", "signed": None, "recurrent": 2 ** 64 - 1, "b2b": -2 ** 63, "closed": -1e308})
    assert (m.recurrent, m.b2b, m.closed) == (2 ** 64 - 1, -2 ** 63, -1e308)


def test_debtor_links_back_to_its_mandate():
    if not hasattr(sepa, "Account"):
        pytest.skip("Account is not built in this tree")
    m = sepa.Mandate({"mref": "M1", "signed": None, "cid": "de98zzz09999999999",
                      "debtor": PARTY, "creditor": dict(PARTY, bic=None)})
    assert m.creditor.cid == "de98zzz09999999999"  # as recorded, unchecked
    assert m.creditor.mandate is None and m.debtor.cid is None
    debtor = m.debtor
    del m
    assert debtor.mandate.mref == "M1"
    assert debtor.mandate.debtor is debtor
    assert sepa.Mandate({"mref": "M1", "signed": None, "debtor": {}}).debtor is None
