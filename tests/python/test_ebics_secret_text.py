"""Passphrases and private keys given as text that their codec cannot take
(Latin-1 for key passphrases and key material, UTF-8 for the key ring's
passphrase): the UnicodeEncodeError holds only the offending characters, so
neither the error, its repr nor anything chained to it shows the secret."""
import importlib

import pytest

import kestrum.ebics as ebics
from keyring_support import PASS, fast_ring, oracle_key, user_keys  # noqa: F401
from cryptography.hazmat.primitives import serialization

SECRET = "geheim-Kennwort"


def pem(key):
    return oracle_key(key).private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()).decode()


@pytest.fixture
def user(tmp_path, user_keys):
    ring = fast_ring(str(tmp_path / "keys.json"))
    ring["#USER"] = user_keys
    return ebics.EbicsUser(ring, "PARTNER", "USER")


@pytest.fixture
def empty_user():
    return ebics.EbicsUser(fast_ring({}), "PARTNER", "USER")


CASES = {
    "export passphrase": ("latin-1", "\u20ac\u20ac", lambda u, e, k, tmp: u.export_keys(SECRET + "\u20ac\u20ac!")),
    "import passphrase": ("latin-1", "\u0142", lambda u, e, k, tmp: e.import_keys(passphrase="\u0142" + SECRET,
                                                                                   A006=pem(k["A"]))),
    "key material": ("latin-1", "\u2014", lambda u, e, k, tmp: e.import_keys(A006=pem(k["A"]) + "\u2014")),
    "key passphrase": ("latin-1", "\u20ac", lambda u, e, k, tmp: importlib.import_module("_kestrum_ebics_keys")
                       .EbicsKey("A006", pem(k["A"]), SECRET + "\u20ac")),
    "key export": ("latin-1", "\u20ac", lambda u, e, k, tmp: k["A"].export("PEM", SECRET + "\u20ac")),
    "ring passphrase": ("utf-8", "\udcff", lambda u, e, k, tmp: ebics.EbicsKeyRing(str(tmp / "other.json"),
                                                                                   SECRET + "\udcff")),
    "new ring passphrase": ("utf-8", "\ud800\udfff",
                            lambda u, e, k, tmp: u.keyring.change_passphrase(SECRET + "\ud800\udfff" + SECRET)),
}


@pytest.mark.parametrize("case", CASES)
def test_an_unencodable_secret_is_never_shown(case, user, empty_user, user_keys, tmp_path, testing_dir):
    codec, bad, call = CASES[case]
    try:
        raise KeyError("an error being handled meanwhile")
    except KeyError:
        with pytest.raises(UnicodeEncodeError) as raised:
            call(user, empty_user, user_keys, tmp_path)
    error = raised.value
    assert (error.encoding, error.object, error.start, error.end) == (codec, bad, 0, len(bad))
    shown = [str(error), repr(error), repr(error.args), error.object]
    chained = error.__context__, error.__cause__
    shown += [repr(c) for c in chained if c is not None]
    assert not [text for text in shown if "geheim" in text or "BEGIN" in text]
    assert error.__cause__ is None and isinstance(error.__context__, (KeyError, type(None)))
