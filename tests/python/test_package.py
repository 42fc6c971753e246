"""The package root, its start-up records and the set-up of the modules."""
import inspect
import json
import ssl
import sys

import pytest

from conftest import run_python

MODULE_DOCS = {
    "kestrum.iban": "\nIBAN module of the Python Kestrum package.\n\nThis module defines functions to check and create IBANs.\n",
    "kestrum.sepa": "\nSEPA module of the Python Kestrum package.\n\nThis module defines functions and classes to work with SEPA.\n",
    "kestrum.swift": "\nSWIFT module of the Python Kestrum package.\n\nThis module defines functions to parse SWIFT messages.\n",
    "kestrum.ebics": "\nEBICS client module of the Python Kestrum package.\n\nThis module defines functions and classes to work with EBICS.\n",
    "kestrum.datev": "\nDATEV module of the Python Kestrum package.\n\nThis module defines functions and classes to create DATEV data exchange\nfiles (Postversanddateien).\n",
}

# Logging configured before the first import to show every record of the
# package; records are printed as JSON lines (logger, level, msg, args).
RECORDER = """
import json, logging, sys
class Recorder(logging.Handler):
    def emit(self, record):
        print(json.dumps([record.name, record.levelname, record.msg, list(record.args)]))
logging.getLogger().addHandler(Recorder())
logging.getLogger().setLevel(logging.DEBUG)
"""


def records(code):
    proc = run_python(RECORDER + code)
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("[")]


def test_package_root():
    import kestrum

    assert kestrum.__version__ == "4.4.1"
    assert kestrum.__version_info__ == (4, 4, 1)
    assert kestrum.__all__ == []
    assert kestrum.__doc__ == "\nThe Python Kestrum package\n"


def test_start_up_records_once_per_process():
    got = records(
        "import importlib, kestrum, kestrum.sepa\n"
        "importlib.import_module('kestrum'); importlib.import_module('kestrum.sepa')\n"
        "import kestrum.sepa\n"
    )
    kestrum_records = [r for r in got if r[0].startswith("kestrum")]
    assert kestrum_records[:2] == [
        ["kestrum", "INFO", "kestrum version %s", ["4.4.1"]],
        ["kestrum", "DEBUG", "load package %s", ["kestrum"]],
    ]
    assert kestrum_records.count(["kestrum.sepa", "DEBUG", "load module %s", ["kestrum.sepa"]]) == 1
    assert sum(r[2] == "kestrum version %s" for r in kestrum_records) == 1


@pytest.mark.parametrize("name", sorted(MODULE_DOCS))
def test_each_module_imports_alone(name):
    got = records(f"import {name} as m\nassert m.__doc__ == {MODULE_DOCS[name]!r}, m.__doc__\nassert isinstance(m.__all__, list)\n")
    assert [name, "DEBUG", "load module %s", [name]] in got


def test_failed_set_up_is_undone_and_runs_again(testing_dir):
    # A test-only extension module whose set-up fails the first time.
    got = records(
        "import sys, kestrum\n"
        f"sys.path.insert(0, {str(testing_dir)!r})\n"
        "try:\n    import _kestrum_flaky\nexcept ImportError as e:\n    print(json.dumps(['error', str(e)]))\n"
        "assert '_kestrum_flaky' not in sys.modules\n"
        "import _kestrum_flaky\n"
        "print(json.dumps(['attempts', _kestrum_flaky.attempts]))\n"
        "import _kestrum_flaky\n"
    )
    assert ["error", "No module named 'certifi'"] in got
    assert ["attempts", 2] in got
    assert got.count(["kestrum._flaky", "DEBUG", "load module %s", ["kestrum._flaky"]]) == 2


def test_hosts_own_hostname_check_is_left_alone():
    import kestrum  # noqa: F401

    # ssl's own is a function written in Python, up to 3.11; from 3.12 on ssl
    # has none, and the package's is there.
    assert inspect.isfunction(ssl.match_hostname) is (sys.version_info < (3, 12))
    assert ssl.match_hostname.__module__ == "ssl"
    assert ssl.CertificateError is ssl.SSLCertVerificationError


HOSTNAME_CHECK = """
import json, ssl
host_error = getattr(ssl, 'CertificateError', None)
if hasattr(ssl, 'match_hostname'):  # gone from 3.12 on
    del ssl.match_hostname
if {drop_error}:
    del ssl.CertificateError
import kestrum
out = {{'kept': ssl.CertificateError is host_error, 'bases': [c.__name__ for c in ssl.CertificateError.__mro__],
       'star': ssl._dnsname_match('*.b.c', 'A.B.C'), 'two': ssl._dnsname_match(dn='*a*.b.c', hostname='xay.b.c', max_wildcards=2)}}
def fails(*args):
    try:
        ssl.match_hostname(*args)
    except ssl.CertificateError as e:
        return [type(e).__name__, e.args[0]]
    except ValueError as e:
        return ['ValueError', e.args[0]]
out['cn'] = fails({{'subjectAltName': (('DNS', 'x.b.c'),), 'subject': ((('commonName', 'a.b.c'),),)}}, 'a.b.c')
out['ok'] = fails({{'subjectAltName': (('IP Address', '10.0.0.1'),), 'subject': ((('commonName', 'a.b.c'),),)}}, 'a.b.c')
out['empty'] = fails({{}}, 'a')
out['wild'] = fails({{'subjectAltName': (('DNS', '**.b.c'),)}}, 'a.b.c')
print(json.dumps(out))
"""


@pytest.mark.parametrize("drop_error", [False, True])
def test_hostname_check_installed_where_ssl_lacks_one(drop_error):
    proc = run_python(HOSTNAME_CHECK.format(drop_error=drop_error))
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    # An existing ssl.CertificateError is never replaced; a missing one is a ValueError kind.
    assert out["kept"] is (not drop_error)
    assert "ValueError" in out["bases"]
    assert out["star"] is True and out["two"] is True
    error = out["bases"][0]
    assert out["cn"] == [error, "hostname 'a.b.c' doesn't match 'x.b.c'"]
    assert out["ok"] is None
    assert out["empty"] == ["ValueError", "empty or no certificate"]
    assert out["wild"] == [error, "too many wildcards in certificate DNS name: '**.b.c'"]


def test_loading_the_library_sets_libxml2_up():
    # libxml2 sets up its globals on first use, racing when several threads
    # make their first documents at once; the library does it as it loads,
    # before any document. kestrum.swift itself makes none. Until libxml2 is
    # set up, xmlPopInputCallbacks() answers -1 (after, it drops one input
    # handler: harmless in an interpreter of its own).
    proc = run_python("import ctypes, kestrum.swift\n"
                      "print(ctypes.CDLL('libxml2.so.2').xmlPopInputCallbacks())\n")
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout.split()[-1]) >= 0


# A subinterpreter (as an embedding server may run each application in) gets
# an ImportError at once, whether the main interpreter has the package or
# not; the main interpreter's package goes on working.
SUBINTERPRETER_SCRIPT = """
import sys
try:
    import _interpreters as interpreters
except ImportError:  # up to 3.12
    import _xxsubinterpreters as interpreters
sys.modules["kontocheck"] = None
if %(main_first)s:
    import kestrum.iban
interpreter = interpreters.create(*%(config)r)
try:
    failed = interpreters.run_string(interpreter, "import %(name)s")
except getattr(interpreters, "RunFailedError", ()) as e:  # raised up to 3.12
    print(e)
else:  # returned from 3.13 on
    print("<class '%%s'>: %%s" %% (failed.type.__name__, failed.msg))
import kestrum.iban
assert kestrum.iban.check_iban("DE89370400440532013000")
"""


# From 3.13 on a subinterpreter is made isolated, where Python itself refuses
# modules that declare no support for it, or legacy, where Python sets the
# module's definition up in the main interpreter and only its exec step
# runs in the subinterpreter.
CONFIGS = [("isolated",), ("legacy",)] if sys.version_info >= (3, 13) else [()]


@pytest.mark.parametrize("name", ["kestrum", "kestrum.iban", "kestrum.sepa", "kestrum.ebics"])
@pytest.mark.parametrize("main_first", [False, True])
@pytest.mark.parametrize("config", CONFIGS)
def test_a_subinterpreter_is_refused_at_once(name, main_first, config):
    proc = run_python(SUBINTERPRETER_SCRIPT % {"name": name, "main_first": main_first, "config": config})
    assert proc.returncode == 0, proc.stderr
    refused = ("module kestrum does not support loading in subinterpreters" if config == ("isolated",)
               else "kestrum runs in the main interpreter only, not in a subinterpreter")
    assert proc.stdout.strip() == "<class 'ImportError'>: " + refused
