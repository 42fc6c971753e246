"""The program's own Python code that runs inside a library call that
changes a shared object, or around a fork (a log handler, a finalizer, an
at-fork hook), may change, read and fork: nothing waits for good, every
change lands, parent and child end."""
import itertools
import logging

import pytest

from conftest import run_in_session

pytest.importorskip("kontocheck")  # the routing check and its record need it

WHERE = ["handler", "child-of-handler", "finalizer-scl", "finalizer-arg", "at-fork-first", "at-fork-last"]
WHAT = ["change", "change-other", "read", "fork"]
# Start-up, the work and a child or two: seconds; a hang is forever.
ROW_SECONDS = 120


@pytest.mark.parametrize("where, what", list(itertools.product(WHERE, WHAT)))
def test_program_code_uses_the_library(where, what):
    code, out, err = run_in_session("program_code_support.py", where, what, seconds=ROW_SECONDS)
    assert (code, out.split()) == (0, ["ok"]), err[-3000:]


@pytest.fixture
def probe(testing_dir):
    import _kestrum_testing
    return _kestrum_testing


@pytest.fixture
def records():
    """The kestrum records a handler sees, each with what it could do there:
    change a payment document."""
    from kestrum import sepa
    doc = sepa.SEPACreditTransfer(sepa.Account("AT611904300234573201", "Muster GmbH"))
    payee = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Max Mustermann")
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            doc.add_transaction(payee, 1.0, "line %d" % len(seen))
            seen.append(record.getMessage())
    logger = logging.getLogger("kestrum")
    handler = Handler()
    logger.addHandler(handler)
    yield seen
    logger.removeHandler(handler)
    assert sum(len(block) for block in doc) == len(seen)


@pytest.mark.parametrize("changing", [True, False], ids=["change", "read"])
def test_records_written_under_the_lock_reach_handlers_after_it(probe, records, changing):
    probe.log_under_lock(changing, ["one", "two"])
    assert records == ["one", "two"]
    with pytest.raises(ValueError, match="^failed$"):
        probe.log_under_lock(changing, ["three"], "failed")
    assert records[2:] == ["three"]


def test_a_handler_that_raises_gives_way_to_the_calls_own_error(probe, records):
    class Raising(logging.Handler):
        def emit(self, record):
            raise KeyboardInterrupt
    raising = Raising()
    logging.getLogger("kestrum").addHandler(raising)
    try:
        with pytest.raises(ValueError, match="^failed$"):
            probe.log_under_lock(True, ["one", "two"], "failed")
        with pytest.raises(KeyboardInterrupt):
            probe.log_under_lock(True, ["three"])
    finally:
        logging.getLogger("kestrum").removeHandler(raising)
    assert records == ["one", "two", "three"]


def test_no_python_code_runs_under_the_lock(probe):
    called = []
    with pytest.raises(RuntimeError, match="^internal error$"):
        probe.call_under_lock(lambda: called.append(1))
    assert called == []
