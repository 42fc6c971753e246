"""Order-data coding: AES with the EBICS padding, pack/unpack, nonces,
date-range parameters and zip extraction, checked against Python's zlib,
zipfile and cryptography packages."""
import base64
import datetime
import io
import os
import random
import struct
import zipfile
import zlib
from unittest import mock

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from conftest import run_python
from ebics_support import ek, packed_zeros, zip_declaring  # noqa: F401


def oracle_aes(data, key, iv=b'\0' * 16, decrypt=False):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = cipher.decryptor() if decrypt else cipher.encryptor()
    return op.update(data) + op.finalize()


def ebics_padded(data):
    n = 16 - len(data) % 16
    return data + b'\0' * (n - 1) + bytes([n])


# SP 800-38A F.2.1 / F.2.5 (CBC-AES128, CBC-AES256): the first four blocks of
# the padded encryption are the published ciphertext.
SP800_38A = [
    ('2b7e151628aed2a6abf7158809cf4f3c', '7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2'
                                         '73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7'),
    ('603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4',
     'f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d'
     '39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b'),
]
PLAIN = bytes.fromhex('6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51'
                      '30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710')
IV = bytes.fromhex('000102030405060708090a0b0c0d0e0f')


@pytest.mark.parametrize('key, expected', SP800_38A)
def test_aes_public_vectors(ek, key, expected):
    cipher = ek.aes_encrypt(PLAIN, bytes.fromhex(key), IV)
    assert cipher[:64].hex() == expected and len(cipher) == 80
    assert ek.aes_decrypt(cipher, bytes.fromhex(key), IV) == PLAIN


@pytest.mark.parametrize('length', [0, 1, 15, 16, 17, 31, 32, 1000])
@pytest.mark.parametrize('key_size', [16, 24, 32])
def test_aes_padding_against_the_oracle(ek, length, key_size):
    key, data = bytes(range(key_size)), bytes(range(256)) * 4
    data = data[:length]
    cipher = ek.aes_encrypt(data, key)
    assert cipher == oracle_aes(ebics_padded(data), key)
    assert cipher == ek.aes_encrypt(data, key, b'') == ek.aes_encrypt(data, key, b'\0' * 16)
    assert ek.aes_decrypt(cipher, key) == data


def test_aes_unpadding_reads_the_last_byte_only(ek):
    key = b'k' * 16
    for block, expected in [(b'x' * 11 + b'\1\2\3\4\5', b'x' * 11), (b'x' * 15 + b'\0', b''),
                            (b'x' * 15 + b'\x11', b''), (b'x' * 15 + b'\xff', b'')]:
        assert ek.aes_decrypt(oracle_aes(block, key), key) == expected


@pytest.mark.parametrize('call, kind', [
    (lambda ek: ek.aes_encrypt(b'x', b'k' * 15), ValueError),
    (lambda ek: ek.aes_encrypt(b'x', b'k' * 16, b'short'), ValueError),
    (lambda ek: ek.aes_decrypt(b'x' * 17, b'k' * 16), ValueError),
    (lambda ek: ek.aes_decrypt(b'', b'k' * 16), TypeError),
    (lambda ek: ek.aes_encrypt('text', b'k' * 16), TypeError),
    (lambda ek: ek.pack('text'), TypeError),
])
def test_aes_refusals(ek, call, kind):
    with pytest.raises(kind):
        call(ek)


def test_pack_layers(ek):
    data = b'<Document>' + b'statement line\n' * 500 + b'</Document>'
    assert ek.pack(data) == ek.pack(data, None) == ek.pack(data, b'') == base64.b64encode(zlib.compress(data)).decode()
    key = bytes(range(16))
    packed = ek.pack(data, key)
    assert base64.b64decode(packed) == oracle_aes(ebics_padded(zlib.compress(data)), key)
    assert ek.unpack(packed, key) == data and ek.unpack(packed.encode(), key) == data
    wrapped = '\n'.join(packed[i:i + 76] for i in range(0, len(packed), 76))
    assert ek.unpack(wrapped, key) == data
    assert ek.unpack(ek.pack(b'')) == b''


@pytest.mark.parametrize('text', ['Ä' + 'eJw=', 'eJw=\u20ac', 'eJw=\ud800', '\U0001f600'])
def test_unpack_takes_ascii_text_only(ek, text):
    with pytest.raises(ValueError, match='^string argument should contain only ASCII characters$'):
        ek.unpack(text)


def test_unpack_with_a_wrong_key_or_damaged_data_fails_in_zlib(ek):
    packed = ek.pack(b'order data ' * 100, b'a' * 16)
    with pytest.raises(zlib.error):
        ek.unpack(packed, b'b' * 16)
    with pytest.raises(zlib.error):
        ek.unpack(ek.pack(bytes(range(256)) * 20)[:400])
    with pytest.raises(ValueError):
        ek.unpack(packed[:-1])  # the Base64 padding cut


def test_order_data_beyond_one_gib_is_refused(ek):
    assert zlib.decompress(base64.b64decode(packed_zeros(5 << 20))) == bytes(5 << 20)  # the stream is sound
    assert ek.unpack(packed_zeros((1 << 24) + 7)) == bytes((1 << 24) + 7)
    with pytest.raises(ValueError, match='^order data too large: it unpacks to more than 1073741824 bytes$'):
        ek.unpack(packed_zeros((1 << 30) + 1))


def test_nonce(ek):
    values = {ek.nonce() for _ in range(20)}
    assert len(values) == 20 and all(len(v) == 32 and set(v) <= set('0123456789ABCDEF') for v in values)
    assert len(ek.nonce(8)) == 16 and ek.nonce(0) == '' and ek.nonce(size=1) != ''
    with pytest.raises(ValueError):
        ek.nonce(-1)


TODAY = datetime.date.today().isoformat()


@pytest.mark.parametrize('start, end, expected', [
    (None, None, {}),
    ('', b'', {}),
    ('2018-03-01', None, ('2018-03-01', TODAY)),
    (None, '2018-03-31', ('2000-01-01', '2018-03-31')),
    ('2018-03-01T23:59:59', b'2018-03-31', ('2018-03-01', '2018-03-31')),
    (b'2018-03-01', datetime.datetime(2018, 4, 1, 12, 0), ('2018-03-01', '2018-04-01')),
    (datetime.date(2019, 1, 2), datetime.date(2018, 1, 1), ('2019-01-02', '2018-01-01')),
])
def test_date_params(ek, start, end, expected):
    got = ek.create_date_params(start, end)
    if expected == {}:
        assert got == {}
    else:
        assert got == {'DateRange': {'Start': expected[0], 'End': expected[1]}}
        assert list(got['DateRange']) == ['Start', 'End']


def test_date_params_errors(ek):
    with pytest.raises(ValueError):
        ek.create_date_params('2018-13-01', None)
    with pytest.raises(AttributeError):
        ek.create_date_params(5, None)


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED, comment=b''):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', compression) as z:
        for name, data in members:
            z.writestr(name, data)
        z.comment = comment
    return buf.getvalue()


def read_by_zipfile(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {name: z.read(name) for name in z.namelist()}


def test_extract_zipfile(ek):
    a = b'<?xml version="1.0"?><Document xmlns="urn:x"><Stmt><Id>1</Id><Id>2</Id></Stmt></Document>'
    b = b'<Document><Ntfctn Ccy="EUR">x</Ntfctn></Document>'
    data = zip_bytes([('a.xml', a), ('b.xml', b)])
    assert ek.extract_zipfile(data) == {'a.xml': a, 'b.xml': b}
    parsed = ek.extract_zipfile(data, parse_xml=True)
    assert parsed == {'a.xml': {'Document': {'Stmt': {'Id': ['1', '2']}}},
                      'b.xml': {'Document': {'Ntfctn': {'@Ccy': 'EUR', '#text': 'x'}}}}
    assert ek.extract_zipfile(zip_bytes([])) == {}
    with pytest.warns(UserWarning, match='Duplicate name'):
        stored = zip_bytes([('ü.txt', b'x'), ('dir/', b''), ('ü.txt', b'later')], zipfile.ZIP_STORED)
    assert ek.extract_zipfile(stored) == {'ü.txt': b'later', 'dir/': b''}


def test_zip_member_names_are_never_paths(ek, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data = zip_bytes([('../evil.txt', b'x'), ('/abs.txt', b'y')])
    assert ek.extract_zipfile(data) == {'../evil.txt': b'x', '/abs.txt': b'y'}
    assert list(tmp_path.iterdir()) == [] and not (tmp_path.parent / 'evil.txt').exists()


# --- the end record read and the layout around it --------------------------------------------

END_RECORD = struct.Struct('<IHHHHIIH')  # without the comment
ZIP64_END_RECORD = struct.Struct('<IQHHIIQQQQ')  # without extensible data
ZIP64_LOCATOR = struct.Struct('<IIQI')
SOME_MEMBERS = [('a.xml', b'<a/>'), ('b.xml', b'b' * 100), ('empty/', b'')]


def two_directories(first, second):
    """Members a and b, then a central directory of the names in `first` and
    its end record, then one of the names in `second` and its own: an
    archive added to (or a member dropped from) by appending."""
    data = zip_bytes([('a', b'aaa'), ('b', b'bbb')], zipfile.ZIP_STORED)
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        start = z.start_dir
    entries, at = {}, start
    while data[at:at + 4] == b'PK\1\2':
        end = at + 46 + sum(struct.unpack('<HHH', data[at + 28:at + 34]))
        entries[data[at + 46:at + 47].decode()] = data[at:end]
        at = end
    out = data[:start]
    for names in (first, second):
        directory = b''.join(entries[name] for name in names)
        out += directory + END_RECORD.pack(0x06054b50, 0, 0, len(names), len(names), len(directory), len(out), 0)
    return out


def end_record_times(data, times):
    """An archive without comment, its end record written `times` times."""
    return data + data[-END_RECORD.size:] * (times - 1)


def zip64_end(members):
    """An archive whose end record leaves its counts and offsets to the Zip64
    end record (found through the locator right before it)."""
    with mock.patch.object(zipfile, 'ZIP_FILECOUNT_LIMIT', 0):
        data = zip_bytes(members, zipfile.ZIP_STORED)
    assert data[-42:-38] == b'PK\6\7'
    record = data[-22:]
    return data[:-22] + record[:8] + struct.pack('<HHII', 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF) + record[20:]


def zip64_with(members, locator_offset=None, directory_offset=None, extensible=b''):
    """zip64_end(members) with the Zip64 end record's extensible data, the
    locator's offset of that record or the record's directory offset changed
    (its directory size then keeps offset + size where it was, modulo 2^64)."""
    data = zip64_end(members)
    at = len(data) - 22 - ZIP64_LOCATOR.size - ZIP64_END_RECORD.size
    fields = list(ZIP64_END_RECORD.unpack_from(data, at))
    fields[1] += len(extensible)
    if directory_offset is not None:
        fields[8] = (fields[8] + fields[9] - directory_offset) % 2 ** 64
        fields[9] = directory_offset
    locator = list(ZIP64_LOCATOR.unpack_from(data, len(data) - 42))
    if locator_offset is not None:
        locator[2] = locator_offset
    return data[:at] + ZIP64_END_RECORD.pack(*fields) + extensible + ZIP64_LOCATOR.pack(*locator) + data[-22:]


def stored(content):
    return zip_bytes([('a.xml', content)], zipfile.ZIP_STORED)


def on_disk(data, disk):
    """An archive without comment whose end record says it is on `disk`."""
    return data[:-18] + struct.pack('<H', disk) + data[-16:]


def zip64_extensible_data():
    """A Zip64 end record whose extensible data holds a member, a directory
    naming it and another Zip64 end record: found where the locator says, the
    archive holds 'good'; found 56 bytes before the locator, 'evil'."""
    good = zip64_end([('a.xml', b'good')])
    at = len(good) - 22 - ZIP64_LOCATOR.size - ZIP64_END_RECORD.size  # the genuine record
    start = at + ZIP64_END_RECORD.size  # its extensible data
    evil = stored(b'evil')
    with zipfile.ZipFile(io.BytesIO(evil)) as z:
        directory = z.start_dir
    local, central = evil[:directory], evil[directory:-22]
    central = central[:42] + struct.pack('<I', start) + central[46:]  # the member's offset
    fake = ZIP64_END_RECORD.pack(0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), start + len(local))
    return zip64_with([('a.xml', b'good')], extensible=local + central + fake)


@pytest.mark.parametrize('data, members', [
    (two_directories('a', 'ab'), {'a': b'aaa', 'b': b'bbb'}),
    (two_directories('ab', 'a'), {'a': b'aaa'}),
    (zip64_end(SOME_MEMBERS), dict(SOME_MEMBERS)),
], ids=['member added', 'member dropped', 'Zip64 end record'])
def test_of_several_end_records_the_last_is_read(ek, data, members):
    assert ek.extract_zipfile(data) == members


@pytest.mark.parametrize('data, message', [
    (b'no zip archive at all', 'File is not a zip file'),
    (b'PK\5\6' + bytes(17), 'File is not a zip file'),  # no room for the record
], ids=['no signature', 'record cut'])
def test_data_that_is_no_zip_archive(ek, data, message):
    with pytest.raises(zipfile.BadZipFile) as refused:
        ek.extract_zipfile(data)
    assert str(refused.value) == message


NOT_AFTER = 'does not follow its central directory'
NOT_AFTER_ZIP64 = 'does not follow its central directory, Zip64 end record and locator'


def one_record(fault):
    return 'File is not a zip file: its end of central directory record ' + fault


def of_records(count, fault):
    return 'File is not a zip file: of its %d end of central directory records, %s' % (count, fault)


# Archives not laid out as writers lay them out. A reader that takes the
# last record it finds, or counts the bytes between a directory and its
# record as a prefix, reads some of them (`zipfile_reads`: what Python's
# zipfile makes of one, where given); others read them another way.
@pytest.mark.parametrize('data, message, zipfile_reads', [
    # another archive between the directory a record names and the record,
    # its directory where the offsets say (the same names, the same sizes)
    (stored(b'evil') + stored(b'good'), of_records(2, 'the one read ' + NOT_AFTER), {'a.xml': b'good'}),
    # bytes before the first member that the offsets do not count
    (b'prefix' + zip_bytes(SOME_MEMBERS), one_record(NOT_AFTER), dict(SOME_MEMBERS)),
    (end_record_times(zip_bytes(SOME_MEMBERS), 1000), of_records(1000, 'the one read ' + NOT_AFTER), None),
    (end_record_times(zip_bytes([]), 3), of_records(3, 'the one read ' + NOT_AFTER), {}),
    # the copies lack the Zip64 locator the first has before it
    (end_record_times(zip64_end(SOME_MEMBERS), 50), of_records(50, 'the one read ' + NOT_AFTER), None),
    # a record inside the comment of the one that runs to the end of the data
    (zip_bytes(SOME_MEMBERS, comment=b'PK\5\6' + bytes(30)), of_records(2, "one lies in another's comment"), {}),
    (zip_bytes([('a.xml', b'good')], comment=stored(b'evil') + b'\n'), of_records(2, "one lies in another's comment"),
     {'a.xml': b'evil'}),
    (zip64_extensible_data(), one_record(NOT_AFTER_ZIP64), {'a.xml': b'evil'}),
    # offsets near 2^64 must not wrap around to where they would fit
    (zip64_with(SOME_MEMBERS, locator_offset=2 ** 64 - 8), one_record(NOT_AFTER_ZIP64), None),
    (zip64_with(SOME_MEMBERS, directory_offset=2 ** 64 - 10), one_record(NOT_AFTER_ZIP64), None),
    (on_disk(zip_bytes(SOME_MEMBERS), 1), one_record('names more than one disk'), None),
], ids=['archive after another', 'prefix', 'record 1,000 times', 'empty, record 3 times', 'Zip64 end record 50 times',
        'signature in the comment', 'archive in the comment', 'Zip64 extensible data', 'Zip64 locator past 2^64',
        'Zip64 directory past 2^64', 'second disk'])
def test_archives_laid_out_otherwise_are_refused(ek, data, message, zipfile_reads):
    with pytest.raises(zipfile.BadZipFile) as refused:
        ek.extract_zipfile(data)
    assert str(refused.value) == message
    if zipfile_reads is not None:
        assert read_by_zipfile(data) == zipfile_reads


def test_broken_archives(ek):
    good = zip_bytes([('a.txt', b'payload ' * 100)], zipfile.ZIP_STORED)
    damaged = good.replace(b'payload payload', b'payload pAyload', 1)
    with pytest.raises(zipfile.BadZipFile, match='CRC'):
        ek.extract_zipfile(damaged)
    with pytest.raises(Exception):
        ek.extract_zipfile(zip_bytes([('a.xml', b'<not-closed>')]), True)


@pytest.mark.parametrize('compression', [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=['stored', 'deflated'])
def test_members_of_any_number_and_size_come_whole(ek, compression):
    # 3 MiB and a few bytes fill buffers of 1 and 2 MiB and a third; the
    # duplicates replace a large content by a small one and the other way.
    rand = random.Random(7)
    large, other = rand.randbytes((3 << 20) + 5), rand.randbytes(200000)
    members = [('m%04d.xml' % i, rand.randbytes(i % 40)) for i in range(3000)]
    members[1000:1000] = [('large.bin', large), ('empty/', b'')]
    members += [('large.bin', b'later'), ('m0002.xml', other)]
    with pytest.warns(UserWarning, match='Duplicate name'):
        data = zip_bytes(members, compression)
    got = ek.extract_zipfile(data)
    assert list(got.items()) == list(dict(members).items())  # first place, last content

    ids = [str(i) for i in range(150000)]  # about 2 MB of XML: parsed from several buffers
    document = ('<Document>%s</Document>' % ''.join('<Id>%s</Id>' % i for i in ids)).encode()
    parsed = ek.extract_zipfile(zip_bytes([('a.xml', document), ('b.xml', b'<b>x</b>')], compression), True)
    assert parsed == {'a.xml': {'Document': {'Id': ids}}, 'b.xml': {'b': 'x'}}


@pytest.mark.parametrize('deflate', [False, True], ids=['stored', 'deflated'])
@pytest.mark.parametrize('data, declared', [
    (b'<a/>', 900 << 20),  # a small archive claiming a huge member
    (b'x' * 100, 101),
    (b'x' * 100, 99),
    (b'x' * 100, 0),
    (b'x' * (3 << 20), 2 << 20),  # found out after several buffers
], ids=['900 MiB claimed', 'one short', 'one more', 'none claimed', 'MiB more'])
def test_members_of_another_size_than_declared_are_refused(ek, deflate, data, declared):
    archive = zip_declaring([('camt.xml', b'<Document/>', 11), ('a.xml', data, declared)], deflate)
    with pytest.raises(zipfile.BadZipFile, match="'a.xml'"):
        ek.extract_zipfile(archive)


@pytest.mark.parametrize('archives, bound', [
    # a buffer of the declared size would add 900 MiB, even though the
    # archive is then refused
    ("[zip_declaring([('a.xml', b'<a/>', 900 << 20)], deflate) for deflate in (False, True)]", 64 << 10),
    # the data fills pieces of 1 to 32 MiB; the next, of 64 MiB, stays empty
    ("[zip_declaring([('a.xml', b'x' * (63 << 20), 1 << 30)])]", 100 << 10),
], ids=['900 MiB claimed', '63 MiB of 1 GiB claimed'])
def test_memory_grows_with_the_data_not_the_declared_size(testing_dir, archives, bound):
    # Peak resident size (KiB), reset once the archives are made.
    if not os.access('/proc/self/clear_refs', os.W_OK):
        pytest.skip('needs /proc/self/clear_refs')
    proc = run_python(
        "import zipfile, _kestrum_ebics_keys as ek\n"
        "from ebics_support import zip_declaring\n"
        "def peak():\n"
        "    with open('/proc/self/status') as f:\n"
        "        return next(int(l.split()[1]) for l in f if l.startswith('VmHWM:'))\n"
        "archives = %s\n"
        "with open('/proc/self/clear_refs', 'w') as f:\n"
        "    f.write('5')\n"
        "before = peak()\n"
        "for archive in archives:\n"
        "    try:\n"
        "        ek.extract_zipfile(archive)\n"
        "    except zipfile.BadZipFile as e:\n"
        "        assert \"'a.xml'\" in str(e), e\n"
        "        continue\n"
        "    raise SystemExit('taken')\n"
        "print(peak() - before)\n" % archives)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) < bound


@pytest.mark.parametrize('first, second', [(1, 2 ** 64 - 1), (100, 2 ** 64 - 50)])
def test_member_sizes_that_would_wrap_their_sum_are_refused(ek, first, second):
    sound = zip_declaring([('a.xml', b'x' * first, first), ('camt.xml', b'<Document/>', 11)])
    assert ek.extract_zipfile(sound) == {'a.xml': b'x' * first, 'camt.xml': b'<Document/>'}
    with pytest.raises(ValueError, match='1073741824'):
        ek.extract_zipfile(zip_declaring([('a.xml', b'x' * first, first), ('camt.xml', b'<Document/>', second)]))


def test_archives_that_unpack_beyond_one_gib_are_refused(ek):
    # 1.1 GiB of zeros deflates to about a megabyte.
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('zeros.bin', 'w', force_zip64=True) as member:
            chunk = b'\0' * (1 << 24)
            for _ in range(70):
                member.write(chunk)
    with pytest.raises(ValueError, match='1073741824'):
        ek.extract_zipfile(buf.getvalue())
