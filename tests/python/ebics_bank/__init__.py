"""A local EBICS bank (protocol versions H003 and H004) for the client's tests.

An HTTPS server on loopback, made by the fixtures in `ebics_bank.fixtures`
(imported by the suite's conftest): `ebics_server` is started once per
session, `ebics_bank` gives each test a fresh bank and checks afterwards that
every request was schema-valid. The server's certificate comes from a test CA
made in memory; `certifi.where()` names a bundle of certifi's CAs plus that CA,
so a client that asks certifi when `kestrum.ebics` is imported trusts the bank.

Bank (`ebics_bank`, or `ebics_server.add_bank(host_id, versions=("H003",
"H004"), keys=None, certificates=False)`):
  url, other_host_url (certificate for another host name), untrusted_url
  (certificate of no trusted CA); host_id, versions
  keys: {"X": BankKey, "E": BankKey} with version, private_key, public_key,
    certificate (DER or none), digest, hash_hex, hash_b64, public_pem;
    public_keys_pem() -> {"X002": pem, "E002": pem}
  add_subscriber(partner_id, user_id, system_id=None, state="New") -> Subscriber
    (state: New, PartlyInitialisedINI, PartlyInitialisedHIA, Initialised,
    Ready, Suspended); subscriber.activate() is the checked letter
    (Initialised -> Ready); subscriber.set_keys(signature, authentication,
    encryption, signature_version="A006") registers keys without INI/HIA;
    subscriber.keys {"A"/"X"/"E": SubscriberKey(version, public_key,
    certificates)}, subscriber.key_hash(letter) (hex)
  set_download(order_type, data, segments=1, file_format=None,
    subscriber=None, once=False): what a download delivers (bytes, or a
    callable of the plain order parameters); nothing set: "no download data"
  add_pending_order(order_type, data, originator, order_id=None,
    num_sig_required=2) -> PendingOrder: served by HVU, HVZ and HVD (unless
    the test set their order data), signed by HVE, cancelled by HVS
  uploads (Upload: order_type, order_id, params, order_data as received,
    signature_valid, accepted, resent_segments, key_changes ...),
    uploads_of(order_type), downloads (Download: params, data,
    segments_sent, receipt), receipts {transaction id: 0 or 1}
  inject(Fault(...) or its keywords): delay, held_until (an Event that
    keeps the answer back until it is set), drop, lose_answer (processed,
    then the connection closes without the answer, or with http_status that
    status comes back instead), http_status, raw_body,
    header_code / body_code / report_text, auth_signature ("missing",
    "wrong", "tampered-digest"), digest_method; matched by order_type, phase,
    segment, times (see Fault)
  requests: every RequestRecord (raw bytes, valid, errors, order_type, phase,
    segment, response, return codes); expect_invalid_requests() declares
    schema-invalid requests as intended.

What the bank checks: the schemas (requests and the order-data and
signature documents inside them), host id, subscriber and state, the X002
authentication signature, nonces, the bank key digests, order attributes and
order-parameter elements, segment numbers and sizes, and the A005/A006
electronic signature of every upload. Refusals carry the standard's return
codes (EBICS_INVALID_XML for a schema-invalid request).
"""
from .bank import Bank, BankKey, Download, Fault, PendingOrder, RequestRecord, Subscriber, SubscriberKey, Upload
from .server import EbicsServer

__all__ = ["Bank", "BankKey", "Download", "EbicsServer", "Fault", "PendingOrder", "RequestRecord", "Subscriber",
           "SubscriberKey", "Upload"]
