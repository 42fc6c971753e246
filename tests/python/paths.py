"""Where the tests find the build in use (test-only modules, C++ drivers)
and the XML schemas."""
import os
import pathlib
import sys
import sysconfig

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]


def _build_dirs():
    """The build tree whose kestrum package is imported (a development build
    on PYTHONPATH), then the tree that `pip install` built for this Python:
    build/pip, or another Python's (build/pip-3.12), whichever holds modules
    of its kind."""
    for entry in sys.path:
        if entry and (pathlib.Path(entry) / "kestrum").is_dir():
            yield pathlib.Path(entry)
    module = "__init__" + sysconfig.get_config_var("EXT_SUFFIX")
    for tree in sorted((REPO / "build").glob("pip*")):
        if (tree / "kestrum" / module).is_file():
            yield tree


BUILD_DIR = next((d for d in _build_dirs() if (d / "CMakeCache.txt").is_file()), None)


def _schemas_dir():
    """The folder KESTRUM_SCHEMAS names, else the clone's own tests/schemas."""
    return pathlib.Path(os.environ.get("KESTRUM_SCHEMAS") or REPO / "tests" / "schemas")


SCHEMAS_DIR = _schemas_dir()


def schema_file(relative):
    """The path of a schema file under SCHEMAS_DIR; fails the test that needs
    it, naming the file, when it is not there."""
    path = SCHEMAS_DIR / relative
    if not path.is_file():
        pytest.fail("XML schema not found: %s (the clone's tests/schemas, or the folder KESTRUM_SCHEMAS names)"
                    % path, pytrace=False)
    return path
