"""MandateManager.sign_mandate: signed PDFs and scanned pages whose Code 39
bar code (drawn by the PDF writer, rendered by pdftoppm) names the mandate."""
import datetime
import pathlib
import struct
import zlib

import pytest

from kestrum.sepa import MandateManager
from mandates_support import (code39_page, creditor, open_store, debtor, grey_bmp, grey_png, pdf_title, read_pgm,
                                        record_of, render)


@pytest.fixture
def store(tmp_path):
    return open_store(tmp_path / "store")


def stored(store, mref):
    return pathlib.Path(store.get_mandate(mref).pdf_path)


def signed_copy(store, mref, tmp_path):
    """The form as the debtor sends it back: the plain PDF, named like a scan."""
    path = tmp_path / "signed.png"
    path.write_bytes(store.get_pdf(mref))
    return path


def test_sign_with_pdf(store, tmp_path):
    mref = store.add_mandate(debtor(), mref="abc1")
    before = record_of(stored(store, mref))
    document = signed_copy(store, mref, tmp_path)
    assert store.sign_mandate(str(document), mref="abc1", signed="2018-03-01T10:00:00") == "ABC1"
    after = record_of(stored(store, mref))
    assert after == dict(before, signed="2018-03-01")  # modified stays
    data = stored(store, mref).read_bytes()
    start = data.rindex(b"%%SEPA")
    assert data[:start] + data[data.index(b"\n", start) + 1:] == document.read_bytes()
    with pytest.raises(ValueError, match="^mandate 'ABC1' already signed$"):
        store.sign_mandate(str(document), mref="abc1")
    assert stored(store, mref).read_bytes() == data


@pytest.mark.parametrize("signed, expected", [
    (None, datetime.date.today()), ("", datetime.date.today()), (datetime.date.today(), datetime.date.today()),
    (datetime.datetime(2018, 3, 1, 23, 59), datetime.date(2018, 3, 1)),
])
def test_date_of_signature(store, tmp_path, signed, expected):
    mref = store.add_mandate(debtor())
    store.sign_mandate(str(signed_copy(store, mref, tmp_path)), mref=mref, signed=signed)
    assert record_of(stored(store, mref))["signed"] == expected.isoformat()


def test_broken_signed_pdf_keeps_the_stored_mandate(store, tmp_path):
    mref = store.add_mandate(debtor())
    before = stored(store, mref).read_bytes()
    broken = tmp_path / "broken.pdf"
    broken.write_bytes(b"%PDF-1.3\nno end")
    with pytest.raises(RuntimeError, match="^no valid pdf file$"):
        store.sign_mandate(str(broken), mref=mref)
    assert stored(store, mref).read_bytes() == before


def _page(tmp_path, fmt, rotate, store, mref):
    """The mandate form printed and scanned: rendered at 200 dpi."""
    pdf = tmp_path / "form.pdf"
    pdf.write_bytes(store.get_pdf(mref))
    if fmt in ("png", "jpeg", "tiff") and not rotate:
        return render(pdf, tmp_path / "scan", fmt)
    width, height, pixels = read_pgm(render(pdf, tmp_path / "scan", "pgm"))
    if rotate:
        pixels = pixels[::-1]
    path = tmp_path / ("scan.bmp" if fmt == "bmp" else "scan.png")
    path.write_bytes((grey_bmp if fmt == "bmp" else grey_png)(width, height, pixels))
    return path


@pytest.mark.parametrize("fmt, rotate", [("png", False), ("jpeg", False), ("tiff", False), ("bmp", False),
                                         ("png", True)])
def test_sign_with_scanned_page(store, tmp_path, fmt, rotate):
    mref = store.add_mandate(debtor(), lang="en")
    scan = _page(tmp_path, fmt, rotate, store, mref)
    assert store.sign_mandate(str(scan)) == mref
    path = stored(store, mref)
    record = record_of(path)
    assert record["signed"] == datetime.date.today().isoformat()
    assert pdf_title(path) == "SEPA Direct Debit Mandate"
    assert b"/Subject (M000001)" in path.read_bytes() and b"/Author (Creditor GmbH)" in path.read_bytes()
    assert b"/BitsPerComponent 1" in path.read_bytes() and b"/Width 1654" in path.read_bytes()
    # The stored page is upright: its bar code reads in reading order again.
    again = tmp_path / "again"
    width, height, pixels = read_pgm(render(path, again, "pgm"))
    store2 = open_store(tmp_path / "store2")
    assert store2.add_mandate(debtor(), mref=mref) == mref
    (tmp_path / "again.png").write_bytes(grey_png(width, height, pixels))
    assert store2.sign_mandate(str(tmp_path / "again.png")) == mref


@pytest.mark.parametrize("size, placed", [((3308, 4678), (1654, 2339)), ((1000, 4000), (584, 2339)),
                                          ((1275, 1650), (1275, 1650))])
def test_fitting(store, tmp_path, size, placed):
    mref = store.add_mandate(debtor())
    scan = tmp_path / "blank.png"
    scan.write_bytes(grey_png(size[0], size[1], b"\xff" * (size[0] * size[1])))
    store.sign_mandate(str(scan), mref=mref)
    data = stored(store, mref).read_bytes()
    assert b"/Width %d" % placed[0] in data and b"/Height %d" % placed[1] in data


def test_drawn_bar_codes(store, tmp_path):
    mref = store.add_mandate(debtor(), mref="AB12")
    scan = tmp_path / "drawn.png"
    scan.write_bytes(grey_png(*code39_page("AB12")))
    assert store.sign_mandate(str(scan)) == "AB12"
    # A wrong check character is no bar code; "$" is no reference character.
    for text, check in (("AB12", "0"), ("A$B", None)):
        scan.write_bytes(grey_png(*code39_page(text, check)))
        with pytest.raises(ValueError) as info:
            store.sign_mandate(str(scan))
        assert str(info.value) in ("missing mref, could not find barcode", "mref contains invalid characters")
    assert record_of(stored(store, mref))["signed"] is not None


def test_too_large_image_is_refused_before_decoding(store, tmp_path):
    mref = store.add_mandate(debtor())
    header = struct.pack(">IIBBBBB", 40000, 40000, 8, 0, 0, 0, 0)
    ihdr = struct.pack(">I", 13) + b"IHDR" + header + struct.pack(">I", zlib.crc32(b"IHDR" + header))
    scan = tmp_path / "huge.png"
    idat = zlib.compress(b"\0" * 1000)  # a sliver of the 1.6 GB it claims
    chunk = struct.pack(">I", len(idat)) + b"IDAT" + idat + struct.pack(">I", zlib.crc32(b"IDAT" + idat))
    scan.write_bytes(b"\x89PNG\r\n\x1a\n" + ihdr + chunk)
    with pytest.raises(ValueError, match="^image too large for a page scan$"):
        store.sign_mandate(str(scan), mref=mref)


def _sign(tmp_path, content, **kw):
    manager = open_store(tmp_path / "s")
    mref = manager.add_mandate(debtor())
    taken = pathlib.Path(manager.get_mandate(manager.add_mandate(debtor(), mref="dir")).pdf_path)
    taken.unlink()
    taken.mkdir()
    document = tmp_path / "doc"
    if content is not None:
        document.write_bytes(content if content != b"form" else manager.get_pdf(mref))
    return lambda: manager.sign_mandate(str(document), **kw)


TOMORROW = datetime.date.today() + datetime.timedelta(days=1)
WHITE = grey_png(10, 300, b"\xff" * 3000)


@pytest.mark.parametrize("content, kw, kind, message", [
    (None, {}, ValueError, "document '{doc}' does not exist"),
    (b"form", {"mref": "M000001", "signed": TOMORROW}, ValueError, "invalid date of signature"),
    (b"form", {"mref": "M000001", "signed": "no date"}, ValueError, None),
    (b"form", {}, ValueError, "missing mref, could not find barcode"),
    (WHITE, {}, ValueError, "missing mref, could not find barcode"),
    (b"form", {"mref": "m000009"}, ValueError, "mandate 'M000009' does not exist"),
    (b"not an image", {"mref": "M000001"}, OSError, None),
    (b"form", {"mref": "M/1"}, ValueError, None),
    (b"form", {"mref": "dir"}, ValueError, "file does not exist"),  # a directory is no mandate PDF
    (b"form", {"signed": 5}, TypeError, None),
])
def test_sign_errors(tmp_path, content, kw, kind, message):
    call = _sign(tmp_path, content, **kw)
    with pytest.raises(kind) as info:
        call()
    if message is not None:
        assert str(info.value) == message.format(doc=tmp_path / "doc")


def _damaged(data, at):
    return data[:at] + bytes([data[at] ^ 0x55]) + data[at + 1:]


@pytest.mark.parametrize("content", [
    WHITE[:60],  # cut inside the pixel data
    _damaged(WHITE, len(WHITE) - 20),  # pixel data that fails its checksum
    b"\xff\xd8\xff\xdb\x00\x05garbage",  # a JPEG start, then a broken table
], ids=["png cut", "png checksum", "jpeg"])
def test_broken_scan_is_refused_without_a_word_on_stderr(tmp_path, capfd, caplog, content):
    call = _sign(tmp_path, content, mref="M000001")
    capfd.readouterr()
    with pytest.raises(OSError, match="^cannot identify image file '.*doc'$"):
        call()
    assert capfd.readouterr().err == ""
    assert [r.levelname for r in caplog.records if "image:" in r.getMessage()][:1] == ["WARNING"]
