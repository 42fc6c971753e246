"""Account: construction rules, setters and the creditor/debtor states."""
import datetime
import os
import subprocess
import sys

import pytest

import kestrum.iban
import kestrum.sepa
from kestrum.sepa import Account



def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)

IBAN = "DE89370400440532013000"
BIC = "COBADEFFXXX"
CID = "DE98ZZZ09999999999"

needs_mandate = pytest.mark.skipif(
    "Mandate" not in kestrum.sepa.__all__, reason="Mandate not built into kestrum.sepa yet"
)


def test_texts_are_reduced_to_sepa_characters():
    account = Account(IBAN, "  M\u00fcller & S\u00f8hne \n", city="K\u00f6ln", postcode="@@", street=None)
    assert account.name == "Mueller  Shne"
    assert (account.city, account.postcode, account.street, account.country) == ("Koeln", "", None, None)
    assert (account.ultimate_name, account.cid, account.mandate) == (None, None, None)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((IBAN, "@@@"), {}, "missing name"),
        ((IBAN, "\u00e4" + "x" * 69), {}, "max length of name exceeded"),  # 71 after encoding
        (("not an iban", "x"), {"country": "DEU"}, "invalid country code"),  # before the IBAN
        ((IBAN, "x"), {"country": "D"}, "invalid country code"),
        (("DE89 3704 0044 0532 0130 00", "x"), {}, "invalid iban or bic"),
        ((IBAN, "x"), {"country": "AT"}, "invalid iban or bic"),
        (((IBAN, "BNPAFRPP"), "x"), {}, "invalid iban or bic"),
        (((IBAN, BIC, "x"), "x"), {}, "invalid iban or bic"),
    ],
)
def test_construction_errors(args, kwargs, message):
    with pytest.raises(ValueError, match="^%s$" % message):
        Account(*args, **kwargs)


def test_iban_forms_and_bic_lookup():
    assert Account("x" * 0 + IBAN.lower(), "x").iban == IBAN.lower()
    assert Account(IBAN.lower(), "x").bic is None  # only an IBAN reading "DE" is looked up
    assert Account([IBAN, "cobadeffxxx"], "x").bic == "cobadeffxxx"  # kept as given
    assert Account(IBAN, "x", country="").country == ""
    assert Account("FR1420041010050500013M02606", "x").bic is None
    if kestrum.iban.kontocheck_version:
        assert Account(IBAN, "x").bic == BIC
        assert Account((IBAN, ""), "x").bic == BIC
        assert Account(("0532013000", "37040044"), "x").iban == IBAN


def test_without_bank_data_library():
    run = run_python(
        "import sys; sys.modules['kontocheck'] = None\n"
        "from kestrum.sepa import Account\n"
        "print(Account(%r, 'x').bic, repr(Account((%r, ''), 'x').bic))\n"
        "try:\n    Account(('0532013000', '37040044'), 'x')\n"
        "except RuntimeError as e:\n    print(e)\n" % (IBAN, IBAN)
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["None ''", "kontocheck library not loaded"]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Account(5, "x"), "^'iban' must be "),
        (lambda: Account((IBAN, 5), "x"), "^item 2 of sequence must be "),
        (lambda: Account(IBAN, "x").set_ultimate_name(5), "^'name' must be either None or of type str"),
        (lambda: Account(IBAN, "x").set_mandate("A", 5), "^'signed' must be "),
        (lambda: Account(IBAN, "x").set_mandate("A", "2020-01-01", 1), "^'recurrent' must be "),
    ],
)
def test_argument_checks(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_ultimate_name():
    account = Account(IBAN, "x")
    account.set_ultimate_name("\u00c4rger")
    assert account.ultimate_name == "Aerger"
    account.ultimate_name = "@@"
    assert account.ultimate_name == ""
    account.ultimate_name = None
    assert account.ultimate_name is None
    with pytest.raises(ValueError, match="^max length of name exceeded$"):
        account.ultimate_name = "x" * 71


def test_creditor_id():
    account = Account(IBAN, "x", country="DE")
    account.set_creditor_id(CID.lower())
    assert account.cid == CID
    account.cid = None
    assert account.cid is None
    with pytest.raises(ValueError, match="^invalid creditor id 'DE97ZZZ09999999999'$"):
        account.set_creditor_id("de97zzz09999999999")
    with pytest.raises(ValueError, match="^invalid creditor id '        '$"):
        account.set_creditor_id(" " * 8)
    lower_country = Account(IBAN, "x", country="de")
    with pytest.raises(ValueError):
        lower_country.set_creditor_id(CID)


def test_set_mandate_refusals_leave_the_account_unchanged():
    creditor = Account(IBAN, "x")
    creditor.set_creditor_id(CID)
    with pytest.raises(RuntimeError, match="^cannot set mandate for creditor account$"):
        creditor.set_mandate("REF", datetime.date.today())
    assert (creditor.cid, creditor.mandate) == (CID, None)
    debtor = Account(IBAN, "x")
    tomorrow = datetime.date.today() + datetime.timedelta(days=1)
    for mref, signed, message in [
        ("R" * 36, "2020-01-01", "max length of mref exceeded"),
        ("REF ", "2020-01-01", "mref contains invalid characters"),
        ("R\u00e4", "2020-01-01", "mref contains invalid characters"),
        ("R\nX", "2020-01-01", "mref contains invalid characters"),
        ("REF", tomorrow, "invalid date of signature"),
        ("REF", "", "invalid date of signature"),
    ]:
        with pytest.raises(ValueError, match="^%s$" % message):
            debtor.set_mandate(mref, signed)
    with pytest.raises(ValueError):
        debtor.set_mandate("REF", "2020-13-45")
    assert debtor.mandate is None


@needs_mandate
def test_mandate_states():
    debtor = Account(IBAN, "x")
    first = debtor.set_mandate("R" * 35, datetime.date.today())
    assert debtor.mandate is first
    second = debtor.set_mandate("", "2020-01-02T10:11:12", True)
    assert debtor.mandate is second and second is not first
    assert (second.signed, second.recurrent) == (datetime.date(2020, 1, 2), True)
    with pytest.raises(RuntimeError, match="^cannot set creditor-id for debtor account$"):
        debtor.set_creditor_id(CID)
    assert debtor.cid is None
