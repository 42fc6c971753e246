"""What help(), inspect and pydoc show of the package: a signature and a
docstring for every public function, class, method (special methods
included) and property, module
functions that belong to their module, and no file in the package folder
that looks like a module but is none."""
import importlib
import inspect
import pickle
import pkgutil
import pydoc

import pytest

import kestrum
from kestrum import datev, ebics, iban, sepa, swift

MODULES = [iban, sepa, swift, ebics, datev]


def public_names():
    """(label, object) for every name in the modules' __all__ and, of each
    class, its constructor, its special methods and the public methods and
    properties it defines or inherits from a class of the package."""
    for module in MODULES:
        for name in module.__all__:
            obj = getattr(module, name)
            yield f"{module.__name__}.{name}", obj
            if not inspect.isclass(obj):
                continue
            seen = set()
            for base in obj.__mro__:
                if not base.__module__.startswith("kestrum."):
                    continue
                for attr, raw in vars(base).items():
                    special = attr.startswith("__") and attr.endswith("__")
                    if attr in seen or attr.startswith("_") and not special:
                        continue
                    seen.add(attr)
                    value = getattr(obj, attr)
                    if isinstance(raw, property) or callable(value) and not isinstance(raw, type):
                        yield f"{module.__name__}.{name}.{attr}", raw if isinstance(raw, property) else value


PUBLIC = list(public_names())


@pytest.mark.parametrize("label, obj", PUBLIC, ids=[label for label, _ in PUBLIC])
def test_every_public_name_has_a_signature_and_a_docstring(label, obj):
    assert (obj.__doc__ or "").strip(), f"{label} has no docstring"
    if isinstance(obj, property):
        return
    inspect.signature(obj)
    # The text signature is read off the docstring, never shown in it.
    assert "\n--\n" not in obj.__doc__


def test_the_walk_covers_the_whole_surface():
    labels = {label for label, _ in PUBLIC}
    assert len(labels) == len(PUBLIC) > 200
    assert {"kestrum.sepa.Amount.update_exchange_rates", "kestrum.ebics.EbicsClient.timeout",
            "kestrum.sepa.SEPACreditTransfer.send", "kestrum.sepa.SEPADirectDebit.pain_scheme",
            "kestrum.ebics.EbicsBank.activate_keys", "kestrum.iban.check_iban",
            "kestrum.sepa.Amount.__add__", "kestrum.ebics.EbicsClient.__enter__",
            "kestrum.sepa.SEPATransaction.__iter__"} <= labels


# What the constructors and methods that once had none show now.
@pytest.mark.parametrize("obj, text", [
    (sepa.CAMTDocument, "(xml, camt54=None)"),
    (sepa.Mandate, "(path)"),
    (sepa.SEPATransaction, "(*args, **kwargs)"),
    (ebics.EbicsKeyRing, "(keys, passphrase=None)"),
    (ebics.EbicsBank.activate_keys, "(self, fail_silently=False)"),
    (ebics.EbicsBank.export_keys, "(self)"),
    (ebics.EbicsUser.export_certificates, "(self)"),
    (ebics.EbicsTechnicalError, "(code, message=None)"),
    (ebics.EbicsFunctionalError.__init__, "(self, code, message=None)"),
    (ebics.EbicsVerificationError, "(*args)"),
    (swift.SWIFTParserError, "(*args)"),
    (sepa.Amount.update_exchange_rates, "()"),
    (iban.check_iban, "(iban, bic=None, country=None, sepa=False)"),
    (swift.parse_mt940, "(data)"),
    (sepa.Amount.__lt__, "(self, value, /)"),
    (sepa.Amount.__neg__, "(self, /)"),
    (sepa.SEPATransaction.__len__, "(self, /)"),
    (sepa.CAMTDocument.__iter__, "(self, **_txbase)"),
    (ebics.EbicsClient.__exit__, "(self, exc_type, exc_val, exc_tb)"),
])
def test_signatures(obj, text):
    assert str(inspect.signature(obj)) == text


# The documentation texts stay exactly what they were; the text signature
# does not leak into them.
@pytest.mark.parametrize("obj, doc", [
    (ebics.EbicsVerificationError, "The EBICS response could not be verified."),
    (swift.SWIFTParserError, "SWIFT parser returned an error."),
    (sepa.Mandate, "SEPA mandate class."),
    (ebics.EbicsBank, "EBICS bank representation"),
])
def test_class_docstrings_keep_their_text(obj, doc):
    assert obj.__doc__ == doc


def test_key_ring_docstring_is_its_own_text():
    assert ebics.EbicsKeyRing.__doc__.lstrip().startswith("EBICS key ring representation")
    assert ebics.EbicsKeyRing.__text_signature__ == "(keys, passphrase=None)"


MODULE_FUNCTIONS = [(module, name) for module in MODULES for name in module.__all__
                    if inspect.isbuiltin(getattr(module, name))]


# A module function is a builtin of its module, as Python's own are: help()
# names no foreign instance, and pickle finds it by name.
@pytest.mark.parametrize("module, name", MODULE_FUNCTIONS, ids=[name for _, name in MODULE_FUNCTIONS])
def test_module_functions_belong_to_their_module(module, name):
    function = getattr(module, name)
    assert function.__self__ is module
    assert (function.__module__, function.__qualname__) == (module.__name__, name)
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    assert f"built-in function {name} in module {module.__name__}" in text
    assert "method of" not in text
    assert pickle.loads(pickle.dumps(function)) is function


def test_module_functions_cover_the_plain_and_the_generic_binding():
    names = {name for _, name in MODULE_FUNCTIONS}
    assert {"check_iban", "parse_iban", "parse_mt940"} <= names
    assert inspect.isbuiltin(ebics.EbicsClientCompat)


# The package folder holds the modules and nothing that a module finder
# takes for one: every name pkgutil (and so pydoc's module list and
# keyword search) finds there imports.
def test_every_module_the_finders_list_imports():
    found = {info.name for info in pkgutil.walk_packages(kestrum.__path__, "kestrum.")}
    assert found == {"kestrum._xml", "kestrum.datev", "kestrum.ebics", "kestrum.iban", "kestrum.sepa",
                     "kestrum.swift"}
    for name in found:
        module = importlib.import_module(name)
        assert module.__doc__
