"""The XML schemas the tests validate against are the files their list
names, byte for byte (a checkout that rewrote line ends would change them)."""
import hashlib
import pathlib

FOLDER = pathlib.Path(__file__).resolve().parents[1] / "schemas"


def test_schema_files_match_their_list():
    listed = {}
    for line in (FOLDER / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split(maxsplit=1)
        listed[name.lstrip("*")] = digest
    assert {p.relative_to(FOLDER).as_posix() for p in FOLDER.rglob("*.xsd")} == set(listed)
    changed = [name for name, digest in sorted(listed.items())
               if hashlib.sha256((FOLDER / name).read_bytes()).hexdigest() != digest]
    assert changed == []
