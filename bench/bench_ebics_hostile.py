"""Hostile answers of an EBICS bank: time against input size, and memory.

Time, each case at 1x, 10x and 100x in the table of bench_hostile.py (work
that grows linearly shows about 10x from one column to the next, a quadratic
step about 100x):

- marked nesting: a download answer whose body nests 2 elements marked
  authenticate="true" per 1x around 80 KiB of text per 1x (200 around 8 MiB
  at 100x), fetched with STA from the local test bank; it fails its check,
  and the time to that refusal is what counts;
- zip members: an archive of 1,280 small members per 1x (128,000, 12.5 MB
  at 100x), read by the zip extraction that C52/C53/C54 use.

Memory: order data unpacked by `unpack` to 256 MiB and to 1 GiB, a packed
text of 55.7 MB that inflates to 40 GiB, STA downloads of 256 MiB and
1 GiB of order data (raw bytes), and C53 downloads of zip archives: three
whose directory claims a member larger than its data (4 bytes declared as
900 MiB; 151 bytes declared as 512 MiB more, among three members; 63 MiB
of stored data declared as 1 GiB), a genuine
deflated member of 768 MiB and of 1 GiB, and 10,000 members of one byte
whose end record is written once and 1,000 times; all from the local test
bank. Each runs in a process of its own, reporting the size of the input
(the packed text, or the order data the bank sends), the time, the growth
of the peak resident size during the call (the input already made) and the
outcome. A download holds the order data once: its growth is about the
result's size (plus what the bank needs to pack it, in the same process).
A zip member is read into memory that grows with its data, not with the
size it claims: the claiming archives are refused (BadZipFile) having added
a few MiB, or about twice the data they hold (the archive, and the data
read from it), a genuine member adds about its own size. The archive whose
end record repeats is refused at once (the last record does not follow its
central directory).
`--skip-bomb` leaves the 40 GiB case out (a build without a bound on
unpacking would exhaust the machine's memory on it).

Needs a development build with the test-only modules and the EBICS schemas:

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_ebics_hostile.py [--repeat N] [--limit S] [--skip-bomb]
"""
import argparse
import io
import json
import pathlib
import subprocess
import sys
import time
import zipfile

from bench_ebics import use_testing_modules
from bench_hostile import time_cases

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / 'tests' / 'python'

ANSWER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
          '<ebicsResponse xmlns="urn:org:ebics:H004" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" '
          'Version="H004" Revision="1"><header authenticate="true"><static>'
          '<TransactionID>0123456789ABCDEF0123456789ABCDEF</TransactionID><NumSegments>1</NumSegments></static>'
          '<mutable><TransactionPhase>Initialisation</TransactionPhase><SegmentNumber lastSegment="true">1'
          '</SegmentNumber><ReturnCode>000000</ReturnCode><ReportText>[EBICS_OK] OK</ReportText></mutable>'
          '</header><AuthSignature><ds:SignedInfo><ds:CanonicalizationMethod '
          'Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/><ds:SignatureMethod '
          'Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><ds:Reference '
          'URI="#xpointer(//*[@authenticate=\'true\'])"><ds:Transforms><ds:Transform '
          'Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/></ds:Transforms><ds:DigestMethod '
          'Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>'
          'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=</ds:DigestValue></ds:Reference></ds:SignedInfo>'
          '<ds:SignatureValue>AAAA</ds:SignatureValue></AuthSignature><body>%s<ReturnCode authenticate="true">'
          '000000</ReturnCode></body></ebicsResponse>')


def marked_nesting(factor, context):
    client, bank = context()  # first: it sets up what kestrum.ebics needs on import
    import kestrum.ebics as ebics

    depth, text = 2 * factor, 'x' * (80 * 1024 * factor)
    body = '<Data authenticate="true">' * depth + text + '</Data>' * depth
    answer = (ANSWER % body).encode()

    def run():
        bank.faults.clear()
        bank.inject(order_type='STA', raw_body=answer, times=None)
        try:
            client.STA()
        except ebics.EbicsVerificationError as e:
            return str(e)
        raise AssertionError('the answer was taken')

    return len(answer), run


def zip_members(factor, context):
    from _kestrum_ebics_keys import extract_zipfile

    buf = io.BytesIO()
    count = 1280 * factor
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:
        for i in range(count):
            z.writestr('camt053_%06d.xml' % i, b'<Document/>')
    data = buf.getvalue()

    def run():
        members = extract_zipfile(data)
        assert len(members) == count
        return '%d members' % count

    return len(data), run


CASES = (('marked nesting', marked_nesting), ('zip members', zip_members))


def test_bank():
    """A client of the local test bank, made once: (client, bank)."""
    made = []

    def context():
        if not made:
            sys.path.insert(0, str(TESTS))
            from ebics_bank.fixtures import install_certifi_hook  # before kestrum.ebics asks certifi
            install_certifi_hook()
            from ebics_bank import EbicsServer
            from ebics_client_support import ready_client
            from paths import SCHEMAS_DIR

            server = EbicsServer(SCHEMAS_DIR)
            bank = server.add_bank('KESTRUMT')
            made.extend([server, ready_client(bank)[0], bank])
        return made[1], made[2]

    return context


# --- memory of unpacking, one process per case -------------------------------------------

def peak_rss_kib():
    """The process's peak resident size (VmHWM: unlike getrusage's maxrss it
    does not carry over the parent's figure through fork and exec)."""
    with open('/proc/self/status') as status:
        return next(int(line.split()[1]) for line in status if line.startswith('VmHWM:'))


def measured(prepare):
    """Runs in the child: `prepare()` returns the call to measure; prints the
    call's time, the growth of the peak resident size and its outcome as JSON.
    The peak is reset after `prepare()` where the kernel allows it, so that
    what making the input needed for a while does not hide the call's growth."""
    run, size = prepare()
    try:
        with open('/proc/self/clear_refs', 'w') as clear:
            clear.write('5')
    except OSError:
        pass
    before = peak_rss_kib()
    start = time.perf_counter()
    try:
        outcome = run()
    except Exception as e:  # the bound's refusal is the expected outcome beyond 1 GiB
        outcome = '%s: %s' % (type(e).__name__, e)
    seconds = time.perf_counter() - start
    peak = peak_rss_kib()
    print(json.dumps({'input': size, 'seconds': seconds, 'growth_mib': (peak - before) / 1024,
                      'outcome': outcome}))


def unpack_case(size, level):
    """`size` zeros unpacked by `unpack`."""
    from _kestrum_ebics_keys import unpack
    sys.path.insert(0, str(TESTS))
    from ebics_support import packed_zeros

    packed = packed_zeros(size, level)
    return lambda: 'returned %d bytes' % len(unpack(packed)), len(packed)


def download_case(size, level):
    """`size` bytes of order data downloaded with STA from the local test
    bank (`level` unused): not zeros, so that the bank's copy is resident
    before the call."""
    client, bank = test_bank()()
    data = b'x' * size
    bank.set_download('STA', data)

    def run():
        with client:
            got = client.STA()
        assert len(got) == size and got.count(b'x') == size
        return 'returned %d bytes' % len(got)

    return run, len(data)


def short_member(size):
    """One stored member of 4 bytes whose directory entry says `size`."""
    sys.path.insert(0, str(TESTS))
    from ebics_support import zip_declaring

    return zip_declaring([('a.xml', b'<a/>', size)])


def short_among_three(size):
    """Three stored members, the second of 151 bytes declaring `size` more."""
    sys.path.insert(0, str(TESTS))
    from ebics_support import zip_declaring

    second = b'<Document><Stmt>' + b'x' * 118 + b'</Stmt></Document>'
    return zip_declaring([('camt053_1.xml', b'<Document/>', 11), ('camt053_2.xml', second, size + len(second)),
                       ('camt053_3.xml', b'<Document/>', 11)])


def short_of_one_gib(size):
    """One stored member of `size` bytes of 'x' whose directory entry says
    1 GiB."""
    sys.path.insert(0, str(TESTS))
    from ebics_support import zip_declaring

    return zip_declaring([('camt053.xml', b'x' * size, 1 << 30)])


def repeated_end_record(times):
    """10,000 stored members of one byte, the end record written `times`
    times."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_STORED) as z:
        for i in range(10000):
            z.writestr('camt053_%05d.xml' % i, b'x')
    data = buf.getvalue()
    return data + data[-22:] * (times - 1)


def deflated_member(size):
    """One genuine member of `size` bytes of 'x', deflated (written in
    blocks, so that making it adds little to the peak)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        with z.open('camt053.xml', 'w') as member:
            block = b'x' * (1 << 24)
            for start in range(0, size, len(block)):
                member.write(block[:size - start])
    return buf.getvalue()


def archive_case(size, make):
    """The members of the zip archive `make(size)` downloaded with C53 from
    the local test bank."""
    client, bank = test_bank()()
    archive = make(size)
    bank.set_download('C53', archive)

    def run():
        with client:
            members = client.C53()
        genuine = members.get('camt053.xml', b'')
        assert genuine.count(b'x') == len(genuine)
        return '%d members, %d bytes' % (len(members), sum(len(data) for data in members.values()))

    return run, len(archive)


MEMORY_CASES = (('unpack 256 MiB', unpack_case, 256 << 20, 1), ('unpack 1 GiB', unpack_case, 1 << 30, 1),
                ('unpack 40 GiB bomb', unpack_case, 40 << 30, 9),
                ('STA 256 MiB', download_case, 256 << 20, 0), ('STA 1 GiB', download_case, 1 << 30, 0),
                ('C53 declares 900 MiB', archive_case, 900 << 20, short_member),
                ('C53 declares 512 MiB', archive_case, 512 << 20, short_among_three),
                ('C53 63 MiB of 1 GiB', archive_case, 63 << 20, short_of_one_gib),
                ('C53 768 MiB member', archive_case, 768 << 20, deflated_member),
                ('C53 1 GiB member', archive_case, 1 << 30, deflated_member),
                ('C53 end record x1', archive_case, 1, repeated_end_record),
                ('C53 end record x1000', archive_case, 1000, repeated_end_record))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeat', type=int, default=3, help='best of N at each size (1 at 100x)')
    parser.add_argument('--limit', type=float, default=10.0,
                        help='skip the larger sizes once one takes longer (seconds)')
    parser.add_argument('--skip-bomb', action='store_true', help='leave out the 40 GiB case')
    parser.add_argument('--memory-case', type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    use_testing_modules()
    if args.memory_case is not None:
        _, case, size, arg = MEMORY_CASES[args.memory_case]
        return measured(lambda: case(size, arg))

    time_cases(CASES, args.repeat, args.limit, test_bank())
    print('\n%-20s %12s %10s %14s  %s' % ('case', 'input', 'ms', 'peak +MiB', 'outcome'))
    for index, (label, case, size, _) in enumerate(MEMORY_CASES):
        if args.skip_bomb and size > 1 << 30:
            print('%-20s %12s %10s %14s  skipped' % (label, '-', '-', '-'))
            continue
        child = subprocess.run([sys.executable, __file__, '--memory-case', str(index)],
                               capture_output=True, text=True)
        if child.returncode != 0:
            print('%-20s failed (exit %d): %s' % (label, child.returncode, child.stderr.strip()[-200:]))
            continue
        r = json.loads(child.stdout)
        print('%-20s %12d %10.0f %14.0f  %s' % (label, r['input'], r['seconds'] * 1000, r['growth_mib'],
                                                r['outcome']))


if __name__ == '__main__':
    main()
