"""The HTTPS transport of the EBICS side against loopback servers that
misbehave: the errors reach the caller in the kinds Python's own urlopen
raises (a socket-level reason inside URLError for a connection that is reset
or closed, the certificate error only for a certificate that fails
verification), and a CA bundle that cannot be used is reported before
anything is sent."""
import errno
import http.client
import os
import socket
import ssl
import struct
import threading
import urllib.error

import pytest

from ebics_bank.pki import get_pki
from thread_support import join as join_thread

BODY = b"<ebicsHEVRequest/>" * 20


@pytest.fixture(scope="module")
def probe(testing_dir):
    import _kestrum_ebics_messages
    return _kestrum_ebics_messages


def _reset(sock):
    """Ends the connection with a reset (RST) instead of an orderly close."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def _read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("client went away")
        data += chunk
    return data


def _read_client_hello(conn):
    header = _read_exactly(conn, 5)
    _read_exactly(conn, struct.unpack(">H", header[3:5])[0])


def _read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        data += conn.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    _read_exactly(conn, length - len(body))


def _handshake_fault(behaviour):
    def serve(conn, context):
        if behaviour != "reset at once":
            _read_client_hello(conn)
        if behaviour == "closed in the handshake":
            conn.close()
        else:
            _reset(conn)
    return serve


def _request_fault(behaviour):
    def serve(conn, context):
        tls = context.wrap_socket(conn, server_side=True)
        _read_request(tls)
        if behaviour == "reset after the request":
            _reset(tls)
        else:
            tls.close()  # without an answer and without TLS close_notify
    return serve


def _answer(conn, context):
    tls = context.wrap_socket(conn, server_side=True)
    _read_request(tls)
    tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    tls.close()


class OneShotServer:
    """Takes one connection on loopback and hands it to `serve(conn,
    context)`, with a TLS context for `names` (a trusted certificate unless
    `expired` or `trusted` say otherwise)."""

    def __init__(self, serve, names=("127.0.0.1",), trusted=True, expired=False):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*get_pki().server_files(list(names), trusted, expired))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "https://127.0.0.1:%d/ebics" % self.listener.getsockname()[1]
        self._serve = serve
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.listener.settimeout(20)
            conn, _ = self.listener.accept()
            conn.settimeout(20)
            self._serve(conn, self.context)
        except OSError:
            pass  # a client that refused the handshake
        finally:
            self.listener.close()

    def join(self):
        join_thread(self.thread)


RESET = (ConnectionResetError, errno.ECONNRESET, os.strerror(errno.ECONNRESET))


@pytest.mark.parametrize("verified", [True, False], ids=["verified", "unverified"])
@pytest.mark.parametrize("serve, reason_class, reason_errno, reason_text", [
    (_handshake_fault("reset at once"), *RESET),
    (_handshake_fault("reset in the handshake"), *RESET),
    (_handshake_fault("closed in the handshake"), ssl.SSLEOFError, 8,
     "[SSL: UNEXPECTED_EOF_WHILE_READING] EOF occurred in violation of protocol"),
    (_request_fault("reset after the request"), *RESET),
    (_request_fault("closed after the request"), http.client.RemoteDisconnected, None,
     "Remote end closed connection without response"),
], ids=["reset at once", "reset in the handshake", "closed in the handshake", "reset after the request",
        "closed after the request"])
def test_broken_connections_give_url_errors_with_the_socket_reason(probe, verified, serve, reason_class,
                                                                    reason_errno, reason_text):
    server = OneShotServer(serve)
    with pytest.raises(urllib.error.URLError) as raised:
        probe.urlopen(server.url, BODY, verified, 10)
    server.join()
    reason = raised.value.reason
    assert not isinstance(raised.value, ssl.CertificateError)
    assert type(reason) is reason_class
    assert reason.errno == reason_errno and reason.strerror == (reason_text if reason_errno else None)
    assert str(reason) == reason_text or str(reason) == "[Errno %d] %s" % (reason_errno, reason_text)


@pytest.mark.parametrize("server_args, message", [
    (dict(expired=True), "certificate has expired"),
    (dict(trusted=False), "self-signed certificate"),
    (dict(names=("other-host.invalid",)), "hostname '127.0.0.1' doesn't match 'other-host.invalid'"),
])
def test_certificates_that_fail_verification_stay_certificate_errors(probe, server_args, message):
    server = OneShotServer(_answer, **server_args)
    with pytest.raises(ssl.CertificateError) as refused:
        probe.urlopen(server.url, BODY, True, 10)
    server.join()
    assert str(refused.value) == message and refused.value.args[-1] == message


def test_the_same_servers_answer_unverified(probe):
    server = OneShotServer(_answer, expired=True)
    assert probe.urlopen(server.url, BODY, False, 10) == (200, b"ok")
    server.join()


@pytest.fixture
def ca_file(probe):
    """Sets the transport's CA bundle for one test, and puts the module's
    back afterwards."""
    before = probe.ca_file()
    yield probe.set_ca_file
    probe.set_ca_file(before)


def test_ca_bundle_that_cannot_be_read_is_an_os_error_naming_it(probe, ca_file, tmp_path):
    # Nothing listens at the address: the bundle is read before any connection.
    url = "https://127.0.0.1:9/ebics"
    missing = str(tmp_path / "missing.pem")
    ca_file(missing)
    with pytest.raises(FileNotFoundError) as raised:
        probe.urlopen(url, BODY, True, 5)
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, missing)
    ca_file(str(tmp_path))
    with pytest.raises(IsADirectoryError) as raised:
        probe.urlopen(url, BODY, True, 5)
    assert raised.value.filename == str(tmp_path)
    garbage = tmp_path / "garbage.pem"
    garbage.write_bytes(b"no certificates here\n")
    ca_file(str(garbage))
    with pytest.raises(RuntimeError, match="^CA bundle holds no certificate: '.*garbage.pem'$"):
        probe.urlopen(url, BODY, True, 5)
