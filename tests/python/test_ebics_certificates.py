"""Certificates of EbicsKey and the X509 type, read back by Python's
cryptography package as an independent oracle."""
import datetime

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtensionOID, NameOID

from ebics_support import ek, generated  # noqa: F401


def oracle_cert(cert):
    return x509.load_der_x509_certificate(cert.export('DER'))


def foreign_certificate(key, cn='Bank', days=(-1, 365), serial=None, version3=True):
    """A certificate made by the oracle for an oracle key."""
    now = datetime.datetime.now(datetime.timezone.utc)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn),
                      x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, 'first'),
                      x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, 'second')])
    builder = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
               .serial_number(serial or x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=days[0]))
               .not_valid_after(now + datetime.timedelta(days=days[1])))
    return builder.sign(key, hashes.SHA256())


@pytest.fixture(scope='module')
def bank_key():
    return rsa.generate_private_key(65537, 2048)


@pytest.mark.parametrize('version, usage', [
    ('A006', 'content_commitment'), ('A005', 'content_commitment'),
    ('X002', 'digital_signature'), ('E002', 'key_encipherment'),
])
def test_self_signed_certificate_fields(ek, version, usage):
    key = ek.EbicsKey.new(version, 1536)
    before = datetime.datetime.now()
    key.set_certificate(CN='Jane Doe', O='Acme GmbH', C='DE', validity_period=2)
    (cert,) = key.cert_chain
    theirs = oracle_cert(cert)
    assert theirs.version == x509.Version.v3 and cert.version == 3
    assert theirs.subject == theirs.issuer
    assert [(a.oid, a.value) for a in theirs.subject] == [
        (NameOID.COMMON_NAME, 'Jane Doe'), (NameOID.ORGANIZATION_NAME, 'Acme GmbH'), (NameOID.COUNTRY_NAME, 'DE')]
    assert len(theirs.subject.rdns) == 3
    assert theirs.signature_hash_algorithm.name == 'sha256'
    theirs.public_key().verify(theirs.signature, theirs.tbs_certificate_bytes, padding.PKCS1v15(), hashes.SHA256())
    assert 0 < theirs.serial_number < 2 ** 128 and (theirs.serial_number >> 76) & 0xF == 4
    # Local time written as UTC: one day before, 2 x 365 days after.
    start = theirs.not_valid_before_utc.replace(tzinfo=None)
    assert abs(start - (before - datetime.timedelta(days=1))) < datetime.timedelta(seconds=5)
    assert theirs.not_valid_after_utc - theirs.not_valid_before_utc == datetime.timedelta(days=731)
    assert cert.not_before == start and cert.not_after == theirs.not_valid_after_utc.replace(tzinfo=None)
    exts = theirs.extensions
    assert [e.oid for e in exts] == [ExtensionOID.BASIC_CONSTRAINTS, ExtensionOID.SUBJECT_KEY_IDENTIFIER,
                                     ExtensionOID.AUTHORITY_KEY_IDENTIFIER, ExtensionOID.KEY_USAGE]
    assert not any(e.critical for e in exts)
    bc = exts.get_extension_for_class(x509.BasicConstraints).value
    assert bc.ca is True and bc.path_length == 0
    ski = exts.get_extension_for_class(x509.SubjectKeyIdentifier).value
    assert ski == x509.SubjectKeyIdentifier.from_public_key(theirs.public_key())
    aki = exts.get_extension_for_class(x509.AuthorityKeyIdentifier).value
    assert aki.key_identifier == ski.digest and aki.authority_cert_issuer is None
    ku = exts.get_extension_for_class(x509.KeyUsage).value
    flags = ['digital_signature', 'content_commitment', 'key_encipherment', 'data_encipherment', 'key_agreement',
             'key_cert_sign', 'crl_sign']
    assert [f for f in flags if getattr(ku, f)] == [usage]


def test_default_validity_serials_and_names(ek):
    key = generated(ek, 'X002')
    first = key._create_certificate(commonName='x', emailAddress='a@b.de')
    second = key._create_certificate(commonName='x', emailAddress='a@b.de')
    assert first.serial != second.serial
    theirs = oracle_cert(first)
    assert theirs.not_valid_after_utc - theirs.not_valid_before_utc == datetime.timedelta(days=1826)
    assert first.get_distinguished_names() == {'commonName': 'x', 'emailAddress': 'a@b.de'}
    assert theirs.subject.get_attributes_for_oid(NameOID.EMAIL_ADDRESS)[0]._type.name == 'IA5String'
    assert theirs.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0]._type.name == 'UTF8String'


def test_distinguished_names_round_trip_into_a_new_certificate(ek, bank_key):
    names = ek.X509(foreign_certificate(bank_key).public_bytes(serialization.Encoding.DER)).get_distinguished_names()
    assert names == {'commonName': 'Bank', 'organizationalUnitName': 'second'}
    key = ek.EbicsKey.new('A005', 1536)
    key.set_certificate(**names)
    assert key.cert_chain[0].get_distinguished_names() == names


@pytest.mark.parametrize('kwargs, kind', [
    ({'validity_period': 2}, ValueError),
    ({'cn': 'lower case'}, KeyError),
    ({'CommonName': 'x'}, KeyError),
    ({'CN': b'M\xfcller'}, UnicodeDecodeError),
    ({'CN': 5}, TypeError),
    ({'C': 'DEU'}, ValueError),
    ({'CN': ''}, ValueError),
    ({'CN': 'x', 'validity_period': -1}, ValueError),  # it would end before it begins
    ({'CN': 'x', 'validity_period': 10 ** 6}, ValueError),  # beyond the year 9999
    ({'CN': 'x', 'validity_period': -10 ** 6}, ValueError),
])
def test_name_errors_leave_the_chain(ek, kwargs, kind):
    key = ek.EbicsKey.new('E002', 1536)
    key.set_certificate(CN='kept')
    chain = key.cert_chain
    with pytest.raises(kind):
        key.set_certificate(**kwargs)
    assert key.cert_chain is chain


def test_certificate_of_a_public_key_cannot_be_made(ek):
    key = generated(ek, 'X002')
    pub = ek.EbicsKey('X002', (int(key.mod['hex'], 16), 65537))
    with pytest.raises(ValueError):
        pub.set_certificate(CN='x')
    with pytest.raises(ValueError):
        pub.create_csr(CN='x')


def test_signing_request(ek):
    key = ek.EbicsKey.new('A006', 1536)
    csr_pem = key.create_csr(CN='Jane', O='Acme', C='DE')
    assert csr_pem.startswith(b'-----BEGIN CERTIFICATE REQUEST-----')
    csr = x509.load_pem_x509_csr(csr_pem)
    assert csr.is_signature_valid and csr.signature_hash_algorithm.name == 'sha256'
    assert list(csr.extensions) == [] and list(csr.attributes) == []
    key.set_certificate(CN='Jane', O='Acme', C='DE')
    assert csr.subject == oracle_cert(key.cert_chain[0]).subject
    assert csr.public_key().public_numbers().n == int(key.mod['hex'], 16)
    with pytest.raises(KeyError):
        key.create_csr(CN='Jane', validity_period=2)
    with pytest.raises(ValueError, match='missing distinguished names'):
        key.create_csr()


def test_chains_from_mixed_arguments(ek, bank_key):
    key = ek.EbicsKey('X002', bank_key.public_key())
    own = foreign_certificate(bank_key)
    other_key = rsa.generate_private_key(65537, 2048)
    other = foreign_certificate(other_key, 'Other')
    own_pem = own.public_bytes(serialization.Encoding.PEM).decode()
    other_pem = other.public_bytes(serialization.Encoding.PEM).decode()
    private_pem = other_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()).decode()
    text = 'intro\n' + own_pem + private_pem + other_pem + 'trailer\n' + own_pem
    key.set_certificate(text)
    assert [c.fingerprint for c in key.cert_chain] == [
        own.fingerprint(hashes.SHA256()).hex(), other.fingerprint(hashes.SHA256()).hex(),
        own.fingerprint(hashes.SHA256()).hex()]
    assert [c.fingerprint for c in key.cert_chain] == [c.fingerprint for c in (key.set_certificate(text.encode())
                                                                               or key.cert_chain)]
    x = ek.X509(own_pem)
    key.set_certificate(x, other.public_bytes(serialization.Encoding.DER), own_pem + other_pem)
    assert len(key.cert_chain) == 4 and key.cert_chain[0] is x
    # The first certificate must hold the key; later ones are not checked.
    with pytest.raises(ValueError, match='^public keys do not match$'):
        key.set_certificate(other_pem, own_pem)
    with pytest.raises(IndexError):
        key.set_certificate(private_pem)
    with pytest.raises(ValueError, match='^expected either x509_chain or x509_dn$'):
        key.set_certificate(own_pem, CN='x')
    assert len(key.cert_chain) == 4
    # Expired certificates are taken like any other.
    key.set_certificate(foreign_certificate(bank_key, days=(-400, -10)).public_bytes(serialization.Encoding.DER))
    assert key.cert_chain[0].not_after < datetime.datetime.now()
    key.set_certificate()
    assert key.cert_chain == ()


def test_export_with_certificates(ek):
    key = ek.EbicsKey.new('X002', 1536)
    key.set_certificate(CN='x')
    first = key.cert_chain[0]
    key.set_certificate(first, key._create_certificate(CN='second'))
    out = key.export('PEM', include_certs=True)
    assert out == key.export('PEM') + '\n' + key.cert_chain[0].export('PEM') + '\n' + key.cert_chain[1].export('PEM')
    text = str(key)
    assert text.endswith('\n\n' + str(first))


def test_x509_forms_and_fields(ek, bank_key):
    cert = foreign_certificate(bank_key, serial=0x1234567890ABCDEF)
    der = cert.public_bytes(serialization.Encoding.DER)
    pem = cert.public_bytes(serialization.Encoding.PEM)
    forms = [ek.X509(pem.decode()), ek.X509(pem), ek.X509(der), ek.X509(der.decode('latin-1'))]
    fingerprint = cert.fingerprint(hashes.SHA256()).hex()
    for x in forms:
        assert x.export('DER') == der and x.export('der') == der
        assert x.fingerprint == fingerprint
        assert x.export('pem') == pem.decode()
        assert x.serial == 0x1234567890ABCDEF and x.version == 3
        assert x.not_before == cert.not_valid_before_utc.replace(tzinfo=None)
    assert forms[0].public_key is forms[0].public_key
    key = ek.EbicsKey('E002', forms[0].public_key)
    assert int(key.mod['hex'], 16) == bank_key.public_key().public_numbers().n
    lines = str(forms[0]).split('\n')
    assert lines[:4] == ['=' * 16, 'Certificate (v3)', '=' * 16, '']
    assert lines[4] == 'Not before: ' + cert.not_valid_before_utc.strftime('%Y-%m-%d %H:%M:%S')
    assert lines[5] == 'Not after:  ' + cert.not_valid_after_utc.strftime('%Y-%m-%d %H:%M:%S')
    assert lines[7] == 'Fingerprint (SHA-256):'
    assert (lines[8] + lines[9]).replace(' ', '').lower() == fingerprint and len(lines[8]) == 47
    assert lines[10:] == ['']
    with pytest.raises(ValueError, match="^invalid format 'XML'$"):
        forms[0].export('xml')


@pytest.mark.parametrize('data, kind', [
    (b'\x30\x03\x02\x01\x01', ValueError),
    (b'', ValueError),
    ('junk -----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----', ValueError),
    ('-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----', ValueError),
    ('\u20ac', UnicodeEncodeError),
    (None, TypeError),
])
def test_x509_refusals(ek, data, kind):
    with pytest.raises(kind):
        ek.X509(data)


def test_names_and_pem_texts_outside_ascii_fail_as_the_ascii_codec_does(ek, bank_key):
    with pytest.raises(UnicodeDecodeError) as refused:
        ek.EbicsKey.new('A005', 1536).set_certificate(CN=b'M\xfcller')
    with pytest.raises(UnicodeDecodeError) as oracle:
        b'M\xfcller'.decode('ascii')
    assert (str(refused.value), refused.value.object) == (str(oracle.value), oracle.value.object)

    text = foreign_certificate(bank_key).public_bytes(serialization.Encoding.PEM).decode()
    at = text.index('\n') + 5
    accented = text[:at] + '\xe9\xe9' + text[at:]
    body = accented.strip()[len('-----BEGIN CERTIFICATE-----'):-len('-----END CERTIFICATE-----')]
    with pytest.raises(UnicodeEncodeError) as oracle:
        body.encode('ascii')
    key = ek.EbicsKey('X002', bank_key.public_key())
    for attempt in (lambda: ek.X509(accented), lambda: ek.X509(accented.encode('latin-1')),
                    lambda: key.set_certificate(accented)):
        with pytest.raises(UnicodeEncodeError) as refused:
            attempt()
        assert (str(refused.value), refused.value.object) == (str(oracle.value), oracle.value.object)
