"""EbicsKeyRing: the key file, the registry of live rings, entries and the
passphrase, the encrypted key blob against an independent implementation,
and the conversion of the earlier key file format."""
import base64
import datetime
import gc
import hashlib
import json
import logging
import os
import stat

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

import kestrum.ebics as ebics
from conftest import run_python
from keyring_support import (PASS, bank_keys, cryptography_rfc, fast_ring, load_file,  # noqa: F401
                             make_blob, oracle_key, public_der, python_text, read_blob, record, user_keys)

EbicsKeyRing = ebics.EbicsKeyRing
DER_PKCS8 = (serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())


def numbers(key):
    return key.mod['hex'], key.exp['hex']


# --- the encrypted key blob ---------------------------------------------------------

def leading_zero_iv(passphrase):
    """An IV whose first derivation block (1000 iterations) starts with 0x00:
    there the ring's derivation and RFC 2898 part ways."""
    for i in range(100000):
        iv = i.to_bytes(16, 'big')
        if hashlib.pbkdf2_hmac('sha1', passphrase.encode(), iv, 1000, 20)[0] == 0:
            return iv
    raise AssertionError('no IV found')


@pytest.mark.parametrize('oracle', ['hashlib', 'cryptography'])
def test_blobs_of_an_independent_writer_read_back(user_keys, oracle):
    ders = {t: oracle_key(k).private_bytes(*DER_PKCS8) for t, k in user_keys.items()}
    zero_iv = leading_zero_iv(PASS)
    blobs = {}
    for t, der in ders.items():
        iv = zero_iv if t == 'A' else os.urandom(16)
        rfc = cryptography_rfc(PASS.encode(), iv, 1000) if oracle == 'cryptography' else None
        blobs[t] = make_blob(PASS, der, 1000, iv, rfc)
    keys = {'#USER': {t: record(user_keys[t].version, b) for t, b in blobs.items()}}
    got = EbicsKeyRing(keys, PASS)['#USER']
    assert {t: numbers(k) for t, k in got.items()} == {t: numbers(k) for t, k in user_keys.items()}
    assert all(k.has_private() for k in got.values())


@pytest.mark.parametrize('oracle', ['hashlib', 'cryptography'])
def test_blobs_of_the_ring_decrypt_with_an_independent_reader(user_keys, oracle):
    keys = {}
    ring = EbicsKeyRing(keys, PASS)
    ring.pbkdf_iterations = 1234
    ring['#USER'] = user_keys
    for t, rec in keys['#USER'].items():
        blob = base64.b64decode(rec['key'])
        iv = blob[3:19]
        rfc = cryptography_rfc(PASS.encode(), iv, 1234) if oracle == 'cryptography' else None
        iterations, der = read_blob(PASS, blob, rfc)
        assert iterations == 1234
        assert der == oracle_key(user_keys[t]).private_bytes(*DER_PKCS8)
        assert (len(blob) - 19) % 16 == 0


@pytest.mark.parametrize('blob, message', [
    (b'\x00\x03\xe8' + b'1234567', 'salt must be at least 8 characters long'),      # 10 bytes
    (b'', 'salt must be at least 8 characters long'),
    (b'\x00\x00\x00' + b'\x00' * 16 + b'\x00' * 16, 'number of iterations must be at least 1000'),
])
def test_damaged_blobs_give_the_derivations_errors(blob, message):
    keys = {'#USER': {'X': record('X002', blob)}}
    with pytest.raises(ValueError, match=message):
        EbicsKeyRing(keys, PASS)['#USER']


def test_a_wrong_passphrase_shows_as_an_unreadable_key(tmp_path, user_keys):
    path = str(tmp_path / 'keys.json')
    ring = fast_ring(path)
    ring['#USER'] = user_keys
    before = load_file(path)
    del ring
    gc.collect()
    other = EbicsKeyRing(path, 'not the passphrase')
    with pytest.raises(ValueError, match='unknown key format'):
        other['#USER']
    assert load_file(path) == before


# --- the key file ---------------------------------------------------------------------

def test_a_new_key_file_appears_with_the_first_change(tmp_path, monkeypatch, bank_keys):
    monkeypatch.chdir(tmp_path)
    ring = EbicsKeyRing('keys.json')
    assert ring.keyfile == str(tmp_path / 'keys.json')
    assert not (tmp_path / 'keys.json').exists()
    ring['~HOST'] = bank_keys
    assert stat.S_IMODE(os.stat(ring.keyfile).st_mode) == 0o600
    assert list(tmp_path.iterdir()) == [tmp_path / 'keys.json']  # no temporary file left


def test_the_file_is_written_as_pythons_json_writes_it(tmp_path, user_keys, bank_keys):
    path = tmp_path / 'keys.json'
    ring = fast_ring(str(path))
    ring['~HOST'] = bank_keys
    ring['@ÄHOST'] = bank_keys
    ring['#USER'] = user_keys
    text = load_file(path)
    assert text == python_text(path)
    assert text.isascii() and '\\u00c4HOST' in text.decode()
    data = json.loads(text)
    assert list(data) == ['#USER', '@\u00c4HOST', '~HOST']
    assert data['~HOST']['X']['key'] == base64.b64encode(
        public_der(user_keys['X'])).decode()
    for rec in data['#USER'].values():
        assert rec['certs'] == [] and (len(base64.b64decode(rec['key'])) - 19) % 16 == 0
    # Public entries written again give the same bytes.
    del ring['#USER']
    first = load_file(path)
    ring['~HOST'] = bank_keys
    assert load_file(path) == first


def test_members_that_are_no_entries_are_kept(tmp_path, bank_keys):
    path = tmp_path / 'keys.json'
    path.write_text('{"note": {"b": [1, 2.5, null]}, "a": "\\u00e9"}')
    ring = EbicsKeyRing(str(path))
    ring['@HOST'] = bank_keys
    data = json.loads(load_file(path))
    assert data['note'] == {'b': [1, 2.5, None]} and data['a'] == '\u00e9'
    assert load_file(path) == python_text(path)


@pytest.mark.parametrize('content, error, fields', [
    # Where Python's reader stops at the same place, the same fields.
    (b'{"#USER": ', json.JSONDecodeError, {'doc': '{"#USER": ', 'pos': 10, 'lineno': 1, 'colno': 11}),
    (b'{\n  "#USER": {}\n', json.JSONDecodeError, {'doc': '{\n  "#USER": {}\n', 'pos': 16, 'lineno': 3, 'colno': 1}),
    (b'{"\xc3\xa4": {}}', UnicodeDecodeError,
     {'encoding': 'ascii', 'object': b'{"\xc3\xa4": {}}', 'start': 2, 'end': 3, 'reason': 'ordinal not in range(128)'}),
    (b'[]', ValueError, {}),
])
def test_a_damaged_key_file_is_refused_and_left_alone(tmp_path, content, error, fields):
    path = tmp_path / 'keys.json'
    path.write_bytes(content)
    with pytest.raises(error) as raised:
        EbicsKeyRing(str(path), PASS)
    assert {name: getattr(raised.value, name) for name in fields} == fields
    if error is json.JSONDecodeError:
        with pytest.raises(json.JSONDecodeError) as python:
            json.loads(content)
        assert (python.value.pos, python.value.lineno, python.value.colno) == (fields['pos'], fields['lineno'],
                                                                              fields['colno'])
    assert path.read_bytes() == content


def test_save_moves_the_ring_to_a_new_file(tmp_path, bank_keys):
    old, new = tmp_path / 'old.json', tmp_path / 'new.json'
    ring = EbicsKeyRing(str(old))
    ring['@HOST'] = bank_keys
    before = load_file(old)
    ring.save(str(new))
    assert ring.keyfile == str(new) and load_file(new) == before
    ring['~HOST'] = bank_keys
    assert load_file(old) == before and '~HOST' in json.loads(load_file(new))
    assert EbicsKeyRing(str(new)) is ring
    assert EbicsKeyRing(str(old)) is not ring


def test_save_to_the_own_file_in_another_form_needs_no_check(tmp_path, monkeypatch, bank_keys):
    monkeypatch.setenv('HOME', str(tmp_path))
    monkeypatch.chdir(tmp_path)
    ring = EbicsKeyRing('~/keys.json')
    assert ring.keyfile == str(tmp_path / 'keys.json')
    ring['@HOST'] = bank_keys
    ring.save('keys.json')
    ring.save('./sub/../keys.json')
    assert ring.keyfile == str(tmp_path / 'keys.json')


def test_save_refuses_existing_paths_and_other_rings(tmp_path, bank_keys):
    ring = EbicsKeyRing(str(tmp_path / 'a.json'))
    ring['@HOST'] = bank_keys
    taken = tmp_path / 'taken.json'
    taken.write_text('{}')
    (tmp_path / 'dangling').symlink_to(tmp_path / 'nowhere')
    other = EbicsKeyRing(str(tmp_path / 'b.json'))  # live, its file not yet written
    for target, message in [(taken, 'file already exists'), (tmp_path, 'file already exists'),
                            (tmp_path / 'dangling', 'file already exists'),
                            (tmp_path / 'b.json', 'file already loaded by another instance')]:
        with pytest.raises(RuntimeError, match=message):
            ring.save(str(target))
    assert taken.read_text() == '{}' and ring.keyfile == str(tmp_path / 'a.json')
    assert not (tmp_path / 'b.json').exists() and other.keyfile == str(tmp_path / 'b.json')


def test_a_dictionary_ring_changes_the_dictionary_and_may_move_to_a_file(tmp_path, bank_keys):
    keys = {}
    ring = EbicsKeyRing(keys)
    assert ring.keyfile is None
    ring['~HOST'] = bank_keys
    assert list(keys) == ['~HOST'] and list(tmp_path.iterdir()) == []
    with pytest.raises(ValueError, match='path to key file required'):
        ring.save()
    path = tmp_path / 'keys.json'
    ring.save(str(path))
    assert ring.keyfile == str(path)
    ring['@HOST'] = bank_keys
    assert '@HOST' in keys and '@HOST' in json.loads(load_file(path))
    assert EbicsKeyRing(keys) is ring and EbicsKeyRing(str(path)) is ring


class RecordingDict(dict):
    """The caller's own dictionary class: each access runs its Python code."""

    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def __getitem__(self, name):
        self.calls.append(('get', name))
        return dict.__getitem__(self, name)

    def __setitem__(self, name, value):
        self.calls.append(('set', name))
        dict.__setitem__(self, name, value)

    def __delitem__(self, name):
        self.calls.append(('del', name))
        dict.__delitem__(self, name)

    def __contains__(self, name):
        self.calls.append(('in', name))
        return dict.__contains__(self, name)


def test_a_dictionary_of_the_callers_class_is_read_and_changed_through_its_methods(bank_keys):
    keys = RecordingDict()
    ring = EbicsKeyRing(keys)
    ring['~HOST'] = bank_keys
    assert ('set', '~HOST') in keys.calls and list(keys) == ['~HOST']
    keys.calls.clear()
    # Reading a pending entry activates it: the very record moves.
    pending = dict.__getitem__(keys, '~HOST')
    assert {t: numbers(k) for t, k in ring['~HOST'].items()} == {t: numbers(k) for t, k in bank_keys.items()}
    assert {('in', '~HOST'), ('get', '~HOST'), ('set', '@HOST'), ('del', '~HOST')} <= set(keys.calls)
    assert list(keys) == ['@HOST'] and dict.__getitem__(keys, '@HOST') is pending
    keys.calls.clear()
    assert '@HOST' in ring and ring['@OTHER'] is None
    assert ('in', '@HOST') in keys.calls and ('in', '@OTHER') in keys.calls
    del ring['@HOST']
    assert ('del', '@HOST') in keys.calls and list(keys) == []


FULL_DISK = '''
import os, resource, signal, sys
sys.path.insert(0, %(tests)r)
import kestrum.ebics as ebics
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
ring = ebics.EbicsKeyRing(%(path)r, 'correct horse battery')
ring.pbkdf_iterations = 1000
# A full disk: the key file no longer fits.
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
for action in ('ring.save()', 'ring.change_passphrase("another passphrase")'):
    try:
        exec(action)
        print('no error')
    except OSError as e:
        print('OSError', e.errno)
print(sorted(os.listdir(%(dir)r)))
print(ring["#USER"]["X"].version)
'''


def test_a_failed_write_leaves_the_whole_old_file(tmp_path, user_keys):
    path = tmp_path / 'keys.json'
    ring = fast_ring(str(path))
    ring['#USER'] = user_keys
    before = load_file(path)
    del ring
    gc.collect()
    proc = run_python(FULL_DISK % {'tests': os.path.dirname(__file__), 'path': str(path), 'dir': str(tmp_path)})
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[:2] == ['OSError 27', 'OSError 27']  # EFBIG: the file would not fit
    assert lines[2] == "['keys.json']"
    assert lines[3] == 'X002'  # the ring still reads with the old passphrase
    assert load_file(path) == before


# --- the registry -----------------------------------------------------------------------

def test_one_live_ring_per_key_file(tmp_path, monkeypatch):
    monkeypatch.setenv('HOME', str(tmp_path))
    monkeypatch.chdir(tmp_path)
    ring = EbicsKeyRing('keys.json', PASS)
    for same in ['keys.json', str(tmp_path / 'keys.json'), '~/keys.json', './x/../keys.json']:
        assert EbicsKeyRing(same) is ring
        assert EbicsKeyRing(same, PASS) is ring


def test_one_live_ring_per_dictionary():
    a, b = {}, {}
    ring = EbicsKeyRing(a)
    assert EbicsKeyRing(a) is ring
    assert EbicsKeyRing(b) is not ring


@pytest.mark.parametrize('first, second, outcome', [
    (PASS, None, 'same'),
    (PASS, '', 'same'),
    (PASS, PASS, 'same'),
    (PASS, 'another passphrase', 'passphrase mismatch with another instance'),
    (None, PASS, 'passphrase mismatch with another instance'),
    (PASS, 'short', 'passphrase must be at least 8 characters long'),
    (None, 'short', 'passphrase must be at least 8 characters long'),
])
def test_a_second_call_must_agree_with_the_live_rings_passphrase(first, second, outcome):
    keys = {}
    ring = EbicsKeyRing(keys, first) if first else EbicsKeyRing(keys)
    if outcome == 'same':
        assert EbicsKeyRing(keys, second) is ring
    else:
        kind = ValueError if 'at least' in outcome else RuntimeError
        with pytest.raises(kind, match=outcome):
            EbicsKeyRing(keys, second)


def test_a_passphraseless_call_reads_through_the_live_rings_passphrase(tmp_path, user_keys):
    ring = fast_ring(str(tmp_path / 'keys.json'))
    ring['#USER'] = user_keys
    again = EbicsKeyRing(str(tmp_path / 'keys.json'))
    assert again is ring and numbers(again['#USER']['A']) == numbers(user_keys['A'])


def test_a_ring_without_passphrase_does_not_take_one_later(tmp_path, user_keys):
    path = str(tmp_path / 'keys.json')
    fast_ring(path)['#USER'] = user_keys
    gc.collect()
    ring = EbicsKeyRing(path)
    with pytest.raises(RuntimeError, match='passphrase mismatch with another instance'):
        EbicsKeyRing(path, PASS)
    with pytest.raises(RuntimeError, match='passphrase required to read private keys'):
        ring['#USER']


def test_a_dropped_ring_is_opened_anew(tmp_path, bank_keys):
    path = tmp_path / 'keys.json'
    ring = EbicsKeyRing(str(path), PASS)
    ring['@HOST'] = bank_keys
    del ring
    gc.collect()
    path.write_text('{}')
    ring = EbicsKeyRing(str(path), 'another passphrase')
    assert '@HOST' not in ring  # the file was read again


def test_holders_keep_the_ring_alive(tmp_path):
    ring = EbicsKeyRing(str(tmp_path / 'keys.json'), PASS)
    bank = ebics.EbicsBank(ring, 'HOST', 'https://bank.example')
    del ring
    gc.collect()
    with pytest.raises(RuntimeError, match='passphrase mismatch'):
        EbicsKeyRing(str(tmp_path / 'keys.json'), 'another passphrase')
    assert EbicsKeyRing(str(tmp_path / 'keys.json')) is bank.keyring


@pytest.mark.parametrize('keys, passphrase', [(42, None), ({}, 42), (['keys.json'], None)])
def test_arguments_of_other_types_are_refused(keys, passphrase):
    with pytest.raises(TypeError):
        EbicsKeyRing(keys, passphrase)



# The class is called through its metaclass; errors of the call's form name
# the constructor the caller called, as Python names a class's __init__.
@pytest.mark.parametrize('call, message', [
    (lambda: EbicsKeyRing(), "missing 1 required positional argument: 'keys'"),
    (lambda: EbicsKeyRing({}, None, 1), 'takes from 2 to 3 positional arguments but 4 were given'),
    (lambda: EbicsKeyRing({}, pass_phrase='x'), "got an unexpected keyword argument 'pass_phrase'"),
    (lambda: EbicsKeyRing({}, keys={}), "got multiple values for argument 'keys'"),
])
def test_argument_errors_name_the_class(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == 'EbicsKeyRing.__init__() ' + message

# --- entries ------------------------------------------------------------------------------

def test_names_are_upper_cased_and_need_their_kind(bank_keys):
    keys = {}
    ring = EbicsKeyRing(keys)
    ring['@host'] = bank_keys
    assert list(keys) == ['@HOST'] and '@host' in ring and '@HOST' in ring
    assert set(ring['@host']) == {'X', 'E'}
    for action in (lambda: ring['USER'], lambda: ring.__delitem__('bank'),
                   lambda: ring.__setitem__('user', bank_keys)):
        with pytest.raises(KeyError) as info:
            action()
        assert str(info.value) in ('"\'USER\'"', '"\'BANK\'"')
    assert 'USER' not in ring
    assert ring['@NOBODY'] is None
    del ring['@NOBODY']
    assert list(keys) == ['@HOST']


def test_the_ring_lists_no_names(bank_keys):
    ring = EbicsKeyRing({})
    ring['@HOST'] = bank_keys
    for listing in (iter, list, lambda r: [name for name in r]):
        with pytest.raises(TypeError, match=r"^'kestrum\.ebics\.EbicsKeyRing' object is not iterable$"):
            listing(ring)
    assert '@host' in ring and '@OTHER' not in ring


def test_absent_entries_do_not_rewrite_the_file(tmp_path, bank_keys):
    path = tmp_path / 'keys.json'
    ring = EbicsKeyRing(str(path))
    ring['@HOST'] = bank_keys
    inode = os.stat(path).st_ino
    assert ring['@OTHER'] is None
    del ring['~OTHER']
    assert os.stat(path).st_ino == inode  # every write puts a new file in place


def test_reading_a_pending_entry_activates_it(tmp_path, bank_keys):
    path = tmp_path / 'keys.json'
    ring = EbicsKeyRing(str(path))
    ring['~HOST'] = bank_keys
    pending = json.loads(load_file(path))['~HOST']
    assert set(ring['~host']) == {'X', 'E'}
    assert json.loads(load_file(path)) == {'@HOST': pending}
    assert ring['~HOST'] is None


def test_a_pending_entry_that_cannot_be_read_stays_pending(tmp_path, user_keys, bank_keys):
    path = tmp_path / 'keys.json'
    ring = EbicsKeyRing(str(path))
    ring['~HOST'] = bank_keys
    data = json.loads(load_file(path))
    data['~HOST']['X'], data['~HOST']['E'] = data['~HOST']['E'], data['~HOST']['X']
    keys = dict(data)
    dring = EbicsKeyRing(keys)
    with pytest.raises(RuntimeError, match='key type does not match key version'):
        dring['~HOST']
    assert list(keys) == ['~HOST']


def test_certificates_come_back_in_their_order(user_keys):
    key = oracle_key(user_keys['X'])
    other = oracle_key(user_keys['E'])

    def cert(k, name):
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime(2024, 1, 1)
        return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                .public_key(k.public_key()).serial_number(1).not_valid_before(now)
                .not_valid_after(now + datetime.timedelta(days=9)).sign(k, hashes.SHA256())
                .public_bytes(serialization.Encoding.DER))
    chain = [cert(key, 'own'), cert(other, 'issuer')]
    pub = public_der(user_keys['X'])
    keys = {'@A': {'X': record('X002', pub, [base64.b64encode(c).decode() for c in chain])},
            '@B': {'X': dict(record('X002', pub), certs=None)},
            '@C': {'X': {'version': 'X002', 'key': record('X002', pub)['key']}}}
    ring = EbicsKeyRing(keys)
    assert [c.export('DER') for c in ring['@A']['X'].cert_chain] == chain
    assert list(ring['@B']['X'].cert_chain) == [] and list(ring['@C']['X'].cert_chain) == []
    ring['@D'] = ring['@A']
    assert keys['@D']['X']['certs'] == keys['@A']['X']['certs']


def test_private_entries_need_the_passphrase(user_keys, bank_keys):
    keys = {'#EMPTY': {}}
    ring = EbicsKeyRing(keys)
    assert ring['#EMPTY'] == {}
    ring['#NONE'] = {}
    assert keys['#NONE'] == {}
    with pytest.raises(RuntimeError, match='passphrase required to store private keys'):
        ring['#USER'] = user_keys
    keys['#USER'] = {'X': record('X002', b'\0' * 51)}
    with pytest.raises(RuntimeError, match='passphrase required to read private keys'):
        ring['#USER']


@pytest.mark.parametrize('name, keyset, error, message', [
    ('#USER', lambda u, b: dict(u, X=b['X']), ValueError, 'key X002 is not a private key'),
    ('@HOST', lambda u, b: {'X': u['X']}, ValueError, 'key X002 is not a public key'),
    ('#USER', lambda u, b: dict(u, X=u['E']), RuntimeError, 'key type does not match key version'),
    ('#USER', lambda u, b: dict(u, x=u['X']), RuntimeError, 'key type does not match key version'),
    ('#USER', lambda u, b: dict(u, X=None), AttributeError, 'version'),
    ('USER', lambda u, b: dict(u, X=None), KeyError, "'USER'"),  # the name is refused first
    ('', lambda u, b: dict(u, X=None), IndexError, 'string index out of range'),
])
def test_a_refused_key_set_changes_nothing(user_keys, bank_keys, name, keyset, error, message):
    keys = {}
    ring = fast_ring(keys)
    ring['#USER'] = user_keys
    stored = json.dumps(keys)
    with pytest.raises(error, match=message):
        ring[name] = keyset(user_keys, bank_keys)
    assert json.dumps(keys) == stored


def test_private_keys_get_a_fresh_blob_each_time(user_keys, bank_keys):
    keys = {}
    ring = fast_ring(keys)
    ring['#USER'] = user_keys
    ring['@HOST'] = bank_keys
    first = json.loads(json.dumps(keys))
    ring['#USER'] = user_keys
    ring['@HOST'] = bank_keys
    assert all(first['#USER'][t]['key'] != keys['#USER'][t]['key'] for t in 'AEX')
    assert first['@HOST'] == keys['@HOST']


# --- iterations and passphrase ------------------------------------------------------------

def test_iteration_count_rules():
    ring = EbicsKeyRing({})
    with pytest.raises(ValueError, match='number of iterations must be at least 1000'):
        ring.set_pbkdf_iterations(999)
    assert ring.set_pbkdf_iterations(1000) == 1000
    assert ring.set_pbkdf_iterations(20000, 0.0) == 20000
    ring.pbkdf_iterations = 5000
    assert ring.pbkdf_iterations == 5000
    with pytest.raises(ValueError):
        ring.pbkdf_iterations = 500
    assert ring.pbkdf_iterations == 5000
    with pytest.raises(TypeError):
        ring.pbkdf_iterations = 5000.0
    with pytest.raises(TypeError):
        ring.set_pbkdf_iterations(10000, 'long')
    with pytest.raises(ValueError, match='number of iterations must be at least 1000'):
        ring.set_pbkdf_iterations(-2 ** 70)
    # A NaN target is refused, not taken as "no measurement".
    with pytest.raises(ValueError, match='cannot convert float NaN to integer'):
        ring.set_pbkdf_iterations(1000, float('nan'))
    assert ring.pbkdf_iterations == 5000


# A blob holds the count in 3 bytes: no larger count is set or calibrated.
@pytest.mark.parametrize('iterations, duration, outcome', [
    (16777215, None, 16777215),
    (16777216, None, 'max number of iterations exceeded'),
    (2 ** 70, None, 'max number of iterations exceeded'),
    (1000, 1000.0, 16777215),
])
def test_iteration_counts_stay_within_a_blob(iterations, duration, outcome):
    ring = EbicsKeyRing({})
    ring.pbkdf_iterations = 5000
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=outcome):
            ring.set_pbkdf_iterations(iterations, duration)
        with pytest.raises(ValueError, match=outcome):
            ring.pbkdf_iterations = iterations
        assert ring.pbkdf_iterations == 5000
    else:
        assert ring.set_pbkdf_iterations(iterations, duration) == outcome
        assert ring.pbkdf_iterations == outcome


def test_calibration_targets_the_duration():
    ring = EbicsKeyRing({}, PASS)
    count = ring.pbkdf_iterations
    assert count >= 10000 and ring.pbkdf_iterations == count
    assert ring.set_pbkdf_iterations(10 ** 6, 0.01) == 10 ** 6  # never below the minimum given


def test_change_passphrase_reencrypts_only_private_entries(tmp_path, user_keys, bank_keys):
    path = tmp_path / 'keys.json'
    ring = fast_ring(str(path))
    ring['#USER'] = user_keys
    ring['#USER_BACKUP_2024-01-01_10:00:00'] = user_keys
    ring['@HOST'] = bank_keys
    before = json.loads(load_file(path))
    ring.change_passphrase('another passphrase')
    after = json.loads(load_file(path))
    assert after['@HOST'] == before['@HOST']
    for name in ('#USER', '#USER_BACKUP_2024-01-01_10:00:00'):
        for t, rec in after[name].items():
            assert read_blob('another passphrase', base64.b64decode(rec['key']))[1] == \
                oracle_key(user_keys[t]).private_bytes(*DER_PKCS8)
    assert EbicsKeyRing(str(path), 'another passphrase') is ring
    with pytest.raises(RuntimeError, match='passphrase mismatch'):
        EbicsKeyRing(str(path), PASS)


@pytest.mark.parametrize('passphrase, message', [('', 'passphrase required'),
                                                 ('short', 'passphrase must be at least 8 characters long')])
def test_a_refused_new_passphrase_changes_nothing(tmp_path, user_keys, passphrase, message):
    path = tmp_path / 'keys.json'
    ring = fast_ring(str(path))
    ring['#USER'] = user_keys
    before = load_file(path)
    with pytest.raises(ValueError, match=message):
        ring.change_passphrase(passphrase)
    assert load_file(path) == before and EbicsKeyRing(str(path), PASS) is ring
    with pytest.raises(TypeError):
        ring.change_passphrase(None)


# --- the earlier key file format -------------------------------------------------------------

def earlier(passphrase, der):
    """A value of the earlier format: IV and ciphertext, 1000 iterations."""
    return base64.b64encode(make_blob(passphrase, der, 1000)[3:]).decode()


@pytest.fixture
def earlier_file(tmp_path, user_keys):
    priv = {t: oracle_key(k).private_bytes(*DER_PKCS8) for t, k in user_keys.items()}
    pub = {t: public_der(k) for t, k in user_keys.items()}
    content = {'X002': earlier(PASS, priv['X']), 'E002': earlier(PASS, priv['E']), 'A006': earlier(PASS, priv['A']),
               'HOST1.X002': earlier(PASS, pub['X']), 'HOST1.E002': earlier(PASS, pub['E']),
               '_HOST2.X002': earlier(PASS, pub['X']), 'host3.E002': earlier(PASS, pub['E'])}
    path = tmp_path / 'keys.json'
    path.write_text(json.dumps(content))
    return path


def test_the_earlier_format_is_converted_when_opened(earlier_file, user_keys, caplog):
    caplog.set_level(logging.INFO, logger='kestrum.ebics')
    ring = EbicsKeyRing(str(earlier_file), PASS)
    data = json.loads(load_file(earlier_file))
    assert list(data) == ['#USER', '@HOST1', '@HOST3', '~HOST2']
    assert list(data['#USER']) == ['A', 'E', 'X'] and list(data['@HOST1']) == ['E', 'X']
    assert all(rec['certs'] == [] for entry in data.values() for rec in entry.values())
    messages = [r.getMessage() for r in caplog.records if r.name == 'kestrum.ebics']
    assert messages == ['converted key storage to new format']
    assert {t: numbers(k) for t, k in ring['#USER'].items()} == {t: numbers(k) for t, k in user_keys.items()}
    for rec in data['#USER'].values():
        assert read_blob(PASS, base64.b64decode(rec['key']))[0] == ring.pbkdf_iterations != 1000
    assert numbers(ebics.EbicsBank(ring, 'host3', 'https://b')._keys['E']) == numbers(user_keys['E'])
    assert set(ring['~host2']) == {'X'}


@pytest.mark.parametrize('passphrase, message', [(None, 'passphrase required'),
                                                 ('not the passphrase', 'unknown key format')])
def test_a_conversion_that_cannot_succeed_leaves_the_file(earlier_file, passphrase, message):
    before = load_file(earlier_file)
    with pytest.raises(ValueError, match=message):
        EbicsKeyRing(str(earlier_file), passphrase)
    assert load_file(earlier_file) == before


def test_the_later_signature_key_of_the_earlier_format_wins(user_keys):
    priv = {t: oracle_key(k).private_bytes(*DER_PKCS8) for t, k in user_keys.items()}
    keys = {'X002': earlier(PASS, priv['X']), 'A006': earlier(PASS, priv['A']), 'A005': earlier(PASS, priv['X'])}
    ring = EbicsKeyRing(keys, PASS)
    assert keys['#USER']['A']['version'] == 'A006'
    assert numbers(ring['#USER']['A']) == numbers(user_keys['A'])
