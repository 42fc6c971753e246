"""SEPATransaction: callers receive records but cannot make them."""
import pytest

from kestrum import sepa


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (([],), {}),
    ((None, []), {"amount": 1}),
    ((), {"amount": 1}),
])
def test_callers_cannot_create_records(args, kwargs):
    with pytest.raises(RuntimeError, match=r"^class SEPATransaction cannot be instantiated directly$"):
        sepa.SEPATransaction(*args, **kwargs)


def test_class_documents_its_properties():
    cls = sepa.SEPATransaction
    assert "cannot be instantiated directly" in cls.__doc__
    assert cls.amount.__doc__ == ("The transaction amount of type :class:`Amount`. "
                                  "Debits are always signed negative.")
    for name in ("bank_reference", "iban", "bic", "name", "country", "address", "ultimate_name",
                 "originator_id", "amount", "purpose", "date", "valuta", "msgid", "kref", "eref", "mref",
                 "purpose_code", "cheque", "info", "classification", "return_info", "status", "reversal",
                 "batch", "camt_reference"):
        prop = getattr(cls, name)
        assert isinstance(prop, property) and prop.fset is None and prop.__doc__
    assert cls.get_account.__doc__.strip().endswith("Returns an :class:`Account` instance of the remote account.")
