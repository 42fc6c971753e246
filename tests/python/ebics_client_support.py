"""Subscribers of the local test bank for the client's tests: a key ring over
a dictionary that holds the subscriber's keys (made once per test run) and
the bank's active keys, as a subscriber has it after INI, HIA, HPB and the
activation of the bank keys."""
import base64
import copy
import functools
import itertools

from cryptography.hazmat.primitives import serialization

import kestrum.ebics as ebics

PASSPHRASE = "client-test-passphrase"
PARTNER, USER = "PARTNER1", "USER0001"


@functools.lru_cache(maxsize=None)
def user_keys(signature_version="A006"):
    """The "#USER" entry of a key ring with three fresh keys, and the public
    keys as PEM by key version."""
    keys = {}
    ring = ebics.EbicsKeyRing(keys, PASSPHRASE)
    user = ebics.EbicsUser(ring, PARTNER, USER)
    user.create_keys(signature_version, 2048)
    pems = {}
    for version, pem in user.export_keys(PASSPHRASE).items():
        public = serialization.load_pem_private_key(pem.encode("ascii"), PASSPHRASE.encode()).public_key()
        pems[version] = public.public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    return keys["#USER"], pems


def bank_entry(test_bank):
    """The bank's public keys as a key ring stores an active key set."""
    entry = {}
    for letter, key in test_bank.keys.items():
        der = key.public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        entry[letter] = {"version": key.version, "key": base64.b64encode(der).decode("ascii"), "certs": []}
    return entry


class OrderIdBank(ebics.EbicsBank):
    """A bank whose application draws the order ids of protocol H003."""

    _ids = itertools.count(1)

    def _next_order_id(self, partnerid):
        return "X%03d" % (next(self._ids) % 1000)


def ready_client(test_bank, version="H004", partner=PARTNER, user_id=USER, signature_version="A006",
                 bank_keys=True):
    """An EbicsClient for a subscriber the test bank knows as Ready, and its
    key ring's dictionary."""
    entry, pems = user_keys(signature_version)
    keys = {"#USER": copy.deepcopy(entry)}
    if bank_keys:
        keys["@" + test_bank.host_id] = bank_entry(test_bank)
    ring = ebics.EbicsKeyRing(keys, PASSPHRASE)
    bank = (OrderIdBank if version == "H003" else ebics.EbicsBank)(ring, test_bank.host_id, test_bank.url)
    user = ebics.EbicsUser(ring, partner, user_id)
    subscriber = test_bank.add_subscriber(partner, user_id)
    subscriber.set_keys(pems[signature_version], pems["X002"], pems["E002"], signature_version=signature_version)
    return ebics.EbicsClient(bank, user, version), keys
