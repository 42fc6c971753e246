"""EbicsClient end to end against the local test bank over HTTPS: payment
uploads, statements, segments, the resend after a time-out, the duplicate
guard, answers without data, receipts and the distributed signature. The
bank checks every request against the schemas and verifies the
authentication and electronic signatures with its own code."""
import datetime
import io
import logging
import os
import zipfile

import pytest

import kestrum.ebics as ebics
from ebics_bank import Fault
from ebics_client_support import PARTNER, USER, ready_client
from ebics_support import zip_declaring
from fork_support import UNDER_ASAN
from kestrum.sepa import Account, Amount, SEPACreditTransfer, SEPADirectDebit
from paths import REPO

DATA_DIR = REPO / "tests" / "data"
MT940 = (DATA_DIR / "swift" / "envelope_crlf.sta").read_bytes()
CAMT053 = (DATA_DIR / "sepa" / "camt" / "camt053.001.02.xml").read_bytes()


@pytest.fixture(params=["H004", "H003"])
def version(request):
    return request.param


@pytest.fixture
def client(ebics_bank, version):
    return ready_client(ebics_bank, version)[0]


def credit_transfer(purpose="Invoice 4711", count=1):
    sct = SEPACreditTransfer(Account("DE02120300000000202051", "Muster GmbH"))
    for n in range(count):
        sct.add_transaction(Account("DE89370400440532013000", "Max Mustermann"), Amount("120.50"),
                            "%s/%d" % (purpose, n), eref="E2E-%d" % n)
    return sct


def direct_debit(scheme="CORE"):
    creditor = Account("DE02120300000000202051", "Muster GmbH")
    creditor.set_creditor_id("DE98ZZZ09999999999")
    sdd = SEPADirectDebit(creditor, scheme)
    debtor = Account("DE89370400440532013000", "Max Mustermann")
    debtor.set_mandate("M-2025-001", datetime.date(2025, 1, 2), recurrent=True)
    sdd.add_transaction(debtor, Amount("49.90"), "Subscription January")
    return sdd


def test_new_subscriber_initialises_and_fetches_the_bank_keys(ebics_bank, tmp_path):
    ring = ebics.EbicsKeyRing(str(tmp_path / "keys.json"), "a long passphrase")
    bank = ebics.EbicsBank(ring, ebics_bank.host_id, ebics_bank.url)
    user = ebics.EbicsUser(ring, PARTNER, USER)
    user.create_keys()
    subscriber = ebics_bank.add_subscriber(PARTNER, USER)
    client = ebics.EbicsClient(bank, user)
    client.INI()
    client.HIA()
    subscriber.activate()  # the bank has checked the letter
    printed = "".join(client.HPB().split()).upper()
    for key in ebics_bank.keys.values():  # the hashes the bank gives on paper
        assert key.hash_hex.upper() in printed
    bank.activate_keys()
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    assert client.HAA() == b"<HAAResponseOrderData/>"


def test_order_types_are_normalised_and_logged(ebics_bank, caplog):
    client = ready_client(ebics_bank)[0]
    ebics_bank.set_download("STA", MT940)
    with caplog.at_level(logging.DEBUG, logger="kestrum.ebics"):
        client.download(" sta ")
        client.confirm_download(success=False)
    messages = [r.getMessage() for r in caplog.records if r.name == "kestrum.ebics"]
    assert "process order type STA" in messages
    assert "confirm download (%s) with success=False" % client.last_trans_id in messages
    assert ebics_bank.downloads[0].order_type == "STA"
    assert ebics_bank.receipts == {client.last_trans_id: 1}
    # The order data never reaches the log.
    assert not any(MT940[:40].decode() in m for m in messages)


def test_certificate_check_can_be_switched_off(ebics_bank):
    client, keys = ready_client(ebics_bank)
    untrusted = ebics.EbicsClient(ebics.EbicsBank(client.bank.keyring, ebics_bank.host_id, ebics_bank.untrusted_url),
                                  client.user)
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    with pytest.raises(OSError):
        untrusted.HAA()
    untrusted.check_ssl_certificates = False
    assert untrusted.HAA() == b"<HAAResponseOrderData/>"


# --- payment uploads --------------------------------------------------------------------

def test_payment_objects_are_uploaded_with_their_order_types(client, ebics_bank, version):
    sct, sdd = credit_transfer(), direct_debit()
    cct_id = client.CCT(sct)
    cdd_id = client.CDD(sdd)
    cct, cdd = ebics_bank.uploads_of("CCT")[0], ebics_bank.uploads_of("CDD")[0]
    assert cct.accepted and cdd.accepted and cct.signature_valid
    assert (cct_id, cdd_id) == (cct.order_id, cdd.order_id)
    if version == "H003":
        assert cct_id.startswith("X")  # the application's generator drew it
    assert b"<PmtMtd>TRF</PmtMtd>" in cct.order_data and b"<Cd>CORE</Cd>" in cdd.order_data
    assert cct.num_segments == 1


def test_raw_documents_are_checked_by_their_markers(client, ebics_bank):
    sdd = direct_debit("B2B").render()
    with pytest.raises(ValueError, match="^document is not of type SDD CORE$"):
        client.CDD(sdd)
    with pytest.raises(ValueError, match="^document is not of type SCT$"):
        client.CCT(sdd)
    assert client.CDB(sdd) == ebics_bank.uploads_of("CDB")[0].order_id
    # Text is encoded by its declaration (UTF-8 when it has none).
    text = credit_transfer("Aerger").render().decode("utf-8").replace("Aerger", "Ärger")
    client.CCT(text.replace("encoding='utf-8'", "encoding=' UTF-8 '"))
    assert "Ärger".encode("utf-8") in ebics_bank.uploads_of("CCT")[0].order_data
    assert not ebics_bank.requests[0].errors


class RenderedBytes(bytes):
    pass


def rendering(result):
    """A credit transfer object whose render() returns `result`."""
    class Rendering(SEPACreditTransfer):
        def render(self):
            return result
    return Rendering(Account("DE02120300000000202051", "Muster GmbH"))


# What render() returns is uploaded only when it is bytes: bytes() of an int
# would be that many zero bytes, of a list of ints their values.
@pytest.mark.parametrize("rendered, refused", [
    (lambda data: 16, "int"),
    (lambda data: list(data[:16]), "list"),
    (lambda data: data.decode("utf-8"), "str"),
    (lambda data: bytearray(data), "bytearray"),
    (lambda data: RenderedBytes(data), None),
], ids=["int", "list-of-ints", "str", "bytearray", "bytes-subclass"])
def test_payment_object_renderings(ebics_bank, rendered, refused):
    client = ready_client(ebics_bank)[0]
    data = credit_transfer("rendered").render()
    document = rendering(rendered(data))
    if refused:
        with pytest.raises(TypeError, match=r"^render\(\) returned non-bytes \(type %s\)$" % refused):
            client.CCT(document)
        assert ebics_bank.uploads_of("CCT") == [] and ebics_bank.requests == []
        return
    order_id = client.CCT(document)
    upload = ebics_bank.uploads_of("CCT")[0]
    assert upload.accepted and upload.order_id == order_id and upload.order_data == data


def test_duplicate_guard_refuses_the_same_data_to_the_same_partner(ebics_bank, caplog):
    client = ready_client(ebics_bank)[0]
    document = credit_transfer("duplicate").render()
    client.CCT(document)
    sent = len(ebics_bank.requests)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="kestrum.ebics"):
        with pytest.raises(ValueError, match="^document already uploaded$"):
            client.CCT(document)
        with pytest.raises(ValueError, match="^document already uploaded$"):
            client.FUL("pain.001.001.03", document)
    # Logged as every transaction is, before the guard refused it.
    assert [r.getMessage() for r in caplog.records] == ["process order type CCT", "process order type FUL"]
    # The missing subscriber is reported, whatever the guard would say.
    with pytest.raises(AttributeError):
        ebics.EbicsClient(client.bank, None).FUL("pain.001.001.03", document)
    assert len(ebics_bank.requests) == sent
    # Another partner of the same bank passes the guard.
    other = ready_client(ebics_bank, partner="PARTNER2")[0]
    other.CCT(document)
    assert [u.partner_id for u in ebics_bank.uploads_of("CCT")] == [PARTNER, "PARTNER2"]


def test_failed_upload_may_be_repeated(ebics_bank):
    client = ready_client(ebics_bank)[0]
    document = credit_transfer("repeat").render()
    ebics_bank.inject(order_type="CCT", phase="Initialisation", body_code="091116")
    with pytest.raises(ebics.EbicsFunctionalError):
        client.CCT(document)
    client.CCT(document)
    assert ebics_bank.uploads_of("CCT")[-1].accepted


def test_three_segment_upload(client, ebics_bank):
    data = os.urandom(2 * 786432 + 5000)  # packs to three segments
    order_id = client.FUL("pain.001.001.03", data, "DE", TEST="TRUE")
    upload = ebics_bank.uploads_of("FUL")[0]
    assert upload.accepted and upload.num_segments == 3 and len(upload.segments) == 3
    assert upload.order_data == data and order_id == upload.order_id
    assert upload.params["Parameter"] == {"Name": "TEST", "Value": {"@Type": "string", "#text": "TRUE"}}
    assert upload.params["FileFormat"] == {"@CountryCode": "DE", "#text": "pain.001.001.03"}


def test_a_transfer_that_timed_out_is_resent_once(ebics_bank):
    client = ready_client(ebics_bank)[0]
    client.timeout = 1
    ebics_bank.inject(Fault(phase="Transfer", segment=2, delay=2.5))
    data = os.urandom(786432 + 1000)
    client.FUL("pain.001.001.03", data)
    upload = ebics_bank.uploads_of("FUL")[0]
    assert upload.accepted and upload.resent_segments == [2] and upload.order_data == data
    # Late twice: the time-out reaches the caller and the upload stays open.
    ebics_bank.inject(Fault(phase="Transfer", segment=2, delay=2.5, times=2))
    with pytest.raises(TimeoutError):
        client.FUL("pain.001.001.03", os.urandom(786432 + 1000))


# --- downloads ----------------------------------------------------------------------------

def test_statements_parsed_and_raw(client, ebics_bank):
    ebics_bank.set_download("STA", MT940)
    statements = client.STA(datetime.date(2025, 1, 1), "2025-01-31", parsed=True)
    assert isinstance(statements, list) and statements[0]["transactions"]
    assert ebics_bank.downloads[0].params["DateRange"] == {"Start": "2025-01-01", "End": "2025-01-31"}
    assert client.STA() == MT940
    assert "DateRange" not in (ebics_bank.downloads[1].params or {})


def test_camt_statements_come_as_archive(client, ebics_bank):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("stmt-1.xml", CAMT053)
        z.writestr("stmt-2.xml", CAMT053)
    ebics_bank.set_download("C53", archive.getvalue())
    members = client.C53(parsed=True)
    assert list(members) == ["stmt-1.xml", "stmt-2.xml"]
    assert list(members["stmt-1.xml"]) == ["Document"]
    assert "BkToCstmrStmt" in members["stmt-1.xml"]["Document"]
    assert client.C53() == {"stmt-1.xml": CAMT053, "stmt-2.xml": CAMT053}


def test_archive_members_come_whole_or_not_at_all(client, ebics_bank):
    ids = [str(i) for i in range(150000)]  # about 2 MB of XML: read into several buffers
    large = ("<Document>%s</Document>" % "".join("<Id>%s</Id>" % i for i in ids)).encode()
    members = {"large.xml": large, **{"stmt-%d.xml" % i: CAMT053 for i in range(300)}}
    ebics_bank.set_download("C53", zip_of(members))
    assert client.C53() == members
    parsed = client.C53(parsed=True)
    assert list(parsed) == list(members) and parsed["large.xml"] == {"Document": {"Id": ids}}
    # 4 bytes where the directory entry declares 900 MiB
    ebics_bank.set_download("C54", zip_declaring([("camt.xml", b"<a/>", 900 << 20)], deflate=True))
    with pytest.raises(zipfile.BadZipFile, match="'camt.xml'"):
        client.C54()


def test_three_segment_download(client, ebics_bank):
    data = os.urandom(300000)
    ebics_bank.set_download("FDL", data, segments=3, file_format="camt.xxx.cfonb120.stm")
    assert client.FDL("camt.xxx.cfonb120.stm", country="FR") == data
    download = ebics_bank.downloads[0]
    assert download.segments_sent == [1, 2, 3] and download.num_segments == 3
    assert client.last_trans_id == download.transaction_id
    assert client._trans_ids == [download.transaction_id]


def zip_of(members):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        for name, content in members.items():
            z.writestr(name, content)
    return archive.getvalue()


@pytest.mark.parametrize("data, members", [
    (zip_of({"a.xml": b"<a/>", "b.txt": b"b" * 200000}), {"a.xml": b"<a/>", "b.txt": b"b" * 200000}),
    (b"PK\x03", None),  # a zip header cut short is no archive
    (b"PK\x03\x05" + bytes(range(256)) * 400, None),
], ids=["archive", "short", "other header"])
def test_file_download_gives_the_members_of_a_zip_archive(client, ebics_bank, data, members):
    ebics_bank.set_download("FDL", data)
    assert client.FDL("pain.002") == (data if members is None else members)


def test_no_data_raises_unless_suppressed(client, ebics_bank):
    with pytest.raises(ebics.EbicsFunctionalError) as error:
        client.STA(parsed=True)
    assert error.value.code == ebics.EbicsFunctionalError.EBICS_NO_DOWNLOAD_DATA_AVAILABLE
    assert client.last_trans_id is None and client._trans_ids == []
    client.suppress_no_data_error = True
    assert client.STA(parsed=True) is None
    assert client.HKD(parsed=True) is None
    assert client.C53() is None
    assert client.FDL("pain.002") is None
    assert client._trans_ids == []


def test_receipts_at_the_end_of_the_with_block(ebics_bank):
    client = ready_client(ebics_bank)[0]
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    with client:
        client.HAA()
        client.HAA()
    assert sorted(ebics_bank.receipts.values()) == [0, 0]
    assert client._trans_ids == []
    with pytest.raises(KeyError):
        with client:
            client.HAA()
            raise KeyError("processing failed")
    assert ebics_bank.receipts[client.last_trans_id] == 1


def test_failed_receipts_are_logged(ebics_bank, caplog):
    client = ready_client(ebics_bank)[0]
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    client.HAA()
    first = client.last_trans_id
    client.HAA()
    ebics_bank.inject(phase="Receipt", header_code="061099")
    with caplog.at_level(logging.ERROR, logger="kestrum.ebics"):
        client.confirm_download()
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["failed to confirm download (%s)" % first]
    assert isinstance(errors[0].exc_info[1], ebics.EbicsTechnicalError)
    assert client._trans_ids == [] and len(ebics_bank.receipts) == 1
    # One id: logged and raised.
    client.HAA()
    ebics_bank.inject(phase="Receipt", header_code="061099")
    with pytest.raises(ebics.EbicsTechnicalError):
        client.confirm_download(client.last_trans_id, success=False)
    with pytest.raises(ValueError, match="^trans_id does not exist$"):
        client.confirm_download("00")


# --- distributed signature ----------------------------------------------------------------------

def test_pending_order_overview_then_signature(client, ebics_bank):
    other = ebics_bank.add_subscriber(PARTNER, "USER0002")
    order = ebics_bank.add_pending_order("CCT", credit_transfer("pending").render(), other)
    overview = client.HVU(["CCT", "CDD"], parsed=True)
    assert list(overview) == ["HVUResponseOrderData"]
    assert ebics_bank.downloads[0].params == {"OrderTypes": "CCT CDD"}
    details = client.HVD(order.order_id, parsed=True)
    assert list(details) == ["HVDResponseOrderData"]
    client.HVE(order.order_id)
    hve = ebics_bank.uploads_of("HVE")[0]
    assert hve.accepted and hve.signature_valid and hve.num_segments == 0
    assert order.state == "released"
    client.confirm_download()


def test_cancelling_a_pending_order(client, ebics_bank):
    other = ebics_bank.add_subscriber(PARTNER, "USER0002")
    order = ebics_bank.add_pending_order("CDD", b"<Document/>", other)
    with pytest.raises(ValueError, match='^order "NONE" not found$'):
        client.HVS("NONE")
    client.HVS(order.order_id)
    assert order.state == "cancelled"
    client.confirm_download()


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator is not fork-safe beside other threads")
def test_a_forked_child_confirms_none_of_its_parents_downloads(ebics_bank):
    client = ready_client(ebics_bank)[0]
    ebics_bank.set_download("HAA", b"<HAAResponseOrderData/>")
    client.HAA()
    trans_id = client.last_trans_id
    pid = os.fork()
    if pid == 0:  # the data is the parent's: the child has nothing to confirm
        try:
            client.confirm_download()
            try:
                client.confirm_download(trans_id)
            except ValueError as e:
                os._exit(0 if str(e) == "trans_id does not exist" and client._trans_ids == [] else 1)
        finally:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert ebics_bank.receipts == {} and client._trans_ids == [trans_id]
    client.confirm_download()
    assert list(ebics_bank.receipts) == [trans_id]
