import contextlib
import os
import pathlib
import re
import socket
import stat
import threading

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


@pytest.mark.parametrize("case", ["unwritable folder", "sticky folder"])
def test_writable_file_that_cannot_be_replaced_is_refused_and_kept(unprivileged, case):
    folder, run = unprivileged
    sub = os.path.join(folder, "sub")
    if case == "sticky folder":
        if os.geteuid() != 0:
            pytest.skip("another user's file in a sticky folder is set up by the superuser")
        os.mkdir(sub)
        os.chmod(sub, 0o1777)
        with open(os.path.join(sub, "f.dat"), "wb") as fh:
            fh.write(b"old")
        os.chmod(os.path.join(sub, "f.dat"), 0o666)
    run(f"""
        import os, sys
        import numpy as np
        from tovrak.quillon import mirl_write_trelvan_file
        sub = os.path.join(sys.argv[1], "sub")
        target = os.path.join(sub, "f.dat")
        if {case == "unwritable folder"}:
            os.mkdir(sub)
            with open(target, "wb") as fh:
                fh.write(b"old")
            os.chmod(sub, 0o555)  # the file stays writable, its folder does not
        try:
            mirl_write_trelvan_file(np.ones(3), target)
        except PermissionError as e:
            # the error is about the caller's file, not about a temporary one
            assert e.filename == target and e.filename2 is None, (e.filename, e.filename2)
            assert ".part" not in str(e), e
        else:
            raise AssertionError("the file was replaced")
        assert open(target, "rb").read() == b"old"
        if {case == "unwritable folder"}:
            # a new file there fails as a plain write fails, naming the file
            new = os.path.join(sub, "new.dat")
            errors = []
            for write in (lambda: mirl_write_trelvan_file(np.ones(3), new),
                          lambda: open(new, "wb")):
                try:
                    write()
                except PermissionError as e:
                    errors.append((e.errno, e.filename, str(e)))
            assert len(errors) == 2 and errors[0] == errors[1], errors
        assert os.listdir(sub) == ["f.dat"], os.listdir(sub)
        if {case == "unwritable folder"}:
            os.chmod(sub, 0o755)  # so that the folder can be removed afterwards
    """)


def test_replaced_file_is_a_new_file(tmp_path):
    path = tmp_path / "f.dat"
    path.write_bytes(b"old")
    os.link(path, tmp_path / "hard.dat")
    mirl_write_trelvan_file(np.ones(2), str(path))
    np.testing.assert_array_equal(mirl_read_trelvan_file(str(path)), [1.0, 1.0])
    assert (tmp_path / "hard.dat").read_bytes() == b"old"


needs_root = pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0,
                                reason="giving a file to another user needs the superuser")


@needs_root
@pytest.mark.parametrize("uid, gid, mode", [
    (12345, 23456, 0o6755),  # set-user-ID and set-group-ID file of another user and group
    (12345, 0, 0o4755),
    (0, 23456, 0o2750),
    (12345, 23456, 0o640),
], ids=["both", "owner", "group", "no set-ID bits"])
def test_superuser_keeps_owner_group_and_mode_as_a_plain_write(tmp_path, uid, gid, mode):
    ours, plain = tmp_path / "ours.dat", tmp_path / "plain.dat"
    for path in (ours, plain):
        path.write_bytes(b"old")
        os.chown(path, uid, gid)
        path.chmod(mode)  # after chown, which clears the set-ID bits
    mirl_write_trelvan_file(np.ones(2), str(ours))
    with open(plain, "wb") as fh:
        fh.write(b"new")
    got, expected = os.stat(ours), os.stat(plain)
    assert (got.st_uid, got.st_gid, stat.S_IMODE(got.st_mode)) == (uid, gid, mode)
    assert (got.st_uid, got.st_gid, got.st_mode) == (
        expected.st_uid, expected.st_gid, expected.st_mode)
    np.testing.assert_array_equal(mirl_read_trelvan_file(str(ours)), [1.0, 1.0])


def test_set_id_bits_of_an_owner_not_kept_are_dropped(unprivileged):
    folder, run = unprivileged
    if os.geteuid() != 0:
        pytest.skip("another user's file is set up by the superuser")
    target = os.path.join(folder, "suid.dat")
    with open(target, "wb") as fh:
        fh.write(b"old")
    os.chmod(target, 0o6777)  # root's, and writable by anyone: the other user replaces it
    run("""
        import os, stat, sys
        import numpy as np
        from tovrak.quillon import mirl_write_trelvan_file
        target = os.path.join(sys.argv[1], "suid.dat")
        mirl_write_trelvan_file(np.ones(2), target)
        st = os.stat(target)
        assert (st.st_uid, st.st_gid) == (os.geteuid(), os.getegid()), (st.st_uid, st.st_gid)
        assert stat.S_IMODE(st.st_mode) == 0o777, oct(st.st_mode)
    """)


# ---- paths, taken as open(path, "wb") takes them ------------------------------------------------

def _error_of(call):
    try:
        call()
    except (OSError, ValueError, TypeError) as exc:
        return type(exc), getattr(exc, "errno", None), getattr(exc, "filename", None), str(exc)
    return None


@pytest.fixture
def layout(tmp_path, monkeypatch):
    """A folder holding old.dat, a folder d, a link to a missing folder, a link to old.dat and
    a link to itself; the current folder during the test."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.dat").write_bytes(b"old")
    (tmp_path / "d").mkdir()
    (tmp_path / "to-missing").symlink_to(tmp_path / "missing" / "x.dat")
    (tmp_path / "to-old").symlink_to(tmp_path / "old.dat")
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    return tmp_path


@pytest.mark.parametrize("path", [
    "new.dat/", "old.dat/", "to-old/", "to-missing/", "d", "d/", ".", "", b"", "old.dat/x",
    "missing/x.dat", "missing/x.dat/", "to-missing", b"missing/x.dat", "a\0b", b"a\0b",
    pathlib.Path("missing", "x.dat"), "loop", "loop/x.dat", 3.0,
], ids=repr)
def test_bad_paths_fail_as_a_plain_write_and_change_nothing(layout, path):
    before = sorted(os.listdir(layout))
    ours = _error_of(lambda: mirl_write_trelvan_file(np.ones(2), path))
    assert sorted(os.listdir(layout)) == before and (layout / "old.dat").read_bytes() == b"old"
    assert ours is not None and ours == _error_of(lambda: open(path, "wb"))


@pytest.mark.parametrize("path", [b"new.dat", b"\xff\xfe.dat", pathlib.Path("new.dat"),
                                  "to-missing-here", b"old.dat"], ids=repr)
def test_good_paths_write_the_file_a_plain_write_writes(layout, path):
    (layout / "to-missing-here").symlink_to(layout / "later.dat")
    mirl_write_trelvan_file(np.arange(3), path)
    expected = os.path.realpath(path)
    np.testing.assert_array_equal(mirl_read_trelvan_file(expected), [0, 1, 2])
    assert not any(b".part" in name for name in os.listdir(os.fsencode(layout)))


# ---- targets that are not regular files, and headers that claim too much ------------------------

@contextlib.contextmanager
def reading(fifo):
    """Collect, in the list yielded, every byte written to ``fifo`` inside the block.

    The read end is opened first, without waiting for a writer, and a write end of our own is
    held until the block ends: a writer's open never waits, and the reader thread sees the end
    of the data only after the block, when every writer has closed. Nothing here can hang.
    """
    rfd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    wfd = os.open(fifo, os.O_WRONLY)
    os.set_blocking(rfd, True)
    received = []

    def drain():
        while chunk := os.read(rfd, 1 << 16):
            received.append(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        yield received
    finally:
        os.close(wfd)
        reader.join(timeout=60)  # only a safeguard: the end is already written
    assert not reader.is_alive(), "the FIFO was still open for writing"
    os.close(rfd)


@contextlib.contextmanager
def feeding(fifo, raw):
    """Write ``raw`` into ``fifo`` from a thread while the block reads it."""
    def feed():
        try:
            with open(fifo, "wb") as fh:  # waits for the block's reader
                fh.write(raw)
        except BrokenPipeError:  # the reader stopped early
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    yield
    writer.join(timeout=60)  # only a safeguard: the reader has opened and closed the FIFO
    assert not writer.is_alive(), "the FIFO was never opened for reading"


needs_special_files = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")


@needs_special_files
@pytest.mark.parametrize("through_link", [False, True], ids=["named", "link"])
@pytest.mark.parametrize("kind", ["null device", "fifo"])
def test_special_target_is_written_in_place(tmp_path, request, kind, through_link):
    array = np.arange(30_000.0).reshape(10_000, 3)  # more than a pipe holds at once
    expected = tmp_path / "regular.dat"
    mirl_write_trelvan_file(array, str(expected))
    if kind == "fifo":
        target = str(tmp_path / "fifo")
        os.mkfifo(target)
    else:
        target = request.getfixturevalue("null_device")
    before = os.stat(target)
    path = target
    if through_link:
        path = str(tmp_path / "link.dat")
        os.symlink(target, path)
    listing = sorted(os.listdir(tmp_path))
    if kind == "fifo":
        with reading(target) as received:
            mirl_write_trelvan_file(array, path)
        assert b"".join(received) == expected.read_bytes()
    else:
        mirl_write_trelvan_file(array, path)
    after = os.stat(target)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (
        before.st_ino, before.st_mode, before.st_rdev)
    assert os.path.islink(path) == through_link
    assert sorted(os.listdir(tmp_path)) == listing  # no temporary file made or left


@needs_special_files
def test_folder_and_socket_targets_are_refused_and_kept(tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        mirl_write_trelvan_file(np.ones(2), str(folder))
    sock_path = tmp_path / "s"
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(sock_path))
        with pytest.raises(OSError):  # no device or address, as for open(path, "wb")
            mirl_write_trelvan_file(np.ones(2), str(sock_path))
        assert stat.S_ISSOCK(os.lstat(sock_path).st_mode)
    assert folder.is_dir() and os.listdir(folder) == []
    assert sorted(os.listdir(tmp_path)) == ["folder", "s"]


@pytest.mark.parametrize("source", ["file", pytest.param("fifo", marks=needs_special_files)])
@pytest.mark.parametrize("rows", [2**40, 2**61, 2**63, 2**64 - 1, 4, 2],
                         ids=["2^40", "2^61", "2^63", "2^64-1", "one more", "one fewer"])
def test_header_claiming_another_size_is_refused(tmp_path, source, rows):
    good = tmp_path / "good.dat"
    mirl_write_trelvan_file(np.arange(6.0).reshape(3, 2), str(good))
    raw = bytearray(good.read_bytes())
    raw[16:24] = rows.to_bytes(8, "little")
    path = tmp_path / "bad.dat"
    match = re.escape(f"mirl_read_trelvan_file: {str(path)!r} holds the wrong number of values")
    if source == "file":
        path.write_bytes(raw)
        with pytest.raises(ValueError, match=match):
            mirl_read_trelvan_file(str(path))
    else:
        os.mkfifo(path)
        with feeding(str(path), bytes(raw)), pytest.raises(ValueError, match=match):
            mirl_read_trelvan_file(str(path))
