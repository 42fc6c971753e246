"""What help(), inspect, pydoc and profilers show of the package: a
signature and a docstring for every public function, class, method (special
methods included) and property, module functions that belong to their
module, methods that are the interpreter's own kind of method, named after
their class as a built-in type's are, and no file in the package folder that
looks like a module but is none."""
import copy
import cProfile
import datetime
import importlib
import inspect
import io
import pickle
import pkgutil
import pstats
import pydoc
import re
import sys
import types

import pytest
import signature_support
from conftest import run_python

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
    signature_support.signature(obj)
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


# What the constructors and methods show. A method taken from its class shows
# self as a built-in type's method does (positional only); bound, it shows
# the parameters a caller passes.
@pytest.mark.parametrize("obj, text", [
    (sepa.CAMTDocument, "(xml, camt54=None)"),
    (sepa.Mandate, "(path)"),
    (sepa.SEPATransaction, "(*args, **kwargs)"),
    (ebics.EbicsKeyRing, "(keys, passphrase=None)"),
    (ebics.EbicsBank.activate_keys, "(self, /, fail_silently=False)"),
    (ebics.EbicsBank.export_keys, "(self, /)"),
    (ebics.EbicsUser.export_certificates, "(self, /)"),
    (sepa.Account("DE89370400440532013000", "Max").set_mandate, "(mref, signed, recurrent=False)"),
    (sepa.Amount("1.00").convert, "(currency)"),
    (ebics.EbicsTechnicalError, "(code, message=None)"),
    (ebics.EbicsFunctionalError.__init__, "(self, /, code, message=None)"),
    (ebics.EbicsVerificationError, "(*args)"),
    (swift.SWIFTParserError, "(*args)"),
    (sepa.Amount.update_exchange_rates, "()"),
    (iban.check_iban, "(iban, bic=None, country=None, sepa=False)"),
    (swift.parse_mt940, "(data)"),
    (sepa.Amount.__lt__, "(self, value, /)"),
    (sepa.Amount.__neg__, "(self, /)"),
    (sepa.SEPATransaction.__len__, "(self, /)"),
    (sepa.CAMTDocument.__iter__, "(self, /, **_txbase)"),
    (ebics.EbicsClient.__exit__, "(self, /, exc_type, exc_val, exc_tb)"),
])
def test_signatures(obj, text):
    assert str(signature_support.signature(obj)) == text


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


def own_classes():
    """Every class of the package behind a public class: the class itself and
    the bases and metaclass of the package's own it has."""
    seen = {}
    for module in MODULES:
        for name in module.__all__:
            obj = getattr(module, name)
            if inspect.isclass(obj):
                for cls in obj.__mro__ + (type(obj),):
                    if cls.__module__.startswith("kestrum."):
                        seen.setdefault(cls, None)
    return list(seen)


def own_functions():
    """(label, class, attribute, function) for every function the package puts
    on those classes: methods, constructors, special, static and class
    methods, and the getter and setter of each property."""
    for cls in own_classes():
        for name, raw in vars(cls).items():
            label = f"{cls.__module__}.{cls.__qualname__}.{name}"
            if isinstance(raw, property):
                for part in ("fget", "fset"):
                    if getattr(raw, part) is not None:
                        yield f"{label}.{part}", cls, name, getattr(raw, part)
            elif isinstance(raw, (staticmethod, classmethod)):
                yield label, cls, name, raw.__func__
            # A slot wrapper is Python's own: the binding library's refusal of
            # a class that has no constructor of its own.
            elif callable(raw) and not inspect.isclass(raw) and not isinstance(raw, types.WrapperDescriptorType):
                yield label, cls, name, raw


OWN_FUNCTIONS = list(own_functions())
# The binding library finds the conduit it asks of its classes' instances only
# as an instancemethod (over a method descriptor).
INSTANCE_METHOD = type(vars(sepa.Account)["_pybind11_conduit_v1_"])


def owner_of(function):
    """The class a function of the package belongs to: a method
    descriptor's class, a builtin's __self__; None for a function written in
    Python (Amount.__init__)."""
    if isinstance(function, types.FunctionType):
        return None
    return getattr(function, "__objclass__", None) or function.__self__


# A function the package puts on a class is the interpreter's own kind: a
# method (or class method) descriptor of the class, or a builtin whose
# __self__ is the class (a property's accessor, a static method). It is named
# after the class: its qualname leads back to the attribute that holds it
# (the name it was first given, for an alias such as Amount.__nonzero__),
# which is also how pickle finds it.
@pytest.mark.parametrize("label, cls, name, function", OWN_FUNCTIONS, ids=[label for label, *_ in OWN_FUNCTIONS])
def test_functions_are_named_after_their_class(label, cls, name, function):
    owner, _, own_name = function.__qualname__.rpartition(".")
    assert owner == cls.__qualname__
    if owner_of(function) is None:
        assert function.__module__ == cls.__module__
    else:
        assert owner_of(function) is cls
        assert isinstance(function, (types.MethodDescriptorType, types.ClassMethodDescriptorType,
                                     types.BuiltinFunctionType, INSTANCE_METHOD))
    holder = inspect.getattr_static(cls, own_name)
    if isinstance(holder, property):
        assert own_name == name and function in (holder.fget, holder.fset)
    else:
        assert holder is inspect.getattr_static(cls, name)


def test_the_functions_cover_every_kind():
    labels = {label for label, *_ in OWN_FUNCTIONS}
    assert {"kestrum.sepa.Account.set_mandate", "kestrum.sepa.Account.__init__", "kestrum.sepa.Account.iban.fget",
            "kestrum.sepa.Account.cid.fset", "kestrum.sepa.SEPATransaction.iban.fget",
            "kestrum.sepa.SEPADocument.__new__", "kestrum.sepa.Amount.update_exchange_rates",
            "kestrum.sepa.Amount.__add__", "kestrum.ebics.EbicsTechnicalError.__init__",
            "kestrum.ebics.KeyRingSingleton.__call__"} <= labels


@pytest.mark.parametrize("function, qualname", [
    (sepa.Account.set_mandate, "Account.set_mandate"),
    (sepa.Account.__init__, "Account.__init__"),
    (sepa.Account.iban.fget, "Account.iban"),
    (sepa.Account.cid.fget, "Account.cid"),
    (sepa.Account.cid.fset, "Account.cid"),
    (sepa.SEPATransaction.iban.fget, "SEPATransaction.iban"),
    (sepa.SEPATransaction.__len__, "SEPATransaction.__len__"),
    (sepa.SEPACreditTransfer.add_transaction, "SEPACreditTransfer.add_transaction"),
    (sepa.SEPACreditTransfer.__new__, "SEPADocument.__new__"),
    (sepa.SEPADirectDebit.__new__, "SEPADocument.__new__"),
    (sepa.Amount.convert, "Amount.convert"),
    (sepa.Amount.update_exchange_rates, "Amount.update_exchange_rates"),
    (sepa.Amount.value.fget, "Amount.value"),
    (sepa.Amount.__add__, "Amount.__add__"),
    (sepa.Amount.__round__, "Amount.__round__"),
    (sepa.Amount.__nonzero__, "Amount.__bool__"),
    (ebics.EbicsTechnicalError.__init__, "EbicsTechnicalError.__init__"),
    (ebics.EbicsFunctionalError.__init__, "EbicsFunctionalError.__init__"),
    (type(ebics.EbicsKeyRing).__call__, "KeyRingSingleton.__call__"),
    (ebics.EbicsClient.__exit__, "EbicsClient.__exit__"),
    (datev.DatevKNE.save, "DatevKNE.save"),
])
def test_qualnames(function, qualname):
    assert function.__qualname__ == qualname


# A method shows its class as a built-in type's method does, also bound.
def test_a_method_shows_its_class():
    account = sepa.Account("DE89370400440532013000", "Max")
    assert repr(sepa.Account.set_mandate) == "<method 'set_mandate' of 'kestrum.sepa.Account' objects>"
    assert re.fullmatch(r"<built-in method set_mandate of kestrum\.sepa\.Account object at 0x\w+>",
                        repr(account.set_mandate))
    assert account.set_mandate.__self__ is account
    assert account.set_mandate == account.set_mandate
    assert re.fullmatch(r"<built-in method update_exchange_rates of type object at 0x\w+>",
                        repr(sepa.Amount.update_exchange_rates))
    assert sepa.Amount.update_exchange_rates.__self__ is sepa.Amount


# Pickled and copied as a built-in type's methods are: by their class and
# name.
@pytest.mark.parametrize("function", [sepa.Account.set_mandate, sepa.Amount.convert, sepa.Amount.__add__,
                                      ebics.EbicsTechnicalError.__init__, datev.DatevKNE.save])
def test_methods_pickle_by_name(function):
    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.deepcopy(function) is function


ACCESSORS = [(label, function) for label, _, _, function in OWN_FUNCTIONS if label.endswith((".fget", ".fset"))]
DUMPS = {"C pickler": pickle.dumps, "Python pickler": pickle._dumps}


def found_by_name(cls):
    return getattr(sys.modules[cls.__module__], cls.__qualname__, None) is cls


# A property's getter and setter pickle as themselves, whatever the protocol
# and pickler (Python's own reduction of a builtin of a class would load the
# property), and copy as themselves. Those of a class that is no name of its
# module (the payment documents' base) are refused when dumped, as the
# class's methods are, instead of loading as another object.
@pytest.mark.parametrize("label, function", ACCESSORS, ids=[label for label, _ in ACCESSORS])
def test_accessors_pickle_as_themselves(label, function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    for dumps in DUMPS.values():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            if found_by_name(function.__self__):
                assert pickle.loads(dumps(function, protocol)) is function
            else:
                with pytest.raises(pickle.PicklingError):
                    dumps(function, protocol)


def test_the_accessors_cover_every_kind():
    labels = {label for label, _ in ACCESSORS}
    assert len(labels) == len(ACCESSORS) > 100
    assert {"kestrum.sepa.SEPATransaction.iban.fget", "kestrum.sepa.Account.cid.fset",
            "kestrum.sepa.Amount.value.fget", "kestrum.sepa.SEPADocument.scl_check.fset",
            "kestrum.ebics.EbicsClient.timeout.fset", "kestrum.datev.DatevKNE.kne.fget"} <= labels


# Every other builtin pickles exactly as without the package: the same bytes
# as from a pickler that ignores the reductions registered in copyreg.
@pytest.mark.parametrize("function", [len, [].append, sepa.Amount.update_exchange_rates, iban.check_iban,
                                      vars(sepa.SEPACreditTransfer.__base__)["__new__"].__func__])
def test_other_builtins_pickle_as_before(function):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        stream = io.BytesIO()
        pickler = pickle.Pickler(stream, protocol)
        pickler.dispatch_table = {}
        try:
            pickler.dump(function)
        except pickle.PicklingError:
            with pytest.raises(pickle.PicklingError):
                pickle.dumps(function, protocol)
        else:
            assert pickle.dumps(function, protocol) == stream.getvalue()


# A reduction of builtins the program registered before the first import
# still serves every builtin but the package's accessors.
def test_a_reduction_registered_before_stays_in_use():
    proc = run_python(
        "import copyreg, pickle, types\n"
        "copyreg.pickle(types.BuiltinFunctionType, lambda f: (str, ('the program\\'s',)))\n"
        "from kestrum import sepa\n"
        "print(pickle.loads(pickle.dumps(len)))\n"
        "print(pickle.loads(pickle.dumps(sepa.Account.iban.fget)) is sepa.Account.iban.fget)\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["the program's", "True"]


HELP_SUBJECTS = MODULES + [getattr(module, name) for module in MODULES for name in module.__all__
                           if inspect.isclass(getattr(module, name))]

# A routine's heading in help(): its name (or "alias = name") and signature,
# and for a builtin bound to an object the note " from <that object's class>".
ROUTINE_HEADING = re.compile(r"^[ |]*((?:\w+ = )?\w+\(.*\))( from .+)?$", re.M)


# help() shows the package's methods as those of a built-in type: no note of
# a capsule or of the binding library's record they would be bound to. The
# notes left are those of a class method and an inherited constructor bound
# to their class, whose class is `type` (or, for the constructor the bound
# classes inherit from the binding library's base, that library's
# metaclass).
@pytest.mark.parametrize("obj", HELP_SUBJECTS, ids=[obj.__name__ for obj in HELP_SUBJECTS])
def test_help_shows_methods_as_of_a_built_in_type(obj):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert "PyCapsule" not in text and "function_record" not in text
    notes = {m.group(2) for m in ROUTINE_HEADING.finditer(text) if m.group(2)}
    assert notes <= {" from builtins.type", " from pybind11_builtins.pybind11_type"}


def test_help_shows_a_method_with_its_signature_and_docstring():
    text = pydoc.render_doc(sepa.Amount, renderer=pydoc.plaintext)
    assert " |  convert(self, /, currency)\n |      Converts the amount to another currency" in text
    assert " |  __add__(self, value, /)\n |      Return self+value.\n" in text
    assert " |  __nonzero__ = __bool__(self, /)\n" in text


# Each function is filed in help() where a class has it.
@pytest.mark.parametrize("cls, name, kind", [
    (sepa.Amount, "convert", "method"),
    (sepa.Amount, "__add__", "method"),
    (sepa.Amount, "update_exchange_rates", "class method"),
    (sepa.Amount, "value", "property"),
    (sepa.Account, "set_mandate", "method"),
    (sepa.Account, "__init__", "method"),
    (sepa.Account, "iban", "property"),
    (sepa.SEPACreditTransfer, "__new__", "static method"),
    (ebics.EbicsTechnicalError, "__init__", "method"),
    (type(ebics.EbicsKeyRing), "__call__", "method"),
])
def test_help_files_each_function_where_a_python_class_has_it(cls, name, kind):
    kinds = {attribute.name: attribute.kind for attribute in inspect.classify_class_attrs(cls)}
    assert kinds[name] == kind


MODULE_FUNCTIONS = [(module, name) for module in MODULES for name in module.__all__
                    if inspect.isbuiltin(getattr(module, name))] + [(kestrum, "_note_collecting_thread")]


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


def _payment_and_postings():
    transfer = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
    payee = sepa.Account("DE89370400440532013000", "Max Mustermann")
    for n in range(3):
        transfer.add_transaction(payee, sepa.Amount("1.50"), "Invoice %d" % n)
    transfer.render()
    kne = datev.DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw12")
    for _ in range(2):
        kne.add(amount=9.5, debitaccount=1200, creditaccount=8400, date="2018-03-05")


# A profiler counts the library's methods as it counts a built-in type's,
# with their own time, instead of adding it to their caller's.
def test_cprofile_lists_the_librarys_methods():
    profile = cProfile.Profile()
    profile.runcall(_payment_and_postings)
    calls = {name: entry[1] for (_, _, name), entry in pstats.Stats(profile).stats.items()}
    assert calls["<method 'add_transaction' of 'kestrum.sepa.SEPACreditTransfer' objects>"] == 3
    assert calls["<method 'render' of 'kestrum.sepa.SEPACreditTransfer' objects>"] == 1
    assert calls["<method 'add' of 'kestrum.datev.DatevKNE' objects>"] == 2


TRANSFER = sepa.SEPACreditTransfer(sepa.Account("DE02120300000000202051", "Muster GmbH"))
KNE = datev.DatevKNE(1234567, "Adviser", 12345, dfv="AB", password="pw12")


# sys.setprofile sees the call and its end, or the error it raised.
@pytest.mark.parametrize("call, qualname, ending", [
    (lambda: TRANSFER.add_transaction(sepa.Account("DE89370400440532013000", "Max"), 1.5, "Invoice"),
     "SEPACreditTransfer.add_transaction", "c_return"),
    (lambda: TRANSFER.add_transaction(), "SEPACreditTransfer.add_transaction", "c_exception"),
    (lambda: KNE.add(amount=9.5, debitaccount=1200, creditaccount=8400, date=datetime.date(2018, 3, 5)),
     "DatevKNE.add", "c_return"),
    (lambda: KNE.add(amount=9.5), "DatevKNE.add", "c_exception"),
    (lambda: sepa.Amount.update_exchange_rates.__self__.convert(sepa.Amount("1.00"), "EUR"), "Amount.convert",
     "c_return"),
])
def test_a_profile_function_sees_each_method_call(call, qualname, ending):
    seen = []

    def profile(frame, event, arg):
        if event.startswith("c_") and getattr(arg, "__qualname__", None) == qualname:
            seen.append(event)

    sys.setprofile(profile)
    try:
        call()
    except (TypeError, KeyError, ValueError):
        pass
    finally:
        sys.setprofile(None)
    assert seen == ["c_call", ending]
