"""Throughput of kestrum.swift.parse_mt940 on the standard statement workload.

The workload (100 statements of 100 bookings with German structured :86:
fields) is written by bench/workloads/gen_statements.py into
bench/data/mt940_10000.sta; this script generates it when it is missing.

    PYTHONPATH=build/dev-swift .venv/bin/python bench/bench_swift.py [--repeat N]
"""
import argparse
import contextlib
import os
import subprocess
import sys
import threading
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, 'data')
WORKLOAD = os.path.join(DATA, 'mt940_10000.sta')
GENERATOR = os.path.join(HERE, 'workloads', 'gen_statements.py')


def ensure_workload():
    if not os.path.exists(WORKLOAD):
        os.makedirs(DATA, exist_ok=True)
        subprocess.run([sys.executable, GENERATOR, '--out', DATA], check=True)
    with open(WORKLOAD, 'rb') as f:
        return f.read()


def best_time(fn, repeat):
    """Best wall time of fn(); the result is freed after the clock stops."""
    best = float('inf')
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best


@contextlib.contextmanager
def busy_thread():
    """Another thread running Python code for the time of the block."""
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeat', type=int, default=10)
    args = parser.parse_args()

    from kestrum.swift import parse_mt940

    raw = ensure_workload()
    text = raw.decode('utf-8')
    statements = parse_mt940(raw)
    bookings = sum(len(s['transactions']) for s in statements)
    print('workload: %s (%d bytes, %d statements, %d bookings)'
          % (os.path.relpath(WORKLOAD), len(raw), len(statements), bookings))
    del statements

    for label, data in (('bytes', raw), ('text', text)):
        seconds = best_time(lambda: parse_mt940(data), args.repeat)
        print('%-5s: %8.1f ms  %10.0f bookings/s' % (label, seconds * 1000, bookings / seconds))

    # With another thread running Python, each time the parse takes the GIL
    # back (to make records of what it has read) may wait a switch interval
    # (5 ms): it should do so rarely. Ten copies of the workload.
    many = raw * 10
    alone = best_time(lambda: parse_mt940(many), args.repeat)
    with busy_thread():
        busy = best_time(lambda: parse_mt940(many), args.repeat)
    print('bytes x10: %8.1f ms alone, %8.1f ms beside a thread running Python' % (alone * 1000, busy * 1000))

    # Peak of the Python heap while parsing and holding the result (the
    # records are the bulk of it); the core's own buffers are freed on return.
    tracemalloc.start()
    result = parse_mt940(raw)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del result
    print('peak Python memory (bytes input, result held): %.1f MB' % (peak / 1e6))


if __name__ == '__main__':
    main()
