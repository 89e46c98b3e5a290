"""Faults found in the nmix, agaussian/fl, covariate-block, binomialmix, occupancy/cloglike and
bgev branches, each with the input that showed it."""

import os
import re

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

nan = np.nan


@pytest.fixture
def matrix_of(monkeypatch):
    """Run the writer with a host writer that only records the arrays it is given; return the
    data matrix."""
    seen = []
    monkeypatch.setattr(vm, "mirl_write_trelvan_file",
                        lambda arr, path, debug=False: seen.append(arr))

    def run(y, family, **kw):
        seen.clear()
        vm.velmora(y, family=family, **kw)
        return seen[0]

    return run


# ---- nmix: dates and durations are not numbers -------------------------------------------------

DATES = pd.to_datetime(["2020-01-01", None, "2020-01-02"])
DURATIONS = pd.to_timedelta(["1D", None, "2D"])


@pytest.mark.parametrize("y", [
    pd.DataFrame({"X1": DATES, "Y1": [1.0, 2.0, 3.0]}),
    pd.DataFrame({"X1": [1.0, 2.0, 3.0], "Y1": DURATIONS}),
    pd.DataFrame({"X1": DURATIONS, "Y1": [1.0, 2.0, 3.0], "Y2": [4.0, 5.0, 6.0]}),
    pd.DataFrame({"X1": DATES, "Y1": [nan, nan, nan]}),  # no row left
], ids=["date covariate", "duration response", "duration covariate", "no row left"])
def test_nmix_date_or_duration_column_is_numpy_type_error(tmp_path, y):
    # a missing date would otherwise be written as -9.2e18 and the others as nanoseconds
    folder = str(tmp_path / "data")
    with pytest.raises(TypeError):
        vm.velmora(y, family="nmix", data_dir=folder)
    assert not os.path.exists(folder)


# ---- nmix: no row left, a repeated response label ----------------------------------------------

@pytest.mark.parametrize("family", ["nmix", "nmixnb"])
@pytest.mark.parametrize("y, ny", [
    (pd.DataFrame({"Y1": [None, None], "X1": [0.5, 1.0]}), 1),
    (pd.DataFrame({"Y1": pd.array([None, None], dtype="Int64"),
                   "Y2": pd.array([None, None], dtype="Float64"), "X1": [0.5, 1.0]}), 2),
    (pd.DataFrame({"X1": [None, None], "Y1": [None, None], "Y2": [nan, nan]}), 2),
], ids=["object response", "nullable responses", "object covariate"])
def test_nmix_no_row_left_of_object_columns_is_an_empty_float_matrix(matrix_of, family, y, ny):
    # the values are tested row by row: with no row left there is nothing to refuse
    out = matrix_of(y, family)
    assert out.dtype == np.float64
    assert out.shape == (0, 2 + 5 + ny)


@pytest.mark.parametrize("family", ["nmix", "nmixnb"])
@pytest.mark.parametrize("names", [["Y1", "Y1", "X1"], ["X1", "Y2", "Y1", "Y3", "Y1"]])
def test_nmix_repeated_response_label_is_refused(tmp_path, family, names):
    # the label's values were written twice, past the width of 2 + mmax + ny columns
    y = pd.DataFrame(np.arange(2.0 * len(names)).reshape(2, -1), columns=names)
    folder = str(tmp_path / "data")
    with pytest.raises(ValueError, match=r"^Response must not repeat the column 'Y1'\.$"):
        vm.velmora(y, family=family, data_dir=folder)
    assert not os.path.exists(folder)


@pytest.mark.parametrize("hyper", [2**63 - 1, 2**63 - 3, 2**200])
def test_nmix_absurd_covariate_limit_is_refused_by_numpy_for_its_size(monkeypatch, tmp_path,
                                                                      hyper):
    # the matrix width was once computed past the 64-bit range and reported as negative
    monkeypatch.setattr(vm, "mirl_model_properties",
                        lambda model, section: vm.LikelihoodProps(False, hyper))
    folder = str(tmp_path / "data")
    with pytest.raises(ValueError) as err:
        vm.velmora(pd.DataFrame({"X1": [1.0], "Y1": [2.0]}), family="nmix", data_dir=folder)
    assert "negative" not in str(err.value)
    assert not os.path.exists(folder)


# ---- binomialmix: missing weights in nullable columns --------------------------------------------

def mix(w1, w2):
    return pd.DataFrame({"y": [1.0, 2.0], "n": [1, 1], "z1": [0, 0], "z2": [0, 0],
                         "z3": [0, 0], "w1": w1, "w2": w2})


@pytest.mark.parametrize("w1, w2", [
    (pd.array([0.5, None], dtype="Float64"), [0.1, 0.1]),
    (pd.array([0, None], dtype="Int64"), [0.1, 0.1]),
    (pd.array([None, None], dtype="Float64"), pd.array([None, 0.6], dtype="Float64")),
])
def test_binomialmix_missing_nullable_weight_passes_the_checks(matrix_of, w1, w2):
    out = matrix_of(mix(w1, w2), "binomialmix")
    assert out.shape == (2, 8)
    assert pd.isna(out[1, 4])


@pytest.mark.parametrize("w1, w2", [
    (pd.array([0.5, None], dtype="Float64"), [0.1, 0.1]),
    (pd.array([0, None], dtype="Int64"), pd.array([1, 0], dtype="Int64")),
    (pd.array([False, None], dtype="boolean"), pd.array([True, False], dtype="boolean")),
], ids=["Float64", "Int64", "boolean"])
def test_binomialmix_missing_nullable_weight_is_written_as_missing(tmp_path, w1, w2):
    # <NA> in a kept row once reached the file writer in an object matrix, which it refuses
    folder = str(tmp_path / "data")
    rec = vm.velmora(mix(w1, w2), family="binomialmix", data_dir=folder)
    written = mirl_read_trelvan_file(folder + rec["file.data"][len("$mirldatadir"):])
    expected = np.array([[0, 0, 0, 0, w1[0], w2[0], 1, 1.0],
                         [1, 0, 0, 0, nan, w2[1], 1, 2.0]])
    assert written.dtype == np.float64
    np.testing.assert_array_equal(written, expected)


@pytest.mark.parametrize("w1, w2, message", [
    (pd.array([-0.5, None], dtype="Float64"), [0.1, 0.1], "binomialmix: W entries must be >= 0."),
    (pd.array([0.7, None], dtype="Float64"), pd.array([0.7, 0.6], dtype="Float64"),
     "binomialmix: rowSums(W) must be <= 1."),
])
def test_binomialmix_nullable_weights_are_still_checked(tmp_path, w1, w2, message):
    folder = str(tmp_path / "data")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        vm.velmora(mix(w1, w2), family="binomialmix", data_dir=folder)
    assert not os.path.exists(folder)


# ---- occupancy and cloglike: block sizes near the 64-bit limit -----------------------------------

BIG = float(2**63 - 1024)  # the largest float whose whole number is a 64-bit integer


@pytest.mark.parametrize("family, ncols, outcome", [
    ("occupancy", [2, BIG, BIG], "occupancy: mismatch in X block size vs `m`."),
    ("occupancy", [2, 1, BIG], "occupancy: mismatch in X block size vs `m`."),
    ("occupancy", [2, BIG / 2, BIG], "occupancy: mismatch in X block size vs `m`."),
    ("cloglike", [1, BIG], (2, 5)),  # every column of the table is a response column
])
def test_layout_block_sizes_near_the_integer_limit(matrix_of, family, ncols, outcome):
    y = pd.DataFrame(np.ones((2, 4)))
    y.attrs["mirl.ncols"] = ncols
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match="^" + re.escape(outcome) + "$"):
            matrix_of(y, family)
    else:
        assert matrix_of(y, family).shape == outcome
