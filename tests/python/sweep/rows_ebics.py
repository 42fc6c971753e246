"""The sweep's rows of kestrum.ebics (see sweep/rows.py). The calls reach the
local EBICS bank that the test runs on loopback (Context.setup["ebics"], made
by sweep/servers.py): each thread gets key rings, banks, users, clients and
files of its own, and a call that uses up an object of the bank (a new
subscriber's state, a ready one's keys, a pending order's signatures) claims
one that no other call had."""
import copy
import datetime
import functools
import hashlib
import json
import os
import socket

from sweep.callers import Flag, OwnBytes, OwnDate, OwnDict, OwnFloat, OwnInt, OwnList, OwnStr, own_datetime

# Order ids a bank's hook hands out under H003 ("Z000" to "Z999").
ORDER_IDS = 1000

def claim(c, kind, size):
    """A number below `size` that no call of this test has claimed for
    `kind`, in any of its sweep processes; the last one once all are taken
    (the bank then refuses the call, which is a row's outcome too)."""
    n = 0
    while n < size - 1:
        try:
            os.close(os.open(os.path.join(c.setup["folder"], "claimed-%s-%d" % (kind, n)),
                             os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            return n
        except FileExistsError:
            n += 1
    return n


def spare(c, kind):
    """The user id of a subscriber of its own: "NEW" (known by name only) or
    "RDY" (ready, with the keys of Context.setup["ebics"]["keys"])."""
    return "%s%03d" % (kind, claim(c, kind, c.setup["ebics"]["pool"]))


def subscriber(c):
    """What the test gives of its bank and subscriber (sweep/servers.py)."""
    return c.setup["ebics"]


def texts(c, *names, own=True):
    """The subscriber's settings `names` (the caller's own text with `own`)."""
    return tuple(OwnStr(subscriber(c)[name]) if own else subscriber(c)[name] for name in names)


def keys_of(c):
    return copy.deepcopy(c.setup["ebics"]["keys"])


def ring(c, keys=None, own=False):
    """A key ring over a dict of its own (the caller's OwnDict with `own`)."""
    import kestrum.ebics as ebics
    table = keys_of(c) if keys is None else keys
    made = ebics.EbicsKeyRing(OwnDict(table) if own else table, c.setup["ebics"]["passphrase"])
    made.set_pbkdf_iterations(1000)
    return made


def key_file(c, keys=None):
    """A key file of its own, holding the subscriber's keys."""
    path = c.path("keys.json")
    with open(path, "w") as file:
        json.dump(keys_of(c) if keys is None else keys, file)
    return path


def file_ring(c):
    import kestrum.ebics as ebics
    made = ebics.EbicsKeyRing(key_file(c), c.setup["ebics"]["passphrase"])
    made.set_pbkdf_iterations(1000)
    return made


def pending_keys(c):
    """The subscriber's keys with the bank's keys pending (as HPB leaves them)."""
    keys = keys_of(c)
    host = c.setup["ebics"]["host_id"]
    keys["~" + host] = keys.pop("@" + host)
    return keys


@functools.lru_cache(maxsize=None)
def hook_bank_class():
    """A bank whose application draws the order ids of H003."""
    import kestrum.ebics as ebics

    class HookBank(ebics.EbicsBank):
        context = None

        def _next_order_id(self, partnerid):
            return OwnStr("Z%03d" % claim(self.context, "order-id", ORDER_IDS))

    return HookBank


def bank(c, keyring=None, hooked=False, url=None):
    import kestrum.ebics as ebics
    e = c.setup["ebics"]
    made = (hook_bank_class() if hooked else ebics.EbicsBank)(keyring or ring(c), e["host_id"], url or e["url"])
    if hooked:
        made.context = c
    return made


def user(c, keyring=None, user_id=None):
    import kestrum.ebics as ebics
    e = c.setup["ebics"]
    return ebics.EbicsUser(keyring or ring(c), e["partner"], user_id or e["user"])


def client(c, user_id=None, version="H004", own=False, keys=None, url=None, with_user=True, cls=None):
    """A client of the ready subscriber (or of `user_id`) over a key ring of
    its own: with `own` over the caller's OwnDict, under H003 with a bank
    whose hook draws the order ids."""
    import kestrum.ebics as ebics
    keyring = ring(c, keys, own)
    made_bank = bank(c, keyring, hooked=version == "H003", url=url)
    return (cls or ebics.EbicsClient)(made_bank, user(c, keyring, user_id) if with_user else None, version)


def own_client(c, **kwargs):
    return client(c, cls=own_client_class(), **kwargs)


def certified_client(c):
    """A client of a new subscriber whose keys have certificates (H3K)."""
    made = client(c, spare(c, "NEW"))
    made.user.create_certificates(CN="Muster GmbH", O="Muster", C="DE")
    return made


def set_to(obj, name, value):
    setattr(obj, name, value)
    return obj


def closed_port():
    """A loopback port where nothing listens."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return "https://127.0.0.1:%d/ebics" % probe.getsockname()[1]


def downloaded(c, order_type="HKD"):
    """A client after a download whose receipt is pending, and its id."""
    made = client(c)
    made.download(order_type)
    return made, made.last_trans_id


def pending_order(c, kind):
    """A pending order of another user of the partner that no other call
    signs or cancels: its id and the Base64 digest of its data."""
    order_id = "%s%03d" % (kind, claim(c, "order-" + kind, c.setup["ebics"]["pool"]))
    return order_id, c.setup["ebics"]["orders"][order_id]


def unique(text="order"):
    """Order data no other upload of the process sent (the duplicate guard
    refuses data sent before)."""
    return ("%s %s" % (text, os.urandom(12).hex())).encode("ascii")


# --- payment documents ---------------------------------------------------------------------------

def account(iban="DE02120300000000202051", name="Muster GmbH", creditor=False):
    from kestrum.sepa import Account
    made = Account(iban, name)
    if creditor:
        made.set_creditor_id("DE98ZZZ09999999999")
    return made


def credit_transfer():
    from kestrum.sepa import Amount, SEPACreditTransfer
    made = SEPACreditTransfer(account())
    made.add_transaction(account("DE89370400440532013000", "Max Mustermann"), Amount("1.00"), "Rechnung 1")
    return made


def direct_debit(kind="CORE", cls=None):
    from kestrum.sepa import Amount, SEPADirectDebit
    made = (cls or SEPADirectDebit)(account(creditor=True), kind)
    debtor = account("DE89370400440532013000", "Max Mustermann")
    debtor.set_mandate("M-1", datetime.date(2020, 1, 2), recurrent=True)
    made.add_transaction(debtor, Amount("2.50"), "Beitrag")
    return made


@functools.lru_cache(maxsize=None)
def own_direct_debit_class():
    """The caller's direct debit: its scheme and rendering are Python code."""
    from kestrum.sepa import SEPADirectDebit

    class OwnDirectDebit(SEPADirectDebit):
        @property
        def type(self):
            return OwnStr(SEPADirectDebit.type.__get__(self))

        def render(self):
            return OwnBytes(SEPADirectDebit.render(self))

    return OwnDirectDebit


def declared(document, encoding="ISO-8859-15", scheme=None):
    """A payment document as text declared in `encoding`, with a character
    that only some encodings hold; `scheme` replaces the direct debit's."""
    text = document.render().decode("utf-8").replace("encoding='utf-8'", "encoding='%s'" % encoding, 1)
    if scheme is not None:
        text = text.replace("<Cd>CORE</Cd>", "<Cd>%s</Cd>" % scheme)
    return text.replace("Rechnung", "Rechnung \u20ac", 1).replace("Beitrag", "Beitrag \u20ac", 1)


# --- the caller's own objects ---------------------------------------------------------------------

class HashedCode(int):
    """A return code whose hash and comparison are Python code."""

    def __hash__(self):
        return int.__hash__(self)

    def __eq__(self, other):
        return int.__eq__(self, other)


class OwnUploads(list):
    """The duplicate guard's list of the caller's client class."""

    def __contains__(self, item):
        return list.__contains__(self, item)

    def __len__(self):
        return list.__len__(self)

    def append(self, item):
        list.append(self, item)

    def pop(self, *args):
        return list.pop(self, *args)


@functools.lru_cache(maxsize=None)
def own_client_class():
    """A client class of the caller's: the order parameter styles, the
    duplicate guard's list and the dry-run switch it keeps answer in Python."""
    import kestrum.ebics as ebics

    class OwnClient(ebics.EbicsClient):
        _DISTINCT_ORDER_PARAMS = OwnDict(ebics.EbicsClient._DISTINCT_ORDER_PARAMS)
        _recent_uploads = OwnUploads()

        @property
        def _test(self):
            return False

    return OwnClient


@functools.lru_cache(maxsize=None)
def switched_client_class(dry_run):
    """A client class of the caller's whose settings are plain objects of
    the caller's: a dry-run switch whose truth is Python code, the order
    parameter styles as the caller's text, the duplicate guard's list."""
    import kestrum.ebics as ebics

    class SwitchedClient(ebics.EbicsClient):
        _test = Flag(dry_run)
        _DISTINCT_ORDER_PARAMS = OwnDict({OwnStr(order_type): OwnStr(style)
                                          for order_type, style in ebics.EbicsClient._DISTINCT_ORDER_PARAMS.items()})
        _recent_uploads = OwnUploads()

    return SwitchedClient


def switched_client(c, dry_run=False, **kwargs):
    return client(c, cls=switched_client_class(dry_run), **kwargs)


@functools.lru_cache(maxsize=None)
def own_error_class(name):
    """A subclass of the return-code error `name` whose code table is the
    caller's: codes whose hash and comparison are Python code, names of the
    caller's text."""
    import kestrum.ebics as ebics
    base = getattr(ebics, name)
    table = OwnDict({HashedCode(code): OwnStr(text) for code, text in base._error_codes.items()})
    return type("Own" + name, (base,), {"_error_codes": table})


# --- the instances of the generated property reads --------------------------------------------------

INSTANCES = {
    "kestrum.ebics.EbicsKeyRing": lambda c: ring(c, own=True),
    "kestrum.ebics.EbicsBank": lambda c: bank(c, ring(c, own=True), hooked=True),
    "kestrum.ebics.EbicsUser": lambda c: user(c, ring(c, own=True)),
    "kestrum.ebics.EbicsClient": lambda c: client(c, own=True),
}


# --- the rows -------------------------------------------------------------------------------------------

def keyring_rows():
    import kestrum.ebics as ebics

    def passphrase(c):
        return OwnStr(c.setup["ebics"]["passphrase"])

    def live_then_other_passphrase(c):
        path = key_file(c)
        live = ebics.EbicsKeyRing(path, passphrase(c))
        return (lambda: (live, ebics.EbicsKeyRing(path, OwnStr("another passphrase"))), (), {})

    def broken_key_file(c):
        path = c.path("keys.json")
        with open(path, "w") as file:
            file.write('{"#USER": ')
        return (ebics.EbicsKeyRing, (OwnStr(path), passphrase(c)), {})

    def store(keyring, name):
        # The user's key set stored again, under the caller's text.
        return (keyring.__setitem__, (OwnStr(name), keyring["#USER"]), {})

    def key_exports(c):
        # What a caller does with a key set it read: the keys' and their
        # certificates' exports, formats named in the caller's text.
        keyring = ring(c, own=True)
        user(c, keyring).create_certificates(CN="Muster GmbH", O="Muster", C="DE")

        def exports():
            keys = keyring[OwnStr("#user")]
            for key in keys.values():
                key.export(OwnStr("pem"))
                key.export(OwnStr("der"), pkcs=OwnInt(1))
                key.export(OwnStr("pem"), OwnStr("export passphrase"))
                for cert in key.cert_chain:
                    cert.export(OwnStr("der"))
        return (exports, (), {})

    return {
        "kestrum.ebics.EbicsKeyRing": [
            lambda c: (ebics.EbicsKeyRing, (keys_of(c), passphrase(c)), {}),
            lambda c: (ebics.EbicsKeyRing, (OwnDict(keys_of(c)),), {"passphrase": passphrase(c)}),
            lambda c: (ebics.EbicsKeyRing, (OwnStr(key_file(c)), passphrase(c)), {}),
            lambda c: (ebics.EbicsKeyRing, (OwnStr(c.path("new.json")),), {}),
            live_then_other_passphrase,  # RuntimeError
            broken_key_file,  # ValueError
            lambda c: (ebics.EbicsKeyRing, (OwnDict(keys_of(c)), OwnStr("x")), {}),  # ValueError
            lambda c: (ebics.EbicsKeyRing, (OwnStr(c.folder() + "/missing/keys.json"), passphrase(c)), {}),
        ],
        "kestrum.ebics.EbicsKeyRing.__getitem__": [
            lambda c: (ring(c, own=True).__getitem__, (OwnStr("#user"),), {}),
            lambda c: (ring(c).__getitem__, (OwnStr("@" + c.setup["ebics"]["host_id"]),), {}),
            lambda c: (ring(c, pending_keys(c), own=True).__getitem__, (OwnStr("~" + c.setup["ebics"]["host_id"]),),
                       {}),
            lambda c: (file_ring(c).__getitem__, (OwnStr("~" + c.setup["ebics"]["host_id"]),), {}),
            lambda c: (ring(c, own=True).__getitem__, (OwnStr("user"),), {}),  # KeyError
            lambda c: (ring(c, own=True).__getitem__, (OwnStr(""),), {}),  # IndexError
            key_exports,
        ],
        "kestrum.ebics.EbicsKeyRing.__setitem__": [
            lambda c: store(ring(c, own=True), "#copy"),
            lambda c: store(file_ring(c), "#USER"),
            lambda c: store(ring(c), "user"),  # KeyError
            lambda c: (ring(c, own=True).__setitem__, (OwnStr("#X"), {"A": OwnStr("no key")}), {}),  # AttributeError
        ],
        "kestrum.ebics.EbicsKeyRing.__delitem__": [
            lambda c: (ring(c, own=True).__delitem__, (OwnStr("#user"),), {}),
            lambda c: (file_ring(c).__delitem__, (OwnStr("@" + c.setup["ebics"]["host_id"]),), {}),
            lambda c: (ring(c, own=True).__delitem__, (OwnStr("absent"),), {}),  # KeyError
        ],
        "kestrum.ebics.EbicsKeyRing.__contains__": [
            lambda c: (ring(c, own=True).__contains__, (OwnStr("#USER"),), {}),
            lambda c: (ring(c, own=True).__contains__, (OwnStr("#other"),), {}),
            lambda c: (file_ring(c).__contains__, (OwnStr("#USER"),), {}),
        ],
        "kestrum.ebics.EbicsKeyRing.set_pbkdf_iterations": [
            lambda c: (ring(c, own=True).set_pbkdf_iterations, (OwnInt(1000),), {"duration": OwnFloat(0.002)}),
            lambda c: (ring(c).set_pbkdf_iterations, (), {"iterations": 2000}),
            lambda c: (ring(c).set_pbkdf_iterations, (OwnInt(10),), {}),  # ValueError
        ],
        "kestrum.ebics.EbicsKeyRing.pbkdf_iterations=": [
            lambda c: (setattr, (ring(c, own=True), "pbkdf_iterations", OwnInt(1500)), {}),
            lambda c: (setattr, (ring(c), "pbkdf_iterations", OwnInt(5)), {}),  # ValueError
        ],
        "kestrum.ebics.EbicsKeyRing.save": [
            lambda c: (ring(c, own=True).save, (OwnStr(c.path("saved.json")),), {}),
            lambda c: (file_ring(c).save, (), {}),
            lambda c: (ring(c).save, (), {}),  # ValueError: no path
            lambda c: (ring(c, own=True).save, (OwnStr(c.folder() + "/missing/keys.json"),), {}),  # OSError
        ],
        "kestrum.ebics.EbicsKeyRing.change_passphrase": [
            lambda c: (ring(c, own=True).change_passphrase, (OwnStr("a new passphrase"),), {}),
            lambda c: (file_ring(c).change_passphrase, (OwnStr("a new passphrase"),), {}),
            lambda c: (ring(c).change_passphrase, (OwnStr(""),), {}),  # ValueError
        ],
    }


def bank_user_rows():
    import kestrum.ebics as ebics

    def user_without_keys(c):
        return user(c, ring(c, {}))

    def exported_keys(c):
        pems = user(c).export_keys(subscriber(c)["passphrase"])
        target = user_without_keys(c)
        return (target.import_keys, texts(c, "passphrase"),
                {"A006": OwnStr(pems["A006"]), "X002": OwnBytes(pems["X002"].encode("ascii")), "E002": pems["E002"]})

    def certificates(c):
        made = user(c)
        made.create_certificates(CN="Muster GmbH", O="Muster", C="DE")
        return made

    def imported_certificates(c):
        pems = certificates(c).export_certificates()
        target = user(c)
        return (target.import_certificates, (), {
            "A006": OwnStr(pems["A006"][0]), "X002": OwnList([OwnBytes(pems["X002"][0].encode("ascii"))]),
            "E002": (OwnStr(pems["E002"][0]),)})

    return {
        "kestrum.ebics.EbicsBank": [
            lambda c: (ebics.EbicsBank, (ring(c, own=True),) + texts(c, "host_id", "url"), {}),
            lambda c: (hook_bank_class(), (ring(c),), {"hostid": OwnStr("OTHERHOST"), "url": texts(c, "url")[0]}),
            lambda c: (ebics.EbicsBank, (OwnDict(), "HOST", "https://localhost/"), {}),  # TypeError
        ],
        "kestrum.ebics.EbicsBank.__str__": [
            lambda c: (bank(c, ring(c, own=True)).__str__, (), {}),
            lambda c: (str, (bank(c, hooked=True),), {}),
        ],
        "kestrum.ebics.EbicsBank.export_keys": [
            lambda c: (bank(c, ring(c, own=True)).export_keys, (), {}),
            lambda c: (bank(c, ring(c, {})).export_keys, (), {}),
        ],
        "kestrum.ebics.EbicsBank.activate_keys": [
            lambda c: (bank(c, ring(c, pending_keys(c), own=True)).activate_keys, (), {}),
            lambda c: (bank(c, ring(c, pending_keys(c))).activate_keys, (OwnInt(0),), {}),
            lambda c: (bank(c, ring(c, {}, own=True)).activate_keys, (), {"fail_silently": OwnStr("yes")}),
            lambda c: (bank(c, ring(c, {})).activate_keys, (Flag(False),), {}),  # RuntimeError
        ],
        "kestrum.ebics.EbicsUser": [
            lambda c: (ebics.EbicsUser, (ring(c, own=True),) + texts(c, "partner", "user") + (OwnStr("SYSTEM1"),), {}),
            lambda c: (ebics.EbicsUser, (ring(c, {}, own=True),), {"partnerid": OwnStr("P"), "userid": OwnStr("U")}),
            lambda c: (ebics.EbicsUser, (ring(c), OwnBytes(b"P"), "U"), {}),  # TypeError
        ],
        "kestrum.ebics.EbicsUser.__str__": [lambda c: (user(c, ring(c, own=True)).__str__, (), {})],
        "kestrum.ebics.EbicsUser.manual_approval=": [
            lambda c: (setattr, (user(c), "manual_approval", OwnInt(1)), {}),
            lambda c: (setattr, (user(c), "manual_approval", Flag(True)), {}),
        ],
        "kestrum.ebics.EbicsUser.create_keys": [
            lambda c: (user(c, ring(c, {}, own=True)).create_keys, (OwnStr("A005"), OwnInt(1536)), {}),
            lambda c: (user_without_keys(c).create_keys, (), {"bitlength": 1536}),
            lambda c: (user_without_keys(c).create_keys, (OwnStr("A006"), OwnInt(512)), {}),  # ValueError
        ],
        "kestrum.ebics.EbicsUser.import_keys": [
            exported_keys,
            lambda c: (user_without_keys(c).import_keys, (OwnStr("passphrase"),),
                       {"A006": OwnStr("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}),
        ],
        "kestrum.ebics.EbicsUser.export_keys": [
            lambda c: (user(c, ring(c, own=True)).export_keys, (OwnStr("export passphrase"), OwnInt(1)), {}),
            lambda c: (user(c).export_keys, (OwnStr("export passphrase"),), {"pkcs": 8}),
            lambda c: (user_without_keys(c).export_keys, (OwnStr("export passphrase"),), {}),
        ],
        "kestrum.ebics.EbicsUser.create_certificates": [
            lambda c: (user(c, ring(c, own=True)).create_certificates, (OwnInt(2),),
                       {"CN": OwnStr("Muster GmbH"), "O": OwnStr("Müster"), "C": OwnStr("DE")}),
            lambda c: (user_without_keys(c).create_certificates, (), {"CN": OwnStr("Muster")}),  # RuntimeError
        ],
        "kestrum.ebics.EbicsUser.import_certificates": [
            imported_certificates,
            lambda c: (user(c).import_certificates, (), {"A006": OwnStr("no certificate")}),  # ValueError
        ],
        "kestrum.ebics.EbicsUser.export_certificates": [
            lambda c: (certificates(c).export_certificates, (), {}),
            lambda c: (user(c, ring(c, own=True)).export_certificates, (), {}),
        ],
        "kestrum.ebics.EbicsUser.create_ini_letter": [
            lambda c: (user(c, ring(c, own=True)).create_ini_letter, (OwnStr("Test Bank"),),
                       {"path": OwnStr(c.path("letter.pdf")), "lang": OwnStr("de")}),
            lambda c: (user(c).create_ini_letter, (OwnStr("Banque d'essai"),), {"lang": OwnStr("fr")}),
            lambda c: (user(c).create_ini_letter, ("Test Bank",), {}),
            lambda c: (user(c).create_ini_letter, ("Test Bank", c.folder() + "/missing/letter.pdf"), {}),  # OSError
        ],
    }


def client_rows():
    import kestrum.ebics as ebics
    from kestrum.sepa import SEPADirectDebit
    dates = lambda: (OwnDate(2024, 1, 1), own_datetime(2024, 1, 31, 12, 0))  # noqa: E731

    def hv_sign(name, with_details):
        def make(c):
            order_id, digest = pending_order(c, name[-1])
            made = client(c)
            if with_details:
                return (getattr(made, name), (OwnStr(order_id), OwnStr("CCT"), OwnStr(digest)) + texts(c, "partner"),
                        {})
            return (getattr(made, name), (OwnStr(order_id),), {})
        return make

    def receipt(success, order_type="HKD"):
        def make(c):
            made, trans_id = downloaded(c, order_type)
            return (made.confirm_download, (OwnStr(trans_id),), {"success": success})
        return make

    def leaving(exc_info, order_type="HKD"):
        def make(c):
            made, _ = downloaded(c, order_type)
            return (made.__exit__, exc_info, {})
        return make

    def new_subscriber(order, version="H004", own=False):
        return lambda c: (getattr(client(c, spare(c, "NEW"), version, own=own), order), (), {})

    def ready_subscriber(order, *args, own=False, **kwargs):
        return lambda c: (getattr(client(c, spare(c, "RDY"), own=own), order), args, kwargs)

    def setting(name, value):
        return lambda c: (setattr, (client(c), name, value), {})

    def construction(cls, *version, own=False, hooked=False):
        def make(c):
            keyring = ring(c, own=own)
            return (cls, (bank(c, keyring, hooked=hooked), user(c, keyring)) + version, {})
        return make

    return {
        "kestrum.ebics.EbicsClient": [
            construction(ebics.EbicsClient, OwnStr("H004"), own=True),
            construction(ebics.EbicsClient, OwnStr("H003"), own=True, hooked=True),
            construction(own_client_class()),
            construction(switched_client_class(False)),
            lambda c: (ebics.EbicsClient, (bank(c), None), {}),
            lambda c: (ebics.EbicsClient, (bank(c), user(c, ring(c, {}))), {}),  # RuntimeError: no user keys
        ],
        "kestrum.ebics.EbicsClient.check_ssl_certificates=": [setting("check_ssl_certificates", OwnInt(0)),
                                                             setting("check_ssl_certificates", Flag(True))],
        "kestrum.ebics.EbicsClient.timeout=": [setting("timeout", OwnInt(7)), setting("timeout", OwnFloat(2.5)),
                                              setting("timeout", 1 << 80)],  # OverflowError
        "kestrum.ebics.EbicsClient.suppress_no_data_error=": [setting("suppress_no_data_error", OwnStr("yes")),
                                                             setting("suppress_no_data_error", Flag(False))],
        "kestrum.ebics.EbicsClient.upload": [
            lambda c: (client(c, own=True).upload, (OwnStr("ZUP"), OwnBytes(unique())),
                       {"params": OwnDict(DateRange=OwnDict(Start=OwnStr("2024-01-01"), End="2024-01-31"))}),
            lambda c: (client(c).upload, ("ZUP", OwnBytes(hashlib.sha256(b"").digest())), {"prehashed": True}),
            lambda c: (client(c, version="H003").upload, (OwnStr("ZUP"), unique()), {"params": []}),
            lambda c: (client(c).upload, (OwnStr("ZUD"), unique()), {}),  # the bank drops the transfer
            lambda c: (client(c).upload, ("ZUP", unique()), {"params": {"DateRange": b"\xff"}}),  # UnicodeDecodeError
            lambda c: (switched_client(c).upload, (OwnStr("ZUP"), OwnBytes(unique())),
                       {"params": OwnDict(DateRange=OwnDict(Start="2024-01-01", End=OwnStr("2024-01-31")))}),
            lambda c: (switched_client(c, True).upload, ("ZUP", unique()), {}),  # SystemExit: the dry run's request
        ],
        "kestrum.ebics.EbicsClient.download": [
            lambda c: (client(c, own=True).download, (OwnStr("HKD"),), {}),
            lambda c: (client(c).download, (OwnStr("HAA"),),
                       {"params": OwnList([OwnDict(DateRange={"Start": "2024-01-01", "End": OwnStr("2024-01-31")})])}),
            lambda c: (client(c).download, ("ZHS",), {}),  # the bank's HTTP status 500
            lambda c: (client(c).download, ("ZDR",), {}),  # the bank closes the connection
            lambda c: (client(c).download, ("ZHC",), {}),  # EbicsTechnicalError
            lambda c: (client(c).download, ("ZBC",), {}),  # EbicsFunctionalError
            lambda c: (client(c).download, ("HKD", {"Bad": object()}), {}),  # TypeError
        ],
        "kestrum.ebics.EbicsClient.confirm_download": [
            receipt(True),
            receipt(False),
            lambda c: (downloaded(c)[0].confirm_download, (), {}),
            receipt(True, "ZRC"),  # the bank's HTTP status 500, raised
            lambda c: (downloaded(c, "ZRC")[0].confirm_download, (), {}),  # the same, logged
            lambda c: (client(c).confirm_download, (OwnStr("0123456789ABCDEF"),), {}),  # ValueError
        ],
        "kestrum.ebics.EbicsClient.__enter__": [lambda c: (client(c).__enter__, (), {})],
        "kestrum.ebics.EbicsClient.__exit__": [
            leaving((None, None, None)),
            leaving((ValueError, ValueError("failed"), None)),
            leaving((None, None, None), "ZRC"),  # the receipt fails, logged
        ],
        # --- key management ---
        "kestrum.ebics.EbicsClient.HEV": [
            lambda c: (client(c, own=True).HEV, (), {}),
            lambda c: (client(c, url=closed_port(), with_user=False).HEV, (), {}),
            lambda c: (client(c, url=subscriber(c)["untrusted_url"]).HEV, (), {}),
            lambda c: (client(c, url=subscriber(c)["other_host_url"]).HEV, (), {}),
            lambda c: (set_to(client(c, url=subscriber(c)["untrusted_url"]), "check_ssl_certificates", False).HEV,
                       (), {}),
        ],
        "kestrum.ebics.EbicsClient.INI": [new_subscriber("INI"), new_subscriber("INI", "H003", own=True),
                                          lambda c: (client(c).INI, (), {})],  # EbicsTechnicalError: ready
        "kestrum.ebics.EbicsClient.HIA": [new_subscriber("HIA", own=True), new_subscriber("HIA", "H003")],
        "kestrum.ebics.EbicsClient.H3K": [lambda c: (certified_client(c).H3K, (), {}),
                                          new_subscriber("H3K")],  # RuntimeError: no certificates
        "kestrum.ebics.EbicsClient.PUB": [
            ready_subscriber("PUB", OwnInt(1536), OwnStr("A005")),
            ready_subscriber("PUB", own=True, bitlength=1536),
            lambda c: (client(c).PUB, (OwnInt(1024),), {}),  # ValueError
        ],
        "kestrum.ebics.EbicsClient.HCA": [ready_subscriber("HCA", OwnInt(1536), own=True)],
        "kestrum.ebics.EbicsClient.HCS": [ready_subscriber("HCS", 1536, keyversion=OwnStr("A006"), own=True)],
        "kestrum.ebics.EbicsClient.HPB": [
            lambda c: (client(c, own=True).HPB, (), {}),
            lambda c: (client(c, version="H003").HPB, (), {}),
            new_subscriber("HPB"),  # EbicsTechnicalError: not ready
        ],
        # --- downloads ---
        "kestrum.ebics.EbicsClient.STA": [
            lambda c: (client(c, own=True).STA, dates(), {"parsed": True}),
            lambda c: (client(c).STA, (OwnStr("2024-01-01"), OwnStr("2024-01-31T10:00:00")), {}),
            lambda c: (client(c).STA, (OwnStr("2024-13-01"),), {}),  # ValueError
            lambda c: (client(c, keys={"#USER": keys_of(c)["#USER"]}).STA, (), {}),  # RuntimeError: no bank keys
        ],
        "kestrum.ebics.EbicsClient.VMK": [lambda c: (client(c).VMK, dates(), {"parsed": True})],
        "kestrum.ebics.EbicsClient.PTK": [lambda c: (client(c).PTK, dates(), {})],
        "kestrum.ebics.EbicsClient.HAC": [lambda c: (client(c).HAC, dates(), {"parsed": True})],
        "kestrum.ebics.EbicsClient.HKD": [lambda c: (client(c).HKD, (), {"parsed": True})],
        "kestrum.ebics.EbicsClient.HTD": [lambda c: (client(c).HTD, (), {}),
                                          lambda c: (set_to(client(c), "_test", True).HTD, (), {}),  # dry run
                                          lambda c: (switched_client(c).HTD, (), {"parsed": True}),
                                          lambda c: (switched_client(c, True).HTD, (), {})],  # dry run
        "kestrum.ebics.EbicsClient.HPD": [lambda c: (client(c).HPD, (), {"parsed": True})],
        "kestrum.ebics.EbicsClient.HAA": [lambda c: (client(c).HAA, (True,), {})],
        "kestrum.ebics.EbicsClient.C52": [lambda c: (client(c).C52, dates(), {"parsed": True})],
        "kestrum.ebics.EbicsClient.C53": [lambda c: (client(c).C53, (), {})],
        "kestrum.ebics.EbicsClient.C54": [lambda c: (client(c).C54, (OwnStr("2024-01-01"),), {"parsed": True})],
        "kestrum.ebics.EbicsClient.CRZ": [lambda c: (client(c).CRZ, (), {"parsed": True})],
        "kestrum.ebics.EbicsClient.CDZ": [
            lambda c: (client(c).CDZ, (), {}),  # EbicsFunctionalError: no data
            lambda c: (set_to(client(c), "suppress_no_data_error", True).CDZ, (), {}),
        ],
        # --- payments and files ---
        "kestrum.ebics.EbicsClient.CCT": [
            lambda c: (client(c, own=True).CCT, (credit_transfer(),), {}),
            lambda c: (client(c).CCT, (declared(credit_transfer()),), {}),
            lambda c: (client(c).CCT, (OwnStr(declared(credit_transfer())),), {}),
            lambda c: (client(c).CCT, (OwnBytes(credit_transfer().render()),), {}),
            lambda c: (client(c).CCT, (declared(credit_transfer(), "x-no-such-codec"),), {}),  # LookupError
            lambda c: (client(c).CCT, (declared(credit_transfer(), "ascii"),), {}),  # UnicodeEncodeError
        ],
        "kestrum.ebics.EbicsClient.CDD": [
            lambda c: (client(c).CDD, (direct_debit(),), {}),
            lambda c: (client(c, own=True).CDD, (direct_debit(cls=own_direct_debit_class()),), {}),
            lambda c: (client(c).CDD, (OwnStr(declared(direct_debit())),), {}),
            lambda c: (client(c).CDD, (direct_debit("B2B"),), {}),  # ValueError: scheme
        ],
        "kestrum.ebics.EbicsClient.CD1": [
            lambda c: (client(c).CD1, (declared(direct_debit(), scheme="COR1"),), {}),
            lambda c: (client(c).CD1, (direct_debit(cls=own_direct_debit_class()),), {}),  # ValueError: scheme
        ],
        "kestrum.ebics.EbicsClient.CDB": [
            lambda c: (client(c).CDB, (direct_debit("B2B"),), {}),
            lambda c: (client(c).CDB, (OwnStr(declared(direct_debit("B2B"))),), {}),
            lambda c: (client(c).CDB, (SEPADirectDebit(account(creditor=True), "B2B"),), {}),  # RuntimeError
        ],
        "kestrum.ebics.EbicsClient.FUL": [
            lambda c: (client(c, own=True).FUL, (OwnStr("pain.001.001.03"), OwnBytes(unique()), OwnStr("DE")),
                       {"TEST": OwnStr("TRUE")}),
            lambda c: (client(c, version="H003").FUL, ("pain.001.001.03", OwnStr(unique().decode("ascii"))), {}),
            lambda c: (own_client(c).FUL, ("pain.001.001.03", unique()), {}),
        ],
        "kestrum.ebics.EbicsClient.FDL": [
            lambda c: (client(c).FDL, (OwnStr(subscriber(c)["file_formats"][0]),) + dates(),
                       {"country": OwnStr("DE"), "TEST": OwnStr("TRUE")}),
            lambda c: (client(c, own=True).FDL, (OwnStr(subscriber(c)["file_formats"][1]),), {}),
            lambda c: (switched_client(c).FDL, (subscriber(c)["file_formats"][0],), {"TEST": OwnStr("TRUE")}),
            lambda c: (switched_client(c, True).FDL, (subscriber(c)["file_formats"][0],) + dates(), {}),  # dry run
        ],
        # --- distributed signatures ---
        "kestrum.ebics.EbicsClient.HVU": [
            lambda c: (client(c).HVU, (OwnList([OwnStr("CCT"), "CDD"]),), {"parsed": True}),
            lambda c: (own_client(c).HVU, (), {}),
        ],
        "kestrum.ebics.EbicsClient.HVZ": [
            lambda c: (client(c).HVZ, (OwnStr("CCT"),), {"parsed": True}),
            lambda c: (client(c).HVZ, (("CCT", OwnStr("CDD")),), {}),
            lambda c: (switched_client(c).HVZ, (OwnStr("CCT"),), {"parsed": True}),
        ],
        "kestrum.ebics.EbicsClient.HVD": [
            lambda c: (client(c).HVD, (OwnStr("D000"), OwnStr("CCT")) + texts(c, "partner"), {"parsed": True}),
            lambda c: (client(c).HVD, (OwnStr("D000"),), {}),
            lambda c: (client(c).HVD, (OwnStr("Q999"),), {}),  # ValueError: not found
        ],
        "kestrum.ebics.EbicsClient.HVT": [
            lambda c: (client(c).HVT, (OwnStr("D000"), OwnStr("CCT"), True, OwnInt(10), OwnInt(0)),
                       {"partnerid": texts(c, "partner")[0], "parsed": True}),
            lambda c: (client(c).HVT, (OwnStr("D000"),), {"limit": 5}),
        ],
        "kestrum.ebics.EbicsClient.HVE": [hv_sign("HVE", True), hv_sign("HVE", False)],
        "kestrum.ebics.EbicsClient.HVS": [hv_sign("HVS", True), hv_sign("HVS", False)],
        "kestrum.ebics.EbicsClient.SPR": [ready_subscriber("SPR", own=True)],
        "kestrum.ebics.EbicsClientCompat": [
            lambda c: (ebics.EbicsClientCompat,
                       (OwnDict(keys_of(c)),) + texts(c, "passphrase", "url", "host_id", "partner", "user"),
                       {"keyversion": OwnStr("A005"), "version": OwnStr("H004")}),
            lambda c: (ebics.EbicsClientCompat, (OwnStr(key_file(c)),)
                       + texts(c, "passphrase", "url", "host_id", "partner", "user", own=False) + (OwnStr("SYS"),), {}),
        ],
    }


def error_rows():
    import kestrum.ebics as ebics
    return {
        "kestrum.ebics.EbicsVerificationError": [lambda c: (ebics.EbicsVerificationError, (OwnStr("x"), 1), {})],
        "kestrum.ebics.EbicsTechnicalError": [
            lambda c: (ebics.EbicsTechnicalError, (OwnInt(61099), OwnStr("Internal error")), {}),
            lambda c: (ebics.EbicsTechnicalError, (OwnInt(12345),), {}),
            lambda c: (ebics.EbicsTechnicalError, (HashedCode(91002),), {"message": OwnStr("")}),
            lambda c: (own_error_class("EbicsTechnicalError"), (OwnInt(61099),), {}),
            lambda c: (own_error_class("EbicsTechnicalError"), (OwnInt(12345),), {}),  # not in the table
        ],
        "kestrum.ebics.EbicsFunctionalError": [
            lambda c: (ebics.EbicsFunctionalError, (HashedCode(90005),), {}),
            lambda c: (ebics.EbicsFunctionalError, (OwnStr("090005"), None), {}),
            lambda c: (ebics.EbicsFunctionalError, (), {}),  # TypeError
            lambda c: (own_error_class("EbicsFunctionalError"), (HashedCode(90005),), {"message": None}),
        ],
        "kestrum.ebics.EbicsTechnicalError.__reduce__": [
            lambda c: (ebics.EbicsTechnicalError(OwnInt(61099), OwnStr("Internal error")).__reduce__, (), {}),
            lambda c: (own_error_class("EbicsTechnicalError")(OwnInt(12345)).__reduce__, (), {}),
        ],
        "kestrum.ebics.EbicsFunctionalError.__reduce__": [
            lambda c: (own_error_class("EbicsFunctionalError")(HashedCode(90005)).__reduce__, (), {}),
            # made again from what it gives: copyreg's and the error's own Python code
            lambda c: (copy.copy, (ebics.EbicsFunctionalError(OwnStr("090005"), OwnStr("none")),), {}),
        ],
    }


def rows():
    made = {**keyring_rows(), **bank_user_rows(), **client_rows(), **error_rows()}
    return made


# The module is swept in parts, each in a test and processes of its own, so
# that each takes a fraction of the module's time (most of which the
# client's transactions with the bank take): the client's uploads, its
# downloads, the rest of the client (set-up, settings, key management), and
# the rest of the module.
UPLOADS = {"upload", "CCT", "CDD", "CD1", "CDB", "FUL", "HVE", "HVS"}
DOWNLOADS = {"download", "confirm_download", "__exit__", "STA", "VMK", "PTK", "HAC", "HKD", "HTD", "HPD", "HAA",
             "C52", "C53", "C54", "CRZ", "CDZ", "FDL", "HVU", "HVZ", "HVD", "HVT"}


def part_of(entry):
    """The sweep group of one of the module's entries."""
    if not entry.startswith("kestrum.ebics.EbicsClient"):
        return "ebics"
    owner, _, name = entry.rpartition(".")
    if owner == "kestrum.ebics.EbicsClient":
        if name in UPLOADS:
            return "ebics_uploads"
        if name in DOWNLOADS:
            return "ebics_downloads"
    return "ebics_client"
