import os

import numpy as np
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


# ---- family branches: the matrix handed to the writer, and refusals ------------------------

@pytest.fixture
def run(tmp_path, monkeypatch):
    """Call velmora into a fresh data directory; return the data matrix given to the writer
    (also when the writer then refuses it)."""
    seen = []
    real = vm.mirl_write_trelvan_file

    def spy(arr, path, debug=False):
        seen.append(np.array(arr, copy=True))
        return real(arr, path, debug=debug)

    monkeypatch.setattr(vm, "mirl_write_trelvan_file", spy)

    def go(y, family, **kw):
        seen.clear()
        try:
            vm.velmora(y, family=family, data_dir=str(tmp_path / "data"), **kw)
        except ValueError:
            if not seen:
                raise
        return seen[0]

    return go


@pytest.fixture
def fails(tmp_path):
    """Assert that velmora raises `kind` with exactly `msg` and leaves no file behind."""

    def go(y, family, msg, kind=ValueError, **kw):
        d = tmp_path / "failed"
        with pytest.raises(kind) as err:
            vm.velmora(y, family=family, data_dir=str(d), **kw)
        assert str(err.value) == msg
        assert not d.exists() or not any(d.iterdir())

    return go
