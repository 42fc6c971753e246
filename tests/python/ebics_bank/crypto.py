"""The bank's cryptography: public key digests, order-data coding, the
electronic signature (A005, A006) and the authentication signature (X002)
with the XML signature syntax that EBICS prescribes."""
import base64
import hashlib
import os
import zlib

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
RSA_SHA256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
REFERENCE_URI = "#xpointer(//*[@authenticate='true'])"

SIGNATURE_VERSIONS = ("A005", "A006")
KEY_BITS = (1536, 4096)  # the key lengths the bank accepts


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    """Strict Base64: blanks and line breaks are skipped, anything else
    outside the alphabet fails with ValueError."""
    if isinstance(text, str):
        text = text.encode("ascii")
    return base64.b64decode(b"".join(text.split()), validate=True)


def int_bytes(number):
    return number.to_bytes((number.bit_length() + 7) // 8 or 1, "big")


def key_digest(public_key):
    """The EBICS public key digest: SHA-256 over the lower-case hex of the
    exponent and of the modulus, without leading zeros, joined by a blank."""
    numbers = public_key.public_numbers()
    return hashlib.sha256(("%x %x" % (numbers.e, numbers.n)).encode("ascii")).digest()


def public_key_from_numbers(modulus_b64, exponent_b64):
    modulus = int.from_bytes(unb64(modulus_b64), "big")
    exponent = int.from_bytes(unb64(exponent_b64), "big")
    return rsa.RSAPublicNumbers(exponent, modulus).public_key()


def aes_encrypt(data, key):
    """AES-CBC with a zero IV and the padding of ANSI X9.23 (zero bytes, then
    the count), as EBICS codes order data."""
    count = 16 - len(data) % 16
    padded = data + b"\0" * (count - 1) + bytes([count])
    encryptor = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def aes_decrypt(data, key):
    if not data or len(data) % 16:
        raise ValueError("cipher text is not a whole number of blocks")
    decryptor = Cipher(algorithms.AES(key), modes.CBC(b"\0" * 16)).decryptor()
    plain = decryptor.update(data) + decryptor.finalize()
    count = plain[-1]
    if not 1 <= count <= 16:
        raise ValueError("bad padding")
    return plain[:-count]


def pack(data, key=None):
    """Order data as it travels: zlib, AES under the transaction key when one
    is given, Base64."""
    packed = zlib.compress(data)
    return b64(aes_encrypt(packed, key) if key else packed)


def unpack(text, key=None):
    raw = unb64(text)
    return zlib.decompress(aes_decrypt(raw, key) if key else raw)


def encrypt_key(public_key, transaction_key):
    return b64(public_key.encrypt(transaction_key, padding.PKCS1v15()))


def decrypt_key(private_key, text):
    return private_key.decrypt(unb64(text), padding.PKCS1v15())


def new_transaction_key():
    return os.urandom(16)


def es_input(data):
    """The bytes an electronic signature covers: the order data without CR,
    LF and Ctrl-Z."""
    return data.translate(None, b"\r\n\x1a")


def verify_es(version, public_key, signature, data):
    """Checks an electronic signature over order data (not yet cleaned)."""
    message = es_input(data)
    try:
        if version == "A005":
            public_key.verify(signature, message, padding.PKCS1v15(), hashes.SHA256())
        elif version == "A006":
            # the PSS message is the SHA-256 digest of the order data
            public_key.verify(signature, hashlib.sha256(message).digest(),
                              padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
        else:
            return False
    except InvalidSignature:
        return False
    return True


def c14n(element):
    """Canonical XML 1.0 (inclusive, without comments) of one element with
    its subtree; namespaces in scope from its ancestors are written on it."""
    # libxml2 2.14 (as lxml bundles it) writes spurious empty default
    # declarations on elements two levels below the apex of a subtree; the
    # canonical form of EBICS documents (every element namespaced) never holds
    # one.
    return etree.tostring(element, method="c14n", exclusive=False, with_comments=False).replace(b' xmlns=""', b"")


def authenticated_digest(root):
    nodes = root.xpath("//*[@authenticate='true']")
    return hashlib.sha256(b"".join(c14n(node) for node in nodes)).digest()


def verify_auth_signature(root, namespace, public_key):
    """Checks the X002 authentication signature of a request; returns none
    when it holds, else the reason."""
    slot = root.find("{%s}AuthSignature" % namespace)
    if slot is None:
        return "no AuthSignature"
    info = slot.find("{%s}SignedInfo" % DS)
    value = slot.find("{%s}SignatureValue" % DS)
    if info is None or value is None:
        return "incomplete AuthSignature"
    expected = {
        "{%s}CanonicalizationMethod" % DS: C14N,
        "{%s}SignatureMethod" % DS: RSA_SHA256,
        "{%s}Reference/{%s}Transforms/{%s}Transform" % (DS, DS, DS): C14N,
        "{%s}Reference/{%s}DigestMethod" % (DS, DS): SHA256,
    }
    for path, algorithm in expected.items():
        element = info.find(path)
        if element is None or element.get("Algorithm") != algorithm:
            return "unexpected algorithm at %s" % path.rsplit("}", 1)[1]
    reference = info.find("{%s}Reference" % DS)
    if reference.get("URI") != REFERENCE_URI:
        return "unexpected reference %r" % reference.get("URI")
    try:
        digest = unb64(reference.findtext("{%s}DigestValue" % DS) or "")
        signature = unb64(value.text or "")
    except ValueError:
        return "malformed Base64 in AuthSignature"
    if digest != authenticated_digest(root):
        return "digest mismatch"
    try:
        public_key.verify(signature, c14n(info), padding.PKCS1v15(), hashes.SHA256())
    except InvalidSignature:
        return "signature does not verify"
    return None


def write_auth_signature(root, namespace, private_key, tamper_digest=False, digest_method=SHA256):
    """Fills the empty AuthSignature of a response document."""
    slot = root.find("{%s}AuthSignature" % namespace)
    info = etree.SubElement(slot, "{%s}SignedInfo" % DS)
    etree.SubElement(info, "{%s}CanonicalizationMethod" % DS, Algorithm=C14N)
    etree.SubElement(info, "{%s}SignatureMethod" % DS, Algorithm=RSA_SHA256)
    reference = etree.SubElement(info, "{%s}Reference" % DS, URI=REFERENCE_URI)
    transforms = etree.SubElement(reference, "{%s}Transforms" % DS)
    etree.SubElement(transforms, "{%s}Transform" % DS, Algorithm=C14N)
    etree.SubElement(reference, "{%s}DigestMethod" % DS, Algorithm=digest_method)
    value = etree.SubElement(reference, "{%s}DigestValue" % DS)
    signature = etree.SubElement(slot, "{%s}SignatureValue" % DS)
    digest = authenticated_digest(root)
    if tamper_digest:
        digest = hashlib.sha256(digest).digest()
    value.text = b64(digest)
    signature.text = b64(private_key.sign(c14n(info), padding.PKCS1v15(), hashes.SHA256()))
