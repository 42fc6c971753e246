"""kestrum.datev: DatevKNE settings, records and the KNE file set."""
import datetime
import math
import re

import pytest

from kestrum import datev
from kestrum.datev import DatevKNE

NUL = b"\0"


def blocks(data):
    assert len(data) % 256 == 0
    return [data[i:i + 256] for i in range(0, len(data), 256)]


def padded(data):
    return data + NUL * (256 - len(data))


@pytest.fixture
def kne():
    return DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw")


def booking(**extra):
    fields = dict(amount=9.5, debitaccount=120, creditaccount=840, date="2018-03-05")
    fields.update(extra)
    return fields


def only_data_set(kne):
    """The data sets of the single ED file, without NUL fill."""
    ed = kne.as_dict()["ED00001"]
    return b"".join(b.rstrip(NUL) for b in blocks(ed)[1:-1])


# --- module and settings ---------------------------------------------------

def test_module_publishes_only_the_class():
    assert datev.__all__ == ["DatevKNE"]
    assert not hasattr(datev, "PRODUCT_NAME")
    assert DatevKNE.__doc__ == "The DatevKNE class (Postversanddateien)"


def test_defaults_and_stored_forms():
    k = DatevKNE("0001234", " Name  ", "007")
    assert (k.adviserid, k.advisername, k.clientid) == ("1234", " Name  ", "7")
    assert (k.dfv, k.kne, k.mediumid, k.password) == ("", 4, "1", "")
    k = DatevKNE(1, "x", 2, dfv="  AB ", password=" abcd ", mediumid="-12", kne=8)
    assert (k.dfv, k.password, k.mediumid, k.kne) == ("AB", "abcd", "-12", 8)
    with pytest.raises(AttributeError):
        k.password = "x"


@pytest.mark.parametrize("kwargs, message", [
    (dict(adviserid=12345678), "max length of adviserid exceeded"),
    (dict(adviserid="-1234567"), "max length of adviserid exceeded"),
    (dict(advisername="  Adviser "), "max length of advisername exceeded"),
    (dict(clientid=123456), "max length of clientid exceeded"),
    (dict(dfv="ABC"), "max length of dfv exceeded"),
    (dict(mediumid=1000), "max length of mediumid exceeded"),
    (dict(password="12345"), "max length of password exceeded"),
    (dict(adviserid="12a"), "invalid literal"),
    # int() skips no separator characters around the number.
    (dict(adviserid="\x1c12"), re.escape("invalid literal for int() with base 10: '\\x1c12'")),
])
def test_settings_beyond_their_limits_are_refused(kwargs, message):
    args = dict(adviserid=1, advisername="Adviser", clientid=1)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        DatevKNE(**args)


def test_seven_digits_and_leading_zeros_fit():
    assert DatevKNE("0001234567", "n", 1).adviserid == "1234567"


@pytest.mark.parametrize("kwargs, message", [
    (dict(kne=9), "'kne' must be a value of (4, 5, 6, 7, 8), got type int: 9"),
    (dict(kne="4"), "'kne' must be a value of (4, 5, 6, 7, 8), got type str: '4'"),
    (dict(advisername=1), "'advisername' must be of type str, got type int: 1"),
    (dict(adviserid=1.0), "'adviserid' must be of type str or int, got type float: 1.0"),
])
def test_argument_types_are_checked(kwargs, message):
    args = dict(adviserid=1, advisername="Adviser", clientid=1)
    args.update(kwargs)
    with pytest.raises(TypeError) as e:
        DatevKNE(**args)
    assert str(e.value) == message


def test_password_is_not_shown_in_text_forms():
    k = DatevKNE(1, "n", 1, password="s3cr")
    assert "s3cr" not in repr(k) and "s3cr" not in str(k)


# --- bookings --------------------------------------------------------------

def test_booking_example_is_the_23_byte_data_set(kne):
    kne.add(**booking())
    assert only_data_set(kne) == b"+950a840d0503e120\xb3EUR\x1cy"


@pytest.mark.parametrize("extra, expected", [
    (dict(amount=-20.0), b"-2000a840d0503e120\xb3EUR\x1cy"),
    (dict(amount=0), b"+0a840d0503e120\xb3EUR\x1cy"),
    (dict(amount=12.345), b"+1234a840d0503e120\xb3EUR\x1cy"),
    (dict(amount=0.125), b"+12a840d0503e120\xb3EUR\x1cy"),
    (dict(accountingkey=3), b"+950l03a840d0503e120\xb3EUR\x1cy"),
    (dict(accountingkey=0), b"+950a840d0503e120\xb3EUR\x1cy"),
    (dict(currency=None), b"+950a840d0503e120y"),
    (dict(currency="CHF", exchangerate=2), b"+950a840d0503e120\xb3CHF\x1cn2000000y"),
    (dict(voucherfield1=""), b"+950a840\xbd\x1cd0503e120\xb3EUR\x1cy"),
    (dict(costcenter1=4711), b"+950a840d0503e120\xbb4711\x1c\xb3EUR\x1cy"),
    (dict(postingtext="A" * 40), b"+950a840d0503e120\x1e" + b"A" * 30 + b"\x1c\xb3EUR\x1cy"),
    (dict(date=datetime.datetime(2018, 3, 5, 14, 30)), b"+950a840d0503e120\xb3EUR\x1cy"),
    (dict(date="2018-03-05T14:30:00"), b"+950a840d0503e120\xb3EUR\x1cy"),
])
def test_booking_pieces(kne, extra, expected):
    kne.add(**booking(**extra))
    assert only_data_set(kne) == expected


@pytest.mark.parametrize("extra, expected", [
    (dict(creditaccount=True), b"+950a1d0503e120\xb3EUR\x1cy"),
    (dict(debitaccount=False), b"+950a840d0503e0\xb3EUR\x1cy"),
    (dict(accountingkey=True), b"+950l01a840d0503e120\xb3EUR\x1cy"),
    (dict(accountingkey=False), b"+950a840d0503e120\xb3EUR\x1cy"),
    (dict(voucherfield1=True, voucherfield2=False), b"+950a840\xbd1\x1c\xbe0\x1cd0503e120\xb3EUR\x1cy"),
    (dict(costcenter1=True, costcenter2=False), b"+950a840d0503e120\xbb1\x1c\xbc0\x1c\xb3EUR\x1cy"),
    (dict(amount=True, discount=True), b"+100a840d0503e120h100\xb3EUR\x1cy"),
])
def test_bools_for_integer_fields_are_written_as_their_value(kne, extra, expected):
    kne.add(**booking(**extra))
    assert only_data_set(kne) == expected


def test_bools_in_master_data_and_settings_are_their_value():
    k = DatevKNE(True, "Adviser", True, mediumid=True)
    assert (k.adviserid, k.clientid, k.mediumid) == ("1", "1", "1")
    k.add(account=True, name1="Meier", customerid=True, title=True)
    assert only_data_set(k) == b"t101\x1e2\x1cyt102\x1e1\x1cyt103\x1eMeier\x1cyt104\x1e1\x1cyt109\x1e1\x1cy"


def test_every_booking_field_in_order(kne):
    kne.add(**booking(accountingkey=19, voucherfield1="RE-1", voucherfield2=311218, costcenter1=1,
                      costcenter2=2, discount=1.5, postingtext="Müller  &\tSöhne", vatid="DE123",
                      eutaxrate=19.0, currency="USD", exchangerate=1.1))
    assert only_data_set(kne) == (
        b"+950l19a840\xbdRE-1\x1c\xbe311218\x1cd0503e120\xbb1\x1c\xbc2\x1ch150"
        b"\x1eM\x81ller & S\x94hne\x1c\xbaDE123\x1cj1900\xb3USD\x1cn1100000y")


@pytest.mark.parametrize("fields, error, message", [
    (dict(debitaccount=1, creditaccount=2, date="2018-01-01", amount=1.0, name1="x"),
     TypeError, "unexpected keyword arguments: name1"),
    (dict(amount=1.0, name1="x", city="y", debitaccount=1, creditaccount=2, date="2018-01-01"),
     TypeError, "unexpected keyword arguments: name1, city"),
    (dict(amount=1.0, debitaccount=1, creditaccount=2), KeyError, "date"),
    (dict(amount=1.0, debitaccount=1, date="2018-01-01"), KeyError, "creditaccount"),
    (dict(amount=1.0, debitaccount=1, creditaccount=2, date="2018-02-30"), ValueError, "day"),
    (dict(amount=1.0, debitaccount=1, creditaccount=2, date="2018-0x-01"), ValueError, "invalid literal"),
    (dict(amount=1.0, debitaccount=1, creditaccount=2, date="2018-03"), TypeError, "year, month and day"),
    (dict(amount=math.nan, debitaccount=1, creditaccount=2, date="2018-01-01"), ValueError, "finite"),
    (dict(amount=math.inf, debitaccount=1, creditaccount=2, date="2018-01-01"), ValueError, "finite"),
    (dict(amount=1.0, debitaccount=1, creditaccount=2, date="2018-01-01", discount=-math.inf),
     ValueError, "finite"),
    (dict(amount=1e300, debitaccount=1, creditaccount=2, date="2018-01-01"), ValueError, "invalid data set"),
    (dict(amount=1.0), KeyError, "date"),
    (dict(city="x"), ValueError, "unrecognized data record"),
])
def test_refused_bookings_change_nothing(kne, fields, error, message):
    kne.add(**booking(date="2018-06-15", amount=100.0))
    before = kne.as_dict()
    with pytest.raises(error, match=message):
        kne.add(**fields)
    assert kne.as_dict() == before  # date range, total and blocks as they were


def test_date_range_and_exact_total(kne):
    for day, amount in [(5, 100.0), (1, -30.0), (9, 0.5)]:
        kne.add(**booking(date=datetime.date(2018, 3, day), amount=amount))
    ed = kne.as_dict()["ED00001"]
    assert ed[28:40] == b"010318090318"
    assert blocks(ed)[-1] == padded(b"x7050yz")


@pytest.mark.parametrize("amounts, total", [
    ([0.005, 0.005], b"x0y"),         # each written as 0 cents
    ([0.1] * 10, b"x100y"),
    ([-12.5], b"w1250y"),
    ([10.0, -10.0], b"x0y"),
    ([1234.56], b"x123456y"),
])
def test_total_is_the_sum_of_the_written_cents(kne, amounts, total):
    for a in amounts:
        kne.add(**booking(amount=a))
    assert blocks(kne.as_dict()["ED00001"])[-1] == padded(total + b"z")


def test_routing_by_year_accounting_number_and_input_info(kne):
    kne.add(**booking(date="2017-12-31"))
    kne.add(**booking(date="2018-01-01"))
    kne.add(**booking(date="2018-02-01"))
    kne.add(accountingno=0, **booking())                      # 0 counts as not given
    kne.add(accountingno=2, **booking())
    kne.add(inputinfo="A" * 16 + "x", **booking())
    kne.add(inputinfo="A" * 16 + "y", **booking())
    files = kne.as_dict()
    assert sorted(files) == ["ED0000%d" % i for i in range(1, 6)] + ["EV01"]
    counts = [len(blocks(files["ED0000%d" % i])) for i in range(1, 6)]
    assert counts == [3, 3, 3, 3, 3]
    assert blocks(files["ED00002"])[-1] == padded(b"x2850yz")  # three bookings of 2018


def test_record_with_amount_and_account_is_a_booking(kne):
    with pytest.raises(TypeError, match="unexpected keyword arguments: account"):
        kne.add(account=10000, **booking())
    assert kne.as_dict() == {}


@pytest.mark.parametrize("accountingno", [70, 189, -1, 2**70])
def test_accounting_number_refusals_leave_no_data_file(kne, accountingno):
    error = TypeError if accountingno == 189 else ValueError
    with pytest.raises(error):
        kne.add(accountingno=accountingno, **booking())
    assert kne.as_dict() == {}
    kne.add(**booking())
    assert sorted(kne.as_dict()) == ["ED00001", "EV01"]


def test_keyword_types_are_checked(kne):
    with pytest.raises(TypeError) as e:
        kne.add(**booking(date=20180305))
    assert str(e.value) == "'date' must be of type str, date or datetime, got type int: 20180305"
    with pytest.raises(TypeError) as e:
        kne.add(account=1, name1="x", title=8)
    assert str(e.value) == "'title' must be a value of (1, 2, 3, 4, 5, 6, 7, None), got type int: 8"
    with pytest.raises(TypeError, match="'inputinfo' must be of type str"):
        kne.add(1, **booking())


# --- master data -----------------------------------------------------------

def test_master_data_example(kne):
    kne.add(account=10000, name1="Meier GmbH")
    assert only_data_set(kne) == (b"t101\x1e2\x1cy" b"t102\x1e10000\x1cy" b"t103\x1eMeier GmbH\x1cy")


def test_every_master_data_field_in_order(kne):
    values = dict(customerid=4711, postcode="12345", city="", street="Hauptstraße 1", title=3,
                  bankname="Bank", bankaccount="1", bankcode="2", name2="n2", vatid="DE1",
                  postbox="PF", country="DEUTSCHLAND", phone="p", fax="f", email="e@x.de",
                  iban="DE02", bic="BIC")
    kne.add(account=10000, name1="N" * 25, **values)
    sets = only_data_set(kne).split(b"y")[:-1]
    numbers = [s[1:4] for s in sets]
    assert numbers == [b"101", b"102", b"103", b"104", b"106", b"107", b"108", b"109", b"130", b"132",
                       b"133", b"203", b"500", b"700", b"702", b"710", b"711", b"712", b"815", b"816"]
    assert sets[2] == b"t103\x1e" + b"N" * 20 + b"\x1c"
    assert sets[3] == b"t104\x1e4711\x1c"
    assert sets[5] == b"t107\x1e\x1c"
    assert sets[6] == b"t108\x1eHauptstra\xe1e 1\x1c"
    assert sets[7] == b"t109\x1e3\x1c"
    assert sets[14] == b"t702\x1eDEU\x1c"


@pytest.mark.parametrize("fields, error, message", [
    (dict(account=1), KeyError, "name1"),
    (dict(account=1, name1="x", amount=None), TypeError, "'amount' must be of type float"),
    (dict(account=1, name1="x", date="2018-01-01"), TypeError, "unexpected keyword arguments: date"),
])
def test_refused_master_data_writes_nothing(kne, fields, error, message):
    with pytest.raises(error, match=message):
        kne.add(**fields)
    assert kne.as_dict() == {}


def test_master_data_goes_to_189_of_the_current_year(kne):
    kne.add(account=10000, name1="a")
    kne.add(accountingno=0, account=10001, name1="b")
    files = kne.as_dict()
    assert sorted(files) == ["ED00001", "EV01"]
    year = b"%02d" % (datetime.date.today().year % 100)
    assert files["ED00001"][22:28] == b"0189" + year
    sets = only_data_set(kne)
    assert sets.count(b"t101") == 2 and sets.index(b"t103\x1ea") < sets.index(b"t102\x1e10001")


# --- ED files and the control file ------------------------------------------

BOOKING_HEADER = (b"\x1d\x18" b"1" b"001" b"11" b"AB" b"1234567" b"12345" b"0001" b"18"
                  b"050318" b"050318" b"001" b"pw  " b"PyKestrum 4.4.1 " + b" " * 16
                  + b"y\xb5" b"1,4,4,----\x1cy")
MASTER_HEADER = (b"\x1d\x18" b"1" b"001" b"13" b"AB" b"1234567" b"12345" b"0189" b"%02d"
                 b"pw  " b"PyKestrum 4.4.1 " b"Kunden \x99l       " b"y\xb6" b"1,4,4,----\x1cy")


def test_booking_file_layout(kne):
    kne.add(**booking())
    ed = kne.as_dict()["ED00001"]
    assert len(BOOKING_HEADER) == 93
    assert blocks(ed) == [padded(BOOKING_HEADER), padded(b"+950a840d0503e120\xb3EUR\x1cy"), padded(b"x950yz")]


def test_master_data_file_layout():
    k = DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw")
    k.add(accountingno=189, inputinfo="Kunden\t \u00d6l", account=1, name1="a")
    ed = k.as_dict()["ED00001"]
    header = MASTER_HEADER % (datetime.date.today().year % 100)
    assert len(header) == 78
    assert blocks(ed) == [padded(header), padded(b"t101\x1e2\x1cyt102\x1e1\x1cyt103\x1ea\x1cy"), padded(b"z")]


def test_header_texts_are_prepared_and_cut():
    k = DatevKNE(1, "x", 1)
    k.add(inputinfo="Rechnung \u20ac 2018 M\u00e4rz extra", **booking(date="2009-01-02"))
    ed = k.as_dict()["ED00001"]
    assert ed[26:28] == b"09"
    assert ed[63:79] == b"Rechnung ? 2018 "
    assert ed[8:10] == b"  " and ed[43:47] == b"    "
    k.add(inputinfo="\u00c4" * 20, **booking(date="2018-03-05\u00c4"))
    assert k.as_dict()["ED00002"][63:79] == b"\x8e" * 16


def test_control_file_for_one_booking(kne):
    kne.add(**booking())
    ev = kne.as_dict()["EV01"]
    header = b"001   1234567Adviser   0000100001".ljust(128)
    version = (b"V00001" b"11" b"AB" b"1234567" b"12345" b"0001" b"18" b"0000" b"050318" b"050318"
               b"001" b"pw  " b"00003" b"001" b" " b"11,4,4,----").ljust(128)
    assert ev == header + version


def test_control_file_skips_empty_data_files_and_numbers_without_gaps(kne):
    kne.add(**booking(date="2017-05-01"))
    with pytest.raises(TypeError):
        kne.add(accountingno=189, **booking())       # no data file stays behind
    kne.add(account=10000, name1="x", inputinfo="stammdaten")
    files = kne.as_dict()
    assert sorted(files) == ["ED00001", "ED00002", "EV01"]
    ev = files["EV01"]
    assert len(ev) == 384 and ev[23:33] == b"0000200002"
    first, second = ev[128:256], ev[256:384]
    assert first[:8] == b"V0000111" and second[:8] == b"V0000213"
    assert second[28:44] == b" " * 16 and second[44:47] == b"001"
    for n, vs in [(1, first), (2, second)]:
        assert len(files["ED%05i" % n]) == 256 * int(vs[51:56])


def test_settings_in_header_and_control_file_agree():
    k = DatevKNE(42, "", 7, mediumid=5, kne=6)
    k.add(accountingno=69, **booking())
    files = k.as_dict()
    ed, vs = files["ED00001"], files["EV01"][128:]
    assert files["EV01"][:33] == b"005   0000042" + b" " * 9 + b" 0000100001"
    assert ed[3:28] == b"005" b"11" b"  " b"0000042" b"00007" b"0069" b"18"
    assert vs[8:28] == ed[8:28]
    assert ed[80:91] == b"\xb51,6,6,----" and vs[60:71] == b"11,6,6,----"


def test_as_dict_is_repeatable_and_records_continue_the_open_block(kne):
    assert kne.as_dict() == {}
    kne.add(**booking())
    first = kne.as_dict()
    assert kne.as_dict() == first
    kne.add(**booking(amount=1.0))
    second = kne.as_dict()["ED00001"]
    assert len(second) == len(first["ED00001"])
    assert blocks(second)[1].rstrip(NUL) == (b"+950a840d0503e120\xb3EUR\x1cy"
                                             b"+100a840d0503e120\xb3EUR\x1cy")
    assert blocks(second)[-1] == padded(b"x1050yz")
