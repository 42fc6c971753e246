"""The mandate store under several processes at once: the counter, a new
store created twice, one reference issued twice."""
import concurrent.futures
import multiprocessing
import pathlib

from kestrum.sepa import MandateManager
from mandates_support import CID, creditor, debtor, open_store
from thread_support import JOIN_SECONDS

WORKERS = 4


def _issue(root, barrier, count, mref=None):
    manager = open_store(root)
    barrier.wait()
    issued, errors = [], []
    for _ in range(count):
        try:
            issued.append(manager.add_mandate(debtor(), mref=mref))
        except (ValueError, RuntimeError) as e:
            errors.append(str(e))
    return issued, errors


def _open(root, barrier):
    barrier.wait()
    try:
        MandateManager(root, creditor())
        return "ok"
    except Exception as e:  # reported to the parent, which judges it
        return f"{type(e).__name__}: {e}"


def _run(fn, *args):
    ctx = multiprocessing.get_context("spawn")
    with ctx.Manager() as sync:
        # a worker that never reaches the barrier breaks it for the others
        barrier = sync.Barrier(WORKERS, timeout=JOIN_SECONDS)
        with concurrent.futures.ProcessPoolExecutor(WORKERS, mp_context=ctx) as pool:
            futures = [pool.submit(fn, *args[:1], barrier, *args[1:]) for _ in range(WORKERS)]
            return [f.result(timeout=JOIN_SECONDS) for f in futures]


def test_counter_never_issues_a_reference_twice(tmp_path):
    root = str(tmp_path / "store")
    MandateManager(root, creditor())
    results = _run(_issue, root, 6)
    issued = [mref for done, _ in results for mref in done]
    errors = [e for _, failed in results for e in failed]
    assert len(issued) == len(set(issued))
    assert set(errors) <= {"could not acquire lock"}  # contention beyond the lock's time-out
    counter = int(pathlib.Path(root, ".sepa").read_text().splitlines()[2])
    assert counter == len(issued) and sorted(issued) == [f"M{i:06d}" for i in range(1, counter + 1)]


def test_new_store_created_by_several_processes(tmp_path):
    root = str(tmp_path / "a" / "new")
    assert _run(_open, root) == ["ok"] * WORKERS
    assert pathlib.Path(root, ".sepa").read_bytes() == CID.encode() + b"\nM\n000000\n"
    assert [p.name for p in pathlib.Path(root).parent.iterdir()] == ["new"]


def test_one_reference_issued_twice_at_once(tmp_path):
    root = str(tmp_path / "store")
    MandateManager(root, creditor())
    results = _run(_issue, root, 1, "SAME1")
    issued = [mref for done, _ in results for mref in done]
    errors = [e for _, failed in results for e in failed]
    assert issued == ["SAME1"] and errors == ["mandate 'SAME1' already exists"] * (WORKERS - 1)
