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
- no operation of the binding library that runs such a protocol or Python
  code (py::len, py::repr, .contains(), an import, a call of an attribute,
  a conversion into a C++ value);
- what pass_on() returns (the caller's object as a plain reference, on
  which the compiler takes every operation) is only handed on: to a parked
  call, into a tuple or list, as an item or attribute of the library's own
  object, as a result;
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
# truth, length, items, iteration, buffers, calls, isinstance, the sequence,
# mapping and number protocols, conversions that ask __index__, __float__,
# __fspath__ or fileno(), codecs (but the built-in ones), writes to
# sys.stdout and the hooks of unraisable errors, imports, source text,
# signal handlers, and letting go of an object (its finalizer).
RAW_C_API = re.compile(r"\b(?:"
                       r"PyObject_(?:GetAttr|GetAttrString|GetOptionalAttr\w*|SetAttr|SetAttrString|DelAttr|"
                       r"DelAttrString|HasAttr|HasAttrString|GenericGetAttr|GenericSetAttr|Str|Repr|ASCII|Bytes|"
                       r"Format|Print|RichCompare|RichCompareBool|Hash|IsTrue|Not|Length|Size|LengthHint|GetItem|"
                       r"SetItem|DelItem|DelItemString|GetIter|GetBuffer|AsFileDescriptor|Call\w*|Vectorcall\w*|"
                       r"IsInstance|IsSubclass|Dir)|_PyObject_LookupAttr\w*|"
                       r"PyVectorcall_Call|PyIter_\w+|PySequence_\w+|PyMapping_\w+|PyNumber_\w+|PySlice_\w+|"
                       r"PyArg_\w+|PyLong_As\w+|PyFloat_AsDouble|PyIndex_Check|PyOS_FSPath|PyUnicode_FS\w+|"
                       r"PyUnicode_Format|PyUnicode_FromFormat\w*|PyUnicode_AsEncoded\w*|PyCodec_\w+|"
                       r"PyUnicode_Decode(?!UTF8|Latin1|ASCII|FSDefault)\w*|"
                       r"PyDict_(?:GetItem\w*|SetItem\w*|DelItem\w*|Contains|SetDefault|Update|Merge\w*|Clear)|"
                       r"PyFile_\w+|PySys_Write\w+|PySys_Format\w+|PyErr_Print\w*|PyErr_Display|"
                       r"PyErr_WriteUnraisable|PyErr_CheckSignals|PyImport_\w+|PyEval_CallObject\w*|PyEval_Eval\w*|"
                       r"PyRun_\w+|Py_DECREF|Py_XDECREF|Py_DecRef|Py_XDecRef|Py_CLEAR|Py_SETREF|Py_XSETREF"
                       r")\b|"
                       # An error text that quotes an object's repr() or str().
                       r"\bPyErr_Format\w*\([^;]*\"%R\"")

# The binding library's operations that run a protocol of their argument,
# or Python code: imports, source text.
RAW_BINDING = re.compile(r"\bpy(?:bind11)?::(?:len|len_hint|repr|hash|iter|isinstance|hasattr|getattr|setattr|"
                         r"delattr|iterable|sequence|ellipsis|exec|eval|eval_file|print|module_?::import)\b|"
                         r"\.(?:contains|equal|not_equal|dec_ref)\(")

# A call of an attribute (the attribute's Python code), as in
# m.attr("f")(...).
ATTRIBUTE_CALL = re.compile(r"\.attr\(\"?\w*\"?\)\s*\(")

# A conversion into a C++ value (__index__, __float__, __bool__ on its way);
# a cast to a bound class's reference or to a binding-library type reads no
# protocol.
VALUE_CAST = re.compile(r"(?:\.|\bpy::)cast<(?!\s*(?:const\s+)?[\w:]+\s*&\s*>|\s*py::\w+\s*>)")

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


# name -> (which files, rule): `all` files, those `outside` the helpers,
# those outside `common/`.
RULES = {
    "raw C API": ("outside", RAW_C_API),
    "binding-library protocol": ("outside", RAW_BINDING),
    "call of an attribute": ("outside", ATTRIBUTE_CALL),
    "conversion to a C++ value": ("outside", VALUE_CAST),
    "operation on pass_on()": ("outside", PassedOn),
    "class attribute read raw": ("all", RAW_ATTRIBUTE),
    "binding-library dispatch": ("common", RAW_BINDING_DEF),
    "handle inside a CallerObject": ("common", CALLER_ACCESS),
}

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
    ("sepa/amount.cpp", "py::exec"): (1, "set-up: the library's own source of Amount.__init__"),
}


def _code(text):
    """The source without comments and the contents of string and character
    literals (raw strings included), so that only code is matched. Kept:
    attribute names ("\\w+"), which the attribute rules read, and a format
    that quotes an object's repr() or str(), as "%R"."""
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
            if c == '"' and re.fullmatch(r'"\w+"', literal):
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


def _sources():
    for path in sorted(MODULES.rglob("*")):
        if path.suffix in (".cpp", ".hpp"):
            yield path.relative_to(MODULES).as_posix(), _code(path.read_text(encoding="utf-8"))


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


def _refused_by(line):
    """The rules that refuse `line`, read as code (the include line as it
    is, since _code drops the literal the include rule reads)."""
    code = line if line.startswith("#include") else _code(line)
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
])
def test_what_the_rules_leave_alone(line):
    assert _refused_by(line) == set()
