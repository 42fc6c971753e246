"""One EbicsClient used from several threads, against the local test bank: a
client runs one transaction at a time, so that a receipt sent from another
thread waits for a download in transfer and confirms it whole, never
half-way; the wait lets other Python threads run; a transaction started on
the thread that already runs one (from a log handler) goes on; two clients
still work in parallel, and the duplicate guard holds between them."""
import logging
import os
import threading
import time

import pytest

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

    handler = ConfirmOnStart()
    logger = logging.getLogger("kestrum.ebics")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.INFO)
    try:
        thread, outcome = _in_thread(client.HAA)
        join(thread)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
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
    # upload starts while the first one's exchange is under way.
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
