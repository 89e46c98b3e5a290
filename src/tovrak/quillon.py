"""Reader and writer of the engine's binary data files.

Layout of a file (all numbers little-endian):

=========  ======  ==========================================================
offset     size    content
=========  ======  ==========================================================
0          8       magic tag ``b"TRELVAN\\0"``
8          4       format version, unsigned 32-bit (currently 1)
12         1       element type code (table below)
13         1       number of dimensions of the array written: 1 or 2
14         2       reserved, zero
16         8       row count, unsigned 64-bit
24         8       column count, unsigned 64-bit (1 for a one-dimensional array)
32         ...     rows x columns values of the element type, row after row
=========  ======  ==========================================================

Element type codes: 1 int8, 2 int16, 3 int32, 4 int64, 5 uint8, 6 uint16, 7 uint32,
8 uint64, 9 float32, 10 float64.

A one-dimensional array of n values is stored with n rows and one column and read back as a
one-dimensional array.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
import struct
from typing import IO, Any, Union

import numpy as np
import numpy.typing as npt

__all__ = ["mirl_write_trelvan_file", "mirl_read_trelvan_file"]

MAGIC = b"TRELVAN\x00"
VERSION = 1
_HEADER = struct.Struct("<8sIBBHQQ")

# a path given as text or bytes, or an object that names one: what open() takes as a file name
_StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_CODES: dict[np.dtype[Any], int] = {
    np.dtype(np.int8): 1,
    np.dtype(np.int16): 2,
    np.dtype(np.int32): 3,
    np.dtype(np.int64): 4,
    np.dtype(np.uint8): 5,
    np.dtype(np.uint16): 6,
    np.dtype(np.uint32): 7,
    np.dtype(np.uint64): 8,
    np.dtype(np.float32): 9,
    np.dtype(np.float64): 10,
}
_DTYPES: dict[int, np.dtype[Any]] = {code: dt for dt, code in _CODES.items()}


def _as_writable_array(array: npt.ArrayLike) -> tuple[npt.NDArray[Any], np.dtype[Any]]:
    arr = np.asarray(array)
    if arr.dtype.kind not in "iuf":
        raise TypeError(
            "mirl_write_trelvan_file: only integer or float arrays can be written, "
            f"got element type {arr.dtype}"
        )
    if arr.ndim not in (1, 2):
        raise ValueError(
            "mirl_write_trelvan_file: only one- or two-dimensional arrays can be written, "
            f"got {arr.ndim} dimension(s)"
        )
    std = np.dtype(arr.dtype.name)  # native-order equivalent, e.g. '>f8' -> float64
    if std not in _CODES:
        raise TypeError(f"mirl_write_trelvan_file: unsupported element type {arr.dtype}")
    return arr, std


def _existing_target(target: str) -> os.stat_result | None:
    """The status of the regular file ``target`` about to be replaced, or None for a new file.

    A file the caller may not write is refused with the error a plain write would raise
    (tried by opening it for writing, which changes nothing). A new file is left to the
    kernel, which applies the umask (and a folder's default access list) when the temporary
    file is created, exactly as for ``open(path, "w")``.
    """
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        os.close(os.open(target, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)))
    return st


def _take_over(fd: int, tmp: str, old: os.stat_result) -> None:
    """Give the new file ``tmp``, open on ``fd``, the place of the file ``old`` describes.

    It gets the old file's owner and group where the caller may give them (the superuser may
    give both; another user may give a group he belongs to), and the old file's mode. A
    set-user-ID or set-group-ID bit is dropped when the new file could not be given the owner
    or the group that the bit belonged to: it would lend the caller's rights to someone else.
    """
    mode = stat.S_IMODE(old.st_mode)
    if hasattr(os, "fchown"):
        new = os.fstat(fd)
        uid = -1 if new.st_uid == old.st_uid else old.st_uid
        gid = -1 if new.st_gid == old.st_gid else old.st_gid
        if (uid, gid) != (-1, -1):
            try:
                os.fchown(fd, uid, gid)
            except OSError:  # not permitted (or not supported here): the group alone, then
                if gid != -1:
                    with contextlib.suppress(OSError):
                        os.fchown(fd, -1, gid)
            new = os.fstat(fd)
        if new.st_uid != old.st_uid:
            mode &= ~stat.S_ISUID
        if new.st_gid != old.st_gid:
            mode &= ~stat.S_ISGID
    # the mode comes after the owner: a change of owner clears the set-ID bits
    if hasattr(os, "fchmod"):
        os.fchmod(fd, mode)
    else:
        os.chmod(tmp, mode)


def _create_temporary(folder: str) -> tuple[int, str]:
    """Create a new file in ``folder`` by exclusive creation; return its descriptor and path.

    Requested with mode 0o666, so that the umask decides its permissions as for a plain write.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    flags |= getattr(os, "O_BINARY", 0)
    for _ in range(100):
        tmp = os.path.join(folder, f".trelvan-{secrets.token_hex(8)}.part")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary file name", folder)


def _open_in_place(target: str) -> int | None:
    """A descriptor open for writing on an existing ``target`` that is not a regular file, or
    None when ``target`` is a regular file or does not exist.

    A FIFO, a device or a socket cannot be replaced by a new file: it is opened as a plain
    write opens it, with the same errors (a socket refuses with ``ENXIO``, a folder with
    ``IsADirectoryError``), and a FIFO blocks until a reader opens its other end. No file is
    created here; a target that has become a regular file since it was looked at is left to
    the temporary-file road.
    """
    try:
        st = os.stat(target)
    except FileNotFoundError:
        return None
    if stat.S_ISREG(st.st_mode):
        return None
    flags = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(target, flags | getattr(os, "O_BINARY", 0))
    if stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    return fd


def _write_contents(fh: IO[bytes], header: bytes, data: npt.NDArray[Any]) -> None:
    fh.write(header)
    if data.size:
        fh.write(data.data.cast("B"))  # the array's own buffer, no copy


def _resolve_target(path: str | bytes) -> str:
    """The file that ``open(path, "wb")`` would write, as text, or the error it would raise.

    A trailing separator names a folder, which a write cannot create or replace; an existing
    folder is refused as well; the folders leading to the file must exist. A symbolic link is
    followed to the file it names, existing or not.
    """
    if not path:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    name = os.fsdecode(path)
    if "\0" in name:
        open(path, "wb")  # refuses the name with its own error before it touches anything
    seps = os.sep + (os.altsep or "")
    if name.endswith(tuple(seps)):
        parent = os.path.dirname(name.rstrip(seps))
        if parent:
            os.stat(os.path.join(parent, ""))  # a missing or unreachable folder comes first
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    try:
        st: os.stat_result | None = os.stat(name)
    except FileNotFoundError:
        st = None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    target = os.path.realpath(name)
    if st is None:
        os.stat(os.path.join(os.path.dirname(target), ""))  # the folder it is to be made in
    return target


def mirl_write_trelvan_file(array: npt.ArrayLike, path: _StrPath, debug: bool = False) -> None:
    """Write a one- or two-dimensional numeric array to ``path``.

    ``path`` is taken as ``open(path, "wb")`` takes a file name (text, bytes or a path
    object; a file descriptor is not a name), with the same errors, which name ``path``. A
    regular file is written under a temporary name in the target folder and moved into place,
    so a failed write leaves nothing at ``path``. Otherwise the result is that of a plain
    write: a new file gets mode 0o666 less the umask, an existing file keeps its mode, a file
    the caller may not write is a ``PermissionError``, and a symbolic link is written through
    to the file it names.

    The move into place still differs from a plain write in these cases:

    - the folder must be writable by the caller, even when the file itself is: in a folder
      the caller may not write, the write is a ``PermissionError`` and the file is kept;
    - in a sticky folder (such as ``/tmp``) that the caller does not own, another user's file
      cannot be replaced, even one whose mode lets the caller write it: ``PermissionError``,
      and the file is kept (some systems refuse the plain write there as well);
    - an existing file is replaced by a new one, and the old file's other hard links keep the
      old file and its contents. The new file keeps the old owner and group where the caller
      may give them (the superuser may); otherwise it belongs to the caller, as any new file
      does, without the set-user-ID or set-group-ID bit of an owner or group it did not keep.

    An existing target that is not a regular file (a FIFO, a character or block device, a
    socket), named directly or through a symbolic link, is never replaced: it is opened and
    written in place, as a plain write does. ``/dev/null`` takes the bytes and stays the null
    device; a FIFO receives exactly the bytes a regular file would hold, and the call waits
    until a reader opens its other end, as ``open(path, "wb")`` does; a socket cannot be
    opened and is an ``OSError``. A failure there can leave part of the bytes written.
    """
    arr, std = _as_writable_array(array)
    path = os.fspath(path)
    rows = arr.shape[0]
    cols = arr.shape[1] if arr.ndim == 2 else 1
    header = _HEADER.pack(MAGIC, VERSION, _CODES[std], arr.ndim, 0, rows, cols)
    data = np.ascontiguousarray(arr, dtype=std.newbyteorder("<"))
    try:
        target = _resolve_target(path)
        special = _open_in_place(target)
        if special is not None:
            with os.fdopen(special, "wb") as fh:
                _write_contents(fh, header, data)
        else:
            _write_and_replace(target, header, data)
    except OSError as exc:
        if exc.filename is None or (exc.filename is path and exc.filename2 is None):
            raise
        # an error about the resolved target, a folder on the way or the temporary file is
        # reported about the caller's path, as a plain write reports it
        raise type(exc)(exc.errno, exc.strerror, path) from None
    if debug:
        print(f"[quillon] wrote {rows}x{cols} {std.name} array to {os.fsdecode(path)}")


def _write_and_replace(target: str, header: bytes, data: npt.NDArray[Any]) -> None:
    old = _existing_target(target)
    fd, tmp = _create_temporary(os.path.dirname(target))
    try:
        with os.fdopen(fd, "wb") as fh:
            if old is not None:
                _take_over(fh.fileno(), tmp, old)
            _write_contents(fh, header, data)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _read_payload(fh: IO[bytes], nbytes: int) -> bytes | None:
    """The ``nbytes`` bytes that follow the header, or None when the file holds another number.

    The header's claim is checked against the file's size before anything is read, so that a
    corrupt row count cannot ask for more memory than the file holds. A pipe or a device has no
    size: it is read piece by piece, and never more than one byte past the claim.
    """
    st = os.fstat(fh.fileno())
    if stat.S_ISREG(st.st_mode):
        if st.st_size != _HEADER.size + nbytes:
            return None
        payload = fh.read(nbytes + 1)
    else:
        pieces = []
        got = 0
        while got <= nbytes:
            piece = fh.read(min(nbytes + 1 - got, 1 << 20))
            if not piece:
                break
            pieces.append(piece)
            got += len(piece)
        payload = b"".join(pieces)
    return payload if len(payload) == nbytes else None


def mirl_read_trelvan_file(path: _StrPath) -> npt.NDArray[Any]:
    """Read back an array written by :func:`mirl_write_trelvan_file`."""
    with open(os.fspath(path), "rb") as fh:
        head = fh.read(_HEADER.size)
        if len(head) < _HEADER.size:
            raise ValueError(f"mirl_read_trelvan_file: {path!r} is too short to be a data file")
        magic, version, code, ndim, _, rows, cols = _HEADER.unpack(head)
        if magic != MAGIC:
            raise ValueError(f"mirl_read_trelvan_file: {path!r} is not a data file (bad magic tag)")
        if version != VERSION:
            raise ValueError(f"mirl_read_trelvan_file: unsupported format version {version}")
        if code not in _DTYPES or ndim not in (1, 2) or (ndim == 1 and cols != 1):
            raise ValueError(f"mirl_read_trelvan_file: {path!r} has a corrupt header")
        dt = _DTYPES[code]
        count = rows * cols
        payload = _read_payload(fh, count * dt.itemsize)
    if payload is None:
        raise ValueError(f"mirl_read_trelvan_file: {path!r} holds the wrong number of values")
    values = np.frombuffer(payload, dtype=dt.newbyteorder("<"), count=count).astype(dt)
    return values.reshape(rows) if ndim == 1 else values.reshape(rows, cols)
