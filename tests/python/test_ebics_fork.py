"""A child of fork() never waits for good on the EBICS objects of its parent,
and never sends what its parent was sending: an EbicsClient or EbicsKeyRing
that another thread was using at the fork refuses at once, with a
RuntimeError that says what to do, also when the child opens the same key
file anew; one that no thread was using works in the child. The bank holds
the parent's order once.

Each row runs ebics_fork_support.py in a process of its own (see there): a
thread of it is inside the row's work while the main thread forks, the way
the row names, one child per use."""
import json

import pytest

from conftest import run_in_session
from ebics_client_support import user_keys
from fork_support import FORK, UNDER_ASAN

CLIENT_IN_USE = ("RuntimeError: this EbicsClient was in use by another thread when the process forked; use it in "
                 "the parent only, or make a new EbicsClient in the child")
RING_IN_USE = ("RuntimeError: this EbicsKeyRing was in use by another thread when the process forked; use it in the "
               "parent only, or start the child with the 'spawn' or 'forkserver' method (opened again in this "
               "process, it is this same ring)")
REFUSAL = {"client": CLIENT_IN_USE, "ring": RING_IN_USE, "key file": RING_IN_USE}

# The parent's work: what its thread holds at the fork, and the order the
# bank then holds once (a download counts as opened, an upload as taken).
WORKS = {
    "upload": ({"client"}, "FUL"),
    "download": ({"client"}, "FDL"),
    "key change": ({"client"}, "PUB"),
    "key change, writing": ({"client", "ring", "key file"}, "PUB"),
    "key-file write": ({"ring", "key file"}, None),
    "nothing": (set(), "FUL"),
}
# Far beyond what a row needs (a few seconds), and enough for its three
# children to hang until their bound (ebics_fork_support.CHILD_SECONDS).
ROW_SECONDS = 200


@pytest.fixture(scope="module")
def user_keys_file(tmp_path_factory):
    entry, pems = user_keys()
    path = tmp_path_factory.mktemp("ebics-fork") / "user-keys.json"
    path.write_text(json.dumps({"entry": entry, "pems": {v: pem.decode("ascii") for v, pem in pems.items()}}))
    return str(path)


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator is not fork-safe beside other threads")
@pytest.mark.parametrize("kind", FORK)
@pytest.mark.parametrize("work", WORKS)
def test_child_refuses_what_a_thread_of_its_parent_was_using(work, kind, user_keys_file):
    code, out, err = run_in_session("ebics_fork_support.py", work, kind, user_keys_file, seconds=ROW_SECONDS)
    assert code == 0, "exit %s after %r\n%s" % (code, out, err[-3000:])
    report = json.loads(out)
    held, order = WORKS[work]
    assert report["children"] == {use: REFUSAL[use] if use in held else "ok" for use in REFUSAL}, err[-3000:]
    assert report["work"] == "ok"
    # The children sent nothing but the download of a client that works.
    expected = {"HAA": 1} if "client" not in held else {}
    if order:
        expected[order] = 1
    assert report["orders"] == expected
    entries = report["entries"]
    if order == "PUB":
        # The new keys, the old ones' backup; the recovery entry is gone.
        assert [e[:len("#USER_BACKUP")] for e in entries] == ["#USER", "#USER_BACKUP", "@KESTRUMT"]
    else:
        assert ("#USER_COPY" in entries) == (work in ("key-file write", "nothing"))
