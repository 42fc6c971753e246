"""The shared text and number rules of the core against Python itself: every
module reads white space, digits, int() and float() and words its errors
through them, so Python's own str, int() and float() are the oracle."""
import math
import sys
import unicodedata

import pytest


@pytest.fixture(scope="module")
def t(testing_dir):
    import kestrum  # noqa: F401
    import _kestrum_testing

    return _kestrum_testing


def outcome(fn, *args):
    """The value, or the exception type and message."""
    try:
        return fn(*args)
    except ValueError as e:
        return (type(e), str(e))


def assigned(cp):
    return not 0xD800 <= cp <= 0xDFFF and unicodedata.category(chr(cp)) != "Cn"


def test_character_classes_match_str_for_every_code_point(t):
    table = t.pytext_classes(sys.maxunicode + 1)
    spaces = [chr(cp) for cp in range(sys.maxunicode + 1) if chr(cp).isspace()]
    wrong = []
    for cp, (space, number_space, line_break, decimal, digit, alpha, core_knows) in enumerate(table):
        # The core's Unicode data (ICU's) and the interpreter's may be of
        # different versions (3.13's is newer than Debian 12's ICU): code
        # points one of them does not know yet are left out.
        if not (core_knows and assigned(cp)):
            continue
        ch = chr(cp)
        expected = (
            ch.isspace(),
            ch in spaces and outcome(int, "5" + ch) == 5,
            len(("a" + ch + "b").splitlines()) == 2,
            unicodedata.decimal(ch, -1),
            ch.isdigit(),
            ch.isalpha(),
        )
        if (space, number_space, line_break, decimal, digit, alpha) != expected:
            wrong.append((hex(cp), expected))
    assert wrong == []


INT_CASES = [
    ("0", 10), ("-0", 10), ("+12", 10), (" 12 ", 10), ("007", 10), ("00", 10), ("9" * 40, 10),
    ("1_000", 10), ("1__000", 10), ("_1", 10), ("1_", 10), ("-_1", 10), ("+-1", 10), ("1 2", 10),
    ("", 10), (" ", 10), ("+", 10), ("-", 10), ("12a", 10), ("0x10", 10), ("1.0", 10),
    ("\x1c5", 10), ("5\x1f", 10), ("\xa05\x85", 10), ("\u3000\u0661\u0662\u3000", 10), ("\u0661_\u0662", 10),
    ("\U0001D7D8\U0001D7D9", 10), ("\u00b2", 10), ("\u216b", 10), ("\u200b5", 10), ("\uff15", 10), ("\uff41", 16),
    ("zz", 36), ("ZZ", 36), ("0x10", 36), (" -Az_9 ", 36), ("z", 35), ("ff", 16), ("12", 2),
    ("it's", 10), ('say "1"', 10), ("both ' and \"", 10), ("back\\slash", 10), ("tab\tnew\nline\x00", 10),
]


@pytest.mark.parametrize("form", ["utf8", "u32"])
@pytest.mark.parametrize("text,base", INT_CASES)
def test_int_reads_and_refuses_as_int_does(t, text, base, form):
    def in_base(n):  # the canonical digits the core gives: sign, then lower-case digits
        digits = ""
        for k in range(len(str(abs(n))) * 4):
            digits = "0123456789abcdefghijklmnopqrstuvwxyz"[abs(n) // base**k % base] + digits
        return ("-" if n < 0 else "") + (digits.lstrip("0") or "0")

    expected = outcome(lambda: in_base(int(text, base)))
    assert outcome(t.pytext_int, text, base, form) == expected


FLOAT_CASES = [
    "1.5", " -1.5e3 ", "+.5", "5.", "1.e5", "1E-2", "007.50", "1_000.25", "1e1_0", "0_0.0_0",
    "1__0", "_1", "1_", "1_.5", "1._5", "1e_10", "1_e10", ".", "e5", "1e", "1e+", "1e5.5", "1.5.5", "--1", "- 1",
    "1,5", "", " ", "0x10", "infinit", "in f",
    "inf", "-Infinity", "+INF", "nAn", "+nan", "-nan", "nan\xa0", "\u2003infinity",
    "1e400", "-1e400", "1e-400", "5e-324", "2.4703282292062327e-324", "1e99999999999999999999",
    "0." + "0" * 400 + "1", "1" + "0" * 400 + "e-5", "1" + "0" * 400, "0." + "0" * 400 + "1e800",
    "\u0661.\u0665", "\u30001.5\u3000", "\x1c1.5", "1.5\x1f", "\xa0", "1.5\u200b", "\uff11.5",
    "it's", 'say "1"',
]


@pytest.mark.parametrize("text", FLOAT_CASES)
def test_float_reads_and_refuses_as_float_does(t, text):
    expected = outcome(float, text)
    got = outcome(t.pytext_float, text)
    if isinstance(expected, float) and math.isnan(expected):
        assert isinstance(got, float) and math.isnan(got) and math.copysign(1, got) == math.copysign(1, expected)
    else:
        assert got == expected and str(got) == str(expected)  # -0.0 stays negative


@pytest.mark.parametrize("value", [
    0.0, -0.0, 1.0, -1.5, 0.1, 1 / 3, 1e16, 9999999999999998.0, 1e-4, 9.999e-5, 1e-5, 123456789.125, 5e-324,
    1.7976931348623157e308, float("inf"), float("-inf"), float("nan"), 1e22, 2.5e-7,
])
def test_float_repr_is_repr(t, value):
    assert t.pytext_float_repr(value) == repr(value)


REPR_CASES = [
    "", "a", "it's", 'say "hi"', "both ' and \"", "back\\slash", "\t\n\r\x00\x1f\x7f",
    "\x80\x85\xa0\xad\xff", "\xe9\u20ac", "\u2028\u2029\u200b\ue000\u3000", "\U0001F600", "\U000E0001",
    "\U0010FFFF", "\u0378", "\U0001D7D8",
]


@pytest.mark.parametrize("form", ["utf8", "u32"])
@pytest.mark.parametrize("text", REPR_CASES)
def test_repr_quotes_and_escapes_as_repr_does(t, text, form):
    assert t.pytext_repr(text, form) == repr(text)


@pytest.mark.parametrize("text", [
    "", " ", "abc", "  abc  ", "\x1c\x1fabc\x1e", "\u3000\u00a0a b\u2029\x85", "\u200ba\u200b",
    "\xe9 ", " \u20ac", "\U0001F600\u2003", "a\u2003\U0001F600", "\t\n\x0b\x0c\r",
])
def test_strip_drops_what_str_strip_drops(t, text):
    assert t.pytext_strip(text) == (text.strip(), text.lstrip(), text.rstrip())


@pytest.mark.parametrize("text", [
    "", "abc", "Stra\xdfe", "\u01c5", "\u0130", "\ufb01", "\u0391\u03a3", "\u0661\u0662", "\xb2", "\u216b",
    "abc1", "a\nb\r\nc\rd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l", "a\n\n", "\n", "\r\n\r\n", "x\r",
    "\U0001F600a",
])
def test_length_case_classes_and_lines_match_str(t, text):
    assert t.pytext_text(text) == (
        len(text), text.upper(), text.lower(), text.isdigit(), text.isalpha(), text.splitlines())


@pytest.mark.parametrize("text,begin,count", [
    ("abc", 0, 2), ("abc", 1, 10), ("abc", 5, 1), ("\xe9\u20ac\U0001F600x", 1, 2), ("\xe9\u20ac\U0001F600x", 3, 0),
])
def test_slice_counts_code_points(t, text, begin, count):
    assert t.pytext_slice(text, begin, count) == text[begin:begin + count]
