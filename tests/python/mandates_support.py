"""Shared pieces of the mandate store tests (no tests here): accounts, the record of a
stored PDF, and page images drawn or rendered for the bar-code scanner."""
import base64
import json
import pathlib
import re
import shutil
import struct
import subprocess
import zlib

import pytest

from kestrum.sepa import Account

CID = "DE98ZZZ09999999999"
CODE39 = dict(zip(
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*",
    "nnnwwnwnn wnnwnnnnw nnwwnnnnw wnwwnnnnn nnnwwnnnw wnnwwnnnn nnwwwnnnn nnnwnnwnw wnnwnnwnn nnwwnnwnn "
    "wnnnnwnnw nnwnnwnnw wnwnnwnnn nnnnwwnnw wnnnwwnnn nnwnwwnnn nnnnnwwnw wnnnnwwnn nnwnnwwnn nnnnwwwnn "
    "wnnnnnnww nnwnnnnww wnwnnnnwn nnnnwnnww wnnnwnnwn nnwnwnnwn nnnnnnwww wnnnnnwwn nnwnnnwwn nnnnwnwwn "
    "wwnnnnnnw nwwnnnnnw wwwnnnnnn nwnnwnnnw wwnnwnnnn nwwnwnnnn nwnnnnwnw wwnnnnwnn nwwnnnwnn nwnwnwnnn "
    "nwnwnnnwn nwnnnwnwn nnnwnwnwn nwnnwnwnn".split()))
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"


def creditor():
    account = Account("DE89370400440532013000", "Creditor GmbH", "DE", "Berlin", "10115", "Hauptstr. 1")
    account.set_creditor_id(CID)
    return account


def debtor(iban="AT611904300234573201", bic="BKAUATWW"):
    return Account((iban, bic) if bic else iban, "Max Mustermann", iban[:2].upper(), "Wien", "1010", "Ring 2")


def open_store(root):
    """A store that issues without the clearing-directory test."""
    from kestrum.sepa import MandateManager
    manager = MandateManager(str(root), creditor())
    manager.scl_check = False
    return manager


def record_of(path):
    """The mandate record of a PDF, read independently of the library."""
    line = re.findall(rb"%%SEPA ([A-Za-z0-9+/=]*)", pathlib.Path(path).read_bytes())[-1]
    return json.loads(base64.b64decode(line))


def pdf_title(path):
    if shutil.which("pdfinfo") is None:
        pytest.skip("pdfinfo (poppler-utils) not installed")
    out = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True, timeout=60).stdout
    return dict(line.split(":", 1) for line in out.splitlines() if ":" in line)["Title"].strip()


def pdf_text(path):
    if shutil.which("pdftotext") is None:
        pytest.skip("pdftotext (poppler-utils) not installed")
    return subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True,
                          check=True, timeout=60).stdout


def render(pdf, out_base, fmt="png", dpi=200):
    """Renders the first page with pdftoppm; returns the image path."""
    if shutil.which("pdftoppm") is None:
        pytest.skip("pdftoppm (poppler-utils) not installed")
    flag = {"png": "-png", "jpeg": "-jpeg", "tiff": "-tiff", "pgm": "-gray"}[fmt]
    subprocess.run(["pdftoppm", flag, "-r", str(dpi), "-singlefile", str(pdf), str(out_base)], check=True,
                   timeout=60)
    ext = {"png": ".png", "jpeg": ".jpg", "tiff": ".tif", "pgm": ".pgm"}[fmt]
    return pathlib.Path(str(out_base) + ext)


def read_pgm(path):
    data = pathlib.Path(path).read_bytes()
    magic, width, height, maxval, pixels = re.match(rb"(P5)\s+(\d+)\s+(\d+)\s+(\d+)\s(.*)", data, re.S).groups()
    return int(width), int(height), pixels


def grey_png(width, height, pixels):
    """An 8-bit grey PNG of width * height pixel bytes (row 0 at the top)."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def grey_bmp(width, height, pixels):
    """A 24-bit BMP of the same pixels."""
    stride = (width * 3 + 3) & ~3
    rows = b"".join(bytes(b for p in pixels[y * width:(y + 1) * width] for b in (p, p, p)).ljust(stride, b"\0")
                    for y in reversed(range(height)))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + rows


def code39_page(text, check=None, narrow=4, width=900, height=600, top=400):
    """A white page with the Code 39 symbol of text (check character
    computed unless given), bars from row `top` down for 40 rows."""
    if check is None:
        check = ALPHABET[sum(ALPHABET.index(c) for c in text) % 43]
    elements = "n".join(CODE39[c] for c in "*" + text + check + "*")
    pixels = bytearray(b"\xff" * (width * height))
    x, bar = 40, True
    for e in elements:
        w = narrow * (3 if e == "w" else 1)
        if bar:
            for y in range(top, top + 40):
                pixels[y * width + x:y * width + x + w] = b"\0" * w
        x += w
        bar = not bar
    return width, height, bytes(pixels)
