"""The HTTPS side of the test bank: three loopback listeners and the
request pipeline (record, validate, route, fault, sign, answer)."""
import http.server
import logging
import socket
import ssl
import threading
import time

from lxml import etree

from . import bank as banks
from .pki import get_pki
from .schemas import H000, VERSIONS, Schemas, parse

log = logging.getLogger("ebics_bank")

KINDS = {"ebicsHEVRequest": "HEV", "ebicsUnsecuredRequest": "unsecured", "ebicsUnsignedRequest": "unsigned",
         "ebicsNoPubKeyDigestsRequest": "nopubkeydigests", "ebicsRequest": "transaction"}
MAX_BODY = 32 * 1024 * 1024
HOLD_BOUND = 300  # an answer held back goes out at last: a bound against a test that never lets go


def describe(root, record):
    """What the request names: kind, version, ids, order type, phase."""
    name = etree.QName(root)
    record.root = name.localname
    record.kind = KINDS.get(name.localname)
    if name.namespace == H000:
        record.order_type = "HEV"
        record.host_id = root.findtext("{%s}HostID" % H000)
        return
    record.version = VERSIONS.get(name.namespace)
    if record.version is None:
        return
    static = root.find(banks._path(name.namespace, "header/static"))
    if static is None:
        return
    field = lambda path: static.findtext(banks._path(name.namespace, path))  # noqa: E731
    record.host_id = field("HostID")
    record.partner_id = field("PartnerID")
    record.user_id = field("UserID")
    record.order_type = field("OrderDetails/OrderType")
    record.transaction_id = field("TransactionID")
    if record.kind == "transaction":
        mutable = root.find(banks._path(name.namespace, "header/mutable"))
        if mutable is not None:
            record.phase = mutable.findtext("{%s}TransactionPhase" % name.namespace)
            segment = mutable.findtext("{%s}SegmentNumber" % name.namespace)
            record.segment = int(segment) if segment and segment.strip().isdigit() else None


class Answer:
    def __init__(self, status=200, body=b"", content_type="text/xml; charset=UTF-8", delay=0.0, drop=False,
                 held_until=None):
        self.status, self.body, self.content_type, self.delay, self.drop = status, body, content_type, delay, drop
        self.held_until = held_until


class EbicsServer:
    """The test bank's server: one URL for every bank it hosts (routed by
    HostID), plus `other_host_url` (a certificate for another host name) and
    `untrusted_url` (a certificate of no trusted CA)."""

    def __init__(self, schemas_folder, socket_timeout=30.0):
        self.schemas = Schemas(schemas_folder)
        missing = self.schemas.missing()
        if missing:
            # the bank checks every document: without them it cannot serve
            raise FileNotFoundError("EBICS schemas not found: %s (the clone's tests/schemas, or the folder "
                                    "KESTRUM_SCHEMAS names)" % ", ".join(missing))
        self.pki = get_pki()
        self.lock = threading.RLock()
        self.socket_timeout = socket_timeout
        self.banks = {}
        self.requests = []
        self.invalid_requests_expected = False
        self._listeners = []
        self.url = self._listen(["localhost", "127.0.0.1"], trusted=True)
        self.other_host_url = self._listen(["other-host.invalid"], trusted=True)
        self.untrusted_url = self._listen(["localhost", "127.0.0.1"], trusted=False)

    def _listen(self, names, trusted):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*self.pki.server_files(names, trusted))
        listener = _Listener(self, context)
        thread = threading.Thread(target=listener.serve_forever, kwargs={"poll_interval": 0.1},
                                  name="ebics-bank-%d" % listener.server_address[1], daemon=True)
        thread.start()
        self._listeners.append((listener, thread))
        return "https://127.0.0.1:%d/ebics" % listener.server_address[1]

    def close(self):
        for listener, thread in self._listeners:
            listener.shutdown()
            listener.server_close()
            thread.join(5)
        self._listeners = []

    def add_bank(self, host_id, versions=("H003", "H004"), keys=None, certificates=False):
        """A bank under `host_id` speaking `versions`, with new key pairs (or
        `keys`: {"X": private key, "E": private key}); `certificates` gives
        the bank's keys self-signed certificates that HPB delivers."""
        with self.lock:
            bank = banks.Bank(self, host_id, versions, keys, certificates)
            self.banks[host_id] = bank
            return bank

    def reset(self):
        with self.lock:
            self.banks = {}
            self.requests = []
            self.invalid_requests_expected = False

    def problems(self):
        """What makes a test fail: requests that failed the schemas (unless
        the test expected them) and answers of the bank that did."""
        with self.lock:
            found = []
            for number, record in enumerate(self.requests, 1):
                if not record.valid and not self.invalid_requests_expected:
                    found.append("request %d (%s %s) is not valid: %s" % (
                        number, record.root, record.order_type, "; ".join(record.errors)))
                if record.response_errors:
                    found.append("answer %d of the bank is not valid: %s" % (number, "; ".join(record.response_errors)))
            return found

    # --- the pipeline --------------------------------------------------------

    def handle(self, path, content_type, raw):
        record = banks.RequestRecord(raw=raw, path=path, content_type=content_type)
        with self.lock:
            self.requests.append(record)
            answer = self._answer(record)
        record.status = answer.status
        record.response = None if answer.drop else answer.body
        return answer

    def _answer(self, record):
        if record.path != "/ebics":
            return Answer(404, b"not found", "text/plain")
        root, errors = parse(record.raw)
        if root is not None:
            describe(root, record)
            errors = self.schemas.validate(root)
            if not errors and record.kind is None:
                errors = ["%s is not a request" % record.root]
        bank = self.banks.get(record.host_id)
        if bank is not None:
            bank.describe(record)
        fault = record.fault = bank.take_fault(record) if bank is not None and not errors else None
        if errors:
            record.valid = False
            record.errors = errors
            log.debug("invalid request: %s", errors)
            document = (bank or _NoBank).refusal(record, "091010") if record.kind else banks.transaction_response(
                record.version or "H004", "Initialisation", "091010")
        elif fault is not None and fault.replaces_answer:
            if fault.drop or fault.http_status is not None or fault.raw_body is not None:
                return self._raw(fault)
            document = bank.refusal(record, fault.header_code or "000000", fault.body_code or "000000",
                                    fault.report_text)
        elif bank is None:
            document = _NoBank.refusal(record, "091011")
        else:
            try:
                document = bank.process(root, record)
            except Exception as error:  # noqa: BLE001 (a fault of the bank, reported through the test)
                log.exception("the bank failed on a request")
                record.response_errors.append("the bank failed: %r" % error)
                document = bank.refusal(record, "061099")
        return self._finish(document, record, bank, fault)

    @staticmethod
    def _raw(fault):
        if fault.drop:
            return Answer(delay=fault.delay, drop=True, held_until=fault.held_until)
        body = fault.raw_body
        if fault.http_status is not None and body is None:
            body = b"<html><body><h1>%d</h1></body></html>" % fault.http_status
        content_type = "text/xml" if body.lstrip().startswith(b"<?xml") else "text/html"
        return Answer(fault.http_status or 200, body, content_type, fault.delay, held_until=fault.held_until)

    def _finish(self, document, record, bank, fault):
        name = etree.QName(document)
        if name.localname == "ebicsResponse" and bank is not None:
            bank.sign(document, fault)
        altered = fault is not None and (fault.auth_signature is not None or fault.digest_method is not None)
        if not altered and (bank is not None or name.localname != "ebicsResponse"):
            record.response_errors.extend(self.schemas.validate(document))
        if name.namespace == H000:
            record.return_code = document.findtext("{%s}SystemReturnCode/{%s}ReturnCode" % (H000, H000))
        else:
            record.return_code = document.findtext(banks._path(name.namespace, "header/mutable/ReturnCode"))
            record.body_return_code = document.findtext(banks._path(name.namespace, "body/ReturnCode"))
        body = etree.tostring(document, xml_declaration=True, encoding="UTF-8")
        if fault is None:
            return Answer(200, body)
        if fault.lose_answer and fault.http_status is not None:
            return self._raw(fault)  # processed; a gateway's status goes back instead
        return Answer(200, body, delay=fault.delay, drop=fault.lose_answer, held_until=fault.held_until)


class _NoBank:
    """Answers for a host id that no bank has: unsigned, since there is no
    key to sign with."""

    @staticmethod
    def refusal(record, code):
        if record.kind == "HEV":
            return banks.hev_response(code, ())
        version = record.version or "H004"
        if record.kind == "transaction":
            return banks.transaction_response(version, record.phase or "Initialisation", code,
                                              tx_id=record.transaction_id if record.phase != "Initialisation"
                                              else None)
        return banks.keymgmt_response(version, code)


class _Listener(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, app, context):
        self.app = app
        self.context = context
        super().__init__(("127.0.0.1", 0), _Handler)

    def handle_error(self, request, client_address):
        # a client that refuses the certificate or gives up waiting is part
        # of the tests, not an error of the bank
        log.debug("connection from %s ended abnormally", client_address, exc_info=True)


class _Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 so that a client's "Expect: 100-continue" gets its answer at
    # once; every answer closes the connection
    protocol_version = "HTTP/1.1"
    server_version = "KestrumTestBank/1.0"

    def setup(self):
        # the TLS handshake runs here, in the request's own thread, so that a
        # stalled client cannot block the listener
        self.request.settimeout(self.server.app.socket_timeout)
        self.request = self.server.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def do_POST(self):
        self.close_connection = True
        raw = self._body()
        if raw is None:
            return
        answer = self.server.app.handle(self.path, self.headers.get("Content-Type"), raw)
        if answer.delay:
            time.sleep(answer.delay)
        if answer.held_until is not None:
            answer.held_until.wait(HOLD_BOUND)
        if answer.drop:
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self._send(answer)

    def _body(self):
        """The request body (Content-Length or chunked), or none after an
        error answer."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts, size = [], 0
            while True:
                length = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if length == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts)
                size += length
                if size > MAX_BODY:
                    break
                parts.append(self.rfile.read(length))
                self.rfile.readline()
        else:
            length = self.headers.get("Content-Length")
            if length is None or not length.isdigit():
                self._send(Answer(411, b"", "text/plain"))
                return None
            if int(length) <= MAX_BODY:
                return self.rfile.read(int(length))
        self._send(Answer(413, b"", "text/plain"))
        return None

    def do_GET(self):
        self._send(Answer(405, b"POST only", "text/plain"))

    def _send(self, answer):
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(answer.body)
        except OSError:
            log.debug("client went away before the answer", exc_info=True)

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        log.debug("%s " + format, self.client_address[0], *args)
