#!/usr/bin/env python3
"""Forks beside library work: for each row two threads repeat one kind of
work (a camt parse, an MT940 parse, a render, a DATEV save, a mandate PDF, a
key-ring load, an EBICS request to the local test bank, a rates download and
conversion) while the main thread forks --forks times, and each child does
that work once with objects of its own (tests/python/fork_table_support.py).
Each row is a fresh interpreter. Printed per row and build: children that
ended well, failed, refused the library (their fork went past a thread it
took for stuck in native work) and hung (not ended within
FORK_CHILD_SECONDS, 10 s here), and how long os.fork() took, median and
longest.

    taskset -c 4,5 .venv/bin/python bench/bench_fork.py --busy 2
    ... --build build/dev-NEW installed --forks 300 --work camt ebics-request

--build names the folders put first on the children's import path
("installed": the package installed in the environment); --busy N runs N
busy loops beside each row, on the processors the bench is pinned to;
--nice N runs the rows (not the busy loops) at that lower priority, as a
batch job on a busy server runs:

    taskset -c 4,5 .venv/bin/python bench/bench_fork.py --busy 2 --nice 19 --work camt
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)

WORKS = ("camt", "mt940", "render", "datev-save", "mandate-pdf", "key-ring-load", "ebics-request", "ebics-new-bundle",
         "rates")


def row(build, work, forks, nice):
    path = [TESTS] if build == "installed" else [os.path.abspath(build), TESTS]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path), FORK_CHILD_SECONDS="10")
    begun = time.monotonic()
    proc = subprocess.run([sys.executable, os.path.join(TESTS, "fork_table_support.py"), work, str(forks)],
                          capture_output=True, text=True, env=env, start_new_session=True,
                          preexec_fn=(lambda: os.nice(nice)) if nice else None)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1:]}
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    result["seconds"] = round(time.monotonic() - begun)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", nargs="+", choices=WORKS, default=WORKS)
    ap.add_argument("--build", nargs="+", default=["installed"])
    ap.add_argument("--forks", type=int, default=300)
    ap.add_argument("--busy", type=int, default=0, help="busy loops beside each row")
    ap.add_argument("--nice", type=int, default=0, help="the rows' niceness (the busy loops keep 0)")
    args = ap.parse_args()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    try:
        print("%-16s %-22s %5s %5s %6s %7s %4s %10s %8s %5s" % (
            "work", "build", "forks", "ok", "failed", "refused", "hung", "fork ms", "longest", "s"))
        for work in args.work:
            for build in args.build:
                r = row(build, work, args.forks, args.nice)
                if "error" in r:
                    print("%-16s %-22s error: %s" % (work, build, r["error"]), flush=True)
                    continue
                print("%-16s %-22s %5d %5d %6d %7d %4d %10.2f %8.2f %5d" % (
                    work, build, r["forks"], r["ok"], r["failed"], r.get("refused", 0), r["hung"],
                    r["fork_ms"]["median"], r["fork_ms"]["max"], r["seconds"]), flush=True)
    finally:
        for p in busy:
            p.kill()


if __name__ == "__main__":
    main()
