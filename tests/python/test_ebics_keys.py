"""EbicsKey: construction, public numbers, signatures, encryption and export,
checked against Python's cryptography package as an independent oracle."""
import base64
import hashlib

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

from ebics_support import (PRIVATE_FIELDS, ek, generated, pem_text, private_numbers,  # noqa: F401
                           rsa_private_der, rsa_public_der)

S = serialization
PSS = padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32)


@pytest.fixture(scope='module')
def oracle_key():
    return rsa.generate_private_key(65537, 2048)


def pem(key, fmt=S.PrivateFormat.PKCS8, enc=S.NoEncryption()):
    return key.private_bytes(S.Encoding.PEM, fmt, enc)


def der(key, fmt=S.PrivateFormat.PKCS8, enc=S.NoEncryption()):
    return key.private_bytes(S.Encoding.DER, fmt, enc)


def public(key, encoding=S.Encoding.PEM, fmt=S.PublicFormat.SubjectPublicKeyInfo):
    return key.public_key().public_bytes(encoding, fmt)


def key_hash(n, e):
    text = '%x %x' % (e, n)
    return hashlib.sha256(text.encode('ascii')).digest()


# --- construction and public numbers ------------------------------------------------

def test_every_form_of_one_key_gives_the_same_numbers(ek, oracle_key):
    nums = oracle_key.private_numbers()
    n, e = nums.public_numbers.n, nums.public_numbers.e
    forms = [
        (oracle_key, None), (oracle_key.public_key(), None),
        (pem(oracle_key).decode(), None), (pem(oracle_key), None),
        (pem(oracle_key, S.PrivateFormat.TraditionalOpenSSL), None),
        (der(oracle_key), None), (der(oracle_key, S.PrivateFormat.TraditionalOpenSSL), None),
        (public(oracle_key), None), (public(oracle_key, S.Encoding.DER), None),
        (public(oracle_key, fmt=S.PublicFormat.PKCS1), None),
        (pem(oracle_key, enc=S.BestAvailableEncryption(b'pass')), 'pass'),
        (pem(oracle_key, S.PrivateFormat.TraditionalOpenSSL, S.BestAvailableEncryption(b'pass')), b'pass'),
        (der(oracle_key, enc=S.BestAvailableEncryption(b'pass')), b'pass'),
        ((n, e), 'ignored'), ([n, e], None), ((n.to_bytes(256, 'big'), b'\x01\x00\x01'), None),
        ((n, e, nums.d), None),
    ]
    expected_hash = key_hash(n, e)
    for key, passphrase in forms:
        k = ek.EbicsKey('X002', key, passphrase)
        assert k.exp == {'hex': '010001', 'base64': 'AQAB'}
        assert int(k.mod['hex'], 16) == n and len(k.mod['hex']) == 512
        assert base64.b64decode(k.mod['base64']) == n.to_bytes(256, 'big')
        assert k.hash == {'hex': expected_hash.hex(), 'base64': base64.b64encode(expected_hash).decode()}
        assert k.cert_chain == ()
        assert k.version == 'X002'


def test_properties_return_their_stored_values(ek):
    key = generated(ek, 'E002')
    assert key.exp is key.exp and key.hash is key.hash and key.cert_chain is key.cert_chain
    with pytest.raises(AttributeError):
        key.exp = {}


def test_modulus_with_a_small_first_byte_is_hashed_without_its_leading_zero(ek):
    n = 0x0a << (8 * 127) | 0xff  # odd, 128 bytes, first byte 0x0a
    key = ek.EbicsKey('A005', (n, 3))
    assert key.mod['hex'].startswith('0a')
    assert key.hash['hex'] == hashlib.sha256(('3 ' + key.mod['hex'][1:]).encode()).hexdigest()


def test_private_key_rebuilt_from_n_e_d_signs_like_the_original(ek, oracle_key):
    nums = oracle_key.private_numbers()
    key = ek.EbicsKey('A005', (nums.public_numbers.n, nums.public_numbers.e, nums.d))
    assert key.has_private()
    signature = base64.b64decode(key.sign(b'data'))
    assert signature == oracle_key.sign(b'data', padding.PKCS1v15(), hashes.SHA256())


@pytest.mark.parametrize('version, key, passphrase, kind, message', [
    ('a005', 'garbage', None, ValueError, 'Unsupported key version "a005"'),
    (b'A005', 'garbage', None, ValueError, 'Unsupported key version "b\'A005\'"'),
    ('A005', 5, None, TypeError, "invalid type '<class 'int'>' for key"),
    ('A005', None, None, TypeError, "invalid type '<class 'NoneType'>' for key"),
    ('A005', {}, None, TypeError, "invalid type '<class 'dict'>' for key"),
    ('A005', (1,), None, ValueError, 'not enough values to unpack (expected 2, got 1)'),
    ('A005', (1, 2, 3, 4), None, ValueError, 'too many values to unpack (expected 2)'),
    ('A005', (1, 2, 3, 4, 5), None, ValueError, 'too many values to unpack (expected 2)'),
    ('A005', b'garbage', None, ValueError, 'unknown key format'),
    ('A005', '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n', None, ValueError,
     'unknown key format'),
    ('A005', '-----BEGIN X-----\u20ac', None, UnicodeEncodeError, None),
])
def test_construction_errors(ek, version, key, passphrase, kind, message):
    with pytest.raises(kind) as e:
        ek.EbicsKey(version, key, passphrase)
    if message is not None:
        assert str(e.value) == message


def test_passphrase_errors_are_those_of_the_usual_loader(ek, oracle_key):
    encrypted = pem(oracle_key, enc=S.BestAvailableEncryption(b'right'))
    traditional = pem(oracle_key, S.PrivateFormat.TraditionalOpenSSL, S.BestAvailableEncryption(b'right'))
    for data in (encrypted, traditional):
        with pytest.raises(TypeError, match='Password was not given'):
            ek.EbicsKey('A006', data)
        with pytest.raises(ValueError):
            ek.EbicsKey('A006', data, 'wrong')
    with pytest.raises(TypeError, match='Password was given'):
        ek.EbicsKey('A006', pem(oracle_key), 'pass')
    # A text passphrase and its Latin-1 bytes open the same key.
    latin = pem(oracle_key, enc=S.BestAvailableEncryption('Grüße'.encode('latin-1')))
    assert ek.EbicsKey('A006', latin, 'Grüße').hash == ek.EbicsKey('A006', latin, 'Grüße'.encode('latin-1')).hash
    # In DER every refusal reads "unknown key format".
    for data, passphrase in [(der(oracle_key, enc=S.BestAvailableEncryption(b'right')), b'wrong'),
                             (der(oracle_key), b'unexpected'), (der(oracle_key)[:-10], None)]:
        with pytest.raises(ValueError, match='^unknown key format$'):
            ek.EbicsKey('A006', data, passphrase)


def test_damaged_pem_is_a_value_error_not_a_crash(ek, oracle_key):
    text = pem(oracle_key).decode()
    for damaged in (text[:200] + '!' + text[201:], text[:-30], text.replace('A', 'B', 50),
                    '-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n'):
        with pytest.raises(ValueError):
            ek.EbicsKey('A006', damaged)


def test_keys_other_than_rsa_are_refused(ek):
    other = ec.generate_private_key(ec.SECP256R1())
    for data in (pem(other), public(other), public(other, S.Encoding.DER)):
        with pytest.raises(ValueError):
            ek.EbicsKey('A006', data)
    with pytest.raises(TypeError):
        ek.EbicsKey('A006', other)


def test_any_key_length_or_exponent_is_taken_on_construction(ek):
    small = rsa.generate_private_key(3, 1024)
    key = ek.EbicsKey('X002', pem(small))
    assert key.exp['hex'] == '03'
    assert str(key).splitlines()[1] == 'Key X002 (1024 bit)'


# --- keys whose numbers form no RSA key --------------------------------------------------

def public_forms(n, e):
    spki, pkcs1 = rsa_public_der(n, e), rsa_public_der(n, e, pkcs1=True)
    return {'numbers': (n, e), 'SPKI DER': spki, 'SPKI PEM': pem_text('PUBLIC KEY', spki),
            'PKCS#1 DER': pkcs1, 'PKCS#1 PEM': pem_text('RSA PUBLIC KEY', pkcs1).encode()}


@pytest.mark.parametrize('numbers, message', [
    (lambda n: (65537, n), 'e must be >= 3 and < n.'),  # modulus and exponent swapped
    (lambda n: (n, n), 'e must be >= 3 and < n.'),
    (lambda n: (n, 1), 'e must be >= 3 and < n.'),
    (lambda n: (n, 65536), 'e must be odd.'),
], ids=['swapped', 'e equal to n', 'e of 1', 'even e'])
def test_public_numbers_that_form_no_key_are_refused_in_every_form(ek, oracle_key, numbers, message):
    n, e = numbers(oracle_key.public_key().public_numbers().n)
    for form, key in public_forms(n, e).items():
        with pytest.raises(ValueError) as refused:
            ek.EbicsKey('X002', key)
        assert str(refused.value) == message, form


@pytest.fixture(scope='module')
def damaged_keys(oracle_key):
    """field -> the oracle key with that number changed, in each form."""
    out = {}
    for field in PRIVATE_FIELDS:
        numbers = private_numbers(oracle_key)
        numbers[field] += 2  # odd numbers stay odd
        pkcs8, pkcs1 = rsa_private_der(numbers), rsa_private_der(numbers, pkcs1=True)
        # Only a loader told to skip its checks writes such a key encrypted.
        readable = S.load_der_private_key(pkcs8, None, unsafe_skip_rsa_key_validation=True)
        out[field] = {'PKCS#8 DER': (pkcs8, None), 'PKCS#1 DER': (pkcs1, None),
                      'PKCS#8 PEM': (pem_text('PRIVATE KEY', pkcs8), None),
                      'PKCS#1 PEM': (pem_text('RSA PRIVATE KEY', pkcs1).encode(), None),
                      'encrypted PEM': (pem(readable, enc=S.BestAvailableEncryption(b'pw')), b'pw'),
                      'encrypted DER': (der(readable, enc=S.BestAvailableEncryption(b'pw')), 'pw')}
    return out


@pytest.mark.parametrize('field', PRIVATE_FIELDS)
def test_damaged_private_keys_are_refused_in_every_form(ek, oracle_key, damaged_keys, field):
    for form, (key, passphrase) in damaged_keys[field].items():
        if form.endswith('DER') and passphrase is None:  # the independent loader refuses it too
            with pytest.raises(ValueError):
                S.load_der_private_key(key, None)
        with pytest.raises(ValueError) as refused:
            ek.EbicsKey('A005', key, passphrase)
        assert str(refused.value) == 'Invalid private key', form
    # The same bytes with the numbers intact are a key.
    sound = rsa_private_der(private_numbers(oracle_key))
    assert ek.EbicsKey('A005', sound).has_private()


# --- generation ------------------------------------------------------------------------

@pytest.mark.parametrize('version, bits, message', [
    ('a006', 2048, 'unsupported key version "a006"'),
    ('XYZ', 1000, 'unsupported key version "XYZ"'),
    ('X002', 1535, 'bitlength must be between 1536 and 4096'),
    ('X002', 4097, 'bitlength must be between 1536 and 4096'),
    ('X002', 2 ** 80, 'bitlength must be between 1536 and 4096'),
])
def test_generation_refusals(ek, version, bits, message):
    with pytest.raises(ValueError) as e:
        ek.EbicsKey.new(version, bits)
    assert str(e.value) == message


def test_generated_keys_at_the_limits(ek):
    for bits in (1536, 4096):
        key = ek.EbicsKey.new('X002', bits)
        assert key.has_private() and len(key.mod['hex']) * 4 == bits
        assert key.exp['hex'] == '010001'
        assert not ek.EbicsKey('X002', (int(key.mod['hex'], 16), 65537)).has_private()


# --- signatures -------------------------------------------------------------------------

def oracle_public(key):
    return serialization.load_pem_public_key(key.export('PEM').encode()) if not key.has_private() else \
        serialization.load_pem_private_key(key.export('PEM').encode(), None).public_key()


@pytest.mark.parametrize('version', ['A005', 'X002', 'E002'])
def test_pkcs1_signatures_are_deterministic_and_verify_in_the_oracle(ek, version):
    key = generated(ek, version)
    data = b'<ds:SignedInfo>...</ds:SignedInfo>'
    sig = key.sign(data)
    assert len(sig) == 344 and sig.endswith('=') and sig == key.sign(data)
    assert sig == key.sign(hashlib.sha256(data).digest(), True)
    oracle_public(key).verify(base64.b64decode(sig), data, padding.PKCS1v15(), hashes.SHA256())


def test_data_of_any_bytes_like_object_is_signed_as_its_bytes(ek):
    import array
    key = generated(ek, 'X002')
    data = b'<ds:SignedInfo>...</ds:SignedInfo>' * 3
    sig = key.sign(data)
    for given in (bytearray(data), memoryview(data), memoryview(data)[:], array.array('B', data)):
        assert key.sign(given) == sig and key.verify(given, sig)
    assert key.sign(memoryview(b'x' + data)[1:]) == sig
    # Only contiguous data is taken, as a plain buffer request takes it.
    for refused in (memoryview(data)[::2], 'text', 17, [1, 2]):
        with pytest.raises(TypeError, match="^a bytes-like object is required, not '%s'$" % type(refused).__name__):
            key.sign(refused)


def test_pss_signatures_differ_and_verify_both_ways(ek):
    key = generated(ek, 'A006')
    data = b'order data'
    digest = hashlib.sha256(data).digest()
    s1, s2 = key.sign(data), key.sign(digest, prehashed=True)
    assert s1 != s2
    oracle = oracle_public(key)
    for sig in (s1, s2):
        oracle.verify(base64.b64decode(sig), data, PSS, hashes.SHA256())
        assert key.verify(data, sig) and key.verify(digest, sig, True)
    # A PKCS#1 v1.5 signature is no PSS signature.
    with pytest.raises(InvalidSignature):
        oracle.verify(base64.b64decode(s1), data, padding.PKCS1v15(), hashes.SHA256())


def test_verification_of_oracle_signatures(ek, oracle_key):
    data = b'response'
    for version, pad in (('X002', padding.PKCS1v15()), ('A006', PSS)):
        key = ek.EbicsKey(version, public(oracle_key))
        sig = base64.b64encode(oracle_key.sign(data, pad, hashes.SHA256()))
        assert key.verify(data, sig) and key.verify(data, sig.decode())
        wrapped = b'\n'.join(sig[i:i + 64] for i in range(0, len(sig), 64))
        assert key.verify(data, wrapped)
        digest_sig = oracle_key.sign(hashlib.sha256(data).digest(), pad, Prehashed(hashes.SHA256()))
        assert key.verify(hashlib.sha256(data).digest(), base64.b64encode(digest_sig), True)
        assert not key.verify(b'other data', sig)
        assert not key.verify(data, base64.b64encode(b'\x01' * 256))
        assert not key.verify(data, base64.b64encode(b'\x01' * 10))
        assert not key.verify(data, generated(ek, version).sign(data))
        with pytest.raises(ValueError):
            key.verify(data, sig.rstrip(b'=')[:-1])
        with pytest.raises(ValueError):
            key.verify(data, 'Ä' + sig.decode())


def test_signing_needs_the_private_half_and_a_digest_of_32_bytes(ek):
    key = generated(ek, 'X002')
    with pytest.raises(AttributeError):
        ek.EbicsKey('X002', (int(key.mod['hex'], 16), 65537)).sign(b'x')
    with pytest.raises(ValueError):
        key.sign(b'short', True)


# --- encryption --------------------------------------------------------------------------

def test_transaction_key_encryption_both_ways(ek, oracle_key):
    key = generated(ek, 'E002')
    tk = bytes(range(16))
    c1, c2 = key.encrypt(tk), key.encrypt(tk)
    assert len(c1) == 344 and c1 != c2
    assert key.decrypt(c1) == tk
    assert serialization.load_pem_private_key(key.export('PEM').encode(), None).decrypt(
        base64.b64decode(c1), padding.PKCS1v15()) == tk
    theirs = ek.EbicsKey('E002', oracle_key)
    ciphertext = oracle_key.public_key().encrypt(tk, padding.PKCS1v15())
    assert theirs.decrypt(base64.b64encode(ciphertext)) == tk


def test_failed_decryption_always_raises(ek):
    key = generated(ek, 'E002')
    foreign = generated(ek, 'X002').encrypt(b'k' * 16)
    for ciphertext in (foreign, base64.b64encode(b'\0' * 256), base64.b64encode(b'\x01' * 256).decode()):
        with pytest.raises(ValueError):
            key.decrypt(ciphertext)
    with pytest.raises(ValueError):
        key.encrypt(b'x' * 246)


# --- export and text form --------------------------------------------------------------

def test_export_forms_read_back_in_the_oracle(ek):
    key = generated(ek, 'A006')
    pub = ek.EbicsKey('A006', (int(key.mod['hex'], 16), 65537))
    assert key.export('pem') == key.export('PEM') == key.export('Pem')
    assert key.export('PEM').startswith('-----BEGIN PRIVATE KEY-----')
    assert key.export('PEM', pkcs=1).startswith('-----BEGIN RSA PRIVATE KEY-----')
    assert pub.export('PEM', pkcs=1) == pub.export('PEM', pkcs=8)
    assert pub.export('der', pkcs=1) == pub.export('DER') == public_der(key)
    n = int(key.mod['hex'], 16)
    for data, loader in [(key.export('PEM').encode(), S.load_pem_private_key),
                         (key.export('PEM', pkcs=1).encode(), S.load_pem_private_key),
                         (key.export('DER'), S.load_der_private_key),
                         (key.export('DER', pkcs=1), S.load_der_private_key)]:
        assert loader(data, None).private_numbers().public_numbers.n == n
    encrypted = key.export('PEM', 'geheim')
    assert S.load_pem_private_key(encrypted.encode(), b'geheim').private_numbers().public_numbers.n == n
    assert ek.EbicsKey('A006', encrypted, 'geheim').hash == key.hash
    traditional = key.export('PEM', 'geheim', 1)
    assert 'ENCRYPTED' in traditional and ek.EbicsKey('A006', traditional, b'geheim').hash == key.hash
    # An empty passphrase exports without encryption.
    assert pub.export('PEM', '') == pub.export('PEM') and key.export('PEM', '') == key.export('PEM')


def public_der(key):
    return S.load_pem_private_key(key.export('PEM').encode(), None).public_key().public_bytes(
        S.Encoding.DER, S.PublicFormat.SubjectPublicKeyInfo)


@pytest.mark.parametrize('args, kind, message', [
    (('XML', None, 2), ValueError, 'invalid pkcs version'),
    (('xml',), ValueError, "invalid format 'XML'"),
    (('DER', 'pw', 8, True), RuntimeError, 'encryption of DER formatted keys not supported'),
    (('DER', None, 8, True), RuntimeError, 'certificates cannot be added to DER formatted key'),
    (('PEM', 'пароль'), UnicodeEncodeError, None),
])
def test_export_refusals(ek, args, kind, message):
    with pytest.raises(kind) as e:
        generated(ek, 'A005').export(*args)
    if message:
        assert str(e.value) == message


def test_public_keys_are_not_encrypted(ek):
    key = generated(ek, 'A005')
    pub = ek.EbicsKey('A005', (int(key.mod['hex'], 16), 65537))
    with pytest.raises(RuntimeError, match='^encryption of public keys not supported$'):
        pub.export('PEM', 'пароль')


def test_text_form(ek):
    key = ek.EbicsKey.new('A006')
    lines = str(key).split('\n')
    assert lines[:5] == ['=' * 19, 'Key A006 (2048 bit)', '=' * 19, '', 'Exponent:']
    assert lines[5] == '01 00 01'
    modulus = lines[8:24]
    assert lines[7] == 'Modulus:' and len(modulus) == 16 and all(len(line) == 47 for line in modulus)
    assert ''.join(modulus).replace(' ', '').lower() == key.mod['hex']
    assert lines[25] == 'Hash (SHA-256):'
    assert (lines[26] + lines[27]).replace(' ', '').lower() == key.hash['hex']
    assert lines[28:] == ['']
