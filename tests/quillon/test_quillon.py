import os

import numpy as np
import pytest

from tovrak.quillon import mirl_read_trelvan_file, mirl_write_trelvan_file


@pytest.mark.parametrize(
    "array",
    [
        np.arange(5, dtype=np.int32),
        np.arange(12, dtype=np.int64).reshape(3, 4),
        np.array([[1.5, np.nan], [np.inf, -2.0]]),
        np.array([1, 2, 3], dtype=np.uint8),
        np.array([0.25, 0.5], dtype=">f4"),
        np.zeros((0, 3)),
        np.arange(6.0).reshape(2, 3)[:, ::2],  # non-contiguous view
    ],
)
def test_round_trip_keeps_values_type_and_shape(tmp_path, array):
    path = tmp_path / "a.dat"
    mirl_write_trelvan_file(array, str(path))
    back = mirl_read_trelvan_file(str(path))
    assert back.shape == array.shape
    assert back.dtype == np.dtype(array.dtype.name)
    np.testing.assert_array_equal(back, array)


def test_header_is_little_endian_with_magic(tmp_path):
    path = tmp_path / "h.dat"
    mirl_write_trelvan_file(np.array([[1.0, 2.0]]), str(path))
    raw = path.read_bytes()
    assert raw[:8] == b"TRELVAN\x00"
    assert int.from_bytes(raw[8:12], "little") == 1
    assert raw[12] == 10 and raw[13] == 2
    assert int.from_bytes(raw[16:24], "little") == 1
    assert int.from_bytes(raw[24:32], "little") == 2
    assert np.frombuffer(raw[32:], "<f8").tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "array, exc",
    [
        (np.array([{"a": 1}], dtype=object), TypeError),
        (np.array(["x", "y"]), TypeError),
        (np.zeros((2, 2, 2)), ValueError),
        (np.float64(3.0), ValueError),
    ],
)
def test_bad_arrays_are_refused_and_leave_nothing(tmp_path, array, exc):
    path = tmp_path / "bad.dat"
    with pytest.raises(exc):
        mirl_write_trelvan_file(array, str(path))
    assert os.listdir(tmp_path) == []


def test_missing_folder_is_an_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        mirl_write_trelvan_file(np.ones(2), str(tmp_path / "nope" / "x.dat"))


def test_overwrite_and_debug_line(tmp_path, capsys):
    path = tmp_path / "o.dat"
    path.write_bytes(b"old contents")
    mirl_write_trelvan_file(np.ones((2, 3)), str(path), debug=True)
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and str(path) in out
    assert mirl_read_trelvan_file(str(path)).shape == (2, 3)


def test_reader_refuses_foreign_and_truncated_files(tmp_path):
    foreign = tmp_path / "f.dat"
    foreign.write_bytes(b"x" * 64)
    with pytest.raises(ValueError):
        mirl_read_trelvan_file(str(foreign))
    good = tmp_path / "g.dat"
    mirl_write_trelvan_file(np.ones(4), str(good))
    good.write_bytes(good.read_bytes()[:-3])
    with pytest.raises(ValueError):
        mirl_read_trelvan_file(str(good))
