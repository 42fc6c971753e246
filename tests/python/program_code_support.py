"""The program of test_program_code.py's rows, run in a process of its own so
that a hang cannot hold up the test run: Python code of the program's runs
inside a library call that changes a payment document, or around a fork
(WHERE), and does something with the library there (WHAT). It prints "ok"
once every change has landed and every child has ended well, and raises
otherwise.

    PYTHONPATH=build/dev-NAME:tests/python .venv/bin/python tests/python/program_code_support.py WHERE WHAT

WHERE:
  handler          a log handler, for the record add_transaction writes for a
                   payee without BIC
  child-of-handler a child that such a handler forks does it
  finalizer-scl    a finalizer run by a collection inside the bank-data
                   package's routing check of add_transaction
  finalizer-arg    the finalizer of the flag the scl_check setter lets go of
  at-fork-first    an os.register_at_fork hook registered before the library
                   is imported (before, in the parent after, in the child)
  at-fork-last     the same hook registered after the import
WHAT: change (a line added to the document in work), change-other (to
another document), read (the document rendered), fork (a child that adds a
line and renders, then ends).
"""
import gc
import os
import signal
import sys
import time

WHERE, WHAT = sys.argv[1], sys.argv[2]
CHILD_SECONDS = 60  # a child's work takes well under a second; a hang is forever

acted = []  # where each action ran
hook_phases = []
busy = False  # an action's own library calls and forks do not act again


def at_fork(phase):
    def hook():
        if not busy:
            hook_phases.append(phase)
            act(phase)
    return hook


def register_hooks():
    os.register_at_fork(before=at_fork("before"), after_in_parent=at_fork("after_in_parent"),
                        after_in_child=at_fork("after_in_child"))


if WHERE == "at-fork-first":
    register_hooks()

import logging  # noqa: E402

import kontocheck  # noqa: E402

from kestrum import sepa  # noqa: E402

if WHERE == "at-fork-last":
    register_hooks()

ORDERING = "DE02120300000000202051"  # German: the routing check is on
doc = sepa.SEPACreditTransfer(sepa.Account(ORDERING, "Muster GmbH"))
other = sepa.SEPACreditTransfer(sepa.Account(ORDERING, "Other GmbH"))
payee = sepa.Account(("DE89370400440532013000", "COBADEFFXXX"), "Max Mustermann")
payee_without_bic = sepa.Account("AT611904300234573201", "Erika Musterfrau")
assert doc.scl_check
doc.add_transaction(payee, 1.0, "first line")  # something to render


def lines(document):
    return sum(len(block) for block in document)


def wait_for(pid):
    """The child's exit code; it is killed when it hangs."""
    until = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError("child hung")


def in_child(run):
    """Runs `run` in a forked child, which ends with 0 when it held."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            run()
            code = 0
        finally:
            os._exit(code)
    assert wait_for(pid) == 0, "child failed"


def child_work():
    before = lines(doc)
    doc.add_transaction(payee, 3.0, "from a child %d" % os.getpid())
    assert lines(doc) == before + 1
    assert doc.render().startswith(b"<?xml")


def do_what(place):
    if WHAT == "change":
        doc.add_transaction(payee, 2.0, "from %s %d" % (place, len(acted)))
    elif WHAT == "change-other":
        other.add_transaction(payee, 2.0, "from %s %d" % (place, len(acted)))
    elif WHAT == "read":
        assert doc.render().startswith(b"<?xml")
    elif WHAT == "fork":
        in_child(child_work)
    else:
        raise SystemExit("unknown WHAT %r" % WHAT)


def act(place):
    global busy
    if busy:
        return
    busy = True
    try:
        if WHERE == "child-of-handler":
            in_child(lambda: do_what(place))
        else:
            do_what(place)
        acted.append(place)
    finally:
        busy = False


class Garbage:
    """Cyclic garbage whose finalizer acts."""

    def __init__(self, place):
        self.place, self.me = place, self

    def __del__(self):
        act(self.place)


class Flag:
    def __bool__(self):
        return True

    def __del__(self):
        act("scl_check's flag")


def trigger():
    """The library call (or fork) inside which, or around which, the
    program's code acts; its own change is made as well."""
    if WHERE in ("handler", "child-of-handler"):
        class Handler(logging.Handler):
            def emit(self, record):
                if "SCL" in record.getMessage():
                    act("handler")
        logging.getLogger("kestrum.sepa").addHandler(Handler())
        doc.add_transaction(payee_without_bic, 5.0, "without BIC")
    elif WHERE == "finalizer-scl":
        routing = kontocheck.scl_get_routing

        def collecting_routing(*args):
            Garbage("routing check")
            gc.collect()
            return routing(*args)
        kontocheck.scl_get_routing = collecting_routing
        doc.add_transaction(payee, 5.0, "checked")
        kontocheck.scl_get_routing = routing
    elif WHERE == "finalizer-arg":
        doc.scl_check = Flag()
    elif WHERE.startswith("at-fork"):
        in_child(lambda: (child_work(), hook_phases == ["before", "after_in_child"] or sys.exit(2)))
        assert hook_phases == ["before", "after_in_parent"], hook_phases
    else:
        raise SystemExit("unknown WHERE %r" % WHERE)


def main():
    before, before_other = lines(doc), lines(other)
    trigger()
    expected = 1 if WHERE in ("handler", "child-of-handler", "finalizer-scl") else 0
    parent_actions = len(acted)
    assert parent_actions == (2 if WHERE.startswith("at-fork") else 1), acted
    if WHAT == "change" and WHERE != "child-of-handler":
        expected += parent_actions
    assert lines(doc) == before + expected, (lines(doc), before, expected)
    assert lines(other) == before_other + (parent_actions if WHAT == "change-other" and WHERE != "child-of-handler" else 0)
    print("ok", flush=True)


if __name__ == "__main__":
    main()
