"""A survival response built here goes straight into the data-file writer's survival families."""

import os
import warnings

import numpy as np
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
