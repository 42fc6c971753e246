"""The local EBICS bank on its own: a scripted client written here with
lxml and cryptography runs key management, uploads and downloads against it,
so that the bank's correctness does not rest on the library's client."""
import base64
import datetime
import functools
import hashlib
import http.client
import os
import ssl
import time
import urllib.error
import urllib.request
import zlib

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID
from lxml import etree
from lxml.builder import ElementMaker

from ebics_bank import Fault

NAMESPACES = {"H003": "http://www.ebics.org/H003", "H004": "urn:org:ebics:H004"}
H000 = "http://www.ebics.org/H000"
S001 = "http://www.ebics.org/S001"
DS = "http://www.w3.org/2000/09/xmldsig#"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"


@functools.cache
def rsa_key(name):
    return rsa.generate_private_key(65537, 2048)


def b64(data):
    return base64.b64encode(data).decode()


def digest_of(public_key):
    numbers = public_key.public_numbers()
    return hashlib.sha256(("%x %x" % (numbers.e, numbers.n)).encode()).digest()


def pack(data, key=None):
    data = zlib.compress(data)
    if key:
        n = 16 - len(data) % 16
        encryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).encryptor()
        data = encryptor.update(data + bytes(n - 1) + bytes([n])) + encryptor.finalize()
    return b64(data)


def unpack(text, key=None):
    data = base64.b64decode(text)
    if key:
        decryptor = Cipher(algorithms.AES(key), modes.CBC(bytes(16))).decryptor()
        data = decryptor.update(data) + decryptor.finalize()
        data = data[:-data[-1]]
    return zlib.decompress(data)


def c14n(element):
    # Without the empty default declarations libxml2 2.14 adds to subtrees.
    return etree.tostring(element, method="c14n").replace(b' xmlns=""', b"")


def authenticated(root):
    return hashlib.sha256(b"".join(c14n(e) for e in root.xpath("//*[@authenticate='true']"))).digest()


def bank_signature_problem(root, bank_key):
    """None when the bank's AuthSignature holds, else what is wrong."""
    info = root.find("{*}AuthSignature/{%s}SignedInfo" % DS)
    if info is None:
        return "missing"
    if base64.b64decode(info.findtext(".//{%s}DigestValue" % DS)) != authenticated(root):
        return "digest"
    value = base64.b64decode(root.findtext("{*}AuthSignature/{%s}SignatureValue" % DS))
    try:
        bank_key.verify(value, c14n(info), padding.PKCS1v15(), hashes.SHA256())
    except Exception:  # noqa: BLE001 (any failure is the answer)
        return "signature"
    return None


class Script:
    """A minimal EBICS client for one subscriber."""

    def __init__(self, bank, version="H004", signature_version="A006", partner="PARTNER1", user="USER1"):
        self.bank, self.version, self.signature_version = bank, version, signature_version
        self.partner, self.user = partner, user
        self.ns = NAMESPACES[version]
        self.E = ElementMaker(namespace=self.ns, nsmap={None: self.ns, "ds": DS})
        self.keys = {letter: rsa_key(letter + signature_version) for letter in "AXE"}
        self.bank_keys = {}
        self.context = ssl.create_default_context(cadata=bank.server.pki.ca_pem.decode())
        self.order_ids = iter("A%03d" % n for n in range(1, 1000))
        self.timeout = 10
        self.alter = None  # changes a request after it was signed

    def post(self, document, url=None):
        data = document if isinstance(document, bytes) else etree.tostring(document, xml_declaration=True,
                                                                            encoding="UTF-8")
        request = urllib.request.Request(url or self.bank.url, data, {"Content-Type": "text/xml"})
        with urllib.request.urlopen(request, context=self.context, timeout=self.timeout) as answer:
            return etree.fromstring(answer.read())

    def post_again_after_timeout(self, document):
        try:
            return self.post(document)
        except TimeoutError:
            return self.post(document)

    def codes(self, answer):
        return answer.findtext("{*}header/{*}mutable/{*}ReturnCode"), answer.findtext("{*}body/{*}ReturnCode")

    def check(self, answer, header="000000", body="000000"):
        assert self.codes(answer) == (header, body)
        if etree.QName(answer).localname == "ebicsResponse":
            assert bank_signature_problem(answer, self.bank_keys["X"]) is None
        return answer

    def product(self):
        return self.E.Product("scripted client", Language="en")

    def key_info(self, maker, letter, name, keys=None):
        numbers = (keys or self.keys)[letter].public_key().public_numbers()
        ds = ElementMaker(namespace=DS, nsmap={"ds": DS})
        value = ds.RSAKeyValue(ds.Modulus(b64(numbers.n.to_bytes(256, "big"))), ds.Exponent(b64(b"\1\0\1")))
        version = self.signature_version if letter == "A" else letter + "002"
        return maker(name + "PubKeyInfo", maker.PubKeyValue(value), maker(name + "Version", version))

    def unsecured(self, order_type, document):
        E = self.E
        details = [E.OrderType(order_type)] + ([E.OrderID(next(self.order_ids))] if self.version == "H003" else [])
        return E.ebicsUnsecuredRequest(
            E.header(E.static(E.HostID(self.bank.host_id), E.PartnerID(self.partner), E.UserID(self.user),
                              self.product(), E.OrderDetails(*details, E.OrderAttribute("DZNNN")),
                              E.SecurityMedium("0000")), E.mutable(), authenticate="true"),
            E.body(E.DataTransfer(E.OrderData(pack(etree.tostring(document))))), Version=self.version,
            Revision="1")

    def ini(self):
        S = ElementMaker(namespace=S001, nsmap={None: S001, "ds": DS})
        document = S.SignaturePubKeyOrderData(self.key_info(S, "A", "Signature"), S.PartnerID(self.partner),
                                              S.UserID(self.user))
        return self.post(self.unsecured("INI", document))

    def hia(self):
        E = self.E
        document = E.HIARequestOrderData(self.key_info(E, "X", "Authentication"), self.key_info(E, "E", "Encryption"),
                                         E.PartnerID(self.partner), E.UserID(self.user))
        return self.post(self.unsecured("HIA", document))

    def h3k(self, signer=None):
        E = self.E
        ds = ElementMaker(namespace=DS)
        infos = []
        for letter, name in (("A", "Signature"), ("X", "Authentication"), ("E", "Encryption")):
            key = self.keys[letter]
            subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, self.user + letter)])
            certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                           .public_key(key.public_key()).serial_number(x509.random_serial_number())
                           .not_valid_before(datetime.datetime(2024, 1, 1))
                           .not_valid_after(datetime.datetime(2034, 1, 1)).sign(key, hashes.SHA256()))
            der = certificate.public_bytes(serialization.Encoding.DER)
            version = self.signature_version if letter == "A" else letter + "002"
            infos.append(E(name + "CertificateInfo", ds.X509Data(ds.X509Certificate(b64(der))),
                           E(name + "Version", version)))
        data = etree.tostring(E.H3KRequestOrderData(*infos, E.PartnerID(self.partner), E.UserID(self.user)))
        return self.post(E.ebicsUnsignedRequest(
            E.header(E.static(E.HostID(self.bank.host_id), E.PartnerID(self.partner), E.UserID(self.user),
                              self.product(), E.OrderDetails(E.OrderType("H3K"), E.OrderAttribute("OZNNN")),
                              E.SecurityMedium("0000")), E.mutable(), authenticate="true"),
            E.body(E.DataTransfer(E.SignatureData(pack(self.es(data, signer)), authenticate="true"),
                                  E.OrderData(pack(data)))), Version=self.version, Revision="1"))

    def sign(self, root):
        slot = root.find("{%s}AuthSignature" % self.ns)
        ds = ElementMaker(namespace=DS)
        value = ds.DigestValue(b64(authenticated(root)))
        info = ds.SignedInfo(ds.CanonicalizationMethod(Algorithm=C14N),
                             ds.SignatureMethod(Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"),
                             ds.Reference(ds.Transforms(ds.Transform(Algorithm=C14N)),
                                          ds.DigestMethod(Algorithm=SHA256), value,
                                          URI="#xpointer(//*[@authenticate='true'])"))
        slot.append(info)
        signature = self.keys["X"].sign(c14n(info), padding.PKCS1v15(), hashes.SHA256())
        slot.append(ds.SignatureValue(b64(signature)))
        if self.alter:
            self.alter(root)
        return root

    def opening(self, order_type, attribute, params=None, nonce=None, digests=None):
        """The static header of a request that opens a transaction (HPB
        without `params` and bank key digests)."""
        E = self.E
        static = [E.HostID(self.bank.host_id), E.Nonce(nonce or os.urandom(16).hex().upper()),
                  E.Timestamp(time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())), E.PartnerID(self.partner),
                  E.UserID(self.user), self.product(),
                  E.OrderDetails(E.OrderType(order_type), E.OrderAttribute(attribute), *[params][:params is not None])]
        if params is not None:
            digests = digests or {k: b64(digest_of(v)) for k, v in self.bank_keys.items()}
            static.append(E.BankPubKeyDigests(E.Authentication(digests["X"], Version="X002", Algorithm=SHA256),
                                              E.Encryption(digests["E"], Version="E002", Algorithm=SHA256)))
        return static + [E.SecurityMedium("0000")]

    def hpb(self):
        E = self.E
        static = self.opening("HPB", "DZHNN")
        answer = self.post(self.sign(E.ebicsNoPubKeyDigestsRequest(
            E.header(E.static(*static), E.mutable(), authenticate="true"), E.AuthSignature(), E.body(),
            Version=self.version, Revision="1")))
        if answer.findtext("{*}header/{*}mutable/{*}ReturnCode") != "000000":
            return answer
        key = self.keys["E"].decrypt(base64.b64decode(answer.findtext(".//{*}TransactionKey")), padding.PKCS1v15())
        keys = etree.fromstring(unpack(answer.findtext(".//{*}OrderData"), key))
        for letter, name in (("X", "Authentication"), ("E", "Encryption")):
            value = keys.find("{*}%sPubKeyInfo/{*}PubKeyValue/{%s}RSAKeyValue" % (name, DS))
            numbers = [int.from_bytes(base64.b64decode(value.findtext("{%s}%s" % (DS, n))), "big")
                       for n in ("Exponent", "Modulus")]
            self.bank_keys[letter] = rsa.RSAPublicNumbers(*numbers).public_key()
        return answer

    def es(self, data, key=None):
        message = data.translate(None, b"\r\n\x1a")
        key = key or self.keys["A"]
        if self.signature_version == "A005":
            value = key.sign(message, padding.PKCS1v15(), hashes.SHA256())
        else:
            value = key.sign(hashlib.sha256(message).digest(), padding.PSS(padding.MGF1(hashes.SHA256()), 32),
                             hashes.SHA256())
        S = ElementMaker(namespace=S001, nsmap={None: S001})
        return etree.tostring(S.UserSignatureData(S.OrderSignatureData(
            S.SignatureVersion(self.signature_version), S.SignatureValue(b64(value)), S.PartnerID(self.partner),
            S.UserID(self.user))))

    def upload(self, order_type, data, segments=1, params=None, signed=None, resend=()):
        """Uploads `data` in `segments` pieces (sending the segment numbers in
        `resend` twice); returns the answers."""
        E = self.E
        key = os.urandom(16)
        packed = pack(data, key) if data else ""
        size = 4 * -(-len(packed) // (4 * segments)) if data else 0
        pieces = [packed[i:i + size] for i in range(0, len(packed), size)] if data else []
        static = self.opening(order_type, "OZHNN" if pieces else "UZHNN",
                              params if params is not None else E.StandardOrderParams())
        if self.version == "H003":
            static[6].insert(1, E.OrderID(next(self.order_ids)))
        static.append(E.NumSegments(str(len(pieces))))
        encryption = self.bank_keys["E"]
        body = E.DataTransfer(
            E.DataEncryptionInfo(E.EncryptionPubKeyDigest(b64(digest_of(encryption)), Version="E002",
                                                          Algorithm=SHA256),
                                 E.TransactionKey(b64(encryption.encrypt(key, padding.PKCS1v15()))),
                                 authenticate="true"),
            E.SignatureData(pack(self.es(signed if signed is not None else data), key), authenticate="true"))
        answers = [self.post(self.sign(E.ebicsRequest(
            E.header(E.static(*static), E.mutable(E.TransactionPhase("Initialisation")), authenticate="true"),
            E.AuthSignature(), E.body(body), Version=self.version, Revision="1")))]
        tx_id = answers[0].findtext("{*}header/{*}static/{*}TransactionID")
        for number, piece in enumerate(pieces, 1):
            request = self.sign(E.ebicsRequest(
                E.header(E.static(E.HostID(self.bank.host_id), E.TransactionID(tx_id)),
                         E.mutable(E.TransactionPhase("Transfer"),
                                   E.SegmentNumber(str(number), lastSegment=str(number == len(pieces)).lower())),
                         authenticate="true"),
                E.AuthSignature(), E.body(E.DataTransfer(E.OrderData(piece))), Version=self.version,
                Revision="1"))
            answers += [self.post_again_after_timeout(request) for _ in range(2 if number in resend else 1)]
        return answers

    def transfer(self, tx_id, phase, *mutable, body=()):
        E = self.E
        return self.post(self.sign(E.ebicsRequest(
            E.header(E.static(E.HostID(self.bank.host_id), E.TransactionID(tx_id)),
                     E.mutable(E.TransactionPhase(phase), *mutable), authenticate="true"),
            E.AuthSignature(), E.body(*body), Version=self.version, Revision="1")))

    def download_init(self, order_type, params=None, **opening):
        E = self.E
        static = self.opening(order_type, "DZHNN", params if params is not None else E.StandardOrderParams(),
                              **opening)
        return self.post(self.sign(E.ebicsRequest(
            E.header(E.static(*static), E.mutable(E.TransactionPhase("Initialisation")), authenticate="true"),
            E.AuthSignature(), E.body(), Version=self.version, Revision="1")))

    def download(self, order_type, params=None, receipt="0"):
        E = self.E
        answer = self.check(self.download_init(order_type, params))
        key = self.keys["E"].decrypt(base64.b64decode(answer.findtext(".//{*}TransactionKey")), padding.PKCS1v15())
        tx_id = answer.findtext("{*}header/{*}static/{*}TransactionID")
        count = int(answer.findtext("{*}header/{*}static/{*}NumSegments"))
        text = answer.findtext(".//{*}OrderData")
        for number in range(2, count + 1):
            text += self.check(self.transfer(tx_id, "Transfer", E.SegmentNumber(
                str(number), lastSegment=str(number == count).lower()))).findtext(".//{*}OrderData")
        self.check(self.transfer(tx_id, "Receipt", body=[E.TransferReceipt(E.ReceiptCode(receipt),
                                                                           authenticate="true")]),
                   "011000" if receipt == "0" else "011001")
        return unpack(text, key), tx_id

    def ready(self):
        """INI, HIA, the letter and HPB."""
        self.bank.add_subscriber(self.partner, self.user)
        self.ini()
        self.hia()
        self.bank.subscriber(self.partner, self.user).activate()
        self.hpb()
        return self


@pytest.mark.parametrize("version, signature_version", [("H004", "A006"), ("H003", "A005")])
def test_subscriber_life_cycle_upload_and_download(ebics_bank, version, signature_version):
    script = Script(ebics_bank, version, signature_version)
    hev = script.post(ElementMaker(namespace=H000, nsmap={None: H000}).ebicsHEVRequest(
        ElementMaker(namespace=H000).HostID(ebics_bank.host_id)))
    assert {v.get("ProtocolVersion"): v.text for v in hev.iter("{%s}VersionNumber" % H000)} == {
        "H003": "02.40", "H004": "02.50"}

    subscriber = ebics_bank.add_subscriber("PARTNER1", "USER1")
    answer = script.check(script.ini())
    assert (answer.findtext(".//{*}OrderID") is not None) == (version == "H004")
    assert subscriber.state == "PartlyInitialisedINI"
    script.check(script.hia())
    assert subscriber.state == "Initialised"
    assert {k: subscriber.key_hash(k) for k in "AXE"} == {k: digest_of(script.keys[k].public_key()).hex()
                                                          for k in "AXE"}
    assert subscriber.keys["A"].version == signature_version
    script.check(script.hpb(), "091002")  # the letter has not arrived yet

    subscriber.activate()
    script.check(script.hpb())
    assert {k: digest_of(v).hex() for k, v in script.bank_keys.items()} == {
        k: ebics_bank.keys[k].hash_hex for k in "XE"}

    pain = b"<Document>\r\n<PmtMtd>TRF</PmtMtd>\r\n</Document>\x1a"
    (answer,) = [script.check(a) for a in script.upload("CCT", pain)[-1:]]
    (upload,) = ebics_bank.uploads
    assert (upload.order_type, upload.order_data, upload.signature_valid, upload.accepted) == (
        "CCT", pain, True, True)
    assert upload.signature_version == signature_version and len(upload.order_id) == 4

    statement = b":20:STARTUMS\r\n:25:10020030/1234567\r\n-" * 400
    ebics_bank.set_download("STA", statement, segments=3)
    data, tx_id = script.download("STA", script.E.StandardOrderParams(script.E.DateRange(
        script.E.Start("2024-01-01"), script.E.End("2024-01-31"))))
    assert data == statement
    (download,) = ebics_bank.downloads
    assert download.segments_sent == [1, 2, 3] and download.receipt == 0 and ebics_bank.receipts == {tx_id: 0}
    assert download.params == {"DateRange": {"Start": "2024-01-01", "End": "2024-01-31"}}


def test_segments_of_an_upload_and_a_resent_one(ebics_bank):
    script = Script(ebics_bank).ready()
    data = bytes(range(256)) * 300
    answers = script.upload("FUL", data, segments=3, resend={2},
                            params=script.E.FULOrderParams(script.E.FileFormat("pain.001.001.03", CountryCode="DE")))
    assert [script.codes(a) for a in answers] == [("000000", "000000")] * 5
    assert etree.tostring(answers[2]) .count(b"lastSegment") == 1
    assert answers[2].findtext("{*}header/{*}mutable/{*}SegmentNumber") == "2"
    (upload,) = ebics_bank.uploads
    assert (upload.order_data, upload.resent_segments, upload.num_segments) == (data, [2], 3)
    assert upload.params == {"FileFormat": {"@CountryCode": "DE", "#text": "pain.001.001.03"}}


def test_distributed_signature(ebics_bank):
    script = Script(ebics_bank).ready()
    originator = ebics_bank.add_subscriber("PARTNER1", "BOSS", state="Ready")
    order = ebics_bank.add_pending_order("CCT", b"<Document>pending\r\n</Document>", originator)
    hvz, _ = script.download("HVZ", script.E.HVZOrderParams(script.E.OrderTypes("CCT CDD")))
    digest = etree.fromstring(hvz).findtext("{*}OrderDetails/{*}DataDigest")
    assert base64.b64decode(digest) == order.digest
    E = script.E
    params = E.HVEOrderParams(E.PartnerID("PARTNER1"), E.OrderType("CCT"), E.OrderID(order.order_id))
    script.check(script.upload("HVE", b"", params=params, signed=order.data)[0])
    assert order.state == "released" and order.signers[-1] == ("PARTNER1", "USER1")
    script.check(script.upload("HVE", b"", params=params, signed=order.data)[0], "000000", "091114")


def test_h3k_instead_of_ini_and_hia(ebics_bank):
    script = Script(ebics_bank)
    subscriber = ebics_bank.add_subscriber("PARTNER1", "USER1")
    other = Script(ebics_bank, user="USER2")
    ebics_bank.add_subscriber("PARTNER1", "USER2")
    script.check(other.h3k(signer=rsa_key("not the certified key")), "000000", "091301")
    script.check(script.h3k())
    assert subscriber.state == "Initialised"
    assert {k: subscriber.key_hash(k) for k in "AXE"} == {k: digest_of(script.keys[k].public_key()).hex()
                                                          for k in "AXE"}
    assert all(len(subscriber.keys[k].certificates) == 1 for k in "AXE")
    script.check(script.h3k(), "091002")  # no longer a new subscriber


@pytest.mark.parametrize("order_type, changed", [("PUB", "A"), ("HCA", "EX"), ("HCS", "AEX")])
def test_key_replacement_and_a_request_with_the_new_keys(ebics_bank, order_type, changed):
    script = Script(ebics_bank).ready()
    subscriber = ebics_bank.subscriber("PARTNER1", "USER1")
    new = {letter: rsa_key("new" + letter) if letter in changed else key for letter, key in script.keys.items()}
    E, ns = script.E, script.ns
    S = ElementMaker(namespace=S001, nsmap={None: S001, "ds": DS})
    identity = [E.PartnerID("PARTNER1"), E.UserID("USER1")]
    if order_type == "PUB":
        document = S.SignaturePubKeyOrderData(script.key_info(S, "A", "Signature", new), S.PartnerID("PARTNER1"),
                                              S.UserID("USER1"))
    else:
        infos = [script.key_info(E, "X", "Authentication", new), script.key_info(E, "E", "Encryption", new)]
        if order_type == "HCS":
            prefixed = ElementMaker(namespace=S001, nsmap={None: ns, "S001": S001, "ds": DS})
            infos.append(script.key_info(prefixed, "A", "Signature", new))
        document = E(order_type + "RequestOrderData", *infos, *identity)
    script.check(script.upload(order_type, etree.tostring(document))[-1])  # signed with the old keys
    (upload,) = ebics_bank.uploads
    assert upload.key_changes == tuple(sorted(changed))
    assert {k: subscriber.key_hash(k) for k in "AXE"} == {k: digest_of(v.public_key()).hex() for k, v in new.items()}
    script.keys = new
    ebics_bank.set_download("HTD", b"<HTDResponseOrderData/>")
    assert script.download("HTD")[0] == b"<HTDResponseOrderData/>"
    script.check(script.upload("CCT", b"<Document>after</Document>")[-1])
    assert ebics_bank.uploads[-1].signature_valid


def refusals():
    """(what the request gets wrong, header code, body code)"""
    return [
        ("unknown host", "091011", "000000"),
        ("unknown user", "091003", "000000"),
        ("foreign authentication key", "061001", "000000"),
        ("header changed after signing", "061001", "000000"),
        ("replayed nonce", "091103", "000000"),
        ("outdated bank key digest", "091008", "000000"),
        ("order type never downloaded", "091005", "000000"),
        ("no data", "000000", "090005"),
    ]


@pytest.mark.parametrize("case, header, body", refusals())
def test_refusals(ebics_bank, case, header, body):
    script = Script(ebics_bank).ready()
    opening = {}
    if case == "unknown host":
        script.bank = type("Other", (), {"host_id": "NOBANK", "url": ebics_bank.url})
    elif case == "unknown user":
        script.user = "NOBODY"
    elif case == "foreign authentication key":
        script.keys["X"] = rsa_key("intruder")
    elif case == "header changed after signing":
        script.alter = lambda root: setattr(root.find(".//{*}Timestamp"), "text", "2000-01-01T00:00:00Z")
    elif case == "replayed nonce":
        opening["nonce"] = "AB" * 16
        ebics_bank.set_download("STA", b"x")
        script.download_init("STA", **opening)
    elif case == "outdated bank key digest":
        opening["digests"] = {"X": b64(bytes(32)), "E": b64(digest_of(script.bank_keys["E"]))}
    order_type = "CCT" if case == "order type never downloaded" else "STA"
    answer = script.download_init(order_type, **opening)
    assert script.codes(answer) == (header, body)
    if case != "unknown host":
        assert bank_signature_problem(answer, script.bank_keys["X"]) is None


FAULTS = [
    ({"http_status": 503}, "HTTP 503"),
    ({"raw_body": b"no XML here"}, "raw"),
    ({"auth_signature": "missing"}, "missing"),
    ({"auth_signature": "wrong"}, "signature"),
    ({"auth_signature": "tampered-digest"}, "digest"),
    ({"header_code": "091002"}, "091002/000000 [EBICS_INVALID_USER_OR_USER_STATE]"),
    ({"header_code": 61001, "report_text": ""}, "061001/000000 "),
    ({"body_code": "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"}, "000000/090005 [EBICS_OK]"),
    ({"digest_method": "http://www.w3.org/2000/09/xmldsig#sha1"}, "sha1"),
    ({"drop": True}, "dropped"),
]


@pytest.mark.parametrize("settings, outcome", FAULTS, ids=[next(iter(f)) for f, _o in FAULTS])
def test_faults(ebics_bank, settings, outcome):
    script = Script(ebics_bank).ready()
    ebics_bank.set_download("STA", b"statement")
    fault = ebics_bank.inject(Fault(order_type="STA", **settings))
    try:
        answer = script.download_init("STA")
    except urllib.error.HTTPError as error:
        seen = "HTTP %d" % error.code
    except (http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError):
        seen = "dropped"
    except etree.XMLSyntaxError:
        seen = "raw"
    else:
        problem = bank_signature_problem(answer, script.bank_keys["X"])
        method = answer.find(".//{%s}DigestMethod" % DS)
        if problem:
            seen = problem
        elif method is not None and method.get("Algorithm").endswith("sha1"):
            seen = "sha1"
        else:
            header, body = script.codes(answer)
            seen = "%s/%s %s" % (header, body, answer.findtext("{*}header/{*}mutable/{*}ReportText").split(" ")[0])
    assert seen == outcome
    # the fault hit once; the next request gets the bank's ordinary answer
    assert fault.hits == 1
    script.check(script.download_init("STA"))


def test_late_answer_to_the_first_try_of_a_segment(ebics_bank):
    script = Script(ebics_bank).ready()
    script.timeout = 1
    # Far later than the rest of the upload takes, also on a loaded machine.
    late = 30
    ebics_bank.inject(phase="Transfer", segment=2, delay=late)
    data = bytes(range(256)) * 20
    started = time.monotonic()
    answers = script.upload("CCT", data, segments=3)
    assert 1 <= time.monotonic() - started < late  # the resend was not delayed
    assert [script.codes(a) for a in answers] == [("000000", "000000")] * 4
    (upload,) = ebics_bank.uploads
    assert (upload.order_data, upload.resent_segments) == (data, [2])
    assert [r.segment for r in ebics_bank.requests if r.phase == "Transfer"] == [1, 2, 2, 3]


def test_schema_invalid_request_is_answered_and_recorded(ebics_bank):
    script = Script(ebics_bank).ready()
    E = script.E
    answer = script.post(script.sign(E.ebicsRequest(
        E.header(E.static(E.HostID(ebics_bank.host_id)), E.mutable(E.TransactionPhase("Initialisation")),
                 authenticate="true"), E.AuthSignature(), E.body(), Version="H004", Revision="1")))
    script.check(answer, "091010")
    (record,) = [r for r in ebics_bank.requests if not r.valid]
    assert record.errors and record.raw.startswith(b"<?xml")
    assert any("is not valid" in p for p in ebics_bank.server.problems())
    ebics_bank.expect_invalid_requests()
    assert ebics_bank.server.problems() == []


def test_order_data_against_the_schemas(ebics_bank):
    script = Script(ebics_bank)
    ebics_bank.add_subscriber("PARTNER1", "USER1")
    S = ElementMaker(namespace=S001, nsmap={None: S001, "ds": DS})
    info = script.key_info(S, "A", "Signature")
    info.append(S.Unexpected())
    answer = script.post(script.unsecured("INI", S.SignaturePubKeyOrderData(info, S.PartnerID("PARTNER1"),
                                                                            S.UserID("USER1"))))
    assert script.codes(answer) == ("000000", "090004")
    assert any("SignaturePubKeyOrderData" in e for e in ebics_bank.requests[-1].errors)
    ebics_bank.expect_invalid_requests()


@pytest.mark.parametrize("which, reason", [("other_host_url", "match"), ("untrusted_url", "self-signed")])
def test_certificates_of_the_other_listeners(ebics_bank, ebics_ca, which, reason):
    context = ssl.create_default_context(cadata=ebics_ca.ca_pem.decode())
    with pytest.raises(urllib.error.URLError) as failure:
        urllib.request.urlopen(getattr(ebics_bank, which), b"<x/>", context=context, timeout=5)
    assert isinstance(failure.value.reason, ssl.SSLCertVerificationError)
    assert reason in str(failure.value.reason)
    unverified = ssl._create_unverified_context()
    with pytest.raises(urllib.error.HTTPError):  # reached, and refused as a non-EBICS path
        urllib.request.urlopen(getattr(ebics_bank, which).replace("/ebics", "/"), b"<x/>", context=unverified,
                               timeout=5)


def test_certifi_names_its_bundle_plus_the_test_ca(ebics_ca):
    certifi = pytest.importorskip("certifi")
    bundle = open(certifi.where(), "rb").read()
    assert bundle.endswith(ebics_ca.ca_pem)
    assert bundle.startswith(open(certifi.where.original(), "rb").read().rstrip(b"\n"))
    assert bundle.count(b"-----BEGIN CERTIFICATE-----") > 100
