"""Key management end to end against the local test bank: a subscriber set up
from nothing (HEV, INI and HIA or H3K, the letter, HPB, activation), each key
replacement followed by requests with the new keys, and what the key file
holds before and after. The bank validates every request and every order
data document against the EBICS and S001 schemas; a test that sent an
invalid one fails."""
import base64
import copy
import ctypes
import functools
import json
import logging
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import urllib.error

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import kestrum.ebics as ebics
from ebics_bank.bank import Refusal
from ebics_client_support import PARTNER, PASSPHRASE, USER, OrderIdBank, bank_entry, ready_client, user_keys
from thread_support import join

HAA = b"<HAAResponseOrderData/>"


@pytest.fixture(params=["H004", "H003"])
def version(request):
    return request.param


def modulus(key):
    return int(key.mod["hex"], 16)


def moduli(keys):
    return {letter: modulus(key) for letter, key in keys.items()}


def bank_modulus(subscriber, letter):
    return subscriber.keys[letter].public_key.public_numbers().n


def bank_class(version):
    return OrderIdBank if version == "H003" else ebics.EbicsBank


def new_subscriber(test_bank, path, version="H004"):
    """A subscriber the bank knows by name only, with fresh keys in a key file."""
    ring = ebics.EbicsKeyRing(str(path), PASSPHRASE)
    bank = bank_class(version)(ring, test_bank.host_id, test_bank.url)
    user = ebics.EbicsUser(ring, PARTNER, USER)
    user.create_keys()
    return ebics.EbicsClient(bank, user, version), test_bank.add_subscriber(PARTNER, USER)


def ready_subscriber(test_bank, path, version="H004", signature_version="A006"):
    """A subscriber the bank knows as Ready, its keys and the bank's active
    keys in a key file (in the layout the key ring writes)."""
    entry, pems = user_keys(signature_version)
    path.write_text(json.dumps({"#USER": entry, "@" + test_bank.host_id: bank_entry(test_bank)},
                               sort_keys=True, indent=2))
    ring = ebics.EbicsKeyRing(str(path), PASSPHRASE)
    bank = bank_class(version)(ring, test_bank.host_id, test_bank.url)
    subscriber = test_bank.add_subscriber(PARTNER, USER)
    subscriber.set_keys(pems[signature_version], pems["X002"], pems["E002"], signature_version=signature_version)
    return ebics.EbicsClient(bank, ebics.EbicsUser(ring, PARTNER, USER), version), subscriber


def requests_with_current_keys(client, test_bank):
    """An upload (electronic signature, authentication) and a download
    (authentication, encryption for the subscriber) that the bank accepts."""
    client.FUL("pain.001.001.03", os.urandom(64))
    upload = test_bank.uploads_of("FUL")[-1]
    assert upload.accepted and upload.signature_valid
    test_bank.set_download("HAA", HAA, once=True)
    assert client.HAA() == HAA


class Replacements:
    """Counts the times a file is put in place under its name (inotify), so
    a test can tell one replacement of a key file from two."""

    IN_CREATE, IN_MOVED_TO = 0x100, 0x80

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, os.fsencode(path.parent),
                                                      self.IN_CREATE | self.IN_MOVED_TO) < 0:
            pytest.skip("inotify not available")
        self.name = os.fsencode(path.name)

    def count(self):
        n = 0
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return n
            offset = 0
            while offset < len(data):
                _, mask, _, size = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + size].rstrip(b"\0")
                n += name == self.name and bool(mask & (self.IN_CREATE | self.IN_MOVED_TO))
                offset += 16 + size

    def close(self):
        os.close(self.fd)


@pytest.fixture
def freeze(tmp_path_factory):
    """Makes a folder refuse new files (immutable as root, read-only
    otherwise) until the test ends; skips where neither works."""
    def apply(folder, on):
        if os.geteuid() == 0:
            return subprocess.run(["chattr", "+i" if on else "-i", str(folder)], capture_output=True,
                                  timeout=60).returncode == 0
        os.chmod(folder, 0o500 if on else 0o700)
        return True

    scratch = tmp_path_factory.mktemp("freeze-probe")
    works = apply(scratch, True)
    try:
        (scratch / "probe").touch()
        works = False
    except OSError:
        pass
    apply(scratch, False)
    if not works:
        pytest.skip("no way to make a folder unwritable here")
    frozen = []

    def freeze_folder(folder):
        apply(folder, True)
        frozen.append(folder)

    yield freeze_folder
    for folder in frozen:
        apply(folder, False)


# --- a new subscriber -------------------------------------------------------------------------

def test_version_query_needs_no_user(ebics_bank):
    ring = ebics.EbicsKeyRing({}, PASSPHRASE)
    client = ebics.EbicsClient(ebics.EbicsBank(ring, ebics_bank.host_id, ebics_bank.url), None)
    assert client.HEV() == {"H003": "02.40", "H004": "02.50"}


def test_new_subscriber_from_nothing(ebics_bank, tmp_path, version):
    path = tmp_path / "keys.json"
    client, subscriber = new_subscriber(ebics_bank, path, version)
    assert version in client.HEV()
    ini_id, hia_id = client.INI(), client.HIA()
    if version == "H003":  # the application's ids; the bank's answer carries none
        assert re.fullmatch("X[0-9]{3}", ini_id) and re.fullmatch("X[0-9]{3}", hia_id)
    else:
        assert ini_id and hia_id and ini_id != hia_id
    assert subscriber.state == "Initialised"
    for letter in "AXE":
        assert bank_modulus(subscriber, letter) == modulus(client.user._keys[letter])
    assert client.user.create_ini_letter("Test Bank").startswith(b"%PDF")

    subscriber.activate()  # the bank has checked the letter
    printed = "".join(client.HPB().split()).upper()
    for key in ebics_bank.keys.values():
        assert key.hash_hex.upper() in printed
    stored = json.loads(path.read_text())
    assert sorted(stored) == ["#USER", "~" + ebics_bank.host_id]
    assert [stored["~" + ebics_bank.host_id][t]["version"] for t in ("X", "E")] == ["X002", "E002"]
    # Pending keys serve no request until they are activated.
    with pytest.raises(RuntimeError, match=r"^Bank public keys missing \(call HPB first\)$"):
        client.HAA()
    client.bank.activate_keys()
    assert sorted(json.loads(path.read_text())) == ["#USER", "@" + ebics_bank.host_id]
    requests_with_current_keys(client, ebics_bank)


def test_new_subscriber_with_certificates(ebics_bank, tmp_path, ebics_ca):
    client, subscriber = new_subscriber(ebics_bank, tmp_path / "keys.json")
    user = client.user
    with pytest.raises(RuntimeError, match=r"^no certificate available for key '(A006|E002|X002)'$"):
        client.H3K()
    user.create_certificates(CN="Muster GmbH", O="Muster", C="DE")
    # A chain of two for the authentication key: one X509Data holds both.
    own = user.export_certificates()["X002"][0]
    user.import_certificates(X002=[own, ebics_ca.ca_pem])
    h3003 = ebics.EbicsClient(client.bank, user, "H003")
    with pytest.raises(NotImplementedError, match="^H3K is not available before version H004$"):
        h3003.H3K()
    assert ebics_bank.requests == []

    assert client.H3K()
    assert subscriber.state == "Initialised"
    for letter in "AXE":
        chain = [c.export("DER") for c in user._keys[letter].cert_chain]
        assert subscriber.keys[letter].certificates == chain
    assert len(subscriber.keys["X"].certificates) == 2
    subscriber.activate()
    client.HPB()
    client.bank.activate_keys()
    requests_with_current_keys(client, ebics_bank)


def test_bank_certificates_come_with_its_keys(ebics_server, tmp_path):
    test_bank = ebics_server.add_bank("CERTBANK", certificates=True)
    client, _ = ready_subscriber(test_bank, tmp_path / "keys.json")
    client.HPB()
    pending = json.loads((tmp_path / "keys.json").read_text())["~CERTBANK"]
    for letter in "XE":
        assert pending[letter]["certs"] == [base64.b64encode(test_bank.keys[letter].certificate).decode()]
    client.bank.activate_keys()
    assert [c.export("DER") for c in client.bank._keys["E"].cert_chain] == [test_bank.keys["E"].certificate]
    requests_with_current_keys(client, test_bank)
    assert not ebics_server.problems()


def test_refused_key_orders_raise_and_store_nothing(ebics_bank, tmp_path):
    path = tmp_path / "keys.json"
    client, subscriber = new_subscriber(ebics_bank, path)
    with pytest.raises(ebics.EbicsTechnicalError) as error:
        client.HPB()  # the subscriber is not Ready yet
    assert error.value.code == 91002
    client.INI()
    with pytest.raises(ebics.EbicsTechnicalError):
        client.INI()  # sent once already
    assert sorted(json.loads(path.read_text())) == ["#USER"]


# --- replacing keys -------------------------------------------------------------------------------

REPLACEMENTS = [("PUB", "A"), ("HCA", "EX"), ("HCS", "AEX")]


@pytest.mark.parametrize("order, letters", REPLACEMENTS)
def test_key_replacement_then_requests_with_the_new_keys(ebics_bank, tmp_path, version, order, letters):
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path, version)
    user, ring = client.user, client.user.keyring
    old = dict(user._keys)
    replacements = Replacements(path)
    try:
        order_id = getattr(client, order)()
        # The recovery entry before the new keys go out; then backup, new
        # set and the recovery entry's removal in one replacement.
        assert replacements.count() == 2
    finally:
        replacements.close()
    upload = ebics_bank.uploads_of(order)[0]
    assert upload.accepted and upload.key_changes == tuple(sorted(letters))
    assert order_id == upload.order_id

    new = user._keys
    for letter in "AEX":
        if letter in letters:
            assert modulus(new[letter]) != modulus(old[letter])
            assert new[letter].version == old[letter].version
            assert bank_modulus(subscriber, letter) == modulus(new[letter])
        else:  # the kept key is the very object the caller held
            assert new[letter] is old[letter]
    stored = json.loads(path.read_text())
    backups = [name for name in stored if name.startswith("#USER_BACKUP_")]
    assert len(backups) == 1 and re.fullmatch(r"#USER_BACKUP_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d", backups[0])
    assert sorted(stored) == sorted(["#USER", backups[0], "@" + ebics_bank.host_id])
    assert moduli(ring[backups[0]]) == moduli(old)
    assert moduli(ring["#USER"]) == moduli(new)
    requests_with_current_keys(client, ebics_bank)


def test_signature_key_version_and_backups_of_quick_replacements(ebics_bank, tmp_path):
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path, signature_version="A005")
    original = modulus(client.user._keys["A"])
    client.PUB(bitlength=1536)
    assert client.user._keys["A"].version == "A005"
    client.PUB(keyversion="A006")
    assert client.user._keys["A"].version == subscriber.keys["A"].version == "A006"
    stored = json.loads(path.read_text())
    assert stored["#USER"]["A"]["version"] == "A006"
    # Two replacements, two backups, even within one second: the first
    # backup holds the keys from before both.
    backups = sorted(name for name in stored if name.startswith("#USER_BACKUP_"))
    assert len(backups) == 2
    assert modulus(client.user.keyring[backups[0]]["A"]) == original
    requests_with_current_keys(client, ebics_bank)


def test_renewed_certificates_take_the_old_subject(ebics_bank, tmp_path, ebics_ca):
    client, subscriber = ready_subscriber(ebics_bank, tmp_path / "keys.json")
    user = client.user
    user.create_certificates(CN="Muster GmbH", O="Muster", C="DE")
    user.import_certificates(X002=[user.export_certificates()["X002"][0], ebics_ca.ca_pem])
    old = {t: x509.load_der_x509_certificate(k.cert_chain[0].export("DER")) for t, k in user._keys.items()}
    client.HCA()
    for letter in "EX":
        chain = user._keys[letter].cert_chain
        assert len(chain) == 1  # self-issued; the rest of the old chain stays behind
        cert = x509.load_der_x509_certificate(chain[0].export("DER"))
        assert cert.subject == cert.issuer == old[letter].subject
        assert cert.public_key().public_numbers().n == modulus(user._keys[letter])
        assert subscriber.keys[letter].certificates == [chain[0].export("DER")]
    assert user._keys["A"].cert_chain[0].export("DER") == old["A"].public_bytes(serialization.Encoding.DER)


@pytest.mark.parametrize("fault, error", [
    ({"phase": "Initialisation", "body_code": "091116"}, ebics.EbicsFunctionalError),
    ({"phase": "Transfer", "header_code": "061099"}, ebics.EbicsTechnicalError),
    ({"phase": "Transfer", "body_code": "091219"}, ebics.EbicsFunctionalError),
    ({"phase": "Initialisation", "http_status": 503}, urllib.error.HTTPError),  # before the new keys went out
    ({"phase": "Initialisation", "drop": True}, OSError),
])
@pytest.mark.parametrize("order", ["PUB", "HCA", "HCS"])
def test_failed_upload_leaves_everything_as_it_was(ebics_bank, tmp_path, caplog, order, fault, error):
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path)
    before, keys = path.read_bytes(), moduli(client.user._keys)
    ebics_bank.inject(order_type=order, **fault)
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"), pytest.raises(error):
        getattr(client, order)()
    assert path.read_bytes() == before  # a refused change takes its recovery entry along
    assert not [r for r in caplog.records if "#USER_PENDING_" in r.getMessage()]
    assert moduli(client.user._keys) == keys
    assert all(bank_modulus(subscriber, t) == n for t, n in keys.items())
    requests_with_current_keys(client, ebics_bank)


# Key changes whose outcome the client cannot know: the bank took the new keys
# and its answer was lost (the connection closes without it, it comes too late
# twice so that the transfer is sent once more, it comes too late once and the
# resent transfer is refused while the first send stands, or a gateway answers
# an HTTP status in its place), or the bank never saw the transfer (a gateway
# answered for it). (faults, error, whether the bank took the keys) A late
# answer ("held") is held back until the order has ended: the client's own
# time-out ends the wait, whatever the machine's load, and the requests
# before it have that time-out to spare.
UNKNOWN_OUTCOMES = {
    "closed": ([{"lose_answer": True}], OSError, True),
    "time-out twice": ([{"held": True, "times": 2}], TimeoutError, True),
    "time-out, refused resend": ([{"held": True}, {"body_code": "091101"}], ebics.EbicsFunctionalError, True),
    "HTTP 504 after processing": ([{"lose_answer": True, "http_status": 504}], urllib.error.HTTPError, True),
    "HTTP 500 before processing": ([{"http_status": 500}], urllib.error.HTTPError, False),
}
# What the bank answers a key change made with the keys it no longer holds.
OLD_KEYS_REFUSED = {"PUB": 91301, "HCA": 61001, "HCS": 61001}


def pending_entries(path):
    return sorted(name for name in json.loads(path.read_text()) if name.startswith("#USER_PENDING_"))


def named(ring, names):
    """Pending entries as the WARNINGs name them: each with the order told by
    the public keys that differ from those of "#USER"."""
    current = moduli(ring["#USER"])
    orders = {"A": "PUB", "X": "HCA", "AX": "HCS"}
    return ", ".join("'%s' (%s)" % (name, orders.get("".join(t for t in "AX" if moduli(ring[name])[t] != current[t]),
                                                         "order unknown"))
                     for name in names)


@functools.lru_cache(maxsize=None)
def cheap_records():
    """The key records of the subscriber's keys (user_keys("A006"), as
    ready_subscriber and ready_client have them) and of a second key set,
    encrypted under PASSPHRASE with the lowest iteration count."""
    out = {}
    ring = ebics.EbicsKeyRing(out, PASSPHRASE)
    ring.pbkdf_iterations = 1000
    for name, entry in (("#CURRENT", user_keys("A006")[0]), ("#OTHER", user_keys("A005")[0])):
        ring[name] = ebics.EbicsKeyRing({"#USER": copy.deepcopy(entry)}, PASSPHRASE)["#USER"]
    return out["#CURRENT"], out["#OTHER"]


def pending_entry(replaced, damaged=""):
    """A pending entry that holds the subscriber's keys but for other ones
    under the letters `replaced`, and records no one can read under those of
    `damaged`."""
    current, other = cheap_records()
    entry = {t: copy.deepcopy(other[t] if t in replaced else current[t]) for t in "AEX"}
    for t in damaged:
        entry[t]["key"] = base64.b64encode(bytes(48)).decode("ascii")
    return entry


def change_with_unknown_outcome(client, test_bank, path, caplog, order, outcome):
    """Runs `order` into `outcome`; checks what it leaves (the new keys under
    a pending entry, named in a WARNING with the pending entries from before,
    the user still on the old keys) and returns the entry's name."""
    faults, error, _ = UNKNOWN_OUTCOMES[outcome]
    ended = threading.Event()
    for fault in faults:
        fault = dict(fault)
        if fault.pop("held", False):
            fault["held_until"] = ended
        test_bank.inject(order_type=order, phase="Transfer", **fault)
    old, before = moduli(client.user._keys), pending_entries(path)
    try:
        with caplog.at_level(logging.WARNING, logger="kestrum.ebics"), pytest.raises(error):
            getattr(client, order)()
    finally:
        ended.set()
    recovery = [name for name in pending_entries(path) if name not in before]
    assert len(recovery) == 1 and re.fullmatch(r"#USER_PENDING_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d", recovery[0])
    name = recovery[0]
    assert [r.levelname for r in caplog.records if name in r.getMessage()] == ["WARNING"]
    message = next(r.getMessage() for r in caplog.records if name in r.getMessage())
    if before:  # a refusal of the next check no longer points to one set
        assert message == (
            "order %s ended without a valid answer from the bank; its new keys are kept in the key ring as '%s', "
            "beside the new keys of earlier changes that got no answer: %s; the bank holds the current keys or "
            "those of one of these entries: keep them all and find out which with the check of the README "
            "(\"After a key change without an answer\", step 5)" % (order, name, named(client.user.keyring, before)))
    else:
        assert message == (
            "order %s ended without a valid answer from the bank; its new keys are kept in the key ring as '%s': "
            "send %s again to learn which keys the bank holds (refused with code %d: it holds these)"
            % (order, name, order, OLD_KEYS_REFUSED[order]))
    ring = client.user.keyring
    assert moduli(ring["#USER"]) == moduli(client.user._keys) == old != moduli(ring[name])
    return name


@pytest.mark.parametrize("order, outcome", [
    ("PUB", "closed"), ("HCA", "closed"), ("HCS", "closed"),
    ("PUB", "time-out twice"), ("HCA", "time-out, refused resend"),
    ("PUB", "HTTP 504 after processing"), ("HCA", "HTTP 504 after processing"), ("HCS", "HTTP 504 after processing"),
    ("PUB", "HTTP 500 before processing"), ("HCA", "HTTP 500 before processing"),
    ("HCS", "HTTP 500 before processing"),
])
def test_the_recovery_check_after_an_unknown_outcome(ebics_bank, tmp_path, caplog, order, outcome):
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path)
    client.timeout = 5  # waited out twice by the held rows
    ring, old = client.user.keyring, moduli(client.user._keys)
    accept, in_file = ebics_bank._key_changes, []

    def look_then_accept(*args):
        in_file.append(json.loads(path.read_text()))  # what a process killed now leaves
        return accept(*args)

    ebics_bank._key_changes = look_then_accept
    name = change_with_unknown_outcome(client, ebics_bank, path, caplog, order, outcome)
    took = UNKNOWN_OUTCOMES[outcome][2]
    assert all(bank_modulus(subscriber, t) == n for t, n in (moduli(ring[name]) if took else old).items())
    if took:
        assert name in in_file[0]
    ebics_bank._key_changes = accept

    # The check: the same change once more, with the keys the client has.
    if took:
        with pytest.raises((ebics.EbicsTechnicalError, ebics.EbicsFunctionalError)) as refused:
            getattr(client, order)()
        assert refused.value.code == OLD_KEYS_REFUSED[order]
        assert pending_entries(path) == [name]  # the refused check took its own entry along
        # The bank holds the pending keys: switch to them.
        ring["#USER"] = ring[name]
        del ring[name]
        assert sorted(json.loads(path.read_text())) == ["#USER", "@" + ebics_bank.host_id]
        client = ebics.EbicsClient(client.bank, ebics.EbicsUser(ring, PARTNER, USER), "H004")
    else:
        getattr(client, order)()  # the bank held the current keys, and now holds this run's
        del ring[name]
        stored = sorted(json.loads(path.read_text()))
        assert len(stored) == 3 and stored[1].startswith("#USER_BACKUP_")
    assert all(bank_modulus(subscriber, t) == n for t, n in moduli(ring["#USER"]).items())
    requests_with_current_keys(client, ebics_bank)


def test_a_recovery_check_without_answer_leaves_a_second_entry(ebics_bank, tmp_path, caplog):
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path)
    ring = client.user.keyring
    first = change_with_unknown_outcome(client, ebics_bank, path, caplog, "PUB", "closed")
    # The check's answer is lost too: a second entry, and the bank holds the
    # keys of one of the two (here the first: it refused the check).
    caplog.clear()
    second = change_with_unknown_outcome(client, ebics_bank, path, caplog, "PUB", "HTTP 504 after processing")
    assert pending_entries(path) == sorted([first, second])
    # Both kept, the check once more: refused, so not the current keys.
    with pytest.raises(ebics.EbicsFunctionalError) as refused:
        client.PUB()
    assert refused.value.code == 91301
    # The newer entry tried as the current keys: refused as well ...
    newer, older = max(first, second), min(first, second)
    assert (newer, older) == (second, first)
    ring["#USER"] = ring[newer]
    trial = ebics.EbicsClient(client.bank, ebics.EbicsUser(ring, PARTNER, USER), "H004")
    with pytest.raises(ebics.EbicsFunctionalError) as refused:
        trial.PUB()
    assert refused.value.code == 91301
    # ... so the older one is the bank's.
    ring["#USER"] = ring[older]
    del ring[newer]
    del ring[older]
    assert sorted(json.loads(path.read_text())) == ["#USER", "@" + ebics_bank.host_id]
    requests_with_current_keys(ebics.EbicsClient(client.bank, ebics.EbicsUser(ring, PARTNER, USER), "H004"),
                               ebics_bank)


# The keys each order replaces.
REPLACED = {"PUB": "A", "HCA": "EX", "HCS": "AEX"}
# Pending entries of twelve key changes (day in March 2025: order), not in
# the order of their times.
MANY = {7: "PUB", 12: "HCA", 1: "HCS", 10: "PUB", 3: "HCA", 9: "HCS", 2: "PUB", 11: "HCA", 4: "HCS", 8: "PUB",
        6: "HCA", 5: "HCS"}


def many(days):
    return [("#USER_PENDING_2025-03-%02d_10:00:00" % day, REPLACED[order]) for day, order in MANY.items()
            if day in days]


def listed(days):
    return ", ".join("'#USER_PENDING_2025-03-%02d_10:00:00' (%s)" % (day, MANY[day]) for day in days)


@pytest.mark.parametrize("pending, listing", [
    ([], None),
    ([("#USER_PENDING_2025-03-01_09:15:30", "A")],
     "new keys of a key change that got no answer: '#USER_PENDING_2025-03-01_09:15:30' (PUB)"),
    ([("#USER_PENDING_2025-03-02_08:00:00", "EX"), ("#USER_PENDING_2025-03-01_09:15:30", "AEX")],
     "new keys of a key change that got no answer: '#USER_PENDING_2025-03-01_09:15:30' (HCS), "
     "'#USER_PENDING_2025-03-02_08:00:00' (HCA)"),
    # Only A and X tell the order: a damaged E is never read; the keys of
    # "#USER" or a damaged X tell none, and stop nothing.
    ([("#USER_PENDING_2025-03-02_08:00:00", "A", "E"), ("#USER_PENDING_2025-03-01_09:15:30", ""),
      ("#USER_PENDING_2025-03-03_07:00:00", "AEX", "X")],
     "new keys of a key change that got no answer: '#USER_PENDING_2025-03-01_09:15:30' (order unknown), "
     "'#USER_PENDING_2025-03-02_08:00:00' (PUB), '#USER_PENDING_2025-03-03_07:00:00' (order unknown)"),
    (many(range(1, 11)), "new keys of a key change that got no answer: " + listed(range(1, 11))),
    (many(range(1, 12)), "11 entries of key changes that got no answer, the newest ten: " + listed(range(2, 12))),
    (many(range(1, 13)), "12 entries of key changes that got no answer, the newest ten: " + listed(range(3, 13))),
])
@pytest.mark.parametrize("table", ["key file", "dictionary"])
def test_a_user_made_on_pending_entries_names_them(tmp_path, caplog, table, pending, listing):
    # What a process killed during a key change leaves; no other entry counts.
    entry, _ = user_keys("A006")
    entries = {"#USER": entry, "#USER_BACKUP_2025-02-01_10:00:00": entry}
    entries |= {name: pending_entry(*replaced) for name, *replaced in pending}
    if table == "key file":
        path = tmp_path / "keys.json"
        path.write_text(json.dumps(entries))
        ring = ebics.EbicsKeyRing(str(path), PASSPHRASE)
    else:  # its every access takes the GIL while the user is made without it
        ring = ebics.EbicsKeyRing(entries, PASSPHRASE)
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"):
        user = ebics.EbicsUser(ring, PARTNER, USER)
    assert moduli(user._keys) == moduli(ring["#USER"])
    message = ("the key ring holds %s; the bank may hold them: find out which keys it holds before anything else "
               "(README: \"After a key change without an answer\")")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == (
        [("kestrum.ebics", "WARNING", message % listing)] if listing else [])


def test_a_user_without_keys_names_pending_entries_without_order(caplog):
    # Nothing to compare with: no "#USER", here not even a passphrase.
    ring = ebics.EbicsKeyRing({name: pending_entry(*replaced) for name, *replaced in many(range(1, 3))})
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"):
        user = ebics.EbicsUser(ring, PARTNER, USER)
    assert user._keys == {}
    assert [r.getMessage() for r in caplog.records] == [
        "the key ring holds new keys of a key change that got no answer: '#USER_PENDING_2025-03-01_10:00:00' (order "
        "unknown), '#USER_PENDING_2025-03-02_10:00:00' (order unknown); the bank may hold them: find out which keys "
        "it holds before anything else (README: \"After a key change without an answer\")"]


@pytest.mark.parametrize("earlier, listing", [
    ([("#USER_PENDING_2025-03-02_08:00:00", "EX"), ("#USER_PENDING_2025-03-03_07:00:00", "A"),
      ("#USER_PENDING_2025-03-01_09:15:30", "AEX")],
     "beside the new keys of earlier changes that got no answer: '#USER_PENDING_2025-03-01_09:15:30' (HCS), "
     "'#USER_PENDING_2025-03-02_08:00:00' (HCA), '#USER_PENDING_2025-03-03_07:00:00' (PUB)"),
    (many(range(1, 13)), "beside 12 entries of earlier changes that got no answer, the newest ten: "
     + listed(range(3, 13))),
])
def test_a_change_without_answer_names_earlier_entries_oldest_first(ebics_bank, caplog, earlier, listing):
    # Over a dictionary the ring sees the entries in the order they were
    # added, not sorted.
    client, keys = ready_client(ebics_bank)
    keys |= {name: pending_entry(*replaced) for name, *replaced in earlier}
    ebics_bank.inject(order_type="HCA", phase="Transfer", lose_answer=True)
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"), pytest.raises(OSError):
        client.HCA()
    recovery = [name for name in keys if name.startswith("#USER_PENDING_") and name not in dict(earlier)]
    assert len(recovery) == 1
    assert [r.getMessage() for r in caplog.records] == [
        "order HCA ended without a valid answer from the bank; its new keys are kept in the key ring as '%s', %s; "
        "the bank holds the current keys or those of one of these entries: keep them all and find out which with "
        "the check of the README (\"After a key change without an answer\", step 5)" % (recovery[0], listing)]


def test_a_second_client_on_the_key_file_never_drops_new_keys(ebics_bank, tmp_path):
    # Two rings on one file, as two processes have them: this process's
    # registry knows the file under two names (the second one a link).
    path = tmp_path / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path)
    (tmp_path / "link.json").symlink_to(path)
    other_ring = ebics.EbicsKeyRing(str(tmp_path / "link.json"), PASSPHRASE)
    assert other_ring is not client.user.keyring
    other = ebics.EbicsClient(ebics.EbicsBank(other_ring, ebics_bank.host_id, ebics_bank.url),
                              ebics.EbicsUser(other_ring, PARTNER, USER))
    client.PUB()
    after = path.read_bytes()
    refused = "^key file '%s' was changed by another process; open it again$" % (tmp_path / "link.json")
    with pytest.raises(RuntimeError, match=refused):
        other.HPB()
    with pytest.raises(RuntimeError, match=refused):
        other.bank.activate_keys()
    assert path.read_bytes() == after and not path.is_symlink()
    requests_with_current_keys(client, ebics_bank)


@pytest.mark.parametrize("call, error, message", [
    (lambda c: c.PUB("2048"), TypeError, "^'bitlength' must be"),
    (lambda c: c.PUB(keyversion="A004"), TypeError, "^'keyversion' must be"),
    (lambda c: c.HCS(keyversion="X002"), TypeError, "^'keyversion' must be"),
    (lambda c: c.HCA(1535), ValueError, "^bitlength must be between 1536 and 4096$"),
    (lambda c: c.HCS(4097), ValueError, "^bitlength must be between 1536 and 4096$"),
    (lambda c: c.PUB(2 ** 64), ValueError, "^bitlength must be between 1536 and 4096$"),
    (lambda c: c.HCA(-2 ** 70), ValueError, "^bitlength must be between 1536 and 4096$"),
])
def test_refused_arguments_send_and_store_nothing(ebics_bank, tmp_path, call, error, message):
    path = tmp_path / "keys.json"
    client, _ = ready_subscriber(ebics_bank, path)
    before = path.read_bytes()
    with pytest.raises(error, match=message):
        call(client)
    assert path.read_bytes() == before and ebics_bank.requests == []


def test_a_key_file_that_cannot_be_written_is_refused_first(ebics_bank, tmp_path, freeze):
    path = tmp_path / "keys.json"
    client, _ = ready_subscriber(ebics_bank, path)
    before, keys = path.read_bytes(), moduli(client.user._keys)
    freeze(tmp_path)
    for order in ("PUB", "HCA", "HCS"):
        with pytest.raises(PermissionError) as error:
            getattr(client, order)()
        assert error.value.filename == str(path)
    assert path.read_bytes() == before and moduli(client.user._keys) == keys
    assert ebics_bank.requests == []


def test_a_key_change_writes_a_key_file_that_is_gone_anew(ebics_bank, tmp_path):
    folder = tmp_path / "keys"
    folder.mkdir()
    path = folder / "keys.json"
    client, subscriber = ready_subscriber(ebics_bank, path)
    shutil.rmtree(folder)  # the keys in memory are the only copy now
    with pytest.raises(FileNotFoundError) as error:
        client.PUB()
    assert error.value.filename == str(path) and ebics_bank.requests == []
    folder.mkdir()
    client.PUB()
    stored = sorted(json.loads(path.read_text()))
    assert len(stored) == 3 and stored[1].startswith("#USER_BACKUP_")
    assert bank_modulus(subscriber, "A") == modulus(client.user.keyring["#USER"]["A"])
    requests_with_current_keys(client, ebics_bank)


@pytest.mark.parametrize("fault", ["folder read-only", "folder gone"])
def test_new_keys_the_bank_holds_survive_a_failed_write(ebics_bank, tmp_path, caplog, request, fault):
    folder = tmp_path / "keys"
    folder.mkdir()
    path = folder / "keys.json"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    client, subscriber = ready_subscriber(ebics_bank, path)
    before, old = path.read_bytes(), dict(client.user._keys)
    accept = ebics_bank._key_changes
    freeze = request.getfixturevalue("freeze") if fault == "folder read-only" else None

    def accept_then_fail(*args):
        changes = accept(*args)
        # The folder turns read-only, or goes, while the bank accepts.
        if freeze:
            freeze(folder)
        else:
            shutil.rmtree(folder)
        return changes

    ebics_bank._key_changes = accept_then_fail
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"), \
            pytest.raises(PermissionError if freeze else FileNotFoundError):
        client.HCS()
    for letter in "AEX":  # the user works with what the bank holds
        assert bank_modulus(subscriber, letter) == modulus(client.user._keys[letter]) != modulus(old[letter])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if freeze:
        # The key file has them too: under the recovery entry, written
        # before they went to the bank, and named in the log.
        stored = json.loads(path.read_text())
        recovery = [name for name in stored if name.startswith("#USER_PENDING_")]
        assert len(recovery) == 1 and sorted(stored) == sorted(json.loads(before) | {recovery[0]: None})
        assert moduli(ebics.EbicsKeyRing(stored, PASSPHRASE)[recovery[0]]) == moduli(client.user._keys)
        assert warnings == ["the key file did not take the new keys of order HCS; they are kept in it as '%s'"
                            % recovery[0]]
    else:  # no key file holds them: the log must not send the reader to one
        assert not folder.exists()
        assert warnings == ["the key file did not take the new keys of order HCS and does not hold them: this "
                            "EbicsUser holds them (the bank does too); keyring.save(path) writes them to a key file"]
    requests_with_current_keys(client, ebics_bank)
    client.user.keyring.save(str(elsewhere / "keys.json"))
    rescued = json.loads((elsewhere / "keys.json").read_text())
    assert len([name for name in rescued if name.startswith("#USER_BACKUP_")]) == 1
    assert not [name for name in rescued if name.startswith("#USER_PENDING_")]
    assert moduli(ebics.EbicsKeyRing(rescued, PASSPHRASE)["#USER"]) == moduli(client.user._keys)
    assert client.user.keyring.keyfile == str(elsewhere / "keys.json")


def test_a_refused_change_whose_entry_cannot_go_names_it(ebics_bank, tmp_path, caplog, freeze):
    path = tmp_path / "keys.json"
    client, _ = ready_subscriber(ebics_bank, path)

    def freeze_then_refuse(*args):
        freeze(tmp_path)
        raise Refusal("091301", business=True)

    ebics_bank._key_changes = freeze_then_refuse
    with caplog.at_level(logging.WARNING, logger="kestrum.ebics"), pytest.raises(ebics.EbicsFunctionalError):
        client.PUB()
    [name] = pending_entries(path)
    [message] = [r.getMessage() for r in caplog.records if name in r.getMessage()]
    assert re.fullmatch("order PUB was refused; its new keys stay in the key file as '%s': .+" % re.escape(name),
                        message)


def test_key_generation_lets_other_threads_run(ebics_bank, tmp_path):
    # H003: the application's order-id hook is called from the released call.
    client, subscriber = ready_subscriber(ebics_bank, tmp_path / "keys.json", "H003")
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        assert re.fullmatch("X[0-9]{3}", client.HCS(bitlength=4096))
        end = time.monotonic()
    finally:
        stop.set()
        join(ticker)
    margin = (end - start) / 5
    assert [t for t in ticks if start + margin < t < end - margin]
    assert subscriber.keys["A"].public_key.key_size == 4096
