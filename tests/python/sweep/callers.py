"""The caller's own objects whose methods are Python code: what the library
accepts (a str, a dict, a list, a date, ...) as subclasses and look-alikes
that answer every method a library might call on them from Python."""
import datetime
import decimal
import logging
import threading

# Set on a thread while it runs a row's call, not while it makes the row's
# objects: those calls of the library meet no raising handler.
calling = threading.local()


class Finalizing:
    """Its instances run Python code as they go: wherever the library lets
    go of one (a copy it asked for, a result of the caller's method)."""

    __slots__ = ()

    def __del__(self):
        pass


class OwnStr(Finalizing, str):
    def upper(self):
        return str.upper(self)

    def lower(self):
        return str.lower(self)

    def strip(self, *args):
        return str.strip(self, *args)

    def encode(self, *args, **kwargs):
        return str.encode(self, *args, **kwargs)

    def startswith(self, *args):
        return str.startswith(self, *args)

    def __str__(self):
        return str.__str__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)

    def __hash__(self):
        return str.__hash__(self)


class OwnBytes(Finalizing, bytes):
    def decode(self, *args, **kwargs):
        return bytes.decode(self, *args, **kwargs)

    def upper(self):
        return bytes.upper(self)

    def __bytes__(self):
        return bytes(self)


class OwnDict(Finalizing, dict):
    def copy(self):
        return OwnDict(self)

    def keys(self):
        return dict.keys(self)

    def items(self):
        return dict.items(self)

    def values(self):
        return dict.values(self)

    def get(self, *args):
        return dict.get(self, *args)

    def __getitem__(self, key):
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        dict.__setitem__(self, key, value)

    def __delitem__(self, key):
        dict.__delitem__(self, key)

    def __contains__(self, key):
        return dict.__contains__(self, key)

    def __iter__(self):
        return dict.__iter__(self)

    def __len__(self):
        return dict.__len__(self)

    def pop(self, *args):
        return dict.pop(self, *args)


class OwnList(Finalizing, list):
    def __iter__(self):
        return list.__iter__(self)

    def __len__(self):
        return list.__len__(self)

    def __getitem__(self, index):
        return list.__getitem__(self, index)


class OwnTuple(Finalizing, tuple):
    def __iter__(self):
        return tuple.__iter__(self)

    def __len__(self):
        return tuple.__len__(self)

    def __getitem__(self, index):
        return tuple.__getitem__(self, index)


class OwnDate(Finalizing, datetime.date):
    def strftime(self, fmt):
        return datetime.date.strftime(self, fmt)

    def isoformat(self):
        return datetime.date.isoformat(self)

    def timetuple(self):
        return datetime.date.timetuple(self)

    def __str__(self):
        return datetime.date.__str__(self)

    def __format__(self, spec):
        return datetime.date.__format__(self, spec)


class OwnZone(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return datetime.timedelta(0)

    def tzname(self, dt):
        return "CET"


class OwnDateTime(Finalizing, datetime.datetime):
    def strftime(self, fmt):
        return datetime.datetime.strftime(self, fmt)

    def isoformat(self, *args):
        return datetime.datetime.isoformat(self, *args)

    def utcoffset(self):
        return datetime.datetime.utcoffset(self)

    def date(self):
        return OwnDate(self.year, self.month, self.day)


def own_datetime(*args):
    return OwnDateTime(*args, tzinfo=OwnZone())


class OwnDecimal(Finalizing, decimal.Decimal):
    def __str__(self):
        return decimal.Decimal.__str__(self)

    def __float__(self):
        return decimal.Decimal.__float__(self)


class OwnInt(Finalizing, int):
    def __index__(self):
        return int(self)

    def __int__(self):
        return int.__int__(self)

    def __str__(self):
        return int.__repr__(self)


class OwnFloat(Finalizing, float):
    def __float__(self):
        return float.__float__(self)

    def __str__(self):
        return float.__repr__(self)

    def __repr__(self):
        return float.__repr__(self)


class Flag:
    """A switch whose truth is Python code."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Address(Finalizing):
    """Not a str: a location the library reads as str() gives it."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class Odd:
    """No type the library takes: its refusal shows the value's repr."""

    def __repr__(self):
        return "Odd()"


class Finalized:
    """An object whose release runs Python code."""

    def __del__(self):
        pass


class RaisingHandler(logging.Handler):
    """A log handler that fails with an error whose traceback holds an
    object with a finalizer: releasing the error runs Python code."""

    def emit(self, record):
        if not getattr(calling, "on", False):
            return
        held = Finalized()  # noqa: F841 - kept alive by the traceback
        raise RuntimeError("handler failed")


class Sink(logging.Handler):
    """A log handler that formats every record and keeps nothing."""

    def emit(self, record):
        self.format(record)
