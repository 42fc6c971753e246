"""EbicsBank and EbicsUser: identity, text forms, the bank's keys and their
activation, the order id hook of a derived bank, and the user's keys and
certificates (created, imported, exported), checked with cryptography."""
import datetime
import gc
import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

import kestrum.ebics as ebics
from ebics_support import pem_text, private_numbers, rsa_private_der
from keyring_support import PASS, bank_keys, fast_ring, load_file, oracle_key, user_keys  # noqa: F401

EbicsBank, EbicsUser = ebics.EbicsBank, ebics.EbicsUser


def numbers(key):
    return key.mod['hex'], key.exp['hex']


@pytest.fixture
def ring(tmp_path):
    return fast_ring(str(tmp_path / 'keys.json'))


# --- the bank ------------------------------------------------------------------------

@pytest.mark.parametrize('url, ok', [('https://', True), ('https://ebics.bank.example/ebics', True),
                                     ('http://ebics.bank.example', False), ('HTTPS://ebics.bank.example', False),
                                     (' https://x', False)])
def test_the_url_must_be_https(url, ok):
    ring = ebics.EbicsKeyRing({})
    if ok:
        assert EbicsBank(ring, 'HOST', url).url == url
    else:
        with pytest.raises(ValueError, match="url must start with 'https://'"):
            EbicsBank(ring, 'HOST', url)


def test_a_bank_without_keys(ring):
    bank = EbicsBank(ring, 'hostx', 'https://bank.example')
    assert (bank.keyring, bank.hostid, bank.url, bank._keys) == (ring, 'hostx', 'https://bank.example', {})
    assert str(bank) == 'HostID: hostx\nURL: https://bank.example\n\nNo encryption key\nNo authentication key'
    with pytest.raises(RuntimeError, match='no keys available'):
        bank.export_keys()
    with pytest.raises(AttributeError):
        bank.hostid = 'other'
    with pytest.raises(TypeError):
        EbicsBank({}, 'HOST', 'https://x')


def test_active_keys_are_found_whatever_the_hostids_case(ring, bank_keys):
    ring['@HOSTX'] = bank_keys
    bank = EbicsBank(ring, 'hostx', 'https://bank.example')
    assert bank.hostid == 'hostx' and set(bank._keys) == {'X', 'E'}
    text = str(bank)
    assert text.startswith('HostID: hostx\n') and str(bank._keys['E']) in text and str(bank._keys['X']) in text
    exported = bank.export_keys()
    assert set(exported) == {'X002', 'E002'}
    for version, pem in exported.items():
        public = serialization.load_pem_public_key(pem.encode())
        assert public.public_numbers().n == int(bank._keys[version[0]].mod['hex'], 16)


def test_activation_moves_the_pending_keys(ring, bank_keys):
    bank = EbicsBank(ring, 'HOST', 'https://bank.example')
    ring['~HOST'] = bank_keys
    stored = json.loads(load_file(ring.keyfile))['~HOST']
    bank.activate_keys()
    assert set(bank._keys) == {'X', 'E'}
    assert json.loads(load_file(ring.keyfile)) == {'@HOST': stored}
    with pytest.raises(RuntimeError, match='no keys to activate'):
        bank.activate_keys()
    bank.activate_keys(fail_silently='yes')
    assert set(bank._keys) == {'X', 'E'}
    # An earlier bank of the same HostID keeps what it read.
    assert EbicsBank(ring, 'HOST', 'https://b')._keys.keys() == {'X', 'E'}


def test_order_ids_come_from_a_derived_bank(ring):
    with pytest.raises(NotImplementedError, match='order id generator not implemented'):
        EbicsBank(ring, 'HOST', 'https://b')._next_order_id('PARTNER')

    class Counting(EbicsBank):
        def __init__(self, *args):
            super().__init__(*args)
            self.issued = 0

        def _next_order_id(self, partnerid):
            self.issued += 1
            return 'a%03d' % self.issued

    bank = Counting(ring, 'HOST', 'https://b')
    assert isinstance(bank, EbicsBank) and bank._next_order_id('P') == 'a001'
    assert bank.keyring is ring


# --- the user --------------------------------------------------------------------------

@pytest.mark.parametrize('systemid, shown', [(None, 'n/a'), ('', 'n/a'), ('sys01', 'sys01')])
def test_a_user_without_keys(ring, systemid, shown):
    user = EbicsUser(ring, 'partner', 'user01', systemid)
    assert (user.keyring, user.partnerid, user.userid, user.systemid) == (ring, 'partner', 'user01', systemid)
    assert str(user) == ('PartnerID: partner\nUserID: user01\nSystemID: %s\n\n'
                         'No signature key\nNo encryption key\nNo authentication key' % shown)
    assert user._keys == {} and user.export_certificates() == {}
    for action in (lambda: user.export_keys(''), lambda: user.create_certificates(CN='x')):
        with pytest.raises(RuntimeError, match='no keys available'):
            action()


def test_manual_approval_is_kept_per_object(ring):
    user = EbicsUser(ring, 'P', 'U')
    assert user.manual_approval is False
    user.manual_approval = 'yes'
    assert user.manual_approval is True
    user.manual_approval = 0
    assert user.manual_approval is False
    user.manual_approval = True
    assert EbicsUser(ring, 'P', 'U').manual_approval is False


def test_create_keys_stores_three_keys(ring):
    user = EbicsUser(ring, 'P', 'U')
    user.create_keys()
    assert {t: (k.version, int(k.mod['hex'], 16).bit_length()) for t, k in user._keys.items()} == \
        {'A': ('A006', 2048), 'E': ('E002', 2048), 'X': ('X002', 2048)}
    before = load_file(ring.keyfile)
    with pytest.raises(RuntimeError, match='keys already present'):
        user.create_keys()
    assert load_file(ring.keyfile) == before
    again = EbicsUser(ring, 'P', 'U')
    assert {t: numbers(k) for t, k in again._keys.items()} == {t: numbers(k) for t, k in user._keys.items()}
    gc.collect()  # the key objects outlive a collection
    assert again._keys['A'].version == 'A006'


def test_create_keys_of_another_version_and_length():
    user = EbicsUser(fast_ring({}), 'P', 'U')
    user.create_keys('A005', 1536)
    assert [(k.version, int(k.mod['hex'], 16).bit_length()) for k in user._keys.values()] == \
        [('A005', 1536), ('E002', 1536), ('X002', 1536)]


@pytest.mark.parametrize('passphrase, args, error, message', [
    (PASS, {'bitlength': 1024}, ValueError, 'bitlength must be between 1536 and 4096'),
    (PASS, {'bitlength': 2 ** 70}, ValueError, 'bitlength must be between 1536 and 4096'),
    (PASS, {'bitlength': -2 ** 70}, ValueError, 'bitlength must be between 1536 and 4096'),
    (None, {}, RuntimeError, 'passphrase required to store private keys'),
    (PASS, {'keyversion': 'E002'}, TypeError, None),
    (PASS, {'keyversion': 'a006'}, TypeError, None),
])
def test_refused_key_creation_stores_nothing(tmp_path, passphrase, args, error, message):
    ring = ebics.EbicsKeyRing(str(tmp_path / 'keys.json'), passphrase)
    user = EbicsUser(ring, 'P', 'U')
    with pytest.raises(error, match=message):
        user.create_keys(**args)
    assert user._keys == {} and not (tmp_path / 'keys.json').exists()


def test_a_ring_without_passphrase_cannot_open_a_user_with_keys(tmp_path, user_keys):
    path = str(tmp_path / 'keys.json')
    fast_ring(path)['#USER'] = user_keys
    gc.collect()
    with pytest.raises(RuntimeError, match='passphrase required to read private keys'):
        EbicsUser(ebics.EbicsKeyRing(path), 'P', 'U')


# --- import and export of keys -------------------------------------------------------------

def pem(key, fmt=serialization.PrivateFormat.PKCS8, password=None):
    enc = serialization.BestAvailableEncryption(password) if password else serialization.NoEncryption()
    return key.private_bytes(serialization.Encoding.PEM, fmt, enc)


@pytest.fixture(scope='module')
def outside_keys():
    return {v: rsa.generate_private_key(65537, 2048) for v in ('A006', 'E002', 'X002')}


def test_import_keys_one_by_one(ring, outside_keys):
    user = EbicsUser(ring, 'P', 'U')
    user.import_keys(a006=pem(outside_keys['A006']).decode())
    assert list(user._keys) == ['A'] and user._keys['A'].version == 'A006'
    assert list(json.loads(load_file(ring.keyfile))['#USER']) == ['A']
    user.import_keys(passphrase='enc-pass',
                     E002=pem(outside_keys['E002'], serialization.PrivateFormat.TraditionalOpenSSL, b'enc-pass'))
    user.import_keys(X002=outside_keys['X002'].private_bytes(serialization.Encoding.DER,
                                                             serialization.PrivateFormat.PKCS8,
                                                             serialization.NoEncryption()))
    assert sorted(user._keys) == ['A', 'E', 'X']
    for v, key in outside_keys.items():
        assert int(user._keys[v[0]].mod['hex'], 16) == key.public_key().public_numbers().n
    # Stored under the ring's passphrase, not the import passphrase.
    again = EbicsUser(ring, 'P', 'U')
    assert int(again._keys['E'].mod['hex'], 16) == outside_keys['E002'].public_key().public_numbers().n
    with pytest.raises(RuntimeError, match='keys already present'):
        user.import_keys(A006=pem(outside_keys['A006']))


def test_refused_imports_store_nothing(ring, outside_keys):
    user = EbicsUser(ring, 'P', 'U')
    user.import_keys(A006=pem(outside_keys['A006']))
    before = load_file(ring.keyfile)
    public = outside_keys['X002'].public_key().public_bytes(serialization.Encoding.PEM,
                                                             serialization.PublicFormat.SubjectPublicKeyInfo)
    damaged = private_numbers(outside_keys['X002'])
    damaged['dmq1'] += 2
    cases = [({'X002': public}, ValueError, 'key X002 is not a private key'),
             ({'X002': pem_text('RSA PRIVATE KEY', rsa_private_der(damaged, pkcs1=True))}, ValueError,
              '^Invalid private key$'),
             ({'X003': pem(outside_keys['X002'])}, ValueError, 'Unsupported key version'),
             ({'X002': b'garbage'}, ValueError, None),
             ({'X002': 42}, TypeError, None)]
    for keys, error, message in cases:
        with pytest.raises(error, match=message):
            user.import_keys(**keys)
        assert list(user._keys) == ['A'] and load_file(ring.keyfile) == before
    user.import_keys()  # no keys: the set is stored again
    assert json.loads(load_file(ring.keyfile)).keys() == {'#USER'}


def test_export_keys(user_keys):
    user = EbicsUser(fast_ring({}), 'P', 'U')
    user.import_keys(**{k.version: k.export('PEM') for k in user_keys.values()})
    with pytest.raises(ValueError, match='passphrase required'):
        user.export_keys('')
    with pytest.raises(TypeError):
        user.export_keys('x' * 8, pkcs=2)
    for pkcs, header in [(8, '-----BEGIN ENCRYPTED PRIVATE KEY-----'), (1, '-----BEGIN RSA PRIVATE KEY-----')]:
        exported = user.export_keys('export pass', pkcs)
        assert set(exported) == {'A006', 'E002', 'X002'}
        for version, text in exported.items():
            assert text.startswith(header)
            key = serialization.load_pem_private_key(text.encode(), b'export pass')
            assert key.public_key().public_numbers().n == int(user_keys[version[0]].mod['hex'], 16)


# --- certificates -----------------------------------------------------------------------------

@pytest.fixture
def user(user_keys):
    user = EbicsUser(fast_ring({}), 'P', 'U')
    user.import_keys(**{k.version: k.export('PEM') for k in user_keys.values()})
    return user


def test_create_certificates(user):
    with pytest.raises(ValueError, match='missing distinguished names'):
        user.create_certificates(validity_period=2)
    with pytest.raises(KeyError):
        user.create_certificates(noSuchName='x')
    before = datetime.datetime.now(datetime.timezone.utc)
    user.create_certificates(validity_period=2, commonName='Test User', O='Org')
    keys = user.keyring['#USER']
    usage = {}
    for t, key in user._keys.items():
        assert len(key.cert_chain) == 1
        cert = x509.load_der_x509_certificate(key.cert_chain[0].export('DER'))
        assert cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == 'Test User'
        assert abs((cert.not_valid_before_utc - (before - datetime.timedelta(days=1))).total_seconds()) < 60
        assert abs((cert.not_valid_after_utc - cert.not_valid_before_utc).days - 731) <= 1
        usage[t] = cert.extensions.get_extension_for_class(x509.KeyUsage).value
        assert [c.export('DER') for c in keys[t].cert_chain] == [key.cert_chain[0].export('DER')]
    assert usage['A'].content_commitment and usage['X'].digital_signature and usage['E'].key_encipherment
    exported = user.export_certificates()
    assert set(exported) == {'A006', 'E002', 'X002'}
    assert all(len(pems) == 1 and pems[0].startswith('-----BEGIN CERTIFICATE-----\n') for pems in exported.values())


def self_signed(key, name):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2024, 1, 1)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=9))
            .sign(key, hashes.SHA256()))


def test_import_certificates(user, user_keys):
    own = self_signed(oracle_key(user_keys['X']), 'own').public_bytes(serialization.Encoding.PEM)
    issuer = self_signed(oracle_key(user_keys['E']), 'issuer').public_bytes(serialization.Encoding.PEM)
    held = user._keys['X']
    assert held.cert_chain == ()
    user.import_certificates(x=own + issuer)
    chain = [c.export('PEM').encode() for c in user._keys['X'].cert_chain]
    assert chain == [own, issuer]
    # A key object taken before the change is the user's key: it shows the new chain.
    assert [c.export('PEM').encode() for c in held.cert_chain] == chain and held.cert_chain is held.cert_chain
    assert [c.export('PEM').encode() for c in user.keyring['#USER']['X'].cert_chain] == chain
    assert user.export_certificates()['X002'] == [own.decode(), issuer.decode()]
    assert user.export_certificates()['A006'] == []
    user.import_certificates(X002=[])
    assert list(user._keys['X'].cert_chain) == [] and held.cert_chain == ()
    assert 'Fingerprint' not in str(held)


@pytest.mark.parametrize('name', ['A005', 'A00', 'AX', 'Q', 'E0021'])
def test_import_certificates_refuses_names_of_no_key(user, name):
    with pytest.raises(RuntimeError, match="unknown key '%s'" % name.upper()):
        user.import_certificates(**{name: b''})
    with pytest.raises(RuntimeError, match="unknown key 'E002'"):
        EbicsUser(fast_ring({}), 'P', 'U').import_certificates(e002=b'')


def test_a_refused_certificate_import_stores_nothing(user, user_keys):
    own = self_signed(oracle_key(user_keys['X']), 'own').public_bytes(serialization.Encoding.DER)
    def stored_chains():
        return {t: [c.export('DER') for c in k.cert_chain] for t, k in user.keyring['#USER'].items()}
    before = stored_chains()
    with pytest.raises(RuntimeError, match="unknown key 'A005'"):
        user.import_certificates(X=own, A005=own)
    assert [c.export('DER') for c in user._keys['X'].cert_chain] == [own]  # changed in memory only
    assert stored_chains() == before
    with pytest.raises(ValueError, match='public keys do not match'):
        user.import_certificates(E=own)


def test_the_core_calls_the_order_id_of_a_derived_bank(testing_dir):
    import importlib
    probe = importlib.import_module('_kestrum_ebics_keyring')

    class Counting(probe.EbicsBank):
        issued = []

        def _next_order_id(self, partnerid):
            self.issued.append(partnerid)
            return 'A%03d' % len(self.issued)

    ring = probe.EbicsKeyRing({})
    probe.hold_bank(Counting(ring, 'HOST', 'https://b'))  # only C++ holds it now
    gc.collect()
    assert [probe.held_order_id('P1'), probe.held_order_id('P2')] == ['A001', 'A002']
    assert Counting.issued == ['P1', 'P2']
    probe.hold_bank(probe.EbicsBank(ring, 'HOST', 'https://b'))
    with pytest.raises(NotImplementedError, match='order id generator not implemented'):
        probe.held_order_id('P1')
    probe.release_bank()


@pytest.mark.parametrize('result, error, message', [
    (1234, TypeError, "^_next_order_id must return text, not 'int'$"),
    (None, TypeError, "^_next_order_id must return text, not 'NoneType'$"),
    (b'A001', TypeError, "^_next_order_id must return text, not 'bytes'$"),
    (ZeroDivisionError('hook failed'), ZeroDivisionError, '^hook failed$'),
])
def test_a_derived_banks_hook_that_gives_no_text_is_named(testing_dir, result, error, message):
    import importlib
    probe = importlib.import_module('_kestrum_ebics_keyring')

    class Faulty(probe.EbicsBank):
        def _next_order_id(self, partnerid):
            if isinstance(result, Exception):
                raise result
            return result

    probe.hold_bank(Faulty(probe.EbicsKeyRing({}), 'HOST', 'https://b'))
    try:
        with pytest.raises(error, match=message):
            probe.held_order_id('P1')
    finally:
        probe.release_bank()
