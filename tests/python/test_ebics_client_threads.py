"""One EbicsClient used from several threads, against the local test bank: a
client runs one transaction at a time, so that a receipt sent from another
thread waits for a download in transfer and confirms it whole, never
half-way; the wait lets other Python threads run; a transaction started on
the thread that already runs one (from a log handler) goes on; two clients
still work in parallel, and the duplicate guard holds between them: an
upload of the same data waits for the one in progress and goes out only
when that one is known not to be at the bank; a thread inside a
transaction or inside one of the library's log records never waits for it,
no wait outlasts the waiting client's time-out (a log handler's lock held
around an application's record), and a child of fork() refuses what its
parent was uploading."""
import _thread
import contextlib
import json
import logging
import os
import re
import signal
import threading
import time
import urllib.error

import pytest

import kestrum.ebics as ebics
from ebics_bank import Fault
from ebics_client_support import ready_client
from thread_support import JOIN_SECONDS, join

SEGMENT_DELAY = 1.0
# Longer than an upload refused at once takes (milliseconds) or one whose
# client has a time-out of 1 s, also on a loaded machine; shorter than a wait
# for another upload's claim lasts by default (the client's time-out, 30 s).
SHORT_WAIT = 10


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
def _logging_to(handler, level=logging.INFO):
    """Attaches handler to the client's logger, at `level`, for the block."""
    logger = logging.getLogger("kestrum.ebics")
    logger.addHandler(handler)
    previous = logger.level
    logger.setLevel(level)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(previous)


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


@pytest.mark.parametrize("own_lists", [False, True], ids=["shared list", "a list per client"])
def test_two_clients_uploading_the_same_data_at_once_send_it_once(ebics_bank, own_lists):
    # Two clients of one process, the same bank and partner: the second
    # upload starts while the first one's exchange is under way (it waits
    # for that upload and is refused once it has completed, also when each
    # client keeps its recent uploads in a list of its own).
    first = ready_client(ebics_bank)[0]
    second = ready_client(ebics_bank)[0]
    if own_lists:
        first._recent_uploads, second._recent_uploads = [], []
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
        (first if own_lists else second).FUL("pain.001.001.03", data)


UPLOAD_DELAY = 2 * SEGMENT_DELAY
UNKNOWN = ("an upload of the same data on another thread ended without an answer from the bank: the bank may hold "
           "it (order id {}); find out with HAC() or PTK() before sending it again")
IN_PROGRESS = "an upload of the same data is in progress on another thread"
IN_PARENT = ("an upload of the same data was in progress in the parent process at fork() (order id {}): this process "
             "cannot learn how it ends; find out with HAC() or PTK() before sending it again")


def _late(phase="Transfer", **fault):
    """A fault of the first upload's answer, which comes late enough for the
    second upload to wait for it."""
    return {"phase": phase, "delay": UPLOAD_DELAY, **fault}


def _uploading_slowly(ebics_bank, data, faults, timeout=None):
    """Starts the upload of data by a first client on a thread, the bank
    answering it with `faults`, and waits until the request of the first
    fault has reached the bank. Returns (thread, outcome)."""
    first = ready_client(ebics_bank)[0]
    if timeout is not None:
        first.timeout = timeout
    for fault in faults:
        ebics_bank.inject(Fault(order_type="FUL", **fault))
    seen = len(ebics_bank.requests)
    thread, outcome = _in_thread(lambda: first.FUL("pain.001.001.03", data))
    phase, segment = faults[0]["phase"], faults[0].get("segment")
    _wait_until(lambda: any(r.phase == phase and segment in (None, r.segment) for r in ebics_bank.requests[seen:]))
    return thread, outcome


def _accepted(ebics_bank, data):
    return [u.order_id for u in ebics_bank.uploads_of("FUL") if u.accepted and u.order_data == data]


def _unknown_outcome(error):
    """The first upload's order id named by an unknown-outcome refusal."""
    assert isinstance(error, ValueError)
    found = re.fullmatch(re.escape(UNKNOWN).replace(re.escape("{}"), "(A[0-9]{3})"), str(error))
    assert found, str(error)
    return found.group(1)


THREE_SEGMENTS = 2 * 786432 + 1000  # bytes of random data that pack into three segments

# How the first of two uploads of the same data ends, and what the second
# one, waiting for it meanwhile, then gets: "refused" (the first completed:
# "document already uploaded"), "sent" (the first is known not to be at the
# bank: it failed before its last segment went out, or the bank refused that
# segment in a signed answer to its first send) or "unknown" (the bank may
# hold the first one: sending it again may pay twice).
# (faults, size of the data, client time-out, the first's error, the second's outcome, uploads the bank holds)
WAITER_CASES = {
    "completed": ([_late()], 64, None, None, "refused", 1),
    "initialisation HTTP 500": ([_late("Initialisation", http_status=500)], 64, None, urllib.error.HTTPError,
                                "sent", 1),
    "earlier segment without answer": ([_late(segment=1, lose_answer=True)], THREE_SEGMENTS, None, OSError,
                                       "sent", 1),
    "last segment refused": ([_late(body_code="090004")], 64, None, ebics.EbicsFunctionalError, "sent", 1),
    "HTTP 504 after processing": ([_late(lose_answer=True, http_status=504)], 64, None, urllib.error.HTTPError,
                                  "unknown", 1),
    # what the bank did is not known to the client: it refuses to guess
    "HTTP 500 before processing": ([_late(http_status=500)], 64, None, urllib.error.HTTPError, "unknown", 0),
    "closed after processing": ([_late(lose_answer=True)], 64, None, OSError, "unknown", 1),
    "time-out twice": ([_late(delay=2.5, times=2)], 64, 1, TimeoutError, "unknown", 1),
    "time-out, refused resend": ([_late(delay=2.5), {"phase": "Transfer", "body_code": "091101"}], 64, 1,
                                 ebics.EbicsFunctionalError, "unknown", 1),
    "signature does not hold": ([_late(auth_signature="wrong")], 64, None, ebics.EbicsVerificationError,
                                "unknown", 1),
    "last of three segments without answer": ([_late(segment=3, lose_answer=True)], THREE_SEGMENTS, None, OSError,
                                              "unknown", 1),
}


@pytest.mark.parametrize("faults, size, timeout, first_error, second, held", WAITER_CASES.values(),
                         ids=WAITER_CASES.keys())
def test_an_upload_of_the_same_data_waits_for_the_one_in_progress(ebics_bank, faults, size, timeout, first_error,
                                                                 second, held):
    data = os.urandom(size)
    client = ready_client(ebics_bank)[0]
    first, first_outcome = _uploading_slowly(ebics_bank, data, faults, timeout)
    thread, outcome = _in_thread(lambda: client.FUL("pain.001.001.03", data))
    thread.join(SEGMENT_DELAY / 2)
    assert thread.is_alive() and first.is_alive(), "the second upload did not wait for the first"
    join(first)
    join(thread)

    accepted = _accepted(ebics_bank, data)
    assert len(accepted) == held
    if first_error is None:
        assert first_outcome == {"result": accepted[0]}
    else:
        assert isinstance(first_outcome["error"], first_error)
    if second == "refused":
        assert isinstance(outcome["error"], ValueError) and str(outcome["error"]) == "document already uploaded"
    elif second == "sent":
        assert outcome == {"result": accepted[0]}
        with pytest.raises(ValueError, match="^document already uploaded$"):
            client.FUL("pain.001.001.03", data)
    else:
        order_id = _unknown_outcome(outcome["error"])
        assert not held or order_id == accepted[0]


def test_every_waiter_learns_of_an_unknown_outcome_and_the_first_caller_may_repeat(ebics_bank):
    data = os.urandom(64)
    clients = [ready_client(ebics_bank)[0] for _ in range(3)]
    first, first_outcome = _uploading_slowly(ebics_bank, data, [_late(lose_answer=True, http_status=504)])
    waiters = [_in_thread(lambda c=c: c.FUL("pain.001.001.03", data)) for c in clients]
    join(first)
    for thread, _ in waiters:
        join(thread)
    [order_id] = _accepted(ebics_bank, data)
    assert isinstance(first_outcome["error"], urllib.error.HTTPError)
    assert [_unknown_outcome(outcome["error"]) for _, outcome in waiters] == [order_id] * 3
    # A failed upload may be repeated by its caller (who has checked what
    # the bank took), from any thread: the guard holds no grudge.
    assert clients[0].FUL("pain.001.001.03", data) != order_id
    assert len(_accepted(ebics_bank, data)) == 2


@contextlib.contextmanager
def _python_sigint_handler():
    """Python's own SIGINT handler for the block: a process started in the
    background (nohup ... &) inherits SIGINT as ignored, and then Ctrl-C as
    interrupt_main() simulates it does nothing."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def test_ctrl_c_ends_the_wait_for_the_same_data(ebics_bank):
    data = os.urandom(64)
    second = ready_client(ebics_bank)[0]
    first, first_outcome = _uploading_slowly(ebics_bank, data, [_late(delay=4 * SEGMENT_DELAY)])
    interrupt = threading.Timer(SEGMENT_DELAY / 2, _thread.interrupt_main)
    with _python_sigint_handler():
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
        # The request's DEBUG record comes while the upload holds its claim.
        def emit(self, record):
            if record.getMessage().startswith("XML request") and not inner:
                inner["started"] = True
                try:
                    inner["result"] = second.FUL("pain.001.001.03", data)
                except ValueError as error:
                    inner["error"] = error

    with _logging_to(UploadAgain(), logging.DEBUG):
        thread, outcome = _in_thread(lambda: first.FUL("pain.001.001.03", data))
        join(thread)
    [order_id] = _accepted(ebics_bank, data)
    assert outcome == {"result": order_id}
    assert str(inner.get("error")) == "document already uploaded"
    assert len(ebics_bank.requests) == 2


def test_a_thread_inside_a_transaction_never_waits_for_an_upload(ebics_bank):
    # Thread X runs HAA on client one, and its log handler uploads the data
    # on client two; meanwhile thread Y uploads the same data on client one:
    # Y holds the claim on the data and waits for client one's turn, which X
    # holds. Were X's handler to wait for Y's claim, neither would ever end.
    one, two = ready_client(ebics_bank)[0], ready_client(ebics_bank)[0]
    data = os.urandom(64)
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    y_claimed, inner, y = threading.Event(), {}, {}

    class RecentUploads(list):
        # Looked up by an upload once it has claimed its data: on client one
        # only by Y's.
        def __contains__(self, digest):
            y_claimed.set()
            return list.__contains__(self, digest)

    one._recent_uploads = RecentUploads()

    class UploadFromHandler(logging.Handler):
        def createLock(self):  # Y logs while X is in emit()
            # A lock X and Y hold at once: None, taken for no lock up to
            # 3.12, is entered as a context manager from 3.13 on.
            self.lock = threading.Semaphore(2)

        def emit(self, record):
            if record.getMessage() != "process order type HAA" or inner:
                return
            inner["started"] = True
            y["thread"], y["outcome"] = _in_thread(lambda: one.FUL("pain.001.001.03", data))
            y_claimed.wait(JOIN_SECONDS)  # Y claims the data, then waits for the turn
            started = time.monotonic()
            try:
                two.FUL("pain.001.001.03", data)
            except ValueError as error:
                inner["error"], inner["seconds"] = error, time.monotonic() - started

    with _logging_to(UploadFromHandler()):
        x, x_outcome = _in_thread(one.HAA)
        join(x)
        join(y["thread"])
    assert str(inner["error"]) == IN_PROGRESS
    assert inner["seconds"] < SHORT_WAIT
    assert x_outcome == {"result": b"<HAAResponseOrderData/>"}
    [order_id] = _accepted(ebics_bank, data)
    assert y["outcome"] == {"result": order_id}


def test_a_child_of_fork_refuses_what_its_parent_is_uploading(ebics_bank):
    client = ready_client(ebics_bank)[0]
    completed, in_progress = os.urandom(64), os.urandom(64)
    client.FUL("pain.001.001.03", completed)
    first, first_outcome = _uploading_slowly(ebics_bank, in_progress, [_late()])
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: reports what each upload gave, sends nothing else
        try:
            answers = []
            for data in (in_progress, completed):
                try:
                    answers.append(client.FUL("pain.001.001.03", data))
                except ValueError as error:
                    answers.append(str(error))
            os.write(write, json.dumps(answers).encode())
        finally:
            os._exit(0)
    os.close(write)
    deadline = time.monotonic() + 30
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the child hung")
        time.sleep(0.01)
    with os.fdopen(read) as child:
        answers = json.load(child)
    join(first)

    [order_id] = _accepted(ebics_bank, in_progress)
    assert first_outcome == {"result": order_id}
    assert answers == [IN_PARENT.format(order_id), "document already uploaded"]


class _UploadOnRecord(logging.Handler):
    """A handler (with its lock, as every handler has) that uploads `data`
    on `client` from the first record `trigger` accepts, and keeps what
    that upload gave and how long it took."""

    def __init__(self, trigger, client, data):
        super().__init__()
        self.trigger, self.client, self.data, self.inner = trigger, client, data, {}

    def emit(self, record):
        if self.inner or not self.trigger(record):
            return
        self.inner["started"] = time.monotonic()
        try:
            self.inner["result"] = self.client.FUL("pain.001.001.03", self.data)
        except ValueError as error:
            self.inner["error"] = error
        self.inner["seconds"] = time.monotonic() - self.inner["started"]


# Thread Y uploads D and holds its claim, logging every record through one
# handler; another thread's record reaches that handler, which uploads on
# another client. Were the handler's upload to wait for Y's, inside emit()
# and so holding the handler's lock, Y could never log its next record.
# The handler uploads D from the INFO record of thread X's upload, which
# comes before X claims anything. (what X uploads, what the handler's upload gets)
RECORD_CASES = {
    # while Y holds D's claim
    "other data": ("E", IN_PROGRESS),
    # the very upload that the handler repeats: the outer one goes out
    "the same data": ("D", "document already uploaded"),
}


@pytest.mark.parametrize("x_uploads, refusal", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_a_thread_inside_a_library_record_never_waits_for_an_upload(ebics_bank, x_uploads, refusal):
    d, e = os.urandom(64), os.urandom(64)
    outer_data = d if x_uploads == "D" else e
    x_client, handler_client = ready_client(ebics_bank)[0], ready_client(ebics_bank)[0]
    y = None
    # X's INFO record: Y's came before the handler was armed
    handler = _UploadOnRecord(lambda record: record.getMessage() == "process order type FUL" and handler.armed,
                              handler_client, d)
    handler.armed = False
    with _logging_to(handler, logging.DEBUG):
        if x_uploads != "D":
            y, y_outcome = _uploading_slowly(ebics_bank, d, [_late()])
        handler.armed = True
        x, x_outcome = _in_thread(lambda: x_client.FUL("pain.001.001.03", outer_data))
        join(x)
        if y is not None:
            join(y)
    assert str(handler.inner["error"]) == refusal
    assert handler.inner["seconds"] < SHORT_WAIT
    assert x_outcome == {"result": _accepted(ebics_bank, outer_data)[0]}
    assert len(_accepted(ebics_bank, d)) == 1
    if y is not None:
        assert y_outcome == {"result": _accepted(ebics_bank, d)[0]}


def test_no_wait_for_an_upload_outlasts_the_waiting_clients_time_out(ebics_bank):
    # Thread W, outside any library call, logs a WARNING of its own; the
    # handler uploads D while Y holds D's claim and logs through the same
    # handler. W's upload waits at most its client's time-out, then is
    # refused; Y then logs and completes.
    d = os.urandom(64)
    waiting = ready_client(ebics_bank)[0]
    waiting.timeout = 1
    handler = _UploadOnRecord(lambda record: record.name == "application", waiting, d)
    with _logging_to(handler, logging.DEBUG):
        logging.getLogger("application").addHandler(handler)
        try:
            y, y_outcome = _uploading_slowly(ebics_bank, d, [_late(delay=3 * SEGMENT_DELAY)])
            w, _ = _in_thread(lambda: logging.getLogger("application").warning("month closed"))
            join(w)
            join(y)
        finally:
            logging.getLogger("application").removeHandler(handler)
    assert str(handler.inner["error"]) == IN_PROGRESS
    assert 1 <= handler.inner["seconds"] < SHORT_WAIT
    assert y_outcome == {"result": _accepted(ebics_bank, d)[0]}
