"""The key file between processes and on disk: a save never drops what
another process wrote, a writer that was killed neither blocks later writes
nor leaves its copies of the keys behind for good, and a key file behind a
symbolic link stays a link."""
import gc
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

import kestrum.ebics as ebics
from conftest import run_python
from keyring_support import PASS, bank_keys, fast_ring, load_file, python_text, user_keys  # noqa: F401
from leftover_support import FRESH, plant, temp_name

EbicsKeyRing = ebics.EbicsKeyRing


def changed_message(path):
    return "^key file '%s' was changed by another process; open it again$" % path


def entries(path):
    return sorted(json.loads(load_file(path)))


# --- a second writer ---------------------------------------------------------------------

SECOND_PROCESS = '''
import sys
import kestrum.ebics as ebics
ring = ebics.EbicsKeyRing(%(path)r, %(passphrase)r)
print("open", flush=True)
sys.stdin.readline()
try:
    ring["@SECOND"] = ring["@HOST"]
    print("written")
except RuntimeError as e:
    print(e)
'''


def test_a_save_never_drops_what_another_process_wrote(tmp_path, user_keys, bank_keys):
    path = tmp_path / "keys.json"
    ring = fast_ring(str(path))
    ring["@HOST"] = bank_keys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    other = subprocess.Popen([sys.executable, "-c", SECOND_PROCESS % {"path": str(path), "passphrase": PASS}],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert other.stdout.readline() == "open\n"  # it has read the file
        ring["#USER"] = user_keys                   # and this process writes it now
        after = load_file(path)
        out, _ = other.communicate("go\n", timeout=60)
    finally:
        other.kill()
    assert out == "key file '%s' was changed by another process; open it again\n" % path
    assert load_file(path) == after and entries(path) == ["#USER", "@HOST"]


def test_a_key_file_that_is_gone_is_written_anew(tmp_path, bank_keys):
    # The ring in hand may hold the only copy of its keys: a save puts them
    # back, whether the file or its folder went, or the file was never written.
    folder = tmp_path / "keys"
    folder.mkdir()
    path = folder / "keys.json"
    ring = EbicsKeyRing(str(path))
    ring["@HOST"] = bank_keys
    path.unlink()
    ring["@OTHER"] = bank_keys
    assert entries(path) == ["@HOST", "@OTHER"] and os.stat(path).st_mode & 0o7777 == 0o600

    shutil.rmtree(folder)
    with pytest.raises(FileNotFoundError) as error:
        ring["@THIRD"] = bank_keys
    assert error.value.filename == str(path) and not folder.exists()
    folder.mkdir()
    ring.save()
    assert entries(path) == ["@HOST", "@OTHER", "@THIRD"]


def test_a_key_file_made_meanwhile_counts_as_changed(tmp_path, bank_keys):
    fresh = EbicsKeyRing(str(tmp_path / "new.json"))  # no file yet
    (tmp_path / "new.json").write_text("{}")
    with pytest.raises(RuntimeError, match=changed_message(tmp_path / "new.json")):
        fresh["@HOST"] = bank_keys
    assert (tmp_path / "new.json").read_text() == "{}"
    # Every later write is refused alike; the keys can still go elsewhere.
    with pytest.raises(RuntimeError, match=changed_message(tmp_path / "new.json")):
        fresh.save()
    fresh.save(str(tmp_path / "elsewhere.json"))
    assert entries(tmp_path / "elsewhere.json") == ["@HOST"]


# --- writers that were killed ------------------------------------------------------------

SAVING_FOREVER = '''
import kestrum.ebics as ebics
ring = ebics.EbicsKeyRing(%(path)r, %(passphrase)r)
ring.pbkdf_iterations = 1000
keys = ring["#USER"]
print("saving", flush=True)
while True:
    ring["#USER"] = keys
'''


def test_killed_writers_neither_block_nor_leave_old_copies(tmp_path, user_keys):
    path = tmp_path / "keys.json"
    ring = fast_ring(str(path))
    ring["#USER"] = user_keys
    del ring  # let go of it: its file may be opened anew
    gc.collect()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for kill_after in (0.05, 0.1, 0.15, 0.2, 0.3):
        writer = subprocess.Popen([sys.executable, "-c", SAVING_FOREVER % {"path": str(path), "passphrase": PASS}],
                                  stdout=subprocess.PIPE, text=True, env=env)
        assert writer.stdout.readline() == "saving\n"
        time.sleep(kill_after)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
    # The lock of a holder that was killed, as it leaves it: the directory
    # with an owner file that nobody holds any more.
    (tmp_path / "keys.json.lock").mkdir(exist_ok=True)
    (tmp_path / "keys.json.lock" / "owner").write_text("12345\n")
    # Copies of the keys from killed writes, one of them under a passphrase
    # that was changed since: old ones go, a fresh one may be a live write.
    old = [temp_name("keys.json", "%016x" % n) for n in range(3)]
    for name in old:
        plant(tmp_path / name)
    plant(tmp_path / temp_name("keys.json", "f" * 16), age=FRESH)
    plant(tmp_path / temp_name("keys.json.lock", "e" * 16), folder=True)  # a lock never moved into place

    # A new process writes at once: the lock wait would end in "could not
    # acquire lock" long before the run's time-out.
    proc = run_python(
        "import kestrum.ebics as ebics\n"
        "ring = ebics.EbicsKeyRing(%r, %r)\n"
        "ring.pbkdf_iterations = 1000\n"
        "ring.change_passphrase('another passphrase')\n" % (str(path), PASS))
    assert proc.returncode == 0, proc.stderr
    left = sorted(p.name for p in tmp_path.iterdir())
    assert "keys.json.lock" not in left and not set(old) & set(left)
    assert temp_name("keys.json", "f" * 16) in left
    assert EbicsKeyRing(str(path), "another passphrase")["#USER"]["X"].version == "X002"


# --- a lock that stays taken ----------------------------------------------------------------

LOCK_TAKEN = "^could not acquire lock '%s' within 5 seconds: remove it if no process uses the key file$"


@pytest.fixture
def immovable():
    """Makes a folder immutable (root only: chattr +i) until the test ends
    or `on=False` is given, so that it cannot be renamed or emptied."""
    made = []

    def chattr(flag, folder):
        try:
            return subprocess.run(["chattr", flag, str(folder)], capture_output=True, timeout=60).returncode == 0
        except FileNotFoundError:
            return False

    def apply(folder, on=True):
        if not on:
            chattr("-i", folder)
        elif os.geteuid() != 0 or not chattr("+i", folder):
            pytest.skip("no immutable folders here")
        made.append(folder)

    yield apply
    for folder in made:
        chattr("-i", folder)


@pytest.mark.parametrize("left", ["by hand", "by a dead holder, unmovable"])
def test_a_lock_that_stays_taken_is_named(tmp_path, bank_keys, immovable, left):
    path = tmp_path / "keys.json"
    ring = EbicsKeyRing(str(path))
    ring["@HOST"] = bank_keys
    before = path.read_bytes()
    lock = tmp_path / "keys.json.lock"
    lock.mkdir()
    if left != "by hand":
        # A dead holder's lock is taken over at once, unless it cannot be
        # moved away: then the wait ends at its deadline all the same.
        (lock / "owner").write_text("12345\n")
        immovable(lock)
    with pytest.raises(RuntimeError, match=LOCK_TAKEN % re.escape(str(lock))):
        ring["@OTHER"] = bank_keys
    assert path.read_bytes() == before
    immovable(lock, on=False)
    shutil.rmtree(lock)  # as the message advises
    ring["@OTHER"] = bank_keys
    assert entries(path) == ["@HOST", "@OTHER"]


# --- a key file behind a link --------------------------------------------------------------

@pytest.fixture
def vault(tmp_path):
    """A folder elsewhere with the real key file, and the path the
    application uses: a link to a link to it (the second one relative)."""
    (tmp_path / "vault").mkdir()
    (tmp_path / "app").mkdir()
    real = tmp_path / "vault" / "keys.json"
    real.write_text("{}")
    os.chmod(real, 0o600)
    (tmp_path / "vault" / "current.json").symlink_to("keys.json")
    (tmp_path / "app" / "keys.json").symlink_to(tmp_path / "vault" / "current.json")
    return real, tmp_path / "app" / "keys.json"


def test_a_key_file_behind_a_link_stays_a_link(vault, user_keys, bank_keys):
    real, path = vault
    plant(real.parent / temp_name("keys.json"))  # an old leftover where the file really lives
    if os.geteuid() == 0:
        os.chown(real, 65534, 65534)
    ring = fast_ring(str(path))
    assert ring.keyfile == str(path)
    ring["#USER"] = user_keys
    ring["~HOST"] = bank_keys
    ring.change_passphrase("another passphrase")
    assert path.is_symlink() and (real.parent / "current.json").is_symlink()
    assert entries(real) == ["#USER", "~HOST"]
    info = os.stat(real)
    assert info.st_mode & 0o7777 == 0o600
    if os.geteuid() == 0:  # the owner of the real file stays its owner
        assert (info.st_uid, info.st_gid) == (65534, 65534)
    assert sorted(p.name for p in real.parent.iterdir()) == ["current.json", "keys.json"]
    assert [p.name for p in path.parent.iterdir()] == ["keys.json"]
    del ring  # let go of it: its file may be opened anew
    gc.collect()
    assert EbicsKeyRing(str(path), "another passphrase")["#USER"]["A"].version == "A006"


def test_a_link_that_leads_nowhere_yet_gets_its_file(tmp_path, bank_keys):
    (tmp_path / "vault").mkdir()
    path = tmp_path / "keys.json"
    path.symlink_to("vault/keys.json")
    ring = EbicsKeyRing(str(path))
    ring["@HOST"] = bank_keys
    assert path.is_symlink() and entries(tmp_path / "vault" / "keys.json") == ["@HOST"]
    assert os.stat(tmp_path / "vault" / "keys.json").st_mode & 0o7777 == 0o600


# --- numbers in a key file -----------------------------------------------------------------

# The ring writes back every member it does not know as it read it, so it
# takes a number only where it holds what Python's json reads. Python reads
# these as well: the floats as inf or -inf, the integers exactly, but for the
# one longer than int()'s 4300 digits (ValueError). Kept, a write would change
# them; the ring refuses the file and names where the number stands. The
# words Python writes for infinities and NaN are no JSON: refused alike.
NUMBERS_REFUSED = {
    "float beyond a double": "1e400",
    "negative float beyond": "-1e400",
    "huge exponent": "1.5E999999999999999999",
    "400 digits": "1" + "0" * 399,
    "5000 digits": "9" * 5000,
    "2**64": "18446744073709551616",
    "-2**63-1": "-9223372036854775809",
    "Infinity": "Infinity",
    "-Infinity": "-Infinity",
    "NaN": "NaN",
}
# Held as Python reads them (1e-400 as 0.0, as it does).
NUMBERS_KEPT = ["1e-400", "-1e-400", "1e308", "18446744073709551615", "-9223372036854775808"]

NUMBER_AT = '{\n  "note": [\n    "1e400",\n    2,\n    '


def key_file_with(number):
    return NUMBER_AT + number + "\n  ]\n}"


@pytest.mark.parametrize("number", NUMBERS_REFUSED.values(), ids=NUMBERS_REFUSED.keys())
def test_a_number_no_write_could_keep_is_refused_where_it_stands(tmp_path, number):
    path = tmp_path / "keys.json"
    text = key_file_with(number)
    path.write_text(text)
    os.utime(path, (1_000_000_000, 1_000_000_000))  # a write would show
    before = os.stat(path)
    with pytest.raises(json.JSONDecodeError) as refused:
        EbicsKeyRing(str(path), PASS)
    e = refused.value
    assert (e.msg, e.pos, e.lineno, e.colno) == ("number out of range", len(NUMBER_AT), 5, 5)
    assert e.doc == text
    after = os.stat(path)
    assert (after.st_ino, after.st_mtime_ns, after.st_size) == (before.st_ino, before.st_mtime_ns, before.st_size)
    assert path.read_text() == text and os.listdir(tmp_path) == ["keys.json"]  # no lock, no copy


@pytest.mark.parametrize("number", NUMBERS_KEPT)
def test_a_number_within_range_is_written_back_as_python_reads_it(tmp_path, bank_keys, number):
    path = tmp_path / "keys.json"
    path.write_text(key_file_with(number))
    ring = EbicsKeyRing(str(path))
    ring["@HOST"] = bank_keys
    assert repr(json.loads(load_file(path))["note"]) == repr(json.loads(key_file_with(number))["note"])
    assert load_file(path) == python_text(path)
