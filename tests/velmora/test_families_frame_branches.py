"""Data matrices of the nmix, agaussian, fl, covariate-block, binomialmix, occupancy, cloglike
and bgev families: columns and their order, element type, dropped rows, checks and messages,
the layout attribute written, and nothing left on disk by a refused call."""

import os
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

nan = np.nan
inf = np.inf


@pytest.fixture
def run(tmp_path, monkeypatch):
    """Call the writer into a fresh data folder; return the data matrix exactly as the branch
    built it (caught on its way to the host writer), the attribute column and the weights read
    back from their files."""
    arrays = []
    real = vm.mirl_write_trelvan_file

    def spy(arr, path, debug=False):
        arrays.append((arr, path))
        return real(arr, path, debug=debug)

    monkeypatch.setattr(vm, "mirl_write_trelvan_file", spy)
    folder = str(tmp_path / "data")

    def call(y, family, **kw):
        arrays.clear()
        rec = vm.velmora(y, family=family, data_dir=folder, **kw)
        path = lambda key: os.path.abspath(folder) + rec[key][len("$mirldatadir"):]
        weights = None
        if os.path.getsize(path("file.weights")):
            weights = mirl_read_trelvan_file(path("file.weights"))
        assert arrays[0][1] == path("file.data")
        np.testing.assert_array_equal(mirl_read_trelvan_file(path("file.data")), arrays[0][0])
        return SimpleNamespace(
            matrix=arrays[0][0],
            attr=mirl_read_trelvan_file(path("file.attr")),
            weights=weights,
        )

    call.folder = folder
    return call


@pytest.fixture
def refused(run):
    """Assert that the writer refuses a call with exactly `message` and leaves no file."""

    def listing():
        return sorted(os.listdir(run.folder)) if os.path.exists(run.folder) else []

    def check(y, family, message, kind=ValueError, **kw):
        before = listing()
        with pytest.raises(kind, match="^" + re.escape(message) + "$"):
            vm.velmora(y, family=family, data_dir=run.folder, **kw)
        assert listing() == before

    return check


def with_attr(df, ncols):
    df.attrs["mirl.ncols"] = ncols
    return df


def assert_matrix(got, expected, dtype):
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=dtype))


# ---- nmix ------------------------------------------------------------------------------------

@pytest.mark.parametrize("family", ["nmix", "nmixnb"])
def test_nmix_layout(run, family):
    y = pd.DataFrame({
        "X3": [1, 2, 3, 4],
        "Z": [9, 9, 9, 9],
        "X1": [10.0, nan, 30.0, 40.0],
        "Y1": [3, nan, nan, -inf],
        "x1": [7, 7, 7, 7], "X1a": [7, 7, 7, 7], "X_1": [7, 7, 7, 7],
        "Y2": [nan, nan, 5, inf],
        "Y3": [1, nan, 2, 0],
    })
    out = run(y, family, weights=[1, 2, 3, 4])
    # IDX, X3, X1, three placeholders, sorted responses with NaN last, filler
    assert_matrix(out.matrix, [
        [0, 1, 10, nan, nan, nan, 1, 3, nan, -1],
        [2, 3, 30, nan, nan, nan, 2, 5, nan, -1],
        [3, 4, 40, nan, nan, nan, -inf, 0, inf, -1],
    ], "float64")
    np.testing.assert_array_equal(out.weights, [1, 2, 3, 4])
    np.testing.assert_array_equal(out.attr, [[0.0]])


def test_nmix_missing_covariate_is_zero_and_full_block(run):
    y = pd.DataFrame({f"X{i}": [i, nan] for i in range(1, 6)} | {"Y1": [1, 2]})
    assert_matrix(run(y, "nmix").matrix,
                  [[0, 1, 2, 3, 4, 5, 1, -1], [1, 0, 0, 0, 0, 0, 2, -1]], "float64")


@pytest.mark.parametrize("family, nx, message", [
    ("nmix", 0, "Number of X-columns 0 must be in [1, 5] for nmix."),
    ("nmixnb", 6, "Number of X-columns 6 must be in [1, 5] for nmixnb."),
    ("nmix", 6, "Number of X-columns 6 must be in [1, 5] for nmix."),
])
def test_nmix_covariate_count(refused, family, nx, message):
    y = pd.DataFrame({f"X{i}": [1.0] for i in range(1, nx + 1)} | {"Y1": [1.0]})
    refused(y, family, message)


@pytest.mark.parametrize("family, hyper, width, message", [
    ("nmix", 3, 3, "Number of X-columns 4 must be in [1, 3] for nmix."),
    ("nmixnb", 3, 2, "Number of X-columns 4 must be in [1, 2] for nmixnb."),
    ("nmixnb", 1, 1, "Number of X-columns 4 must be in [1, 1] for nmixnb."),
])
def test_nmix_asks_the_properties_bound_on_the_module(run, refused, monkeypatch, family, hyper,
                                                      width, message):
    seen = []

    def props(model, section):
        seen.append((model, section))
        return vm.LikelihoodProps(survival=False, hyper_count=hyper)

    monkeypatch.setattr(vm, "mirl_model_properties", props)
    out = run(pd.DataFrame({"X1": [1.0], "Y1": [2.0]}), family)
    assert out.matrix.shape == (1, 1 + width + 1 + 1)
    assert seen == [(family, "likelihood")]
    refused(pd.DataFrame({f"X{i}": [1.0] for i in range(1, 5)} | {"Y1": [1.0]}), family, message)


def test_nmix_hyper_count_that_is_not_an_integer(monkeypatch):
    monkeypatch.setattr(vm, "mirl_model_properties",
                        lambda model, section: vm.LikelihoodProps(False, 2.5))
    with pytest.raises(TypeError):
        vm.velmora(pd.DataFrame({"X1": [1.0], "Y1": [2.0]}), family="nmix")


@pytest.mark.parametrize("y, width", [
    (pd.DataFrame({"X1": [1.0, 2.0], "Y1": [nan, nan], "Y2": [nan, nan]}), 9),
    (pd.DataFrame({"X1": [1.0, 2.0], "y1": [1.0, 2.0]}), 7),
    (pd.DataFrame({"X1": pd.Series([], dtype=float), "Y1": pd.Series([], dtype=float)}), 8),
])
def test_nmix_no_row_left_gives_an_empty_matrix(run, y, width):
    out = run(y, "nmix")
    assert out.matrix.shape == (0, width)
    assert out.matrix.dtype == np.float64


def test_nmix_text_response_is_numpy_type_error(run):
    with pytest.raises(TypeError):
        vm.velmora(pd.DataFrame({"X1": [1.0, 2.0], "Y1": ["a", None]}), family="nmix",
                   data_dir=run.folder)
    assert not os.path.exists(run.folder)


# ---- agaussian and fl ------------------------------------------------------------------------

def test_agaussian_columns_rows_and_type(run):
    y = pd.DataFrame({
        "Y6": [1.0, nan, nan, 4.0], "weights": [5, 5, 5, 5], "Y2": [1.0, nan, nan, 4.0],
        "Y3": [1.0, nan, 3.0, 4.0], "X1": [0, 0, 0, 0], "Y4": [1.0, nan, nan, 4.0],
        "Y5": [1.0, nan, nan, 4.5],
    })
    assert_matrix(run(y, "agaussian").matrix, [
        [0, 1, 1, 1, 1, 1],
        [2, nan, nan, 3, nan, nan],
        [3, 4, 4, 4, 4, 4.5],
    ], "float64")
    ints = pd.DataFrame({f"Y{i}": [i, 2 * i] for i in range(1, 6)})
    assert_matrix(run(ints, "agaussian").matrix, [[0, 1, 2, 3, 4, 5], [1, 2, 4, 6, 8, 10]],
                  "int64")
    empty = pd.DataFrame({f"Y{i}": [nan, nan] for i in range(1, 6)})
    assert run(empty, "agaussian").matrix.shape == (0, 6)


@pytest.mark.parametrize("ny", [4, 6])
def test_agaussian_needs_five_y_columns(refused, ny):
    y = pd.DataFrame({f"Y{i}": [1.0] for i in range(1, ny + 1)} | {"X1": [1.0], "Y": [1.0]})
    refused(y, "agaussian",
            "For family='agaussian', response must have exactly 5 Y-columns (Y1..Y5).")


def test_fl_columns_rows_and_type(run):
    y = pd.DataFrame({i: [i, 10 + i, 20 + i] for i in range(9)})  # labels 0..8, integers
    assert_matrix(run(y, "fl").matrix, [
        [0] + list(range(9)) + [0],
        [1] + list(range(10, 19)) + [0],
        [2] + list(range(20, 29)) + [0],
    ], "int64")
    y = y.astype(float)
    y.iloc[1, 4] = nan
    assert_matrix(run(y, "fl").matrix,
                  [[0] + list(range(9)) + [0], [2] + list(range(20, 29)) + [0]], "float64")
    y.iloc[:, 0] = nan
    assert run(y, "fl").matrix.shape == (0, 11)


def test_fl_with_a_fake_column_among_ten(run):
    cols = {f"c{i}": [1.0, 2.0] for i in range(9)}
    y = pd.DataFrame({"c0": [1.0, 2.0], "fake": [7.0, nan]} | {k: v for k, v in cols.items()
                                                                  if k != "c0"})
    y["c8"] = [nan, 3.0]  # tenth column: outside the nine that decide a row's fate
    out = run(y, "fl")
    assert_matrix(out.matrix, [[0, 1, 0, 1, 1, 1, 1, 1, 1, 1, nan],
                               [1, 2, 0, 2, 2, 2, 2, 2, 2, 2, 3]], "float64")


@pytest.mark.parametrize("ncol", [8, 10])
def test_fl_needs_nine_columns(refused, ncol):
    refused(np.ones((2, ncol)), "fl", "For family='fl', expected 9 c_i columns plus IDX and fake.")


# ---- covariate-block families ----------------------------------------------------------------

COVBLOCK = ["ggaussian", "ggaussianS", "0poisson", "0poissonS", "0binomial", "0binomialS"]


@pytest.mark.parametrize("family", COVBLOCK)
def test_covblock_without_covariates_is_float(run, family):
    y = pd.DataFrame({"y": [3, 4], "s": [1, 2]})
    assert_matrix(run(y, family).matrix, [[0, 1, 3], [1, 2, 4]], "float64")


def test_covblock_layout_fill_and_drop(run):
    y = pd.DataFrame({"y": [1.0, nan, 3.0, inf], "offset": [0.5, nan, 0.7, -inf],
                      "a": [nan, 1.0, 2.0, 3.0], "b": [nan, nan, nan, nan]})
    assert_matrix(run(y, "ggaussianS").matrix, [
        [0, 0.5, 0, 0, 1],
        [2, 0.7, 2, 0, 3],
        [3, -inf, 3, 0, inf],
    ], "float64")
    one = pd.DataFrame({"y": [1.0, 2.0], "s": [3.0, 4.0], "a": [nan, 5.0]})
    assert_matrix(run(one, "ggaussian").matrix, [[0, 3, 0, 1], [1, 4, 5, 2]], "float64")
    ints = pd.DataFrame({"y": [5, 6], "n": [10, 20], "a": [1, 2], "b": [3, 4]})
    assert_matrix(run(ints, "0binomial").matrix, [[0, 10, 1, 3, 5], [1, 20, 2, 4, 6]], "int64")
    none_left = pd.DataFrame({"y": [nan, nan], "n": [1, 2], "a": [1, 2], "b": [3, 4]})
    out = run(none_left, "0poisson")
    assert out.matrix.shape == (0, 3) and out.matrix.dtype == np.float64


@pytest.mark.parametrize("family, message", [
    ("ggaussian", "family=ggaussian. Number of covariates is -1. Did you forget the 's' argument?"),
    ("ggaussianS",
     "family=ggaussianS. Number of covariates is -1. Did you forget the 'offset' argument?"),
    ("0binomialS", "family=0binomialS. Need at least 3 columns: IDX, Y, EorNtrials."),
])
def test_covblock_count_messages(refused, family, message):
    refused(pd.DataFrame({"y": [1.0, 2.0]}), family, message)


@pytest.mark.parametrize("family, message", [
    ("ggaussian", "family:ggaussian. NA's in argument 's' are not allowed"),
    ("ggaussianS", "family:ggaussianS. NA's in argument 'OFFSET' are not allowed"),
    ("0poisson", "family:0poisson. NA's in argument 'E/Ntrials' are not allowed"),
])
def test_covblock_missing_per_observation_value(run, refused, family, message):
    refused(pd.DataFrame({"y": [1.0, 2.0], "s": [1.0, nan], "a": [1, 2]}), family, message)
    # the same missing value in a row whose y is missing is dropped with the row
    out = run(pd.DataFrame({"y": [1.0, nan], "s": [1.0, nan], "a": [1, 2]}), family)
    assert_matrix(out.matrix, [[0, 1, 1, 1]], "float64")


def test_covblock_ignores_the_vector_arguments(run):
    y = pd.DataFrame({"y": [1.0, 2.0], "e": [3.0, 4.0], "a": [5.0, 6.0]})
    plain = run(y, "0poisson").matrix
    given = run(y, "0poisson", E=[1, 2, 3], Ntrials="x", scale=[nan], strata=[0.5]).matrix
    np.testing.assert_array_equal(plain, given)


def test_covblock_without_columns_is_pandas_index_error(run):
    with pytest.raises(IndexError):
        vm.velmora(pd.DataFrame(index=range(3)), family="ggaussian", data_dir=run.folder)
    assert not os.path.exists(run.folder)


# ---- binomialmix -----------------------------------------------------------------------------

def test_binomialmix_layout(run):
    y = pd.DataFrame({
        "c0": [1.0, nan, 3.0, 4.0], "c1": [10.0, 20.0, nan, 40.0],
        "c2": [2.0, 2.0, nan, 2.0], "c3": [3.0, 3.0, 3.0, 3.0], "c4": [4.0, 4.0, 4.0, 4.0],
        "c5": [0.2, 0.9, 0.5, 0.5], "c6": [0.3, 0.8, nan, 0.5],
    })
    original = y.copy()
    assert_matrix(run(y, "binomialmix").matrix, [
        [0, 2, 3, 4, 0.2, 0.3, 10, 1],
        [2, 0, 3, 4, 0.5, nan, nan, 3],
        [3, 2, 3, 4, 0.5, 0.5, 40, 4],
    ], "float64")
    pd.testing.assert_frame_equal(y, original)


def test_binomialmix_wider_table_and_shared_name(run):
    nine = pd.DataFrame(np.arange(18, dtype=float).reshape(2, 9) / 100)
    assert run(nine, "binomialmix").matrix.shape == (2, 10)
    y = pd.DataFrame(np.full((2, 7), 0.1), columns=["a", "b", "c", "a", "e", "w1", "w2"])
    # the middle column named like the first one is left out with it
    assert run(y, "binomialmix").matrix.shape == (2, 7)


def test_binomialmix_no_row_left_gives_an_empty_matrix(run):
    y = pd.DataFrame(np.full((3, 7), 0.9))
    y[0] = nan
    out = run(y, "binomialmix")
    assert out.matrix.shape == (0, 8) and out.matrix.dtype == np.float64


@pytest.mark.parametrize("ncol", [5, 6, 8])
def test_binomialmix_column_count(refused, ncol):
    refused(np.zeros((2, ncol)), "binomialmix",
            "For family='binomialmix', expected #cols = 7 + 2*m (m >= 0 integer).")


@pytest.mark.parametrize("w1, w2, message", [
    (0.6, 0.5, "binomialmix: rowSums(W) must be <= 1."),
    (-0.1, 1.2, "binomialmix: W entries must be >= 0."),
    (0.0, -1, "binomialmix: W entries must be >= 0."),
    (0, 2, "binomialmix: rowSums(W) must be <= 1."),
])
def test_binomialmix_weight_checks(refused, w1, w2, message):
    y = pd.DataFrame({"y": [1.0, 2.0], "n": [1, 1], "z1": [0, 0], "z2": [0, 0], "z3": [0, 0],
                      "w1": [0.1, w1], "w2": [0.1, w2]})
    refused(y, "binomialmix", message)


@pytest.mark.parametrize("w1, w2, y0, first_row", [
    (0.5, 0.5, 1.0, [0, 0, 0, 0, 0.5, 0.5, 1, 1]),   # the bound is inclusive
    (0.5, nan, 1.0, [0, 0, 0, 0, 0.5, nan, 1, 1]),   # a missing weight passes and is written
    (0.9, 0.8, nan, [1, 0, 0, 0, 0.1, 0.1, 1, 2]),   # a dropped row's weights are not tested
])
def test_binomialmix_weights_accepted(run, w1, w2, y0, first_row):
    y = pd.DataFrame({"y": [y0, 2.0], "n": [1, 1], "z1": [0, 0], "z2": [0, 0], "z3": [0, 0],
                      "w1": [w1, 0.1], "w2": [w2, 0.1]})
    np.testing.assert_array_equal(run(y, "binomialmix").matrix[0], first_row)


# ---- occupancy and cloglike ------------------------------------------------------------------

@pytest.mark.parametrize("family, ncols, message", [
    ("occupancy", None,
     "occupancy: missing/invalid `mirl.ncols` attribute (expect first element == 2)."),
    ("occupancy", [1, 2, 4],
     "occupancy: missing/invalid `mirl.ncols` attribute (expect first element == 2)."),
    ("occupancy", [nan, 2, 4],
     "occupancy: missing/invalid `mirl.ncols` attribute (expect first element == 2)."),
    ("occupancy", [2.0], "occupancy: `mirl.ncols` must include ny and m."),
    ("occupancy", [2.0, 3.0], "occupancy: `mirl.ncols` must include ny and m."),
    ("occupancy", [2.0, 2.0, 3.0], "occupancy: invalid (ny, m) in `mirl.ncols`."),
    ("occupancy", [2.0, 0.0, 4.0], "occupancy: invalid (ny, m) in `mirl.ncols`."),
    ("occupancy", [2.0, 2.0, -4.0], "occupancy: invalid (ny, m) in `mirl.ncols`."),
    ("occupancy", [2.0, 2.0, 1e30], "occupancy: mismatch in X block size vs `m`."),
    ("occupancy", [2.0, 2.0, 6.0], "occupancy: mismatch in X block size vs `m`."),
    ("cloglike", None,
     "cloglike: missing/invalid `mirl.ncols` attribute (expect first element == 1)."),
    ("cloglike", [2.0, 1.0],
     "cloglike: missing/invalid `mirl.ncols` attribute (expect first element == 1)."),
    ("cloglike", [1.0], "cloglike: `mirl.ncols` must include ny."),
    ("cloglike", [1.0, 0.4], "cloglike: invalid ny in `mirl.ncols`."),
    ("cloglike", [1.0, -3.0], "cloglike: invalid ny in `mirl.ncols`."),
])
def test_layout_attribute_checks(refused, family, ncols, message):
    y = pd.DataFrame(np.ones((2, 6)), columns=["y1", "y2", "x1", "x2", "x3", "x4"])
    if ncols is not None:
        with_attr(y, ncols)
    refused(y, family, message)


@pytest.mark.parametrize("family, message", [
    ("occupancy", "occupancy: missing/invalid `mirl.ncols` attribute (expect first element == 2)."),
    ("cloglike", "cloglike: missing/invalid `mirl.ncols` attribute (expect first element == 1)."),
])
def test_layout_from_model_frame_is_default(refused, family, message):
    mf = with_attr(pd.DataFrame({"y": [1.0], "x": [2.0]}), [2, 1, 1])
    refused(None, family, message, mf=mf)


@pytest.mark.parametrize("ncols, kind", [([], IndexError), ([2.0, nan, 4.0], ValueError),
                                         ([1.0, inf], OverflowError)])
def test_layout_elements_numpy_cannot_use(run, ncols, kind):
    family = "cloglike" if ncols[:1] == [1.0] else "occupancy"
    y = with_attr(pd.DataFrame({"y": [1.0]}), ncols)
    with pytest.raises(kind):
        vm.velmora(y, family=family, data_dir=run.folder)
    assert not os.path.exists(run.folder)


def test_occupancy_layout(run):
    y = pd.DataFrame({"y1": [1, nan, nan], "y2": [0, nan, 1], "x1": [1, 2, 3],
                      "x2": [1, 2, nan], "x3": [3, 3, 3], "x4": [4, 4, 4],
                      "extra1": [9, 9, 9], "extra2": [9, 9, 9]})
    out = run(with_attr(y, [2.0, 2.9, 4.0, 9.0]), "occupancy")
    assert_matrix(out.matrix, [[0, 1, 0, 1, 1, 3, 4, 0], [2, nan, 1, 3, nan, 3, 4, 0]],
                  "float64")
    np.testing.assert_array_equal(out.attr, [[2.0], [2.9], [4.0], [9.0]])
    gone = with_attr(pd.DataFrame(np.full((2, 3), nan)), [2, 1, 2])
    assert run(gone, "occupancy").matrix.shape == (0, 5)


def test_cloglike_layout(run):
    ints = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    out = run(with_attr(ints, [1.0, 3.0]), "cloglike")
    assert_matrix(out.matrix, [[0, 1, 3], [1, 2, 4]], "int64")
    np.testing.assert_array_equal(out.attr, [[1.0], [3.0]])
    wide = pd.DataFrame({"a": [nan, 2.0, nan], "b": [nan, nan, 5.0], "c": [nan, 1.0, 1.0],
                         "d": [7.0, 7.0, 7.0]})
    out = run(with_attr(wide, [1, 3]), "cloglike")
    assert_matrix(out.matrix, [[1, 2, nan, 1], [2, nan, 5, 1]], "float64")


# ---- bgev ------------------------------------------------------------------------------------

def test_bgev_layout(run):
    y = pd.DataFrame({"X10": [1.0, 2.0, 3.0], "Y1": [1.0, nan, 2.0], "Z": [0, 0, 0],
                      "X2": [nan, 5.0, 6.0], "y1": [8, 8, 8]})
    out = run(y, "bgev")
    assert_matrix(out.matrix, [[0, 1, 1, 0, 1], [2, 1, 3, 6, 2]], "float64")
    np.testing.assert_array_equal(out.attr, [[3.0], [0.0], [0.0], [1.0]])
    one_x = pd.DataFrame({"Y1": [1.0, 2.0], "X7": [nan, 3.0]})
    assert_matrix(run(one_x, "bgev").matrix, [[0, 1, 0, 1], [1, 1, 3, 2]], "float64")
    only_y = pd.DataFrame({"Y3": [4, 5]})
    assert_matrix(run(only_y, "bgev", scale=2.5).matrix, [[0, 2.5, 4], [1, 2.5, 5]], "float64")
    assert_matrix(run(only_y, "bgev", scale=lambda: 0).matrix, [[0, 1, 4], [1, 1, 5]], "float64")
    two_d = run(np.array([[1.0], [2.0]]), "bgev", scale=np.array([[3.0], [4.0]]))
    assert_matrix(two_d.matrix, [[0, 3, 1], [1, 4, 2]], "float64")
    gone = run(pd.DataFrame({"Y1": [nan, nan], "X1": [1, 2], "X2": [1, 2]}), "bgev")
    assert gone.matrix.shape == (0, 5)


@pytest.mark.parametrize("before, after", [
    ([0.0], [3.0, 0.0, 0.0, 1.0]),
    ([-0.0], [3.0, 0.0, 0.0, 1.0]),
    ([5.0], [5.0]),
    ([nan], [nan]),
    ([3.0, 7.0], [3.0, 7.0]),
    ([3.0, 7.0, 1.0, 2.0], [3.0, 1.0, 2.0, 7.0]),
])
def test_bgev_rewrites_the_layout_attribute(run, before, after):
    out = run(with_attr(pd.DataFrame({"Y1": [1.0]}), before), "bgev")
    np.testing.assert_array_equal(out.attr, np.reshape(after, (-1, 1)))


@pytest.mark.parametrize("y", [
    np.array([1.0, 2.0]),                          # a vector becomes the column Y
    np.ones((2, 2)),                               # Y1 and Y2
    pd.DataFrame({"y1": [1.0], "X1": [1.0]}),
])
def test_bgev_needs_one_y_column(refused, y):
    refused(y, "bgev", "bgev: expected exactly one Y-column (Y1).")


def test_bgev_scale_checks(run, refused):
    y = pd.DataFrame({"Y1": [1.0, nan, 3.0]})
    refused(y, "bgev", "family:bgev. NA's in argument 'scale' are not allowed",
            scale=[1.0, 2.0, nan])
    out = run(y, "bgev", scale=[1.0, nan, inf])  # missing only in a dropped row
    assert_matrix(out.matrix, [[0, 1, 1], [2, inf, 3]], "float64")
    refused(y, "bgev", "Length of `scale` must equal number of observations: 2 != 3",
            scale=[1.0, 2.0])


# ---- shared by the frame-based branches -------------------------------------------------------

@pytest.mark.parametrize("family", ["nmix", "agaussian", "fl", "ggaussian", "0poisson", "bgev",
                                    "occupancy", "cloglike"])
def test_a_column_named_idx_is_refused_by_pandas(run, family):
    y = pd.DataFrame({"IDX": [1.0], "Y1": [1.0], "X1": [1.0]})
    y = with_attr(y, [2, 1, 1] if family == "occupancy" else [1, 1])
    with pytest.raises(ValueError, match="IDX"):
        vm.velmora(y, family=family, data_dir=run.folder)
    assert not os.path.exists(run.folder)
