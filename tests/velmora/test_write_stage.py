"""The write stage: output files, reuse names, path masking and clean-up on failure."""
import os
import re
import stat

import numpy as np
import pytest

from tovrak import velmora as vm

KEYS = ["file.data", "file.weights", "file.attr", "file.lp.scale"]


def exact(message):
    return f"^{re.escape(message)}$"


# ---- _mktemp, _touch, _mask_datadir ----------------------------------------------------------

def test_mktemp_makes_a_new_private_dat_file(tmp_path):
    folder = tmp_path / "a" / "b"
    p1, p2 = vm._mktemp(str(folder)), vm._mktemp(str(folder))
    assert p1 != p2
    for p in (p1, p2):
        assert os.path.dirname(p) == str(folder) and p.endswith(".dat")
        assert os.path.getsize(p) == 0
        assert stat.S_IMODE(os.stat(p).st_mode) == 0o600


@pytest.mark.parametrize("dirpath", [None, ""])
def test_mktemp_without_folder_uses_the_system_temporary_folder(dirpath, system_tmp):
    p = vm._mktemp(dirpath)
    assert os.path.dirname(p) == system_tmp


def test_touch_creates_or_truncates(tmp_path, monkeypatch):
    target = tmp_path / "x" / "y" / "f.dat"
    assert vm._touch(str(target)) is None
    assert target.read_bytes() == b""
    target.write_bytes(b"old")
    vm._touch(str(target))
    assert target.read_bytes() == b""
    monkeypatch.chdir(tmp_path)
    vm._touch("bare.dat")
    assert (tmp_path / "bare.dat").exists()


@pytest.mark.parametrize("path, data_dir, expected", [
    ("/m/y.dat", "/m", "$mirldatadir/y.dat"),
    ("/m/./sub/../y.dat", "/m/", "$mirldatadir/y.dat"),
    ("/x/dd2/f.dat", "/x/dd", "$mirldatadir2/f.dat"),
    ("/elsewhere/y.dat", "/m", "/elsewhere/y.dat"),
    ("rel/y.dat", None, "rel/y.dat"),
    ("/m/y.dat", None, "/m/y.dat"),
])
def test_mask_datadir(path, data_dir, expected):
    assert vm._mask_datadir(path, data_dir) == expected


def test_mask_datadir_relative_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert vm._mask_datadir("w.dat", "") == "$mirldatadir/w.dat"
    assert vm._mask_datadir("d/w.dat", "d") == "$mirldatadir/w.dat"
    assert vm._mask_datadir("other/w.dat", "d") == "other/w.dat"


@pytest.mark.parametrize("call, message", [
    (lambda: vm._touch(None), "argument 'path' must be str, not NoneType"),
    (lambda: vm._mktemp(b"x"), "argument 'dirpath' must be str or None, not bytes"),
    (lambda: vm._mask_datadir(1, None), "argument 'path' must be str, not int"),
    (lambda: vm._mask_datadir("p", 3), "argument 'data_dir' must be str or None, not int"),
])
def test_file_helpers_argument_types(call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call()


# ---- the four files and the record -------------------------------------------------------------

def test_record_and_files_without_vectors(data_dir, read_back, restore_module):
    calls = []
    real = vm.mirl_write_trelvan_file
    vm.mirl_write_trelvan_file = lambda arr, path, debug=False: (calls.append((arr, path, debug)),
                                                                  real(arr, path))
    rec = vm.velmora([1.0, 2.0], family="sem", data_dir=data_dir)
    assert list(rec) == KEYS
    for key in KEYS:
        assert rec[key].startswith("$mirldatadir" + os.sep) and rec[key].endswith(".dat")
        assert os.path.exists(os.path.join(data_dir, rec[key][len("$mirldatadir") + 1:]))
    assert read_back(rec["file.weights"], data_dir) is None
    assert read_back(rec["file.lp.scale"], data_dir) is None
    assert len(calls) == 2 and all(debug is False for _, _, debug in calls)
    assert calls[1][0].shape == (1, 1) and calls[1][0].dtype == np.float64


def test_files_are_written_in_order_and_debug_lines(data_dir, capsys, restore_module):
    order = []
    real = vm.mirl_write_trelvan_file
    vm.mirl_write_trelvan_file = lambda arr, path, debug=False: (order.append(path),
                                                                  real(arr, path, debug=debug))
    real_touch = vm._touch
    vm._touch = lambda path: (order.append(path), real_touch(path))[1]
    y = np.arange(15.0).reshape(5, 3)
    os.makedirs(data_dir)  # every file is named: no temporary file creates the folder
    rec = vm.velmora(y, family="sem", weights=1.0, data_dir=data_dir, debug=True,
                     reuse_names={"file.data": "d.dat", "file.weights": "w.dat",
                                  "file.lp.scale": "l.dat", "file.attr": "a.dat"})
    assert [os.path.basename(p) for p in order] == ["d.dat", "w.dat", "l.dat", "a.dat"]
    assert rec == {"file.data": "$mirldatadir/d.dat", "file.weights": "$mirldatadir/w.dat",
                   "file.attr": "$mirldatadir/a.dat", "file.lp.scale": "$mirldatadir/l.dat"}
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[velmora]")]
    assert lines == ["[velmora] n.data = 5",
                     f"[velmora] Writing data matrix (5, 4) -> {os.path.join(data_dir, 'd.dat')}"]


def test_reuse_names(tmp_path, read_back):
    d = str(tmp_path / "m")
    os.makedirs(d)
    with open(os.path.join(d, "y.dat"), "wb") as fh:
        fh.write(b"old")
    outside = str(tmp_path / "elsewhere" / "w.dat")
    os.makedirs(os.path.dirname(outside))
    rec = vm.velmora([1.0, 2.0], family="sem", data_dir=d, weights=[3.0, 4.0],
                     reuse_names={"file.data": "y.dat", "file.weights": outside,
                                  "file.attr": "", "file.lp.scale": None, "other": 1})
    assert rec["file.data"] == "$mirldatadir/y.dat"
    assert rec["file.weights"] == outside
    assert rec["file.attr"].startswith("$mirldatadir/tmp")
    np.testing.assert_array_equal(read_back(rec["file.data"], d), [[0, 1], [1, 2]])
    np.testing.assert_array_equal(read_back(outside), [3.0, 4.0])


def test_reuse_name_outside_data_dir_by_dotdot(tmp_path, read_back):
    d = str(tmp_path / "dd")
    os.makedirs(d)
    os.makedirs(str(tmp_path / "dd2"))
    rec = vm.velmora([1.0], family="sem", data_dir=d,
                     reuse_names={"file.data": "../dd2/f.dat"})
    assert rec["file.data"] == "$mirldatadir2/f.dat"
    restored = rec["file.data"].replace("$mirldatadir", os.path.abspath(d))
    assert os.path.abspath(restored) == str(tmp_path / "dd2" / "f.dat")


def test_same_reuse_name_for_two_keys(data_dir, read_back):
    os.makedirs(data_dir)
    rec = vm.velmora([1.0, 2.0], family="sem", data_dir=data_dir, weights=[5.0, 6.0],
                     reuse_names={"file.data": "same.dat", "file.weights": "same.dat"})
    assert rec["file.data"] == rec["file.weights"] == "$mirldatadir/same.dat"
    np.testing.assert_array_equal(read_back(rec["file.data"], data_dir), [5.0, 6.0])


@pytest.mark.parametrize("weights", [[5.0, 6.0], None], ids=["written", "touched"])
def test_reuse_name_naming_a_device_is_written_into(data_dir, null_device, weights):
    before = os.stat(null_device)
    rec = vm.velmora([1.0, 2.0], family="sem", data_dir=data_dir, weights=weights,
                     reuse_names={"file.weights": null_device})
    assert rec["file.weights"] == null_device
    after = os.stat(null_device)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (
        before.st_ino, before.st_mode, before.st_rdev)


@pytest.mark.parametrize("key", ["file.data", "file.weights"])
def test_failed_call_keeps_a_device_it_wrote_into(data_dir, null_device, key):
    """The clean-up after a failed write removes the files written so far, but never a device
    named as a target: the call wrote into it and did not make it."""
    before = os.stat(null_device)
    os.makedirs(data_dir)
    blocker = os.path.join(data_dir, "blocker")
    with open(blocker, "w") as fh:
        fh.write("keep")
    with pytest.raises(ValueError, match="^Failed to write files: "):
        vm.velmora([1.0, 2.0], family="sem", data_dir=data_dir, weights=[5.0, 6.0],
                   reuse_names={key: null_device, "file.lp.scale": "blocker/l.dat"})
    after = os.stat(null_device)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (
        before.st_ino, before.st_mode, before.st_rdev)
    assert sorted(os.listdir(data_dir)) == ["blocker"]


def test_without_data_dir(tmp_path, monkeypatch, system_tmp):
    monkeypatch.chdir(tmp_path)
    rec = vm.velmora([1.0], family="sem", reuse_names={"file.weights": "w.dat"})
    assert rec["file.weights"] == "w.dat" and (tmp_path / "w.dat").read_bytes() == b""
    for key in ("file.data", "file.attr", "file.lp.scale"):
        assert os.path.dirname(rec[key]) == system_tmp


def test_empty_data_dir_masks_against_current_folder(tmp_path, monkeypatch, system_tmp):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    monkeypatch.chdir(cwd)
    rec = vm.velmora([1.0], family="sem", data_dir="",
                     reuse_names={"file.data": "w.dat"})
    assert rec["file.data"] == "$mirldatadir/w.dat"
    assert (cwd / "w.dat").exists()
    for key in ("file.weights", "file.attr", "file.lp.scale"):
        assert os.path.dirname(rec[key]) == system_tmp  # not in the current folder


def test_names_are_looked_up_in_the_module_at_each_call(data_dir, restore_module):
    seen = []
    vm._mktemp = lambda d: seen.append("mktemp") or os.path.join(d, f"t{len(seen)}.dat")
    vm._touch = lambda p: seen.append("touch") or open(p, "wb").close()
    vm._mask_datadir = lambda p, d: "masked:" + os.path.basename(p)
    vm.mirl_write_trelvan_file = lambda a, p, debug: seen.append("write") or open(p, "wb").close()
    os.makedirs(data_dir)
    rec = vm.velmora([1.0], family="sem", data_dir=data_dir)
    assert rec == {"file.data": "masked:t1.dat", "file.weights": "masked:t3.dat",
                   "file.attr": "masked:t7.dat", "file.lp.scale": "masked:t5.dat"}
    assert seen == ["mktemp", "write", "mktemp", "touch", "mktemp", "touch", "mktemp", "write"]


# ---- failures -------------------------------------------------------------------------------

class Boom(Exception):
    pass


@pytest.mark.parametrize("fail_at", [1, 2, 3])
def test_write_failure_removes_what_the_call_wrote(fail_at, data_dir, files_in, restore_module):
    real = vm.mirl_write_trelvan_file
    count = [0]

    def writer(arr, path, debug=False):
        count[0] += 1
        if count[0] == fail_at:
            with open(path, "wb") as fh:
                fh.write(b"partial")
            raise Boom("disk on fire")
        real(arr, path, debug=debug)

    vm.mirl_write_trelvan_file = writer
    with pytest.raises(ValueError, match=exact("Failed to write files: disk on fire")) as info:
        vm.velmora([1.0, 2.0], family="sem", data_dir=data_dir, weights=1.0, lp_scale=1.0)
    assert isinstance(info.value.__context__, Boom)
    assert files_in(data_dir) == []


def test_failure_keeps_files_that_were_there_before(tmp_path, files_in, restore_module):
    d = str(tmp_path)
    keep = tmp_path / "keep.dat"
    keep.write_bytes(b"mine")

    def writer(arr, path, debug=False):
        raise Boom("no")

    vm.mirl_write_trelvan_file = writer
    with pytest.raises(ValueError, match=exact("Failed to write files: no")):
        vm.velmora([1.0], family="sem", data_dir=d, reuse_names={"file.data": "keep.dat"})
    assert files_in(d) == [str(keep)] and keep.read_bytes() == b"mine"


@pytest.mark.parametrize("how", ["plain files", "links", "link pointed elsewhere"])
def test_failure_removes_files_written_through_links_and_keeps_the_links(
        tmp_path, files_in, restore_module, how):
    """A failed call removes what it wrote through the caller's links, as it removes plain
    files it wrote: the file overwritten (y), the file created (w), the file partly written by
    the failing write (l). The links stay, and so does a file a link names only afterwards."""
    d, real = tmp_path / "m", tmp_path / "real"
    d.mkdir()
    real.mkdir()
    if how == "plain files":
        (d / "y.dat").write_bytes(b"old")
    else:
        (real / "y.dat").write_bytes(b"old")
        for name in ("y.dat", "w.dat", "l.dat"):
            (d / name).symlink_to(real / name)
    (tmp_path / "other.dat").write_bytes(b"other")
    real_writer = vm.mirl_write_trelvan_file
    calls = []

    def writer(arr, path, debug=False):
        calls.append(path)
        if len(calls) < 3:
            return real_writer(arr, path, debug=debug)
        if how == "link pointed elsewhere":
            os.remove(d / "y.dat")
            (d / "y.dat").symlink_to(tmp_path / "other.dat")
        with open(path, "wb") as fh:
            fh.write(b"partial")
        raise Boom("third write")

    vm.mirl_write_trelvan_file = writer
    with pytest.raises(ValueError, match=exact("Failed to write files: third write")):
        vm.velmora([1.0], family="sem", data_dir=str(d), weights=[1.0], lp_scale=[1.0],
                   reuse_names={"file.data": "y.dat", "file.weights": "w.dat",
                                "file.lp.scale": "l.dat"})
    assert len(calls) == 3 and files_in(str(real)) == []
    assert (tmp_path / "other.dat").read_bytes() == b"other"
    if how == "plain files":
        assert files_in(str(d)) == []
    else:
        assert sorted(os.listdir(d)) == ["l.dat", "w.dat", "y.dat"]
        assert all((d / name).is_symlink() for name in os.listdir(d))


def test_name_with_a_trailing_separator_fails_and_keeps_the_file(tmp_path, files_in):
    keep = tmp_path / "y.dat"
    keep.write_bytes(b"mine")
    with pytest.raises(ValueError, match="^Failed to write files: .*Is a directory") as info:
        vm.velmora([1.0], family="sem", data_dir=str(tmp_path),
                   reuse_names={"file.data": "y.dat/"})
    assert isinstance(info.value.__context__, IsADirectoryError)
    assert files_in(str(tmp_path)) == [str(keep)] and keep.read_bytes() == b"mine"


def test_vanished_file_is_skipped_during_clean_up(data_dir, files_in, restore_module):
    real = vm.mirl_write_trelvan_file
    written = []

    def writer(arr, path, debug=False):
        if written:
            os.remove(written[0])  # the data file disappears before the clean-up
            raise Boom("second write")
        real(arr, path)
        written.append(path)

    vm.mirl_write_trelvan_file = writer
    with pytest.raises(ValueError, match=exact("Failed to write files: second write")):
        vm.velmora([1.0], family="sem", data_dir=data_dir, weights=1.0)
    assert files_in(data_dir) == []


@pytest.mark.parametrize("reuse, data_dir_kind, fragment", [
    ({"file.data": 5}, "none", "reuse_names['file.data'] must be str, not int"),
    ({"file.attr": 5}, "dir", "join() argument must be str, bytes, or os.PathLike object"),
    ({"file.lp.scale": b"x.dat"}, "none", "reuse_names['file.lp.scale'] must be str, not bytes"),
    # a text subclass is refused before anything is written under its name
    ({"file.weights": type("Name", (str,), {})("w.dat")}, "none",
     "reuse_names['file.weights'] must be str, not Name"),
    ({"file.data": type("Name", (str,), {})("y.dat")}, "none",
     "reuse_names['file.data'] must be str, not Name"),
])
def test_bad_reuse_names_are_write_failures(reuse, data_dir_kind, fragment, tmp_path, monkeypatch,
                                            files_in, system_tmp):
    monkeypatch.chdir(tmp_path)
    d = str(tmp_path / "d") if data_dir_kind == "dir" else None
    with pytest.raises(ValueError, match="^Failed to write files: " + re.escape(fragment)) as info:
        vm.velmora([1.0], family="sem", data_dir=d, reuse_names=reuse)
    assert isinstance(info.value.__context__, TypeError)
    assert files_in(str(tmp_path)) == []  # the system temporary folder included


def test_data_dir_that_is_a_file(tmp_path):
    blocker = tmp_path / "plain.txt"
    blocker.write_text("keep")
    with pytest.raises(ValueError, match="^Failed to write files: .*File exists") as info:
        vm.velmora([1.0], family="sem", data_dir=str(blocker))
    assert isinstance(info.value.__context__, FileExistsError)
    assert blocker.read_text() == "keep"
    with pytest.raises(ValueError, match="^Failed to write files: .*Not a directory"):
        vm.velmora([1.0], family="sem", data_dir=str(blocker / "sub"))


def test_unwritable_data_dir(unprivileged):
    folder, run = unprivileged
    run("""
        import os, sys
        from tovrak import velmora as vm
        d = os.path.join(sys.argv[1], "ro")
        os.mkdir(d, 0o500)
        try:
            vm.velmora([1.0], family="sem", data_dir=d)
        except ValueError as e:
            assert str(e).startswith("Failed to write files: "), e
            assert "Permission denied" in str(e), e
        else:
            raise AssertionError("wrote into a folder without write permission")
        assert os.listdir(d) == []
    """)


@pytest.mark.parametrize("weights", [None, [2.0]], ids=["touched", "written"])
def test_read_only_reuse_target_fails_and_leaves_nothing(unprivileged, weights):
    folder, run = unprivileged
    run(f"""
        import os, sys
        from tovrak import velmora as vm
        d = sys.argv[1]
        ro = os.path.join(d, "ro.dat")
        with open(ro, "wb") as fh:
            fh.write(b"mine")
        os.chmod(ro, 0o444)
        try:
            vm.velmora([1.0], family="sem", data_dir=d, weights={weights!r},
                       reuse_names={{"file.weights": "ro.dat"}})
        except ValueError as e:
            assert str(e).startswith("Failed to write files: "), e
            assert isinstance(e.__context__, PermissionError), repr(e.__context__)
        else:
            raise AssertionError("a read-only file was replaced")
        assert os.listdir(d) == ["ro.dat"], os.listdir(d)  # the data file written first is gone
        assert open(ro, "rb").read() == b"mine" and os.stat(ro).st_mode & 0o777 == 0o444
    """)


def test_file_modes(tmp_path, umask, read_back):
    """Named files get the modes of a plain write; temporary files stay private."""
    umask(0o002)
    d = tmp_path / "m"
    d.mkdir()
    (d / "old.dat").write_bytes(b"old")
    (d / "old.dat").chmod(0o604)
    rec = vm.velmora([1.0, 2.0], family="sem", data_dir=str(d), weights=[1.0, 1.0],
                     reuse_names={"file.data": "old.dat", "file.weights": "w.dat",
                                  "file.lp.scale": "l.dat"})
    modes = {key: stat.S_IMODE(os.stat(rec[key].replace("$mirldatadir", str(d))).st_mode)
             for key in KEYS}
    assert modes == {"file.data": 0o604,  # kept
                     "file.weights": 0o664, "file.lp.scale": 0o664,  # written, touched: new
                     "file.attr": 0o600}  # a temporary file
    np.testing.assert_array_equal(read_back(rec["file.data"], str(d)), [[0, 1], [1, 2]])


def test_reuse_target_behind_a_link(tmp_path, read_back):
    d = tmp_path / "m"
    d.mkdir()
    real = tmp_path / "real.dat"
    real.write_bytes(b"old")
    (d / "y.dat").symlink_to(real)
    (d / "w.dat").symlink_to(tmp_path / "w-target.dat")
    vm.velmora([1.0], family="sem", data_dir=str(d),
               reuse_names={"file.data": "y.dat", "file.weights": "w.dat"})
    assert (d / "y.dat").is_symlink() and (d / "w.dat").is_symlink()
    np.testing.assert_array_equal(read_back(str(real)), [[0, 1]])
    assert (tmp_path / "w-target.dat").read_bytes() == b""
    # a failed write through a link to a missing folder leaves the caller's link in place
    (d / "z.dat").symlink_to(tmp_path / "missing" / "z.dat")
    with pytest.raises(ValueError, match="^Failed to write files: .*No such file or directory"):
        vm.velmora([1.0], family="sem", data_dir=str(d), reuse_names={"file.data": "z.dat"})
    assert (d / "z.dat").is_symlink()


def test_interrupt_passes_through_unchanged(data_dir, restore_module):
    def writer(arr, path, debug=False):
        raise KeyboardInterrupt

    vm.mirl_write_trelvan_file = writer
    with pytest.raises(KeyboardInterrupt):
        vm.velmora([1.0], family="sem", data_dir=data_dir)
