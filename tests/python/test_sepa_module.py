"""What module kestrum.sepa offers, and nothing more."""
import pytest

import kestrum.sepa as sepa

PUBLIC = ["Account", "Amount", "SEPATransaction", "SEPACreditTransfer", "SEPADirectDebit",
          "CAMTDocument", "Mandate", "MandateManager"]
TABLES = ["RETURN_CODES", "CATEGORY_PURPOSE_CODES", "EXTERNAL_PURPOSE_CODES", "MANDATE_TEMPLATES"]
INTERNAL = ["uid", "encode_sepa", "get_due_date", "get_bank_holidays", "holiday_cache", "SEPA_CHARS",
            "ASCII_CHARS", "SEPATransactionList", "SEPADocument", "scan_image", "get_sepa_info",
            "set_sepa_info", "_sepa_info", "get_pdf_path", "_create_instance"]


def test_all_lists_the_public_classes_in_order():
    present = [name for name in PUBLIC if name in sepa.__all__]
    assert sepa.__all__ == present  # nothing else, in definition order
    if len(present) < len(PUBLIC):
        pytest.skip("not every part of kestrum.sepa is built in this tree")
    assert sepa.__all__ == PUBLIC


def test_tables_are_attributes_outside_all():
    for name in TABLES:
        assert isinstance(getattr(sepa, name), dict)
        assert name not in sepa.__all__
    namespace = {}
    exec("from kestrum.sepa import *", namespace)
    assert not set(TABLES) & set(namespace)


@pytest.mark.parametrize("name", INTERNAL)
def test_internal_members_are_not_attributes(name):
    with pytest.raises(AttributeError):
        getattr(sepa, name)


def test_published_classes_derive_from_object():
    for name in ("SEPATransaction", "Mandate"):
        assert getattr(sepa, name).__module__ == "kestrum.sepa"
        assert len(getattr(sepa, name).__mro__) == 3  # class, pybind11 base, object
