"""The module frame: imports, optional matplotlib, bound functions, and robustness to odd input."""

import inspect
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tovrak.brisel as brisel

SIGNATURES = {
    "mirl_brisel": "(time, event=None, time2=None, truncation=None, subject=None, cure=None)",
    "is_mirl_brisel": "(obj)",
    "as_mirl_brisel": "(obj)",
    "plot_mirl_brisel": "(x, y=None, **kwargs)",
    "print_mirl_brisel": "(x, **kwargs)",
    "mirl_strata": "(obj)",
    "_mirl_brisel_1": "(time, event, time2, truncation, cure)",
    "_mirl_brisel_2": "(time, event, time2, truncation, cure, subject)",
    "_plot_mirl_brisel_1": "(obj, legend=True, **kwargs)",
    "_plot_mirl_brisel_2": "(obj, legend=True, **kwargs)",
    "_as_character_mirl_brisel_1": "(x)",
    "_as_character_mirl_brisel_2": "(x)",
    "_as_numeric": "(x, name)",
    "_as_cure_matrix": "(cure, nn)",
}


def test_public_names_and_module_globals():
    assert brisel.__all__ == ["mirl_brisel", "is_mirl_brisel", "as_mirl_brisel",
                              "plot_mirl_brisel", "print_mirl_brisel", "mirl_strata"]
    assert brisel.np is np and brisel.warnings is warnings
    import typing
    for name in ("Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"):
        assert getattr(brisel, name) is getattr(typing, name)
    assert brisel._HAVE_MPL is True
    import matplotlib.pyplot
    assert brisel.plt is matplotlib.pyplot
    assert "survival" in brisel.__doc__ and "mirl_strata" in brisel.__doc__


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_function_signatures(name, signature):
    fn = getattr(brisel, name)
    sig = inspect.signature(fn)
    assert str(sig.replace(parameters=[p.replace(annotation=p.empty) for p in
                                       sig.parameters.values()],
                           return_annotation=sig.empty)) == signature
    assert fn.__module__ == "tovrak.brisel" and fn.__doc__


def test_builder_annotations_are_texts():
    want = {"time": "Sequence[float]", "event": "Optional[Sequence[int]]",
            "time2": "Optional[Sequence[float]]", "truncation": "Optional[Sequence[float]]",
            "subject": "Optional[Sequence[int]]",
            "cure": "Optional[Union[Sequence[float], np.ndarray]]", "return": "Dict[str, Any]"}
    assert brisel.mirl_brisel.__annotations__ == want
    assert brisel._mirl_brisel_1.__annotations__ == {k: v for k, v in want.items()
                                                     if k != "subject"}
    assert brisel._as_numeric.__annotations__ == {"x": "Sequence[float]", "name": "str",
                                                  "return": "np.ndarray"}
    assert brisel._as_cure_matrix.__annotations__ == {
        "cure": "Union[Sequence[float], np.ndarray]", "nn": "int", "return": "np.ndarray"}


@pytest.mark.parametrize(
    "fn, args, kwargs",
    [(brisel.mirl_brisel, (), {}), (brisel.mirl_brisel, (1,) * 7, {}),
     (brisel.mirl_brisel, ([1.0],), {"time3": [2.0]}), (brisel._mirl_brisel_1, ([1.0],), {}),
     (brisel.print_mirl_brisel, ({}, {}), {}), (brisel.plot_mirl_brisel, ({}, 1, 2), {})],
)
def test_bad_calls_are_the_interpreters_type_errors(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert "argument" in str(info.value)


def run_python(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def test_loads_without_pandas_and_imports_it_only_for_data_frames():
    rc, out, err = run_python("""
        import sys
        import tovrak.brisel as b
        print('pandas' in sys.modules)
        b.as_mirl_brisel({'time': [1.0]})
        print('pandas' in sys.modules)
        try:
            b.as_mirl_brisel([1.0])
        except TypeError:
            pass
        print('pandas' in sys.modules)
    """)
    assert rc == 0, err
    assert out.split() == ["False", "False", "True"]


BLOCK = """
    import sys
    class Block:
        def find_spec(self, name, path=None, target=None):
            if name.split('.')[0] == {module!r}:
                raise {exc}
    sys.meta_path.insert(0, Block())
"""


def test_without_matplotlib_the_module_loads_and_only_plotting_fails():
    rc, out, err = run_python(BLOCK.format(module="matplotlib", exc="ImportError('no mpl')") + """
    import tovrak.brisel as b
    print(b._HAVE_MPL, hasattr(b, 'plt'))
    r = b.mirl_brisel([1.0, 2.0], [1, 0])
    b.print_mirl_brisel(r)
    try:
        b.plot_mirl_brisel(r)
    except ImportError as e:
        print(e)
    """)
    assert rc == 0, err
    assert out.splitlines() == ["False False", "1.0", "2.0+", "matplotlib is required for plotting."]


def test_broken_matplotlib_of_any_ordinary_error_clears_the_flag():
    rc, out, err = run_python(BLOCK.format(module="matplotlib", exc="RuntimeError('broken')") + """
    import tovrak.brisel as b
    print(b._HAVE_MPL)
    """)
    assert rc == 0, err
    assert out.split() == ["False"]


def test_an_interrupt_during_the_matplotlib_import_fails_the_import():
    rc, out, err = run_python(BLOCK.format(module="matplotlib", exc="KeyboardInterrupt") + """
    try:
        import tovrak.brisel
    except BaseException as e:
        cause = e if isinstance(e, KeyboardInterrupt) else e.__cause__
        print(type(cause).__name__)
    print('tovrak.brisel' in sys.modules)
    """)
    assert rc == 0, err
    assert out.split() == ["KeyboardInterrupt", "False"]


def test_without_pandas_anything_but_a_dict_is_refused():
    rc, out, err = run_python(BLOCK.format(module="pandas", exc="ImportError('no pandas')") + """
    import tovrak.brisel as b
    print(b.as_mirl_brisel({'time': 1})['_class'])
    try:
        b.as_mirl_brisel([1])
    except TypeError as e:
        print(e)
    """)
    assert rc == 0, err
    assert out.splitlines() == ["mirl.brisel", "Argument must be a dict or a pandas.DataFrame"]


# ---- odd input: Python exceptions, never a crash ---------------------------------------------


class Weird:
    def __array__(self, *args, **kwargs):
        raise RuntimeError("no array")

    def __len__(self):
        raise RuntimeError("no len")

    def __iter__(self):
        raise RuntimeError("no iter")

    def __eq__(self, other):
        raise RuntimeError("no eq")

    __hash__ = object.__hash__


ODD = [None, 0, 1.5, "text", b"bytes", [], [[]], [None], [[1, 2], [3]], {}, {"a": 1}, Weird(),
       np.array([]), np.zeros((2, 2)), np.zeros((2, 0)), np.array([np.inf, -np.inf]),
       np.array(["a", "b"]), np.array([1 + 2j]), np.array([1, 2], dtype=object),
       np.array([2**63 - 1, -2**63]), np.zeros(3)[::-1], (x for x in range(3)), range(3),
       np.ma.masked_array([1.0, 2.0], mask=[True, False])]


@pytest.mark.parametrize("odd", ODD, ids=range(len(ODD)))
def test_odd_arguments_raise_python_errors(odd):
    time = np.array([1.0, 2.0, 3.0])
    calls = [
        lambda: brisel.mirl_brisel(odd),
        lambda: brisel.mirl_brisel(time, odd),
        lambda: brisel.mirl_brisel(time, [3, 3, 4], odd),
        lambda: brisel.mirl_brisel(time, None, None, odd),
        lambda: brisel.mirl_brisel(time, subject=odd),
        lambda: brisel.mirl_brisel(time, cure=odd),
        lambda: brisel._as_numeric(odd, "x"),
        lambda: brisel._as_cure_matrix(odd, 3),
        lambda: brisel._as_cure_matrix([1.0], odd),
        lambda: brisel.is_mirl_brisel(odd),
        lambda: brisel.is_mirl_brisel({"_class": odd}),
        lambda: brisel.as_mirl_brisel(odd),
        lambda: brisel.mirl_strata(odd),
        lambda: brisel.print_mirl_brisel(odd),
        lambda: brisel._as_character_mirl_brisel_1({"event": odd, "time": odd, "lower": odd,
                                                    "upper": odd}),
        lambda: brisel._as_character_mirl_brisel_2({"event": odd, "time": odd}),
        lambda: brisel._as_character_mirl_brisel_1({"event": time, "time": odd, "lower": time,
                                                    "upper": time}),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for call in calls:
            try:
                call()
            except Exception:  # noqa: BLE001 - any Python exception is a fine answer
                pass


@pytest.mark.parametrize("odd", ODD, ids=range(len(ODD)))
def test_odd_responses_do_not_crash_the_plot(odd):
    pyplot = pytest.importorskip("matplotlib.pyplot")
    pyplot.switch_backend("Agg")
    responses = ({"time": odd, "lower": odd, "upper": odd, "event": odd, "truncation": odd},
                 {"time": odd, "event": odd, "subject": odd})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            for x in responses:
                try:
                    brisel.plot_mirl_brisel(brisel.as_mirl_brisel(x))
                except Exception:  # noqa: BLE001
                    pass
        finally:
            pyplot.close("all")


def test_rebound_helpers_returning_odd_objects_give_python_errors(monkeypatch):
    for value in (None, "x", [[1.0]], np.zeros((2, 2)), np.array([1, 2]), [1.0, 2.0]):
        monkeypatch.setattr(brisel, "_as_numeric", lambda x, name, v=value: v)
        try:
            brisel.mirl_brisel([1.0, 2.0], [1, 1])
        except Exception:  # noqa: BLE001
            pass


def test_texts_from_the_caller_are_formatted_safely():
    """Messages built from the caller's own texts (lone surrogates included) never crash."""
    with pytest.raises(ValueError) as info:
        brisel.as_mirl_brisel({"\udc80": 1})
    assert str(info.value) == "Wrong name: \udc80"
    with pytest.raises(TypeError) as info:
        brisel._as_numeric("x", "\udc80")
    assert str(info.value) == "'\udc80' variable is not numeric"

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        brisel.as_mirl_brisel({Unprintable(): 1})
    with pytest.raises(Exception):
        brisel.print_mirl_brisel(type("\udc80", (), {})())
