"""The rules of the Python boundary (src/modules) that a review would
otherwise have to find call site by call site.

The caller's objects (arguments, the instance a method runs on, what the
caller's code returns, the class attributes callers may set) are held as
CallerObject, whose operations park where a thread the interpreter ends
may be stopped (modules/common/caller_object.hpp); the compiler refuses any
other operation on them. What the compiler cannot see is checked here, in
the source:

- outside the helpers that park around them, no call of Python's C API
  but those on C_API_ALLOWED, which run no Python code (what may: a
  protocol of its argument's class, a call, an import, a release);
- no operation of the binding library that runs such a protocol or Python
  code (py::len, py::repr, .contains(), an import, a call of an attribute,
  a conversion into a C++ value), however its namespace is spelled (an
  alias declared in the file or in a header of src/modules it includes);
- what pass_on() returns (the caller's object as a plain reference, on
  which the compiler takes every operation) is only handed on: to a parked
  call, into a tuple or list, as an item or attribute of the library's own
  object, as a result;
- an item taken out of the library's own list, tuple or dict (where the
  caller's objects may have been put) is only handed on as well, or held
  as CallerObject;
- the class attributes callers may set are read only as CallerObject;
- every function, method, constructor and property enters through the
  library's own entry (modules/common/entry.hpp), never through the
  binding library's generic dispatch, which hashes keyword names and
  builds error messages with repr() outside any park point;
- the handle inside a CallerObject (caller_access.hpp) is for the helpers
  of modules/common alone.

A use that is none of these (an operation on the library's own objects at
set-up) stands in EXCEPTIONS with its count and the reason."""
import functools
import re

import pytest

from paths import REPO

MODULES = REPO / "src" / "modules"

# The helpers themselves: they park around each of these, or read, after
# checking the class, what runs no Python code (convert.cpp).
HELPERS = {
    "common/caller_object.hpp",
    "common/caller_object.cpp",
    "common/caller_access.hpp",
    "common/convert.cpp",
    "common/threads.hpp",
    "common/threads.cpp",
    "common/private_api.hpp",
    "common/private_api.cpp",
}


class Refused:
    """The matches of `pattern` that `allowed(code, match)` does not let
    pass."""

    def __init__(self, pattern, allowed):
        self.pattern, self.allowed = pattern, allowed

    def finditer(self, code):
        return (match for match in self.pattern.finditer(code) if not self.allowed(code, match))


# Python's C API: every name of it (functions and macros, Py..._..., _Py...)
# and every slot called directly (Py_TYPE(x)->tp_repr(x)). Not seen: a slot
# read into a variable and called from there.
C_API = re.compile(r"\b_?Py[A-Za-z0-9]*_\w+|\b(?:tp|nb|sq|mp|am|bf)_\w+(?=\s*\)?\s*\()")

# What src/modules may call outside the helpers: it runs no Python code (no
# protocol of its argument's class, no call, import or release; codecs are
# the built-in ones). An allocation may start a collection, whose finalizers
# may be Python code: that is held apart, at the collector, not here.
C_API_ALLOWED = set("""
    Py_INCREF Py_XINCREF Py_NewRef Py_XNewRef Py_TYPE Py_IS_TYPE PyObject_TypeCheck PyType_Check PyType_IsSubtype
    PyLong_Check PyUnicode_Check PyUnicode_CheckExact PyBytes_Check PyByteArray_Check PyCFunction_Check
    PyGILState_Check Py_IsInitialized PyVectorcall_NARGS
    PyTuple_New PyTuple_SET_ITEM PyTuple_GET_SIZE PyTuple_GET_ITEM PyList_New PyList_SET_ITEM PyList_Append
    PyList_AsTuple PyDict_New Py_BuildValue PyLong_FromString
    PyBytes_FromStringAndSize PyBytes_AS_STRING PyBytes_GET_SIZE PyByteArray_AS_STRING PyByteArray_GET_SIZE
    PyUnicode_New PyUnicode_1BYTE_DATA PyUnicode_FromKindAndData PyUnicode_InternFromString PyUnicode_FromObject
    PyUnicode_GetLength PyUnicode_ReadChar PyUnicode_Substring PyUnicode_AsUTF8 PyUnicode_AsUTF8AndSize
    PyUnicode_AsLatin1String PyUnicode_DecodeUTF8 PyUnicode_DecodeLatin1
    PyCFunction_NewEx PyCMethod_New PyMethod_New PyInstanceMethod_New PyStaticMethod_New PyDescr_NewMethod
    PyDescr_NewClassMethod PyDescr_NewGetSet PyDescr_NewMember PyCallIter_New
    PyErr_Occurred PyErr_Fetch PyErr_GetRaisedException PyErr_GivenExceptionMatches PyErr_NoMemory
    PyException_GetTraceback
    PyGC_Enable PyGC_Disable PyGC_IsEnabled PyInterpreterState_Get PyInterpreterState_Main PyThreadState_Get Py_AtExit
""".split())

# Types, constants and objects: no calls where no "(" follows. Any other
# name without one is a function taken to be called later, or a macro.
C_API_NOT_A_CALL = re.compile(r"PyExc_\w+|Py\w*_Type|Py_(?:None|True|False|NotImplemented|Ellipsis|LT|LE|EQ|NE|GT|GE)"
                              r"|Py_TPFLAGS_\w+|PyBUF_\w+|PyUnicode_[124]BYTE_KIND|Py_(?:ssize|hash)_t|Py_UCS[124]"
                              r"|Py_buffer|PyGILState_STATE")

# An error of a class of Python's own, named, whose __init__ is no Python
# code; but not a text that quotes an object's repr() or str().
BUILTIN_ERROR = re.compile(r"PyErr_(?:SetString|SetNone|SetObject|Format)\s*\(\s*PyExc_\w+\s*[,)](?![^;]*\"%R\")")


def _c_api_allowed(code, match):
    name = match.group(0)
    return (name in C_API_ALLOWED or BUILTIN_ERROR.match(code, match.start()) is not None
            or (C_API_NOT_A_CALL.fullmatch(name) is not None and not re.compile(r"\s*\(").match(code, match.end())))


# The binding library's functions are py::f (_canonical spells its
# namespace so) or a plain f, which the argument's namespace finds.
PLAIN = r"(?<![\w:.>])"
MEMBER = r"(?:\.|->)\s*"

# The binding library's operations that run a protocol of their argument,
# or Python code (imports, source text, a method a class written in Python
# overrides); a using-declaration or -directive of the library, which would
# hide its names; its objects' methods (`in`, `==`, a release).
BINDING_FUNCTIONS = "len|len_hint|repr|hash|iter|isinstance|hasattr|getattr|setattr|delattr|exec|eval|eval_file|print"
RAW_BINDING = re.compile(rf"\bpy::(?:{BINDING_FUNCTIONS}|iterable|sequence|ellipsis|module_?::import)\b|"
                         rf"{PLAIN}(?:{BINDING_FUNCTIONS})\s*(?:<|\((?!\s*\)))|"
                         r"\bpy::get_over(?:ride|load)\b|\bPYBIND11_OVER(?:RIDE|LOAD)\w*|"
                         r"\busing\s+(?:namespace\s+py\s*;|py::)|"
                         rf"(?P<method>{MEMBER}(?:contains|equal|not_equal|dec_ref)\s*\()")

# Those methods' names are also standard containers' and plain C++
# classes'. Such a call passes where its receiver is a name whose every
# declaration in the file (whatever its scope) gives a type that names no
# binding-library type (py::), no auto, no template parameter and no alias
# of the file's that may stand for one. Refused, as not told: an
# expression, a name declared only in another file (a member declared in
# the header), a container of binding-library objects (its order compares
# them).
NOT_A_TYPE = {"return", "else", "case", "throw", "new", "delete", "co_return", "co_yield", "goto", "sizeof", "const"}
DECLARATION = r"([\w:]+(?:\s*<[^;{}()]*>)?)\s*(?:const\s*)?[&*]*\s*\b%s\s*[;=,(){\[:]"


def _plain_receiver(code, match):
    receiver = re.search(r"\b(\w+)\s*$", code[:match.start()])
    if match.group("method") is None or receiver is None:
        return False
    stand_ins = set(re.findall(r"\b(?:class|typename)\s+(\w+)\s*[,>=]", code))
    stand_ins |= set(re.findall(r"\busing\s+(\w+)\s*=[^;]*\bpy::", code))
    types = [t for t in re.findall(DECLARATION % receiver.group(1), code) if t not in NOT_A_TYPE]
    return bool(types) and not any(
        re.search(r"\bpy::|\bauto\b|\bdecltype\b", t) or stand_ins & set(re.findall(r"\w+", t)) for t in types)


# A call of an attribute (the attribute's Python code), as in
# m.attr("f")(...).
ATTRIBUTE_CALL = re.compile(rf"{MEMBER}attr\s*\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\)\s*\(")

# A conversion into a C++ value (__index__, __float__, __bool__ on its way);
# a cast to a bound class's reference or to a binding-library type reads no
# protocol.
VALUE_CAST = re.compile(rf"(?:{MEMBER}|\bpy::|{PLAIN})cast\s*<(?!\s*(?:const\s+)?[\w:]+\s*&\s*>|\s*py::\w+\s*>)")

# The class attributes callers may set, on a class of the library or its
# instance: read only through CallerObject (attr_of, .attr of one).
CALLER_ATTRIBUTES = ("exchange_rates", "effective_date", "_url", "_last_update", "decimal_places",
                     "default_currency", "implicit_conversion", "_test", "_recent_uploads",
                     "_DISTINCT_ORDER_PARAMS", "_PROTOCOL_VERSIONS", "_error_codes", "_KEY_VERSIONS",
                     "_PAIN_SCHEMES", "_next_order_id")
RAW_ATTRIBUTE = re.compile(rf"(?:{MEMBER}attr\s*\(\s*|(?:\bpy::|{PLAIN})getattr\s*\([^;]*?,\s*)"
                           r"\"(%s)\"\s*\)(?!\s*=[^=])" % "|".join(map(re.escape, CALLER_ATTRIBUTES)))

# Bindings through the binding library's own dispatch.
RAW_BINDING_DEF = re.compile(rf"{MEMBER}def(?:_static|_property\w*|_readonly\w*|_readwrite\w*)?\s*\(|\bpy::init\b|"
                             r"\bpy::cpp_function\b|\bpy::make_(?:key_|value_)?iterator\b")

CALLER_ACCESS = re.compile(r"\bCallerAccess\b|caller_access\.hpp")

# The Python error made into the binding library's C++ error other than by
# throw_error_already_set (threads.hpp), which takes it at a park point
# where that runs Python code (from 3.12 on, a look-up of __notes__).
RAW_ERROR = re.compile(r"\bpy::error_already_set\s*[({]\s*[)}]")

# Where the caller's object handed on by pass_on() may go: into the hands of
# a parked call, a tuple or list the library passes or returns, an item or
# attribute of the library's own object, a return; or its reference handed
# over whole (release()). No operation on it, no variable that outlives the
# statement.
PASSED_TO = {"make_tuple", "append", "call", "call_method", "call_with", "call_or_park", "CallerObject"}
PASS_ON = re.compile(r"(?:\.|->)pass_on\(\)")


class PassedOn:
    """Finds each pass_on() whose result is used other than to hand it on."""

    @staticmethod
    def finditer(code):
        for match in PASS_ON.finditer(code):
            rest = code[match.end():].lstrip()
            if rest.startswith(".release()"):
                continue
            if rest[:1] in (")", ","):
                if PassedOn._receiver(code, match.start()) in PASSED_TO:
                    continue
            elif rest[:1] == ";":
                statement = re.split(r"[;{}]", code[:match.start()])[-1]
                if re.search(r"(?:^|\)|\belse)\s*return\b", statement) or re.search(r"[\])]\s*=[^=]", statement):
                    continue
            yield match

    @staticmethod
    def _receiver(code, at):
        """The name called with the argument list that holds `at`."""
        depth = 0
        for i in range(at - 1, -1, -1):
            if code[i] == ")":
                depth += 1
            elif code[i] == "(":
                if depth == 0:
                    name = re.search(r"(\w+)\s*$", code[:i])
                    return name.group(1) if name else None
                depth -= 1
        return None


# The library's own containers: a name whose last declaration before its
# use gives a binding-library type that holds items (or `auto` made by the
# binding library). An item taken out of one (a subscript, a loop over it)
# may be the caller's object put in: it is only handed on, as what
# pass_on() returns is, or held as CallerObject; never converted, compared,
# called or read.
CONTAINER_TYPE = re.compile(r"py::(?:list|tuple|dict|object|handle|args|kwargs)")
SUBSCRIPT = re.compile(r"(?<![\w.>:])(?:\(\s*\*\s*(\w+)\s*\)|(\w+))\s*\[")
RANGE_FOR = re.compile(r"\bfor\s*\(([^;()]*?)\s*:\s*(?:\*\s*)?(\w+)\s*\)")


class ContainerItems:
    """Finds each item of the library's own containers used other than to
    hand it on."""

    @staticmethod
    def finditer(code):
        for match in SUBSCRIPT.finditer(code):
            if not ContainerItems._container(code, match.group(1) or match.group(2), match.start()):
                continue
            end = ContainerItems._closing(code, match.end() - 1, "[", "]")
            stored = re.match(r"\s*=(?!=)", code[end:])
            if not stored:
                yield from ContainerItems._used(code, match.start(), end)
        for loop in RANGE_FOR.finditer(code):
            if not ContainerItems._container(code, loop.group(2), loop.start()):
                continue
            binding = re.search(r"\[([^\]]*)\]\s*$", loop.group(1))
            items = re.findall(r"\w+", binding.group(1)) if binding else re.findall(r"(\w+)\s*$", loop.group(1))
            body = len(code) - len(code[loop.end():].lstrip())
            body_end = (ContainerItems._closing(code, body, "{", "}") if code.startswith("{", body)
                        else code.find(";", body) + 1)
            for item in items:
                for use in re.finditer(rf"(?<![\w.>:]){re.escape(item)}\b(?!\s*::)", code[body:body_end]):
                    yield from ContainerItems._used(code, body + use.start(), body + use.end())

    @staticmethod
    def _container(code, name, at):
        """Whether the last declaration of `name` before `at` makes it one of
        the library's containers."""
        declared = [m for m in re.finditer(DECLARATION % re.escape(name), code[:at]) if m.group(1) not in NOT_A_TYPE]
        if not declared:
            return False
        last = declared[-1]
        return bool(CONTAINER_TYPE.fullmatch(last.group(1))
                    or last.group(1) == "auto" and re.match(r"[=({]\s*py::", code[last.end() - 1:]))

    @staticmethod
    def _closing(code, at, opening, closing):
        """The index after the bracket that closes the one at `at`."""
        depth = 0
        for i in range(at, len(code)):
            depth += {opening: 1, closing: -1}.get(code[i], 0)
            if depth == 0:
                return i + 1
        return len(code)

    @staticmethod
    def _used(code, start, end):
        """The item code[start:end] as a match, unless it is handed on whole:
        an argument of a parked call or of what builds a tuple or list, a
        CallerObject made of it, a result, a value stored."""
        rest = code[end:].lstrip()[:1]
        statement = re.split(r"[;{}]", code[:start])[-1]
        if rest in (")", ","):
            if (code[:start].rstrip()[-1:] in ("(", ",") and PassedOn._receiver(code, start) in PASSED_TO
                    or re.fullmatch(r"\s*(?:const\s+)?CallerObject\s+\w+\s*\(\s*", statement)):
                return
        elif rest == ";":
            if re.search(r"(?:^|\)|\belse)\s*return\s*$|[\])]\s*=\s*$", statement) or re.fullmatch(
                    r"\s*(?:const\s+)?CallerObject\s+\w+\s*=\s*", statement):
                return
        yield re.compile(re.escape(code[start:end])).match(code, start)


# name -> (which files, rule): `all` files, those `outside` the helpers,
# those outside `common/`.
RULES = {
    "raw C API": ("outside", Refused(C_API, _c_api_allowed)),
    "binding-library protocol": ("outside", Refused(RAW_BINDING, _plain_receiver)),
    "call of an attribute": ("outside", ATTRIBUTE_CALL),
    "conversion to a C++ value": ("outside", VALUE_CAST),
    "operation on pass_on()": ("outside", PassedOn),
    "item of the library's container used": ("outside", ContainerItems),
    "class attribute read raw": ("all", RAW_ATTRIBUTE),
    "binding-library dispatch": ("common", RAW_BINDING_DEF),
    "handle inside a CallerObject": ("common", CALLER_ACCESS),
    "Python error taken raw": ("outside", RAW_ERROR),
}

# (file, token) -> (count, reason): uses on the library's own objects.
EXCEPTIONS = {
    ("common/accepts.cpp", "PyObject_Hash"): (1, "set-up: the library's own literals, hashable as a set's"),
    ("common/accepts.cpp", "py::repr"): (1, "set-up: the library's own defaults in a text signature"),
    ("common/accepts.cpp", "PyErr_Clear"): (1, "the UnicodeDecodeError of the built-in UTF-8 codec"),
    ("common/entry.cpp", "PyObject_SetAttrString"): (2, "set-up: a builtin set on the library's class"),
    ("common/errors.cpp", "PyObject_Call"): (1, "inside parked(): an error class, maybe Python code"),
    ("common/errors.cpp", "PyUnicode_DecodeFSDefaultAndSize"): (1, "inside parked(): the file-system codec, "
                                                                   "maybe Python code"),
    ("common/errors.cpp", "PyErr_NormalizeException"): (1, "inside park_point(): an error class, maybe Python code"),
    ("common/errors.cpp", "Py_DECREF"): (5, "the translation's own arguments and error objects"),
    ("common/errors.cpp", "PyErr_Clear"): (1, "the TypeError of a traceback not set, Python's own class"),
    ("common/errors.cpp", "PyErr_SetObject"): (3, "an exception object, or a str to a class of the library's, "
                                                  "Python's, zlib's or zipfile's: no __init__ of Python code"),
    ("common/errors.cpp", "PyErr_Restore"): (1, "a caller's error raised again: an exception object, none made"),
    ("common/errors.cpp", "PyException_SetTraceback"): (2, "the traceback a caller's error was raised with, which "
                                                           "holds the one it replaces"),
    ("common/errors.cpp", "PyErr_NewExceptionWithDoc"): (1, "set-up: the library's classes, of Python's or its bases"),
    ("common/fast_property.cpp", "PyObject_Vectorcall"): (1, "the library's own getter, which parks at its entry"),
    ("common/fast_property.cpp", "py::setattr"): (1, "set-up: the property set on the library's class"),
    ("ebics/setup.cpp", "PyErr_SetObject"): (1, "set-up: ImportError, Python's own class"),
    ("ebics/setup.cpp", "PyErr_SetImportErrorSubclass"): (1, "set-up: ImportError, Python's own class"),
    ("package/hostname_check.cpp", "PyObject_HasAttrString"): (2, "set-up: what the ssl module has"),
    ("package/hostname_check.cpp", "PyErr_NewException"): (1, "set-up: ssl.CertificateError, a ValueError"),
    ("swift/module.cpp", "PyErr_SetObject"): (1, "decimal's InvalidOperation, whose __init__ is Python's own"),
    ("swift/records.cpp", "PyDict_SetItem"): (1, "the records' own dicts, keys the library's interned str"),
    ("sepa/amount.cpp", "py::exec"): (1, "set-up: the library's own source of Amount.__init__"),
    ("sepa/amount.cpp", 'scope["__init__"]'): (1, "set-up: the __init__ the library's own source made"),
    ("sepa/amount.cpp", "name"): (1, "set-up: the library's functions set on its class by their names"),
    ("ebics/errors.cpp", "key"): (1, "set-up: the library's own constants, read by name"),
    ("ebics/errors.cpp", "value"): (1, "set-up: the library's own constants, keys of the reverse table"),
    # From Python 3.13 on, the descriptor that gives a class's constructor's
    # signature: a type of the library's own, made once and set on its
    # classes at set-up; its methods read types' dicts and free its own str.
    ("common/instance.cpp", "PyObject_HEAD"): (1, "the descriptor's own type"),
    ("common/instance.cpp", "PyType_Slot"): (1, "the descriptor's own type"),
    ("common/instance.cpp", "PyType_Spec"): (1, "the descriptor's own type"),
    ("common/instance.cpp", "Py_tp_descr_get"): (1, "the descriptor's own type: reads types' dicts"),
    ("common/instance.cpp", "Py_tp_dealloc"): (1, "the descriptor's own type: frees its str"),
    ("common/instance.cpp", "PyType_FromSpec"): (1, "set-up: the descriptor's type, made once"),
    ("common/instance.cpp", "tp_alloc"): (1, "set-up: a descriptor, of the library's own type"),
    ("common/instance.cpp", "PyObject_SetAttrString"): (1, "set-up: the descriptor set on the library's class"),
    ("common/instance.cpp", "py::getattr"): (1, "set-up: the __text_signature__ of the library's own "
                                                "constructor, a method descriptor's getter"),
    ("common/instance.cpp", "py::isinstance"): (1, "set-up: whether that signature is a str"),
    ("common/instance.cpp", ".cast<"): (1, "set-up: that signature, a str"),
    ("common/instance.cpp", "Py_XDECREF"): (1, "the descriptor's own str, freed with it"),
    ("common/instance.cpp", "Py_DECREF"): (1, "the descriptor's type, released by its instance"),
    ("common/instance.cpp", "tp_free"): (1, "the descriptor's own memory"),
}


def _code(text):
    """The source without comments and the contents of string and character
    literals (raw strings included), so that only code is matched. Kept:
    attribute names ("\\w+"), which the attribute rules read, a format
    that quotes an object's repr() or str(), as "%R", and the file an
    #include names."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
        elif text.startswith('R"', i):
            j = text.find("(", i)
            delim = text[i + 2:j]
            end = text.find(")" + delim + '"', j)
            out.append('""')
            i = n if end < 0 else end + len(delim) + 2
        elif c == '"' or (c == "'" and not text[i - 1:i].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            literal = text[i:j + 1]
            line = text[text.rfind("\n", 0, i) + 1:i]
            if c == '"' and (re.fullmatch(r'"\w+"', literal) or re.fullmatch(r"\s*#\s*include\s*", line)):
                out.append(literal)
            elif c == '"' and re.search(r"%[-+ #0-9.]*[RSA]", literal):
                out.append('"%R"')
            else:
                out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


# A namespace alias: its name and the namespace it names (maybe qualified).
NAMESPACE_ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::\s*)?((?:\w+\s*::\s*)*\w+)\s*;")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"modules/([^"]+)"', re.M)


def _names(code, known):
    """`known` and every alias that `code` declares of one of them (also
    qualified, as api::py, or of an alias declared before)."""
    names = set(known)
    for alias, target in NAMESPACE_ALIAS.findall(code):
        if re.split(r"\s*::\s*", target)[-1] in names:
            names.add(alias)
    return names


def _binding_names(code, headers, seen=frozenset()):
    """The names of the binding library's namespace in `code`: pybind11, py
    and every alias of it that the code declares or that a header under
    src/modules it includes declares, also through the headers those
    include. `headers`: path under src/modules -> code."""
    known = {"pybind11", "py"}
    for header in INCLUDE.findall(code):
        if header in headers and header not in seen:
            known |= _binding_names(headers[header], headers, seen | {header})
    return _names(code, known)


def _canonical(code, names=("pybind11", "py")):
    """The code with the binding library's namespace spelled `py::`
    however it is written: pybind11, ::pybind11, a qualified alias
    (api::py), an alias among `names` (_binding_names), spaces around
    `::`."""
    names = "|".join(sorted(_names(code, names)))
    code = re.sub(rf"\busing\s+namespace\s+(?:::\s*)?(?:{names})\s*;", "using namespace py;", code)
    return re.sub(rf"(?<![\w:])(?:(?:\w+\s*)?::\s*)*\b(?:{names})\s*::\s*", "py::", code)


@functools.cache
def _module_sources():
    """path under src/modules -> its code (_code) for every source file."""
    return {path.relative_to(MODULES).as_posix(): _code(path.read_text(encoding="utf-8"))
            for path in sorted(MODULES.rglob("*")) if path.suffix in (".cpp", ".hpp")}


def _sources():
    codes = _module_sources()
    for name, code in codes.items():
        yield name, _canonical(code, _binding_names(code, codes))


def _applies(where, name):
    return where == "all" or (where == "outside" and name not in HELPERS) or (
        where == "common" and not name.startswith("common/"))


def _found():
    """(file, token) -> count of every use the rules refuse."""
    found = {}
    for name, code in _sources():
        for where, rule in RULES.values():
            if not _applies(where, name):
                continue
            for match in rule.finditer(code):
                token = match.group(0)
                found[(name, token)] = found.get((name, token), 0) + 1
    return found


def test_the_boundary_holds_the_callers_objects_only_through_its_helpers():
    found = _found()
    unexplained = {key: count for key, count in found.items() if EXCEPTIONS.get(key, (0,))[0] != count}
    stale = sorted(key for key in EXCEPTIONS if key not in found)
    assert unexplained == {}, "raw operations outside the helpers (file, token): count"
    assert stale == []


# Headers the rows below include besides the real ones.
ROW_HEADERS = {
    "x/binding.hpp": "namespace pb = pybind11;",
    "x/outer.hpp": '#include "modules/x/binding.hpp"\nnamespace bind = pb;',
    "x/files.hpp": "namespace fs = std::filesystem;",
}


def _refused_by(line):
    """The rules that refuse `line`, read as code of a file under src/modules
    (its includes found there or in ROW_HEADERS)."""
    code = _code(line)
    code = _canonical(code, _binding_names(code, {**_module_sources(), **ROW_HEADERS}))
    return {name for name, (_, rule) in RULES.items() if any(True for _ in rule.finditer(code))}


@pytest.mark.parametrize("line, rule", [
    ("  int r = PySequence_Contains(rates.ptr(), key.ptr());", "raw C API"),
    ("  if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) < 0) throw error();", "raw C API"),
    ("  Py_DecRef(held);", "raw C API"),
    ('  PyErr_Format(PyExc_TypeError, "not a currency: %R", value.ptr());', "raw C API"),
    ("  if (py::len(rates) > 0) {", "binding-library protocol"),
    ("  bool held = rates.contains(currency);", "binding-library protocol"),
    ('  py::module_ logging = py::module_::import("logging");', "binding-library protocol"),
    ('  py::exec("x = 1", scope);', "binding-library protocol"),
    ('  logging.attr("getLogger")(name);', "call of an attribute"),
    ("  long places = value.cast<long>();", "conversion to a C++ value"),
    ("  double rate = py::cast<double>(value);", "conversion to a C++ value"),
    ("  py::object rate = py::object(rates.pass_on()[currency.pass_on()]);", "operation on pass_on()"),
    ('  std::string url = api::utf8(py::str(api::attr_of(cls, "_url").pass_on()));', "operation on pass_on()"),
    ('  call[1].pass_on().attr("strftime")("%Y");', "operation on pass_on()"),
    ("  long n = py::int_(value.pass_on());", "operation on pass_on()"),
    ("  double d = py::float_(value.pass_on());", "operation on pass_on()"),
    ("  py::list all = py::list(rates.pass_on());", "operation on pass_on()"),
    ("  py::dict copy = py::dict(rates.pass_on());", "operation on pass_on()"),
    ("  for (auto item : value.pass_on()) count++;", "operation on pass_on()"),
    ("  py::object held = value.pass_on();", "operation on pass_on()"),
    ("  double d = value.pass_on().cast<double>();", "operation on pass_on()"),
    ("  if (value.pass_on() == other) return;", "operation on pass_on()"),
    ('  py::object rates = cls.attr("exchange_rates");', "class attribute read raw"),
    ('  cls.def("render", [](Doc& d) { return d.render(); });', "binding-library dispatch"),
    ("  cls.def(py::init([](const py::args& a) { return make(a); }));", "binding-library dispatch"),
    ('#include "modules/common/caller_access.hpp"', "handle inside a CallerObject"),
    # C API off the list: Python code of the items, warning filters, a slot,
    # an __init__, a buffer's release, a class not Python's own, a macro used
    # without call syntax, a function taken to be called later.
    *[(f"  {code};", "raw C API") for code in (
        "PyList_Sort(list.ptr())",
        'PyErr_WarnEx(PyExc_DeprecationWarning, "old", 1)',
        "PyObject* text = Py_TYPE(x)->tp_repr(x)",
        "PyObject* r = type->tp_call(callable, args, nullptr)",
        "PyObject* r = (*type->tp_call)(callable, args, nullptr)",
        "PyErr_NormalizeException(&type, &value, &trace)",
        "PyBuffer_Release(&view)",
        '::PyErr_SetString(g_parser_error, "bad")',
        "int found = _PyObject_LookupAttr(x, name, &out)",
        "Py_END_ALLOW_THREADS",
        "auto repr = &PyObject_Repr",
    )],
    # The binding library however its namespace is spelled.
    *[(f"  {declaration}auto x = {namespace}{operation};", rule)
      for declaration, namespace in (("", "py::"), ("", "pybind11::"), ("", "::pybind11::"), ("", "py :: "),
                                     ("", "kestrum::py_api::py::"), ("namespace pb = pybind11; ", "pb::"))
      for operation, rule in (("len(rates)", "binding-library protocol"),
                              ("repr(value)", "binding-library protocol"),
                              ('module_::import("logging")', "binding-library protocol"),
                              ("cast<double>(value)", "conversion to a C++ value"),
                              ('getattr(cls, "exchange_rates")', "class attribute read raw"),
                              ("init([](int n) { return Doc(n); })", "binding-library dispatch"))],
    # Found through the argument's namespace, or brought in by name.
    ("  if (len(rates) > 0) {", "binding-library protocol"),
    ("  double rate = cast<double>(value);", "conversion to a C++ value"),
    ('  py::object rates = getattr(cls, "exchange_rates");', "class attribute read raw"),
    ("  using namespace pybind11;", "binding-library protocol"),
    ("  using pybind11::len;", "binding-library protocol"),
    ("  PYBIND11_OVERRIDE_PURE(std::string, Bank, url);", "binding-library protocol"),
    # A receiver of .contains( or .equal( that is, or may be, the library's.
    ("  bool held = rates->contains(currency);", "binding-library protocol"),
    ("  bool same = value.equal(other);", "binding-library protocol"),
    ('  bool held = rates.attr("keys")().contains(currency);', "binding-library protocol"),
    ("  py::dict rates = all(); bool held = rates.contains(currency);", "binding-library protocol"),
    ("  std::set<py::object> seen; bool held = seen.contains(value);", "binding-library protocol"),
    ("  const auto& seen = rates; bool held = seen.contains(value);", "binding-library protocol"),
    ("  using Rates = py::dict; Rates seen; bool held = seen.contains(value);", "binding-library protocol"),
    ("  template <class T> bool held(const T& seen, int x) { return seen.contains(x); }", "binding-library protocol"),
    ("  long n = value->cast<long>();", "conversion to a C++ value"),
    ("  logging.attr(name.c_str())(text);", "call of an attribute"),
    ('  logging->attr ("getLogger") (name);', "call of an attribute"),
    ('  py::object rates = cls->attr("exchange_rates");', "class attribute read raw"),
    ('  cls->def ("render", &render);', "binding-library dispatch"),
    # The caller's objects put into the library's own container, then taken
    # out (by subscript or a loop) and used.
    *[(f"  {declaration} {use}", "item of the library's container used") for declaration, use in (
        ("py::tuple both = py::make_tuple(a.pass_on(), b.pass_on());", "py::str text = py::str(both[0]);"),
        ("py::tuple both = py::make_tuple(a.pass_on(), b.pass_on());", "bool less = both[0] < both[1];"),
        ("auto both = py::make_tuple(a.pass_on(), b.pass_on());", "if (both[0].equal(both[1])) return;"),
        ("py::list items(1);", "items[0](1);"),
        ("py::list items(1);", 'py::object stripped = items[0].attr("strip");'),
        ("py::object items = py::list();", "long n = items[0].cast<long>();"),
        ("py::tuple both(2);", "py::object first = both[0];"),
        ("py::tuple both(2);", "return py::make_tuple(-both[0]);"),
        ("static py::dict* table = new py::dict();", "if ((*table)[key]) return;"),
        ("py::list items;", "for (py::handle item : items) text += py::str(item);"),
        ("py::dict seen;", "for (auto [key, value] : seen) { if (key < value) return; }"),
        ("const py::list& items = all;", "for (const auto& item : items) call(item.attr(name));"),
    )],
    # The binding library's namespace under an alias a header declares.
    ('#include "modules/x/binding.hpp"\n  auto n = pb::len(rates);', "binding-library protocol"),
    ('#include "modules/x/outer.hpp"\n  auto text = bind::repr(value);', "binding-library protocol"),
    ('#include "modules/x/outer.hpp"\n  double d = pb::cast<double>(value);', "conversion to a C++ value"),
    ("  if (s == nullptr) throw pybind11::error_already_set();", "Python error taken raw"),
    ("  if (!name) throw py::error_already_set{};", "Python error taken raw"),
])
def test_each_rule_finds_what_it_refuses(line, rule):
    assert rule in _refused_by(line)


@pytest.mark.parametrize("line", [
    '  cls.attr("_test") = py::bool_(false);',  # set-up writes the class attribute
    "  // PySequence_Contains(rates, key) in a comment",
    '  const char* text = "py::len(x)";',
    '  PyErr_Format(PyExc_TypeError, "%s expected", name);',
    "  return value.pass_on();",
    "  return [&] { return c.py_bank().pass_on(); };",
    '  kwargs["exc_info"] = exc.pass_on();',
    '  m.attr("kontocheck_version") = library->version_object().pass_on();',
    "  return py::make_tuple(iban.pass_on(), bic.pass_on());",
    "  CallerObject args = py::make_tuple(value_of(self).pass_on(), currency_of(self).pass_on());",
    '  raise(error, Py_BuildValue("(N)", reason.pass_on().release().ptr()));',
    "  return api::call_or_park(bare_new, py::make_tuple(c[0].pass_on())).pass_on();",
    "  Doc& doc = self.cast<Doc&>();",
    '  m.attr("__all__").cast<py::list>().append(name);',
    # C API that runs no Python code; types and constants; the library's own
    # classes named Py...; an error of Python's own class.
    "  Py_ssize_t n = PyTuple_GET_SIZE(kwnames); const char* key = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, 0));",
    "  if (Py_TYPE(self) == &PyLong_Type && op == Py_LT) return Py_NewRef(Py_NotImplemented);",
    "  PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, static_cast<Py_ssize_t>(n));",
    '  raise(PyExc_OSError, Py_BuildValue("(iN)", err, text));',
    "  auto client = std::make_unique<PyClient>(bank, PyKey(key));",
    '  PyErr_SetString(PyExc_OverflowError, "timeout value is too large");',
    # The same names on plain C++ objects.
    "  std::set<int> seen; if (seen.contains(3)) return;",
    "  const std::unordered_map<std::string, int>& counts = all; bool held = counts.contains(key);",
    "  [](KeyRing& r, api::Call& c) { return r.contains(api::utf8(c[0])); }",
    "  Money a = total(); if (a.equal(b)) return;",
    "  if (std::equal(a.begin(), a.end(), b.begin())) return;",
    "  std::size_t h = std::hash<std::string>{}(text);",
    "  std::string shown = value.repr();",
    "  } catch (py::error_already_set& e) { e.restore(); }",
    "  if (s == nullptr) throw_error_already_set();",
    # Items of the library's containers handed on whole, or held as
    # CallerObject; items of plain C++ containers.
    "  py::tuple both(2); return api::call_or_park(less, py::make_tuple(both[0], both[1])).pass_on();",
    "  py::list items; for (py::handle item : items) out.append(item);",
    "  py::dict d; d[key] = value.pass_on(); d[other] = d[key];",
    "  py::tuple both(2); CallerObject first = both[0];",
    "  py::tuple both(2); CallerObject first(both[0]); return first.str().pass_on();",
    "  py::tuple both(2); return both[1];",
    "  std::vector<int> both = all(); int n = both[0] + both[1];",
    "  py::dict kwargs; }\nvoid f(const std::vector<Pair>& kwargs) { for (const auto& [k, v] : kwargs) use(k);",
    '#include "modules/x/files.hpp"\n  auto n = fs::file_size(path);',
])
def test_what_the_rules_leave_alone(line):
    assert _refused_by(line) == set()
