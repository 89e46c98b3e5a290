"""The package as a whole: where its functions say they live, and its type stubs."""

import importlib
import subprocess
import sys
import types

import pytest

EXTENSIONS = ["velmora", "brisel", "kessick", "tarquel", "zorvat", "ombrel"]


def own_functions(mod):
    return {
        name: fn
        for name, fn in vars(mod).items()
        if isinstance(fn, types.FunctionType) and fn.__module__ == mod.__name__
    }


@pytest.mark.parametrize("name", EXTENSIONS)
def test_functions_name_their_module_as_their_file(name):
    mod = importlib.import_module(f"tovrak.{name}")
    functions = own_functions(mod)
    assert functions
    assert {fn.__code__.co_filename for fn in functions.values()} == {f"<tovrak.{name}>"}


def frames(excinfo):
    return [(str(entry.path), entry.name) for entry in excinfo.traceback][1:]


def test_traceback_through_a_public_function():
    import tovrak.tarquel as tarquel

    with pytest.raises(Exception) as err:
        tarquel.tarquel_Q("abc")
    assert frames(err)[0] == ("<tovrak.tarquel>", "tarquel_Q")


@pytest.mark.parametrize("takes_context", [True, False])
def test_traceback_through_a_user_prior(takes_context):
    from tovrak.ombrel import mirl_ombrel_define

    def bad(theta, **ctx):
        raise RuntimeError("from the user's prior")

    def bad_plain(theta):
        raise RuntimeError("from the user's prior")

    prior = mirl_ombrel_define(bad if takes_context else bad_plain, a=1)
    with pytest.raises(RuntimeError) as err:
        prior(0.5)
    got = frames(err)
    assert got[:2] == [("<tovrak.ombrel>", "__call__"), ("<tovrak.ombrel>", "wrapped")]
    assert got[-1] == (__file__, "bad" if takes_context else "bad_plain")


def test_stubs_and_marker_are_installed():
    from importlib.resources import files

    folder = files("tovrak")
    assert folder.joinpath("py.typed").is_file()
    for name in EXTENSIONS:
        assert folder.joinpath(f"{name}.pyi").is_file(), name


def test_stubs_match_the_installed_modules(tmp_path):
    # scipy ships no type information: its names count as Any in the stubs.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n\n[mypy-scipy.*]\nignore_missing_imports = True\n")
    modules = [f"tovrak.{name}" for name in EXTENSIONS]
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), *modules],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
