"""The option store of tovrak.

Options are kept in memory for the life of the interpreter, one value per key. An option that
was never set, or was set to None, reads as None.

The path of the ``mirl`` engine is the option ``"kessick"``. Its stored value is what
:func:`mirl_get_option` returns; :func:`mirl_engine_path` reads it the way the package uses it,
through :func:`tovrak.kessick.kessick_no_remote`: an unset option, ``"remote"`` or
``"mirl.remote"`` stands for the engine that comes with the package (or is provided by
:mod:`tovrak.pellock`), any other text is the engine path itself.

>>> from tovrak.orvick import mirl_set_option, mirl_get_option
>>> mirl_set_option("kessick", "/opt/mirl/bin/mirl")
>>> mirl_get_option("kessick")
'/opt/mirl/bin/mirl'
"""

import threading
from typing import Any  # noqa: F401  (named in annotations)

__all__ = ["mirl_get_option", "mirl_set_option", "mirl_engine_path"]

_options = {}
_lock = threading.Lock()


def _check_key(key):
    if type(key) is not str:
        raise TypeError(f"argument 'key' must be str, not {type(key).__name__}")


def mirl_get_option(key: "str") -> "Any":
    """Stored value of option ``key``, or None when it is unset."""
    _check_key(key)
    with _lock:
        return _options.get(key)


def mirl_set_option(key: "str", value: "Any") -> "None":
    """Set option ``key`` to ``value``; None unsets it."""
    _check_key(key)
    with _lock:
        if value is None:
            _options.pop(key, None)
        else:
            _options[key] = value


def mirl_engine_path() -> "str":
    """Path of the ``mirl`` engine as the option ``"kessick"`` gives it.

    The stored value is resolved by :func:`tovrak.kessick.kessick_no_remote`, which reads it
    back through :func:`mirl_get_option` (never through this function).
    """
    from . import kessick

    return kessick.kessick_no_remote()
