"""One bank of the test server: its keys, subscribers, order data and the
EBICS protocol as the bank side runs it."""
import dataclasses
import datetime
import hashlib
import itertools
import os
import threading
import zlib
from typing import Callable

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID
from lxml import etree
from lxml.builder import ElementMaker

from . import codes, crypto
from .crypto import DS, b64
from .schemas import H000, PROTOCOLS, S001, VERSIONS, parse

MAX_SEGMENT = 1048576  # characters of packed order data per segment
VERSION_NUMBERS = {"H003": "02.40", "H004": "02.50"}
KEY_LETTERS = {"A": "Signature", "X": "Authentication", "E": "Encryption"}
KEY_VERSIONS = {"A": ("A005", "A006"), "X": ("X002",), "E": ("E002",)}
VERSION_CODES = {"A": "091201", "X": "091202", "E": "091203"}
LENGTH_CODES = {"A": "091204", "X": "091205", "E": "091206"}
# order types whose order parameters have an element of their own
PARAM_STYLES = {t: t for t in ("FUL", "FDL", "HVU", "HVD", "HVZ", "HVT", "HVE", "HVS")}
DOWNLOAD_ONLY = {"STA", "VMK", "PTK", "HAC", "HKD", "HTD", "HPD", "HAA", "C52", "C53", "C54", "CRZ", "CDZ", "FDL",
                 "HVU", "HVZ", "HVD", "HVT", "HPB", "HEV"}
UPLOAD_ONLY = {"CCT", "CDD", "CD1", "CDB", "FUL", "HVE", "HVS", "SPR", "PUB", "HCA", "HCS", "INI", "HIA", "H3K"}
SIGNATURE_ONLY = {"HVE", "HVS", "SPR"}  # uploads without order data
STATES = ("New", "PartlyInitialisedINI", "PartlyInitialisedHIA", "Initialised", "Ready", "Suspended")


def _timestamp():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _localname(element):
    return etree.QName(element).localname


def _path(namespace, path):
    return "/".join("{%s}%s" % (namespace, step) for step in path.split("/"))


def to_plain(element):
    """An element's content as plain data: a text for a leaf without
    attributes, else a dict of "@attribute", child names (a list when a name
    repeats) and "#text"."""
    children = [child for child in element if isinstance(child.tag, str)]
    if not children and not element.attrib:
        return element.text or ""
    result = {"@" + name: value for name, value in element.attrib.items()}
    for child in children:
        name, value = _localname(child), to_plain(child)
        if name in result:
            if not isinstance(result[name], list):
                result[name] = [result[name]]
            result[name].append(value)
        else:
            result[name] = value
    if element.text and element.text.strip():
        result["#text"] = element.text
    return result


class Refusal(Exception):
    """Ends the processing of a request with a return code."""

    def __init__(self, code, business=False):
        super().__init__(code)
        self.code = code
        self.business = business


@dataclasses.dataclass
class Fault:
    """A fault the bank injects into its answer to matching requests.

    Matching: `order_type` (also "HEV", "INI", "HIA", "H3K", "HPB"), `phase`
    ("Initialisation", "Transfer", "Receipt"; key-management and version
    requests have none) and `segment` (the segment number of a transfer);
    none matches everything. `times` is how many matching requests get the
    fault (none: all of them); so `Fault(phase="Transfer", segment=2,
    delay=3)` makes only the first try of segment 2 late, and the client's
    resend of it is answered at once (the bank answers a repeated segment as
    it answered the first).

    Effects: `delay` seconds before the answer goes out (the request is still
    processed); `held_until` (an Event) keeps it back until the event is set,
    at most the server's HOLD_BOUND seconds; `drop` closes the connection without answer;
    `lose_answer` processes the request as usual and then closes the
    connection without its answer (what the bank did stands), or, with
    `http_status`, answers that status in its place (a gateway that lost the
    bank's answer); `http_status` alone answers with that status and
    `raw_body` (or a short HTML page) without processing the request;
    `raw_body` alone answers with those bytes; `header_code` and `body_code`
    answer with these return codes instead of processing the request
    (`report_text` replaces the bank's text, "" leaves it empty);
    `auth_signature` "missing", "wrong" (another key), "tampered-digest" or
    "not-base64" (a SignatureValue that is no Base64);
    `digest_method` writes another algorithm name into DigestMethod."""

    order_type: str | None = None
    phase: str | None = None
    segment: int | None = None
    times: int | None = 1
    delay: float = 0.0
    held_until: threading.Event | None = None
    drop: bool = False
    lose_answer: bool = False
    http_status: int | None = None
    raw_body: bytes | None = None
    header_code: str | int | None = None
    body_code: str | int | None = None
    report_text: str | None = None
    auth_signature: str | None = None
    digest_method: str | None = None
    hits: int = 0

    def __post_init__(self):
        if self.auth_signature not in (None, "missing", "wrong", "tampered-digest", "not-base64"):
            raise ValueError("auth_signature must be 'missing', 'wrong', 'tampered-digest' or 'not-base64'")
        if self.header_code is not None:
            self.header_code = codes.code_text(self.header_code)
        if self.body_code is not None:
            self.body_code = codes.code_text(self.body_code)

    def matches(self, record):
        return ((self.times is None or self.hits < self.times)
                and self.order_type in (None, record.order_type)
                and self.phase in (None, record.phase)
                and self.segment in (None, record.segment))

    @property
    def replaces_answer(self):
        return (self.drop or (self.http_status is not None and not self.lose_answer) or self.raw_body is not None
                or self.header_code is not None or self.body_code is not None)


@dataclasses.dataclass
class RequestRecord:
    """One request as the bank received it, and what it answered."""

    raw: bytes
    path: str
    content_type: str | None
    valid: bool = True
    errors: list = dataclasses.field(default_factory=list)
    root: str | None = None  # local name of the document element
    kind: str | None = None  # "HEV", "unsecured", "unsigned", "nopubkeydigests", "transaction"
    version: str | None = None
    host_id: str | None = None
    partner_id: str | None = None
    user_id: str | None = None
    order_type: str | None = None
    phase: str | None = None
    segment: int | None = None
    transaction_id: str | None = None
    status: int | None = None
    response: bytes | None = None
    return_code: str | None = None  # the header's (or HEV's) return code
    body_return_code: str | None = None
    response_errors: list = dataclasses.field(default_factory=list)
    fault: Fault | None = None


class BankKey:
    """A key pair of the bank, with an optional self-signed certificate."""

    def __init__(self, version, private_key, certificate=None):
        self.version = version
        self.private_key = private_key
        self.public_key = private_key.public_key()
        self.certificate = certificate  # DER bytes
        self.digest = crypto.key_digest(self.public_key)

    @property
    def hash_hex(self):
        return self.digest.hex()

    @property
    def hash_b64(self):
        return b64(self.digest)

    @property
    def public_pem(self):
        return self.public_key.public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")


@dataclasses.dataclass
class SubscriberKey:
    version: str
    public_key: rsa.RSAPublicKey
    certificates: list = dataclasses.field(default_factory=list)  # DER bytes, own certificate first

    @property
    def digest(self):
        return crypto.key_digest(self.public_key)

    @property
    def hash_hex(self):
        return self.digest.hex()


def _public_key(key, passphrase=None):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.public_key()
    if isinstance(key, rsa.RSAPublicKey):
        return key
    if isinstance(key, str):
        key = key.encode("ascii")
    if b"PRIVATE KEY" in key:
        password = passphrase.encode("utf-8") if isinstance(passphrase, str) else passphrase
        return serialization.load_pem_private_key(key, password).public_key()
    return serialization.load_pem_public_key(key)


class Subscriber:
    """A subscriber (partner id, user id) of one bank and its state."""

    def __init__(self, bank, partner_id, user_id, system_id=None, state="New", name=None):
        if state not in STATES:
            raise ValueError("state must be one of %s" % (STATES,))
        self.bank = bank
        self.partner_id = partner_id
        self.user_id = user_id
        self.system_id = system_id
        self.name = name
        self.state = state
        self.keys = {}  # "A", "X", "E" -> SubscriberKey
        self.nonces = set()

    def __repr__(self):
        return "<Subscriber %s/%s %s>" % (self.partner_id, self.user_id, self.state)

    def activate(self):
        """The bank has checked the initialisation letter: Initialised ->
        Ready."""
        with self.bank.lock:
            if self.state != "Initialised":
                raise RuntimeError("subscriber is %s, not Initialised" % self.state)
            self.state = "Ready"

    def set_keys(self, signature, authentication, encryption, signature_version="A006", state="Ready",
                 passphrase=None):
        """Gives the subscriber public keys without INI and HIA (keys as
        cryptography key objects or PEM, private or public; `passphrase`
        opens encrypted private PEM)."""
        with self.bank.lock:
            self.keys = {"A": SubscriberKey(signature_version, _public_key(signature, passphrase)),
                         "X": SubscriberKey("X002", _public_key(authentication, passphrase)),
                         "E": SubscriberKey("E002", _public_key(encryption, passphrase))}
            self.state = state

    def key_hash(self, letter):
        """The hex digest of a key the bank holds ("A", "X" or "E")."""
        return self.keys[letter].hash_hex


@dataclasses.dataclass
class Upload:
    """A completed upload transaction (accepted or refused)."""

    order_type: str
    order_id: str | None
    transaction_id: str | None
    partner_id: str
    user_id: str
    version: str
    order_attribute: str
    params: object
    params_xml: bytes
    num_segments: int
    signature_xml: bytes = b""
    order_data: bytes | None = None
    signature_version: str | None = None
    signature_valid: bool | None = None
    segments: list = dataclasses.field(default_factory=list)
    resent_segments: list = dataclasses.field(default_factory=list)
    key_changes: tuple = ()
    return_code: str | None = None  # the business return code of the completion

    @property
    def accepted(self):
        return self.return_code == "000000"


@dataclasses.dataclass
class Download:
    """A download transaction the bank opened."""

    order_type: str
    transaction_id: str
    partner_id: str
    user_id: str
    version: str
    params: object
    params_xml: bytes
    data: bytes
    num_segments: int
    segments_sent: list = dataclasses.field(default_factory=list)
    receipt: int | None = None  # 0 positive, 1 negative


@dataclasses.dataclass
class PendingOrder:
    """An order waiting for further signatures (distributed signature)."""

    order_type: str
    order_id: str
    data: bytes
    partner_id: str
    user_id: str
    num_sig_required: int = 2
    file_format: str | None = None
    signers: list = dataclasses.field(default_factory=list)
    state: str = "pending"  # "pending", "released", "cancelled"
    timestamp: str = dataclasses.field(default_factory=_timestamp)

    @property
    def digest(self):
        """SHA-256 of the order data as the electronic signature covers it."""
        return hashlib.sha256(crypto.es_input(self.data)).digest()


@dataclasses.dataclass
class _Source:
    order_type: str
    data: bytes | Callable
    segments: int
    file_format: str | None
    subscriber: tuple | None
    once: bool


@dataclasses.dataclass
class _Transaction:
    id: str
    kind: str  # "upload" or "download"
    subscriber: Subscriber
    version: str
    order_type: str
    record: object  # Upload or Download
    key: bytes
    num_segments: int
    segments: list = dataclasses.field(default_factory=list)
    answers: dict = dataclasses.field(default_factory=dict)  # segment -> (header, body) codes
    closed: bool = False
    signature_document: object = None


_KEY_CACHE = {}


def _bank_keys(host_id, certificates):
    """Bank key pairs, made once per host id and test process."""
    entry = (host_id, certificates)
    if entry not in _KEY_CACHE:
        keys = {}
        for letter, version in (("X", "X002"), ("E", "E002")):
            private = rsa.generate_private_key(65537, 2048)
            certificate = None
            if certificates:
                name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "%s %s" % (host_id, version))])
                now = datetime.datetime.now(datetime.timezone.utc)
                certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                               .public_key(private.public_key()).serial_number(x509.random_serial_number())
                               .not_valid_before(now - datetime.timedelta(days=1))
                               .not_valid_after(now + datetime.timedelta(days=365))
                               .sign(private, hashes.SHA256())).public_bytes(serialization.Encoding.DER)
            keys[letter] = BankKey(version, private, certificate)
        _KEY_CACHE[entry] = keys
    return _KEY_CACHE[entry]


def key_info(maker, letter, version, public_key, certificates=()):
    """An AuthenticationPubKeyInfo or EncryptionPubKeyInfo element (or
    SignaturePubKeyInfo) built by `maker`."""
    numbers = public_key.public_numbers()
    ds = ElementMaker(namespace=DS, nsmap={"ds": DS})
    children = []
    if certificates:
        children.append(ds.X509Data(*[ds.X509Certificate(b64(der)) for der in certificates]))
    children.append(maker.PubKeyValue(ds.RSAKeyValue(ds.Modulus(b64(crypto.int_bytes(numbers.n))),
                                                     ds.Exponent(b64(crypto.int_bytes(numbers.e)))),
                                      maker.TimeStamp(_timestamp())))
    children.append(maker(KEY_LETTERS[letter] + "Version", version))
    return maker(KEY_LETTERS[letter] + "PubKeyInfo", *children)


class Bank:
    """One host id of the test server. See the package documentation."""

    def __init__(self, server, host_id, versions=("H003", "H004"), keys=None, certificates=False):
        self.server = server
        self.lock = server.lock
        self.host_id = host_id
        self.versions = tuple(versions)
        if keys is None:
            self.keys = dict(_bank_keys(host_id, certificates))
        else:
            self.keys = {letter: key if isinstance(key, BankKey) else BankKey({"X": "X002", "E": "E002"}[letter], key)
                         for letter, key in keys.items()}
        self.subscribers = {}
        self.uploads = []
        self.downloads = []
        self.receipts = {}  # transaction id -> receipt code (0 or 1)
        self.pending_orders = {}
        self.faults = []
        self._sources = []
        self._transactions = {}
        self._order_ids = itertools.count(1)

    def __repr__(self):
        return "<Bank %s %s>" % (self.host_id, "/".join(self.versions))

    # --- the test-facing API -------------------------------------------------

    @property
    def url(self):
        return self.server.url

    @property
    def other_host_url(self):
        return self.server.other_host_url

    @property
    def untrusted_url(self):
        return self.server.untrusted_url

    @property
    def requests(self):
        return [r for r in self.server.requests if r.host_id == self.host_id]

    def public_keys_pem(self):
        """The bank's public keys as {version: PEM text}."""
        return {key.version: key.public_pem for key in self.keys.values()}

    def add_subscriber(self, partner_id, user_id, system_id=None, state="New", name=None):
        with self.lock:
            subscriber = Subscriber(self, partner_id, user_id, system_id, state, name)
            self.subscribers[(partner_id, user_id)] = subscriber
            return subscriber

    def subscriber(self, partner_id, user_id):
        return self.subscribers[(partner_id, user_id)]

    def set_download(self, order_type, data, segments=1, file_format=None, subscriber=None, once=False):
        """Order data the bank delivers for `order_type`: bytes, or a callable
        given the order parameters (plain form) that returns bytes or none
        (no data). `file_format` restricts it to FDL requests for that file
        format; `subscriber` to one subscriber; `once` drops it after one
        download. The latest matching entry wins."""
        if segments < 1:
            raise ValueError("segments must be at least 1")
        owner = (subscriber.partner_id, subscriber.user_id) if isinstance(subscriber, Subscriber) else subscriber
        with self.lock:
            self._sources.insert(0, _Source(order_type, data, segments, file_format, owner, once))

    def clear_downloads(self, order_type=None):
        with self.lock:
            self._sources = [s for s in self._sources if order_type not in (None, s.order_type)]

    def add_pending_order(self, order_type, data, originator, order_id=None, num_sig_required=2, file_format=None):
        """An order waiting for further signatures, submitted (and signed) by
        `originator` (a Subscriber or (partner id, user id))."""
        partner_id, user_id = ((originator.partner_id, originator.user_id)
                               if isinstance(originator, Subscriber) else originator)
        with self.lock:
            order = PendingOrder(order_type, order_id or self._next_order_id(), data, partner_id, user_id,
                                 num_sig_required, file_format, signers=[(partner_id, user_id)])
            self.pending_orders[order.order_id] = order
            return order

    def inject(self, fault=None, **settings):
        """Adds a Fault (or one made of the keyword arguments); returns it."""
        fault = fault or Fault(**settings)
        with self.lock:
            self.faults.append(fault)
        return fault

    def expect_invalid_requests(self):
        """Declares that this test sends schema-invalid requests on purpose."""
        self.server.invalid_requests_expected = True

    def uploads_of(self, order_type):
        return [u for u in self.uploads if u.order_type == order_type]

    # --- server side ---------------------------------------------------------

    def _next_order_id(self):
        n = next(self._order_ids)
        return "%s%03d" % (chr(ord("A") + (n // 1000) % 26), n % 1000)

    def take_fault(self, record):
        for fault in self.faults:
            if fault.matches(record):
                fault.hits += 1
                return fault
        return None

    def describe(self, record):
        """Fills in what only the bank knows of a transfer or receipt: the
        order type of its transaction."""
        if record.transaction_id and record.order_type is None:
            transaction = self._transactions.get(record.transaction_id.upper())
            if transaction is not None:
                record.order_type = transaction.order_type

    def process(self, root, record):
        """Runs one schema-valid request; returns the answer's root element."""
        handler = {"HEV": self._hev, "unsecured": self._unsecured, "unsigned": self._unsigned,
                   "nopubkeydigests": self._hpb, "transaction": self._transaction}[record.kind]
        return handler(root, record)

    def refusal(self, record, header_code="000000", body_code="000000", report=None):
        """An answer of the kind the request expects, carrying return codes."""
        if record.kind == "HEV":
            return hev_response(header_code, self.versions, report)
        version = record.version if record.version in PROTOCOLS else "H004"
        if record.kind == "transaction":
            return transaction_response(version, record.phase or "Initialisation", header_code, body_code, report,
                                        tx_id=record.transaction_id if record.phase != "Initialisation" else None)
        return keymgmt_response(version, header_code, body_code, report)

    def sign(self, root, fault=None):
        """Writes the bank's X002 authentication signature into an answer."""
        namespace = etree.QName(root).namespace
        if fault is not None and fault.auth_signature == "missing":
            root.remove(root.find("{%s}AuthSignature" % namespace))
            return
        key = self.keys["X"].private_key
        if fault is not None and fault.auth_signature == "wrong":
            key = _bank_keys("wrong key", False)["X"].private_key
        crypto.write_auth_signature(root, namespace, key,
                                    tamper_digest=fault is not None and fault.auth_signature == "tampered-digest",
                                    digest_method=(fault and fault.digest_method) or crypto.SHA256)
        if fault is not None and fault.auth_signature == "not-base64":
            root.find("{%s}AuthSignature/{%s}SignatureValue" % (namespace, crypto.DS)).text = "abc"

    # --- subscribers and order data ------------------------------------------

    def _find_subscriber(self, record, root=None):
        subscriber = self.subscribers.get((record.partner_id, record.user_id))
        if subscriber is None:
            others = [s for s in self.subscribers.values() if s.user_id == record.user_id]
            raise Refusal("091120" if others else "091003")
        if root is not None:
            namespace = etree.QName(root).namespace
            system_id = root.findtext(_path(namespace, "header/static/SystemID"))
            if system_id != subscriber.system_id:
                raise Refusal("091003")
        return subscriber

    def _order_document(self, data, record, expected):
        """Parses and validates order data (or a signature document) the bank
        unpacked; schema errors make the request a failed one. Returns the
        root, or raises Refusal(091111 for signature documents, else 090004)."""
        failure = Refusal("091111" if expected == "{%s}UserSignatureData" % S001 else "090004", business=True)
        root, errors = parse(data)
        if root is None:
            record.valid = False
            record.errors.extend("order data: %s" % e for e in errors)
            raise failure
        errors = self.server.schemas.validate(root)
        if errors:
            record.valid = False
            record.errors.extend("order data %s: %s" % (_localname(root), e) for e in errors)
            raise failure
        if root.tag != expected:
            raise failure
        return root

    @staticmethod
    def _check_identity(document, subscriber):
        namespace = etree.QName(document).namespace
        if (document.findtext("{%s}PartnerID" % namespace) != subscriber.partner_id
                or document.findtext("{%s}UserID" % namespace) != subscriber.user_id):
            raise Refusal("090004", business=True)

    @staticmethod
    def _read_key(info, letter):
        """The key of a *PubKeyInfo element, checked as the bank accepts keys."""
        namespace = etree.QName(info).namespace
        version = info.findtext("{%s}%sVersion" % (namespace, KEY_LETTERS[letter]))
        value = info.find(_path(namespace, "PubKeyValue") + "/{%s}RSAKeyValue" % DS)
        public_key = crypto.public_key_from_numbers(value.findtext("{%s}Modulus" % DS),
                                                    value.findtext("{%s}Exponent" % DS))
        certificates = [crypto.unb64(c.text or "") for c in info.iter("{%s}X509Certificate" % DS)]
        if certificates:
            try:
                own = x509.load_der_x509_certificate(certificates[0]).public_key()
            except ValueError:
                raise Refusal("091219", business=True) from None
            if own.public_numbers() != public_key.public_numbers():
                raise Refusal("091219", business=True)
        return Bank._checked_key(letter, version, public_key, certificates)

    @staticmethod
    def _checked_key(letter, version, public_key, certificates=()):
        if version not in KEY_VERSIONS[letter]:
            raise Refusal(VERSION_CODES[letter], business=True)
        if (not isinstance(public_key, rsa.RSAPublicKey)
                or not crypto.KEY_BITS[0] <= public_key.key_size <= crypto.KEY_BITS[1]):
            raise Refusal(LENGTH_CODES[letter], business=True)
        return SubscriberKey(version, public_key, list(certificates))

    def _verify_auth(self, root, subscriber):
        key = subscriber.keys.get("X")
        if key is None or crypto.verify_auth_signature(root, etree.QName(root).namespace, key.public_key):
            raise Refusal("061001")

    def _check_nonce(self, root, subscriber):
        namespace = etree.QName(root).namespace
        nonce = root.findtext(_path(namespace, "header/static/Nonce")).upper()
        if nonce in subscriber.nonces:
            raise Refusal("091103")
        subscriber.nonces.add(nonce)

    def _verify_es(self, signature_document, subscriber, data):
        """Checks the subscriber's electronic signature in a UserSignatureData
        document over `data`; returns (version, valid)."""
        for entry in signature_document.iter("{%s}OrderSignatureData" % S001):
            if (entry.findtext("{%s}PartnerID" % S001) == subscriber.partner_id
                    and entry.findtext("{%s}UserID" % S001) == subscriber.user_id):
                version = entry.findtext("{%s}SignatureVersion" % S001)
                key = subscriber.keys.get("A")
                valid = (key is not None and version == key.version
                         and crypto.verify_es(version, key.public_key,
                                              crypto.unb64(entry.findtext("{%s}SignatureValue" % S001)), data))
                return version, valid
        raise Refusal("091304", business=True)

    # --- version and key management requests ---------------------------------

    def _hev(self, root, record):
        return hev_response("000000", self.versions)

    def _unsecured(self, root, record):
        """INI and HIA: the subscriber's public keys, neither signed nor
        encrypted."""
        version = record.version
        try:
            if record.order_type not in ("INI", "HIA"):
                raise Refusal("091005")
            subscriber = self._find_subscriber(record, root)
            allowed = {"INI": ("New", "PartlyInitialisedHIA"), "HIA": ("New", "PartlyInitialisedINI")}
            if subscriber.state not in allowed[record.order_type]:
                raise Refusal("091002")
            namespace = etree.QName(root).namespace
            try:
                data = crypto.unpack(root.findtext(_path(namespace, "body/DataTransfer/OrderData")))
            except (ValueError, TypeError, zlib.error):
                raise Refusal("090004", business=True) from None
            if record.order_type == "INI":
                document = self._order_document(data, record, "{%s}SignaturePubKeyOrderData" % S001)
                self._check_identity(document, subscriber)
                keys = {"A": self._read_key(document.find("{%s}SignaturePubKeyInfo" % S001), "A")}
            else:
                document = self._order_document(data, record, "{%s}HIARequestOrderData" % namespace)
                self._check_identity(document, subscriber)
                keys = {letter: self._read_key(document.find("{%s}%sPubKeyInfo" % (namespace, KEY_LETTERS[letter])),
                                               letter) for letter in ("X", "E")}
        except Refusal as refusal:
            return keymgmt_response(version, *_codes(refusal))
        subscriber.keys.update(keys)
        done = {"INI": "PartlyInitialisedHIA", "HIA": "PartlyInitialisedINI"}[record.order_type]
        subscriber.state = "Initialised" if subscriber.state == done else "PartlyInitialised" + record.order_type
        return keymgmt_response(version, order_id=self._next_order_id())

    def _unsigned(self, root, record):
        """H3K: the three keys as certificates, with an electronic signature."""
        version = record.version
        namespace = etree.QName(root).namespace
        try:
            if record.order_type != "H3K" or version != "H004":
                raise Refusal("091005")
            subscriber = self._find_subscriber(record, root)
            if subscriber.state != "New":
                raise Refusal("091002")
            transfer = root.find(_path(namespace, "body/DataTransfer"))
            try:
                data = crypto.unpack(transfer.findtext("{%s}OrderData" % namespace))
            except (ValueError, TypeError, zlib.error):
                raise Refusal("090004", business=True) from None
            try:
                signature = crypto.unpack(transfer.findtext("{%s}SignatureData" % namespace))
            except (ValueError, TypeError, zlib.error):
                raise Refusal("091111", business=True) from None
            document = self._order_document(data, record, "{%s}H3KRequestOrderData" % namespace)
            signature_document = self._order_document(signature, record, "{%s}UserSignatureData" % S001)
            self._check_identity(document, subscriber)
            keys = {}
            for letter, name in KEY_LETTERS.items():
                info = document.find("{%s}%sCertificateInfo" % (namespace, name))
                certificates = [crypto.unb64(c.text or "") for c in info.iter("{%s}X509Certificate" % DS)]
                try:
                    public_key = x509.load_der_x509_certificate(certificates[0]).public_key()
                except (ValueError, IndexError):
                    raise Refusal("091219", business=True) from None
                keys[letter] = self._checked_key(letter, info.findtext("{%s}%sVersion" % (namespace, name)),
                                                 public_key, certificates)
            candidate = Subscriber(self, subscriber.partner_id, subscriber.user_id)
            candidate.keys = keys
            if not self._verify_es(signature_document, candidate, data)[1]:
                raise Refusal("091301", business=True)
        except Refusal as refusal:
            return keymgmt_response(version, *_codes(refusal))
        subscriber.keys = keys
        subscriber.state = "Initialised"
        return keymgmt_response(version, order_id=self._next_order_id())

    def _hpb(self, root, record):
        """HPB: the bank's public keys, encrypted for the subscriber."""
        version = record.version
        try:
            if record.order_type != "HPB":
                raise Refusal("091005")
            subscriber = self._find_subscriber(record, root)
            if subscriber.state != "Ready":
                raise Refusal("091002")
            self._verify_auth(root, subscriber)
            self._check_nonce(root, subscriber)
        except Refusal as refusal:
            return keymgmt_response(version, *_codes(refusal))
        namespace = PROTOCOLS[version]
        maker = ElementMaker(namespace=namespace, nsmap={None: namespace, "ds": DS})
        document = maker.HPBResponseOrderData(
            *[key_info(maker, letter, self.keys[letter].version, self.keys[letter].public_key,
                       [self.keys[letter].certificate] if self.keys[letter].certificate else [])
              for letter in ("X", "E")],
            maker.HostID(self.host_id))
        data = self._own_document(document, record)
        return keymgmt_response(version, data_transfer=self._data_transfer(version, subscriber, data)[0])

    def _own_document(self, document, record):
        """Serialises order data the bank made, checking it against the
        schemas on the way: an invalid one is a fault of the bank."""
        errors = self.server.schemas.validate(document)
        record.response_errors.extend("order data %s: %s" % (_localname(document), e) for e in errors)
        return etree.tostring(document, xml_declaration=True, encoding="UTF-8")

    def _data_transfer(self, version, subscriber, data, segments=1):
        """DataTransfer with a fresh transaction key for the subscriber's E002
        key; returns (element, key, packed segments)."""
        namespace = PROTOCOLS[version]
        maker = ElementMaker(namespace=namespace)
        key = crypto.new_transaction_key()
        packed = split(crypto.pack(data, key), segments)
        encryption = subscriber.keys["E"]
        element = maker.DataTransfer(
            maker.DataEncryptionInfo(
                maker.EncryptionPubKeyDigest(b64(encryption.digest), Version=encryption.version,
                                             Algorithm=crypto.SHA256),
                maker.TransactionKey(crypto.encrypt_key(encryption.public_key, key)), authenticate="true"),
            maker.OrderData(packed[0]))
        return element, key, packed

    # --- transactions ----------------------------------------------------------

    def _transaction(self, root, record):
        version = record.version
        try:
            if version not in self.versions:
                raise Refusal("061002")
            if record.phase == "Initialisation":
                if record.order_type is None:
                    raise Refusal("091113")
                return self._initialisation(root, record)
            transaction = self._transactions.get((record.transaction_id or "").upper())
            if transaction is None or transaction.version != version:
                raise Refusal("091101")
            self._verify_auth(root, transaction.subscriber)
            if transaction.kind == "upload" and record.phase == "Transfer":
                return self._upload_transfer(root, record, transaction)
            if transaction.kind == "download" and not transaction.closed:
                if record.phase == "Transfer":
                    return self._download_transfer(record, transaction)
                if record.phase == "Receipt":
                    return self._receipt(root, record, transaction)
            raise Refusal("091101" if transaction.closed else "091113")
        except Refusal as refusal:
            tx_id = record.transaction_id if record.phase != "Initialisation" else None
            return transaction_response(version, record.phase or "Initialisation", *_codes(refusal), tx_id=tx_id)

    def _initialisation(self, root, record):
        namespace = etree.QName(root).namespace
        static = root.find(_path(namespace, "header/static"))
        subscriber = self._find_subscriber(record, root)
        if subscriber.state != "Ready":
            raise Refusal("091002")
        self._verify_auth(root, subscriber)
        self._check_nonce(root, subscriber)
        digests = static.find("{%s}BankPubKeyDigests" % namespace)
        for letter, name in (("X", "Authentication"), ("E", "Encryption")):
            self._check_digest(digests.find("{%s}%s" % (namespace, name)), letter)
        details = static.find("{%s}OrderDetails" % namespace)
        order_type = record.order_type
        params = [child for child in details if isinstance(child.tag, str)][-1]
        style = PARAM_STYLES.get(order_type, "Standard")
        allowed = ("StandardOrderParams", "GenericOrderParams") if style == "Standard" else (style + "OrderParams",)
        if _localname(params) not in allowed:
            raise Refusal("091112")
        attribute = details.findtext("{%s}OrderAttribute" % namespace)
        if root.find(_path(namespace, "body/DataTransfer")) is not None:
            return self._upload_init(root, record, subscriber, static, params, attribute)
        if order_type in UPLOAD_ONLY:
            raise Refusal("091005")
        if attribute != "DZHNN":
            raise Refusal("091121")
        return self._download_init(record, subscriber, params)

    def _check_digest(self, element, letter):
        key = self.keys[letter]
        if (element is None or element.get("Version") != key.version or element.get("Algorithm") != crypto.SHA256
                or element.text != key.hash_b64):
            raise Refusal("091008")

    def _upload_init(self, root, record, subscriber, static, params, attribute):
        namespace = etree.QName(root).namespace
        version, order_type = record.version, record.order_type
        if order_type in DOWNLOAD_ONLY:
            raise Refusal("091005")
        count = static.findtext("{%s}NumSegments" % namespace)
        num_segments = int(count) if count else 0
        if (attribute == "UZHNN") != (num_segments == 0) or (order_type in SIGNATURE_ONLY and num_segments):
            raise Refusal("091121")
        transfer = root.find(_path(namespace, "body/DataTransfer"))
        info = transfer.find("{%s}DataEncryptionInfo" % namespace)
        self._check_digest(info.find("{%s}EncryptionPubKeyDigest" % namespace), "E")
        try:
            key = crypto.decrypt_key(self.keys["E"].private_key, info.findtext("{%s}TransactionKey" % namespace))
        except ValueError:
            raise Refusal("091113") from None
        if len(key) != 16:
            raise Refusal("091113")
        try:
            signature_xml = crypto.unpack(transfer.findtext("{%s}SignatureData" % namespace), key)
        except (ValueError, zlib.error):
            raise Refusal("091111", business=True) from None
        signature_document = self._order_document(signature_xml, record, "{%s}UserSignatureData" % S001)
        order_id = static.findtext(_path(namespace, "OrderDetails/OrderID"))
        if order_id is None:
            if version == "H003":
                raise Refusal("091113")
            order_id = self._next_order_id()
        elif any(u.order_id == order_id and u.partner_id == subscriber.partner_id for u in self.uploads):
            raise Refusal("091115", business=True)
        upload = Upload(order_type, order_id, None, subscriber.partner_id, subscriber.user_id, version, attribute,
                        to_plain(params), etree.tostring(params), num_segments, signature_xml)
        if num_segments == 0:
            # signature only: HVE and HVS sign a pending order's data, SPR a blank
            order = self._pending_order(params, order_type) if order_type in ("HVE", "HVS") else None
            data = order.data if order is not None else b" " if order_type == "SPR" else b""
            upload.return_code = self._complete(upload, subscriber, signature_document, data, record, order)
            self.uploads.append(upload)
            return transaction_response(version, "Initialisation", body_code=upload.return_code, order_id=order_id)
        transaction = _Transaction(new_transaction_id(), "upload", subscriber, version, order_type, upload, key,
                                   num_segments, signature_document=signature_document)
        upload.transaction_id = transaction.id
        self._transactions[transaction.id] = transaction
        return transaction_response(version, "Initialisation", tx_id=transaction.id, order_id=order_id)

    def _pending_order(self, params, order_type):
        namespace = etree.QName(params).namespace
        order = self.pending_orders.get(params.findtext("{%s}OrderID" % namespace))
        if (order is None or order.state != "pending"
                or order.order_type != params.findtext("{%s}OrderType" % namespace)
                or order.partner_id != params.findtext("{%s}PartnerID" % namespace)):
            raise Refusal("091114", business=True)
        return order

    def _upload_transfer(self, root, record, transaction):
        namespace = etree.QName(root).namespace
        upload = transaction.record
        mutable = root.find(_path(namespace, "header/mutable"))
        number_element = mutable.find("{%s}SegmentNumber" % namespace)
        if number_element is None:
            raise Refusal("091113")
        number = int(number_element.text)
        last = number_element.get("lastSegment") in ("true", "1")
        text = root.findtext(_path(namespace, "body/DataTransfer/OrderData"))
        received = len(transaction.segments)
        if number == received and text == transaction.segments[-1]:
            # the same segment again: the client did not get the first answer
            upload.resent_segments.append(number)
            header, body = transaction.answers[number]
            return transaction_response(transaction.version, "Transfer", header, body, tx_id=transaction.id,
                                        segment=(number, last), order_id=upload.order_id)
        if transaction.closed:
            raise Refusal("091101")
        if number > transaction.num_segments:
            raise Refusal("091104")
        if number != received + 1 or last != (number == transaction.num_segments):
            raise Refusal("091113")
        if len(text) > MAX_SEGMENT:
            raise Refusal("091009")
        transaction.segments.append(text)
        upload.segments.append(text)
        body = "000000"
        if last:
            transaction.closed = True
            try:
                data = crypto.unpack("".join(transaction.segments), transaction.key)
            except (ValueError, zlib.error):
                body = "090004"
            else:
                upload.order_data = data
                body = self._complete(upload, transaction.subscriber, transaction.signature_document, data, record)
            upload.return_code = body
            self.uploads.append(upload)
        transaction.answers[number] = ("000000", body)
        return transaction_response(transaction.version, "Transfer", body_code=body, tx_id=transaction.id,
                                    segment=(number, last), order_id=upload.order_id)

    def _complete(self, upload, subscriber, signature_document, data, record, order=None):
        """Checks the electronic signature over `data` and carries out the
        order; returns the business return code."""
        try:
            if upload.order_type == "HVE" and (subscriber.partner_id, subscriber.user_id) in order.signers:
                raise Refusal("091306", business=True)
            upload.signature_version, upload.signature_valid = self._verify_es(signature_document, subscriber, data)
            if not upload.signature_valid:
                raise Refusal("091301", business=True)
            changes = self._key_changes(upload, subscriber, data, record) if upload.order_type in (
                "PUB", "HCA", "HCS") else {}
        except Refusal as refusal:
            return refusal.code
        subscriber.keys.update(changes)
        upload.key_changes = tuple(sorted(changes))
        if upload.order_type == "SPR":
            subscriber.state = "Suspended"
        elif upload.order_type == "HVS":
            order.state = "cancelled"
        elif upload.order_type == "HVE":
            order.signers.append((subscriber.partner_id, subscriber.user_id))
            if len(order.signers) >= order.num_sig_required:
                order.state = "released"
        return "000000"

    def _key_changes(self, upload, subscriber, data, record):
        namespace = PROTOCOLS[upload.version]
        if upload.order_type == "PUB":
            document = self._order_document(data, record, "{%s}SignaturePubKeyOrderData" % S001)
            self._check_identity(document, subscriber)
            return {"A": self._read_key(document.find("{%s}SignaturePubKeyInfo" % S001), "A")}
        name = "{%s}%sRequestOrderData" % (namespace, upload.order_type)
        document = self._order_document(data, record, name)
        self._check_identity(document, subscriber)
        changes = {letter: self._read_key(document.find("{%s}%sPubKeyInfo" % (namespace, KEY_LETTERS[letter])),
                                          letter) for letter in ("X", "E")}
        if upload.order_type == "HCS":
            changes["A"] = self._read_key(document.find("{%s}SignaturePubKeyInfo" % S001), "A")
        return changes

    def _download_init(self, record, subscriber, params):
        data, segments, source = self._download_data(record, params, subscriber)
        if data is None:
            return transaction_response(record.version, "Initialisation", body_code="090005")
        if source is not None and source.once:
            self._sources.remove(source)
        element, key, packed = self._data_transfer(record.version, subscriber, data, segments)
        tx_id = new_transaction_id()
        download = Download(record.order_type, tx_id, subscriber.partner_id, subscriber.user_id, record.version,
                            to_plain(params), etree.tostring(params), data, len(packed), segments_sent=[1])
        self._transactions[tx_id] = _Transaction(tx_id, "download", subscriber, record.version, record.order_type,
                                                 download, key, len(packed), packed)
        self.downloads.append(download)
        return transaction_response(record.version, "Initialisation", tx_id=tx_id, num_segments=len(packed),
                                    segment=(1, len(packed) == 1),
                                    data_transfer=element)

    def _download_data(self, record, params, subscriber):
        order_type = record.order_type
        namespace = etree.QName(params).namespace
        file_format = params.findtext("{%s}FileFormat" % namespace)
        for source in self._sources:
            if (source.order_type != order_type or source.file_format not in (None, file_format)
                    or source.subscriber not in (None, (subscriber.partner_id, subscriber.user_id))):
                continue
            data = source.data(to_plain(params)) if callable(source.data) else source.data
            return data, source.segments, source
        return self._hv_data(record, params, subscriber), 1, None

    def _hv_data(self, record, params, subscriber):
        """HVU, HVZ and HVD made of the pending orders when the test set no
        order data of its own."""
        order_type = record.order_type
        namespace = etree.QName(params).namespace
        version = VERSIONS[namespace]
        signature_version = subscriber.keys["A"].version
        if order_type in ("HVU", "HVZ"):
            wanted = (params.findtext("{%s}OrderTypes" % namespace) or "").split()
            orders = [o for o in self.pending_orders.values()
                      if o.state == "pending" and (not wanted or o.order_type in wanted)]
            if not orders:
                return None
            document = self._hv_overview(order_type, version, signature_version, orders)
        elif order_type == "HVD":
            try:
                order = self._pending_order(params, "HVD")
            except Refusal:
                return None
            maker = ElementMaker(namespace=namespace, nsmap={None: namespace})
            document = maker.HVDResponseOrderData(
                maker.DataDigest(b64(order.digest), SignatureVersion=signature_version),
                maker.DisplayFile(b64(("Order %s (%s), %d bytes" % (order.order_id, order.order_type,
                                                                   len(order.data))).encode("ascii"))),
                maker.OrderDataAvailable("true"), maker.OrderDataSize(str(max(len(order.data), 1))),
                maker.OrderDetailsAvailable("false"))
        else:
            return None
        return self._own_document(document, record)

    @staticmethod
    def _hv_overview(kind, version, signature_version, orders):
        namespace = PROTOCOLS[version]
        maker = ElementMaker(namespace=namespace, nsmap={None: namespace})
        entries = []
        for order in orders:
            children = [maker.OrderType(order.order_type)]
            if order.file_format and version == "H004":
                children.append(maker.FileFormat(order.file_format))
            children.append(maker.OrderID(order.order_id))
            size = str(max(len(order.data), 1))
            if kind == "HVZ":
                children += [maker.DataDigest(b64(order.digest), SignatureVersion=signature_version),
                             maker.OrderDataAvailable("true"), maker.OrderDataSize(size),
                             maker.OrderDetailsAvailable("false")]
            else:
                children.append(maker.OrderDataSize(size))
            children.append(maker.SigningInfo(readyToBeSigned="true", NumSigRequired=str(order.num_sig_required),
                                              NumSigDone=str(len(order.signers))))
            children.append(maker.OriginatorInfo(maker.PartnerID(order.partner_id), maker.UserID(order.user_id),
                                                 maker.Timestamp(order.timestamp)))
            entries.append(maker.OrderDetails(*children))
        return maker(kind + "ResponseOrderData", *entries)

    def _download_transfer(self, record, transaction):
        number = record.segment
        if number is None or not 1 <= number <= transaction.num_segments:
            raise Refusal("091104")
        transaction.record.segments_sent.append(number)
        maker = ElementMaker(namespace=PROTOCOLS[transaction.version])
        return transaction_response(transaction.version, "Transfer", tx_id=transaction.id,
                                    num_segments=transaction.num_segments,
                                    segment=(number, number == transaction.num_segments),
                                    data_transfer=maker.DataTransfer(maker.OrderData(
                                        transaction.segments[number - 1])))

    def _receipt(self, root, record, transaction):
        namespace = etree.QName(root).namespace
        code = int(root.findtext(_path(namespace, "body/TransferReceipt/ReceiptCode")))
        transaction.closed = True
        transaction.record.receipt = code
        self.receipts[transaction.id] = code
        return transaction_response(transaction.version, "Receipt", "011000" if code == 0 else "011001",
                                    tx_id=transaction.id)


def _codes(refusal):
    """(header, body) return codes of a refusal."""
    return ("000000", refusal.code) if refusal.business else (refusal.code, "000000")


def new_transaction_id():
    return os.urandom(16).hex().upper()


def split(text, count):
    """Base64 `text` cut into `count` pieces as equal as can be (fewer when
    the text is shorter), each cut after a whole group of four characters so
    that every piece is Base64 of its own."""
    groups = -(-len(text) // 4)
    count = max(1, min(count, groups))
    size, extra = divmod(groups, count)
    pieces, start = [], 0
    for n in range(count):
        end = start + 4 * (size + (1 if n < extra else 0))
        pieces.append(text[start:end])
        start = end
    return pieces


def transaction_response(version, phase, code="000000", body_code="000000", report=None, tx_id=None,
                         num_segments=None, segment=None, order_id=None, data_transfer=None):
    """An ebicsResponse document, its AuthSignature still empty."""
    namespace = PROTOCOLS[version]
    maker = ElementMaker(namespace=namespace, nsmap={None: namespace, "ds": DS})
    static = []
    if tx_id:
        static.append(maker.TransactionID(tx_id))
    if num_segments is not None:
        static.append(maker.NumSegments(str(num_segments)))
    mutable = [maker.TransactionPhase(phase)]
    if segment is not None:
        mutable.append(maker.SegmentNumber(str(segment[0]), lastSegment="true" if segment[1] else "false"))
    if order_id and version == "H004":
        mutable.append(maker.OrderID(order_id))
    mutable += [maker.ReturnCode(code), maker.ReportText(codes.report_text(code) if report is None else report)]
    body = [data_transfer] if data_transfer is not None else []
    body.append(maker.ReturnCode(body_code, authenticate="true"))
    return maker.ebicsResponse(maker.header(maker.static(*static), maker.mutable(*mutable), authenticate="true"),
                               maker.AuthSignature(), maker.body(*body), Version=version, Revision="1")


def keymgmt_response(version, code="000000", body_code="000000", report=None, order_id=None, data_transfer=None):
    """An ebicsKeyManagementResponse document (never signed)."""
    namespace = PROTOCOLS[version]
    maker = ElementMaker(namespace=namespace, nsmap={None: namespace})
    mutable = [maker.OrderID(order_id)] if order_id and version == "H004" else []
    mutable += [maker.ReturnCode(code), maker.ReportText(codes.report_text(code) if report is None else report)]
    body = [data_transfer] if data_transfer is not None else []
    body.append(maker.ReturnCode(body_code, authenticate="true"))
    return maker.ebicsKeyManagementResponse(maker.header(maker.static(), maker.mutable(*mutable),
                                                         authenticate="true"),
                                            maker.body(*body), Version=version, Revision="1")


def hev_response(code, versions, report=None):
    maker = ElementMaker(namespace=H000, nsmap={None: H000})
    return maker.ebicsHEVResponse(
        maker.SystemReturnCode(maker.ReturnCode(code),
                               maker.ReportText(codes.report_text(code) if report is None else report)),
        *[maker.VersionNumber(VERSION_NUMBERS[v], ProtocolVersion=v) for v in sorted(versions)])
