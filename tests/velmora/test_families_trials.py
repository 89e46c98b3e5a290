"""xbinomial, the binomial group, betabinomialna and cbinomial."""

import numpy as np
import pandas as pd
import pytest


NAN = np.nan
BINOMIAL_GROUP = ["binomial", "binomialtest", "betabinomial", "nbinomial2", "zeroinflatedbinomial0",
                  "zeroinflatedbinomial1", "zeroinflatedbinomial2", "zeroninflatedbinomial2",
                  "zeroninflatedbinomial3", "zeroinflatedbetabinomial0", "zeroinflatedbetabinomial1",
                  "zeroinflatedbetabinomial2"]


@pytest.mark.parametrize("family", BINOMIAL_GROUP)
def test_binomial_group_columns_and_kept_rows(run, family):
    m = run([NAN, 4.0, 7.0], family, Ntrials=[10, 11, 12])
    np.testing.assert_array_equal(m, [[1, 11, 4], [2, 12, 7]])


@pytest.mark.parametrize("Ntrials, col", [(None, 1.0), (10, 10.0), (2.5, 2.5), ([3, -1, 0.5], None),
                                          (lambda k: k, 1.0)])
def test_binomial_trials_values_are_written_as_given(run, Ntrials, col):
    m = run(np.array([1, 2, 3]), "binomial", Ntrials=Ntrials)
    want = np.asarray(Ntrials, dtype=float) if col is None else [col] * 3
    np.testing.assert_array_equal(m[:, 1], want)
    assert m.dtype == np.float64


def test_binomial_missing_trials(run, fails):
    m = run([NAN, 1.0], "binomial", Ntrials=[NAN, 5])  # dropped with its row
    np.testing.assert_array_equal(m, [[1, 5, 1]])
    fails([1.0, 1.0], "zeroinflatedbinomial1", "NA's in argument 'Ntrials' are not allowed",
          Ntrials=[NAN, 5])
    fails(np.array([[1.0, NAN]]), "binomial", "NA's in argument 'Ntrials' are not allowed")


def test_trials_length_errors_name_the_argument_checked_first(fails):
    y = [1.0, 2.0, 3.0]
    fails(y, "binomial", "Length of `Ntrials` must equal number of observations: 2 != 3", Ntrials=[1, 2])
    fails(y, "xbinomial", "Length of `scale` must equal number of observations: 2 != 3",
          Ntrials=[1, 2], scale=[1, 2])
    fails(y, "betabinomialna", "Length of `Ntrials` must equal number of observations: 2 != 3",
          Ntrials=[1, 2], scale=[1, 2])


@pytest.mark.parametrize("family, msg", [
    ("xbinomial", "NA's in argument 'Ntrials' or 'scale' are not allowed"),
    ("betabinomialna", "family:betabinomialna. NA's in argument 'Ntrials' or 'scale' are not allowed"),
])
def test_trials_and_scale_families(run, fails, family, msg):
    m = run([3.0, NAN, 4.0], family, Ntrials=[5, 6, 7])
    np.testing.assert_array_equal(m, [[0, 5, 1, 3], [2, 7, 1, 4]])  # scale absent: ones
    m = run([3.0], family, Ntrials=5, scale=lambda v: v)            # callable scale: ones
    np.testing.assert_array_equal(m, [[0, 5, 1, 3]])
    m = run([3.0, 4.0], family, scale=[0.5, 2.0])
    np.testing.assert_array_equal(m, [[0, 1, 0.5, 3], [1, 1, 2.0, 4]])
    fails([3.0, 4.0], family, msg, scale=[0.5, NAN])
    fails([3.0, 4.0], family, msg, Ntrials=[NAN, 1])


def test_cbinomial_trials_matrix(run):
    nt = [[10, 1], [12, 0], [9, 3]]
    m = run(np.array([4, 5, 6]), "cbinomial", Ntrials=nt)
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 10, 1, 4], [1, 12, 0, 5], [2, 9, 3, 6]])
    m = run([4.0, NAN, 6.0], "cbinomial", Ntrials=pd.DataFrame(nt, columns=["a", "b"]))
    np.testing.assert_array_equal(m, [[0, 10, 1, 4], [2, 9, 3, 6]])


@pytest.mark.parametrize("Ntrials", [None, [1, 2, 3], np.ones((3, 3)), np.ones((2, 3)), np.ones((2, 2)),
                                     np.ones((3, 2, 1))])
def test_cbinomial_needs_an_n_by_2_matrix(fails, Ntrials):
    # three observations, the middle one dropped later: the shape counts every row
    fails([1.0, NAN, 2.0], "cbinomial", "Argument 'Ntrials' for family='cbinomial' must be an 3x2 matrix.",
          Ntrials=Ntrials)


def test_cbinomial_refuses_missing_trials_on_kept_row(run, fails):
    nt = np.array([[10.0, NAN], [NAN, 1.0]])
    m = run([NAN, 2.0], "cbinomial", Ntrials=[[10.0, NAN], [3.0, 1.0]])
    np.testing.assert_array_equal(m, [[1, 3, 1, 2]])
    fails([NAN, 2.0], "cbinomial", "family:cbinomial. NA's in argument 'Ntrials' are not allowed", Ntrials=nt)


@pytest.mark.parametrize("family, width, Ntrials", [("xbinomial", 5, None), ("binomial", 4, None),
                                                    ("betabinomialna", 5, None),
                                                    ("cbinomial", 5, np.zeros((0, 2)))])
def test_empty_table_gives_empty_matrix(run, family, width, Ntrials):
    m = run(pd.DataFrame({"a": [], "b": []}, dtype=float), family, Ntrials=Ntrials)
    assert m.shape == (0, width)
