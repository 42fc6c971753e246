"""MandateManager: the store and its counter file, issuing, look-up, updates."""
import datetime
import errno
import os
import pathlib
import re

import pytest

import kestrum.iban
from kestrum.sepa import Mandate, MandateManager
from conftest import run_python
from leftover_support import FRESH, look_alikes, plant, temp_name
from mandates_support import CID, creditor, debtor, open_store, pdf_text, pdf_title, record_of


@pytest.fixture
def store(tmp_path):
    return open_store(tmp_path / "store")


def pdf_of(store, mref):
    return pathlib.Path(store.get_mandate(mref).pdf_path)


# --- the store --------------------------------------------------------------


def test_new_store_layout_and_reopening(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    manager = MandateManager("a/b/store/", creditor())
    assert manager.path == str(tmp_path / "a" / "b" / "store")
    cfg = tmp_path / "a/b/store/.sepa"
    assert cfg.read_bytes() == CID.encode() + b"\nM\n000000\n"
    assert sorted(os.listdir(tmp_path / "a/b/store")) == [".sepa"]  # nothing staged left behind
    before = cfg.read_bytes()
    MandateManager(str(tmp_path / "a/b/store"), creditor())
    assert cfg.read_bytes() == before


def test_old_leftovers_of_killed_writes_go(tmp_path):
    # beside a new store (its staging folder) and in it (counter file, PDFs)
    root = tmp_path / "store"
    plant(tmp_path / temp_name("store", "00000000000000aa"), folder=True)
    beside = [temp_name("store", "00000000000000bb")] + look_alikes("store")
    plant(tmp_path / beside[0], folder=True, age=FRESH)
    for name in beside[1:]:
        plant(tmp_path / name)
    store = open_store(root)
    assert sorted(os.listdir(tmp_path)) == sorted(beside + ["store"])

    # the folder of the first mandate's PDF, as a scratch store shows
    scratch = open_store(tmp_path / "scratch")
    below = pdf_of(scratch, scratch.add_mandate(debtor())).parent.relative_to(scratch.path)
    pdf_folder = root / below
    pdf_folder.mkdir(parents=True)
    plant(root / temp_name(".sepa"))
    plant(pdf_folder / temp_name("M000007.pdf"))
    kept = [temp_name("M000008.pdf")] + look_alikes("M000009.pdf")
    plant(pdf_folder / kept[0], age=FRESH)
    for name in kept[1:]:
        plant(pdf_folder / name)
    mref = store.add_mandate(debtor(), signature="Max Mustermann")
    assert sorted(os.listdir(root)) == [".sepa", below.parts[0]]
    assert sorted(os.listdir(pdf_folder)) == sorted(kept + [mref + ".pdf"])


@pytest.mark.parametrize("content", [
    f"\n\n  {CID}\nQ\n000041\n", f"{CID}\r\nQ\r\n000041\r\n", f"{CID}\x0cQ\u2028000041",
])
def test_counter_file_reading_rule(tmp_path, content):
    # The creditor id, prefix and counter are the file's, whatever its line ends.
    root = tmp_path / "s"
    root.mkdir()
    (root / ".sepa").write_text(content)
    store = MandateManager(str(root), creditor())
    store.scl_check = False
    assert store.add_mandate(debtor()) == "Q000042"
    (root / ".sepa").write_text(content.replace(CID, "AT88ZZZ00000000001"))
    with pytest.raises(ValueError, match="^creditor id mismatch$"):
        MandateManager(str(root), creditor())


def test_missing_creditor_id_touches_nothing(tmp_path):
    account = creditor()
    account.set_creditor_id(None)
    with pytest.raises(ValueError, match="^missing creditor-id for account$"):
        MandateManager(str(tmp_path / "new"), account)
    assert not (tmp_path / "new").exists()


def test_properties(store):
    assert store.account.cid == CID
    for name in ("path", "account"):
        with pytest.raises(AttributeError):
            setattr(store, name, None)
    for value in (False, 0, "", None):
        store.scl_check = value
        assert store.scl_check is False


def test_scl_check_without_the_bank_data_package(tmp_path):
    # A German creditor's store starts without the check, which cannot be
    # switched on, and issues without it.
    run = run_python(
        "import sys; sys.modules['kontocheck'] = None\n"
        "from kestrum.sepa import MandateManager\n"
        "from mandates_support import creditor, debtor\n"
        "store = MandateManager(%r, creditor())\n"
        "print(store.scl_check)\n"
        "try:\n    store.scl_check = 1\nexcept RuntimeError as e:\n    print(e, store.scl_check)\n"
        "print(store.add_mandate(debtor()))\n" % str(tmp_path / "s"))
    assert run.stdout.splitlines() == ["False", "kontocheck library not loaded False", "M000001"], run.stderr


@pytest.mark.skipif(not kestrum.iban.kontocheck_version, reason="bank-data library not loaded")
@pytest.mark.parametrize("iban, expected", [
    ("DE89370400440532013000", True), ("de89370400440532013000", False), ("AT611904300234573201", False),
])
def test_scl_check_starts_from_the_creditor_country(tmp_path, iban, expected):
    account = debtor(iban, "COBADEFFXXX" if iban[:2] in "deDE" else "BKAUATWW")
    account.set_creditor_id(CID if iban[:2] in "deDE" else "AT88ZZZ00000000001")
    assert MandateManager(str(tmp_path / "s"), account).scl_check is expected


# --- issuing ----------------------------------------------------------------


def test_first_mandate_and_its_record(store):
    today = datetime.date.today()
    mref = store.add_mandate(debtor(), signature="Max Mustermann")
    assert mref == "M000001"
    assert pathlib.Path(store.path, ".sepa").read_bytes() == CID.encode() + b"\nM\n000001\n"
    pdf = pdf_of(store, mref)
    assert pdf.name == "M000001.pdf"
    record = record_of(pdf)
    assert list(record) == ["mref", "signed", "recurrent", "b2b", "cid", "created", "modified",
                            "executed", "closed", "creditor", "debtor"]
    assert record["signed"] == today.isoformat()
    assert (record["recurrent"], record["b2b"], record["executed"], record["closed"]) == (True, False, None, False)
    assert record["created"] == record["modified"]
    assert record["debtor"] == {"iban": "AT611904300234573201", "bic": "BKAUATWW", "name": "Max Mustermann",
                                "country": "AT", "city": "Wien", "postcode": "1010", "street": "Ring 2",
                                "ultimate_name": None}
    signed_on = re.escape(f"{today:%d.%m.%Y}")
    assert re.search(rf"Wien, {signed_on}\s+Max Mustermann", pdf_text(pdf))
    assert pdf_title(pdf) == "SEPA-Lastschriftmandat"  # AT takes the German form


def test_counter_outgrows_its_width(store):
    cfg = pathlib.Path(store.path, ".sepa")
    cfg.write_text(f"{CID}\nM\n999999\n")
    assert [store.add_mandate(debtor()) for _ in range(2)] == ["M1000000", "M1000001"]
    assert cfg.read_text().splitlines() == [CID, "M", "1000001"]


def test_failed_call_uses_up_its_number(store):
    with pytest.raises(ValueError, match='^language "pt" not available$'):
        store.add_mandate(debtor(), lang="PT")
    assert store.add_mandate(debtor()) == "M000002"


@pytest.mark.parametrize("lang, iban, b2b, title", [
    ("EN", None, False, "SEPA Direct Debit Mandate"),
    ("at", None, False, "SEPA-Lastschriftmandat"),
    (None, "BE68539007547034", False, "SEPA Incasso Machtiging"),
    (None, "lu280019400644750000", False, "Mandat de prélèvement SEPA"),
    (None, "PT50000201231234567890154", False, "SEPA Direct Debit Mandate"),
    ("", "ES9121000418450200051332", True, "Orden de domiciliación de adeudo directo SEPA B2B"),
    ("de", None, True, "SEPA-Firmenlastschrift-Mandat"),
])
def test_form_language_and_scheme(store, lang, iban, b2b, title):
    account = debtor(iban, None) if iban else debtor()
    mref = store.add_mandate(account, lang=lang, b2b=b2b)
    pdf = pdf_of(store, mref)
    assert pdf_title(pdf) == title
    assert record_of(pdf)["b2b"] is b2b


def test_form_fields(store):
    store.account.set_ultimate_name("Holding AG")
    mref = store.add_mandate(debtor(bic=None), lang="en", recurrent=False)
    pdf = pdf_of(store, mref)
    lines = [line.strip() for line in pdf_text(pdf).splitlines()]
    assert lines[lines.index("Holding AG") + 1] == "Creditor GmbH"
    assert "BIC: n/a" in lines
    contract = lines.index("This mandate applies to the agreement or contract with:")
    assert lines[contract + 1] == "Max Mustermann"
    record = record_of(pdf)
    assert record["debtor"]["bic"] is None and record["recurrent"] is False
    assert record["creditor"]["ultimate_name"] == "Holding AG"
    assert "Author: Creditor GmbH" in " ".join(
        __import__("subprocess").run(["pdfinfo", str(pdf)], capture_output=True, text=True).stdout.split())


def test_given_reference_keeps_its_case(store):
    assert store.add_mandate(debtor(), mref="abc-1") == "abc-1"
    pdf = pdf_of(store, "ABC-1")
    assert pdf.name == "ABC-1.pdf" and record_of(pdf)["mref"] == "abc-1"
    with pytest.raises(ValueError, match="^mandate 'ABC-1' already exists$"):
        store.add_mandate(debtor(), mref="ABC-1")


def test_bar_code_failure_writes_nothing(store):
    with pytest.raises(ValueError):
        store.add_mandate(debtor(), mref="A?B")
    assert not any(p.suffix == ".pdf" for p in pathlib.Path(store.path).rglob("*"))
    assert pathlib.Path(store.path, ".sepa").read_text().splitlines()[2] == "000000"


@pytest.mark.parametrize("mref", ["../../x", "a/b", "/etc/passwd"])
def test_references_never_leave_the_store(store, mref):
    for call in (lambda: store.add_mandate(debtor(), mref=mref), lambda: store.get_pdf(mref),
                 lambda: store.update_mandate(mref), lambda: store.get_mandate(mref)):
        with pytest.raises(ValueError):
            call()
    assert sorted(os.listdir(store.path)) == [".sepa"]


# A reference too long for the file system (its file name, or the folders
# derived from it) fails as Python's os functions do, and stores nothing.
@pytest.mark.parametrize("length", [300, 1500])
def test_reference_too_long_for_the_file_system(store, length):
    with pytest.raises(OSError) as caught:
        store.add_mandate(debtor(), mref="A" * length)
    assert caught.value.errno == errno.ENAMETOOLONG
    assert caught.value.strerror == os.strerror(errno.ENAMETOOLONG)
    assert "filesystem error" not in str(caught.value)
    files = [p for p in pathlib.Path(store.path).rglob("*") if not p.is_dir()]
    assert [p.name for p in files] == [".sepa"]


# --- look-up ----------------------------------------------------------------


def test_lookups(store, tmp_path):
    mref = store.add_mandate(debtor(), signature="Max Mustermann")
    mandate = store.get_mandate(mref.lower())
    assert isinstance(mandate, Mandate) and mandate.mref == mref and mandate.is_valid()
    account = store.get_account(mref)
    assert account.iban == "AT611904300234573201" and account.name == "Max Mustermann"
    assert store.get_account(mref) is not account

    raw = pdf_of(store, mref).read_bytes()
    plain = store.get_pdf(mref)
    start = raw.rindex(b"%%SEPA")
    assert plain == raw[:start] + raw[raw.index(b"\n", start) + 1:]
    target = tmp_path / "out.pdf"
    target.write_bytes(b"old")
    assert store.get_pdf(mref, save_as=str(target)) == plain and target.read_bytes() == plain


def test_get_pdf_removes_only_the_last_marker_line(store):
    mref = store.add_mandate(debtor())
    pdf = pdf_of(store, mref)
    pdf.write_bytes(b"%PDF-1.3\n%%SEPA one\r\nmiddle\n%%SEPA two\r\nstartxref\n%%EOF")
    assert store.get_pdf(mref) == b"%PDF-1.3\n%%SEPA one\r\nmiddle\nstartxref\n%%EOF"
    pdf.write_bytes(b"%PDF-1.3\nend%%SEPA")
    assert store.get_pdf(mref) == b"%PDF-1.3\nend"


def test_other_creditor_is_refused(store, tmp_path):
    mref = store.add_mandate(debtor())
    other = creditor()
    other.set_creditor_id("DE79ZZZ01234567890")
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / ".sepa").write_text("DE79ZZZ01234567890\nM\n000000\n")
    foreign = MandateManager(str(tmp_path / "other"), other)
    target = pathlib.Path(foreign.path) / pdf_of(store, mref).relative_to(store.path)
    target.parent.mkdir(parents=True)
    target.write_bytes(pdf_of(store, mref).read_bytes())
    for call in (foreign.get_mandate, foreign.get_account):
        with pytest.raises(RuntimeError, match="^creditor-id mismatch$"):
            call(mref)
    assert foreign.get_pdf(mref)


def test_archive_mandates(store, tmp_path):
    with pytest.raises(ValueError, match=f"^file '{tmp_path}' already exists$"):
        store.archive_mandates(str(tmp_path))
    with pytest.raises(NotImplementedError):
        store.archive_mandates(str(tmp_path / "a.zip"))
    assert not (tmp_path / "a.zip").exists()


# --- updates ----------------------------------------------------------------


@pytest.mark.parametrize("executed, stored", [
    (datetime.date(2018, 5, 2), "2018-05-02"),
    ("2018-05-02", "2018-05-02"),
    ("2018-05-02T08:30:00", "2018-05-02T08:30:00"),
    (datetime.datetime(2018, 5, 2, 8, 30, 0, 5), "2018-05-02T08:30:00.000005"),
    (datetime.datetime(2018, 5, 2, 8, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
     "2018-05-02T08:30:00+02:00"),
])
def test_update_executed(store, executed, stored):
    mref = store.add_mandate(debtor())
    store.update_mandate(mref.lower(), executed=executed)
    assert record_of(pdf_of(store, mref))["executed"] == stored


def test_update_keeps_what_it_is_not_given(store):
    mref = store.add_mandate(debtor())
    pdf = pdf_of(store, mref)
    store.update_mandate(mref, executed="2018-05-02", closed=True)
    before = record_of(pdf)
    store.update_mandate(mref, executed="", closed=None)
    after = record_of(pdf)
    assert after["modified"] != before["modified"]
    assert {k: v for k, v in after.items() if k != "modified"} == {k: v for k, v in before.items() if k != "modified"}
    store.update_mandate(mref, closed=False)
    assert record_of(pdf)["closed"] is False



def test_rewritten_files_keep_their_permissions(store, tmp_path):
    mref = store.add_mandate(debtor())
    cfg, pdf, target = pathlib.Path(store.path) / ".sepa", pdf_of(store, mref), tmp_path / "out.pdf"
    target.write_bytes(b"old")
    for path, mode in ((cfg, 0o640), (pdf, 0o600), (target, 0o604)):
        path.chmod(mode)
    store.add_mandate(debtor())  # rewrites the counter
    store.update_mandate(mref, closed=True)
    store.get_pdf(mref, save_as=str(target))
    assert [p.stat().st_mode & 0o777 for p in (cfg, pdf, target)] == [0o640, 0o600, 0o604]
    leftovers = [p.name for p in pathlib.Path(store.path).rglob("*") if p.name.endswith(".tmp")]
    assert leftovers == []


def _lock_pdf(pdf):
    os.mkdir(str(pdf) + ".lock")  # held by another process


def _break_pdf(pdf):
    pdf.write_bytes(b"%PDF-1.3\nno end")


@pytest.mark.parametrize("spoil, kind, message", [
    (_lock_pdf, RuntimeError, "could not acquire lock"),
    (_break_pdf, RuntimeError, "no valid pdf file"),
])
def test_update_reads_the_record_before_the_date(store, spoil, kind, message):
    # The stored file is looked at first: its failure wins over a date that does not parse.
    mref = store.add_mandate(debtor())
    pdf = pdf_of(store, mref)
    spoil(pdf)
    before = pdf.read_bytes()
    with pytest.raises(kind, match=f"^{message}$"):
        store.update_mandate(mref, executed="no date")
    assert pdf.read_bytes() == before

# --- every message of the store as a table ------------------------------------


def _empty_dir(tmp_path):
    (tmp_path / "e").mkdir()
    return lambda: MandateManager(str(tmp_path / "e"), creditor())


def _file_path(tmp_path):
    (tmp_path / "f").write_text("x")
    return lambda: MandateManager(str(tmp_path / "f"), creditor())


def _cfg(tmp_path, content):
    (tmp_path / "c").mkdir()
    if isinstance(content, bytes):
        (tmp_path / "c" / ".sepa").write_bytes(content)
    else:
        (tmp_path / "c" / ".sepa").write_text(content)
    return lambda: MandateManager(str(tmp_path / "c"), creditor())


def _issue(tmp_path, cfg=None, **kw):
    manager = open_store(tmp_path / "s")
    if cfg is not None:
        pathlib.Path(manager.path, ".sepa").write_text(cfg)
    return lambda: manager.add_mandate(debtor(), **kw)


def _on_store(tmp_path, call):
    manager = open_store(tmp_path / "s")
    return lambda: call(manager)


ERRORS = [
    (_empty_dir, ValueError, 'Invalid path "{tmp}/e"'),
    (_file_path, ValueError, 'Invalid path "{tmp}/f"'),
    (lambda t: _cfg(t, CID.lower() + "\nM\n000000\n"), ValueError, "creditor id mismatch"),
    (lambda t: _cfg(t, CID + " \nM\n000000\n"), ValueError, "creditor id mismatch"),
    (lambda t: _cfg(t, ""), IndexError, None),
    (lambda t: _cfg(t, CID.encode() + b"\nM\xfcller\n000000\n"), UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xfc in position 20: invalid start byte"),
    (lambda t: _issue(t, signature="Max "), ValueError, "invalid signature"),
    (lambda t: _issue(t, signature=""), ValueError, "invalid signature"),
    (lambda t: _issue(t, mref=" M1"), ValueError, "mref contains invalid characters"),
    (lambda t: _issue(t, lang="pt"), ValueError, 'language "pt" not available'),
    (lambda t: _issue(t, cfg=f"{CID}\nM\n"), IndexError, None),
    (lambda t: _issue(t, cfg=f"{CID}\nM\nabc\n"), ValueError, None),
    (lambda t: _on_store(t, lambda m: m.get_mandate("nope")), ValueError, "mandate 'nope' does not exist"),
    (lambda t: _on_store(t, lambda m: m.get_account("nope")), ValueError, "mandate 'nope' does not exist"),
    (lambda t: _on_store(t, lambda m: m.get_pdf("nope")), ValueError, "mandate 'nope' does not exist"),
    (lambda t: _on_store(t, lambda m: m.update_mandate("nope")), ValueError, "mandate 'nope' does not exist"),
    (lambda t: _on_store(t, lambda m: m.get_mandate("xÄ")), UnicodeEncodeError,
     "'ascii' codec can't encode character '\\xc4' in position 1: ordinal not in range(128)"),
    (lambda t: _on_store(t, lambda m: m.get_mandate(5)), AttributeError, None),
    (lambda t: _on_store(t, lambda m: m.update_mandate("x", executed=False)), TypeError,
     "'executed' must be either None or of type str, date or datetime, got type bool: False"),
    (lambda t: _on_store(t, lambda m: m.update_mandate("x", closed=1)), TypeError, None),
    (lambda t: _on_store(t, lambda m: m.add_mandate("x")), TypeError, None),
    (lambda t: _on_store(t, lambda m: m.get_pdf("x", save_as=3)), TypeError, None),
    (lambda t: lambda: MandateManager(3, creditor()), TypeError, None),
]


@pytest.mark.parametrize("make, kind, message", ERRORS)
def test_error_messages(tmp_path, make, kind, message):
    call = make(tmp_path)
    with pytest.raises(kind) as info:
        call()
    if message is not None:
        assert str(info.value) == message.format(tmp=tmp_path)


def test_counter_errors_leave_the_file_and_release_the_lock(store):
    cfg = pathlib.Path(store.path, ".sepa")
    cfg.write_text(f"{CID}\nM\nabc\n")
    with pytest.raises(ValueError):
        store.add_mandate(debtor())
    assert cfg.read_text() == f"{CID}\nM\nabc\n"
    assert not pathlib.Path(str(cfg) + ".lock").exists()
    os.mkdir(str(cfg) + ".lock")  # left behind by a process that died
    cfg.write_text(f"{CID}\nM\n000000\n")
    with pytest.raises(RuntimeError, match="^could not acquire lock$"):
        store.add_mandate(debtor())
    os.rmdir(str(cfg) + ".lock")
    cfg.unlink()
    with pytest.raises(ValueError, match="^file does not exist$"):
        store.add_mandate(debtor())
