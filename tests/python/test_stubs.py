"""The type stubs run as Python: documentation tools load an extension
module's stub in its place and run it, so a name used before its class is
defined, or anything else only a type checker understands, stops them."""
import pathlib
import runpy

import pytest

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
