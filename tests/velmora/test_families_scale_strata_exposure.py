"""bcgaussian, tstrata, the Poisson-like group, nbinomial and the strata-inflated group."""

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

NAN = np.nan


# ---- bcgaussian --------------------------------------------------------------------------

@pytest.mark.parametrize("ncols", [1, 2, 4])
def test_bcgaussian_needs_three_columns(fails, ncols):
    y = np.ones((3, ncols))
    fails(y, "bcgaussian",
          "For family='bcgaussian', y_orig must have exactly 3 columns: (y, mean, scale).")


def test_bcgaussian_puts_y_last_and_drops_missing_y(run):
    y = pd.DataFrame({"y": [1.5, NAN, 2.5], "mean": [0.2, NAN, 0.3], "scale": [2.0, NAN, 3.0]})
    m = run(y, "bcgaussian", scale=[9.0, 9.0, 9.0], E=7.0)  # neither argument is read
    np.testing.assert_array_equal(m, [[0, 0.2, 2.0, 1.5], [2, 0.3, 3.0, 2.5]])
    assert m.dtype == np.float64


@pytest.mark.parametrize("col", ["mean", "scale"])
def test_bcgaussian_refuses_missing_mean_or_scale_on_kept_row(fails, col):
    y = pd.DataFrame({"y": [1.0, 2.0], "mean": [0.0, 0.0], "scale": [1.0, 1.0]})
    y.loc[1, col] = NAN
    fails(y, "bcgaussian", "family:bcgaussian. NA's in argument 'scale' or 'mean' are not allowed")


def test_integer_table_is_integer_under_bcgaussian_and_float_under_tstrata(run):
    y = np.array([[1, 2, 3], [4, 5, 6]])
    m = run(y, "bcgaussian")
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 2, 3, 1], [1, 5, 6, 4]])
    m = run(y, "tstrata")
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[0, 1, 0, 1, 2, 3], [1, 1, 0, 4, 5, 6]])


# ---- Poisson-like and nbinomial ------------------------------------------------------------

@pytest.mark.parametrize("family", ["poisson", "zeroinflatedpoisson0", "poisson.special1", "bell",
                                    "gammacount", "zeroinflatedcenpoisson1", "nzpoisson"])
def test_poisson_like_columns_and_kept_row_numbers(run, family):
    m = run([1.0, NAN, 3.0, NAN], family, E=[0.5, 0.6, 0.7, NAN])
    np.testing.assert_array_equal(m, [[0, 0.5, 1.0], [2, 0.7, 3.0]])


@pytest.mark.parametrize("E, col", [(None, 1.0), (2.5, 2.5), ([2.5], 2.5), (lambda x: x, 1.0)])
def test_poisson_exposure_default_and_single_value(run, E, col):
    m = run(np.array([3, 4, 5]), "poisson", E=E)
    np.testing.assert_array_equal(m[:, 1], [col] * 3)
    assert m.dtype == np.float64


@pytest.mark.parametrize("y, E", [
    ([1.0, 2.0], [1.0, NAN]),                                   # exposure missing on a kept row
    (np.array([[1.0, 1.0], [2.0, NAN]]), [1.0, 1.0]),           # a later response column
])
def test_poisson_refuses_missing_values_with_the_E_message(fails, y, E):
    fails(y, "xpoisson", "family:xpoisson. NA's in argument 'E' are not allowed", E=E)


def test_poisson_two_column_response_follows_E(run):
    m = run(np.array([[1, 10], [2, 20]]), "poisson", E=[3, 4])
    np.testing.assert_array_equal(m, [[0, 3, 1, 10], [1, 4, 2, 20]])


def test_exposure_of_wrong_length_is_reported_before_anything_else(fails):
    fails(np.array([[NAN, "a"]], dtype=object), "poisson",
          "Length of `E` must equal number of observations: 2 != 1", E=[1.0, 2.0])


def test_nbinomial_columns_and_length_checks(run, fails):
    m = run([5.0, NAN, 7.0], "nbinomial", E=[1.0, 2.0, 3.0], scale=0.5)
    np.testing.assert_array_equal(m, [[0, 1.0, 0.5, 5.0], [2, 3.0, 0.5, 7.0]])
    m = run([5.0], "nbinomial", scale=lambda v: v)
    np.testing.assert_array_equal(m, [[0, 1.0, 1.0, 5.0]])
    fails([1.0, 2.0, 3.0], "nbinomial", "Length of `E` must equal number of observations: 2 != 3",
          E=[1, 2], scale=[1, 2])
    fails([1.0, 2.0, 3.0], "nbinomial",
          "Length of `scale` must equal number of observations: 2 != 3", scale=[1, 2])
    fails([1.0, 2.0], "nbinomial", "family:nbinomial. NA's in argument 'E' or 'scale' are not allowed",
          scale=[1.0, NAN])


# ---- tstrata and the strata-inflated group ---------------------------------------------------

@pytest.mark.parametrize("strata, col", [(None, [0, 0, 0]), ([1, 2, 3], [0, 1, 2]),
                                         ([12, 1, 1], [11, 0, 0]), (2.7, [1, 1, 1])])
def test_tstrata_codes_are_written_zero_based(run, strata, col):
    m = run([1.0, 2.0, 3.0], "tstrata", strata=strata, scale=[1.0, 2.0, 3.0])
    np.testing.assert_array_equal(m, np.column_stack([[0, 1, 2], [1, 2, 3], col, [1, 2, 3]]))


@pytest.mark.parametrize("strata, msg", [
    ([1, 0, 2], "'strata' must be > 0 for all entries."),       # also on a dropped row
    ([1, -3, 2], "'strata' must be > 0 for all entries."),
    ([1, NAN, 2], "`strata` contains NaN/Inf."),
    ([1, 2.5, 2], "`strata` must be integer-valued."),
    ([1, 2], "Length of `strata` must equal number of observations: 2 != 3"),
])
def test_tstrata_refuses_bad_codes(fails, strata, msg):
    fails([1.0, NAN, 3.0], "tstrata", msg, strata=strata)


def test_tstrata_refuses_missing_scale_on_kept_row(fails):
    fails([1.0, NAN, 3.0], "tstrata", "family:tstrata. NA's in argument 'scale' or 'strata' are not allowed",
          scale=[1.0, 2.0, NAN])


@pytest.mark.parametrize("family", ["zeroinflatednbinomial1strata2", "zeroinflatednbinomial1strata3"])
def test_strata_inflated_codes_one_to_ten(run, fails, family):
    m = run([1.0, 2.0, 3.0], family, strata=[1, 10, 5], E=2.0)
    np.testing.assert_array_equal(m, [[0, 2, 0, 1], [1, 2, 9, 2], [2, 2, 4, 3]])
    for bad in ([0, 1, 1], [1, 11, 1]):
        fails([1.0, 2.0, 3.0], family, "'strata' must be in 1..10 for this family.", strata=bad)


@pytest.mark.parametrize("y, E", [([1.0, 2.0], [NAN, 1.0]), (np.array([[1.0, NAN], [2.0, 0.0]]), None)])
def test_strata_inflated_missing_value_message(fails, y, E):
    fails(y, "zeroinflatednbinomial1strata2",
          "family:zeroinflatednbinomial1strata2. NA's in argument 'E' or in the response columns "
          "after the first are not allowed", E=E)


# ---- shared edges -------------------------------------------------------------------------

@pytest.mark.parametrize("family, width", [("bcgaussian", 4), ("tstrata", 6), ("poisson", 5),
                                           ("nbinomial", 6), ("zeroinflatednbinomial1strata3", 6)])
def test_empty_numeric_table_gives_empty_matrix(run, family, width):
    m = run(pd.DataFrame({"a": [], "b": [], "c": []}, dtype=float), family)
    assert m.shape == (0, width)


def test_text_in_the_response_raises_numpys_error():
    with pytest.raises(TypeError, match="isnan"):
        vm.velmora(pd.DataFrame({"y": [1.0, 2.0], "z": ["a", "b"]}), family="poisson")


def test_poisson_with_exposure_and_weights_end_to_end(tmp_path):
    d = tmp_path / "m"
    y = np.array([2.0, NAN, 0.0, 5.0])
    rec = vm.velmora(y, E=[1.0, 2.0, 3.0, 4.0], weights=[0.5, 0.6, 0.7, 0.8], family="poisson",
                     data_dir=str(d))
    read = {k: v.replace("$mirldatadir", str(d)) for k, v in rec.items()}
    np.testing.assert_array_equal(mirl_read_trelvan_file(read["file.data"]),
                                  [[0, 1, 2], [2, 3, 0], [3, 4, 5]])
    # the weights keep every row, the dropped one included; IDX ties rows to them
    np.testing.assert_array_equal(mirl_read_trelvan_file(read["file.weights"]), [0.5, 0.6, 0.7, 0.8])
    assert (d / read["file.lp.scale"].split("/")[-1]).stat().st_size == 0
