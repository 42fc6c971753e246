"""kestrum.swift as a Python caller sees it: parse_mt940 on MT940/MT942 text."""
import datetime
import gc
import inspect
import logging
import os
import random
from decimal import Decimal, InvalidOperation

import pytest

from kestrum import swift
from kestrum.swift import SWIFTParserError, parse_mt940

DATA = os.path.join(os.path.dirname(__file__), '..', 'data', 'swift')
D = datetime.date

STATEMENT_KEYS = ['order_reference', 'reference', 'bankcode', 'account', 'number', 'balance_open',
                  'balance_close', 'balance_booked', 'balance_noted', 'sum_credits', 'sum_debits',
                  'transactions']
BOOKING_KEYS = ['description', 'valuta', 'date', 'amount', 'reversal', 'booking_key', 'booking_text',
                'reference', 'bank_reference', 'gvcode', 'primanota', 'bankcode', 'account', 'iban',
                'amount_original', 'charges', 'textkey', 'name', 'purpose']


def statement(*lines):
    return '\n'.join((':20:REF',) + lines)


def booking(line61=':61:250102C1,00NTRF', *rest):
    """The one booking of a one-booking statement."""
    return parse_mt940(statement(line61, *rest))[0]['transactions'][0]


def read(name):
    with open(os.path.join(DATA, name), 'rb') as f:
        return f.read()


# --- module surface ------------------------------------------------------------

def test_module_publishes_parser_and_error_in_order():
    assert swift.__all__ == ['parse_mt940', 'SWIFTParserError']
    for private in ('parse_date', 'parse_float', 'parse_transactions', 'nstr',
                    'TEXTKEY_RETURN_CODES', 'TEXTKEY_SEQUENCE_TYPES'):
        assert not hasattr(swift, private)
    assert issubclass(SWIFTParserError, Exception)
    assert SWIFTParserError.__module__ == 'kestrum.swift'
    assert SWIFTParserError.__name__ == 'SWIFTParserError'
    assert SWIFTParserError.__doc__ == 'SWIFT parser returned an error.'
    assert str(SWIFTParserError('x')) == 'x'


def test_parse_mt940_signature_and_documentation():
    assert list(inspect.signature(parse_mt940).parameters) == ['data']
    doc = parse_mt940.__doc__
    assert doc.startswith('Parses a SWIFT message of type MT940 or MT942.')
    assert doc.rstrip().endswith(':param data: The SWIFT message.\n:returns: A list of dictionaries.')
    assert 'Valutensaldo vorgemerkt' in doc


@pytest.mark.parametrize('value, shown', [(5, 'int: 5'), (None, 'NoneType: None'), ([], 'list: []')])
def test_data_must_be_text_or_bytes(value, shown):
    with pytest.raises(TypeError) as e:
        parse_mt940(value)
    assert str(e.value) == "'data' must be of type str or bytes, got type %s" % shown


def test_keyword_argument_and_bytearray():
    text = statement(':61:250102C1,00NTRF', ':86:166?20Grüße')
    assert parse_mt940(data=text) == parse_mt940(bytearray(text.encode('utf-8')))


def test_bytes_lines_are_decoded_one_by_one():
    # One line UTF-8, the next Latin-1: each is read by itself.
    data = (':20:R\n:61:250102C1,00NTRF\n:86:166?20Gr\xc3\xbc\xc3\x9fe\n?21M\xfcller\n').encode('latin-1')
    assert booking_from(data)['purpose'] == ['Grüße', 'Müller']
    # As a bytearray the whole input is decoded at once, and fails UTF-8.
    assert parse_mt940(bytearray(data))[0]['transactions'][0]['purpose'] == ['GrÃ¼Ã\x9fe', 'Müller']


@pytest.mark.parametrize('name', ['envelope_crlf.sta', 'latin1_lf.sta'])
def test_byte_order_mark_is_not_part_of_the_statement(name):
    # Windows tools save a UTF-8 byte-order mark before the first line.
    data = read(name)
    plain = parse_mt940(data)
    assert parse_mt940(b'\xef\xbb\xbf' + data) == plain
    # Also before a first line that is Latin-1, not UTF-8.
    assert parse_mt940(b'\xef\xbb\xbf:20:M\xfcller\n')[0]['order_reference'] == 'M\u00fcller'
    # Only a mark at the very start: elsewhere it is text that no line may begin with.
    with pytest.raises(SWIFTParserError):
        parse_mt940(b'\n\xef\xbb\xbf' + data)


def test_byte_order_mark_of_a_bytearray_and_of_text():
    # A bytearray is decoded whole (as UTF-8 here), text may come from a file
    # read without removing the mark: either way it is no part of the statement.
    data = read('envelope_crlf.sta')
    plain = parse_mt940(data)
    assert parse_mt940(bytearray(b'\xef\xbb\xbf' + data)) == plain
    assert parse_mt940('\ufeff' + data.decode('utf-8')) == plain


def booking_from(data):
    return parse_mt940(data)[0]['transactions'][0]


# --- statement frame -----------------------------------------------------------

@pytest.mark.parametrize('data', ['', b'', '\n\n  \r\n', '{1:F01X}{2:I940}{4:\n{5:{CHK:1}}\n'])
def test_inputs_without_statement_give_empty_list(data):
    assert parse_mt940(data) == []


def test_statement_record_keys_and_values():
    [s] = parse_mt940(statement(':21:REL', ':25:37040044/0532013000', ':28C:00001/001',
                                ':60F:C210301EUR1234,56', ':62F:D991231EUR5,00', ':64:X210301EUR1,00',
                                ':65:C210302EUR2,00', ':65:C210303EUR3,00',
                                ':90C:12EUR100,00', ':90D:x72EUR1234,56'))
    assert list(s) == STATEMENT_KEYS
    assert (s['order_reference'], s['reference'], s['bankcode'], s['account'], s['number']) == \
        ('REF', 'REL', '37040044', '0532013000', '00001/001')
    assert s['balance_open'] == {'amount': Decimal('1234.56'), 'currency': 'EUR', 'date': D(2021, 3, 1)}
    assert list(s['balance_open']) == ['amount', 'currency', 'date']
    assert s['balance_close'] == {'amount': Decimal('-5.00'), 'currency': 'EUR', 'date': D(1999, 12, 31)}
    assert s['balance_booked']['amount'] == Decimal('1.00')  # any mark but D is credit
    assert s['balance_noted']['date'] == D(2021, 3, 3)  # the last :65: wins
    assert list(s['sum_debits']) == ['count', 'currency', 'amount']
    assert s['sum_debits'] == {'count': 72, 'currency': 'EUR', 'amount': Decimal('-1234.56')}
    assert s['sum_credits'] == {'count': 12, 'currency': 'EUR', 'amount': Decimal('100.00')}
    assert s['transactions'] == []


@pytest.mark.parametrize('value, bankcode, account', [
    ('37040044/0532013000', '37040044', '0532013000'),
    ('DE89370400440532013000', None, 'DE89370400440532013000'),
    ('/', '', ''),
])
def test_account_field(value, bankcode, account):
    [s] = parse_mt940(statement(':25:' + value))
    assert (s['bankcode'], s['account']) == (bankcode, account)


def test_statements_end_at_terminator_new_statement_or_end_of_input():
    data = '\n'.join([':20:A', ':61:250102C1,00NTRF', ':86:166?20one', ':20:B', '-',
                      '{5:{CHK:1}}', ':20:C', ':28C:1', '-}   ', ':20:D'])
    result = parse_mt940(data)
    assert [s['order_reference'] for s in result] == ['A', 'B', 'C', 'D']
    assert result[0]['transactions'][0]['purpose'] == ['one']
    assert result[2]['number'] == '1'


def test_ignored_tags_before_first_statement():
    assert parse_mt940(':940:\n:34F:EURD0,\n:13:2501\n:13D:x\n:90H:y\n:20:A')[0]['order_reference'] == 'A'


@pytest.mark.parametrize('data, message', [
    ('hello world', 'Seems not to be a MT94x message'),
    ('{1:F01X\n', 'Seems not to be a MT94x message'),
    ('\n\n:99:x', 'Unknown MT940 field "99" at line 3'),
    (statement(':28c:1'), 'Unknown MT940 field "28c" at line 2'),
    (statement('::x'), 'Unknown MT940 field "" at line 2'),
    (statement('-', '', '-}'), 'Error parsing line 4'),
    (statement('-', 'text'), 'Error parsing line 3'),
    (statement(' -'), 'Error parsing line 2'),
    (statement('free text'), 'Error parsing line 2'),
    (statement(':61:250102C1,00NTRF', ':62F:C250102EUR1,00', 'more'), 'Error parsing line 4'),
    (statement(':61:250102C1,00NTRF', ':62F:C250102EUR1,00', '-}{5:{CHK:1}}'), 'Error parsing line 4'),
    (statement(':86:x'), 'Field "86" not supported in this context at line 2'),
    (':86:x', 'Field "86" not supported in this context at line 1'),
    (statement(':61:250102C1,00NTRF', ':86:a', ':86:b'), 'Field "86" not supported in this context at line 4'),
    (statement(':61:250102C1,00NTRF', ':28C:1', ':86:b'), 'Field "86" not supported in this context at line 4'),
])
def test_parser_errors(data, message):
    with pytest.raises(SWIFTParserError) as e:
        parse_mt940(data)
    assert str(e.value) == message


@pytest.mark.parametrize('data, kind, message', [
    (statement(':20ABC'), ValueError, 'not enough values to unpack (expected 3, got 2)'),
    (statement(':25:1/2/3'), ValueError, 'too many values to unpack (expected 2)'),
    (':21:x', TypeError, None),
    (statement('-', ':28C:1'), TypeError, None),
    (':61:250102C1,00NTRF', TypeError, None),
    (statement(':60F:'), IndexError, None),
    (statement(':60F:C210301EUR'), InvalidOperation, None),
    (statement(':60F:C210301EUR1,2,3'), InvalidOperation, None),
    (statement(':60F:C2103EUR1,00'), ValueError, None),
    (statement(':62F:C211301EUR1,00'), ValueError, 'month must be in 1..12'),
    (statement(':90C:EUR12'), AttributeError, None),
    # the value is converted before the missing statement is noticed
    (':60F:C210301EURx', InvalidOperation, None),
    (':25:1/2/3', ValueError, 'too many values to unpack (expected 2)'),
])
def test_host_errors(data, kind, message):
    with pytest.raises(kind) as e:
        parse_mt940(data)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize('value, shown', [('18010', '18010'), ('', '')])
def test_date_of_wrong_length_names_the_value(value, shown):
    with pytest.raises(ValueError) as e:
        parse_mt940(statement(':61:' + value))
    assert str(e.value) == 'invalid date value "%s"' % shown


# --- dates and amounts ---------------------------------------------------------

@pytest.mark.parametrize('yymmdd, expected', [
    ('991231', D(1999, 12, 31)), ('790101', D(1979, 1, 1)), ('781231', D(2078, 12, 31)),
    ('000229', D(2000, 2, 29)), ('180230', D(2018, 2, 28)), ('200230', D(2020, 2, 29)),
    ('180431', D(2018, 4, 30)), ('180199', D(2018, 1, 31)), ('18 1 1', D(2018, 1, 1)),
])
def test_dates(yymmdd, expected):
    [s] = parse_mt940(statement(':60F:C%sEUR1,00' % yymmdd))
    assert s['balance_open']['date'] == expected


@pytest.mark.parametrize('yymmdd', ['181301', '180100', '18ab01', '18-101', '1801\u00b21'])
def test_invalid_dates(yymmdd):
    with pytest.raises(ValueError):
        parse_mt940(statement(':60F:C%sEUR1,00' % yymmdd))


# Amount texts as Python's Decimal reads them once the comma is a point;
# infinities and NaN are no money and are refused like other non-numbers.
AMOUNTS = ['1234,56', '12,5', '100,', ',5', '0,00', ' 7,1 ', '1_000,00', '1E3', '1e-2,', '\u0663,5',
           '+5', '1.234,56', '', ',', '1,2,3', '1 0', 'abc', '--1', '\u00b2', 'Inf', 'NaN', '5_', '_']


@pytest.mark.parametrize('text', AMOUNTS)
@pytest.mark.parametrize('mark', ['C', 'D'])
def test_amounts_read_like_decimal(text, mark):
    sign = '-' if mark == 'D' else ''
    try:
        expected = Decimal(sign + text.replace(',', '.'))
        if not expected.is_finite():
            expected = InvalidOperation
    except InvalidOperation:
        expected = InvalidOperation
    data = statement(':60F:%s210301EUR%s' % (mark, text))
    if expected is InvalidOperation:
        with pytest.raises(InvalidOperation):
            parse_mt940(data)
    else:
        amount = parse_mt940(data)[0]['balance_open']['amount']
        assert amount == expected and str(amount) == str(expected)


def test_debit_zero_is_negative_zero():
    amount = parse_mt940(statement(':62F:D210301EUR0,00'))[0]['balance_close']['amount']
    assert str(amount) == '-0.00' and amount == 0


# --- booking line ---------------------------------------------------------------

@pytest.mark.parametrize('value, expected', [
    ('1801020102DR123,45NTRFNONREF//BANKREF',
     dict(valuta=D(2018, 1, 2), date=D(2018, 1, 2), reversal=False, amount=Decimal('-123.45'),
          booking_key='TRF', reference='NONREF', bank_reference='BANKREF')),
    ('180102RC10,00NMSC',
     dict(date=None, reversal=True, amount=Decimal('10.00'), booking_key='MSC', reference='',
          bank_reference='')),
    ('180102C5,00NMSCREF', dict(date=None, amount=Decimal('5.00'), reference='REF', bank_reference='')),
    ('180102D5,00NMSC', dict(amount=Decimal('-5.00'), reversal=False)),
    ('180102RD5,00NMSC', dict(amount=Decimal('-5.00'), reversal=True)),
    ('180102ED5,00NMSC', dict(amount=Decimal('5.00'), reversal=False)),  # E is the mark, D the funds code
    ('180102CR1,NTRF', dict(amount=Decimal('1'))),
    ('180102D0,NTRF', dict(amount=Decimal('-0'))),
    ('180102C,50NTRF', dict(amount=Decimal('0.50'))),  # a comma is no funds code
    ('180102C1,00S103', dict(booking_key='103', reference='')),
    ('180102C1,00F', dict(booking_key='', reference='', bank_reference='')),
    ('180102C1,00NTRFA//B//C', dict(reference='A', bank_reference='B//C')),
    ('180102C1,00NTRF//', dict(reference='', bank_reference='')),
    # Blanks before the transaction type, and type letters beyond N, F and S.
    ('2006080608D12,35 NTRFNONREF//B1',
     dict(date=D(2020, 6, 8), amount=Decimal('-12.35'), booking_key='TRF', reference='NONREF',
          bank_reference='B1')),
    ('200608D0,42MCI0NONREF//X', dict(amount=Decimal('-0.42'), booking_key='CI0', reference='NONREF')),
    ('200608C7,   SMSC', dict(amount=Decimal('7'), booking_key='MSC')),
    ('200608C1,00 XTRF', dict(amount=Decimal('1.00'), booking_key='TRF')),
])
def test_booking_line(value, expected):
    b = booking(':61:' + value)
    assert list(b) == BOOKING_KEYS + ['sepa']
    assert {k: b[k] for k in expected} == expected


@pytest.mark.parametrize('value, entry', [
    ('1812310102CR1,00NTRF', D(2019, 1, 2)),   # across the turn of the year
    ('1901021231DR1,00NTRF', D(2018, 12, 31)),  # booked before the year began
    ('1807021231C1,00NTRF', D(2018, 12, 31)),  # about half a year either way
    ('1807011231C1,00NTRF', D(2017, 12, 31)),
    ('1901020229C1,00NTRF', D(2019, 2, 28)),
    ('9912310101C1,00NTRF', D(2000, 1, 1)),
])
def test_entry_date_takes_the_year_closest_to_the_value_date(value, entry):
    assert booking(':61:' + value)['date'] == entry


@pytest.mark.parametrize('value, kind', [
    ('180102C12.50NTRF', SWIFTParserError),  # never read as 12
    ('180102C12 .NTRF', SWIFTParserError),
    ('180102C12 5NTRF', SWIFTParserError),
    ('180102C12/NTRF', SWIFTParserError),
    ('180102C12 \u00c4TRF', SWIFTParserError),
    ('180102C12, ', IndexError),
    ('180102', IndexError),
    ('180102C', IndexError),
    ('180102C12,50', IndexError),
    ('18010', ValueError),
    ('1801020', ValueError),
    ('1801021301C1,00NTRF', ValueError),
    ('180102CRNTRF', InvalidOperation),
    ('180102CNTRF', InvalidOperation),  # N taken as funds code: T is the type, no amount before it
    ('180102C1,0,0NTRF', InvalidOperation),
])
def test_bad_booking_lines(value, kind):
    with pytest.raises(kind):
        parse_mt940(statement(':61:' + value))


def test_amount_followed_by_point_names_the_line():
    with pytest.raises(SWIFTParserError) as e:
        parse_mt940(statement(':60F:C210301EUR1,00', ':61:180102C12.50NTRF'))
    assert str(e.value) == 'Error parsing line 3'


@pytest.mark.parametrize('lines, expected', [
    (['/OCMT/EUR123,45//CHGS/EUR1,00/'],
     dict(amount_original={'currency': 'EUR', 'amount': Decimal('123.45')},
          charges={'currency': 'EUR', 'amount': Decimal('1.00')}, description=None)),
    (['/OCMT/USD1,00/', '/OCMT/USD2,00/'], dict(amount_original={'currency': 'USD', 'amount': Decimal('2.00')})),
    (['/ABC/12345/'], dict(amount_original=None, charges=None)),
    (['ABC', '  DEF  '], dict(description='ABC  DEF')),
    (['/only one slash'], dict(description='/only one slash')),
    (['x/OCMT/EUR1,00/'], dict(description='x/OCMT/EUR1,00/')),
])
def test_booking_continuation_lines(lines, expected):
    b = booking(':61:250102C1,00NTRF', *lines)
    assert {k: b[k] for k in expected} == expected


@pytest.mark.parametrize('line, kind', [
    ('/OCMT/EUR1,00/CHGS/', SWIFTParserError),
    ('//', SWIFTParserError),
    ('/ABC/123/', InvalidOperation),
])
def test_bad_pair_lines(line, kind):
    with pytest.raises(kind):
        booking(':61:250102C1,00NTRF', line)


def test_purpose_lines_after_86_are_not_pairs():
    b = booking(':61:250102C1,00NTRF', 'free', '/OCMT/EUR1,00/', ':86:NOCODE', '/OCMT/EUR2,00/')
    assert b['description'] == 'free'
    assert b['amount_original'] == {'currency': 'EUR', 'amount': Decimal('1.00')}
    assert b['purpose'] == ['NOCODE', '/OCMT/EUR2,00/']


# --- purpose field ---------------------------------------------------------------

def test_structured_purpose_field():
    b = booking(':61:250102C1,00NTRF', ':86:166?00CREDIT?20EREF+AB12?21SVWZ+Rent Ja',
                'nuary?22-March?32SMITH?34992')
    assert b['gvcode'] == '166'
    assert b['booking_text'] == 'CREDIT'
    assert b['purpose'] == ['EREF+AB12', 'SVWZ+Rent January', '-March']
    assert b['name'] == ['SMITH']
    assert b['textkey'] == 992
    assert b['sepa'] == {'EREF': 'AB12', 'SVWZ': 'Rent January-March', 'SQTP': 'RCUR'}
    assert list(b['sepa']) == ['EREF', 'SVWZ', 'SQTP']


@pytest.mark.parametrize('field, expected', [
    ('166?00A?00B?10P1?10P2?30BLZ?31KTO?38IBAN1?38IBAN2',
     dict(booking_text='B', primanota='P2', bankcode='BLZ', account='KTO', iban='IBAN2')),
    ('166?20a?61b?29c?63d?64e?19f', dict(purpose=['a', 'b', 'c', 'd'])),
    ('166?20?21', dict(purpose=['', ''])),
    ('166?32Max?33Mustermann?32GmbH', dict(name=['Max', 'Mustermann', 'GmbH'])),
    ('166?34 901 ', dict(textkey=901, sepa={'_RTCD': 'AC01'})),
    ('166?34929', dict(textkey=929, sepa={})),
    ('166?34991?20SQTP+RCUR', dict(sepa={'SQTP': 'RCUR'})),
    ('166?34993', dict(sepa={'SQTP': 'OOFF'})),
    ('166?35x?35y?7', {'35': 'y', '7': ''}),
    ('166?20a?2Xb?A1c', dict(purpose=['a?2Xb?A1c'])),
    ('166?2Xb?20a', dict(purpose=['?2Xb', 'a'])),
    ('166?20a??', dict(purpose=['a??'])),
    ('1616?20x', dict(gvcode='161', purpose=['6?20x'], **{'1': ''})),  # the fourth character separates
    ('166', dict(gvcode='166', purpose=[], sepa={})),
])
def test_subfields(field, expected):
    b = booking(':61:250102C1,00NTRF', ':86:' + field)
    assert {k: b[k] for k in expected} == expected


def test_other_subfields_follow_the_booking_keys():
    b = booking(':61:250102C1,00NTRF', ':86:166?99x?35y')
    assert list(b) == BOOKING_KEYS + ['99', '35', 'sepa']


def test_many_bookings_keep_their_own_dates_subfields_and_keywords():
    # One call with dates and keys that come again and again, and more of
    # them than one statement usually has.
    dates = [D(2025, 1, 2), D(2025, 3, 2), D(2025, 1, 2), D(2027, 5, 2), D(1999, 12, 31), D(2025, 3, 2),
             D(2025, 1, 4), D(2078, 1, 2)]
    ids = ['%02d' % n for n in range(40, 100) if not 60 <= n <= 63]
    keywords = ['EREF', 'KREF', 'MREF', 'CRED', 'DEBT', 'ABWA', 'ABWE', 'PURP', 'SVWZ']
    lines, expected = [], []
    for i in range(60):
        valuta = dates[i % len(dates)]
        own_ids = [ids[(i + k) % len(ids)] for k in range(3)]
        keyword = keywords[i % len(keywords)]
        fields = ''.join('?%s%s-%d' % (id_, id_, i) for id_ in own_ids)
        lines += [':61:%s%sC%d,00NTRF' % (valuta.strftime('%y%m%d'), valuta.strftime('%m%d'), i + 1),
                  ':86:166?20%s+v%d?34%d%s' % (keyword, i, 901 + i % 5, fields)]
        expected.append((valuta, valuta, Decimal('%d.00' % (i + 1)),
                         {id_: '%s-%d' % (id_, i) for id_ in own_ids},
                         {keyword: 'v%d' % i, '_RTCD': ['AC01', 'AC04', 'AC06', 'AG01', 'AG02'][i % 5]}))
    [s] = parse_mt940(statement(*lines))
    got = [(t['valuta'], t['date'], t['amount'], {k: t[k] for k in t if k.isdigit()}, t['sepa'])
           for t in s['transactions']]
    assert got == expected


@pytest.mark.parametrize('as_bytes', [False, True])
def test_statements_one_after_another_keep_their_own_texts(as_bytes):
    # Far more text than the parser holds at a time, with a field longer
    # than that in the middle: every statement still reads as written.
    lines, expected = [], []
    for n in range(700):
        lines += [':20:S%03d' % n, ':25:12030000/%010d' % n, ':60F:C250102EUR0,00']
        bookings = []
        for i in range(30):
            words = 'Rechnung %d-%d%s' % (n, i, ' xäy' * (i % 7))
            name = 'Firma %d %d' % (n, i)
            extra = LONG if (n, i) == (400, 7) else []
            lines += [':61:250102C%d,%02dNTRFE%d-%d//B%d' % (n, i, n, i, i),
                      ':86:166?00GUTSCHRIFT?20EREF+E%d-%d?21SVWZ+%s' % (n, i, words)] + extra + ['?32' + name]
            bookings.append(({'EREF': 'E%d-%d' % (n, i), 'SVWZ': words + ''.join(extra)}, [name],
                             Decimal('%d.%02d' % (n, i))))
        lines += [':62F:C250102EUR0,00', '-']
        expected.append(('S%03d' % n, '%010d' % n, bookings))
    data = '\r\n'.join(lines)
    got = [(s['order_reference'], s['account'], [(t['sepa'], t['name'], t['amount']) for t in s['transactions']])
           for s in parse_mt940(data.encode() if as_bytes else data)]
    assert got == expected


MANY = (':61:250102C1,00NTRF', ':86:166?20x') * 12000


@pytest.mark.parametrize('data', [
    statement(*MANY, '-', ':20:R2', ':61:250102C2,00NTRF', '-'),
    statement(*MANY, '-', ':20:R2', ':99:x'),
])
@pytest.mark.parametrize('enabled', [True, False])
def test_collector_state_of_the_caller_stays(data, enabled):
    # Records are built with the cyclic collector paused; the caller's
    # setting holds afterwards, also when a later statement fails after
    # records were made.
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        try:
            parse_mt940(data)
        except SWIFTParserError:
            pass
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize('lines, gvcode, purpose', [
    (['NOCODE', 'EREF+X'], '999', ['NOCODE', 'EREF+X']),
    (['1A3 text'], '999', ['1A3 text']),
    ([''], '999', ['']),
    (['999free text', 'more'], '999', ['free text', 'more']),
    (['905'], '905', ['']),
    (['9'], '9', ['']),
    (['16', '6?20x'], '16', ['x']),
])
def test_unstructured_forms(lines, gvcode, purpose):
    b = booking(':61:250102C1,00NTRF', ':86:' + lines[0], *lines[1:])
    assert (b['gvcode'], b['purpose']) == (gvcode, purpose)
    if gvcode.startswith('9'):
        for key in ('textkey', 'booking_text', 'primanota', 'bankcode', 'account', 'iban'):
            assert b[key] is None
        assert b['name'] == []


@pytest.mark.parametrize('purpose, sepa', [
    (['EREF+A', 'SVWZ+B', 'C'], {'EREF': 'A', 'SVWZ': 'BC'}),
    (['SVWZ+', 'text'], {}),
    (['EREF+A', 'SVWZ+', 'text'], {'EREF': 'ASVWZ+text'}),
    (['EREF+A', 'svwz+b', ' SVWZ+c'], {'EREF': 'Asvwz+b SVWZ+c'}),
    (['EREF+A', 'x', 'EREF+B', 'y'], {'EREF': 'By'}),
    (['before', 'BIC+ABCDEFFF', 'KREF+K+1'], {'BIC': 'ABCDEFFF', 'KREF': 'K+1'}),
])
def test_sepa_keywords(purpose, sepa):
    b = booking(':61:250102C1,00NTRF', ':86:999' + purpose[0], *purpose[1:])
    assert b['purpose'] == purpose
    assert b['sepa'] == sepa


LONG = ['Zeile %05d eines langen Verwendungszwecks, fortgesetzt' % i for i in range(8000)]  # 440 KB


@pytest.mark.parametrize('lines, key, expected', [
    # One subfield over every line, and the keyword value read from it.
    ([':86:166?00GUTSCHRIFT?20SVWZ+' + LONG[0]] + LONG[1:], 'sepa', {'SVWZ': ''.join(LONG)}),
    # A keyword continued over the lines of an unstructured field.
    ([':86:999SVWZ+' + LONG[0]] + LONG[1:], 'sepa', {'SVWZ': ''.join(LONG)}),
    # A booking description with a pair line after each of its lines.
    ([x for line in LONG for x in (line, '/CHGS/EUR1,00/')], 'description', ''.join(LONG)),
])
@pytest.mark.parametrize('as_bytes', [False, True])
def test_long_continued_fields_are_read_whole(lines, key, expected, as_bytes):
    data = statement(':61:250102C1,00NTRF', *lines)
    b = booking_from(data.encode() if as_bytes else data)
    assert b[key] == expected


def test_booking_without_86_keeps_an_empty_purpose():
    [s] = parse_mt940(statement(':61:250102C1,00NTRF', ':61:250102D2,00NMSC', ':86:166?20x'))
    first, second = s['transactions']
    assert (first['gvcode'], first['purpose'], first['sepa']) == (None, [], {})
    assert (second['gvcode'], second['purpose']) == ('166', ['x'])


def test_bad_text_key_is_a_value_error():
    with pytest.raises(ValueError):
        booking(':61:250102C1,00NTRF', ':86:166?34abc')


def test_invalid_subfield_is_logged(caplog):
    with caplog.at_level(logging.DEBUG, logger='kestrum.swift'):
        booking(':61:250102C1,00NTRF', ':86:166?A1x')
    records = [r for r in caplog.records if r.name == 'kestrum.swift']
    assert [(r.levelno, r.msg, r.args) for r in records] == \
        [(logging.DEBUG, 'Added invalid structured field "%s" to purpose', ('A1',))]


# --- whole statements ------------------------------------------------------------

def test_savings_bank_statement_in_swift_envelope():
    [s] = parse_mt940(read('envelope_crlf.sta'))
    assert (s['bankcode'], s['account'], s['number']) == ('37040044', '0532013000', '00001/001')
    debit, credit = s['transactions']
    assert debit['amount'] == Decimal('-100.00')
    assert debit['booking_text'] == 'FOLGELASTSCHRIFT'
    assert debit['iban'] is None and debit['account'] == 'DE891234567890123456'
    assert debit['sepa'] == {'EREF': 'E2E-1', 'MREF': 'MNDT-7', 'CRED': 'DE98ZZZ09999999999',
                             'SVWZ': 'Beitrag Januar', 'SQTP': 'RCUR'}
    assert credit['amount_original'] == {'currency': 'USD', 'amount': Decimal('270.00')}
    assert credit['charges'] == {'currency': 'EUR', 'amount': Decimal('2.50')}
    assert credit['bankcode'] == 'ABCDDEFFXXX'
    assert credit['name'] == ['Max Mustermann', 'GmbH']
    assert credit['textkey'] == 0
    total = s['balance_open']['amount'] + sum(b['amount'] for b in s['transactions'])
    assert total == s['balance_close']['amount'] == s['balance_booked']['amount']


def test_latin1_statements_with_returns_and_forecasts():
    first, second = parse_mt940(read('latin1_lf.sta'))
    ret, fee = first['transactions']
    assert ret['booking_text'] == 'RETOURE'
    assert ret['purpose'] == ['SVWZ+Rückgabe Überweisung']
    assert ret['name'] == ['Jürgen Müller']
    assert ret['sepa'] == {'SVWZ': 'Rückgabe Überweisung', '_RTCD': 'AC01'}
    assert (fee['reversal'], fee['amount'], fee['description']) == (True, Decimal('-1.00'), 'GEBUEHR KORREKTUR')
    assert (fee['gvcode'], fee['purpose']) == ('808', ['Gebühr'])
    assert first['balance_noted']['amount'] == Decimal('20.00')
    assert first['balance_open']['amount'] + ret['amount'] + fee['amount'] == first['balance_close']['amount']
    assert second['number'] == '7/2' and second['transactions'] == []


def test_interim_report():
    [s] = parse_mt940(read('mt942.sta').decode('ascii'))
    assert s['balance_open'] is None and s['balance_close'] is None
    assert s['sum_credits'] == {'count': 1, 'currency': 'EUR', 'amount': Decimal('1500.00')}
    assert s['sum_debits'] == {'count': 1, 'currency': 'EUR', 'amount': Decimal('-99.99')}
    credit, debit = s['transactions']
    assert (credit['gvcode'], credit['booking_text'], credit['sepa']) == ('051', 'SEPA GUTSCHRIFT', {'SVWZ': 'Honorar'})
    assert (debit['gvcode'], debit['purpose'], debit['sepa']) == \
        ('999', ['Unstrukturierter Text ohne Code', 'zweite Zeile EREF+XYZ'], {})
    assert sum(b['amount'] for b in s['transactions']) == \
        s['sum_credits']['amount'] + s['sum_debits']['amount']


@pytest.mark.parametrize('sep', ['\n', '\r\n', '\r', '\x0b', '\u2028'])
def test_line_boundaries_of_text(sep):
    data = sep.join([':20:A', ':61:250102C1,00NTRF', ':86:166?20x'])
    assert parse_mt940(data)[0]['transactions'][0]['purpose'] == ['x']


# --- robustness ------------------------------------------------------------------

NAMED = (SWIFTParserError, ValueError, TypeError, IndexError, AttributeError, InvalidOperation)


def test_random_and_truncated_input_gives_records_or_named_errors():
    rng = random.Random(940)
    sample = read('envelope_crlf.sta') + read('latin1_lf.sta') + read('mt942.sta')
    alphabet = b':/?+-,{}CDRNF0123456789 \r\nAZ\xc3\xbc\xff'
    inputs = [sample[:n] for n in range(0, len(sample), 7)]
    for _ in range(1500):
        data = bytearray(sample)
        for _ in range(rng.randint(1, 8)):
            pos = rng.randrange(len(data))
            action = rng.random()
            if action < 0.4:
                data[pos] = rng.choice(alphabet)
            elif action < 0.7:
                del data[pos:pos + rng.randint(1, 20)]
            else:
                data[pos:pos] = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 5)))
        inputs.append(bytes(data))
    inputs += [bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 200))) for _ in range(300)]
    for data in inputs:
        for value in (data, data.decode('latin-1')):
            try:
                result = parse_mt940(value)
            except NAMED:
                continue
            assert isinstance(result, list)
