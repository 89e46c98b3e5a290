"""The survival group and the two response-only groups."""

import warnings

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

NAN, INF = np.nan, np.inf
SURVIVAL = ["exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv", "lognormalsurv",
            "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv", "gompertzsurv", "dgompertzsurv"]
RESPONSE_ONLY = ["exponential", "weibull", "loglogistic", "gammajw", "gompertz", "stochvol",
                 "stochvolln", "stochvolt", "stochvolnig", "stochvolsn", "loggammafrailty",
                 "iidlogitbeta", "qkumar", "qloglogistic", "gp", "dgp", "pom", "egp", "logperiodogram"]
SHAPE_MSG = "Response must contain columns: time (and event/lower/upper/truncation as applicable)."


# ---- response-only groups -----------------------------------------------------------------

@pytest.mark.parametrize("family", RESPONSE_ONLY)
def test_response_only_layout(run, family):
    m = run([1.2, NAN, 3.4], family, scale=[9, 9, 9], E=3.0, Ntrials=4)  # none of them is read
    np.testing.assert_array_equal(m, [[0, 1.2], [2, 3.4]])


def test_response_only_keeps_later_missing_values_and_integer_type(run):
    m = run(np.array([[1.0, NAN], [NAN, 2.0], [3.0, 4.0]]), "stochvol")
    np.testing.assert_array_equal(m, [[0, 1, NAN], [2, 3, 4]])
    m = run(np.array([[1, 2], [3, 4]], dtype=np.int32), "weibull")
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 1, 2], [1, 3, 4]])


# ---- survival ---------------------------------------------------------------------------

@pytest.mark.parametrize("family", SURVIVAL)
def test_survival_fills_absent_columns_and_drops_rows_without_time(run, family):
    y = pd.DataFrame({"time": [5.0, NAN, 7.0], "event": [1, 0, 1]})
    m = run(y, family)
    assert m.dtype == np.float64
    np.testing.assert_array_equal(m, [[0, 1, 0, 0, INF, 5], [2, 1, 0, 0, INF, 7]])


def test_survival_column_order_is_fixed(run):
    y = pd.DataFrame({"time": [3.0, 4.0], "upper": [8.0, INF], "event": [3, 0], "subject": [1, 2],
                      "lower": [1.0, 4.0], "truncation": [0.5, 0.0]})
    m = run(y, "weibullsurv")
    np.testing.assert_array_equal(m, [[0, 3, 0.5, 1, 8, 3], [1, 0, 0, 4, INF, 4]])


def test_survival_absent_event_is_one(run):
    m = run(pd.DataFrame({"lower": [1.0, 2.0], "time": [3.0, 4.0]}), "lognormalsurv")
    np.testing.assert_array_equal(m, [[0, 1, 0, 1, INF, 3], [1, 1, 0, 2, INF, 4]])


def test_survival_missing_event(run, fails):
    y = pd.DataFrame({"time": [5.0, NAN, 7.0], "event": [1.0, NAN, 1.0]})
    np.testing.assert_array_equal(run(y, "weibullsurv")[:, 1], [1, 1])  # dropped with its row
    y.loc[0, "event"] = NAN
    fails(y, "weibullsurv", "family:weibullsurv. NA's in truncation/event/lower/upper/time are not allowed")


@pytest.mark.parametrize("col", ["lower", "upper", "truncation"])
def test_survival_refuses_missing_bounds(fails, col):
    y = pd.DataFrame({"time": [5.0, 6.0], col: [1.0, NAN]})
    fails(y, "gammasurv", "family:gammasurv. NA's in truncation/event/lower/upper/time are not allowed")


def test_survival_cure_columns_between_upper_and_time(run):
    y = pd.DataFrame({"cure.1": [NAN, 0.5, 0.25], "time": [1.0, 2.0, NAN], "cure_1": [9.0, 9.0, 9.0],
                      "event": [1, 1, 0], "cure2": [2.0, NAN, 1.0], "cured": [9.0, 9.0, 9.0]})
    m = run(y, "weibullsurv")
    np.testing.assert_array_equal(m, [[0, 1, 0, 0, INF, 0.0, 2.0, 1.0], [1, 1, 0, 0, INF, 0.5, 0.0, 2.0]])


def test_survival_all_missing_cure_column_is_dropped_before_the_branch(run):
    y = pd.DataFrame({"time": [1.0, 2.0], "event": [1, 0], "cure": [NAN, NAN], "cure1": [0.5, NAN]})
    m = run(y, "weibullsurv")
    np.testing.assert_array_equal(m, [[0, 1, 0, 0, INF, 0.5, 1], [1, 0, 0, 0, INF, 0.0, 2]])


@pytest.mark.parametrize("y", [
    pd.DataFrame({"time": [1.0, 2.0]}),
    pd.DataFrame({"time": [1.0, 2.0], "cure1": [0.0, 1.0]}),
    pd.DataFrame({"Time": [1.0, 2.0], "event": [1, 1]}),
    pd.DataFrame({"event": [1, 1], "lower": [0.0, 0.0]}),
    np.array([1.0, 2.0]),
])
def test_survival_shape_message(fails, y):
    fails(y, "exponentialsurv", SHAPE_MSG)


def test_survival_response_from_model_frame_is_refused(fails):
    mf = pd.DataFrame({"time": [1.0, 2.0], "event": [1, 0]})
    fails(None, "weibullsurv", SHAPE_MSG, mf=mf)


@pytest.mark.parametrize("subject", [False, True])
def test_survival_response_dict_is_accepted(run, subject):
    y = {"time": np.array([2.0, 3.0]), "lower": np.array([0.0, 3.0]), "upper": np.array([0.0, 0.0]),
         "event": np.array([1, 0]), "truncation": np.array([0.0, 0.0]), "cure": None,
         "_class": "mirl.brisel"}
    if subject:
        y["subject"] = np.array([7, 7])
    m = run(y, "weibullsurv")
    np.testing.assert_array_equal(m, [[0, 1, 0, 0, 0, 2], [1, 0, 0, 3, 0, 3]])


TAG = {"_class": "mirl.brisel"}
CURE = np.array([[0.5, 1.0], [0.2, 2.0]])
with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX = np.asmatrix(CURE[:, :1])  # its column slices stay two-dimensional
MASKED = np.ma.masked_array(CURE, mask=[[True, False], [False, False]])


class Record(dict):
    """A dict subclass: walked through its items()."""


# A survival response's cure matrix becomes the columns cure1 ... curek in its place: the
# response-only layout writes the table as it stands, so the matrix shows the column order.
@pytest.mark.parametrize("y, rows", [
    ({"time": [4.0, 3.0], "cure": CURE, "event": [1, 0], **TAG}, [[0, 4, 0.5, 1, 1], [1, 3, 0.2, 2, 0]]),
    (Record(time=[4.0, 3.0], cure=CURE, event=[1, 0], **TAG), [[0, 4, 0.5, 1, 1], [1, 3, 0.2, 2, 0]]),
    ({"time": [4.0, 3.0], "cure": MATRIX, **TAG}, [[0, 4, 0.5], [1, 3, 0.2]]),
    ({"time": [4.0, 3.0], "cure": np.empty((2, 0)), "event": [1, 0], **TAG}, [[0, 4, 1], [1, 3, 0]]),
    ({"time": [4.0, 3.0], "cure": MASKED, **TAG}, [[0, 4, NAN, 1], [1, 3, 0.2, 2]]),  # as pandas reads it
    # a vector keeps its one column "cure"; all missing, the column is dropped as before
    ({"time": [4.0, 3.0], "cure": np.array([0.5, 0.2]), **TAG}, [[0, 4, 0.5], [1, 3, 0.2]]),
    ({"time": [4.0, 3.0], "cure": [NAN, NAN], **TAG}, [[0, 4], [1, 3]]),
    # what numpy reads as a two-dimensional array of numbers counts as the matrix
    ({"time": [4.0, 3.0], "cure": CURE.tolist(), "event": [1, 0], **TAG},
     [[0, 4, 0.5, 1, 1], [1, 3, 0.2, 2, 0]]),
    ({"time": [4.0, 3.0], "cure": ((5, True), (6, False)), **TAG}, [[0, 4, 5, 1], [1, 3, 6, 0]]),
    ({"time": [4.0, 3.0], "cure": [CURE[0], CURE[1]], **TAG}, [[0, 4, 0.5, 1], [1, 3, 0.2, 2]]),
    ({"time": [4.0, 3.0], "cure": [[NAN], [0.2]], **TAG}, [[0, 4, NAN], [1, 3, 0.2]]),
], ids=["dict", "dict-subclass", "matrix-subclass", "k0", "masked", "vector", "all-missing-vector",
        "nested-lists", "nested-tuples", "list-of-rows", "nested-with-missing"])
def test_survival_response_cure_matrix_becomes_columns(run, y, rows):
    np.testing.assert_array_equal(run(y, "weibull"), rows)


def test_survival_response_cure_matrix_all_missing_is_written_as_zeros(run):
    y = {"time": [4.0, 3.0], "event": [1, 0], "cure": np.full((2, 2), NAN), **TAG}
    np.testing.assert_array_equal(run(y, "weibullsurv"), [[0, 1, 0, 0, INF, 0, 0, 4],
                                                          [1, 0, 0, 0, INF, 0, 0, 3]])


# Only the cure matrix of a tagged response is spread: every other dict with a two-dimensional
# entry fails as pandas fails, before any file exists.
@pytest.mark.parametrize("y", [
    {"time": [4.0, 3.0], "event": [1, 0], "cure": CURE},                                # no tag
    {"time": [4.0, 3.0], "event": [1, 0], "cure": CURE, "_class": "mirl.other"},        # other tag
    {"time": [4.0, 3.0], "event": [1, 0], "cure": CURE, "_class": ["mirl.brisel"]},     # not text
    {"time": [4.0, 3.0], "event": [1, 0], "lower": CURE, **TAG},                        # not cure
    {"time": [4.0, 3.0], "event": [1, 0], "cure": CURE, "cure2": [7.0, 8.0], **TAG},    # label taken
], ids=["untagged", "other-tag", "tag-not-text", "other-entry", "label-taken"])
def test_other_two_dimensional_dict_entries_fail_as_pandas_fails(tmp_path, y):
    kept = {k: v for k, v in y.items() if v is not None and not isinstance(v, str)}
    with pytest.raises(ValueError) as expected:
        pd.DataFrame(kept)
    d = tmp_path / "data"
    with pytest.raises(type(expected.value)) as err:
        vm.velmora(y, family="weibullsurv", data_dir=str(d))
    assert str(err.value) == str(expected.value)
    assert not d.exists()


@pytest.mark.parametrize("cure", [[["a", "b"], ["c", "d"]], [[1.0], [2.0, 3.0]], [[1.0, None], [2.0, 3.0]]],
                         ids=["text", "ragged", "with-none"])
def test_nested_cure_that_is_no_matrix_of_numbers_is_left_as_it_is(tmp_path, cure):
    # as for an untagged dict: pandas' column of lists, refused by the writer's NaN test
    untagged = {"time": [4.0, 3.0], "event": [1, 0], "cure": cure}
    with pytest.raises(TypeError) as expected:
        vm.velmora(untagged, family="weibullsurv", data_dir=str(tmp_path / "a"))
    with pytest.raises(TypeError) as err:
        vm.velmora({**untagged, **TAG}, family="weibullsurv", data_dir=str(tmp_path / "b"))
    assert str(err.value) == str(expected.value)
    assert not (tmp_path / "b").exists()


def test_tagged_response_with_nested_list_cure_writes_the_array_file(tmp_path, read_back):
    from tovrak.brisel import as_mirl_brisel

    t, e = np.array([2.0, 5.0, 1.5]), np.array([1, 0, 1])
    cure = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]
    written = []
    for name, c in (("lists", cure), ("array", np.array(cure))):
        d = str(tmp_path / name)
        rec = vm.velmora(as_mirl_brisel({"time": t, "event": e, "cure": c}), family="weibullsurv",
                         data_dir=d)
        written.append(read_back(rec["file.data"], d))
    np.testing.assert_array_equal(written[0], written[1])
    np.testing.assert_array_equal(written[0][:, 5:7], cure)  # cure1, cure2 before time


def test_survival_response_cure_matrix_of_wrong_row_count_fails_as_pandas_fails():
    y = {"time": [4.0, 3.0, 2.0], "event": [1, 0, 1], "cure": CURE, **TAG}
    with pytest.raises(ValueError) as expected:
        pd.DataFrame({"time": y["time"], "event": y["event"], "cure1": CURE[:, 0], "cure2": CURE[:, 1]})
    with pytest.raises(ValueError) as err:
        vm.velmora(y, family="weibullsurv")
    assert str(err.value) == str(expected.value)


def test_survival_integer_table_gives_integer_matrix(run):
    y = pd.DataFrame({c: [1, 2] for c in ("time", "event", "truncation", "lower", "upper", "cure1")})
    m = run(y, "weibullsurv")
    assert m.dtype == np.int64
    np.testing.assert_array_equal(m, [[0, 1, 1, 1, 1, 1, 1], [1, 2, 2, 2, 2, 2, 2]])


def test_survival_asks_the_properties_bound_in_the_module(monkeypatch, fails, run):
    calls = []

    def props(model, section):
        calls.append((model, section))
        return vm.LikelihoodProps(survival=0, hyper_count=0)

    monkeypatch.setattr(vm, "mirl_model_properties", props)
    y = pd.DataFrame({"time": [1.0], "event": [1]})
    fails(y, "weibullsurv", "Likely a configuration issue: expected a survival likelihood.")
    assert calls == [("weibullsurv", "likelihood")]
    monkeypatch.setattr(vm, "mirl_model_properties", lambda m, s: vm.LikelihoodProps("yes", 0))
    np.testing.assert_array_equal(run(y, "weibullsurv"), [[0, 1, 0, 0, INF, 1]])


def test_survival_label_that_is_not_text_is_a_type_error():
    y = pd.DataFrame({"time": [1.0], "event": [1], 0: [2.0]})
    with pytest.raises(TypeError):
        vm.velmora(y, family="weibullsurv")


@pytest.mark.parametrize("columns, label", [(["time", "event", "event"], "event"),
                                            (["time", "upper", "time"], "time"),
                                            (["cure1", "time", "event", "cure1"], "cure1")])
def test_survival_repeated_column_is_refused(fails, columns, label):
    # it would add a column to the matrix and shift the ones after it
    y = pd.DataFrame([[1.0] * len(columns)], columns=columns)
    fails(y, "weibullsurv", f"Response must not repeat the column '{label}'.")


def test_survival_other_repeated_columns_are_ignored(run):
    y = pd.DataFrame([[1.0, 1.0, 2.0, 3.0]], columns=["time", "event", "x", "x"])
    np.testing.assert_array_equal(run(y, "weibullsurv"), [[0, 1, 0, 0, INF, 1]])


def test_survival_table_end_to_end_with_cure_columns(tmp_path):
    d = tmp_path / "data"
    n = 5
    y = pd.DataFrame({"time": [1.0, 2.0, NAN, 4.0, 5.0], "event": [1, 0, 1, 2, 3],
                      "upper": [INF, INF, INF, INF, 9.0], "cure1": [0.1, NAN, 0.3, 0.4, 0.5],
                      "cure2": [1.0] * n})
    rec = vm.velmora(y, family="weibullsurv", data_dir=str(d))
    data = mirl_read_trelvan_file(rec["file.data"].replace("$mirldatadir", str(d)))
    np.testing.assert_array_equal(data, [[0, 1, 0, 0, INF, 0.1, 1, 1], [1, 0, 0, 0, INF, 0.0, 1, 2],
                                         [3, 2, 0, 0, INF, 0.4, 1, 4], [4, 3, 0, 0, 9, 0.5, 1, 5]])
    assert y["cure1"].isna().sum() == 1  # the caller's table is left as it was
