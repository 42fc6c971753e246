"""EbicsClient as a Python caller sees it: construction, settings, argument
checks, the requests each order type sends (stopped by the dry-run switch
`_test`, so no bank is needed) and EbicsClientCompat."""
import datetime
import re

import pytest
from lxml import etree

import kestrum.ebics as ebics
from ebics_client_support import PASSPHRASE, PARTNER, USER, ready_client, user_keys
from kestrum.sepa import Account, Amount, SEPACreditTransfer, SEPADirectDebit

HOST = "KESTRUMT"
URL = "https://localhost:1/ebics"
H004 = "urn:org:ebics:H004"


def make_user(keys=None):
    keys = {"#USER": dict(user_keys()[0])} if keys is None else keys
    ring = ebics.EbicsKeyRing(keys, PASSPHRASE)
    return ebics.EbicsBank(ring, HOST, URL), ebics.EbicsUser(ring, PARTNER, USER)


@pytest.fixture
def client():
    bank, user = make_user()
    c = ebics.EbicsClient(bank, user)
    c._test = True
    return c


def sent(call):
    """The request document that a dry run stopped at."""
    with pytest.raises(SystemExit) as stop:
        call()
    (document,) = stop.value.args
    assert isinstance(document, bytes)
    return etree.fromstring(document)


def creditor():
    account = Account("DE02120300000000202051", "Muster GmbH")
    account.set_creditor_id("DE98ZZZ09999999999")
    return account


def order_params(root):
    details = root.find("{%s}header/{%s}static/{%s}OrderDetails" % (H004, H004, H004))
    return details[-1]


# --- the object ------------------------------------------------------------------------------

def test_module_publishes_eight_names_in_order():
    assert ebics.__all__ == ["EbicsKeyRing", "EbicsBank", "EbicsUser", "EbicsClient", "EbicsClientCompat",
                             "EbicsVerificationError", "EbicsTechnicalError", "EbicsFunctionalError"]
    assert ebics.EbicsClient.__doc__ == "Main EBICS client class."


def test_new_client_and_its_settings():
    bank, user = make_user()
    client = ebics.EbicsClient(bank, user)
    assert (client.version, client.bank, client.user) == ("H004", bank, user)
    assert client.bank is bank and client.user is user
    assert (client.check_ssl_certificates, client.timeout, client.suppress_no_data_error) == (True, 30, False)
    assert client.last_trans_id is None and client._trans_ids == []
    client.timeout = "12"
    client.check_ssl_certificates = 0
    client.suppress_no_data_error = "yes"
    assert (client.timeout, client.check_ssl_certificates, client.suppress_no_data_error) == (12, False, True)
    for value, error, message in [
        ("soon", ValueError, "^invalid literal for int"),
        (2**63, OverflowError, "^timeout value is too large$"),
        (-2**63 - 1, OverflowError, "^timeout value is too large$"),
    ]:
        with pytest.raises(error, match=message):
            client.timeout = value
        assert client.timeout == 12
    for name in ("version", "bank", "user", "last_trans_id"):
        with pytest.raises(AttributeError):
            setattr(client, name, None)
    assert ebics.EbicsClient(bank, None).user is None


@pytest.mark.parametrize("args, error, message", [
    (lambda b, u: (b, u, "H005"), TypeError, "'version'"),
    (lambda b, u: (u, u), TypeError, "'bank'"),
    (lambda b, u: (b, "user"), TypeError, "'user'"),
    (lambda b, u: (b, ebics.EbicsUser(ebics.EbicsKeyRing({}, PASSPHRASE), "P", "U")), RuntimeError, "^not all user keys available$"),
])
def test_construction_refusals(args, error, message):
    bank, user = make_user()
    with pytest.raises(error, match=message):
        ebics.EbicsClient(*args(bank, user))


def test_class_attributes_are_shared_per_process():
    bank, user = make_user()
    a, b = ebics.EbicsClient(bank, user), ebics.EbicsClient(bank, user, "H003")
    assert a._recent_uploads is b._recent_uploads is ebics.EbicsClient._recent_uploads
    assert a._trans_ids is not b._trans_ids
    assert a._DISTINCT_ORDER_PARAMS is ebics.EbicsClient._DISTINCT_ORDER_PARAMS
    assert ebics.EbicsClient._DISTINCT_ORDER_PARAMS == {t: t for t in
                                                        ("FUL", "FDL", "HVU", "HVD", "HVZ", "HVT", "HVE", "HVS")}
    assert ebics.EbicsClient._PROTOCOL_VERSIONS == {"H003": "http://www.ebics.org/H003", "H004": H004}
    assert ebics.EbicsClient._test is False


def test_order_ids():
    keys = {"#USER": dict(user_keys()[0])}
    ring = ebics.EbicsKeyRing(keys, PASSPHRASE)
    user = ebics.EbicsUser(ring, PARTNER, USER)

    class Generator(ebics.EbicsBank):
        ids = []

        def _next_order_id(self, partnerid):
            self.ids.append(partnerid)
            return self.generated

    bank = Generator(ring, HOST, URL)
    for generated, expected in [("a1b2", "A1B2"), ("A1B2C", None), ("A1B", None), ("1ABC", None)]:
        bank.generated = generated
        client = ebics.EbicsClient(bank, user, "H003")
        if expected:
            assert client._get_order_id() == expected
        else:
            with pytest.raises(ValueError, match="^invalid order id '%s'$" % generated.upper()):
                client._get_order_id()
    assert bank.ids[0] == PARTNER
    calls = len(bank.ids)
    assert ebics.EbicsClient(bank, user)._get_order_id() is None and len(bank.ids) == calls
    with pytest.raises(NotImplementedError, match="^order id generator not implemented$"):
        ebics.EbicsClient(ebics.EbicsBank(ring, HOST, URL), user, "H003")._get_order_id()


# --- argument checks ---------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda c: c.STA(start=5),
    lambda c: c.HAA(parsed=1),
    lambda c: c.PTK(parsed=True),
    lambda c: c.CCT(SEPADirectDebit(creditor(), "CORE")),
    lambda c: c.CDD(SEPACreditTransfer(Account("DE02120300000000202051", "X"))),
    lambda c: c.CCT(None),
    lambda c: c.FUL("pain.001", b"data", TEST=True),
    lambda c: c.FUL(1, b"data"),
    lambda c: c.HVU(["CCT", 1]),
    lambda c: c.HVD(None),
    lambda c: c.HVT("A001", limit="10"),
    lambda c: c.upload("CCT", 5),
    lambda c: c.download("STA", "params"),
    lambda c: c.confirm_download(success=None),
], ids=["date", "parsed", "ptk-parsed", "cct-object", "cdd-object", "none", "custom-bool", "filetype",
        "ordertypes", "orderid", "limit", "upload-data", "download-params", "success"])
def test_argument_checks_refuse_before_anything_is_sent(client, call):
    client._test = False  # a request would now go out (to nowhere)
    with pytest.raises(TypeError):
        call(client)


# --- the requests of the order types -----------------------------------------------------------

def test_dry_run_switch_is_read_through_the_object(ebics_bank):
    dry = ready_client(ebics_bank)[0]
    live = ebics.EbicsClient(dry.bank, dry.user)
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    dry._test = True
    sent(dry.HAA)
    assert live.HAA() == b"<HAAResponseOrderData/>"
    ebics.EbicsClient._test = True
    try:
        sent(live.HAA)
    finally:
        ebics.EbicsClient._test = False
    assert len(ebics_bank.downloads) == 1
    # The bank's keys are needed before anything is rendered.
    bank, user = make_user()
    with pytest.raises(RuntimeError, match=re.escape("Bank public keys missing (call HPB first)")):
        ebics.EbicsClient(bank, user).STA()


@pytest.fixture
def keyed_client(ebics_bank):
    client, _ = ready_client(ebics_bank)
    client._test = True
    return client


@pytest.mark.parametrize("call, element, content", [
    (lambda c: c.STA(), "StandardOrderParams", []),
    (lambda c: c.STA(b"2018-01-15", datetime.date(2018, 1, 31)), "StandardOrderParams",
     [("DateRange", None), ("Start", "2018-01-15"), ("End", "2018-01-31")]),
    (lambda c: c.C52(datetime.datetime(2018, 1, 15, 10, 30), ""), "StandardOrderParams",
     [("DateRange", None), ("Start", "2018-01-15"), ("End", datetime.date.today().isoformat())]),
    (lambda c: c.HPD(parsed=True), "StandardOrderParams", []),
    (lambda c: c.FUL("pain.001.001.03", "text as Latin-1 ä", "", A="1", B=b"2"), "FULOrderParams",
     [("Parameter", None), ("Name", "A"), ("Value", "1"), ("Parameter", None), ("Name", "B"), ("Value", "2"),
      ("FileFormat", "pain.001.001.03")]),
    (lambda c: c.FDL("pain.002", end="2018-01-31", country="FR"), "FDLOrderParams",
     [("DateRange", None), ("Start", "2000-01-01"), ("End", "2018-01-31"), ("FileFormat", "pain.002")]),
    (lambda c: c.HVU(), "HVUOrderParams", [("OrderTypes", None)]),
    (lambda c: c.HVZ(("CCT",)), "HVZOrderParams", [("OrderTypes", "CCT")]),
    (lambda c: c.HVU("CCT CDD"), "HVUOrderParams", [("OrderTypes", "CCT CDD")]),
    (lambda c: c.HVD("A001", "CCT"), "HVDOrderParams",
     [("PartnerID", PARTNER), ("OrderType", "CCT"), ("OrderID", "A001")]),
    (lambda c: c.HVT("A001", "CCT"), "HVTOrderParams",
     [("PartnerID", PARTNER), ("OrderType", "CCT"), ("OrderID", "A001"), ("OrderFlags", None)]),
    (lambda c: c.HVS("A001", "CCT", "ZGlnZXN0", "OTHER"), "HVSOrderParams",
     [("PartnerID", "OTHER"), ("OrderType", "CCT"), ("OrderID", "A001")]),
    (lambda c: c.SPR(), "StandardOrderParams", []),
    (lambda c: c.download(" haa "), "StandardOrderParams", []),
], ids=["sta", "sta-dates", "c52-datetime", "hpd", "ful", "fdl", "hvu", "hvz", "hvu-text", "hvd", "hvt", "hvs",
        "spr", "download"])
def test_each_order_type_sends_its_parameters(keyed_client, call, element, content):
    params = order_params(sent(lambda: call(keyed_client)))
    assert etree.QName(params).localname == element
    assert [(etree.QName(e).localname, e.text) for e in params.iter() if e is not params] == content
    if element == "HVTOrderParams":
        assert dict(params[-1].attrib) == {"completeOrderData": "false", "fetchLimit": "100", "fetchOffset": "0"}
    if element == "FULOrderParams":
        assert params[0][1].get("Type") == "string" and "CountryCode" not in params[-1].attrib


def test_upload_request_shapes(keyed_client):
    root = sent(lambda: keyed_client.SPR())
    static = root.find("{%s}header/{%s}static" % (H004, H004))
    assert static.findtext("{%s}NumSegments" % H004) == "0"
    assert static.findtext("{%s}OrderDetails/{%s}OrderType" % (H004, H004)) == "SPR"
    assert static.findtext("{%s}OrderDetails/{%s}OrderAttribute" % (H004, H004)) == "UZHNN"
    root = sent(lambda: keyed_client.CCT(credit_transfer_bytes()))
    assert root.find("{%s}header/{%s}static/{%s}NumSegments" % (H004, H004, H004)).text == "1"


def credit_transfer_bytes():
    sct = SEPACreditTransfer(Account("DE02120300000000202051", "Muster GmbH"))
    sct.add_transaction(Account("DE89370400440532013000", "Max Mustermann"), Amount("1.00"), "dry run")
    return sct.render()


def test_payment_objects_are_checked_by_scheme(keyed_client):
    b2b = SEPADirectDebit(creditor(), "B2B")
    with pytest.raises(ValueError, match="^SEPADirectDebit instance must be of type 'CORE', got 'B2B'$"):
        keyed_client.CDD(b2b)
    with pytest.raises(ValueError, match="^SEPADirectDebit instance must be of type 'COR1', got 'B2B'$"):
        keyed_client.CD1(b2b)
    with pytest.raises(RuntimeError, match="^document contains no transactions$"):
        keyed_client.CDB(b2b)
    with pytest.raises(ValueError, match="^document is not of type SDD CORE$"):
        keyed_client.CDD(credit_transfer_bytes().decode("utf-8").encode("utf-16"))


# --- EbicsClientCompat --------------------------------------------------------------------------

def test_compat_client_builds_keys_and_attributes(tmp_path):
    path = tmp_path / "keys.json"
    client = ebics.EbicsClientCompat(str(path), PASSPHRASE, URL, HOST, PARTNER, USER, keyversion="A005")
    assert isinstance(client, ebics.EbicsClient) and client.version == "H004"
    assert sorted(client.user._keys) == ["A", "E", "X"] and client.user._keys["A"].version == "A005"
    assert (client.hostid, client.url, client.partnerid, client.userid, client.systemid) == (
        HOST, URL, PARTNER, USER, None)
    assert client.keyfile == str(path) and path.exists()
    assert client.save_keys.__self__ is client.bank.keyring
    client.save_keys(str(tmp_path / "copy.json"))
    assert client.keyfile == str(path)
    # Keys present: nothing is created, the key version has no effect.
    keys = {"#USER": dict(user_keys()[0])}
    again = ebics.EbicsClientCompat(keys, PASSPHRASE, URL, HOST, PARTNER, USER, keyversion="A005")
    assert again.user._keys["A"].version == "A006" and again.keyfile is None


@pytest.mark.parametrize("changes", [{"version": "H003"}, {"keyversion": "X002"}, {"passphrase": None}])
def test_compat_client_argument_checks(changes):
    args = dict(keys={}, passphrase=PASSPHRASE, url=URL, hostid=HOST, partnerid=PARTNER, userid=USER)
    args.update(changes)
    with pytest.raises(TypeError):
        ebics.EbicsClientCompat(**args)
