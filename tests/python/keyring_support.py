"""Shared pieces of the key ring tests: the key blob written and read by an
independent implementation (hashlib's PBKDF2 and cryptography's AES), and
keys made once per test run."""
import base64
import functools
import hashlib
import json
import os

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes

import kestrum.ebics as ebics

PASS = 'correct horse battery'


def derive(passphrase, salt, iterations, length, rfc=None):
    """The key ring's derivation: each RFC 2898 block in its minimal
    big-endian form (leading zero bytes dropped) before the blocks are
    joined. rfc computes the RFC 2898 key of a given length."""
    rfc = rfc or (lambda n: hashlib.pbkdf2_hmac('sha1', passphrase, salt, iterations, n))
    full = rfc(20 * -(-length // 20))
    return b''.join(full[i:i + 20].lstrip(b'\0') for i in range(0, len(full), 20))[:length]


def cryptography_rfc(passphrase, salt, iterations):
    def rfc(n):
        return PBKDF2HMAC(hashes.SHA1(), n, salt, iterations).derive(passphrase)
    return rfc


def aes(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def make_blob(passphrase, der, iterations=1000, iv=None, rfc=None):
    iv = iv or os.urandom(16)
    key = derive(passphrase.encode(), iv, iterations, 16, rfc)
    n = 16 - len(der) % 16
    field = (iterations ^ int.from_bytes(iv[:3], 'big')).to_bytes(3, 'big')
    return field + iv + aes(key, iv, der + b'\0' * (n - 1) + bytes([n]), True)


def read_blob(passphrase, blob, rfc=None):
    """(iterations, plaintext) of a blob."""
    iv = blob[3:19]
    iterations = int.from_bytes(blob[:3], 'big') ^ int.from_bytes(iv[:3], 'big')
    key = derive(passphrase.encode(), iv, iterations, 16, rfc)
    plain = aes(key, iv, blob[19:], False)
    return iterations, plain[:-plain[-1]]


def record(version, der, certs=()):
    return {'version': version, 'key': base64.b64encode(der).decode(), 'certs': list(certs)}


def oracle_key(key):
    """The cryptography key of an EbicsKey's private half."""
    pem = key.export('PEM', 'x' * 8)
    return serialization.load_pem_private_key(pem.encode(), b'x' * 8)


def public_der(key):
    return oracle_key(key).public_key().public_bytes(serialization.Encoding.DER,
                                                     serialization.PublicFormat.SubjectPublicKeyInfo)


def load_file(path):
    with open(path, 'rb') as f:
        return f.read()


def python_text(path):
    """The key file as Python's json module writes it: the oracle of the layout."""
    return json.dumps(json.loads(load_file(path)), sort_keys=True, indent=2).encode('ascii')


@functools.lru_cache(maxsize=None)
def _user_keys():
    ring = ebics.EbicsKeyRing({}, PASS)
    ring.pbkdf_iterations = 1000
    user = ebics.EbicsUser(ring, 'PARTNER', 'USER')
    user.create_keys()
    return user._keys


@pytest.fixture(scope='session')
def user_keys():
    """A complete user key set (A006, E002, X002) made once."""
    return dict(_user_keys())


@pytest.fixture(scope='session')
def bank_keys(user_keys):
    """Public X002 and E002 keys, read through a ring over a dictionary."""
    entry = {t: record(user_keys[t].version, public_der(user_keys[t])) for t in 'XE'}
    ring = ebics.EbicsKeyRing({'@BANK': entry})
    return ring['@BANK']


def fast_ring(keys, passphrase=PASS):
    ring = ebics.EbicsKeyRing(keys, passphrase)
    ring.pbkdf_iterations = 1000
    return ring
