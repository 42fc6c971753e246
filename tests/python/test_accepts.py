"""The argument checks every public function and method goes through, seen
from Python through the test-only module _kestrum_testing."""
import datetime
import decimal
import inspect

import pytest


@pytest.fixture(scope="module")
def t(testing_dir):
    import kestrum  # noqa: F401  (the package core every module loads first)
    import _kestrum_testing

    return _kestrum_testing


@pytest.mark.parametrize(
    "func, args, received",
    [
        ("sepa", (), (False,)),
        ("sepa", (0,), (False,)),  # equal to the default: the default object arrives
        ("sepa", (True,), (True,)),
        ("cutoff", (14.0,), (14,)),
        ("cutoff", (True,), (True,)),  # a bool is an int
        ("amount", (100,), (100.0,)),
        ("amount", (True,), (1.0,)),
        ("data", ("Straße äöü",), ("Straße äöü".encode("latin-1"),)),
        ("text", (b"\xc3\xa4",), ("ä",)),
        ("text", (b"\xe4",), ("ä",)),  # not UTF-8: Latin-1
        ("text", (b"A\xc3",), ("AÃ",)),  # one bad sequence sends the whole value to Latin-1
        ("text", (bytearray(b"\xe4"),), ("ä",)),
        ("purpose", ((b"a", "b"),), (("a", "b"),)),
        ("purpose", ([b"a", "b"],), (["a", "b"],)),
        ("params", ({"k": b"v", b"x": "y"},), ({"k": "v", b"x": "y"},)),
        ("params", (None,), (None,)),
        ("order_type", ("HIGH",), ("HIGH",)),
        ("scl", ("COR1",), ("COR1",)),
        ("scl", (0,), (False,)),
        ("due_date", (datetime.date(2024, 1, 2),), (datetime.date(2024, 1, 2),)),
        ("literals", (True,), (1,)),  # 1, True and 1.0 compile to the one value 1
        ("literals", (1.0,), (1,)),
    ],
)
def test_accepted_values_arrive_in_normal_form(t, func, args, received):
    result = getattr(t, func)(*args)
    assert result == received
    assert [type(v) for v in result] == [type(v) for v in received]


@pytest.mark.parametrize(
    "func, args, message",
    [
        ("sepa", (1,), "'sepa' must be of type bool, got type int: 1"),
        ("cutoff", (13.0,), "'cutoff' must be of type int, got type float: 13.0"),
        ("cutoff", ("0123456789abcde",), "'cutoff' must be of type int, got type str: '0123456789a[...]'"),
        ("amount", ("abc",), "'amount' must be of type float or Amount, got type str: 'abc'"),
        ("amount", (decimal.Decimal("1"),), "'amount' must be of type float or Amount, got type Decimal: Decimal('1')"),
        ("order_type", ("LOW",), "'type' must be a value of (NORM, HIGH), got type str: 'LOW'"),
        ("scl", ("sct",), "'scl' must be either a value of (SCT, SDD, COR1, B2B) or of type bool, got type str: 'sct'"),
        ("due_date", (1.5,), "'due_date' must be either None or of type int, str, date or datetime, got type float: 1.5"),
        ("purpose", (["a", 5],), "item 2 of sequence must be of type str, got type int: 5"),
        ("nested", ([["a"], ["b", 1]],), "item 2 of sequence must be of type str, got type int: 1"),
        ("params", ({3: 4},), "item 4 of sequence must be of type str, got type int: 4"),
        ("data", (bytearray(b"abc"),), "'data' must be of type bytes, got type bytearray: bytearray(b'[...]"),
        # the shown value: 16 characters whole, 17 cut to 12 and the marker
        ("amount", ("a" * 14,), "'amount' must be of type float or Amount, got type str: '" + "a" * 14 + "'"),
        ("amount", ("a" * 15,), "'amount' must be of type float or Amount, got type str: '" + "a" * 11 + "[...]'"),
        ("text", (10**15,), "'text' must be of type str, got type int: 1000000000000000"),
        ("text", (10**16,), "'text' must be of type str, got type int: 100000000000[...]"),
        ("literals", (2,), "'x' must be 1, got type int: 2"),
        ("first_failure", (1, "x"), "'b' must be of type int, got type str: 'x'"),  # spec order, first only
        ("varargs", ("a", "b", 3), "item 2 of sequence must be of type str, got type int: 3"),
    ],
)
def test_refused_values_name_what_was_expected(t, func, args, message):
    with pytest.raises(TypeError) as info:
        getattr(t, func)(*args)
    assert str(info.value) == message


def test_text_beyond_latin1_for_bytes_is_the_encoding_error(t):
    with pytest.raises(UnicodeEncodeError):
        t.data("5 €")


def test_containers_are_copied_never_changed(t):
    items, mapping = [b"a", "b"], {"k": b"v"}
    (result,) = t.purpose(items)
    assert result == ["a", "b"] and result is not items and items == [b"a", "b"]
    (copy,) = t.params(mapping)
    assert copy == {"k": "v"} and mapping == {"k": b"v"}


def test_extra_arguments(t):
    assert t.varargs("a", b"\xe4", "c") == ("a", ("ä", "c"))
    assert t.varkw("n", p=b"\xe4", q="x") == ("n", {"p": "ä", "q": "x"})
    with pytest.raises(TypeError, match=r"^'q' must be of type str, got type int: 1$"):
        t.varkw("n", p="a", q=1)
    # A spec for a name that is no parameter applies to that extra keyword only.
    assert t.extra_name(other=1) == (None, {"other": 1})
    with pytest.raises(TypeError, match=r"^'flag' must be of type bool, got type int: 1$"):
        t.extra_name(flag=1)
    assert t.extra_name(flag=True) == (None, {"flag": True})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.sepa(x=1), "sepa() got an unexpected keyword argument 'x'"),
        (lambda t: t.sepa(1, 2), "sepa() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda t: t.text(), "text() missing 1 required positional argument: 'text'"),
        (lambda t: t.first_failure(), "first_failure() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda t: t.unchecked(1, a=2), "unchecked() got multiple values for argument 'a'"),
        (lambda t: t.Probe().method(1, 2), "Probe.method() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda t: t.sepa(sepa=1, other=2), "sepa() got an unexpected keyword argument 'other'"),  # before checks
    ],
)
def test_binding_errors_match_a_plain_python_function(t, call, message):
    with pytest.raises(TypeError) as info:
        call(t)
    assert str(info.value) == message


def test_unchecked_calls_pass_through(t):
    assert t.unchecked(1, b"y", None, 4, k=5) == (1, b"y", None, (4,), {"k": 5})


def test_methods_are_checked_like_functions(t):
    assert t.Probe().method(b"\xe4") == ("ä",)
    with pytest.raises(TypeError, match=r"^'value' must be either None or of type str, got type int: 1$"):
        t.Probe().method(1)


def test_introspection_shows_the_declared_signature(t):
    def plain(a, b=b"x", c=(1, "t"), *args, **kwargs):
        pass

    assert inspect.signature(t.unchecked) == inspect.signature(plain)
    assert str(inspect.signature(t.sepa)) == "(sepa=False)"
    assert str(inspect.signature(t.Probe.method)) == "(self, /, value=None)"
    assert str(inspect.signature(t.Probe().method)) == "(value=None)"
    assert t.sepa.__name__ == "sepa" and t.sepa.__doc__ == "Declared bool, default False."
    assert t.sepa.__module__ == "_kestrum_testing"
    # Where a bound function differs from a plain one: it is a built-in, its
    # defaults are rebuilt from their text form, and it has no __dict__.
    assert not inspect.isfunction(t.sepa)
    assert inspect.signature(t.unchecked).parameters["c"].default is not plain.__defaults__[1]
    assert not hasattr(t.sepa, "__dict__")
