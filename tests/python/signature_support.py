"""What inspect shows of the package's callables on each Python.

From 3.13 on, inspect.signature(cls) binds the class's own __init__ (or its
metaclass's __call__) to the class itself before it reads it, which a method
descriptor (every constructor of the package is one, and the key ring's
metaclass's __call__) refuses with TypeError; Sphinx then warns that it
finds no constructor signature. There a class shows what that method shows
a caller, self left out."""
import inspect
import re
import sys
import types

INIT_BOUND_TO_CLASS = sys.version_info >= (3, 13)

# Sphinx's warning for such a class.
NO_CONSTRUCTOR_SIGNATURE = re.compile(r"WARNING: Failed to get a constructor signature for [\w.]+: descriptor "
                                      r"'__(?:init|call)__' for '[\w.]+' objects doesn't apply to a '\w+' object")


def refused_method(obj):
    """The method for which inspect.signature(obj) raises TypeError for the
    reason above, or None."""
    if not (INIT_BOUND_TO_CLASS and inspect.isclass(obj)):
        return None
    for owner, name in ((type(obj), "__call__"), (obj, "__init__")):
        method = inspect.getattr_static(owner, name)
        if isinstance(method, types.MethodDescriptorType):
            return getattr(owner, name)
    return None


def signature(obj):
    """inspect.signature(obj), or where that is refused, the signature of the
    refused method without self (checking that it is refused)."""
    method = refused_method(obj)
    if method is None:
        return inspect.signature(obj)
    try:
        inspect.signature(obj)
    except TypeError:
        shown = inspect.signature(method)
        return shown.replace(parameters=list(shown.parameters.values())[1:])
    raise AssertionError("inspect reads %r's signature: signature_support is no longer needed" % obj)
