"""The package's public surface as its modules present it: every public
function, class, method, property and special method, by dotted name."""
import importlib
import inspect

MODULES = ("kestrum", "kestrum._xml", "kestrum.iban", "kestrum.sepa", "kestrum.swift", "kestrum.datev",
           "kestrum.ebics")

# Special methods a caller reaches through Python's operators and built-ins.
SPECIAL = {
    "__call__", "__len__", "__iter__", "__next__", "__getitem__", "__setitem__", "__delitem__", "__contains__",
    "__enter__", "__exit__", "__repr__", "__str__", "__bool__", "__hash__", "__int__", "__float__", "__index__",
    "__round__", "__neg__", "__pos__", "__abs__", "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__",
    "__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__rtruediv__",
    "__floordiv__", "__rfloordiv__", "__mod__", "__rmod__", "__divmod__", "__rdivmod__", "__reduce__",
    "__reduce_ex__", "__getstate__", "__setstate__", "__copy__", "__deepcopy__", "__format__",
}


def _own(cls):
    """The class's members and those it inherits from the package's other
    classes (a base the package does not publish), nearest first."""
    seen = {}
    for base in cls.__mro__:
        if base is cls or base.__module__.split(".")[0] == "kestrum":
            for name, value in vars(base).items():
                seen.setdefault(name, value)
    return seen.items()


def _members(prefix, cls):
    for name, value in _own(cls):
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            if name.startswith("_"):
                continue
            yield prefix + name
            if value.fset is not None:
                yield prefix + name + "="
        elif name in SPECIAL and value is not None:
            yield prefix + name
        elif not name.startswith("_") and callable(value) and not inspect.isclass(value):
            yield prefix + name


def _is_entry(module_name, name, value):
    """Whether the module's public name `name` is one of the package's own
    entries: something to call (no submodule, no data table), not imported
    from elsewhere (a standard module's function or class), and under the
    name of its home module, not of a second one it also shows up in."""
    if name.startswith("_") or inspect.ismodule(value) or not callable(value):
        return False
    home = getattr(value, "__module__", None)
    if home is None:
        return True  # a built-in the library made without a module
    if not isinstance(home, str) or home.split(".")[0] != "kestrum":
        return False
    if home != module_name and home in MODULES:
        return getattr(importlib.import_module(home), name, None) is not value
    return True


def entries():
    """The dotted names of every entry: "module.function", "module.Class"
    (its construction), "module.Class.method", "module.Class.property" (a
    read) and "module.Class.property=" (a write). A module's entries are
    the public names of its namespace, published in `__all__` or not."""
    names = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name in dir(module):
            value = getattr(module, name)
            if not _is_entry(module_name, name, value):
                continue
            dotted = module_name + "." + name
            names.append(dotted)
            if inspect.isclass(value):
                names.extend(_members(dotted + ".", value))
    return names
