"""A fork while another thread reads the EBICS client's CA bundle and the
read waits: the bundle has been swapped for a FIFO, which a timer thread
writes SECONDS after the fork began. The timer needs the interpreter, which
the forking thread holds, so a fork that waited for the reader would wait
for good. Run in a process of its own, so that such a hang cannot hold up
the test run; it prints one JSON object: how long os.fork() took (ms), how
the child ended ("ok", "failed", "refused", "hung") and how the reader's
request ended ("ok" or its error).

    PYTHONPATH=build/dev-NAME:tests/python .venv/bin/python tests/python/ca_bundle_fork_support.py
"""
import json
import os
import sys
import threading
import time
import traceback

import fork_table_support  # installs the test CA's bundle before kestrum.ebics is imported
import certifi  # noqa: E402
import kestrum.sepa as sepa  # noqa: E402
from fork_support import camt  # noqa: E402

SECONDS = 2.0


def main():
    client = fork_table_support.ebics_clients()
    reader_client = client()
    reader_client.HAA()  # the bundle read and kept
    bundle = certifi.where()
    with open(bundle, "rb") as f:
        pem = f.read()
    fifo = bundle + ".fifo"
    os.mkfifo(fifo, 0o600)
    os.replace(fifo, bundle)  # changed: the next request reads it anew

    request = {}

    def read():
        try:
            reader_client.HAA()
            request["outcome"] = "ok"
        except BaseException as e:
            request["outcome"] = repr(e)

    def write():
        with open(bundle, "wb") as f:
            f.write(pem)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(0.5)  # into the bundle's open, which waits for a writer
    writer = threading.Timer(SECONDS, write)
    writer.daemon = True
    writer.start()
    data = camt(2)

    def child_work():
        list(sepa.CAMTDocument(data))
    took, pid = fork_table_support.forked(child_work)
    child = fork_table_support.outcome(pid)
    reader.join(fork_table_support.CHILD_SECONDS)
    writer.join(fork_table_support.CHILD_SECONDS)
    json.dump({"fork_ms": round(took * 1000, 2), "child": child, "request": request.get("outcome", "still running")},
              sys.stdout)
    print()


if __name__ == "__main__":
    try:
        main()
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
