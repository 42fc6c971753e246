"""Bounded waits for the threads a test starts: one that has not ended in
time fails the test, naming it, instead of holding up the whole run."""
import pytest

# Far beyond what any of the tests' threads needs, even under the sanitizers.
JOIN_SECONDS = 60


def join(thread, seconds=JOIN_SECONDS):
    thread.join(seconds)
    if thread.is_alive():
        pytest.fail("thread %r still running after %s s" % (thread.name, seconds), pytrace=False)
