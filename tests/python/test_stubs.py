"""The type stubs run as Python: documentation tools load an extension
module's stub in its place and run it, so a name used before its class is
defined, or anything else only a type checker understands, stops them; and
what they show is the stub's docstrings, which must be the package's own,
and which they read as reStructuredText."""
import importlib
import inspect
import io
import pathlib
import runpy
import types

import pytest
from docutils import nodes
from docutils.core import publish_doctree
from docutils.parsers.rst import roles

import kestrum

PACKAGE = pathlib.Path(kestrum.__file__).parent
STUBS = sorted(PACKAGE.glob("*.pyi"))


def test_every_extension_module_has_its_stub():
    modules = {p.name.split(".")[0] for p in PACKAGE.glob("*.so")}
    assert modules, "no extension module found beside %s" % kestrum.__file__
    assert {p.stem for p in STUBS} == modules


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: p.name)
def test_stub_runs_as_python(stub):
    try:
        runpy.run_path(str(stub), run_name="kestrum." + stub.stem)
        error = None
    except Exception as exc:
        error = "%s: %s" % (type(exc).__name__, exc)
    if error:
        pytest.fail("%s does not run as Python: %s" % (stub.name, error), pytrace=False)


def _clean(doc):
    """A docstring as documentation tools show it, or None."""
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def _doc(obj):
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    return _clean(getattr(obj, "__doc__", None))


def _public(name):
    return not name.startswith("_") or name.startswith("__") and name.endswith("__")


def _documented(module, namespace):
    """(label, the docstring of the stub run as Python, the package's) for
    the module, its public functions and classes, and each public function
    and property that the stub's classes give those classes."""
    name = module.__name__
    yield name, _clean(namespace.get("__doc__")), _doc(module)
    for attr, value in namespace.items():
        if not _public(attr) or getattr(value, "__module__", None) != name:
            continue
        runtime = getattr(module, attr)
        yield f"{name}.{attr}", _doc(value), _doc(runtime)
        if not isinstance(value, type):
            continue
        seen = set()
        for cls in value.__mro__:
            if cls.__module__ != name:
                continue
            for member, raw in vars(cls).items():
                if _public(member) and member not in seen and isinstance(
                        raw, (types.FunctionType, property, staticmethod, classmethod)):
                    seen.add(member)
                    yield f"{name}.{attr}.{member}", _doc(raw), _doc(inspect.getattr_static(runtime, member, None))


# scripts/stub-docstrings.py writes them; run it when this fails.
@pytest.mark.parametrize("stub", STUBS, ids=lambda p: p.name)
def test_stub_docstrings_are_the_packages(stub):
    name = "kestrum" if stub.stem == "__init__" else "kestrum." + stub.stem
    namespace = runpy.run_path(str(stub), run_name=name)
    documented = list(_documented(importlib.import_module(name), namespace))
    differing = [label for label, in_stub, in_package in documented if in_stub != in_package]
    assert differing == [], "stub docstrings not the package's (run scripts/stub-docstrings.py)"
    assert len(documented) > 1 or stub.stem == "__init__"


# The roles of Sphinx's Python domain, which the docstrings use, read as
# plain docutils reads its own.
for _role in ("attr", "class", "const", "data", "exc", "func", "meth", "mod", "obj"):
    roles.register_generic_role(_role, nodes.literal)


def _rst_complaints(doc):
    """What docutils reports of the text as reStructuredText: warnings and
    errors, which fail a documentation build that treats them as errors."""
    stream = io.StringIO()
    publish_doctree(doc, settings_overrides={"report_level": 2, "halt_level": 5, "warning_stream": stream})
    return stream.getvalue()


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: p.name)
def test_docstrings_read_as_restructured_text(stub):
    name = "kestrum" if stub.stem == "__init__" else "kestrum." + stub.stem
    namespace = runpy.run_path(str(stub), run_name=name)
    complaints = {}
    for label, in_stub, in_package in _documented(importlib.import_module(name), namespace):
        for doc in {in_stub, in_package} - {None}:
            if text := _rst_complaints(doc):
                complaints[label] = text
    assert complaints == {}
