"""Where the tests find the build in use (test-only modules, C++ drivers)
and the shared XML schemas."""
import os
import pathlib
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]


def _build_dirs():
    """The build tree whose kestrum package is imported (a development build
    on PYTHONPATH), then the tree that `pip install` built."""
    for entry in sys.path:
        if entry and (pathlib.Path(entry) / "kestrum").is_dir():
            yield pathlib.Path(entry)
    yield REPO / "build" / "pip"


BUILD_DIR = next((d for d in _build_dirs() if (d / "CMakeCache.txt").is_file()), None)


def _schemas_dir():
    """KESTRUM_SCHEMAS, else shared/schemas beside the clone or beside a folder
    above it (a worktree)."""
    if os.environ.get("KESTRUM_SCHEMAS"):
        return pathlib.Path(os.environ["KESTRUM_SCHEMAS"])
    for folder in REPO.parents:
        candidate = folder / "shared" / "schemas"
        if candidate.is_dir():
            return candidate
    return None


SCHEMAS_DIR = _schemas_dir()
ISO20022 = SCHEMAS_DIR / "iso20022" if SCHEMAS_DIR and (SCHEMAS_DIR / "iso20022").is_dir() else None
