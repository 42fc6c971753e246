"""The rules of the Python boundary (src/modules) that a review would
otherwise have to find call site by call site.

The caller's objects (arguments, the instance a method runs on, what the
caller's code returns, the class attributes callers may set) are held as
CallerObject, whose operations park where a thread the interpreter ends
may be stopped (modules/common/caller_object.hpp); the compiler refuses any
other operation on them. What the compiler cannot see is checked here, in
the source:

- no raw operation of Python's C API that may run Python code (a protocol
  of its argument's class, a call, an import, a release), outside the
  helpers that park around it;
- no operation of the binding library that runs such a protocol
  (py::len, py::repr, .contains(), ...);
- the class attributes callers may set are read only as CallerObject;
- every function, method, constructor and property enters through the
  library's own entry (modules/common/entry.hpp), never through the
  binding library's generic dispatch, which hashes keyword names and
  builds error messages with repr() outside any park point;
- the handle inside a CallerObject (caller_access.hpp) is for the helpers
  of modules/common alone.

A use that is none of these (an operation on the library's own objects at
set-up) stands in EXCEPTIONS with its count and the reason."""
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

# Python's C API that may run Python code of its argument's class, or any
# Python code: attribute access, str/repr/format, comparison, hashing,
# truth, length, items, iteration, calls, isinstance, the sequence, mapping
# and number protocols, conversions that ask __index__ or __float__,
# formatting with %R/%S, imports, signal handlers, and letting go of an
# object (its finalizer).
RAW_C_API = re.compile(r"\b(?:"
                       r"PyObject_(?:GetAttr|GetAttrString|SetAttr|SetAttrString|DelAttr|DelAttrString|HasAttr|"
                       r"HasAttrString|GenericGetAttr|GenericSetAttr|Str|Repr|ASCII|Bytes|Format|RichCompare|"
                       r"RichCompareBool|Hash|IsTrue|Not|Length|Size|LengthHint|GetItem|SetItem|DelItem|GetIter|"
                       r"Call\w*|Vectorcall\w*|IsInstance|IsSubclass|Dir)|"
                       r"PyVectorcall_Call|PyIter_Next|PySequence_\w+|PyMapping_\w+|PyNumber_\w+|"
                       r"PyLong_As\w+|PyFloat_AsDouble|PyIndex_Check|PyUnicode_Format|PyUnicode_FromFormat\w*|"
                       r"PyDict_(?:GetItem\w*|SetItem\w*|DelItem\w*|Contains|SetDefault|Update|Merge\w*)|"
                       r"PyErr_CheckSignals|PyImport_\w+|PyEval_CallObject\w*|"
                       r"Py_DECREF|Py_XDECREF|Py_CLEAR|Py_SETREF|Py_XSETREF"
                       r")\b")

# The binding library's operations that run a protocol of their argument.
RAW_BINDING = re.compile(r"\bpy(?:bind11)?::(?:len|len_hint|repr|hash|iter|isinstance|hasattr|getattr|setattr|"
                         r"delattr|iterable|sequence|ellipsis)\b|\.(?:contains|equal|not_equal)\(")

# The class attributes callers may set, on a class of the library or its
# instance: read only through CallerObject (attr_of, .attr of one).
CALLER_ATTRIBUTES = ("exchange_rates", "effective_date", "_url", "_last_update", "decimal_places",
                     "default_currency", "implicit_conversion", "_test", "_recent_uploads",
                     "_DISTINCT_ORDER_PARAMS", "_PROTOCOL_VERSIONS", "_error_codes", "_KEY_VERSIONS",
                     "_PAIN_SCHEMES", "_next_order_id")
RAW_ATTRIBUTE = re.compile(r"(?:\.attr\(|py(?:bind11)?::getattr\([^;]*?,\s*)\"(%s)\"\)(?!\s*=[^=])"
                           % "|".join(map(re.escape, CALLER_ATTRIBUTES)))

# Bindings through the binding library's own dispatch.
RAW_BINDING_DEF = re.compile(r"\.def(?:_static|_property\w*|_readonly\w*|_readwrite\w*)?\(|\bpy::init\b|"
                             r"\bpy::cpp_function\b|\bpy::make_(?:key_|value_)?iterator\b")

CALLER_ACCESS = re.compile(r"\bCallerAccess\b|caller_access\.hpp")

# (file, token) -> (count, reason): uses on the library's own objects.
EXCEPTIONS = {
    ("common/accepts.cpp", "PyObject_Hash"): (1, "set-up: the library's own literals, hashable as a set's"),
    ("common/accepts.cpp", "py::repr"): (1, "set-up: the library's own defaults in a text signature"),
    ("common/entry.cpp", "PyObject_SetAttrString"): (2, "set-up: a builtin set on the library's class"),
    ("common/errors.cpp", "PyObject_Call"): (1, "inside parked(): an error class, maybe Python code"),
    ("common/errors.cpp", "Py_DECREF"): (5, "the translation's own arguments and error objects"),
    ("common/fast_property.cpp", "PyObject_Vectorcall"): (1, "the library's own getter, which parks at its entry"),
    ("common/function.cpp", "PyVectorcall_Call"): (1, "set-up: the call slot of the library's function class"),
    ("common/function.cpp", "Py_XDECREF"): (1, "a library function's own texts, strs"),
    ("common/function.cpp", "PyUnicode_FromFormat"): (1, "a library function's repr: its own qualname, a str"),
    ("common/fast_property.cpp", "py::setattr"): (1, "set-up: the property set on the library's class"),
    ("package/hostname_check.cpp", "PyObject_HasAttrString"): (2, "set-up: what the ssl module has"),
    ("swift/records.cpp", "PyDict_SetItem"): (1, "the records' own dicts, keys the library's interned str"),
    ("ebics/keyring.cpp", ".contains("): (1, "the core key ring's own method: no Python object"),
}


def _code(text):
    """The source without comments and the contents of string and character
    literals (raw strings included), so that only code is matched."""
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
            # Attribute names are kept: the attribute rule reads them.
            literal = text[i:j + 1]
            out.append(literal if c == '"' and re.fullmatch(r'"\w+"', literal) else c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _sources():
    for path in sorted(MODULES.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            yield path.relative_to(MODULES).as_posix(), _code(path.read_text(encoding="utf-8"))


def _found():
    """(file, token) -> count of every use the rules refuse."""
    found = {}
    for name, code in _sources():
        rules = [RAW_ATTRIBUTE]
        if name not in HELPERS:
            rules += [RAW_C_API, RAW_BINDING]
        if not name.startswith("common/"):
            rules += [RAW_BINDING_DEF, CALLER_ACCESS]
        for rule in rules:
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


@pytest.mark.parametrize("line, rule", [
    ("  int r = PySequence_Contains(rates.ptr(), key.ptr());", RAW_C_API),
    ("  if (py::len(rates) > 0) {", RAW_BINDING),
    ("  bool held = rates.contains(currency);", RAW_BINDING),
    ('  py::object rates = cls.attr("exchange_rates");', RAW_ATTRIBUTE),
    ('  cls.def("render", [](Doc& d) { return d.render(); });', RAW_BINDING_DEF),
    ("  cls.def(py::init([](const py::args& a) { return make(a); }));", RAW_BINDING_DEF),
    ("#include \"modules/common/caller_access.hpp\"", CALLER_ACCESS),
])
def test_each_rule_finds_what_it_refuses(line, rule):
    # The line as code (string literals of the include kept for this rule).
    code = line if rule is CALLER_ACCESS else _code(line)
    assert rule.search(code)


@pytest.mark.parametrize("line", [
    '  cls.attr("_test") = py::bool_(false);',  # set-up writes the class attribute
    "  // PySequence_Contains(rates, key) in a comment",
    '  const char* text = "py::len(x)";',
])
def test_what_the_rules_leave_alone(line):
    code = _code(line)
    assert not any(rule.search(code) for rule in (RAW_C_API, RAW_BINDING, RAW_ATTRIBUTE, RAW_BINDING_DEF))
