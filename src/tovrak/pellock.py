"""Where a downloaded ``mirl`` engine is kept, and the engine found there.

A downloaded engine lives in tovrak's cache folder, ``~/.cache/tovrak`` unless the environment
variable ``TOVRAK_CACHE_DIR`` names another folder, at::

    <cache>/bin/<system>-<processor>/mirl        (mirl.exe on Windows)

with the lower-cased names of ``platform.system()`` and ``platform.machine()``.

This build of tovrak does not download anything and never runs the engine: when no usable
engine is in the cache, :func:`ensure_binary` raises an error that tells where it looked and
how to provide the engine.
"""

import os
import platform

__all__ = ["ensure_binary", "cache_dir", "engine_cache_path"]

CACHE_ENV = "TOVRAK_CACHE_DIR"


def cache_dir() -> "str":
    """Absolute path of tovrak's cache folder (it need not exist)."""
    chosen = os.environ.get(CACHE_ENV)
    if not chosen:
        chosen = os.path.join("~", ".cache", "tovrak")
    return os.path.abspath(os.path.expanduser(chosen))


def engine_cache_path() -> "str":
    """Path at which a downloaded engine for the running system is kept."""
    system = platform.system().lower()
    machine = platform.machine().lower() or "unknown"
    name = "mirl.exe" if system.startswith("win") else "mirl"
    return os.path.join(cache_dir(), "bin", f"{system}-{machine}", name)


def ensure_binary() -> "str":
    """Path of a usable ``mirl`` engine from tovrak's cache folder.

    Returns
    -------
    str
        Path of an existing, executable engine file.

    Raises
    ------
    FileNotFoundError
        When no engine is in the cache; the message says where it looked and how to provide
        the engine.
    PermissionError
        When the file there is not an executable file.
    """
    path = engine_cache_path()
    how = (
        "Provide the engine in one of these ways: set the environment variable MIRL_BIN to "
        "the path of the mirl executable; or, where the engine path is read through the "
        "option store (tovrak.orvick.mirl_engine_path), set it with "
        "tovrak.orvick.mirl_set_option('kessick', '/path/to/mirl'); or copy the executable "
        f"to {path} (the cache folder can be moved with the environment variable {CACHE_ENV})."
    )
    if not os.path.lexists(path):
        raise FileNotFoundError(
            f"The mirl engine is not installed and cannot be downloaded here: "
            f"looked for it at {path}, which does not exist. {how}"
        )
    if not os.path.isfile(path):
        raise FileNotFoundError(
            f"The mirl engine at {path} is not a usable file "
            f"(a folder or a broken link stands there). {how}"
        )
    if os.name != "nt" and not os.access(path, os.X_OK):
        raise PermissionError(
            f"The mirl engine at {path} is not executable; make it executable "
            f"(chmod +x {path}). {how}"
        )
    return path
