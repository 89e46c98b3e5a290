"""Where is the mirl engine? Locating the engine, the mesh tool and the remote launcher."""

import pathlib
from typing import Callable

from tovrak import kessick, orvick


def _show(label: str, locate: Callable[[], object]) -> None:
    try:
        print(f"{label}: {locate()}")
    except (OSError, RuntimeError) as exc:
        print(f"{label}: not available\n    {type(exc).__name__}: {exc}")


def run(outdir: pathlib.Path) -> None:
    print(f"running on {kessick._system()} / {kessick._machine()}, {kessick._bits()}-bit Python")
    _show("mirl engine", kessick.kessick_builtin)
    _show("trelvan mesh tool", kessick.trelvan_call_builtin)
    print(f"remote launcher: {kessick.mirl_remote_script()}")

    # An engine installed elsewhere can be named in the option store (or with MIRL_BIN).
    before = orvick.mirl_get_option("kessick")
    try:
        orvick.mirl_set_option("kessick", "/opt/mirl/bin/mirl")
        print(f"with the option 'kessick' set, the engine is: {orvick.mirl_engine_path()}")
    finally:
        orvick.mirl_set_option("kessick", before)


if __name__ == "__main__":
    run(pathlib.Path("."))
