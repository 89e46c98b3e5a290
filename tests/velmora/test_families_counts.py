"""rcpoisson/tpoisson, cenpoisson2, cennbinomial2 and gaussianjw."""

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm

NAN, INF = np.nan, np.inf


def rc_table(k=1, n=5):
    cols = {"y": np.arange(n) * 10.0, "E": np.arange(n) + 0.5, "ev": np.arange(n) % 2,
            "off": -np.arange(n) * 1.0}
    for j in range(k):
        cols[f"x{j}"] = np.arange(n) * 100.0 + j
    return pd.DataFrame(cols)


# ---- rcpoisson / tpoisson ---------------------------------------------------------------

@pytest.mark.parametrize("family", ["rcpoisson", "tpoisson"])
@pytest.mark.parametrize("k", [1, 3])
def test_rcpoisson_layout(run, family, k):
    y = rc_table(k)
    m = run(y, family, E=9.0, scale=2.0, event=[1] * 5)  # none of them is read
    want = np.column_stack([np.arange(5), y["E"], y["ev"], y["off"]] +
                           [y[f"x{j}"] for j in range(k)] + [y["y"]])
    np.testing.assert_array_equal(m, want)


@pytest.mark.parametrize("ncols", [1, 4])
def test_rcpoisson_needs_a_covariate(fails, ncols):
    y = rc_table(0).iloc[:, :ncols]
    fails(y, "tpoisson", "For family='tpoisson', expected at least 5 columns after IDX "
                         "(Y, E, event, offset, ...).")


def test_rcpoisson_drops_only_missing_counts(run):
    y = rc_table(2)
    y.loc[2, "y"] = NAN
    y.loc[1, "E"] = NAN
    y.loc[3, "x1"] = NAN
    m = run(y, "rcpoisson")
    np.testing.assert_array_equal(m[:, 0], [0, 1, 3, 4])
    assert np.isnan(m[1, 1]) and np.isnan(m[2, 5])
    y["y"] = NAN
    assert run(y, "rcpoisson").shape == (0, 7)


def test_rcpoisson_element_type(run):
    y = pd.DataFrame({c: [1, 2] for c in "abcde"})
    m = run(y, "rcpoisson")
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 1, 1, 1, 1, 1], [1, 2, 2, 2, 2, 2]])
    y["a"] = [NAN, 2.0]
    m = run(y, "rcpoisson")
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[1, 2, 2, 2, 2, 2]])


def test_rcpoisson_count_none_in_a_text_column_is_dropped(run):
    y = pd.DataFrame({"y": ["3", None, "5"], "E": [1.0, 1.0, 1.0], "ev": [1, 1, 1], "off": [0, 0, 0],
                      "x": [7, 8, 9]})
    m = run(y, "rcpoisson")  # an object matrix, which the file writer then refuses
    assert m[:, 0].tolist() == [0, 2] and m[:, -1].tolist() == ["3", "5"]


def test_rcpoisson_pandas_errors_pass_through():
    y = rc_table(1).rename(columns={"x0": "IDX"})
    with pytest.raises(ValueError, match="cannot insert IDX, already exists"):
        vm.velmora(y, family="rcpoisson")
    with pytest.raises(IndexError):
        vm.velmora(pd.DataFrame(index=range(3)), family="rcpoisson")


# ---- cenpoisson2 / cennbinomial2 ------------------------------------------------------------

@pytest.mark.parametrize("E, col", [(None, 1.0), (2, 2.0), (lambda v: v, 1.0), ([3.0, 4.0], [3.0, 4.0])])
def test_cenpoisson2_exposure(run, E, col):
    m = run(np.array([[1, 0, 5], [2, 1, 6]]), "cenpoisson2", E=E, scale=[7.0, 7.0])
    np.testing.assert_array_equal(m, np.column_stack([[0, 1], np.broadcast_to(col, 2), [0, 1], [5, 6], [1, 2]]))
    assert m.dtype == np.float64


def test_censored_bounds_rewritten(run):
    y = np.array([[1.0, -0.5, INF], [2.0, 0.0, -INF], [3.0, -1.0, 4.0], [NAN, NAN, NAN], [5.0, 2.0, 0.0]])
    m = run(y, "cenpoisson2")
    np.testing.assert_array_equal(m, [[0, 1, -1, -1, 1], [1, 1, 0, -1, 2], [2, 1, -1, 4, 3],
                                      [4, 1, 2, 0, 5]])
    m = run(y, "cennbinomial2", scale=0.5, E=[1, 2, 3, 4, 5])
    np.testing.assert_array_equal(m, [[0, 1, 0.5, -1, -1, 1], [1, 2, 0.5, 0, -1, 2], [2, 3, 0.5, -1, 4, 3],
                                      [4, 5, 0.5, 2, 0, 5]])


@pytest.mark.parametrize("family, where", [("cenpoisson2", "E"), ("cenpoisson2", "lower"),
                                           ("cennbinomial2", "E"), ("cennbinomial2", "scale"),
                                           ("cennbinomial2", "upper")])
@pytest.mark.parametrize("row", [1, 2])
def test_censored_missing_values(run, fails, family, where, row):
    """A NaN on a kept row (2) is refused; on the row whose count is missing (1) it goes
    with the row."""
    y = np.array([[1.0, 0.0, 2.0], [NAN, 0.0, 2.0], [3.0, 0.0, 4.0]])
    kw = {}
    if where in ("E", "scale"):
        kw[where] = np.ones(3)
        kw[where][row] = NAN
    else:
        y[row, 1 if where == "lower" else 2] = NAN
    if row == 1:
        assert run(y, family, **kw)[:, 0].tolist() == [0, 2]
    else:
        tail = "E/S/LOW/HIGH" if family == "cennbinomial2" else "E/LOW/HIGH"
        fails(y, family, f"family:{family}. NA's in {tail} not allowed", **kw)


@pytest.mark.parametrize("family", ["cenpoisson2", "cennbinomial2"])
@pytest.mark.parametrize("y", [np.ones((2, 2)), np.ones((2, 4)), np.ones(2)])
def test_censored_needs_three_columns(fails, family, y):
    fails(y, family, f"For family='{family}', y_orig must have 3 columns (Y1,Y2,Y3).")


def test_censored_length_errors_come_first(fails):
    y = np.ones((3, 2))  # also of the wrong width
    fails(y, "cenpoisson2", "Length of `E` must equal number of observations: 2 != 3", E=[1, 2])
    fails(y, "cennbinomial2", "Length of `scale` must equal number of observations: 2 != 3",
          E=[1, 2], scale=[1, 2])


def test_censored_idx_is_float_and_keeps_row_numbers(run):
    y = np.array([[1, 0, 1], [-1, 0, 1], [3, 0, 1], [4, 0, 1]], dtype=float)
    y[1, 0] = NAN
    m = run(y, "cenpoisson2")
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m[:, 0], [0.0, 2.0, 3.0])


# ---- gaussianjw ---------------------------------------------------------------------------

def test_gaussianjw_permutation_and_drops(run):
    y = np.array([[1, 2, 3, 4], [NAN, 2, 3, 4], [5, NAN, 7, 8], [9, 10, 11, 12]])
    m = run(y, "gaussianjw", E=[5, 5, 5, 5], scale=3.0)  # neither is read
    np.testing.assert_array_equal(m, [[0, 3, 4, 2, 1], [3, 11, 12, 10, 9]])
    m = run(np.array([[1, 2, 3, 4]]), "gaussianjw")
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 3, 4, 2, 1]])


@pytest.mark.parametrize("col", [2, 3])
def test_gaussianjw_refuses_missing_df_or_var(fails, col):
    y = np.ones((2, 4))
    y[1, col] = NAN
    fails(y, "gaussianjw", "family:gaussianjw. NA's in N/DF/VAR not allowed")


@pytest.mark.parametrize("y", [np.ones((2, 3)), np.ones((2, 5)), np.ones(2)])
def test_gaussianjw_needs_four_columns(fails, y):
    fails(y, "gaussianjw", "For family='gaussianjw', y_orig must have exactly 4 columns (Y1..Y4).")
