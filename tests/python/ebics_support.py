"""Shared pieces of the EBICS key tests: the test-only module with the
internal key types, keys generated once per test run, RSA keys encoded
here from their numbers, packed order data of any size and zip archives
whose members declare any size."""
import base64
import functools
import importlib
import struct
import zlib

import pytest


@pytest.fixture(scope='session')
def ek(testing_dir):
    """The internal key types and order-data functions of kestrum.ebics."""
    return importlib.import_module('_kestrum_ebics_keys')


@functools.lru_cache(maxsize=None)
def generated(ek, version, bits=2048):
    return ek.EbicsKey.new(version, bits)


# --- RSA keys written byte by byte, for keys no library would make ----------------

def _der(tag, body):
    n = len(body)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | (n.bit_length() + 7) // 8]) + n.to_bytes(
        (n.bit_length() + 7) // 8, 'big')
    return bytes([tag]) + length + body


def _integer(v):
    return _der(0x02, v.to_bytes(v.bit_length() // 8 + 1, 'big'))


def _sequence(*items):
    return _der(0x30, b''.join(items))


RSA_ALGORITHM = _sequence(_der(0x06, bytes.fromhex('2a864886f70d010101')), b'\x05\x00')
PRIVATE_FIELDS = ('n', 'e', 'd', 'p', 'q', 'dmp1', 'dmq1', 'iqmp')


def rsa_public_der(n, e, pkcs1=False):
    """SubjectPublicKeyInfo (or the PKCS#1 RSAPublicKey) of any two numbers."""
    key = _sequence(_integer(n), _integer(e))
    return key if pkcs1 else _sequence(RSA_ALGORITHM, _der(0x03, b'\0' + key))


def rsa_private_der(numbers, pkcs1=False):
    """PKCS#8 (or PKCS#1) of the numbers, a dict with the PRIVATE_FIELDS."""
    key = _sequence(_integer(0), *(_integer(numbers[f]) for f in PRIVATE_FIELDS))
    return key if pkcs1 else _sequence(_integer(0), RSA_ALGORITHM, _der(0x04, key))


def pem_text(label, der):
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return '-----BEGIN %s-----\n%s\n-----END %s-----\n' % (label, '\n'.join(lines), label)


def private_numbers(key):
    """The PRIVATE_FIELDS of a cryptography private key."""
    nums = key.private_numbers()
    return dict(n=nums.public_numbers.n, e=nums.public_numbers.e, d=nums.d, p=nums.p, q=nums.q, dmp1=nums.dmp1,
                dmq1=nums.dmq1, iqmp=nums.iqmp)


def packed_zeros(size, level=1):
    """pack() of `size` zero bytes, made quickly: one self-contained Deflate
    block of 16 MiB of zeros repeated, then the rest; the Adler-32 of n zero
    bytes is (n mod 65521) * 2^16 + 1."""
    chunk = 1 << 24
    deflate = zlib.compressobj(level, zlib.DEFLATED, -15)
    block = deflate.compress(bytes(chunk)) + deflate.flush(zlib.Z_FULL_FLUSH)
    tail = deflate.compress(bytes(size % chunk)) + deflate.flush()
    adler = (size % 65521) << 16 | 1
    return base64.b64encode(b'\x78\x01' + block * (size // chunk) + tail + struct.pack('>I', adler))


def zip_declaring(members, deflate=False):
    """A zip archive of stored (or deflated) members, each (name, data, the
    size its central directory entry declares; a Zip64 field from 2^32 - 1
    up)."""
    local, central = b'', b''
    method = 8 if deflate else 0
    for name, data, size in members:
        name, crc, offset = name.encode(), zlib.crc32(data), len(local)
        body = zlib.compress(data)[2:-4] if deflate else data  # raw Deflate: no zlib header nor Adler-32
        local += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(body), len(data),
                             len(name), 0) + name + body
        extra = struct.pack('<HHQ', 1, 8, size) if size >= 0xFFFFFFFF else b''
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 45, 45, 0, method, 0, 0x21, crc, len(body),
                               min(size, 0xFFFFFFFF), len(name), len(extra), 0, 0, 0, 0, offset) + name + extra
    return local + central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central),
                                         len(local), 0)
