import os
import stat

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


# ---- what a write leaves: modes, links, permissions --------------------------------------------

@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o000], ids=oct)
def test_new_file_gets_the_mode_of_a_plain_write(tmp_path, umask, mask):
    umask(mask)
    mirl_write_trelvan_file(np.ones(2), str(tmp_path / "new.dat"))
    with open(tmp_path / "plain.dat", "w"):
        pass
    assert stat.S_IMODE(os.stat(tmp_path / "new.dat").st_mode) == 0o666 & ~mask
    assert os.stat(tmp_path / "new.dat").st_mode == os.stat(tmp_path / "plain.dat").st_mode


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o444], ids=oct)  # root writes 0o444
def test_existing_file_keeps_its_mode(tmp_path, umask, mode):
    if mode == 0o444 and os.geteuid() != 0:
        pytest.skip("a read-only file is written only by the superuser")
    umask(0o077)
    path = tmp_path / "old.dat"
    path.write_bytes(b"old")
    path.chmod(mode)
    mirl_write_trelvan_file(np.arange(3), str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    np.testing.assert_array_equal(mirl_read_trelvan_file(str(path)), [0, 1, 2])
    assert os.listdir(tmp_path) == ["old.dat"]


def test_symbolic_link_is_written_through(tmp_path, umask):
    umask(0o022)
    real = tmp_path / "real" / "target.dat"
    real.parent.mkdir()
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.dat"
    link.symlink_to(real)
    mirl_write_trelvan_file(np.ones((2, 2)), str(link))
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    np.testing.assert_array_equal(mirl_read_trelvan_file(str(real)), np.ones((2, 2)))
    # a link to a file not there yet creates that file, as a plain write does
    dangling = tmp_path / "dangling.dat"
    dangling.symlink_to(tmp_path / "real" / "later.dat")
    mirl_write_trelvan_file(np.zeros(1), str(dangling))
    assert dangling.is_symlink() and (tmp_path / "real" / "later.dat").is_file()
    assert stat.S_IMODE(os.stat(tmp_path / "real" / "later.dat").st_mode) == 0o644
    assert sorted(os.listdir(tmp_path / "real")) == ["later.dat", "target.dat"]


def test_read_only_file_is_refused_and_kept(unprivileged):
    folder, run = unprivileged
    run("""
        import os, sys
        import numpy as np
        from tovrak.quillon import mirl_write_trelvan_file
        d = sys.argv[1]
        target = os.path.join(d, "ro.dat")
        with open(target, "wb") as fh:
            fh.write(b"mine")
        os.chmod(target, 0o444)
        os.symlink(target, os.path.join(d, "link.dat"))
        for path in (target, os.path.join(d, "link.dat")):
            try:
                mirl_write_trelvan_file(np.ones(3), path)
            except PermissionError:
                pass
            else:
                raise AssertionError("a read-only file was replaced through " + path)
        assert open(target, "rb").read() == b"mine"
        assert os.stat(target).st_mode & 0o777 == 0o444
        assert sorted(os.listdir(d)) == ["link.dat", "ro.dat"], os.listdir(d)
    """)
