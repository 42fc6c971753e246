"""The script of one sweep process (run in a fresh interpreter by
test_exit_sweep.py).

A profile hook watches every Python call a swept thread makes while it is
inside one library call. Python code that starts with the library's frames
on the native stack, called from somewhere other than the Python code before
it, is a place where the library runs Python code: a stop. A stop is known
by the innermost library frame's return address and the code that starts.

First every row's call runs twice on the main thread (a generated call
once), so that the hook collects its stops. Then one daemon thread per stop
makes its row's objects anew, calls the row's entry and, at its stop, gives
the GIL up in a loop until the interpreter ends the thread there, as it
ends every daemon thread that asks for the GIL back while it finalizes.
Once every thread is at its stop or through its call, the script exits
with status 3, and _kestrum_sweep checks, after the interpreter's end, that
each thread it ended at a stop parked there: at the park point of the step
that runs the Python code, not at the last guard of the call (where it
arrives only after unwinding the frames between without a thread state),
naming the row and the stop of each that did not. A stop whose thread never got
there (it waits for a lock another stop holds: the bank-data package's
turn, the shared objects' lock) is reported, and swept again in a process
of its own.

The process writes a line of progress for each row it collected the stops
of and each swept thread that got to its end, so that the test tells a hung
process from a slow one by the time since the last line.

Python's cyclic collector is off: it may run any object's finalizer inside
any allocation, which would make stops of unrelated garbage."""
import gc
import importlib
import json
import logging
import os
import queue
import sys
import threading
import time

# Seconds without news from any swept thread after which the ones left are
# taken to wait for a lock a stop holds.
QUIET = 15.0

_local = threading.local()


def progress(text):
    os.write(1, ("progress: %s\n" % text).encode())


class Watch:
    """What the hook does on one thread during one call: collect the stops
    (target None) or stop at `target`."""

    def __init__(self, probe, target=None, reached=None):
        self.probe = probe
        self.target = target
        self.reached = reached
        self.stops = []
        self.seen = set()
        self.paths = []  # library frames at each Python call still running

    def call(self, frame):
        path = self.probe.library_path(64)
        caller = self.paths[-1] if self.paths else None
        self.paths.append(path)
        if path is None or path == caller:
            return  # pure Python, or called by the Python code before it
        stop = [path[0], callee(frame)]
        if self.target is None:
            if tuple(stop) not in self.seen:
                self.seen.add(tuple(stop))
                self.stops.append(stop)
        elif stop == self.target:
            self.reached()
            while True:  # the interpreter ends this thread here as it finalizes
                time.sleep(0.005)

    def returned(self):
        if self.paths:
            self.paths.pop()


def callee(frame):
    """The code that starts, as the stop names it. The bank-data package's
    functions all start from one place of the library, in the package's
    turn, which a thread stopped there holds through the exit (waited for,
    bounded): one stop for all of them."""
    module = frame.f_globals.get("__name__", "?")
    if module.split(".")[0] == "kontocheck":
        return module
    return "%s:%s" % (module, frame.f_code.co_qualname)


def hook(frame, event, arg):
    watch = getattr(_local, "watch", None)
    if watch is None:
        return
    if event == "call":
        watch.call(frame)
    elif event == "return":
        watch.returned()


def run(make, watch):
    """Makes the row's call and runs it under `watch`; its outcome. A
    generated row may find nothing to call in what it made (no argument to
    name): no call, no stops."""
    from sweep.callers import calling
    call = make()
    if call is None:
        return "no call"
    fn, args, kwargs = call
    _local.watch = watch
    calling.on = True
    try:
        fn(*args, **kwargs)
        return "returned"
    except BaseException as error:  # noqa: B036 - a row's error is an outcome
        return type(error).__name__
    finally:
        calling.on = False
        _local.watch = None


def main(setup):
    gc.disable()
    if not setup["bank_data"]:
        sys.modules["kontocheck"] = None
    sys.path.insert(0, setup["testing_dir"])
    import _kestrum_sweep as probe
    import certifi
    from sweep import rows as table
    from sweep import surface
    from sweep.callers import RaisingHandler, Sink

    bundle = setup["ca_bundle"]
    certifi.where = lambda: bundle  # the local bank's CA, before kestrum.ebics is imported
    for name in surface.MODULES:
        importlib.import_module(name)
    import kestrum
    if probe.watch(os.path.dirname(kestrum.__file__) + os.sep) == 0:
        sys.exit("no code of the library found")
    logger = logging.getLogger("kestrum")
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(RaisingHandler() if setup["context"] == "raising" else Sink())
    context = table.Context(setup)
    rows = table.rows(setup["group"], context)

    sys.setprofile(hook)
    threading.setprofile(hook)
    if setup["targets"] is None:
        targets = []
        owner = {}
        for row_id, make in rows.items():
            for _ in range(make.passes):
                watch = Watch(probe)
                run(make, watch)
                for stop in watch.stops:
                    if tuple(stop) not in owner:
                        owner[tuple(stop)] = row_id
                        targets.append([row_id, stop])
            progress("collected " + row_id)
    else:
        targets = setup["targets"]
    sys.setprofile(None)

    news = queue.SimpleQueue()
    forever = threading.Event()
    places = {}  # native thread id -> where its thread was stopped

    def swept(index, row_id, stop):
        places[threading.get_native_id()] = "%s, stopped in %s called from %s" % (row_id, stop[1], stop[0])

        def reached():
            news.put((index, "stopped"))
        try:
            outcome = run(rows[row_id], Watch(probe, stop, reached))
        except BaseException as error:  # noqa: B036 - making the row's objects failed
            outcome = "set-up " + type(error).__name__
        news.put((index, "through: " + outcome))
        forever.wait()

    for index, (row_id, stop) in enumerate(targets):
        threading.Thread(target=swept, args=(index, row_id, stop), daemon=True).start()
    ends = {}
    while len(ends) < len(targets):
        try:
            index, end = news.get(timeout=QUIET)
        except queue.Empty:
            break
        ends[index] = end
        progress("%s %s" % (targets[index][0], end))
    report = {"targets": [[row_id, stop, ends.get(index, "waiting")] for index, (row_id, stop) in enumerate(targets)]}
    os.write(1, (json.dumps(report) + "\n").encode())
    probe.expect_parked(sum(1 for end in ends.values() if end == "stopped"), places)
    sys.exit(3)


if __name__ == "__main__":
    main(json.loads(sys.argv[1]))
