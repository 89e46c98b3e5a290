"""Recognition (is_mirl_brisel), normalisation (as_mirl_brisel) and strata coding."""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import brisel_reference as ref
import tovrak.brisel as brisel

WRONG_ARG = "Argument must be a dict or a pandas.DataFrame"


@pytest.fixture
def response():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return brisel.mirl_brisel([1.0, 2.0], [1, 0])


class TaggedDict(dict):
    pass


# ---- is_mirl_brisel -------------------------------------------------------------------------


def test_is_mirl_brisel_of_built_and_altered_responses(response):
    assert brisel.is_mirl_brisel(response) is True
    untagged = {k: v for k, v in response.items() if k != "_class"}
    assert brisel.is_mirl_brisel(untagged) is False
    assert brisel.is_mirl_brisel({**response, "_class": "other"}) is False
    assert brisel.is_mirl_brisel(TaggedDict(response)) is True  # a dict subclass counts


@pytest.mark.parametrize("obj", [None, [], "mirl.brisel", pd.DataFrame({"_class": ["mirl.brisel"]}),
                                 {"_class": None}, {"_class": 1}, {}])
def test_is_mirl_brisel_false(obj):
    assert brisel.is_mirl_brisel(obj) is False


def test_is_mirl_brisel_gives_the_comparisons_own_result():
    """An array tag compares elementwise; its result comes back as it is, nothing raised."""
    got = brisel.is_mirl_brisel({"_class": np.array(["mirl.brisel", "other"])})
    np.testing.assert_array_equal(got, [True, False])
    assert brisel.is_mirl_brisel({"_class": np.str_("mirl.brisel")}) is True


def test_is_mirl_brisel_raises_what_the_comparison_raises():
    class Bad:
        def __eq__(self, other):
            raise RuntimeError("no comparison")

    with pytest.raises(RuntimeError, match="no comparison"):
        brisel.is_mirl_brisel({"_class": Bad()})


# ---- as_mirl_brisel -------------------------------------------------------------------------


def test_as_mirl_brisel_keeps_the_callers_entries_in_order():
    time, event = [1.0, 2.0], [1, 0]
    src = {"time": time, "event": event}
    got = brisel.as_mirl_brisel(src)
    assert list(got) == ["time", "event", "_class"]
    assert got["time"] is time and got["event"] is event
    assert got["_class"] == "mirl.brisel"
    assert src == {"time": time, "event": event}  # the caller's dict unchanged
    assert brisel.as_mirl_brisel({}) == {"_class": "mirl.brisel"}
    all_keys = ["subject", "cure", "truncation", "upper", "lower", "time", "event"]
    got = brisel.as_mirl_brisel(TaggedDict((k, None) for k in all_keys))
    assert type(got) is dict and list(got) == all_keys + ["_class"]


@pytest.mark.parametrize(
    "obj, message",
    [
        ({"time": [1.0], "other": 1, "more": 2}, "Wrong name: other"),
        ({3: [1.0]}, "Wrong name: 3"),
        ({"time": [1.0], "_class": "mirl.brisel"}, "Wrong name: _class"),
    ],
)
def test_as_mirl_brisel_wrong_names(obj, message):
    with pytest.raises(ValueError) as info:
        brisel.as_mirl_brisel(obj)
    assert str(info.value) == message


def test_a_built_response_cannot_pass_again(response):
    with pytest.raises(ValueError, match="^Wrong name: _class$"):
        brisel.as_mirl_brisel(response)


def test_as_mirl_brisel_of_a_data_frame():
    df = pd.DataFrame({"time": [1.5, 2.5], "event": np.array([1, 0], dtype=np.int32)})
    got = brisel.as_mirl_brisel(df)
    assert list(got) == ["time", "event", "_class"]
    assert isinstance(got["time"], np.ndarray) and got["time"].dtype == np.float64
    assert got["event"].dtype == np.int32
    np.testing.assert_array_equal(got["event"], [1, 0])


@pytest.mark.parametrize(
    "obj",
    [pd.DataFrame({"time": [1.0], "age": [3]}), pd.Series([1.0]), [("time", [1.0])], None, 3],
)
def test_as_mirl_brisel_refuses_anything_else(obj):
    with pytest.raises(TypeError) as info:
        brisel.as_mirl_brisel(obj)
    assert str(info.value) == WRONG_ARG
    assert info.value.__cause__ is None


def test_a_data_frame_goes_through_the_module_function(monkeypatch):
    original = brisel.as_mirl_brisel
    seen = []
    monkeypatch.setattr(brisel, "as_mirl_brisel", lambda d: seen.append(d) or "patched")
    assert original(pd.DataFrame({"time": [1.0]})) == "patched"
    assert list(seen[0]) == ["time"]


# ---- mirl_strata ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, strata, coding",
    [
        ([3, 1, 3, 2], [3, 1, 3, 2], [1, 2, 3]),
        (["b", "a", "b"], [2, 1, 2], ["a", "b"]),
        ([10, 2.5], [2, 1], [2.5, 10.0]),
        ([2, "a"], [1, 2], ["2", "a"]),
        ([1, None, 1], [1, 2, 1], [1, None]),
        (["y", None, "x", "y"], [1, 2, 3, 1], ["y", None, "x"]),
        ([True, False], [2, 1], [False, True]),
        ([], [], []),
        ((x for x in [5, 5, 4]), [2, 2, 1], [4, 5]),
        ("cab", [3, 1, 2], ["a", "b", "c"]),
        (pd.Series([0.5, -0.0, 0.0, 0.5]), [2, 1, 1, 2], [0.0, 0.5]),
        (np.array([7, -3, 7, 2**40]), [2, 1, 2, 3], [-3, 7, 2**40]),
    ],
)
def test_strata_codes_and_levels(values, strata, coding):
    got = brisel.mirl_strata(values)
    assert list(got) == ["strata", "coding"]
    assert got["strata"].dtype == np.dtype(int)
    np.testing.assert_array_equal(got["strata"], np.array(strata, dtype=int))
    assert got["coding"] == coding


def test_strata_levels_are_numpy_scalars_after_sorting():
    got = brisel.mirl_strata([10, 2.5])
    assert all(isinstance(c, np.float64) for c in got["coding"])
    got = brisel.mirl_strata([1, None, 1])
    assert type(got["coding"][0]) is int


def test_strata_codes_match_the_levels_on_many_values():
    rng = np.random.default_rng(3)
    values = rng.integers(-50, 50, 5000).astype(float) / 4
    got = brisel.mirl_strata(values)
    levels = np.array(got["coding"])
    np.testing.assert_array_equal(levels[got["strata"] - 1], values)
    np.testing.assert_array_equal(levels, np.unique(values))


@pytest.mark.parametrize(
    "values, exc",
    [
        ([1.0, float("nan")], KeyError),
        (np.array([np.nan, 1.0]), KeyError),
        ([[1, 2], [3, 4]], TypeError),
        ([1, None, {}], TypeError),  # first appearance: not hashable
        (5, TypeError),
        ([[1, 2], [3]], ValueError),
    ],
)
def test_strata_failures(values, exc):
    with pytest.raises(exc):
        brisel.mirl_strata(values)


@settings(max_examples=300, deadline=None)
@given(st.one_of(
    st.lists(st.floats(allow_nan=False, width=16)),
    st.lists(st.integers(-2**63, 2**63 - 1)),
    st.lists(st.one_of(st.integers(-3, 3), st.none())),
    st.lists(st.sampled_from(["a", "b", "B", "", "10", "9"])),
    st.lists(st.one_of(st.booleans(), st.integers(0, 2))),
))
def test_strata_match_the_numpy_steps(values):
    got = brisel.mirl_strata(values)
    want = ref.strata(values)
    assert got["strata"].dtype == want["strata"].dtype
    np.testing.assert_array_equal(got["strata"], want["strata"])
    assert got["coding"] == want["coding"]
    assert [type(c) for c in got["coding"]] == [type(c) for c in want["coding"]]
