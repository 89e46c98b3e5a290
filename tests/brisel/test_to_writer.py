"""A survival response built here goes straight into the data-file writer's survival families."""

import os
import warnings

import numpy as np
import pandas as pd
import pytest

import tovrak.brisel as brisel
from tovrak.quillon import mirl_read_trelvan_file
from tovrak.velmora import velmora

MARK = "$mirldatadir"
nan = float("nan")


def single_event():
    # every event code, a truncation time, and one row whose time is missing (code 1, time NaN)
    return brisel.mirl_brisel(
        time=[4.0, 3.0, 1.5, 2.0, 4.5, nan, 6.0],
        event=[1, 0, 2, 3, 4, 0, 1],
        time2=[0.0, 0.0, 0.0, 5.0, 5.5, 9.0, 0.0],
        truncation=[0.5, 0.0, 0.25, 0.0, 2.0, 1.0, 1.0],
    )


def subject_form():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rows without event codes are failures: warned
        return brisel.mirl_brisel(time=[1.0, 2.5, 4.0, 1.5, 3.0], event=[1, 0, 1, 0, None],
                                  subject=[1, 1, 1, 2, 2])


def read_data_file(paths, data_dir):
    path = paths["file.data"]
    assert path.startswith(MARK)
    return mirl_read_trelvan_file(os.path.abspath(data_dir) + path[len(MARK):])


@pytest.mark.parametrize("make", [single_event, subject_form], ids=["single-event", "subject"])
def test_response_is_written_as_a_survival_table(tmp_path, make):
    y = make()
    assert y["cure"] is None
    data_dir = str(tmp_path / "data")

    paths = velmora(y, family="weibullsurv", data_dir=data_dir)
    m = read_data_file(paths, data_dir)

    # rows whose time is missing are left out; IDX keeps the response's own row numbers
    kept = np.flatnonzero(~np.isnan(y["time"]))
    assert m.shape == (kept.size, 6)
    idx, event, truncation, lower, upper, time = m.T
    np.testing.assert_array_equal(idx, kept)
    np.testing.assert_array_equal(event, y["event"][kept])
    np.testing.assert_array_equal(truncation, y["truncation"][kept])
    np.testing.assert_array_equal(lower, y["lower"][kept])
    np.testing.assert_array_equal(upper, y["upper"][kept])
    np.testing.assert_array_equal(time, y["time"][kept])


def test_single_event_rows_land_in_the_written_columns(tmp_path):
    """The fill rules read back from the file: one row per event code."""
    data_dir = str(tmp_path / "data")
    m = read_data_file(velmora(single_event(), family="weibullsurv", data_dir=data_dir), data_dir)
    np.testing.assert_array_equal(m, [
        # IDX event truncation lower upper time
        [0, 1, 0.5, 0.0, 0.0, 4.0],
        [1, 0, 0.0, 3.0, 0.0, 0.0],
        [2, 2, 0.25, 0.0, 1.5, 0.0],
        [3, 3, 0.0, 2.0, 5.0, 0.0],
        [4, 4, 0.0, 2.0, 5.5, 4.5],
        [6, 1, 1.0, 0.0, 0.0, 6.0],
    ])


SURVIVAL = ["exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv", "lognormalsurv",
            "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv", "gompertzsurv", "dgompertzsurv"]


def with_cure(cure):
    return lambda: brisel.mirl_brisel(time=[4.0, 3.0], event=[1, 0], cure=cure)


def subject_form_with_cure():
    return brisel.mirl_brisel(time=[1.0, 2.5, 4.0], event=[1, 0, 1], subject=[1, 1, 2],
                              cure=np.array([[0.1, 1.0], [nan, 2.0], [0.3, 3.0]]))


def as_frame(y):
    """The data frame a user would write by hand: the record's columns, cure as cure1 ... curek."""
    cols = {}
    for key, value in y.items():
        if key == "cure" and value is not None:
            cols.update({f"cure{j + 1}": value[:, j] for j in range(value.shape[1])})
        elif key not in ("cure", "_class"):
            cols[key] = value
    return pd.DataFrame(cols)


@pytest.mark.parametrize("make", [
    with_cure([0.5, 0.2]),                               # one covariate: stored as 2 x 1
    with_cure([[0.5, 1.0], [nan, 2.0]]),                 # two covariates, a missing one
    with_cure(np.empty((2, 0))),                         # a matrix without columns
    with_cure(None),                                     # no covariates
    subject_form_with_cure,
], ids=["k1", "k2", "k0", "none", "subject-k2"])
@pytest.mark.parametrize("family", SURVIVAL)
def test_response_with_cure_writes_what_the_equal_frame_writes(tmp_path, family, make):
    y = make()
    frame = as_frame(y)
    k = 0 if y["cure"] is None else y["cure"].shape[1]
    keys_before, cure_before = list(y), None if y["cure"] is None else y["cure"].copy()

    got = read_data_file(velmora(y, family=family, data_dir=str(tmp_path / "a")), str(tmp_path / "a"))
    want = read_data_file(velmora(frame, family=family, data_dir=str(tmp_path / "b")),
                          str(tmp_path / "b"))

    assert got.dtype == want.dtype and got.shape == want.shape == (len(y["time"]), 6 + k)
    np.testing.assert_array_equal(got, want)
    if k:
        # cure covariates sit between upper and time, in the matrix's column order
        np.testing.assert_array_equal(got[:, 5:5 + k], y["cure"])
        np.testing.assert_array_equal(y["cure"], cure_before)
    assert list(y) == keys_before  # the record is left as it was


def test_one_cure_covariate_is_written_between_upper_and_time(tmp_path):
    y = brisel.mirl_brisel(time=[4.0, 3.0], event=[1, 0], cure=[0.5, 0.2])
    data_dir = str(tmp_path / "data")
    m = read_data_file(velmora(y, family="weibullsurv", data_dir=data_dir), data_dir)
    np.testing.assert_array_equal(m, [
        # IDX event truncation lower upper cure1 time
        [0, 1, 0.0, 0.0, 0.0, 0.5, 4.0],
        [1, 0, 0.0, 3.0, 0.0, 0.2, 0.0],
    ])
