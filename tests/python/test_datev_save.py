"""kestrum.datev: saving the KNE file set to a zip archive or a folder."""
import errno
import os
import zipfile

import pytest

from kestrum.datev import DatevKNE
from leftover_support import FRESH, look_alikes, plant, temp_name


@pytest.fixture
def kne():
    k = DatevKNE(1234567, "Adviser", 12345)
    k.add(amount=9.5, debitaccount=120, creditaccount=840, date="2018-03-05")
    k.add(account=10000, name1="Meier GmbH")
    return k


def folder_contents(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in os.listdir(path)}


@pytest.mark.parametrize("name", ["out.zip", "OUT.ZIP", "out.Zip"])
def test_zip_archive_holds_the_file_set_deflated(kne, tmp_path, name):
    path = tmp_path / name
    kne.save(str(path))
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert z.namelist() == ["ED00001", "ED00002", "EV01"]
        assert {i.filename: z.read(i) for i in z.infolist()} == kne.as_dict()
        assert {i.compress_type for i in z.infolist()} == {zipfile.ZIP_DEFLATED}
    assert os.listdir(tmp_path) == [name]  # no temporary leftovers


@pytest.mark.parametrize("name", ["out", "out.zipx", "out.d"])
def test_other_paths_give_a_folder(kne, tmp_path, name):
    path = tmp_path / name
    kne.save(str(path))
    assert folder_contents(path) == kne.as_dict()
    assert os.listdir(tmp_path) == [name]


def test_an_existing_empty_folder_receives_the_files(kne, tmp_path):
    kne.save(str(tmp_path))
    assert folder_contents(tmp_path) == kne.as_dict()


@pytest.mark.parametrize("name", ["out.zip", "out"])
def test_a_save_removes_old_leftovers_of_killed_saves_beside_it(kne, tmp_path, name):
    plant(tmp_path / temp_name("a.zip", "00000000000000aa"))
    plant(tmp_path / temp_name("b", "00000000000000bb"), folder=True)
    kept = [temp_name("c.zip", "00000000000000cc"), temp_name("d", "00000000000000dd")]
    plant(tmp_path / kept[0], age=FRESH)
    plant(tmp_path / kept[1], folder=True, age=FRESH)
    kept += look_alikes(name)
    for other in look_alikes(name):
        plant(tmp_path / other)
    kne.save(str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == sorted(kept + [name])


def test_an_old_leftover_in_an_empty_folder_does_not_count_as_content(kne, tmp_path):
    plant(tmp_path / temp_name("EV01"))
    kne.save(str(tmp_path))
    assert folder_contents(tmp_path) == kne.as_dict()


def test_empty_file_sets(tmp_path):
    k = DatevKNE(1, "x", 1)
    k.save(str(tmp_path / "empty.zip"))
    with zipfile.ZipFile(tmp_path / "empty.zip") as z:
        assert z.namelist() == []
    k.save(str(tmp_path / "empty"))
    assert os.listdir(tmp_path / "empty") == []
    k.save(str(tmp_path / "empty"))  # still empty, so written into again


@pytest.mark.parametrize("make", [
    lambda p: p.write_bytes(b"keep"),
    lambda p: (p.mkdir(), (p / "other").write_bytes(b"keep")),
    lambda p: os.symlink("nowhere", p),
])
@pytest.mark.parametrize("name", ["out.zip", "out"])
def test_existing_paths_are_refused_untouched(kne, tmp_path, make, name):
    path = tmp_path / name
    make(path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(FileExistsError) as e:
        kne.save(str(path))
    assert (e.value.errno, e.value.strerror, e.value.filename) == (errno.EEXIST, "path already exists", str(path))
    assert sorted(os.listdir(tmp_path)) == before
    if path.is_file():
        assert path.read_bytes() == b"keep"


@pytest.mark.parametrize("name", ["datev.zip", "out", "out/"])
def test_second_save_to_the_same_path_is_refused_naming_it_as_given(kne, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    kne.save(name)
    with pytest.raises(FileExistsError) as e:
        kne.save(name)
    assert e.value.args == (errno.EEXIST, "path already exists")
    assert e.value.filename == name
    assert str(e.value) == "[Errno 17] path already exists: %r" % name


def test_empty_folder_named_zip_fails_and_stays_empty(kne, tmp_path):
    (tmp_path / "x.zip").mkdir()
    with pytest.raises(IsADirectoryError):
        kne.save(str(tmp_path / "x.zip"))
    assert os.listdir(tmp_path) == ["x.zip"] and os.listdir(tmp_path / "x.zip") == []


@pytest.mark.parametrize("name", ["out.zip", "out"])
def test_missing_parent_folder_fails_without_leftovers(kne, tmp_path, name):
    with pytest.raises(FileNotFoundError):
        kne.save(str(tmp_path / "missing" / name))
    assert os.listdir(tmp_path) == []


def test_path_must_be_text(kne, tmp_path):
    with pytest.raises(TypeError, match="'path' must be of type str"):
        kne.save(tmp_path)
