"""One EbicsClient used from several threads, against the local test bank: a
client runs one transaction at a time, so that a receipt sent from another
thread waits for a download in transfer and confirms it whole, never
half-way; the wait lets other Python threads run; a transaction started on
the thread that already runs one (from a log handler) goes on; two clients
still work in parallel, and the duplicate guard holds between them: an
upload of the same data waits for the one in progress and goes out only
when that one failed."""
import _thread
import contextlib
import logging
import os
import threading
import time
import urllib.error

import pytest

import kestrum.ebics as ebics
from ebics_bank import Fault
from ebics_client_support import ready_client
from thread_support import join

SEGMENT_DELAY = 1.0


def _in_thread(fn):
    """Runs fn in a new thread; returns (thread, outcome), where outcome
    gets "result" or "error"."""
    outcome = {}

    def run():
        try:
            outcome["result"] = fn()
        except BaseException as error:  # noqa: BLE001 (reported through the test)
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


def _wait_until(condition, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting"
        time.sleep(0.005)


@contextlib.contextmanager
def _logging_to(handler):
    """Attaches handler to the client's logger, at level INFO, for the block."""
    logger = logging.getLogger("kestrum.ebics")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def test_receipt_from_another_thread_waits_for_the_download_in_transfer(ebics_bank):
    client = ready_client(ebics_bank)[0]
    data = os.urandom(300000)
    ebics_bank.set_download("FDL", data, segments=3, file_format="camt.xxx.cfonb120.stm")
    ebics_bank.inject(Fault(phase="Transfer", segment=2, delay=SEGMENT_DELAY))
    downloader, outcome = _in_thread(lambda: client.FDL("camt.xxx.cfonb120.stm"))
    # The bank has answered the initialisation: the download is pending and
    # its second segment on its way.
    _wait_until(lambda: client._trans_ids)
    [trans_id] = client._trans_ids

    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    ticker = threading.Thread(target=tick, daemon=True)
    ticker.start()
    try:
        client.confirm_download()
    finally:
        stop.set()
        join(ticker)
    join(downloader)

    assert outcome == {"result": data}
    assert ebics_bank.downloads[0].segments_sent == [1, 2, 3]
    assert ebics_bank.receipts == {trans_id: 0}
    phases = [r.phase for r in ebics_bank.requests]
    assert phases == ["Initialisation", "Transfer", "Transfer", "Receipt"]
    assert client._trans_ids == []
    # Waiting for the turn held no GIL.
    assert len(ticks) > 10


def test_a_log_handler_may_run_a_transaction_of_the_client_it_reports_on(ebics_bank):
    client = ready_client(ebics_bank)[0]
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    client.HAA()
    first = client.last_trans_id

    class ConfirmOnStart(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "process order type HAA":
                client.confirm_download()

    with _logging_to(ConfirmOnStart()):
        thread, outcome = _in_thread(client.HAA)
        join(thread)
    assert outcome == {"result": b"<HAAResponseOrderData/>"}
    assert ebics_bank.receipts == {first: 0}
    assert client._trans_ids == [client.last_trans_id] != [first]


def test_two_clients_run_in_parallel(ebics_bank):
    slow = ready_client(ebics_bank)[0]
    quick = ready_client(ebics_bank, partner="PARTNER2", user_id="USER0002")[0]
    ebics_bank.set_download("FDL", os.urandom(300000), segments=2, file_format="pain.002")
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    ebics_bank.inject(Fault(phase="Transfer", segment=2, delay=3 * SEGMENT_DELAY))
    thread, outcome = _in_thread(lambda: slow.FDL("pain.002"))
    _wait_until(lambda: slow._trans_ids)
    assert quick.HAA() == b"<HAAResponseOrderData/>"
    assert thread.is_alive(), "the other client's download ended first"
    join(thread)
    assert "result" in outcome


def test_two_clients_uploading_the_same_data_at_once_send_it_once(ebics_bank):
    # Two clients of one process, the same bank and partner: the second
    # upload starts while the first one's exchange is under way (it waits
    # for that upload and is refused once it has completed).
    first = ready_client(ebics_bank)[0]
    second = ready_client(ebics_bank)[0]
    data = os.urandom(64)
    ebics_bank.inject(Fault(order_type="FUL", phase="Initialisation", delay=SEGMENT_DELAY))
    thread, outcome = _in_thread(lambda: first.FUL("pain.001.001.03", data))
    _wait_until(lambda: ebics_bank.requests)
    with pytest.raises(ValueError, match="^document already uploaded$"):
        second.FUL("pain.001.001.03", data)
    join(thread)
    assert outcome == {"result": ebics_bank.uploads_of("FUL")[0].order_id}
    assert len(ebics_bank.requests) == 2 and len(ebics_bank.uploads_of("FUL")) == 1
    with pytest.raises(ValueError, match="^document already uploaded$"):
        second.FUL("pain.001.001.03", data)


def _uploading_slowly(ebics_bank, data, delay, **fault):
    """Starts the upload of data by a first client on a thread, its transfer
    answered after delay (with the fault's effects), and waits until the
    transfer has reached the bank. Returns (thread, outcome)."""
    first = ready_client(ebics_bank)[0]
    ebics_bank.inject(Fault(order_type="FUL", phase="Transfer", delay=delay, **fault))
    thread, outcome = _in_thread(lambda: first.FUL("pain.001.001.03", data))
    _wait_until(lambda: any(r.phase == "Transfer" for r in ebics_bank.requests))
    return thread, outcome


def _accepted(ebics_bank, data):
    return [u.order_id for u in ebics_bank.uploads_of("FUL") if u.accepted and u.order_data == data]


@pytest.mark.parametrize("fault, first_error", [
    ({}, None),
    ({"http_status": 500}, urllib.error.HTTPError),  # before the bank processed it
    ({"body_code": "090004"}, ebics.EbicsFunctionalError),  # a signed refusal
], ids=["completed", "HTTP 500", "refused"])
def test_an_upload_of_the_same_data_waits_for_the_one_in_progress(ebics_bank, fault, first_error):
    data = os.urandom(64)
    second = ready_client(ebics_bank)[0]
    first, first_outcome = _uploading_slowly(ebics_bank, data, 2 * SEGMENT_DELAY, **fault)
    thread, outcome = _in_thread(lambda: second.FUL("pain.001.001.03", data))
    thread.join(SEGMENT_DELAY / 2)
    assert thread.is_alive() and first.is_alive(), "the second upload did not wait for the first"
    join(first)
    join(thread)

    [order_id] = _accepted(ebics_bank, data)
    if first_error is None:
        assert first_outcome == {"result": order_id}
        assert isinstance(outcome["error"], ValueError) and str(outcome["error"]) == "document already uploaded"
        assert len(ebics_bank.requests) == 2
    else:
        assert isinstance(first_outcome["error"], first_error)
        assert outcome == {"result": order_id}
        assert len(ebics_bank.requests) == 4
    with pytest.raises(ValueError, match="^document already uploaded$"):
        second.FUL("pain.001.001.03", data)


def test_ctrl_c_ends_the_wait_for_the_same_data(ebics_bank):
    data = os.urandom(64)
    second = ready_client(ebics_bank)[0]
    first, first_outcome = _uploading_slowly(ebics_bank, data, 4 * SEGMENT_DELAY)
    interrupt = threading.Timer(SEGMENT_DELAY / 2, _thread.interrupt_main)
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            second.FUL("pain.001.001.03", data)
        assert first.is_alive(), "the wait ended with the first upload, not at Ctrl-C"
    finally:
        interrupt.cancel()
        join(interrupt)
    join(first)

    [order_id] = _accepted(ebics_bank, data)
    assert first_outcome == {"result": order_id}
    assert len(ebics_bank.requests) == 2
    # The interrupted upload claimed nothing: the data is the first's upload.
    with pytest.raises(ValueError, match="^document already uploaded$"):
        second.FUL("pain.001.001.03", data)


def test_an_upload_of_the_same_data_inside_the_upload_is_refused_at_once(ebics_bank):
    first = ready_client(ebics_bank)[0]
    second = ready_client(ebics_bank)[0]
    data = os.urandom(64)
    inner = {}

    class UploadAgain(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "process order type FUL" and not inner:
                inner["started"] = True
                try:
                    inner["result"] = second.FUL("pain.001.001.03", data)
                except ValueError as error:
                    inner["error"] = error

    with _logging_to(UploadAgain()):
        thread, outcome = _in_thread(lambda: first.FUL("pain.001.001.03", data))
        join(thread)
    [order_id] = _accepted(ebics_bank, data)
    assert outcome == {"result": order_id}
    assert str(inner.get("error")) == "document already uploaded"
    assert len(ebics_bank.requests) == 2
