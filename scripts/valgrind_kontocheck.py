#!/usr/bin/env python3
"""Memcheck over the C code of the bank-data package `kontocheck`, fed with
malformed IBANs, bank codes, BICs and account numbers, and with the bank
codes of its data file, a few banks of every IBAN rule the data names: once
called directly, once through kestrum.

Runs itself under valgrind (PYTHONMALLOC=malloc, so that Python's objects
are allocations memcheck knows) once per route, counts memcheck's errors
around every single call and prints, per call and input class, how many
inputs made the C code use uninitialised or unaddressable memory, an
example, and the C functions memcheck named. Exit status 1 when an input
did so through kestrum. Python's own start-up and exit reports are
suppressed. Memcheck does not see a write past a buffer on the stack (the
C code's 64-byte copy of an IBAN, its 12-byte copy of a BIC): such inputs
count as clean here. Not run by the test suite; needs valgrind with its headers and
a C compiler (for the two-line helper that reads memcheck's error count).
Takes a few minutes.

The banks are chosen before valgrind starts, from the data the installed
package loads: its C library lists the bank codes and names each one's IBAN
rule (functions its Python module does not wrap, read here only).

    PYTHONPATH=build/dev-NAME .venv/bin/python scripts/valgrind_kontocheck.py \
        [--route kontocheck|kestrum] [--per-class N] [--per-rule N] [--seed N] [--log-dir DIR]
"""
import argparse
import collections
import ctypes
import os
import random
import re
import string
import subprocess
import sys
import tempfile

HELPER = r'''
#include <valgrind/valgrind.h>
unsigned vg_errors(void) { return VALGRIND_COUNT_ERRORS; }
'''

# Python's own reports (start-up, the collector at exit) are not the C
# library's: every report whose innermost frame is in libpython.
KINDS = ['Cond', 'Value1', 'Value2', 'Value4', 'Value8', 'Value16', 'Addr1', 'Addr2', 'Addr4', 'Addr8',
         'Addr16', 'Jump', 'Free', 'Overlap']
SUPPRESSIONS = ''.join('{\n  python-%s\n  Memcheck:%s\n  obj:*libpython3*\n}\n' % (k, k) for k in KINDS)

BICS = ['COBADEFFXXX', 'COBADEFF', 'MARKDEF1100', 'PBNKDEFFXXX', 'BYLADEMM', 'DEUTDEFF500']


def de_iban(bankcode, account):
    """A German IBAN with right check digits, also for letters in its parts."""
    bban = bankcode + account
    check = 98 - int(''.join(str(int(c, 36)) for c in bban + 'DE00')) % 97
    return 'DE%02d%s' % (check, bban)


def data_banks(per_rule, seed):
    """[(bank code, IBAN rule)]: up to per_rule bank codes of every rule the
    loaded data names, and how many bank codes it has."""
    import kontocheck
    kontocheck.lut_load(2)
    lib = kontocheck.libkontocheck
    int_p = ctypes.POINTER(ctypes.c_int)
    lib.lut_suche_blz.argtypes = (ctypes.c_int, ctypes.c_int, int_p) + (ctypes.POINTER(int_p),) * 4
    lib.lut_iban_regel.argtypes = (ctypes.c_char_p, ctypes.c_int, int_p)
    count, index, branches, names, codes = ctypes.c_int(), int_p(), int_p(), int_p(), int_p()
    status = lib.lut_suche_blz(1, 99999999, ctypes.byref(count), ctypes.byref(index), ctypes.byref(branches),
                               ctypes.byref(names), ctypes.byref(codes))
    if status <= 0:
        raise SystemExit('the package lists no bank codes (%d)' % status)
    by_rule = collections.defaultdict(set)
    for i in range(count.value):
        code = '%08d' % codes[index[i]]
        status = ctypes.c_int()
        rule = lib.lut_iban_regel(code.encode(), 0, ctypes.byref(status))
        by_rule[rule // 100 if status.value > 0 else -1].add(code)
    rnd = random.Random(seed)
    chosen = [(code, rule) for rule, found in sorted(by_rule.items())
              for code in sorted(rnd.sample(sorted(found), min(per_rule, len(found))))]
    return chosen, sum(len(found) for found in by_rule.values())


def inputs(per_class, seed, banks):
    """(kind, class, value) triples, the same for every run with one seed."""
    rnd = random.Random(seed)
    codes = [code for code, _ in banks]
    letters, digits, alnum = string.ascii_uppercase, string.digits, string.ascii_uppercase + string.digits
    printable = string.printable + '\x00'

    def noise(lo, hi, start=''):
        return start + ''.join(rnd.choice(printable) for _ in range(rnd.randrange(lo, hi + 1)))

    def valid():
        return de_iban(rnd.choice(codes), ''.join(rnd.choice(digits) for _ in range(10)))

    def put(text, pos, char):
        return text[:pos] + char + text[pos + 1:]

    ibans = {
        'valid': lambda: valid(),
        'letter in bank code': lambda: put(valid(), rnd.randrange(4, 12), rnd.choice(letters)),
        'letter in account': lambda: put(valid(), rnd.randrange(12, 22), rnd.choice(letters)),
        'letters in both': lambda: put(put(valid(), rnd.randrange(4, 12), rnd.choice(letters)),
                                       rnd.randrange(12, 22), rnd.choice(letters)),
        'letter in check digits': lambda: put(valid(), rnd.randrange(2, 4), rnd.choice(letters)),
        'separators': lambda: ''.join(c + rnd.choice(['', '', ' ', '-', '/']) for c in valid()),
        'padded with blanks to 64-100': lambda: valid().ljust(rnd.randrange(64, 101)),
        'NUL inside': lambda: put(valid(), rnd.randrange(0, 22), '\x00'),
        'cut short': lambda: valid()[:rnd.randrange(0, 22)],
        'too long': lambda: valid() + ''.join(rnd.choice(digits) for _ in range(rnd.randrange(1, 20))),
        '64-100 alphanumerics': lambda: 'DE' + ''.join(rnd.choice(alnum) for _ in range(rnd.randrange(62, 99))),
        'random DE + 20': lambda: 'DE' + ''.join(rnd.choice(alnum) for _ in range(20)),
        'tiny': lambda: rnd.choice(['', 'D', 'DE', 'DE1', 'X', '-', '--', 'D-', 'A1', '12', 'DE-']),
        'other country': lambda: rnd.choice(['AT', 'FR', 'XX', 'GB']) + ''.join(
            rnd.choice(alnum) for _ in range(rnd.randrange(2, 40))),
        'random ASCII': lambda: noise(0, 30),
        'DE and random ASCII': lambda: noise(0, 30, 'DE'),
    }
    bankcodes = {
        'digits 1-7': lambda: ''.join(rnd.choice(digits) for _ in range(rnd.randrange(1, 8))),
        'digits 8': lambda: rnd.choice(codes + [''.join(rnd.choice(digits) for _ in range(8))]),
        'digits 9-12': lambda: ''.join(rnd.choice(digits) for _ in range(rnd.randrange(9, 13))),
        'blanks and digits': lambda: ' ' * rnd.randrange(1, 4) + rnd.choice(codes)[:rnd.randrange(1, 9)],
        'DE and digits': lambda: 'DE' + ''.join(rnd.choice(digits) for _ in range(rnd.randrange(0, 12))),
        'random ASCII': lambda: noise(0, 12),
    }
    bics = {
        'listed': lambda: rnd.choice(BICS),
        'cut to 0-7': lambda: rnd.choice(BICS)[:rnd.randrange(0, 8)],
        'random 8-11': lambda: ''.join(rnd.choice(alnum) for _ in range(rnd.randrange(8, 12))),
        'extended to 12-16': lambda: rnd.choice(BICS).ljust(rnd.randrange(12, 17), rnd.choice('X1\n ')),
        'with !': lambda: '!' + rnd.choice(BICS)[:rnd.randrange(0, 12)],
        'NUL inside': lambda: put(rnd.choice(BICS), rnd.randrange(0, 8), '\x00'),
        'digits 1-7': bankcodes['digits 1-7'],
        'digits 8': bankcodes['digits 8'],
        'random ASCII': lambda: noise(0, 16),
    }

    def code8():
        bank, k = rnd.choice(codes), rnd.randrange(1, 8)
        return rnd.choice([
            ''.join(rnd.choice(letters + '/') for _ in range(8)),
            put(bank, rnd.randrange(0, 8), '\x00'),
            put(bank, rnd.randrange(0, 8), rnd.choice(letters)),
            ''.join(rnd.choice('@+!') for _ in range(k)) + bank[:8 - k],
            '\x00' * 8,
        ])

    pairs = {
        'valid': lambda: (rnd.choice(codes), ''.join(rnd.choice(digits) for _ in range(rnd.randrange(1, 11)))),
        'odd bank code': lambda: (code8(), '2'),
        'odd account': lambda: (rnd.choice(codes), rnd.choice([
            ''.join(rnd.choice(letters) for _ in range(rnd.randrange(1, 11))),
            put('532013000', rnd.randrange(0, 9), rnd.choice(letters + '\x00')),
            '\x00' + '1' * rnd.randrange(0, 9)])),
        'random ASCII': lambda: (noise(8, 8), noise(1, 10)),
    }
    for code, rule in banks:
        yield 'bank', 'rule %02d' % rule, code
    for kind, classes in [('iban', ibans), ('bankcode', bankcodes), ('bic', bics), ('pair', pairs)]:
        for name, make in classes.items():
            seen = set()
            for _ in range(per_class * 4):
                value = make()
                if value not in seen:
                    seen.add(value)
                    yield kind, name, value
                if len(seen) == per_class:
                    break


def letter_in_account(code):
    return de_iban(code, '053201300X')


def calls(route):
    """(call name, kind of input, function) for one route. A bank code of
    the data ('bank') is looked up bare, in the directory, and in IBANs of
    that bank: with an account number and with a letter in it."""
    if route == 'kontocheck':
        import kontocheck
        kontocheck.lut_load(2)
        import warnings
        warnings.simplefilter('ignore', DeprecationWarning)
        return [
            ('get_bic', 'iban', kontocheck.get_bic),
            ('get_bic', 'bankcode', kontocheck.get_bic),
            ('check_iban', 'iban', kontocheck.check_iban),
            ('create_iban', 'pair', lambda p: kontocheck.create_iban(p[0], p[1], True)),
            ('scl_get_routing', 'bic', kontocheck.scl_get_routing),
            ('get_name', 'bankcode', kontocheck.get_name),
            ('get_name', 'iban', kontocheck.get_name),
            ('get_bic', 'bank', kontocheck.get_bic),
            ('get_bankname', 'bank', kontocheck.get_bankname),
            ('scl_get_routing', 'bank', kontocheck.scl_get_routing),
            ('get_bic(IBAN)', 'bank', lambda c: kontocheck.get_bic(de_iban(c, '0532013000'))),
            ('create_iban', 'bank', lambda c: kontocheck.create_iban(c, '532013000', True)),
        ]
    import kestrum.iban as iban
    from kestrum.sepa import Account
    assert iban.kontocheck_version, 'kestrum did not load kontocheck'
    return [
        ('iban.get_bic', 'iban', iban.get_bic),
        ('iban.check_iban', 'iban', iban.check_iban),
        ('iban.check_iban(bic=)', 'iban', lambda v: iban.check_iban(v, bic='COBADEFF')),
        ('iban.create_iban', 'pair', lambda p: iban.create_iban(p[0], p[1], True)),
        ('iban.check_bic(scl=True)', 'bic', lambda v: iban.check_bic(v, scl=True)),
        ('iban.check_bic(scl=SDD)', 'bic', lambda v: iban.check_bic(v, scl='SDD')),
        ('iban.get_bankname', 'bic', iban.get_bankname),
        ('iban.get_bankname', 'iban', iban.get_bankname),
        ('sepa.Account', 'iban', lambda v: Account(v, 'X')),
        ('sepa.Account', 'pair', lambda p: Account((p[1], p[0]), 'X')),
        ('iban.get_bankname', 'bank', iban.get_bankname),
        ('iban.check_bic(scl=True)', 'bank', lambda c: iban.check_bic(c, scl=True)),
        ('iban.get_bic', 'bank', lambda c: iban.get_bic(de_iban(c, '0532013000'))),
        ('iban.get_bic(letter)', 'bank', lambda c: iban.get_bic(letter_in_account(c))),
        ('iban.check_iban(bic=)', 'bank', lambda c: iban.check_iban(letter_in_account(c), bic='COBADEFF')),
        ('iban.create_iban', 'bank', lambda c: iban.create_iban(c, '532013000', True)),
        ('sepa.Account', 'bank', lambda c: Account(letter_in_account(c), 'X')),
    ]


def child(route, per_class, seed, helper, banks):
    vg = ctypes.CDLL(helper)
    vg.vg_errors.restype = ctypes.c_uint
    table = calls(route)
    banks = [(code, int(rule)) for code, rule in (item.split(':') for item in banks.split(','))]
    cases = list(inputs(per_class, seed, banks))
    rows = collections.OrderedDict()
    faulty = 0
    for name, kind, function in table:
        for input_kind, cls, value in cases:
            if input_kind != kind:
                continue
            before = vg.vg_errors()
            try:
                answer = repr(function(value))
            except Exception as e:  # noqa: BLE001 - every answer is recorded
                answer = '%s(%s)' % (type(e).__name__, e)
            errors = vg.vg_errors() - before
            # The data's banks make one row per call, naming the rules of the faulty ones.
            key = (name, kind, 'every rule' if kind == 'bank' else cls)
            row = rows.setdefault(key, [0, 0, None, collections.Counter(), set()])
            row[0] += 1
            row[3][answer[:40]] += 1
            if errors:
                row[1] += 1
                faulty += 1
                row[4].add(cls)
                if row[2] is None:
                    row[2] = value
    print('%-26s %-9s %-30s %6s %6s  %s' % ('call', 'input', 'class', 'inputs', 'faulty', 'example / answers'))
    for (name, kind, cls), (n, bad, example, answers, classes) in rows.items():
        shown = repr(example) if bad else ', '.join('%s x%d' % a for a in answers.most_common(2))
        if bad and kind == 'bank':
            shown += ' (%s)' % ', '.join(sorted(classes))
        print('%-26s %-9s %-30s %6d %6d  %s' % (name, kind, cls, n, bad, shown))
    print('inputs with errors: %d' % faulty)
    sys.stdout.flush()
    os._exit(1 if faulty else 0)  # the package's exit handler is not under test


def summarize(log):
    """(C function, memcheck's kind) -> errors, from the contexts -v lists."""
    counts = collections.Counter()
    for block in re.split(r'==\d+== \n(?===\d+== \d+ errors in context)', log):
        m = re.search(r'==\d+== (\d+) errors in context \d+ of \d+:\n==\d+== (.*)\n((?:==\d+==    .*\n)+)', block)
        if not m:
            continue
        frames = re.findall(r'(?:at|by) 0x[0-9A-F]+: (\S+) \(([^)]*)\)', m.group(3))
        where = next((f for f, place in frames if 'konto_check' in place or 'kontocheck' in place), None)
        if where is None:
            where = frames[0][0] if frames else '?'
        counts[(where, m.group(2).strip())] += int(m.group(1))
    return counts


def run(route, args, workdir, helper, banks):
    supp = os.path.join(workdir, 'python.supp')
    with open(supp, 'w') as f:
        f.write(SUPPRESSIONS)
    log = os.path.join(workdir, 'memcheck-%s.log' % route)
    cmd = ['valgrind', '--tool=memcheck', '-v', '--num-callers=12', '--suppressions=' + supp,
           '--log-file=' + log, sys.executable, os.path.abspath(__file__), '--child', route,
           '--per-class', str(args.per_class), '--seed', str(args.seed), '--helper', helper,
           '--banks', ','.join('%s:%d' % bank for bank in banks)]
    env = dict(os.environ, PYTHONMALLOC='malloc')
    print('== %s route ==' % route, flush=True)
    status = subprocess.call(cmd, env=env)
    with open(log) as f:
        text = f.read()
    summary = summarize(text)
    total = re.findall(r'ERROR SUMMARY: (\d+) errors from (\d+) contexts', text)
    print('memcheck: %s errors from %s contexts after suppressions' % total[-1] if total else 'memcheck: no summary')
    for (where, kind), n in sorted(summary.items(), key=lambda item: -item[1]):
        print('  %6d  %-22s %s' % (n, where, kind))
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--route', choices=['kontocheck', 'kestrum'], action='append')
    parser.add_argument('--per-class', type=int, default=20)
    parser.add_argument('--per-rule', type=int, default=3, help='bank codes of each IBAN rule of the data')
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--log-dir', help="keep memcheck's logs (memcheck-ROUTE.log) in this folder")
    parser.add_argument('--child', help=argparse.SUPPRESS)
    parser.add_argument('--helper', help=argparse.SUPPRESS)
    parser.add_argument('--banks', help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.per_class, args.seed, args.helper, args.banks)
    banks, total = data_banks(args.per_rule, args.seed)
    print('banks: %d of the data\'s %d bank codes, %d IBAN rules' % (
        len(banks), total, len({rule for _, rule in banks})), flush=True)
    with tempfile.TemporaryDirectory() as workdir:
        if args.log_dir:
            os.makedirs(args.log_dir, exist_ok=True)
            workdir = args.log_dir
        source = os.path.join(workdir, 'count.c')
        helper = os.path.join(workdir, 'libvgcount.so')
        with open(source, 'w') as f:
            f.write(HELPER)
        subprocess.check_call([os.environ.get('CC', 'cc'), '-shared', '-fPIC', '-o', helper, source])
        statuses = {route: run(route, args, workdir, helper, banks) for route in args.route or ['kontocheck', 'kestrum']}
    return 1 if statuses.get('kestrum') else 0


if __name__ == '__main__':
    sys.exit(main())
