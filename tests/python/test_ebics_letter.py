"""The initialisation letter as a reader sees it: its text (pdftotext), its
document information (pdfinfo), its language and where it is written."""
import shutil
import subprocess

import pytest

import kestrum.ebics as ebics
from keyring_support import fast_ring, user_keys  # noqa: F401

pytestmark = pytest.mark.skipif(shutil.which('pdftotext') is None, reason='poppler-utils not installed')

LOCALE_VARS = ('LC_ALL', 'LC_CTYPE', 'LANG', 'LANGUAGE')


@pytest.fixture
def user(user_keys):
    user = ebics.EbicsUser(fast_ring({}), 'PARTNER01', 'USER01')
    user.import_keys(**{k.version: k.export('PEM') for k in user_keys.values()})
    return user


def pdf_text(tmp_path, pdf):
    path = tmp_path / 'letter.pdf'
    path.write_bytes(pdf)
    out = subprocess.run(['pdftotext', '-layout', str(path), '-'], capture_output=True, text=True, check=True,
                         timeout=60)
    pages = out.stdout.split('\f')
    # Column spacing is the viewer's guess: compare words.
    return [[' '.join(line.split()) for line in page.splitlines() if line.strip()] for page in pages if page.strip()]


def pdf_info(path):
    out = subprocess.run(['pdfinfo', str(path)], capture_output=True, text=True, check=True, timeout=60).stdout
    return dict(line.split(':', 1) for line in out.splitlines() if ':' in line)


def blocks(hex_text):
    pairs = [hex_text[i:i + 2].upper() for i in range(0, len(hex_text), 2)]
    return [' '.join(pairs[i:i + 16]) for i in range(0, len(pairs), 16)]


def test_the_english_letter(tmp_path, user):
    pages = pdf_text(tmp_path, user.create_ini_letter('My Bank', lang='EN'))
    assert len(pages) == 3
    keys = user._keys
    for page, (type_, header, caption) in zip(pages, [
            ('A', 'EBICS initialization letter (INI)', 'Public key for the electronic signature (A006)'),
            ('X', 'EBICS initialization letter (HIA) - Page 1/2', 'Public authentication key (X002)'),
            ('E', 'EBICS initialization letter (HIA) - Page 2/2', 'Public encryption key (E002)')]):
        key = keys[type_]
        assert page[0] == header
        assert page[1].startswith('Date 2') and page[2].startswith('Time ')
        assert page[3:6] == ['Recipient My Bank', 'User ID USER01', 'Client ID PARTNER01']
        assert page[6] == caption and page[7] == '-' * len(caption)
        text = '\n'.join(page)
        assert 'Exponent (24 bit)\n01 00 01\nModulus (2048 bit)\n' in text
        assert '\n'.join(blocks(key.mod['hex'])) in text
        assert 'Hash (SHA-256)\n' + '\n'.join(blocks(key.hash['hex'])) in text
    assert pages[0][-3:] == ['I hereby confirm the above public key for my electronic signature.',
                             ' '.join(['_' * 23] * 3), 'City/Date Name/Company Signature']
    assert pages[1][-1] == 'Continuation on page 2 ...'
    assert pages[2][-3] == 'I hereby confirm the above public keys for my EBICS account.'
    # All three pages carry one moment.
    assert len({(p[1], p[2]) for p in pages}) == 1


def test_german_and_french_texts(tmp_path, user):
    de = pdf_text(tmp_path, user.create_ini_letter('Meine Bank', lang='de'))
    assert de[0][:4] == ['EBICS-Initialisierungsbrief (INI)', de[0][1], de[0][2], 'Empfänger Meine Bank']
    assert de[0][1].startswith('Datum ') and de[0][1][-5] == '.'  # day.month.year
    assert 'Exponent (24 Bit)' in de[0]
    assert de[0][-4:-2] == ['Ich bestätige hiermit den obigen öffentlichen Schlüssel',
                            'für meine elektronische Unterschrift.']
    assert de[0][-1] == 'Ort/Datum Name/Firma Unterschrift'
    fr = pdf_text(tmp_path, user.create_ini_letter('La Banque', lang='fr'))
    assert fr[1][0] == "EBICS lettre d'initialisation (HIA) - Page 1/2"
    assert 'Exposant (24 Bit)' in fr[1] and fr[1][-1] == 'Suite à la page 2 ...'
    assert fr[2][-4:-2] == ['Je confirme par la présente la clé publique ci-dessus', 'pour ma accès EBICS.']


def test_document_information_and_output(tmp_path, user):
    path = tmp_path / 'ini.pdf'
    path.write_bytes(b'old content')
    assert user.create_ini_letter('Bank', str(path), 'de') is None
    info = pdf_info(path)
    assert info['Title'].strip() == 'EBICS-Initialisierungsbrief'
    assert info['Subject'].strip() == 'Kunden-ID: PARTNER01 / Teilnehmer-ID: USER01'
    assert info['Creator'].strip() == 'PyKestrum 4.4.1'
    assert info['Pages'].strip() == '3' and 'A4' in info['Page size']
    assert 'Author' not in info
    data = user.create_ini_letter('Bank', '', 'de')
    assert isinstance(data, bytes) and data.startswith(b'%PDF-')
    assert sorted(p.name for p in tmp_path.iterdir()) == ['ini.pdf']


def test_certificates_are_printed_in_place_of_the_numbers(tmp_path, user):
    user.create_certificates(commonName='Test User')
    pages = pdf_text(tmp_path, user.create_ini_letter('Bank', lang='en'))
    for page, type_, caption in zip(pages, 'AXE', ['Certificate for the electronic signature (A006)',
                                                   'Certificate for authentication (X002)',
                                                   'Certificate for encryption (E002)']):
        cert = user._keys[type_].cert_chain[0]
        text = '\n'.join(page)
        assert page[6] == caption
        assert cert.export('PEM').strip() in text
        assert 'Hash (SHA-256)\n' + '\n'.join(blocks(cert.fingerprint)) in text
        assert 'Modulus' not in text and 'Exponent' not in text


@pytest.mark.parametrize('env, first_line', [
    ({'LC_ALL': 'fr_FR.UTF-8'}, "EBICS lettre d'initialisation (INI)"),
    ({'LANG': 'de_DE.UTF-8'}, 'EBICS-Initialisierungsbrief (INI)'),
    ({'LANG': 'pt_BR.UTF-8'}, 'EBICS initialization letter (INI)'),
    ({'LANG': 'C'}, 'EBICS initialization letter (INI)'),
    ({}, 'EBICS initialization letter (INI)'),
])
def test_the_default_language_follows_the_locale(tmp_path, user, monkeypatch, env, first_line):
    for var in LOCALE_VARS:
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    assert pdf_text(tmp_path, user.create_ini_letter('Bank'))[0][0] == first_line
    assert pdf_text(tmp_path, user.create_ini_letter('Bank', lang=''))[0][0] == first_line


def test_refusals(tmp_path):
    empty = ebics.EbicsUser(fast_ring({}), 'P', 'U')
    with pytest.raises(RuntimeError, match='not all keys available'):
        empty.create_ini_letter('Bank', lang='xx')
    with pytest.raises(TypeError):
        empty.create_ini_letter(42)


def test_a_path_with_nul_is_refused_before_anything_is_written(tmp_path, user):
    with pytest.raises(ValueError, match='^embedded null byte$'):
        user.create_ini_letter('Bank', str(tmp_path / 'letter\x00.pdf'))
    assert list(tmp_path.iterdir()) == []


def test_an_unknown_language_is_refused(user):
    for lang in ('en_GB', 'es'):
        with pytest.raises(ValueError, match='language must be one of de, en, fr'):
            user.create_ini_letter('Bank', lang=lang)
