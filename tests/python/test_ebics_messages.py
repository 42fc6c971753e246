"""The EBICS request layer from Python: the public error classes, and the
request documents sent to the local test bank through a test-only module
(the request classes are internal to kestrum.ebics). The bank checks every
request against the schemas, the authentication and electronic signatures
with its own code; its faults drive the error paths of sending and of the
HTTPS transport."""
import base64
import concurrent.futures
import copy
import hashlib
import logging
import multiprocessing
import os
import pickle
import socket
import ssl
import threading
import time
import types
import urllib.error

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from lxml import etree

import kestrum
import kestrum.ebics as ebics
from ebics_bank import Fault
from thread_support import JOIN_SECONDS, join

PARTNER, USER = "PARTNER1", "USER1"


@pytest.fixture(scope="module")
def probe(testing_dir):
    import _kestrum_ebics_messages
    return _kestrum_ebics_messages


@pytest.fixture(scope="module")
def user_keys(probe):
    return {"A": probe.EbicsKey.new("A006"), "X": probe.EbicsKey.new("X002"), "E": probe.EbicsKey.new("E002")}


@pytest.fixture(params=["H004", "H003"])
def version(request):
    return request.param


@pytest.fixture
def client(probe, ebics_bank, user_keys, version):
    """A client object with the attributes the request layer reads, for a
    subscriber whose keys the bank holds and whose bank keys it holds."""
    subscriber = ebics_bank.add_subscriber(PARTNER, USER)
    subscriber.set_keys(*(user_keys[k].export("PEM") for k in "AXE"))
    bank_keys = {k: probe.EbicsKey(ebics_bank.keys[k].version, ebics_bank.keys[k].public_pem) for k in "XE"}
    return types.SimpleNamespace(
        version=version, timeout=30, check_ssl_certificates=True, _test=False,
        bank=types.SimpleNamespace(hostid=ebics_bank.host_id, url=ebics_bank.url, _keys=bank_keys),
        user=types.SimpleNamespace(partnerid=PARTNER, userid=USER, systemid=None, _manual_approval=False,
                                   _keys=user_keys))


# --- the public error classes ------------------------------------------------------

def test_error_classes_are_published_last_in_definition_order():
    assert ebics.__all__[-3:] == ["EbicsVerificationError", "EbicsTechnicalError", "EbicsFunctionalError"]
    for name in ebics.__all__[-3:]:
        cls = getattr(ebics, name)
        assert issubclass(cls, Exception) and cls.__module__ == "kestrum.ebics" and cls.__name__ == name
    assert ebics.EbicsVerificationError.__doc__ == "The EBICS response could not be verified."
    assert ebics.EbicsTechnicalError.__doc__.startswith("The EBICS server returned a technical error.")
    assert ebics.EbicsFunctionalError.__doc__.startswith("The EBICS server returned a functional error.")
    assert "`code`" in ebics.EbicsFunctionalError.__doc__


@pytest.mark.parametrize("cls, args, code, message", [
    (ebics.EbicsTechnicalError, (91005,), 91005, "EBICS_INVALID_ORDER_TYPE"),
    (ebics.EbicsFunctionalError, (90005,), 90005, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    (ebics.EbicsTechnicalError, (61001, "Authentication failed"), 61001, "Authentication failed"),
    (ebics.EbicsTechnicalError, (61099, ""), 61099, "EBICS_INTERNAL_ERROR"),
    (ebics.EbicsTechnicalError, (61099, None), 61099, "EBICS_INTERNAL_ERROR"),
    (ebics.EbicsFunctionalError, (12345,), 12345, "Unknown error (12345)"),
    (ebics.EbicsTechnicalError, ("061002",), "061002", "Unknown error (061002)"),
    (ebics.EbicsTechnicalError, (91002,), 91002, "EBICS_INVALID_USER_OR_USER_STATE"),
    (ebics.EbicsFunctionalError, (91002,), 91002, "EBICS_DOWNLOAD_UNSIGNED_ONLY"),
    (ebics.EbicsFunctionalError, (0,), 0, "EBICS_OK"),
    (ebics.EbicsTechnicalError, (31001,), 31001, "EBICS_ORDER_PARAMS_IGNORED"),
    (ebics.EbicsFunctionalError, (), None, None),
])
def test_return_code_errors(cls, args, code, message):
    if message is None:
        with pytest.raises(TypeError):
            cls(*args)
        return
    error = cls(*args)
    assert (error.code, error.message, str(error), error.args) == (code, message, message, (message,))
    by_name = cls(code=args[0], message=args[1] if len(args) > 1 else None)
    assert by_name.message == message


class _Technical(ebics.EbicsTechnicalError):
    pass


class _Functional(ebics.EbicsFunctionalError):
    pass


class _NoDownload(ebics.EbicsFunctionalError):
    """A subclass whose constructor takes other arguments than the class's."""
    def __init__(self, order_type):
        super().__init__(self.EBICS_NO_DOWNLOAD_DATA_AVAILABLE)
        self.order_type = order_type


AGAIN = {
    "pickle": lambda e: pickle.loads(pickle.dumps(e)),
    "pickle protocol 0": lambda e: pickle.loads(pickle.dumps(e, protocol=0)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


def _fields(error):
    return type(error), str(error), error.code, error.message, error.args, vars(error)


# Made again, an error is what it was: its text is not taken for its code.
@pytest.mark.parametrize("how", AGAIN)
@pytest.mark.parametrize("cls, args", [
    (ebics.EbicsFunctionalError, (90005,)),
    (ebics.EbicsFunctionalError, (12345,)),
    (ebics.EbicsTechnicalError, ("061001", "auth failed")),
    (ebics.EbicsTechnicalError, (61099, "")),
    (_Technical, (91005,)),
    (_Technical, (61001, "Authentication failed")),
    (_Functional, (90005, "nothing today")),
    (_Functional, ("091002",)),
    (_NoDownload, ("STA",)),
])
def test_return_code_errors_survive_pickle_and_copy(how, cls, args):
    error = cls(*args)
    error.order_id = "A001"  # the caller's own attributes come along
    again = AGAIN[how](error)
    assert again is not error
    assert _fields(again) == _fields(error)


def _raise_no_download():
    raise _Functional(ebics.EbicsFunctionalError.EBICS_NO_DOWNLOAD_DATA_AVAILABLE)


def test_return_code_error_of_a_worker_process():
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.raises(_Functional) as raised:
            pool.submit(_raise_no_download).result(timeout=JOIN_SECONDS)
    error = raised.value
    assert (str(error), error.code, error.args) == ("EBICS_NO_DOWNLOAD_DATA_AVAILABLE", 90005,
                                                    ("EBICS_NO_DOWNLOAD_DATA_AVAILABLE",))


def test_return_code_tables():
    technical, functional = ebics.EbicsTechnicalError, ebics.EbicsFunctionalError
    assert (len(technical._error_codes), len(functional._error_codes)) == (30, 38)
    assert technical._error_codes[61002] == "EBICS_INVALID_REQUEST"
    assert functional._error_codes[90005] == "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"
    assert "061002" not in technical._error_codes and 60000 not in functional._error_codes
    for cls in (technical, functional):
        assert {v: k for k, v in vars(cls).items() if k.startswith("EBICS_")} == cls._error_codes
    error = functional(90005)
    assert error.code == error.EBICS_NO_DOWNLOAD_DATA_AVAILABLE == 90005
    # The constants stand in the order of the protocol's tables, not by value.
    technical_names = [k for k in vars(technical) if k.startswith("EBICS_")]
    functional_names = [k for k in vars(functional) if k.startswith("EBICS_")]
    assert technical_names[:5] == ["EBICS_OK", "EBICS_DOWNLOAD_POSTPROCESS_DONE", "EBICS_DOWNLOAD_POSTPROCESS_SKIPPED",
                                   "EBICS_TX_SEGMENT_NUMBER_UNDERRUN", "EBICS_ORDER_PARAMS_IGNORED"]
    assert functional_names[:7] == ["EBICS_OK", "EBICS_NO_ONLINE_CHECKS", "EBICS_DOWNLOAD_SIGNED_ONLY",
                                    "EBICS_DOWNLOAD_UNSIGNED_ONLY", "EBICS_AUTHORISATION_ORDER_TYPE_FAILED",
                                    "EBICS_INVALID_ORDER_DATA_FORMAT", "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"]
    assert functional_names[-2:] == ["EBICS_INVALID_SIGNER_STATE", "EBICS_DUPLICATE_SIGNATURE"]
    assert str(ebics.EbicsVerificationError("DigestValue mismatch")) == "DigestValue mismatch"


# --- requests exchanged with the test bank -------------------------------------------

def test_version_and_bank_key_requests_need_no_bank_keys(probe, client, ebics_bank):
    client.bank._keys = {}
    answer = probe.EbicsHEVRequest(client).send()
    assert not answer.verified
    assert answer.text("*/VersionNumber") in ("02.40", "02.50")
    answer = probe.EbicsNoPubKeyDigestsRequest(client, "HPB").send()
    assert not answer.verified and answer.text("*/ReturnCode") == "000000"
    assert answer.text("*/TransactionKey")
    assert [r.content_type for r in ebics_bank.requests] == ["text/xml"] * 2


def test_download_segments_and_receipt(probe, client, ebics_bank):
    ebics_bank.set_download("STA", b":20:STATEMENT\r\n" * 1000, segments=2)
    params = {"DateRange": {"Start": "2018-01-01", "End": "2018-01-31"}}
    answer = probe.EbicsRequestDownloadInit(client, "STA", params).send()
    assert answer.verified
    tid = answer.text("*/TransactionID")
    total = answer.text("*/NumSegments")
    assert total == "2" and answer.order_data()
    answer = probe.EbicsRequestDownloadTransfer(client, tid, "2", total).send()
    assert answer.verified and answer.text("*/SegmentNumber") == "2"
    probe.EbicsRequestDownloadConfirm(client, tid, "0").send()
    (download,) = ebics_bank.downloads
    assert download.segments_sent == [1, 2] and download.receipt == 0
    assert download.params == params or download.params_xml


@pytest.mark.parametrize("signature_version", ["A005", "A006"])
def test_upload_with_electronic_signature(probe, client, ebics_bank, signature_version):
    signature_key = probe.EbicsKey.new(signature_version)
    client.user._keys = dict(client.user._keys, A=signature_key)
    ebics_bank.subscriber(PARTNER, USER).set_keys(
        signature_key.export("PEM"), client.user._keys["X"].export("PEM"), client.user._keys["E"].export("PEM"),
        signature_version=signature_version)
    order = b"<Document>payment\r\n</Document>"
    trans_key = os.urandom(16)
    sig_data = probe.pack(probe.UserSignatureData(client, order), trans_key)
    order_id = "A001" if client.version == "H003" else None
    answer = probe.EbicsRequestUploadInit(client, "CCT", trans_key, 1, sig_data, None, order_id).send()
    tid = answer.text("header/static/TransactionID")
    probe.EbicsRequestUploadTransfer(client, tid, probe.pack(order, trans_key), 1, True).send()
    (upload,) = ebics_bank.uploads
    assert upload.signature_valid and upload.order_data == order
    assert (upload.order_attribute, upload.num_segments) == ("OZHNN", 1)


def test_unverified_answers_still_raise_their_return_codes(probe, client, ebics_bank):
    ebics_bank.subscriber(PARTNER, USER).state = "New"
    ebics_bank.expect_invalid_requests()  # the order data is no key document
    client.bank._keys = {}
    order_id = "A001" if client.version == "H003" else None
    with pytest.raises(ebics.EbicsFunctionalError) as refused:
        probe.EbicsUnsecuredRequest(client, "INI", probe.pack(b"<not a key document/>"), order_id).send()
    assert refused.value.code == 90004


def test_dry_run_stops_with_the_rendered_request(probe, client, ebics_bank):
    client._test = True
    request = probe.EbicsRequestDownloadInit(client, "STA")
    with pytest.raises(SystemExit) as stop:
        request.send()
    assert stop.value.code == request.render() and stop.value.args == (request.render(),)
    assert ebics_bank.requests == []


def test_debug_records_mask_order_data_and_signatures(probe, client, caplog):
    request = probe.EbicsNoPubKeyDigestsRequest(client, "HPB")
    with caplog.at_level(logging.DEBUG, logger="kestrum.ebics"):
        request.send()
    texts = [r.getMessage() for r in caplog.records if r.name == "kestrum.ebics"]
    assert texts[0].startswith("XML request:\n") and texts[1].startswith("XML response:\n")
    assert "<ds:SignatureValue>[...]</ds:SignatureValue>" in texts[0]
    assert "<OrderData>[...]</OrderData>" in texts[1]


@pytest.mark.parametrize("fault, error, message", [
    (dict(auth_signature="missing"), ebics.EbicsVerificationError, "Missing AuthSignature"),
    (dict(auth_signature="tampered-digest"), ebics.EbicsVerificationError, "DigestValue mismatch"),
    (dict(auth_signature="wrong"), ebics.EbicsVerificationError, "Invalid SignatureValue"),
    (dict(auth_signature="not-base64"), ebics.EbicsVerificationError, "Invalid SignatureValue"),
    (dict(digest_method="http://www.w3.org/2000/09/xmldsig#sha1"), ebics.EbicsVerificationError,
     "Unsupported DigestMethod"),
    (dict(header_code="091010", report_text=""), ebics.EbicsTechnicalError, "EBICS_INVALID_XML"),
    (dict(header_code="061001", report_text="Authentication failed"), ebics.EbicsTechnicalError,
     "Authentication failed"),
    (dict(header_code="000000", body_code="090005"), ebics.EbicsFunctionalError, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"),
    (dict(http_status=500), urllib.error.HTTPError, "HTTP Error 500"),
    (dict(raw_body=b"<html>down for maintenance"), SyntaxError, None),
    (dict(drop=True), urllib.error.URLError, None),
])
def test_faults_of_the_bank(probe, client, ebics_bank, fault, error, message):
    ebics_bank.set_download("STA", b"statement")
    ebics_bank.inject(Fault(order_type="STA", **fault))
    with pytest.raises(error) as raised:
        probe.EbicsRequestDownloadInit(client, "STA").send()
    if message:
        assert str(raised.value).startswith(message)
    if error is urllib.error.HTTPError:
        assert raised.value.code == 500 and raised.value.read()
    if error in (ebics.EbicsTechnicalError, ebics.EbicsFunctionalError):
        assert raised.value.code == int(fault.get("body_code", fault["header_code"]))


# --- the HTTPS transport ----------------------------------------------------------------

@pytest.mark.parametrize("where, text", [
    ("other_host_url", "hostname '127.0.0.1' doesn't match 'other-host.invalid'"),
    ("untrusted_url", "self-signed certificate"),
])
def test_refused_servers_never_receive_the_request(probe, client, ebics_bank, ebics_server, where, text, caplog):
    client.bank.url = getattr(ebics_server, where)
    request = probe.EbicsHEVRequest(client)
    with pytest.raises(ssl.CertificateError) as refused:
        request.send()
    assert text in str(refused.value)
    assert ebics_bank.requests == []
    client.check_ssl_certificates = False
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"):
        assert request.send().text("*/VersionNumber")
        request.send()
    warnings = [r for r in caplog.records if r.name == "kestrum.ebics" and r.levelno == logging.WARNING]
    assert len(warnings) == 2 and client.bank.url in warnings[0].getMessage()
    # A password in the URL stays out of the log.
    caplog.clear()
    plain = client.bank.url
    client.bank.url = plain.replace("https://", "https://ebics:pass%40word@")
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"):
        request.send()
    [warning] = [r.getMessage() for r in caplog.records if r.name == "kestrum.ebics"]
    assert plain in warning and "word" not in warning and "ebics:" not in warning


def test_unreachable_and_silent_hosts(probe):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    with pytest.raises(urllib.error.URLError) as refused:
        probe.urlopen("https://127.0.0.1:%d/ebics" % closed, b"<x/>", True, 5)
    assert isinstance(refused.value.reason, ConnectionRefusedError)

    # A server that takes the connection and never answers the handshake.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        started = time.monotonic()
        with pytest.raises(urllib.error.URLError) as late:
            probe.urlopen("https://127.0.0.1:%d/ebics" % silent.getsockname()[1], b"<x/>", True, 1)
        assert isinstance(late.value.reason, TimeoutError) and time.monotonic() - started < 10


def test_late_answer_is_a_timeout_and_other_threads_run_meanwhile(probe, client, ebics_bank):
    client.timeout = 1
    # Far later than the time-out, also on a loaded machine.
    late = 30
    ebics_bank.inject(order_type="HEV", delay=late)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    worker = threading.Thread(target=count)
    worker.start()
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            probe.EbicsHEVRequest(client).send()
        elapsed = time.monotonic() - started
    finally:
        stop.set()
        join(worker)
    assert elapsed < late and len(ticks) > 20


def test_answer_over_the_size_limit(probe, client, ebics_bank):
    ebics_bank.inject(order_type="HEV", raw_body=b"<a>" + b" " * (64 << 20) + b"</a>")
    with pytest.raises(ValueError, match="^response too large$"):
        probe.EbicsHEVRequest(client).send()


def test_get_without_body(probe, ebics_bank):
    with pytest.raises(urllib.error.HTTPError) as answer:
        probe.urlopen(ebics_bank.url)
    assert answer.value.code in (404, 405, 501)


# --- the authentication signature against an independent implementation ------------------

def test_prettified_rendering_is_signed_as_sent(probe, client, user_keys):
    rendered = probe.EbicsRequestUploadInit(client, "CCT", os.urandom(16), 1, "c2ln").render(True)
    root = etree.fromstring(rendered)
    ds = {"ds": "http://www.w3.org/2000/09/xmldsig#"}
    marked = root.xpath("//*[@authenticate='true']")
    c14n = lambda e: etree.tostring(e, method="c14n").replace(b' xmlns=""', b"")  # noqa: E731 (see ebics_bank)
    digest = hashlib.sha256(b"".join(c14n(e) for e in marked)).digest()
    assert root.find(".//ds:DigestValue", ds).text == base64.b64encode(digest).decode()
    assert b"\n  <header" in rendered and b"\n    <ds:SignedInfo>" in rendered
    public = serialization.load_pem_public_key(probe.public_key(user_keys["X"]).export("PEM").encode())
    public.verify(base64.b64decode(root.find(".//ds:SignatureValue", ds).text),
                  c14n(root.find(".//ds:SignedInfo", ds)), padding.PKCS1v15(),
                  hashes.SHA256())
