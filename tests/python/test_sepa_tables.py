"""The code tables and mandate form texts of kestrum.sepa."""
import re

import pytest

from kestrum import sepa

PLACEHOLDERS = [
    "CREDITOR_NAME", "CREDITOR_STREET", "CREDITOR_COUNTRY", "CREDITOR_POSTCODE", "CREDITOR_CITY",
    "CREDITOR_ID", "MANDATE_REF", "DEBTOR_ULTIMATE_NAME", "DEBTOR_NAME", "DEBTOR_STREET",
    "DEBTOR_COUNTRY", "DEBTOR_POSTCODE", "DEBTOR_CITY", "DEBTOR_IBAN", "DEBTOR_BIC", "SIGNATURE",
]
FALLBACKS = {"at": "de", "ch": "de", "li": "de", "gb": "en", "ie": "en", "lu": "fr", "mc": "fr", "be": "nl"}
TITLES = {
    ("CORE", "de"): "SEPA-Lastschriftmandat",
    ("B2B", "de"): "SEPA-Firmenlastschrift-Mandat",
    ("CORE", "en"): "SEPA Direct Debit Mandate",
    ("B2B", "en"): "SEPA Business-to-Business Direct Debit Mandate",
    ("CORE", "es"): "Orden de domiciliación de adeudo directo SEPA",
    ("B2B", "es"): "Orden de domiciliación de adeudo directo SEPA B2B",
    ("CORE", "fr"): "Mandat de prélèvement SEPA",
    ("B2B", "fr"): "Mandat de prélèvement SEPA inter-entreprises",
    ("CORE", "it"): "Mandato per addebito diretto SEPA",
    ("B2B", "it"): "Mandato per addebito diretto SEPA tra imprese",
    ("CORE", "nl"): "SEPA Incasso Machtiging",
    ("B2B", "nl"): "SEPA Zakelijke (B2B) Incasso Machtiging",
}


@pytest.mark.parametrize("name,size,key", [
    ("RETURN_CODES", 65, r"[A-Z0-9]{4}"),
    ("CATEGORY_PURPOSE_CODES", 27, r"[A-Z]{4}"),
    ("EXTERNAL_PURPOSE_CODES", 159, r"[A-Z]{4}"),
])
def test_code_table_sizes_and_keys(name, size, key):
    table = getattr(sepa, name)
    assert type(table) is dict and len(table) == size
    assert all(re.fullmatch(key, k) and isinstance(v, str) and v for k, v in table.items())


def test_code_table_entries():
    cat, ext = sepa.CATEGORY_PURPOSE_CODES, sepa.EXTERNAL_PURPOSE_CODES
    assert sepa.RETURN_CODES["FRAD"] == "Fraudulent origin. payment"
    assert cat["TREA"] == "Transaction is related to treasury operations.  E.g. financial contract settlement."
    assert ext["TREA"] == "Transaction is related to treasury operations."
    assert ext["GVEC"] == "Transaction is payment to category C Austrian government employees."
    assert len(set(cat) & set(ext)) == 24
    assert {"CORT", "DIVI", "EPAY"} <= set(cat) - set(ext) and "DIVD" in ext
    assert sepa.RETURN_CODES.get("XXXX") is None


def test_tables_are_live_module_attributes():
    sepa.EXTERNAL_PURPOSE_CODES["ZZZZ"] = "Test code."
    try:
        assert "ZZZZ" in sepa.EXTERNAL_PURPOSE_CODES
    finally:
        del sepa.EXTERNAL_PURPOSE_CODES["ZZZZ"]


def test_template_keys_and_fallbacks():
    assert sorted(sepa.MANDATE_TEMPLATES) == ["B2B", "CORE"]
    core, b2b = sepa.MANDATE_TEMPLATES["CORE"], sepa.MANDATE_TEMPLATES["B2B"]
    assert core is not b2b
    for texts in (core, b2b):
        assert sorted(texts) == sorted(["de", "en", "es", "fr", "it", "nl", *FALLBACKS])
        for country, lang in FALLBACKS.items():
            assert texts[country] is texts[lang]


@pytest.mark.parametrize("scheme,lang", sorted(TITLES))
def test_template_layout(scheme, lang):
    text = sepa.MANDATE_TEMPLATES[scheme][lang]
    assert text.startswith("\n") and text.endswith("\n") and not text.startswith("\n\n")
    for name in PLACEHOLDERS:
        assert text.count("{%s}" % name) == 1
    assert text.count("{") == text.count("}") == 16
    lines = text[1:-1].split("\n")
    assert all(len(line) <= 80 for line in lines)
    title = TITLES[scheme, lang]
    assert lines[:3] == [title, "=" * len(title), ""]
    assert lines[5:9] == ["{CREDITOR_NAME}", "{CREDITOR_STREET}",
                          "{CREDITOR_COUNTRY} - {CREDITOR_POSTCODE} {CREDITOR_CITY}", ""]
    assert lines[9].endswith("{CREDITOR_ID}") and lines[10].endswith("{MANDATE_REF}")
    assert lines[11:13] == ["", ""] and lines[13]
    assert lines[-16:-2] == ["{DEBTOR_ULTIMATE_NAME}", "", lines[-14], "", "{DEBTOR_NAME}", "{DEBTOR_STREET}",
                             "{DEBTOR_COUNTRY} - {DEBTOR_POSTCODE} {DEBTOR_CITY}", "",
                             "IBAN: {DEBTOR_IBAN}", "BIC: {DEBTOR_BIC}", "", "", "", "{SIGNATURE}"]
    assert lines[-17].endswith(":") and lines[-19:-17] == ["", ""]
    assert lines[-2] == "_" * 57
    # authorisation (3-4 lines) and note (3-5 lines) between the two blocks
    body = "\n".join(lines[13:-19])
    auth, note = body.split("\n\n")
    assert 3 <= len(auth.split("\n")) <= 4 and 3 <= len(note.split("\n")) <= 5


def test_german_core_text_verbatim():
    lines = sepa.MANDATE_TEMPLATES["CORE"]["de"].split("\n")[1:-1]
    assert len(lines) == 40
    assert lines[13:21] == [
        "Ich/Wir ermächtige(n) den Zahlungsempfänger, Zahlungen von meinem/unserem",
        "Konto mittels Lastschrift einzuziehen. Zugleich weise(n) ich/wir mein/unser",
        "Kreditinstitut an, die von dem Zahlungsempfänger auf mein/unser Konto",
        "gezogenen Lastschriften einzulösen.",
        "",
        "Hinweis: Ich/Wir kann/können innerhalb von acht Wochen, beginnend mit dem",
        "Belastungsdatum, die Erstattung des belasteten Betrages verlangen. Es",
        "gelten dabei die mit meinem/unserem Kreditinstitut vereinbarten Bedingungen.",
    ]
    assert len(sepa.MANDATE_TEMPLATES["B2B"]["de"].split("\n")[1:-1]) == 42
    assert lines[-1] == "Ort, Datum und Unterschrift des Kontoinhabers"
