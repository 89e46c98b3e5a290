"""The module-level conversion and column helpers."""
import re

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm


def exact(message):
    return f"^{re.escape(message)}$"


# ---- _as_dataframe -------------------------------------------------------------------------

def test_frame_is_deep_copied():
    src = pd.DataFrame({"a": [1.0, 2.0]})
    out = vm._as_dataframe(src)
    out.iloc[0, 0] = 99.0
    assert src.iloc[0, 0] == 1.0 and out is not src


@pytest.mark.parametrize("y, columns, rows", [
    (pd.Series([1, 2, 3], name="counts"), ["counts"], 3),
    (pd.Series([1, 2]), [0], 2),
    (np.arange(5.0), ["Y"], 5),
    (np.zeros((5, 3)), ["Y1", "Y2", "Y3"], 5),
    ([[1, 2], [3, 4], [5, 6]], ["Y1", "Y2"], 3),
    (np.zeros((4, 0)), [], 4),
    (np.zeros((2, 11)), [f"Y{i}" for i in range(1, 12)], 2),
])
def test_kinds_of_response(y, columns, rows):
    out = vm._as_dataframe(y)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == columns and len(out) == rows


def test_dict_keeps_entries_that_are_neither_none_nor_text():
    class D(dict):
        pass

    for kind in (dict, D):
        out = vm._as_dataframe(kind(time=[1.0, 2.0], tag="x", cure=None, num="12",
                                    raw=b"zz", event=np.array([1, 0])))
        assert list(out.columns) == ["time", "raw", "event"]
        assert list(out["raw"]) == [b"zz", b"zz"]


def test_survival_dict_loses_tag_and_absent_cure():
    surv = {"time": [1.0, 2.0], "lower": [0.0, 0.0], "upper": [0.0, 0.0], "event": [1, 0],
            "truncation": [0.0, 0.0], "cure": None, "_class": "mirl.brisel"}
    assert list(vm._as_dataframe(surv).columns) == ["time", "lower", "upper", "event",
                                                    "truncation"]


class ItemsOf(dict):
    """A dict subclass whose items() yields the given items."""

    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return self._items


def endless():
    while True:
        yield 1.0


@pytest.mark.parametrize("items, error, message", [
    ([endless()], ValueError, "too many values to unpack (expected 2)"),
    ([("a", [1.0], "extra")], ValueError, "too many values to unpack (expected 2)"),
    ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([iter(())], ValueError, "not enough values to unpack (expected 2, got 0)"),
    ([3], TypeError, "cannot unpack non-iterable int object"),
])
def test_dict_subclass_items_are_unpacked_as_pairs(items, error, message):
    with pytest.raises(error, match=exact(message)):
        vm._as_dataframe(ItemsOf(items))


@pytest.mark.parametrize("y", [3.0, "abc", np.zeros((2, 2, 2)), np.float64(1.0)])
def test_unsupported_kinds(y):
    with pytest.raises(TypeError, match=exact("Unsupported y_orig type; cannot convert to DataFrame.")):
        vm._as_dataframe(y)


@pytest.mark.parametrize("y, error", [
    ([[1, 2], [3]], ValueError),          # ragged lists: numpy's error
    ({"a": 1, "b": 2}, ValueError),       # all scalars: pandas' error
    ({"a": [1, 2], "b": [1]}, ValueError),
    # the writer spreads a survival response's cure matrix over columns; this helper does not
    ({"time": [1.0, 2.0], "cure": np.zeros((2, 2)), "_class": "mirl.brisel"}, ValueError),
])
def test_library_errors_pass_through(y, error):
    with pytest.raises(error):
        vm._as_dataframe(y)


# ---- _ensure_len ---------------------------------------------------------------------------

@pytest.mark.parametrize("val, n, expected", [
    (2, 4, [2.0, 2.0, 2.0, 2.0]),
    ([[7]], 3, [7.0, 7.0, 7.0]),
    ("2.5", 3, [2.5, 2.5, 2.5]),
    ([1, 2, 3], 3, [1.0, 2.0, 3.0]),
    (5, 0, []),
    ([], 0, []),
    (1, 2.9, [1.0, 1.0]),   # n is truncated by int()
    (np.int8(3), True, [3.0]),
])
def test_ensure_len_values(val, n, expected):
    out = vm._ensure_len("w", val, n)
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, expected)


def test_ensure_len_keeps_shape_and_copies():
    col = np.ones((3, 1))
    out = vm._ensure_len("w", col, 3)
    assert out.shape == (3, 1) and out.dtype == np.float64
    assert not np.shares_memory(out, col)
    vec = np.arange(3.0)
    assert not np.shares_memory(vm._ensure_len("w", vec, 3), vec)


@pytest.mark.parametrize("val", [None, len, lambda: 1, int])
def test_ensure_len_absent(val):
    assert vm._ensure_len("w", val, 3) is None


@pytest.mark.parametrize("name, val, n, message", [
    ("weights", [1, 2, 3], 4, "Length of `weights` must equal number of observations: 3 != 4"),
    ("lp.scale", [], 2, "Length of `lp.scale` must equal number of observations: 0 != 2"),
    ("E", np.ones((2, 2)), 3, "Length of `E` must equal number of observations: 4 != 3"),
])
def test_ensure_len_length_error(name, val, n, message):
    with pytest.raises(ValueError, match=exact(message)):
        vm._ensure_len(name, val, n)


@pytest.mark.parametrize("args, error, message", [
    ((type("S", (str,), {})("w"), 1, 3), TypeError, "argument 'name' must be str, not S"),
    (("w", 1, "3"), TypeError, "argument 'n' must be int, not str"),
    (("w", 1, None), TypeError, "argument 'n' must be int, not NoneType"),
])
def test_ensure_len_argument_types(args, error, message):
    with pytest.raises(error, match=exact(message)):
        vm._ensure_len(*args)


HUGE = 2**70


@pytest.mark.parametrize("helper", [vm._ensure_len, vm._ensure_int_array])
def test_count_beyond_any_array_length(helper):
    # int() of n is taken as it is: no array has that many elements
    with pytest.raises(ValueError, match=exact(
            f"Length of `w` must equal number of observations: 2 != {HUGE}")):
        helper("w", [1, 2], HUGE)
    with pytest.raises(ValueError, match=exact(
            f"Length of `w` must equal number of observations: 2 != {HUGE}")):
        helper("w", [1, 2], float(HUGE))
    with pytest.raises(ValueError):  # numpy refuses to make the vector
        helper("w", 1, HUGE)


def test_ensure_len_numpy_conversion_error_passes():
    with pytest.raises(ValueError, match="could not convert string to float"):
        vm._ensure_len("w", ["a", "b"], 2)


# ---- _ensure_int_array ---------------------------------------------------------------------

@pytest.mark.parametrize("val, n, expected", [
    (2.7, 3, [2, 2, 2]),
    (-2.7, 2, [-2, -2]),
    ("12", 2, [12, 12]),
    ([1.0, 2.0, 3.0], 3, [1, 2, 3]),
    (np.array([[4], [5]]), 2, [[4], [5]]),
])
def test_ensure_int_array_values(val, n, expected):
    out = vm._ensure_int_array("strata", val, n)
    assert out.dtype == np.int64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("val, n, error, message", [
    ([1, 2.5, 3], 3, ValueError, "`strata` must be integer-valued."),
    ([1, np.nan, 3], 3, ValueError, "`strata` contains NaN/Inf."),
    ([1, np.inf, 3], 3, ValueError, "`strata` contains NaN/Inf."),
    ([1.0, np.nan], 3, ValueError, "Length of `strata` must equal number of observations: 2 != 3"),
    (np.nan, 3, ValueError, "cannot convert float NaN to integer"),
    (np.inf, 3, OverflowError, "cannot convert float infinity to integer"),
])
def test_ensure_int_array_errors(val, n, error, message):
    with pytest.raises(error, match=exact(message)):
        vm._ensure_int_array("strata", val, n)


@pytest.mark.parametrize("val", [None, ["a", "b"]])
def test_ensure_int_array_interpreter_and_numpy_type_errors(val):
    with pytest.raises(TypeError):
        vm._ensure_int_array("strata", val, 2)


def test_ensure_int_array_copies():
    src = np.array([1, 2, 3])
    out = vm._ensure_int_array("strata", src, 3)
    out[0] = 9
    assert src[0] == 1


# ---- _drop_rows_on_first_y_nan -------------------------------------------------------------

MAT = np.array([[0.0, 1.0], [1.0, np.nan], [2.0, np.inf]])


@pytest.mark.parametrize("mat, col, expected", [
    (MAT, 1, [[0.0, 1.0], [2.0, np.inf]]),
    (MAT, -1, [[0.0, 1.0], [2.0, np.inf]]),
    (MAT, 0, MAT),
    (MAT, 1.9, [[0.0, 1.0], [2.0, np.inf]]),
    (np.asfortranarray(MAT), 1, [[0.0, 1.0], [2.0, np.inf]]),
    (MAT[::-1], 1, [[2.0, np.inf], [0.0, 1.0]]),
    (MAT.astype(np.float32), 1, [[0.0, 1.0], [2.0, np.inf]]),
    (MAT.astype(">f8"), 1, [[0.0, 1.0], [2.0, np.inf]]),
    (np.empty((0, 3)), 2, np.empty((0, 3))),
])
def test_drop_rows(mat, col, expected):
    out = vm._drop_rows_on_first_y_nan(mat, col)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == mat.dtype
    assert not np.shares_memory(out, mat)


def test_drop_rows_integer_matrix_is_copied_unchanged():
    mat = np.arange(6).reshape(3, 2)
    out = vm._drop_rows_on_first_y_nan(mat, 1)
    np.testing.assert_array_equal(out, mat)
    assert out.dtype == mat.dtype and not np.shares_memory(out, mat)


@pytest.mark.parametrize("mat, col, error", [
    (MAT, 5, IndexError),
    (MAT, -3, IndexError),
    (np.arange(3.0), 0, IndexError),
    (np.array([[1, "a"]], dtype=object), 1, TypeError),
    (MAT, "1", TypeError),
    (MAT, 2**70, IndexError),
    (MAT, -2**70, IndexError),
])
def test_drop_rows_errors(mat, col, error):
    with pytest.raises(error):
        vm._drop_rows_on_first_y_nan(mat, col)


# ---- _grep_columns, _is_brisel_like, _one_of ------------------------------------------------

def test_grep_columns():
    df = pd.DataFrame(columns=["IDX", "Y1", "Y10", "YY", "X1", "Y2b"])
    assert vm._grep_columns(df, "^Y[0-9]+$") == ["Y1", "Y10"]
    assert vm._grep_columns(df, "X") == ["X1"]
    assert vm._grep_columns(df, "1") == []  # anchored at the start
    assert vm._grep_columns(pd.DataFrame(), ".*") == []


@pytest.mark.parametrize("df, pattern, error", [
    (pd.DataFrame({0: [1]}), "^Y", TypeError),
    (pd.DataFrame({"Y": [1]}), "(", re.error),
    (pd.DataFrame({"Y": [1]}), re.compile("Y"), TypeError),
])
def test_grep_columns_errors(df, pattern, error):
    with pytest.raises(error):
        vm._grep_columns(df, pattern)


@pytest.mark.parametrize("columns, expected", [
    (["time", "event"], {"event"}),
    (["upper", "time", "lower", "x", "truncation"], {"lower", "upper", "truncation"}),
    (["time"], set()),
    (["event", "lower"], False),
    (["Time", "event"], False),
])
def test_is_brisel_like(columns, expected):
    out = vm._is_brisel_like(pd.DataFrame(columns=columns))
    assert out == expected and bool(out) == bool(expected)
    if expected is False:
        assert out is False


@pytest.mark.parametrize("x, group, expected", [
    ("gauss", "gaussian", False),
    ("gaussian", "gaussian", True),
    ("a", "abc", False),
    ("b", ["a", "b"], True),
    ("B", ("a", "b"), False),
    ("a", [], False),
    ("a", iter(["x", "a"]), True),
    ("a", {"a": 1}, True),
])
def test_one_of(x, group, expected):
    assert vm._one_of(x, group) is expected


def test_one_of_stops_at_first_equal_member():
    seen = []

    def members():
        for m in ["x", "a", "boom"]:
            seen.append(m)
            yield m

    assert vm._one_of("a", members()) is True
    assert seen == ["x", "a"]


@pytest.mark.parametrize("x", [None, type("S", (str,), {})("a"), 1])
def test_one_of_x_must_be_str(x):
    with pytest.raises(TypeError, match="^argument 'x' must be str, not "):
        vm._one_of(x, ["a"])
