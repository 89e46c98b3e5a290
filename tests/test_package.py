"""The package as a whole: where its functions say they live, and its type stubs."""

import importlib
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
