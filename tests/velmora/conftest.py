import os

import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

MARK = "$mirldatadir"


@pytest.fixture
def data_dir(tmp_path):
    """A data directory that does not exist yet (the writer creates it)."""
    return str(tmp_path / "data")


@pytest.fixture
def read_back():
    """Read a written file given its masked path; an empty file reads as None."""

    def read(path, data_dir=None):
        if data_dir is not None and path.startswith(MARK):
            path = os.path.abspath(data_dir) + path[len(MARK):]
        if os.path.getsize(path) == 0:
            return None
        return mirl_read_trelvan_file(path)

    return read


@pytest.fixture
def restore_module():
    """Undo rebindings of names in the module namespace made by a test."""
    saved = dict(vars(vm))
    yield vm
    for name in list(vars(vm)):
        if name not in saved:
            delattr(vm, name)
    for name, value in saved.items():
        if getattr(vm, name, None) is not value:
            setattr(vm, name, value)


@pytest.fixture
def system_tmp(tmp_path, monkeypatch):
    """A private stand-in for the system temporary folder."""
    import tempfile

    folder = tmp_path / "systmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return str(folder)


@pytest.fixture
def files_in():
    """Sorted list of every file below a folder (empty for a missing folder)."""

    def walk(folder):
        out = []
        for root, _, names in os.walk(folder):
            out.extend(os.path.join(root, n) for n in names)
        return sorted(out)

    return walk
