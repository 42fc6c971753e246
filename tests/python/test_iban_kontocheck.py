"""kestrum.iban with the bank-data library `kontocheck` loaded (the real
package), and the module set-up with and without it."""
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

kontocheck = pytest.importorskip('kontocheck')
import kestrum.iban as iban  # noqa: E402
from kestrum.sepa import Account, CAMTDocument  # noqa: E402
from camt_fixtures import document, entry, sheet, tx  # noqa: E402
from conftest import run_python  # noqa: E402

DE = 'DE89370400440532013000'  # Commerzbank, COBADEFFXXX
AT = 'AT611904300234573201'


def de_iban(bankcode, account):
    bban = bankcode + account.zfill(10)
    check = 98 - int(''.join(str(int(c, 36)) for c in bban + 'DE00')) % 97
    return 'DE%02d%s' % (check, bban)


def test_loaded():
    assert iban.kontocheck_version == kontocheck.get_version()
    assert iban.kontocheck_version


@pytest.mark.parametrize('value,kwargs,expected', [
    (DE, {}, True),
    (DE.lower(), {}, True),
    (AT, {}, True),
    # check digits right, account check digit wrong: the library decides
    (de_iban('10070000', '1234567890'), {}, False),
    (DE, {'bic': 'COBADEFF'}, True),
    (DE, {'bic': 'cobadeffxxx'}, True),
    (DE, {'bic': 'COBADEFFXXX', 'sepa': True}, True),
    (DE, {'bic': 'DEUTDEFF'}, False),
    (DE, {'bic': 'COBADEFF001'}, False),
    # the bank's own BIC decides; the caller's country is not held against it
    (DE, {'bic': 'COBADEFF', 'country': 'AT'}, False),
    (DE, {'bic': 'COBADEFF', 'country': 'DE'}, True),
    # no BIC for this bank code: the library's error becomes false
    ('DE00000000000000000000', {'bic': 'COBADEFF'}, False),
    ('DE' + '9' * 400, {'bic': 'COBADEFF'}, False),
    # other countries: check_bic as without the library
    (AT, {'bic': 'BKAUATWW'}, True),
    (AT, {'bic': 'COBADEFF'}, False),
])
def test_check_iban(value, kwargs, expected):
    assert iban.check_iban(value, **kwargs) is expected


def test_check_iban_passes_the_library_answer_on(monkeypatch):
    seen = []

    def answer(value):
        seen.append(value)
        return 'library answer'
    monkeypatch.setattr(kontocheck, 'check_iban', answer)
    assert iban.check_iban(DE.lower()) == 'library answer'
    assert iban.check_iban(AT) == 'library answer'
    assert iban.check_iban('AT61 1904 3002 3457 3201') is False  # the format test comes first
    assert seen == [DE, AT]


def test_library_errors_pass_through(monkeypatch):
    def broken(value):
        raise RuntimeError('broken')
    monkeypatch.setattr(kontocheck, 'get_bic', broken)
    with pytest.raises(RuntimeError, match='broken'):
        iban.check_iban(DE, bic='COBADEFF')
    with pytest.raises(RuntimeError, match='broken'):
        iban.get_bic(DE)
    monkeypatch.setattr(kontocheck, 'scl_get_routing', broken)
    with pytest.raises(RuntimeError, match='broken'):
        iban.check_bic('COBADEFF', scl=True)


@pytest.mark.parametrize('bic,scl,expected', [
    ('COBADEFFXXX', True, True),
    ('cobadeff', True, True),
    ('COBADEFF', 'SCT', True),
    ('COBADEFF', 'B2B', True),
    ('COBADEFF', 'COR1', False),  # listed, not reachable for COR1
    ('XXXXDEFFXXX', True, False),  # not in the directory
    ('COBADEFFXXXX', True, False),  # the directory answers; the format test fails afterwards
    ('COBADEFF' + 'X' * 300, 'SDD', False),
    ('', True, False),
])
def test_check_bic_directory(bic, scl, expected):
    assert iban.check_bic(bic, scl=scl) is expected


def test_get_bic():
    assert iban.get_bic(DE.lower()) == 'COBADEFFXXX'
    with pytest.raises(ValueError, match='^german iban required$'):
        iban.get_bic(AT)
    with pytest.raises(kontocheck.KontoCheckError):
        iban.get_bic('DE00000000000000000000')
    with pytest.raises(kontocheck.KontoCheckError, match='INVALID_IBAN_LENGTH'):
        iban.get_bic('DE' + '9' * 400)


def test_get_bankname(monkeypatch):
    assert iban.get_bankname('COBADEFFXXX') == 'COMMERZBANK AG'
    with warnings.catch_warnings():
        warnings.simplefilter('error')  # not through the package's deprecated get_name
        assert iban.get_bankname(DE) == kontocheck.get_bankname('37040044')
    with pytest.raises(ValueError, match='^german iban required$'):
        iban.get_bankname(AT)
    with pytest.raises(ValueError, match='^invalid iban$'):
        iban.get_bankname('DE89 3704 0044 0532 0130 00')
    asked = []
    monkeypatch.setattr(kontocheck, 'scl_get_bankname', lambda bic: asked.append(bic) or 'name')
    assert iban.get_bankname('cobadeffxxx') == 'name'
    assert asked == ['cobadeffxxx']  # up to 11 characters: a BIC, as given


def test_create_iban():
    assert iban.create_iban('37040044', '532013000') == DE
    assert iban.create_iban('37040044', '532013000', True) == (DE, 'COBADEFFXXX')
    assert iban.create_iban(b'37040044', b'532013000', bic=True) == (DE, 'COBADEFFXXX')
    with pytest.raises(kontocheck.KontoCheckError):
        iban.create_iban('1', '2')



@pytest.fixture
def generation_calls(monkeypatch):
    """Stands in for the package's C library: records each IBAN generation it
    is asked for and stops it there, so that no text it would overrun ever
    reaches it; everything else goes to the real library."""
    calls = []
    real = kontocheck.libkontocheck

    class Spy:
        def __getattr__(self, name):
            return getattr(real, name)

        def iban_bic_gen(self, bankcode, account, *rest):
            calls.append((bankcode, account))
            raise AssertionError('handed to the C code')
    monkeypatch.setattr(kontocheck, 'libkontocheck', Spy())
    return calls


# The C code reads past the end of a bank code or account number without a
# digit (the text ends at a NUL there); other texts the package refuses
# before its C code. Either way the package's own error, and no call.
@pytest.mark.parametrize('bankcode,account,error', [
    ('TAIZZDH/', '2', 'INVALID_BLZ_LENGTH'),
    (b'ABCDEFGH', b'2', 'INVALID_BLZ_LENGTH'),
    ('A\x00123456', '2', 'INVALID_BLZ_LENGTH'),
    ('\x00' * 8, '2', 'INVALID_BLZ_LENGTH'),
    ('37040044', 'abc', 'INVALID_KTO'),
    ('37040044', 'x\x001', 'INVALID_KTO'),
    ('', '2', 'INVALID_BLZ_LENGTH'),
    ('370400440', '2', 'INVALID_BLZ_LENGTH'),
    ('37040044', '', 'INVALID_KTO_LENGTH'),
    ('37040044', '12345678901', 'INVALID_KTO_LENGTH'),
    ('ÄÖÜÄÖÜÄÖ', '2', UnicodeEncodeError),
    (b'\xc4\xd6\xdc\xc4\xd6\xdc\xc4\xd6', b'2', UnicodeEncodeError),
    ('37040044', 'äöü', UnicodeEncodeError),
    # one leading "@", "+" or "!" is skipped within the text, two reach past it
    ('@@370400', '532013000', 'INVALID_BLZ_LENGTH'),
    ('+!370400', '532013000', 'INVALID_BLZ_LENGTH'),
    ('@@@@@@@1', '2', 'INVALID_BLZ_LENGTH'),
])
def test_create_iban_never_hands_the_library_what_it_overruns(generation_calls, bankcode, account, error):
    calls = []
    if isinstance(bankcode, str) and account.isdigit():
        # the same through an account given as (account number, bank code)
        calls.append(lambda: Account((account, bankcode), 'X'))
    calls.append(lambda: iban.create_iban(bankcode, account))
    for call in calls:
        if isinstance(error, str):
            with pytest.raises(kontocheck.KontoCheckError, match='^%s$' % error) as info:
                call()
            assert info.value.code == getattr(kontocheck.KontoCheckError, error)
        else:
            with pytest.raises(error):
                call()
    assert generation_calls == []


def test_account_of_a_statement_with_a_bank_code_without_digits(generation_calls):
    # an all-digit account id and a BIC without a digit: (account, bank code)
    parties = '<Dbtr><Nm>X</Nm></Dbtr><DbtrAcct><Id><Othr><Id>2</Id></Othr></Id></DbtrAcct>'
    agents = '<DbtrAgt><FinInstnId><BIC>TAIZZDH/</BIC></FinInstnId></DbtrAgt>'
    (statement,) = CAMTDocument(document(sheet(entry(tx(amount='1.00', parties=parties, agents=agents),
                                                     indicator='CRDT'))))
    (transaction,) = statement
    with pytest.raises(kontocheck.KontoCheckError, match='^INVALID_BLZ_LENGTH$'):
        transaction.get_account()
    assert generation_calls == []


# The package's C functions that read a text kestrum passes on, and how
# many of their leading arguments are such texts.
C_TEXTS = {'iban2bic': 1, 'lut_bic': 1, 'iban_check': 1, 'lut_scl_multi': 1, 'lut_name': 1, 'iban_bic_gen': 2}


# The bank-code look-up behind the package's get_bic, given a place for its
# return code, checks the bank's IBAN rule on an account number its C code
# never set, and for many banks reads on past it.
RULE_CHECK = 'IBAN rule checked'


@pytest.fixture
def c_calls(monkeypatch):
    """Records each text the package hands one of its C functions, as
    (function, bytes...) and RULE_CHECK after a bank-code look-up that checks
    the IBAN rule, and passes the call on to the real library."""
    calls = []
    real = kontocheck.libkontocheck

    class Spy:
        def __getattr__(self, name):
            function = getattr(real, name)
            if name not in C_TEXTS:
                return function

            def record(*args):
                calls.append((name,) + args[:C_TEXTS[name]] + ((RULE_CHECK,) if name == 'lut_bic' and args[2] else ()))
                return function(*args)
            return record
    monkeypatch.setattr(kontocheck, 'libkontocheck', Spy())
    return calls


def answer(function, *args, **kwargs):
    """The value, or the error (class and code or message) it raises."""
    try:
        return function(*args, **kwargs)
    except kontocheck.KontoCheckError as e:
        return 'KontoCheckError', str(e)
    except ValueError as e:
        return 'ValueError', str(e)


def with_letter(iban, position):
    return iban[:position] + 'X' + iban[position + 1:]


POSTBANK = de_iban('10010010', '532013000')  # no IBAN rule: the C code reads no account number


# German IBANs whose bank code or account number is no run of digits: the
# C code collects digits past the end of the text. The bank code decides
# first: one with a letter is unknown, as is an unknown run of 8 digits; for
# a bank code it knows, its answer would hang on the digits it read, and the
# error for the account number names the fault.
@pytest.mark.parametrize('value,error', [
    ('DE887BAKUMONDXZEFQ9OJY', 'INVALID_BLZ'),
    (with_letter(DE, 4), 'INVALID_BLZ'),
    (with_letter(DE, 11).lower(), 'INVALID_BLZ'),
    ('DE89 3704 0044 0532 0130 0X', 'INVALID_KTO'),
    (with_letter(DE, 12), 'INVALID_KTO'),
    (with_letter(POSTBANK, 21), 'INVALID_KTO'),
    ('DE0000000000000000000X', 'INVALID_BLZ'),
    # 64 letters and digits overrun the C code's buffer before its length test
    ('DE' + 'A' * 62, 'INVALID_IBAN_LENGTH'),
])
def test_get_bic_never_hands_the_library_what_it_reads_past(c_calls, value, error):
    assert answer(iban.get_bic, value) == ('KontoCheckError', error)
    # the bank's own BIC decides, before the format test
    assert iban.check_iban(value, bic='COBADEFF') is False
    assert [call for call in c_calls if call[0] == 'iban2bic' or call[-1] == RULE_CHECK] == []


@pytest.mark.parametrize('value', [
    'DE89 3704 0044 0532 0130 00',
    DE.ljust(100),
    DE + '\x00X',
    DE[:21] + '\x00',
    'DEXX370400440532013000',
    POSTBANK,
    'DE00000000000000000000',
    'DE' + 'A' * 61,
])
def test_get_bic_hands_the_library_what_it_reads_within(c_calls, value):
    assert answer(iban.get_bic, value) == answer(kontocheck.get_bic, value)
    assert ('iban2bic', value.encode()) in c_calls


# All-digit texts are looked up as bank codes, whose C code reads 9 bytes:
# fewer than 8 digits get the package's error for their length.
@pytest.mark.parametrize('value', ['1', '3704004'])
def test_directory_never_hands_the_library_a_short_bank_code(c_calls, value):
    for call in (lambda: iban.check_bic(value, scl=True), lambda: iban.get_bankname(value)):
        assert answer(call) == ('KontoCheckError', 'INVALID_BLZ_LENGTH')
    assert c_calls == []


# BICs of fewer than 8 characters (after a leading "!", up to a NUL) are
# never listed, and the directory reads past them; one of more than 11
# overruns its buffer, and is answered for the 8 characters it begins with.
@pytest.mark.parametrize('value', ['', 'COBADEF', '!COBA', 'CO\x00BADEFF', 'DE411', '!12'])
def test_directory_never_hands_the_library_a_short_bic(c_calls, value):
    assert iban.check_bic(value, scl=True) is False
    assert answer(iban.get_bankname, value) == ('ValueError', 'unknown bic "%s"' % value)
    assert c_calls == []


@pytest.mark.parametrize('value,scl,expected', [
    ('COBADEFFXXX\n', True, True),
    ('cobadeffxxx\n', 'SCT', True),
    ('COBADEFFXXX\n', 'COR1', False),
    ('XXXXDEFFXXX\n', True, False),
    ('COBADEFF12345', True, False),  # listed, the format test fails afterwards
])
def test_directory_answers_a_long_bic_for_its_first_eight_characters(c_calls, value, scl, expected):
    assert iban.check_bic(value, scl=scl) is expected
    asked = [text.split(b'\x00')[0] for name, text in c_calls if name == 'lut_scl_multi']
    assert asked and all(8 <= len(text[text.startswith(b'!'):]) <= 11 for text in asked)


@pytest.mark.parametrize('value', ['!COBADEFF', 'COBADEFF', '!COBADEFFXX'])
def test_directory_hands_the_library_what_it_reads_within(c_calls, value):
    assert answer(iban.get_bankname, value) == answer(kontocheck.scl_get_bankname, value)
    assert c_calls[0] == ('lut_scl_multi', value.encode())


# Bank codes that the package's IBAN rule check reads past the account number
# for (rules 20, 32, 5 and 33 of its data when written), the rest not. Each
# gets the package's answers, but from look-ups that check no rule: a bank
# code known or not by the name look-up, the BIC of a known one without the
# rule check. The directory answers for the bank's BIC, a German IBAN with a
# letter in its account number INVALID_KTO when the bank code is known.
@pytest.mark.parametrize('bankcode', ['76026000', '10020890', '23080040', '70020270', '37040044', '10010010',
                                      '12345678', '370400440', '12345678901'])
def test_bank_codes_reach_the_library_without_its_rule_check(c_calls, bankcode):
    guarded = with_letter(de_iban(bankcode[:8], '532013000'), 21)
    answers = [answer(iban.get_bankname, bankcode), answer(iban.check_bic, bankcode, scl=True),
               answer(iban.get_bic, guarded)]
    asked = list(c_calls)
    looked_up = answer(kontocheck.get_bic, bankcode[:8])
    directory = answer(kontocheck.scl_get_routing, bankcode)
    assert answers == [
        answer(kontocheck.scl_get_bankname, bankcode),
        directory if isinstance(directory, tuple) else False,  # the format test follows
        looked_up if isinstance(looked_up, tuple) else ('KontoCheckError', 'INVALID_KTO')]
    assert [call for call in asked if call[-1] == RULE_CHECK] == []
    assert asked[0] == ('lut_name', bankcode.encode())


# --- module set-up, in fresh processes ---

def run_setup(tmp_path, fake=None, imports=None, release=None):
    """Imports kestrum.iban (or runs `imports`) in a child process, with the
    module `fake` as kontocheck, installed as the distribution `release`
    when given ('': its metadata states none); returns (returncode, log and output lines, stderr)."""
    env = os.environ.copy()
    if fake is not None:
        (tmp_path / 'kontocheck.py').write_text(textwrap.dedent(fake))
        env['PYTHONPATH'] = os.pathsep.join([str(tmp_path), env.get('PYTHONPATH', '')])
    if release is not None:
        (tmp_path / 'kontocheck-0.dist-info').mkdir()
        (tmp_path / 'kontocheck-0.dist-info' / 'METADATA').write_text(
            'Metadata-Version: 2.1\nName: kontocheck\n' + ('Version: %s\n' % release if release else ''))
    code = textwrap.dedent('''
        import logging, sys
        logging.basicConfig(level=logging.DEBUG, format='%(levelname)s|%(name)s|%(message)s', stream=sys.stdout)
    ''') + (imports or textwrap.dedent('''
        import kestrum.iban
        print('version|%r' % (kestrum.iban.kontocheck_version,))
    '''))
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, env=env, timeout=60)
    return proc.returncode, proc.stdout.splitlines(), proc.stderr


FAKE = '''
class KontoCheckError(Exception):
    pass
def get_version():
    return 'fake 1.0 %s'
def lut_load(n):
    assert n == 2
    {load}
def lut_is_valid():
    return {valid}
def get_bankname(bankcode):
    return 'fake bank'
'''


def test_setup_with_the_real_library(tmp_path):
    rc, lines, _ = run_setup(tmp_path)
    assert rc == 0
    version = kontocheck.get_version()
    assert lines.index('DEBUG|kestrum.iban|load module kestrum.iban') < lines.index('INFO|kestrum.iban|' + version)
    # the installed data set has expired: one warning, everything keeps working
    assert lines.count('WARNING|kestrum.iban|LUT file expired. The kontocheck package should be updated.') == (
        0 if kontocheck.lut_is_valid() else 1)
    assert lines[-1] == 'version|%r' % version


def test_setup_with_valid_data(tmp_path):
    rc, lines, _ = run_setup(tmp_path, FAKE.format(load='pass', valid='True'))
    assert rc == 0
    assert 'INFO|kestrum.iban|fake 1.0 %s' in lines
    assert not [line for line in lines if line.startswith('WARNING')]
    assert lines[-1] == "version|'fake 1.0 %s'"


# Each import of a module whose set-up fails: the library's own error, the
# module left out of sys.modules; kestrum.sepa fails with the same error.
FAILING_IMPORTS = """
import sys
for name in ('kestrum.iban', 'kestrum.sepa', 'kestrum.iban'):
    try:
        __import__(name)
    except BaseException as e:
        print('failed|%s|%s|%s|%s' % (name, type(e).__name__, e, name in sys.modules))
"""


@pytest.mark.parametrize('fake,error', [
    (FAKE.format(load="raise IOError('no data')", valid='True'), 'OSError|no data'),
    (FAKE.format(load='pass', valid="1 / 0"), 'ZeroDivisionError|division by zero'),
    ("raise RuntimeError('broken install')", 'RuntimeError|broken install'),
])
def test_setup_fails_with_a_broken_library(tmp_path, fake, error):
    rc, lines, _ = run_setup(tmp_path, fake, FAILING_IMPORTS)
    assert rc == 0
    assert [line for line in lines if line.startswith('failed|')] == [
        'failed|%s|%s|False' % (name, error) for name in ('kestrum.iban', 'kestrum.sepa', 'kestrum.iban')]
    # a failed set-up is not cached: every import runs it again
    assert lines.count('DEBUG|kestrum.iban|load module kestrum.iban') == 3


# A release as the older ones are (no get_bankname) or as the newer ones
# (with it); each of its calls is noted.
RELEASE = '''
calls = []
class KontoCheckError(Exception):
    pass
def noted(name, answer=None):
    def call(*args):
        calls.append(name)
        return answer
    return call
get_version = noted('get_version', 'stand-in')
lut_load = noted('lut_load')
lut_is_valid = noted('lut_is_valid', True)
get_name = get_bic = check_iban = create_iban = scl_get_routing = scl_get_bankname = noted('look-up')
'''

# Imported twice, and with kestrum.sepa: the set-up runs once. The look-ups
# that raised AttributeError with older releases (a bank code as a bank and
# as a BIC, an IBAN with a letter in its account number), and one more.
OLDER_RELEASE_LOOK_UPS = """
import kestrum.iban as iban, kestrum.sepa, kontocheck
import kestrum.iban
def answer(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except Exception as error:
        return '%s: %s' % (type(error).__name__, error)
print('version|%r' % (iban.kontocheck_version,))
print('answers|%r' % ([answer(iban.get_bankname, '37040044'), answer(iban.check_bic, '37040044', scl='SCT'),
                       answer(iban.get_bic, 'DE89370400440532013A00'), answer(iban.create_iban, '37040044', '1')],))
print('check_iban|%r' % (iban.check_iban('DE89370400440532013000'),))
print('calls|%r' % (kontocheck.calls,))
"""


# A release without get_bankname (those before 6.13.1) is not used; the
# warning names the installed distribution's version, whatever it reads.
@pytest.mark.parametrize('release,name_look_up,used', [
    ('6.11.2', False, False),
    ('local build', False, False),
    ('', False, False),
    ('6.13.1', True, True),
    ('6.15.5', True, True),
])
def test_setup_with_an_older_release_answers_as_without_the_package(tmp_path, release, name_look_up, used):
    fake = RELEASE + ('get_bankname = noted("look-up")\n' if name_look_up else '')
    rc, lines, err = run_setup(tmp_path, fake, OLDER_RELEASE_LOOK_UPS, release)
    assert rc == 0, err
    assert 'AttributeError' not in err
    warnings = [line for line in lines if line.startswith('WARNING')]
    if used:
        assert warnings == []
        assert 'version|%r' % 'stand-in' in lines
        return
    assert warnings == [
        'WARNING|kestrum.iban|kontocheck %s is not supported: kestrum needs kontocheck 6.13.1 or newer '
        '(pip install --upgrade kontocheck); its bank data is not used' % (release or 'of an unknown version')]
    assert lines[-4:] == [
        'version|None',
        'answers|%r' % (['RuntimeError: kontocheck library not loaded'] * 4,),
        'check_iban|True',  # by its check digits
        'calls|[]']


def test_setup_without_the_library(tmp_path):
    rc, lines, _ = run_setup(tmp_path, "raise ImportError('kontocheck missing its C library')")
    assert rc == 0
    assert 'INFO|kestrum.iban|kontocheck not available' in lines
    assert lines[-1] == 'version|None'


# Look-ups that found the package loaded and wait for its turn while it
# cleans up must not enter it afterwards. The thread in the turn (inside
# the package's scl_get_bankname) runs the exit handlers once both wait:
# each marks the call of its look-up, from which it holds the GIL until it
# waits for the turn, so the mark alone shows that it waits there.
LOOK_UPS_WAITING_AT_THE_CLEAN_UP = textwrap.dedent('''
    import atexit, functools, io, sys, threading, time
    import kontocheck
    import kestrum.iban as iban

    DE = 'DE89370400440532013000'
    LOOK_UPS = {'get_bic': lambda: iban.get_bic(DE), 'check_iban': lambda: iban.check_iban(DE, bic='DEUTDEFF')}
    marks = {name: io.StringIO() for name in LOOK_UPS}
    answers = {}
    inside = threading.Event()

    def look_up(name):
        inside.wait()
        sys.setprofile(functools.partial(print, file=marks[name]))  # C code: no switch of the GIL
        try:
            answers[name] = LOOK_UPS[name]()
        except Exception as error:
            answers[name] = '%s: %s' % (type(error).__name__, error)
        sys.setprofile(None)

    def in_the_turn(bic):
        inside.set()
        while not all('c_call <built-in function %s>' % name in mark.getvalue() for name, mark in marks.items()):
            time.sleep(0.001)
        atexit._run_exitfuncs()
        return 'name'

    kontocheck.scl_get_bankname = in_the_turn
    threads = [threading.Thread(target=look_up, args=(name,)) for name in LOOK_UPS]
    for thread in threads:
        thread.start()
    print(iban.get_bankname('COBADEFFXXX'))
    for thread in threads:
        thread.join(60)
        assert not thread.is_alive(), "a look-up still runs"
    print(sorted(answers.items()), iban.kontocheck_version)
''')


def test_look_ups_waiting_for_the_turn_at_the_clean_up_answer_as_without_the_package():
    proc = run_python(LOOK_UPS_WAITING_AT_THE_CLEAN_UP)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        'name', "[('check_iban', True), ('get_bic', 'RuntimeError: kontocheck library not loaded')] None"]


# The clean-up waits until the call inside the package has left it, so that
# the package's own exit handler, which runs next, frees nothing under it.
# The stand-in for the package's get_bic, called on a daemon thread as the
# script ends, returns only a while after the clean-up has begun (it marks
# the version gone first); the script's own handler, registered before
# kestrum.iban's and so run after it, tells whether it had returned by then.
CALL_INSIDE_AT_THE_CLEAN_UP = textwrap.dedent('''
    import atexit, threading, time
    import kontocheck

    returned = []
    atexit.register(lambda: print('returned', returned))
    import kestrum.iban as iban

    inside = threading.Event()

    def get_bic(value):
        inside.set()
        while iban.kontocheck_version is not None:
            time.sleep(0.01)
        time.sleep(0.5)
        returned.append(value)
        return 'COBADEFFXXX'

    kontocheck.get_bic = get_bic
    threading.Thread(target=iban.get_bic, args=('DE89370400440532013000',), daemon=True).start()
    inside.wait()
''')


def test_the_clean_up_at_exit_waits_for_the_call_inside_the_package():
    proc = run_python(CALL_INSIDE_AT_THE_CLEAN_UP)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["returned ['DE89370400440532013000']"], proc.stderr
