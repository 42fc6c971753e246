"""kestrum.iban without the bank-data library: formats, check digits,
country, territory and SEPA context, BIC rules, bad input.

The module runs in a child process where `kontocheck` cannot be imported
(the set-up of kestrum.iban happens once per process)."""
import json
import os
import re
import subprocess
import sys

import pytest

DATA = os.path.join(os.path.dirname(__file__), '..', 'data', 'iban')


class Plain:
    """kestrum.iban in a child process without kontocheck."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(DATA, 'worker.py')],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, env=os.environ.copy())

    def call(self, name, *args, **kwargs):
        self.proc.stdin.write(json.dumps([name, args, kwargs]) + '\n')
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, 'worker died'
        return json.loads(line)

    def ok(self, name, *args, **kwargs):
        out = self.call(name, *args, **kwargs)
        assert out[0] == 'ok', out
        return out[1]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


@pytest.fixture(scope='module')
def plain():
    p = Plain()
    yield p
    p.close()


# --- the format table, read from the data file, with an independent oracle ---

def load_formats():
    rows = []
    with open(os.path.join(DATA, 'formats.tsv')) as f:
        for line in f:
            cc, bban, length = line.rstrip('\n').split('\t')
            rows.append((cc, bban, int(length)))
    return rows


FORMATS = load_formats()
CLASSES = {'n': '[0-9]', 'a': '[A-Z]', 'c': '[A-Z0-9]'}
FILL = {'n': '0123456789', 'a': 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'c': 'Q7W3E9R1T5Y'}


def pattern(bban):
    return re.compile('^([A-Z]{2})([0-9]{2})%s$' % re.sub('[nac]', lambda m: CLASSES[m.group()], bban))


def mod97(text):
    return int(''.join(str(int(ch, 36)) for ch in text)) % 97


def reference_check(iban, bban_format):
    """check_iban(iban) without context or library, straight from the rules."""
    s = iban.upper()
    m = pattern(bban_format).match(s)
    if not m:
        return False
    digits = re.sub('[^0-9A-Z]', '', s[4:] + s[:4])
    return mod97(digits) == 1


def make_iban(cc, bban_format):
    bban = ''
    for cls, count in re.findall(r'([nac])\{(\d+)\}', bban_format):
        for i in range(int(count)):
            bban += FILL[cls][(len(bban) + i) % len(FILL[cls])]
    check = 98 - mod97(bban + cc + '00')
    return '%s%02d%s' % (cc, check, bban)


def mutations(iban, bban_format):
    first_digit = next((i for i, ch in enumerate(iban) if i >= 4 and ch.isdigit()), None)
    bad_check = '%02d' % ((int(iban[2:4]) + 1) % 100)
    out = {
        'lower': iban.lower(),
        'blocks': ' '.join(iban[i:i + 4] for i in range(0, len(iban), 4)),
        'longer': iban + '0',
        'shorter': iban[:-1],
        'newline': iban + '\n',
        'two newlines': iban + '\n\n',
        'carriage return': iban + '\r',
        'leading blank': ' ' + iban,
        'check digits': iban[:2] + bad_check + iban[4:],
        'swapped': iban[:-2] + iban[-1] + iban[-2],
    }
    if 'n' in bban_format and first_digit is not None:
        out['letter for digit'] = iban[:first_digit] + 'A' + iban[first_digit + 1:]
    return out


def test_table_has_every_country_once_in_order():
    codes = [cc for cc, _, _ in FORMATS]
    assert len(codes) == 75 and codes == sorted(codes)
    for cc, bban, length in FORMATS:
        assert len(make_iban(cc, bban)) == length, cc


@pytest.mark.parametrize('cc,bban,length', FORMATS, ids=[r[0] for r in FORMATS])
def test_country_format(plain, cc, bban, length):
    iban = make_iban(cc, bban)
    assert reference_check(iban, bban)
    assert plain.ok('check_iban', iban) is True
    groups = list(pattern(bban).match(iban).groups())
    assert plain.ok('parse_iban', iban) == groups
    assert plain.ok('parse_iban', iban.lower()) == groups
    assert plain.ok('parse_iban', iban + '\n') == groups
    for kind, text in mutations(iban, bban).items():
        assert plain.ok('check_iban', text) is reference_check(text, bban), kind
        if not pattern(bban).match(text.upper()):
            message = 'invalid iban' if text[:2].upper() == cc else 'invalid country code in iban'
            assert plain.call('parse_iban', text) == ['raise', 'ValueError', message], kind


@pytest.mark.parametrize('iban,parts', [
    # the national check letter of IT and SM belongs to no part
    ('IT60X0542811101000000123456', ['IT', '60', '0542811101', '000000123456']),
    # the currency letters of SC belong to no part
    ('SC18SSCB11010000000000001497USD', ['SC', '18', 'SSCB1101', '0000000000001497']),
    ('DE89370400440532013000', ['DE', '89', '37040044', '0532013000']),
])
def test_parse_iban_parts(plain, iban, parts):
    assert plain.ok('parse_iban', iban) == parts


@pytest.mark.parametrize('text', ['', 'D', 'XX89370400440532013000', '1234', 'dé89370400440532013000'])
def test_parse_iban_unknown_country(plain, text):
    assert plain.call('parse_iban', text) == ['raise', 'ValueError', 'invalid country code in iban']


def test_wrong_check_digits_still_parse(plain):
    assert plain.ok('check_iban', 'DE88370400440532013000') is False
    assert plain.ok('parse_iban', 'DE88370400440532013000') == ['DE', '88', '37040044', '0532013000']


# --- country, territory and SEPA context ---

DE = 'DE89370400440532013000'
FR = 'FR1420041010050500013M02606'
GB = 'GB82WEST12345698765432'
FI = 'FI2112345600000785'
TR = 'TR330006100519786457841326'


@pytest.mark.parametrize('iban,kwargs,expected', [
    ('', {'sepa': True}, False),
    (FR, {'country': 'gp'}, True),
    (FR, {'country': 'JE'}, True),
    (FR, {'country': 'JE', 'sepa': True}, False),
    (FR, {'country': 'GB'}, False),
    (GB, {'country': 'JE'}, True),
    (GB, {'country': 'FR'}, False),
    (FI, {'country': 'AX', 'sepa': True}, True),
    (FI, {'country': 'SE'}, False),
    (DE, {'country': 'DE'}, True),
    (DE, {'country': 'D'}, True),
    (DE, {'country': 'AT'}, False),
    (DE, {'country': 'DE', 'sepa': True}, True),
    (TR, {'country': 'TR'}, True),
    (TR, {'country': 'TR', 'sepa': True}, False),
    (DE, {'bic': 'COBADEFFXXX', 'sepa': True}, True),
    (DE, {'bic': 'cobadeff'}, True),
    (DE, {'bic': 'BKAUATWW'}, False),
    (DE, {'bic': 'BKAUATWW', 'country': 'DE'}, False),
    (DE, {'bic': 'COBADEFF', 'country': 'AT'}, False),
    (DE, {'bic': 'COBADE'}, False),
    (DE, {'bic': '', 'country': ''}, True),
    (GB, {'bic': 'NWBKJESX', 'sepa': True}, False),
    (GB, {'bic': 'NWBKGB2L', 'sepa': True}, True),
])
def test_context(plain, iban, kwargs, expected):
    assert plain.ok('check_iban', iban, **kwargs) is expected


@pytest.mark.parametrize('kwargs', [{'sepa': True}, {'sepa': True, 'bic': '', 'country': None}])
def test_sepa_needs_bic_or_country(plain, kwargs):
    assert plain.call('check_iban', DE, **kwargs) == [
        'raise', 'ValueError', 'bic or country required to check for sepa']


# --- BIC rules (no directory test) ---

@pytest.mark.parametrize('bic,country,expected', [
    ('COBADEFF', None, True),
    ('cobadeff', None, True),
    ('COBADEFFXXX', None, True),
    ('COBADEFF123', None, True),
    ('COBADEFF\n', None, True),
    ('COBADEFFXYZ\n', None, True),  # length 12: the branch rule does not apply
    ('COBADEFFXYZ', None, False),
    ('COBA DEFF', None, False),
    ('COBADEFFX', None, False),
    ('COBADEFFXX', None, False),
    ('COBADEFFXXXX', None, False),
    ('C0BADEFF', None, False),
    ('COBAD1FF', None, False),
    ('COBADE0F', None, False),
    ('COBADE1F', None, False),
    ('COBADEF0', None, False),
    ('COBADEFO', None, False),
    ('COBADEF1', None, True),
    ('COBADEF2', None, True),
    ('COBADEFF', 'de', True),
    ('COBADEFF', 'AT', False),
    ('COBADEFF', '', True),
    ('', None, False),
    ('ÇOBADEFF', None, False),
])
def test_bic_rules(plain, bic, country, expected):
    assert plain.ok('check_bic', bic, country) is expected


def test_bic_directory_needs_library(plain):
    assert plain.ok('check_bic', '', scl=True) is False
    for scl in (True, 'SCT', 'B2B'):
        assert plain.call('check_bic', 'COBADEFF', scl=scl) == [
            'raise', 'RuntimeError', 'kontocheck library not loaded']
    assert plain.ok('check_bic', 'COBADEFF', scl=False) is True


# --- without the library ---

def test_setup_without_library(plain):
    version, records = plain.ok('_state')
    assert version is None
    assert ['DEBUG', 'kestrum.iban', 'load module kestrum.iban'] in records
    assert ['INFO', 'kestrum.iban', 'kontocheck not available'] in records


@pytest.mark.parametrize('name,args', [
    ('create_iban', ['37040044', '532013000']),
    ('create_iban', ['', '', True]),
    ('get_bic', [DE]),
    ('get_bic', ['']),
    ('get_bic', ['AT611904300234573201']),
    ('get_bankname', ['COBADEFF']),
    ('get_bankname', ['']),
    ('get_bankname', ['AT611904300234573201']),
])
def test_lookups_need_library(plain, name, args):
    assert plain.call(name, *args) == ['raise', 'RuntimeError', 'kontocheck library not loaded']


# --- the Python face ---

def test_public_names_and_signatures():
    import inspect
    import kestrum.iban as iban
    assert iban.__all__ == ['check_iban', 'create_iban', 'check_bic', 'get_bic', 'parse_iban', 'get_bankname']
    for internal in ('countries', 'regex_mapping', 'sepa_countries', 'BIC_PATTERN'):
        assert not hasattr(iban, internal)
    assert str(inspect.signature(iban.check_iban)) == '(iban, bic=None, country=None, sepa=False)'
    assert str(inspect.signature(iban.check_bic)) == '(bic, country=None, scl=False)'
    assert str(inspect.signature(iban.create_iban)) == '(bankcode, account, bic=False)'
    assert str(inspect.signature(iban.get_bankname)) == '(iban_or_bic)'
    assert iban.__doc__.startswith('\nIBAN module of the Python Kestrum package.')


@pytest.mark.parametrize('call,message', [
    (lambda m: m.check_iban(1), "'iban' must be of type str, got type int: 1"),
    (lambda m: m.check_iban(None), "'iban' must be of type str, got type NoneType: None"),
    (lambda m: m.check_iban(DE, sepa=None), "'sepa' must be of type bool, got type NoneType: None"),
    (lambda m: m.check_bic('COBADEFF', scl='sct'),
     "'scl' must be either a value of (SCT, SDD, COR1, B2B) or of type bool, got type str: 'sct'"),
    (lambda m: m.check_bic('COBADEFF', scl=None),
     "'scl' must be either a value of (SCT, SDD, COR1, B2B) or of type bool, got type NoneType: None"),
    (lambda m: m.create_iban('37040044', 532013000),
     "'account' must be of type str, got type int: 532013000"),
    (lambda m: m.check_iban(), "check_iban() missing 1 required positional argument: 'iban'"),
    (lambda m: m.check_iban(DE, None, None, False, 1),
     'check_iban() takes from 1 to 4 positional arguments but 5 were given'),
    (lambda m: m.parse_iban(iban=DE, foo=1), "parse_iban() got an unexpected keyword argument 'foo'"),
])
def test_argument_check(call, message):
    import kestrum.iban as iban
    with pytest.raises(TypeError) as e:
        call(iban)
    assert str(e.value) == message


def test_bytes_and_equal_literals_are_accepted():
    import kestrum.iban as iban
    assert iban.parse_iban(b'de89370400440532013000') == ('DE', '89', '37040044', '0532013000')
    assert iban.parse_iban(bytearray(b'DE89370400440532013000'))[0] == 'DE'
    assert iban.check_bic(b'COBADEFF', b'DE', 0) is True


# Every kind of text, bytes or object: a truth value or a clear error, never a crash.
BAD = ['', ' ', '\n', '\x00', 'DE\x00', 'DE89\x00370400440532013000', '\ud800', 'DE\udcff', 'ß' * 30,
       'de89370400440532013000ß', 'ﬀ', '\u0131', 'X' * 100000, 'DE' + '9' * 10000, '€€', '\U0001F600' * 11,
       b'\xff\xfe', b'DE89370400440532013000', bytearray(b'\x80'), 12, 1.5, None, [], {}, object()]


@pytest.mark.parametrize('value', BAD, ids=range(len(BAD)))
def test_bad_input_never_crashes(value):
    import kestrum.iban as iban
    calls = [
        lambda: iban.check_iban(value), lambda: iban.check_iban(DE, bic=value),
        lambda: iban.check_iban(DE, country=value), lambda: iban.check_iban(value, country=value, sepa=True),
        lambda: iban.parse_iban(value), lambda: iban.check_bic(value), lambda: iban.check_bic('COBADEFF', value),
        lambda: iban.get_bic(value), lambda: iban.get_bankname(value), lambda: iban.create_iban(value, value),
    ]
    for call in calls:
        try:
            result = call()
        except (TypeError, ValueError, RuntimeError, LookupError) as e:
            assert str(e) or isinstance(e, LookupError)
            continue
        except Exception as e:  # the library's own error class
            assert type(e).__name__ == 'KontoCheckError', repr(e)
            continue
        assert result is not None


def test_non_ascii_upper_casing_matches_python(plain):
    # Upper-casing is Python's: long s becomes S, dotless i becomes I, sharp s becomes SS.
    assert plain.ok('check_iban', 'GB82WE\u017fT12345698765432') is True
    assert plain.ok('check_bic', '\u0131ngddeff') is True
    assert plain.call('parse_iban', 'GB82WE\u00dfT12345698765432') == ['raise', 'ValueError', 'invalid iban']
