"""Importing kestrum.ebics: the set-up records, the required certifi package,
the crypto backend setting and what the module keeps to itself."""
import os
import subprocess
import sys

import pytest

from conftest import run_python

RECORDS = '''
import logging, sys
records = []
class H(logging.Handler):
    def emit(self, r):
        records.append((r.name, r.levelname, r.msg, r.args))
logging.getLogger().addHandler(H())
logging.getLogger().setLevel(logging.DEBUG)
%s
try:
    import kestrum.ebics
    print("imported")
except BaseException as e:
    print("error", type(e).__name__, repr(str(e)), repr(getattr(e, "name", None)))
    print("context", type(e.__context__).__name__ if e.__context__ else None)
for r in records:
    if r[0].startswith("kestrum."):
        print(r)
'''


def run_setup(prelude=''):
    proc = run_python(RECORDS % prelude)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def test_fresh_import_logs_module_then_siblings_then_backend():
    lines = run_setup()
    assert lines[0] == 'imported'
    records = [eval(line) for line in lines[1:]]
    debug = [(name, msg, args) for name, level, msg, args in records if level == 'DEBUG']
    names = [d[0] for d in debug]
    assert debug[0] == ('kestrum.ebics', 'load module %s', ('kestrum.ebics',))
    assert names.index('kestrum.sepa') < names.index('kestrum.swift') < len(names) - 1
    backend = debug[-1]
    assert backend[:2] == ('kestrum.ebics', 'using crypto package cryptography %s (%s)')
    import ssl
    assert backend[2][1] == 'openssl'
    assert backend[2][0] in ssl.OPENSSL_VERSION


def test_missing_certifi_fails_with_the_hosts_import_error():
    lines = run_setup('sys.modules["certifi"] = None')
    assert lines[0].startswith('error ModuleNotFoundError')
    assert 'certifi' in lines[0]
    records = [eval(line) for line in lines[2:]]
    assert ('kestrum.ebics', 'DEBUG', 'load module %s', ('kestrum.ebics',)) in records
    assert not any('crypto package' in r[2] for r in records)
    # Nothing was left behind: a later import starts over.
    proc = run_python('import sys\nsys.modules["certifi"] = None\n'
                      'try:\n import kestrum.ebics\nexcept ImportError: pass\n'
                      'del sys.modules["certifi"]\nimport kestrum.ebics\nprint("ok", "kestrum.ebics" in sys.modules)')
    assert proc.stdout.split() == ['ok', 'True'], proc.stderr


PYCRYPTO_REFUSED = ("error ImportError \"the PyCrypto backend is not supported: leave cryptolib unset "
                    "or set it to 'cryptography'\" None")


@pytest.mark.parametrize('setting, outcome', [
    ('None', 'imported'),
    ('""', 'imported'),
    ('"cryptography"', 'imported'),
    ('"pycrypto"', PYCRYPTO_REFUSED),
    # an importable PyCrypto package changes nothing: there is no such backend
    ('"pycrypto"\nsys.modules["Crypto"] = type(sys)("Crypto")\nsys.modules["Crypto"].__version__ = "2.6.1"',
     PYCRYPTO_REFUSED),
    ('"PyCrypto"', "error ImportError \"unknown cryptolib 'PyCrypto'\" None"),
    ('" cryptography"', "error ImportError \"unknown cryptolib ' cryptography'\" None"),
    ('1', "error ImportError \"unknown cryptolib '1'\" None"),
])
def test_cryptolib_setting(setting, outcome):
    lines = run_setup('import kestrum\nkestrum.cryptolib = %s' % setting)
    assert lines[0] == outcome
    backend = [line for line in lines if 'using crypto package' in line]
    assert len(backend) == (1 if outcome == 'imported' else 0)


def test_cryptolib_is_read_once_and_a_failed_setup_is_retried():
    proc = run_python('''
import kestrum
kestrum.cryptolib = "other"
try:
    import kestrum.ebics
except ImportError as e:
    print(e)
kestrum.cryptolib = "cryptography"
import kestrum.ebics
kestrum.cryptolib = "other"
import kestrum.ebics
print("ok")
''')
    assert proc.stdout.split('\n')[:2] == ["unknown cryptolib 'other'", 'ok'], proc.stderr


def test_libcurl_on_another_tls_library_fails_the_import(testing_dir):
    # The bank's server is verified by OpenSSL code on libcurl's TLS objects.
    preload = [os.environ.get('LD_PRELOAD'), str(testing_dir / 'curl_other_tls.so')]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               LD_PRELOAD=' '.join(p for p in preload if p))
    code = 'import kestrum.sepa\ntry:\n import kestrum.ebics\nexcept ImportError as e:\n print(type(e).__name__, e)'
    proc = subprocess.run([sys.executable, '-c', code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == ('ImportError kestrum.ebics cannot verify bank servers: '
                                   'libcurl does TLS with GnuTLS/3.7.9, not with OpenSSL 3'), proc.stderr


def test_missing_package_version_ends_the_setup():
    proc = run_python('''
import kestrum
del kestrum.__version__
try:
    import kestrum.ebics
except ImportError as e:
    print(type(e).__name__, str(e).split(" (")[0])
''')
    assert proc.stdout.strip() == "ImportError cannot import name '__version__' from 'kestrum'", proc.stderr


def test_internal_names_are_not_module_attributes():
    import kestrum.ebics as ebics
    for name in ('PRODUCT_NAME', 'XML_NAMESPACES', 'I18N_INI_LETTER', 'EbicsKey', 'X509', 'PKey', 'urlopen',
                 'pack', 'unpack', 'nonce', 'DN_MAP', 'cryptography', 'CRYPTO_BACKEND', 'SHA256', 'certifi',
                 'keyring_weakrefs', 'DISTINCT_ORDER_PARAMS'):
        assert not hasattr(ebics, name), name
    assert all(hasattr(ebics, name) for name in ebics.__all__)
