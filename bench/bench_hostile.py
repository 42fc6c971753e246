"""Time against input size on hostile input: each case at 1x, 10x and 100x.

Work that grows linearly with the input shows about 10x from one column to
the next; a quadratic step shows about 100x. The cases:

- sepa text rule: an Account name of "\u00d6" repeated (the text rule spells each
  umlaut out, then the name is refused as too long);
- mt940 :86:: one statement whose single :86: field is continued over many
  lines of 65 characters;
- camt start tag: a camt.053 with one start tag of many attributes (refused
  or read, whichever the parser does: the time must stay linear either way);
- ebics log mask: the masking of OrderData and SignatureValue texts that an
  EBICS answer gets in the DEBUG record before it is parsed, on an answer of
  "<OrderData" repeated (8,000 times at 1x, 80 KB). Needs the test-only
  modules of a development build; skipped without them.

The inputs are built here; no workload files are needed. A size is skipped
once the one before it took longer than --limit seconds.

    PYTHONPATH=build/dev-NAME .venv/bin/python bench/bench_hostile.py [--repeat N] [--limit S]
"""
import argparse
import pathlib
import sys
import time

FACTORS = (1, 10, 100)
IBAN = 'DE89370400440532013000'


def sepa_name(factor):
    from kestrum.sepa import Account

    name = '\u00d6' * (10_000 * factor)

    def run():
        try:
            Account(IBAN, name)
        except ValueError as e:
            assert str(e) == 'max length of name exceeded', e
        else:
            raise AssertionError('a name of %d characters was taken' % len(name))

    return len(name.encode()), run


def mt940_field(factor):
    from kestrum.swift import parse_mt940

    # 72 lines of 65 characters for 1x: about 4.7 KB of :86: value.
    first = '166?00GUTSCHRIFT?20SVWZ+'
    lines = [first + 'x' * (65 - len(first))]
    lines += ['Rechnung %06d Teilbetrag und weiterer Text der Zeile' % i + ' ' * 3 + 'x' * 3
              for i in range(72 * factor - 1)]
    value = '\r\n'.join(lines)
    statement = (':20:STARTUMSE\r\n:25:37040044/0532013000\r\n:28C:00001/001\r\n'
                 ':60F:C250102EUR125000,00\r\n'
                 ':61:2501020102CR50,96NTRFNONREF//7000000000000002\r\n'
                 ':86:' + value + '\r\n:62F:C250102EUR125050,96\r\n-\r\n').encode()
    expected = ''.join([lines[0][len(first):]] + lines[1:])

    def run():
        sheets = parse_mt940(statement)
        assert sheets[0]['transactions'][0]['sepa']['SVWZ'] == expected

    return len(statement), run


def camt_start_tag(factor):
    from kestrum.sepa import CAMTDocument

    attributes = ' '.join('a%d="1"' % i for i in range(1_000 * factor))
    document = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.053.001.02">'
                '<BkToCstmrStmt><GrpHdr><MsgId>HOSTILE</MsgId>'
                '<CreDtTm>2025-01-02T06:00:00</CreDtTm></GrpHdr><Stmt><Id>S1</Id>'
                '<Acct><Id><IBAN>%s</IBAN></Id></Acct>'
                '<Ntry %s><Amt Ccy="EUR">1.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Sts>BOOK</Sts>'
                '<BookgDt><Dt>2025-01-02</Dt></BookgDt><ValDt><Dt>2025-01-02</Dt></ValDt></Ntry>'
                '</Stmt></BkToCstmrStmt></Document>\n' % (IBAN, attributes)).encode()

    def run():
        try:
            for _ in CAMTDocument(document):
                pass
        except Exception as e:  # a refusal is as good a result here as a read
            return type(e).__name__
        return 'read'

    return len(document), run


def testing_module(name):
    """A test-only module of the development build on the path, or none."""
    for entry in sys.path:
        folder = pathlib.Path(entry or '.') / 'testing'
        if (pathlib.Path(entry or '.') / 'kestrum').is_dir() and folder.is_dir():
            if str(folder) not in sys.path:
                sys.path.insert(0, str(folder))
            break
    try:
        return __import__(name)
    except ImportError:
        return None


def ebics_log_mask(factor):
    probe = testing_module('_kestrum_ebics_messages')
    if probe is None:
        return None
    answer = b'<ebicsResponse>' + b'<OrderData' * (8_000 * factor)

    def run():
        assert probe.mask_for_log(answer) == answer.decode()

    return len(answer), run


CASES = (('sepa text rule', sepa_name), ('mt940 :86:', mt940_field), ('camt start tag', camt_start_tag),
         ('ebics log mask', ebics_log_mask))


def best_time(fn, repeat):
    best, outcome = float('inf'), None
    for _ in range(repeat):
        start = time.perf_counter()
        outcome = fn()
        best = min(best, time.perf_counter() - start)
    return best, outcome


def time_cases(cases, repeat, limit, *context):
    """One row per case and size: `make(factor, *context)` gives the input's
    size in bytes and the call to time (or none when it cannot run here) (best of `repeat`, once at 100x);
    the larger sizes of a case are skipped once one took over `limit` s."""
    width = max(len(label) for label, _ in cases)
    print('%-*s %6s %12s %10s  %s' % (width, 'case', 'size', 'bytes', 'ms', 'outcome'))
    for label, make in cases:
        times = {}
        for factor in FACTORS:
            if times and max(times.values()) > limit:
                print('%-*s %5dx %12s %10s  skipped (over %gs before)' % (width, label, factor, '-', '-', limit))
                continue
            made = make(factor, *context)
            if made is None:
                print('%-*s %5dx %12s %10s  skipped (no test-only modules)' % (width, label, factor, '-', '-'))
                continue
            size, run = made
            seconds, outcome = best_time(run, 1 if factor >= 100 else repeat)
            times[factor] = seconds
            print('%-*s %5dx %12d %10.2f  %s' % (width, label, factor, size, seconds * 1000, outcome or 'ok'))
        if 1 in times and 100 in times:
            print('%-*s 100x/1x time: %.0f (linear: about 100)' % (width, label, times[100] / times[1]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeat', type=int, default=3, help='best of N at each size (1 at 100x)')
    parser.add_argument('--limit', type=float, default=10.0,
                        help='skip the larger sizes once one takes longer (seconds)')
    args = parser.parse_args()
    time_cases(CASES, args.repeat, args.limit)


if __name__ == '__main__':
    main()
