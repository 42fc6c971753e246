"""The test PKI: one CA per test process, made on first use, and the TLS
certificates of the bank's listeners.

Nothing here is committed: the CA and every server key are generated in
memory; the server keys reach the disk only because Python's ssl module loads
them from files, in a private temporary folder removed at exit."""
import atexit
import datetime
import ipaddress
import os
import shutil
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_PEM = serialization.Encoding.PEM


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "kestrum test bank"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _alt_names(names):
    entries = []
    for name in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(name)))
        except ValueError:
            entries.append(x509.DNSName(name))
    return x509.SubjectAlternativeName(entries)


class TestPKI:
    """A CA whose certificate tests add to the client's trust bundle, and the
    server certificates it issues."""

    __test__ = False  # not a pytest test class

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="ebics-bank-")  # mode 0700
        atexit.register(shutil.rmtree, self.folder, True)
        self._lock = threading.Lock()
        self._count = 0
        self._bundles = {}
        now = datetime.datetime.now(datetime.timezone.utc)
        self._not_before = now - datetime.timedelta(days=1)
        self._not_after = now + datetime.timedelta(days=30)
        self._ca_key = ec.generate_private_key(ec.SECP256R1())
        name = _name("kestrum test CA")
        public = self._ca_key.public_key()
        self.ca_certificate = (
            x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(self._not_before).not_valid_after(self._not_after)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .sign(self._ca_key, hashes.SHA256()))
        self.ca_pem = self.ca_certificate.public_bytes(_PEM)
        self.ca_file = self._write("ca.pem", self.ca_pem)

    def _write(self, name, data):
        path = os.path.join(self.folder, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        return path

    def server_files(self, names, trusted=True, expired=False):
        """Writes a key and a certificate for the host names/IP addresses
        `names`, issued by the CA (or self-signed when not `trusted`; valid
        until yesterday when `expired`); returns (certificate path, key
        path)."""
        key = ec.generate_private_key(ec.SECP256R1())
        subject = _name(names[0])
        issuer_key, issuer = (self._ca_key, self.ca_certificate.subject) if trusted else (key, subject)
        not_after = self._not_before if expired else self._not_after
        not_before = not_after - datetime.timedelta(days=2) if expired else self._not_before
        builder = (
            x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_alt_names(names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
        if trusted:
            builder = builder.add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(self._ca_key.public_key()), critical=False)
        certificate = builder.sign(issuer_key, hashes.SHA256())
        with self._lock:
            self._count += 1
            stem = "server%d" % self._count
        key_pem = key.private_bytes(_PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
        return (self._write(stem + ".crt", certificate.public_bytes(_PEM)), self._write(stem + ".key", key_pem))

    def bundle(self, base_file):
        """A CA bundle file: the certificates of `base_file` followed by the
        test CA (made once per base file)."""
        with self._lock:
            if base_file not in self._bundles:
                with open(base_file, "rb") as source:
                    data = source.read()
                if data and not data.endswith(b"\n"):
                    data += b"\n"
                self._bundles[base_file] = self._write("bundle%d.pem" % len(self._bundles), data + self.ca_pem)
            return self._bundles[base_file]


_pki = None
_pki_lock = threading.Lock()


def get_pki():
    """The test process's one PKI, made on first use."""
    global _pki
    with _pki_lock:
        if _pki is None:
            _pki = TestPKI()
        return _pki


def install_certifi_hook():
    """Makes `certifi.where()` name a bundle of certifi's CAs plus the test CA.

    The EBICS client asks certifi once, when `kestrum.ebics` is imported, so
    this must run before that first import (the test suite's conftest does).
    The CA is only made when something asks certifi, so tests that never load
    the EBICS module pay nothing. Returns false when certifi is missing."""
    try:
        import certifi
    except ImportError:
        return False
    if getattr(certifi.where, "_ebics_test_bundle", False):
        return True
    original = certifi.where

    def where():
        return get_pki().bundle(original())

    where._ebics_test_bundle = True
    where.original = original
    certifi.where = where
    return True
