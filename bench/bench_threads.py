#!/usr/bin/env python3
"""Throughput of short library steps from several Python threads at once:
items per second and CPUs used (process CPU time over wall time) with 1, 4
and 8 threads, each thread calling one step after another:

  camt-2k    CAMTDocument(bytes) of a 2 kB camt.053 (the test sample), its
             entries iterated
  camt-20k   the same with the sample's entry copied to some 20 kB
  camt-keep  camt-2k, each document's entries kept in a list that lives on:
             a thread whose own objects a collection falls behind by
  render     SEPACreditTransfer.render() of a document of 100 transactions
             (each thread renders a document of its own)
  mt940-2k   parse_mt940(bytes) of a 2 kB statement (the test sample's
             bookings copied), its bookings iterated
  lxml-2k    the camt-2k document read by lxml, which gives the GIL up
             while it parses: the yardstick without the library
  del-cycle  an object in a reference cycle whose finalizer does mt940-2k:
             the library's work inside a collection (the collector's
             threshold --threshold)
  del-free   the same object without the cycle, freed at once: the control
  camt-task  the camt-2k step on a thread started for it, which ends with it
             (each of --threads starts one after another); with --calls N,
             N such steps on each thread
  camt-task-keep
             camt-task whose thread keeps what each step read until it ends,
             as a handler that parses, then answers (--calls: 3)
             (the camt-task works also give the share of steps that took
             4 ms or longer, for each build in turn)
  camt-http  the camt-2k step as the work of a request to http.server's
             ThreadingHTTPServer, a thread for each (each of --threads
             posts one after another, to a server of its own)

With --churn another thread makes reference cycles whose finalizers give
the GIL up all along: its collections run most of the time. Their
finalizers call time.sleep(0) (--churn sleep), which sleeps for the
system's timer slack (some 50-80 us on Linux), os.sched_yield() (--churn
yield), which gives the GIL up for about a microsecond, or sleep 0.1 ms or
1 ms (--churn 0.1ms, 1ms). With --keep a pure-Python thread beside them
appends small lists to a list that lives on: its objects count towards
every collection's "behind" without being garbage. --threshold sets the
collector's threshold for the whole run (the del- works default to 50).

  fork-in    the camt-2k step in a child forked while another thread's
             collection runs (as with --churn sleep) and falls behind: the
             host never collects again there, and that collection never
             ends
  fork-out   the same in a child forked between collections: its control

--waits off takes the library's entry out of gc.callbacks in each run,
which turns its waits for other threads' collections off: a build with
--waits on off is measured both ways, side by side.

Each figure is a fresh interpreter whose threads run for --seconds after one
warm-up step each. Builds are compared by naming them with --build (each
one's folder is the child's PYTHONPATH); rounds alternate the builds run by
run, each round beginning with the next build, and the figures are medians
over --rounds, the ratio the median of the ratios of runs side by side (in
brackets: the middle half of those ratios). Pin it, as the processors of a
small machine:

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_threads.py
    taskset -c 6,7 .venv/bin/python bench/bench_threads.py --build build/dev-NEW build/dev-OLD --rounds 7
    ... --work camt-2k render --threads 4 8 --seconds 1
    ... --work del-cycle del-free --threads 1
    ... --work mt940-2k lxml-2k --threads 1 4 --churn yield
    ... --work camt-2k --threads 1 --churn 0.1ms --keep --threshold 700 --waits on off
    ... --work camt-task-keep --calls 5 --threads 1 --churn 0.1ms --keep --threshold 700 --waits on off
    ... --work fork-in fork-out --threads 1 --waits on off
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, '..', 'tests', 'data')
CAMT = os.path.join(DATA, 'sepa', 'camt', 'camt053.001.02.xml')
STA = os.path.join(DATA, 'swift', 'envelope_crlf.sta')
WORKS = ('camt-2k', 'camt-20k', 'camt-keep', 'render', 'mt940-2k', 'lxml-2k', 'del-cycle', 'del-free', 'camt-task',
         'camt-task-keep', 'camt-http', 'fork-in', 'fork-out')
NTRY = '{urn:iso:std:iso:20022:tech:xsd:camt.053.001.02}Ntry'


def contents(path):
    with open(path, 'rb') as f:
        return f.read()


def camt(size):
    """The sample with its entry copied until the document has `size` bytes."""
    one = contents(CAMT)
    head, start, rest = one.partition(b'<Ntry>')
    entry, end, tail = rest.partition(b'</Ntry>')
    entry = start + entry + end
    copies = max(1, round((size - len(head) - len(tail)) / len(entry)))
    return head + entry * copies + tail


def mt940(size):
    """The sample's statement without its envelope, its bookings copied until
    it has some `size` bytes."""
    lines = contents(STA).split(b'\r\n')
    body = lines[1:lines.index(b'-}')]
    first = next(i for i, line in enumerate(body) if line.startswith(b':61:'))
    last = next(i for i, line in enumerate(body) if line.startswith(b':62F:'))
    head, bookings, tail = body[:first], body[first:last], body[last:]
    text = b''
    copies = 1
    while len(text) < size:
        text = b'\r\n'.join(head + bookings * copies + tail + [b'-']) + b'\r\n'
        copies += 1
    return text


# The objects of the del- works made but not finalized yet, at most: more
# threads make them than the one collecting can finalize, and each left
# over at the end is finalized before the run ends.
BACKLOG = 2_000

# The steps of the camt-task works timed, and those of them that took SLOW
# seconds or longer (a wait of the library's bound, most of them).
TIMED = [0, 0]
SLOW = 0.004


def make_step(work, finalized=None, calls=None):
    """A function doing one item of `work`, for one thread; `finalized`
    counts the del- works' finalizers (shared by their threads), `calls` the
    steps of a task thread."""
    if work.startswith('del-'):
        parse = make_step('mt940-2k')

        class Finalized:
            def __del__(self):
                parse()
                finalized[1] += 1

        class Cycle(Finalized):
            def __init__(self):
                self.me = self
        made = Cycle if work == 'del-cycle' else Finalized

        def step():
            while finalized[0] - finalized[1] > BACKLOG:
                # collections start at allocations: one that waits makes none
                gc.collect(0)
                time.sleep(0.001)
            finalized[0] += 1
            made()
        return step
    if work.startswith('camt-task'):
        from kestrum.sepa import CAMTDocument
        data = camt(2_000)
        keep = work == 'camt-task-keep'
        calls = calls or (3 if keep else 1)

        def task():
            kept = []
            for _ in range(calls):
                began = time.perf_counter()
                if keep:
                    kept.append(list(CAMTDocument(data)))
                else:
                    for entry in CAMTDocument(data):
                        pass
                took = time.perf_counter() - began
                TIMED[0] += 1
                TIMED[1] += took >= SLOW

        def step():
            thread = threading.Thread(target=task)
            thread.start()
            thread.join()
        return step
    if work == 'camt-http':
        return served(make_step('camt-2k'), camt(2_000))
    if work == 'lxml-2k':
        from lxml import etree
        data = camt(2_000)

        def step():
            for entry in etree.fromstring(data).iter(NTRY):
                pass
        return step
    if work == 'camt-keep':
        from kestrum.sepa import CAMTDocument
        data = camt(2_000)
        kept = []

        def step():
            kept.append(list(CAMTDocument(data)))
        return step
    if work.startswith('camt') or work.startswith('fork'):
        from kestrum.sepa import CAMTDocument
        data = camt(20_000 if work == 'camt-20k' else 2_000)

        def step():
            for entry in CAMTDocument(data):
                pass
        return step
    if work == 'render':
        from kestrum.sepa import Account, Amount, SEPACreditTransfer
        doc = SEPACreditTransfer(Account('DE02120300000000202051', 'Muster GmbH'))
        payee = Account('DE89370400440532013000', 'Max Mustermann')
        for n in range(100):
            doc.add_transaction(payee, Amount('%d.%02d' % (10 + n, n)), 'Rechnung %d' % n, eref='E2E-%03d' % n)
        return doc.render
    from kestrum.swift import parse_mt940
    data = mt940(2_000)

    def step():
        for statement in parse_mt940(data):
            for booking in statement['transactions']:
                pass
    return step


def served(parse, data):
    """A step posting `data` to a server of its own that runs `parse` for
    each request, on a thread for each."""
    import http.client
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers['Content-Length']))
            parse()
            self.send_response(200)
            self.send_header('Content-Length', '0')
            self.end_headers()

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def step():
        connection = http.client.HTTPConnection(*server.server_address)
        connection.request('POST', '/', body=data)
        connection.getresponse().read()
        connection.close()
    return step


# What the finalizers of --churn call.
CHURN = {'sleep': lambda: time.sleep(0), 'yield': os.sched_yield,
         '0.1ms': lambda: time.sleep(0.0001), '1ms': lambda: time.sleep(0.001)}


def waits_off():
    """Takes the library's entry out of gc.callbacks (found by its name, as
    builds that did not publish it have it too)."""
    gc.callbacks[:] = [f for f in gc.callbacks if getattr(f, '__name__', None) != '_note_collecting_thread']


def churning(give_up, stop):
    """Makes reference cycles whose finalizers call give_up, until stop, on
    a thread of its own, which it returns."""
    class Churned:
        def __init__(self):
            self.me = self

        def __del__(self):
            give_up()

    def run():
        while not stop.is_set():
            Churned()
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def keeping(stop):
    """Appends small lists to a list that lives on, until stop."""
    kept = []

    def run():
        while not stop.is_set():
            kept.append([])
            if len(kept) % 1_000 == 0:
                time.sleep(0)  # a pure-Python thread's own switches
    threading.Thread(target=run, daemon=True).start()


def forked(step, seconds, in_collection):
    """The items per second of `step` in a child forked while another
    thread's collection runs and falls behind (in_collection), or between
    collections, and the child's CPUs used. That thread's finalizers sleep
    for the timer slack; this one keeps objects enough to put the youngest
    generation past its threshold as it forks."""
    stop = threading.Event()
    collecting = threading.Event()

    def note(phase, info):
        (collecting.set if phase == 'start' else collecting.clear)()
    gc.callbacks.append(note)
    churn = churning(CHURN['sleep'], stop)
    if not in_collection:
        stop.set()
        churn.join()
        gc.collect()
    while True:
        if in_collection:
            collecting.wait()
        kept = [[] for _ in range(2 * gc.get_threshold()[0] + 10)]
        if not in_collection or collecting.is_set() and gc.get_count()[0] > gc.get_threshold()[0]:
            break
        del kept
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        items = 0
        wall, cpu = time.perf_counter(), time.process_time()
        until = wall + seconds
        while time.perf_counter() < until:
            step()
            items += 1
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        os.write(write, json.dumps({'items': items, 'wall': wall, 'cpu': cpu}).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        out = f.read()
    os.waitpid(pid, 0)
    stop.set()
    return out


def child(work, threads, seconds, churn, threshold, keep, waits, calls):
    sys.modules['kontocheck'] = None  # the bank-data library's own work is not ours
    if threshold is None and work.startswith('del-'):
        threshold = 50
    if threshold is not None:
        gc.set_threshold(threshold)
    finalized = [0, 0]  # made, finalized
    steps = [make_step(work, finalized, calls) for _ in range(threads)]
    for step in steps:
        step()  # imports and first-use caches
    if waits == 'off':
        waits_off()
    gc.collect()
    if work.startswith('fork-'):
        print(forked(steps[0], seconds, work == 'fork-in'))
        return
    start = threading.Barrier(threads + 1)
    stop = threading.Event()
    counts = [0] * threads
    if churn:
        churning(CHURN[churn], stop)
    if keep:
        keeping(stop)

    def loop(k):
        step = steps[k]
        start.wait()
        while not stop.is_set():
            step()
            counts[k] += 1
    workers = [threading.Thread(target=loop, args=(k,)) for k in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    TIMED[:] = [0, 0]
    wall, cpu = time.perf_counter(), time.process_time()
    time.sleep(seconds)
    items = sum(counts)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    timed = list(TIMED)
    stop.set()
    for worker in workers:
        worker.join()
    print(json.dumps({'items': items, 'wall': wall, 'cpu': cpu, 'timed': timed}))


def measure(build, waits, work, threads, a):
    env = dict(os.environ)
    if build is not None:
        env['PYTHONPATH'] = os.path.abspath(build)
    out = subprocess.run([sys.executable, __file__, '--child', work, str(threads), '--seconds', str(a.seconds),
                          '--waits', waits]
                         + (['--threshold', str(a.threshold)] if a.threshold is not None else [])
                         + (['--churn', a.churn] if a.churn else []) + (['--keep'] if a.keep else [])
                         + (['--calls', str(a.calls)] if a.calls else []),
                         check=True, capture_output=True, text=True, env=env).stdout
    run = json.loads(out.strip().splitlines()[-1])
    timed, slow = run.get('timed', (0, 0))
    return run['items'] / run['wall'], run['cpu'] / run['wall'], slow / timed if timed else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', nargs='+', default=[None],
                    help='build folders to compare (default: the PYTHONPATH this runs with)')
    ap.add_argument('--work', nargs='+', choices=WORKS, default=list(WORKS))
    ap.add_argument('--threads', type=int, nargs='+', default=[1, 4, 8])
    ap.add_argument('--seconds', type=float, default=2.0, help='measured time of one run')
    ap.add_argument('--rounds', type=int, default=5, help='runs of each build, alternated')
    ap.add_argument('--churn', choices=sorted(CHURN), help='beside a thread whose collections run all along')
    ap.add_argument('--keep', action='store_true', help='beside a thread that keeps what it makes')
    ap.add_argument('--threshold', type=int, help="the collector's threshold (the del- works: 50)")
    ap.add_argument('--calls', type=int, help='steps of each thread of the camt-task works (1; camt-task-keep: 3)')
    ap.add_argument('--waits', nargs='+', choices=('on', 'off'), default=['on'],
                    help="with the library's waits for other threads' collections on, off or both")
    ap.add_argument('--child', nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        child(a.child[0], int(a.child[1]), a.seconds, a.churn, a.threshold, a.keep, a.waits[0], a.calls)
        return
    print('processors: %s' % ','.join(map(str, sorted(os.sched_getaffinity(0)))))
    if a.churn:
        print('beside a thread making cycles whose finalizers give the GIL up (%s)' % a.churn)
    if a.keep:
        print('beside a thread keeping what it makes')
    if a.threshold is not None:
        print('threshold %d' % a.threshold)
    if a.calls:
        print('%d steps on each task thread' % a.calls)
    runs_of = [(b, w) for b in a.build for w in a.waits]
    names = [(os.path.basename(os.path.normpath(b)).replace('dev-', '', 1) if b else 'PYTHONPATH')
             + ('' if len(a.waits) == 1 else '/waits-' + w) for b, w in runs_of]
    head = '%-9s %7s' % ('work', 'threads') + ''.join(' %14s %5s' % (name[:14], 'CPUs') for name in names)
    if len(names) > 1:
        head += ''.join(' %-17s' % ('/' + name)[:17] for name in names[1:])
    print('items per second and CPUs used, medians of %d rounds of %g s' % (a.rounds, a.seconds))
    print(head, flush=True)
    for work in a.work:
        for threads in ([1] if work.startswith('fork-') else a.threads):
            runs = []
            for r in range(a.rounds):
                # each round starts with another build, so that none always runs after the same one
                order = [(r + k) % len(runs_of) for k in range(len(runs_of))]
                figures = {k: measure(*runs_of[k], work, threads, a) for k in order}
                runs.append([figures[k] for k in range(len(runs_of))])
            line = '%-9s %7d' % (work, threads)
            for k in range(len(runs_of)):
                line += ' %14.0f %5.2f' % (statistics.median(r[k][0] for r in runs),
                                           statistics.median(r[k][1] for r in runs))
            for k in range(1, len(runs_of)):
                ratios = [r[0][0] / r[k][0] for r in runs]
                quarter, _, three_quarters = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
                line += ' %5.2f [%.2f-%.2f]' % (statistics.median(ratios), quarter, three_quarters)
            if work.startswith('camt-task'):
                line += '  steps >= %g ms:' % (SLOW * 1000) + ''.join(
                    ' %.1f%%' % (100 * statistics.median(r[k][2] for r in runs)) for k in range(len(runs_of)))
            print(line, flush=True)


if __name__ == '__main__':
    main()
