"""Amount: rounding through the nearest double, class settings, decimal
arithmetic in the caller's context, comparisons and text forms."""
import datetime
import decimal
from decimal import Decimal

import pytest

from kestrum.sepa import Amount


@pytest.mark.parametrize(
    "value, expected",
    [
        ("2.675", "2.67"),
        (0.125, "0.12"),
        (0.375, "0.38"),
        (Decimal("0.015"), "0.01"),
        (Decimal("0.025"), "0.03"),
        ("99999999999999.99", "99999999999999.98"),
        ("12345678901234567.89", "12345678901234568.00"),
        (5, "5.00"),
        (True, "1.00"),
        (-0.001, "-0.00"),
    ],
)
def test_rounding_through_the_nearest_double(value, expected):
    amount = Amount(value)
    assert str(amount.value) == expected
    assert isinstance(amount.value, Decimal) and amount.currency == "EUR"


def test_constructor_forms_and_special_values():
    assert (Amount(b"1.50", b"usd").value, Amount(b"1.50", b"usd").currency) == (Decimal("1.50"), "USD")
    assert Amount("1", "").currency == "EUR"
    negative_zero = Amount(-0.001)
    assert (str(negative_zero), bool(negative_zero), negative_zero == 0) == ("-0.00 EUR", False, True)
    nan = Amount("nan")
    assert (str(nan), bool(nan), nan.value.is_nan()) == ("nan EUR", True, True)
    assert Amount("inf").value.is_infinite() and Amount("1e400").value.is_infinite()
    assert repr(Amount(12.3)) == "Amount('12.30', 'EUR')" and str(Amount(12.3)) == "12.30 EUR"


@pytest.mark.parametrize("currency", ["EURO", "E1R", "EU"])
def test_invalid_currency_is_reported_before_the_value(currency):
    with pytest.raises(ValueError, match="^invalid currency '%s'$" % currency):
        Amount("abc", currency)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None,), TypeError, "^'value' must be of type float, str or Decimal, got type NoneType: None$"),
        ((Amount(1),), TypeError, "^'value' must be of type float, str or Decimal"),
        (("1", 5), TypeError, "^'currency' must be either None or of type str, got type int: 5$"),
        (("12,50",), ValueError, "^could not convert string to float: '12,50'$"),
        (("1\x1c",), ValueError, r"^could not convert string to float: '1\\x1c'$"),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error, match=message):
        Amount(*args)


def test_value_text_is_read_as_float_reads_it():
    # White space and decimal digits of any script, underscores between digits.
    assert Amount("\u3000\u0661\u0662.\u0665\u0660 ").value == Decimal("12.50")
    assert Amount(" 1_000.5\n").value == Decimal("1000.50")


def test_class_settings_take_effect_at_once_also_for_subclasses(monkeypatch):
    class Sub(Amount):
        pass

    monkeypatch.setattr(Amount, "decimal_places", 0)
    assert repr(Amount("2.5")) == "Amount('2', 'EUR')" and str(Amount("2.5")) == "2.00 EUR"
    assert Sub("3.5").value == Decimal("4")
    monkeypatch.setattr(Amount, "decimal_places", 3)
    assert (str(Amount("1.235").value), str(Amount("1.235"))) == ("1.235", "1.24 EUR")
    monkeypatch.setattr(Sub, "default_currency", "CHF")
    assert (Sub("1").currency, Amount("1").currency) == ("CHF", "EUR")
    monkeypatch.setattr(Amount, "default_currency", "XXXX")
    with pytest.raises(ValueError, match="^invalid currency 'XXXX'$"):
        Amount("1")
    # Results are of Amount itself.
    monkeypatch.setattr(Amount, "default_currency", "EUR")
    assert type(Sub("1") + 1) is Amount


# A setting beyond a C int is refused as Python refuses such an int, never
# cut down to its low bits (2**32 + 2 would round to 2 places).
@pytest.mark.parametrize("places", [2**70, -2**70, 2**31, -2**31 - 1, 2**32 + 2])
@pytest.mark.parametrize("use", [
    lambda amount: Amount("1.005"),
    lambda amount: amount + 1,
    lambda amount: amount.convert("USD"),
    lambda amount: round(amount),
], ids=["constructor", "addition", "convert", "round"])
def test_decimal_places_beyond_a_c_int_is_an_overflow_error(monkeypatch, places, use):
    amount = Amount("1.005")
    monkeypatch.setattr(Amount, "exchange_rates", {"USD": Decimal("1.1")})
    monkeypatch.setattr(Amount, "effective_date", datetime.date.max)  # no download
    monkeypatch.setattr(Amount, "decimal_places", places)
    with pytest.raises(OverflowError, match="^Python int too large to convert to C int$"):
        use(amount)


@pytest.mark.parametrize(
    "expression, expected",
    [
        (lambda: 0 + Amount("1.50"), Amount("1.50")),
        (lambda: sum([Amount("1.10"), Amount("2.20")]), Amount("3.30")),
        (lambda: 5 - Amount("2.00"), Amount("3.00")),
        (lambda: 3 * Amount("1.10"), Amount("3.30")),
        (lambda: Amount("10.00") / Amount("4.00"), Decimal("2.5")),
        (lambda: Amount("10.00") / 4, Amount("2.50")),
        (lambda: Amount("10.00") / 3, Amount("3.33")),
        (lambda: divmod(Amount("10.00"), 3), (Amount("3.00"), Amount("1.00"))),
        (lambda: divmod(Amount("10.00"), Amount("3.00")), (Decimal("3"), Decimal("1.00"))),
        (lambda: divmod(Amount("-10.00"), 3), (Amount("-3.00"), Amount("-1.00"))),
        (lambda: Amount("10.00") % Amount("3.00"), Decimal("1.00")),
        (lambda: Amount("10.00") // 3, Amount("3.00")),
        (lambda: round(Amount("2.50")), Amount("2.00")),
        (lambda: round(Amount("3.50")), Amount("4.00")),
        (lambda: round(Amount("1.25"), 1), Amount("1.20")),
        (lambda: -Amount("1.00"), Amount("-1.00")),
        (lambda: abs(Amount("-1.00")), Amount("1.00")),
        (lambda: int(Amount("-2.75")), -2),
        (lambda: float(Amount("12.35")), 12.35),
    ],
)
def test_arithmetic(expression, expected):
    result = expression()
    assert result == expected and type(result) is type(expected)


def test_results_follow_the_callers_decimal_context():
    assert Amount("10.00") / Amount("3.00") == Decimal("3.333333333333333333333333333")
    with decimal.localcontext() as ctx:
        ctx.prec = 5
        assert Amount("10.00") / Amount("3.00") == Decimal("3.3333")


@pytest.mark.parametrize(
    "expression, error",
    [
        (lambda: Amount("1.00") + 1.5, TypeError),
        (lambda: Amount("1.00") * 1.5, TypeError),
        (lambda: Amount("2.00") * Amount("3.00"), TypeError),
        (lambda: 10 / Amount("2.00"), TypeError),
        (lambda: Amount("1.00") < None, TypeError),
        (lambda: Amount("5.00") / 0, decimal.DivisionByZero),
        (lambda: Amount("5.00") // 0, decimal.DivisionByZero),
        (lambda: Amount("5.00") % 0, decimal.InvalidOperation),
        (lambda: divmod(Amount("5.00"), 0), decimal.InvalidOperation),
        (lambda: Amount("0.00") / 0, decimal.InvalidOperation),
        (lambda: hash(Amount("1")), TypeError),
    ],
)
def test_arithmetic_errors_are_the_hosts(expression, error):
    with pytest.raises(error):
        expression()


@pytest.mark.parametrize("op", ["+", "-", "/", "//", "%", "<", "<=", ">", ">="])
def test_currency_mismatch(op):
    with pytest.raises(TypeError, match=r"^currency mismatch for %s: 'EUR' and 'USD'$" % __import__("re").escape(op)):
        eval("a %s b" % op, {"a": Amount("10.00"), "b": Amount("5.00", "USD")})
    with pytest.raises(TypeError, match="^currency mismatch for divmod: 'EUR' and 'USD'$"):
        divmod(Amount("10.00"), Amount("5.00", "USD"))


def test_comparisons():
    assert Amount("1.00") != Amount("1.00", "USD") and not Amount("1.00") == Amount("1.00", "USD")
    assert Amount("1.00") == 1 and Amount("1.00") == 1.0
    assert Amount("0.10") != 0.1 and Amount("0.10") < 0.1
    assert Amount("1.00") != None and Amount("1.00") != "1.00"  # noqa: E711
    assert Amount("1.00") <= Amount("1.00") < Amount("1.01") and Amount("2") >= 2 > Amount("1")


def test_instances_are_fixed():
    amount = Amount("1")
    for name in ("value", "currency", "other"):
        with pytest.raises(AttributeError):
            setattr(amount, name, 1)
    assert Amount.__bases__ == (object,) and Amount.__slots__ == ("_value", "_currency")
    amount += 1
    assert amount == Amount("2")
