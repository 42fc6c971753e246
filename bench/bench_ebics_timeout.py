"""How soon after its limit the EBICS request time-out fires.

A loopback HTTPS server takes the request and never answers; the transport
must give up with TimeoutError once `timeout` seconds have passed without a
byte. Printed per limit: the time until the error and how far past the limit
it came (a check that runs once a second shows up to a second here).

The server's certificate is made here (self-signed; the request is sent
unverified). Needs a development build with the test-only modules:

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_ebics_timeout.py [--repeat N]
"""
import argparse
import datetime
import logging
import pathlib
import socket
import ssl
import sys
import tempfile
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from bench_ebics import use_testing_modules

LIMITS = (0.25, 0.5, 1.0, 2.0)


def probe_module():
    use_testing_modules()
    import kestrum.ebics  # noqa: F401 (the test module adopts its error classes)
    import _kestrum_ebics_messages
    return _kestrum_ebics_messages


def server_context(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, '127.0.0.1')])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                   .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    cert_file, key_file = pathlib.Path(folder) / 'cert.pem', pathlib.Path(folder) / 'key.pem'
    cert_file.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context


def silent_server(context):
    """A listener whose connections get through the handshake, read the
    request and then wait; returns its URL."""
    listener = socket.create_server(('127.0.0.1', 0))

    def hold(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                tls.settimeout(30)
                while tls.recv(65536):
                    pass
        except OSError:
            pass

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=hold, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return 'https://127.0.0.1:%d/ebics' % listener.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeat', type=int, default=3, help='tries per limit (the worst is printed)')
    args = parser.parse_args()
    probe = probe_module()
    logging.getLogger('kestrum.ebics').setLevel(logging.ERROR)  # no warning per unverified request
    with tempfile.TemporaryDirectory() as folder:
        url = silent_server(server_context(folder))
        print('%8s %10s %10s' % ('limit s', 'fired s', 'late ms'))
        for limit in LIMITS:
            worst = 0.0
            for _ in range(args.repeat):
                start = time.monotonic()
                try:
                    probe.urlopen(url, b'<ebicsRequest/>', False, limit)
                except TimeoutError:
                    pass
                else:
                    sys.exit('the silent server answered')
                worst = max(worst, time.monotonic() - start)
            print('%8.2f %10.3f %10.0f' % (limit, worst, (worst - limit) * 1000))


if __name__ == '__main__':
    main()
