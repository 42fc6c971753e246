"""Loading private keys: the time the consistency check of the key numbers adds.

1. EbicsKey from a private key of 2048, 3072 and 4096 bits, as PKCS#8 PEM
   and as PKCS#1 DER, against the public half of the same key (which gets
   the public checks only): the difference is what the private check costs.
2. EbicsUser made over a key file holding three 4096-bit keys (A006, E002,
   X002), once with the key ring's calibrated PBKDF2 iteration count (what
   an application sees) and once with 1000 iterations (the key loading
   alone).

Needs a development build with the test-only modules:

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_ebics_key_load.py [--repeat N]
"""
import argparse
import pathlib
import tempfile

from cryptography.hazmat.primitives import serialization as S
from cryptography.hazmat.primitives.asymmetric import rsa

from bench_ebics import best, use_testing_modules

PASS = 'bench-passphrase'


def best_ms(fn, repeat):
    return best(fn, repeat) * 1000


def key_forms(key):
    return {'PKCS#8 PEM': key.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8, S.NoEncryption()),
            'PKCS#1 DER': key.private_bytes(S.Encoding.DER, S.PrivateFormat.TraditionalOpenSSL, S.NoEncryption()),
            'public PEM': key.public_key().public_bytes(S.Encoding.PEM, S.PublicFormat.SubjectPublicKeyInfo)}


def user_over_key_file(ebics, folder, keys, iterations, repeat):
    path = str(pathlib.Path(folder) / ('keys-%s.json' % iterations))
    ring = ebics.EbicsKeyRing(path, PASS)
    if iterations:
        ring.pbkdf_iterations = iterations
    ebics.EbicsUser(ring, 'PARTNER', 'USER').import_keys(
        **{v: k.private_bytes(S.Encoding.PEM, S.PrivateFormat.PKCS8, S.NoEncryption()) for v, k in keys.items()})
    count = ring.pbkdf_iterations
    return count, best_ms(lambda: ebics.EbicsUser(ring, 'PARTNER', 'USER'), repeat)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeat', type=int, default=20, help='best of N')
    args = parser.parse_args()
    use_testing_modules()
    import _kestrum_ebics_keys as ek
    import kestrum.ebics as ebics

    print('%-6s %-12s %10s' % ('bits', 'form', 'ms'))
    for bits in (2048, 3072, 4096):
        key = rsa.generate_private_key(65537, bits)
        for form, data in key_forms(key).items():
            ek.EbicsKey('A006', data)  # loads, and warms up
            print('%-6d %-12s %10.3f' % (bits, form, best_ms(lambda: ek.EbicsKey('A006', data), args.repeat)))

    keys = {v: rsa.generate_private_key(65537, 4096) for v in ('A006', 'E002', 'X002')}
    with tempfile.TemporaryDirectory() as folder:
        for iterations in (None, 1000):
            count, ms = user_over_key_file(ebics, folder, keys, iterations, max(3, args.repeat // 4))
            print('EbicsUser over three 4096-bit keys, %d PBKDF2 iterations: %.1f ms' % (count, ms))


if __name__ == '__main__':
    main()
