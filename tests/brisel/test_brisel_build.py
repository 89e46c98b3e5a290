"""Building survival responses: mirl_brisel, both builders, _as_numeric, _as_cure_matrix."""

import math
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brisel_reference as ref
import tovrak.brisel as brisel

nan = float("nan")
KEYS_1 = ["time", "lower", "upper", "event", "truncation", "cure", "_class"]
KEYS_2 = ["time", "lower", "upper", "event", "truncation", "cure", "subject", "_class"]

MSG_EVENT_MISSING = "'event' is missing: assuming all are observed failures"
MSG_EVENT_NA = "Some elements in `event` are NA: set them to observed failures."
MSG_TIME2_IGNORED = "'time2' is ignored for data that are not interval censored"
MSG_NEED_TIME2 = "'time2' has to be present for interval censored data or in-interval events"


def run(fn, *args, **kwargs):
    """(result or exception, list of UserWarning texts)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = fn(*args, **kwargs)
        except Exception as exc:  # noqa: BLE001 - the outcome is compared
            out = exc
    return out, [str(w.message) for w in caught if w.category is UserWarning]


def assert_same_response(got, want):
    assert list(got) == list(want)
    for key, value in want.items():
        if isinstance(value, np.ndarray):
            assert isinstance(got[key], np.ndarray), key
            assert got[key].dtype == value.dtype, key
            np.testing.assert_array_equal(got[key], value, err_msg=key)
        else:
            assert got[key] == value if value is not None else got[key] is None, key


def col(values):
    return np.array(values, dtype=float)


# ---- the single-event form ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, want",
    [
        (dict(time=[1.0, 2.0, 3.0], event=[1, 0, 2]),
         dict(time=[1.0, 0.0, 0.0], lower=[0.0, 2.0, 0.0], upper=[0.0, 0.0, 3.0],
              event=[1, 0, 2], truncation=[0.0, 0.0, 0.0])),
        (dict(time=[1.0], event=[3], time2=[4.0]),
         dict(time=[0.0], lower=[1.0], upper=[4.0], event=[3], truncation=[0.0])),
        (dict(time=[2.0], event=[4], time2=[5.0], truncation=[1.0]),
         dict(time=[2.0], lower=[1.0], upper=[5.0], event=[4], truncation=[0.0])),
        # every code with a truncation time: code 4 takes it as its lower end
        (dict(time=[1.0, 2.0, 3.0, 4.0, 5.0], event=[0, 1, 2, 3, 4],
              time2=[9.0, 9.0, 9.0, 6.0, 7.0], truncation=[0.5, 0.5, 0.5, 0.5, 0.25]),
         dict(time=[0.0, 2.0, 0.0, 0.0, 5.0], lower=[1.0, 0.0, 0.0, 4.0, 0.25],
              upper=[0.0, 0.0, 3.0, 6.0, 7.0], event=[0, 1, 2, 3, 4],
              truncation=[0.5, 0.5, 0.5, 0.5, 0.0])),
        # the missing time's row becomes an observed failure; its 7 is overwritten
        (dict(time=[1.0, nan, 3.0], event=[0, 7, 1]),
         dict(time=[0.0, nan, 3.0], lower=[1.0, 0.0, 0.0], upper=[0.0, 0.0, 0.0],
              event=[0, 1, 1], truncation=[0.0, 0.0, 0.0])),
        # ... and loses its truncation and time2
        (dict(time=[nan, 2.0], event=[4, 3], time2=[nan, 5.0], truncation=[nan, 1.0]),
         dict(time=[nan, 0.0], lower=[0.0, 2.0], upper=[0.0, 5.0], event=[1, 3],
              truncation=[0.0, 1.0])),
        (dict(time=[1.0, 2.0, 3.0], event=[1.7, 0.2, 4.9], time2=[2.0, 2.0, 8.0]),
         dict(time=[1.0, 0.0, 3.0], lower=[0.0, 2.0, 0.0], upper=[0.0, 0.0, 8.0],
              event=[1, 0, 4], truncation=[0.0, 0.0, 0.0])),
        (dict(time=[1.0], event=[-0.5]),
         dict(time=[0.0], lower=[1.0], upper=[0.0], event=[0], truncation=[0.0])),
        # no test across columns: time2 below the time, NaN time2 are kept
        (dict(time=[1.0, 1.0], event=[3, 3], time2=[0.5, nan]),
         dict(time=[0.0, 0.0], lower=[1.0, 1.0], upper=[0.5, nan], event=[3, 3],
              truncation=[0.0, 0.0])),
        (dict(time=[0.0], event=[1]),
         dict(time=[0.0], lower=[0.0], upper=[0.0], event=[1], truncation=[0.0])),
        # integers, text numbers and None elements are read as numpy reads them
        (dict(time=np.array([1, 2], dtype=np.int32), event=np.array([True, False]),
              truncation=["0.5", 0]),
         dict(time=[1.0, 0.0], lower=[0.0, 2.0], upper=[0.0, 0.0], event=[1, 0],
              truncation=[0.5, 0.0])),
        (dict(time=pd.Series([3.0, None]), event=pd.Series([0, 0])),
         dict(time=[0.0, nan], lower=[3.0, 0.0], upper=[0.0, 0.0], event=[0, 1],
              truncation=[0.0, 0.0])),
    ],
)
def test_single_event_columns_by_code(args, want):
    got, warned = run(brisel.mirl_brisel, **args)
    assert warned == []
    assert list(got) == KEYS_1
    for key, values in want.items():
        expected = np.array(values, dtype=int if key == "event" else float)
        assert got[key].dtype == expected.dtype, key
        np.testing.assert_array_equal(got[key], expected, err_msg=key)
    assert got["cure"] is None and got["_class"] == "mirl.brisel"


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (dict(time=None), ValueError, "Must have a 'time' argument"),
        (dict(time=3.0), TypeError, "'time' variable is not numeric"),
        (dict(time=[[1.0, 2.0]]), TypeError, "'time' variable is not numeric"),
        (dict(time=["a"]), TypeError, "'time' variable is not numeric"),
        (dict(time=[-1.0], event=[1]), ValueError, "Negative times are not allowed"),
        (dict(time=[nan, -1.0], event=[1, 1]), ValueError, "Negative times are not allowed"),
        (dict(time=[1.0], event=[3], time2=[[2.0]]), TypeError, "'time2' variable is not numeric"),
        (dict(time=[1.0], event=[3], time2=[-2.0]), ValueError, "Negative times2 are not allowed"),
        (dict(time=[1.0], truncation=[[0.5]]), TypeError, "'truncation' variable is not numeric"),
        (dict(time=[1.0], truncation=[nan]), ValueError, "Non valid values for 'truncation'"),
        (dict(time=[1.0], truncation=[-0.1]), ValueError,
         "Negative truncation times are not allowed"),
        (dict(time=[1.0], event=[5]), ValueError, "Invalid value for event"),
        (dict(time=[1.0], event=[np.inf]), ValueError, "Invalid value for event"),
        (dict(time=[1.0], event=[-1.0]), ValueError, "Invalid value for event"),
        (dict(time=[1.0], event=[1e300]), ValueError, "Invalid value for event"),
        (dict(time=[1.0, nan, 3.0], event=[0, 0, 7]), ValueError, "Invalid value for event"),
        (dict(time=[1.0], event=[3]), ValueError, MSG_NEED_TIME2),
        (dict(time=[1.0], event=[4], truncation=[0.5]), ValueError, MSG_NEED_TIME2),
        (dict(time=[1.0, 2.0], truncation=[0.5, 0.5, 0.5]), ValueError,
         "'truncation' is of the wrong dimension"),
        (dict(time=[1.0, 2.0], cure=[1.0]), ValueError, "cure has incompatible length"),
        (dict(time=[1.0, 2.0], cure=[[1.0, 2.0]]), ValueError,
         "cure has incompatible number of rows"),
        (dict(time=[1.0], cure=np.zeros((1, 1, 1))), ValueError,
         "cure must be 1D or 2D array-like"),
        # the checks run in order: the first failing one decides
        (dict(time=[-1.0], event=[9], time2=[-1.0], truncation=[nan]), ValueError,
         "Negative times are not allowed"),
        (dict(time=[1.0], event=[9], time2=[-1.0], truncation=[nan]), ValueError,
         "Negative times2 are not allowed"),
        (dict(time=[1.0], event=[9], truncation=[nan]), ValueError,
         "Non valid values for 'truncation'"),
        (dict(time=[1.0], event=[9], truncation=[0.5, 0.5]), ValueError,
         "Invalid value for event"),
    ],
)
def test_single_event_refusals(args, exc, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(exc) as info:
            brisel.mirl_brisel(**args)
    assert str(info.value) == message


def test_not_numeric_keeps_the_conversion_error_as_context():
    with pytest.raises(TypeError) as info:
        brisel.mirl_brisel(["1.0", "x"])
    assert isinstance(info.value.__context__, ValueError)
    assert "x" in str(info.value.__context__)


@pytest.mark.parametrize(
    "args, warned",
    [
        (dict(time=[1.0, 2.0]), [MSG_EVENT_MISSING]),
        (dict(time=[]), [MSG_EVENT_MISSING]),
        (dict(time=[1.0, 2.0], event=[nan, 0]), [MSG_EVENT_NA]),
        (dict(time=[nan], event=[nan]), []),  # replaced before the event test
        (dict(time=[1.0], event=[0], time2=[9.0]), [MSG_TIME2_IGNORED]),
        (dict(time=[1.0], event=[nan], time2=[9.0]), [MSG_EVENT_NA, MSG_TIME2_IGNORED]),
        (dict(time=[1.0], time2=[9.0]), [MSG_EVENT_MISSING, MSG_TIME2_IGNORED]),
    ],
)
def test_single_event_warnings(args, warned):
    got, texts = run(brisel.mirl_brisel, **args)
    assert isinstance(got, dict)
    assert texts == warned


def test_warnings_are_user_warnings_and_stay_issued_when_a_later_check_fails():
    with pytest.warns(UserWarning, match="are NA"):
        with pytest.raises(ValueError, match="Invalid value for event"):
            brisel.mirl_brisel([1.0, 2.0], [nan, 9])


@pytest.mark.parametrize(
    "fn, args, kwargs, count",
    [
        ("mirl_brisel", ([1.0, 2.0],), {}, 1),
        ("mirl_brisel", ([1.0], [nan], [9.0]), {}, 2),
        ("mirl_brisel", ([1.0, 2.0], [nan, 0]), dict(subject=[1, 2]), 1),
        ("_mirl_brisel_1", ([1.0], None, [9.0], None, None), {}, 2),
        ("_mirl_brisel_2", ([1.0], None, None, None, None, [1]), {}, 1),
    ],
)
def test_warnings_name_the_callers_line(fn, args, kwargs, count):
    def call():
        return getattr(brisel, fn)(*args, **kwargs)  # the line the warnings name

    line = call.__code__.co_firstlineno + 1
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)] * count


def test_warning_names_a_user_function_that_stands_in_for_a_builder(monkeypatch):
    # mirl_brisel reaches the builder through the module: the warning names the user's wrapper.
    builder = brisel._mirl_brisel_1

    def wrapper(*args):
        return builder(*args)

    monkeypatch.setattr(brisel, "_mirl_brisel_1", wrapper)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        brisel.mirl_brisel([1.0])
    line = wrapper.__code__.co_firstlineno + 1
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


def test_warning_filter_error_turns_the_warning_into_the_exception():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="'event' is missing"):
            brisel.mirl_brisel([1.0])


def test_empty_time_gives_empty_columns():
    got, warned = run(brisel.mirl_brisel, [])
    assert warned == [MSG_EVENT_MISSING]
    for key in ("time", "lower", "upper", "truncation"):
        assert got[key].shape == (0,) and got[key].dtype == np.float64
    assert got["event"].shape == (0,) and got["event"].dtype == np.dtype(int)
    assert got["cure"] is None


def test_time2_ignored_is_still_used_in_the_fill():
    got, warned = run(brisel.mirl_brisel, [1.0, 2.0], [0, 1], [5.0, 6.0])
    assert warned == [MSG_TIME2_IGNORED]
    np.testing.assert_array_equal(got["upper"], [0.0, 0.0])
    # of another length it fails in numpy's masked assignment, after the warning
    got, warned = run(brisel.mirl_brisel, [1.0, 2.0], [0, 1], [5.0])
    assert isinstance(got, IndexError) and warned == [MSG_TIME2_IGNORED]


@pytest.mark.parametrize(
    "args, exc",
    [
        (dict(time=[1.0, 2.0], event=[1, 0, 1]), IndexError),
        (dict(time=[1.0, nan], event=[1, 0, 1]), IndexError),  # in the missing-time step
        (dict(time=[1.0, nan], time2=[1.0]), IndexError),
        (dict(time=[1.0, 2.0], event=[3, 3], time2=[4.0]), IndexError),
        (dict(time=[1.0, 2.0], event=[[1, 0]]), IndexError),
        (dict(time=[1.0], event=["a"]), ValueError),
        (dict(time=[1.0], event=[1], time2=[None]), None),  # None is NaN: accepted
        (dict(time=[1.0], event=[3], time2=[None]), None),  # read without a type: NaN too
        (dict(time=[1.0], event=[3], time2=["2.5"]), None),
        (dict(time=[1.0, 2.0], subject=["a", "b"]), ValueError),
        (dict(time=[1.0], cure=[{}]), TypeError),
        (dict(time=[1.0], cure=[None]), None),
    ],
)
def test_numpy_errors_pass_through_like_the_transcription(args, exc):
    """Inputs of odd shape or type fail (or pass) exactly as the numpy steps do."""
    got, warned = run(brisel.mirl_brisel, **args)
    if "subject" in args:
        want, want_warned = run(ref.brisel_2, args["time"], args.get("event"), None, None,
                                args.get("cure"), args["subject"])
    else:
        want, want_warned = run(ref.brisel_1, args["time"], args.get("event"),
                                args.get("time2"), args.get("truncation"), args.get("cure"))
    assert warned == want_warned
    if exc is None:
        assert_same_response(got, want)
    else:
        assert type(got) is exc and type(want) is exc
        assert str(got) == str(want)


def test_scalar_event_behaves_as_numpy_masks_do():
    """A 0-d event array acts on every row through numpy's boolean-scalar indexing."""
    for event in (0, 1, 2):
        got, _ = run(brisel.mirl_brisel, [1.0, 2.0], event)
        want, _ = run(ref.brisel_1, [1.0, 2.0], event, None, None, None)
        assert_same_response(got, want)
        assert got["event"].shape == ()


def test_the_callers_arrays_are_never_changed_and_results_are_new():
    time = np.array([1.0, nan, 3.0, 4.0])
    event = np.array([3.0, 0.0, nan, 4.0])
    time2 = np.array([5.0, 6.0, 7.0, 8.0])
    truncation = np.array([0.5, 0.5, 0.5, 0.5])
    cure = np.array([[nan, 1.0], [2.0, nan], [3.0, 3.0], [4.0, 4.0]])
    before = [a.copy() for a in (time, event, time2, truncation, cure)]
    got, _ = run(brisel.mirl_brisel, time, event, time2, truncation, cure=cure)
    for a, b in zip((time, event, time2, truncation, cure), before):
        np.testing.assert_array_equal(a, b)
    for key in ("time", "lower", "upper", "event", "truncation", "cure"):
        for arg in (time, event, time2, truncation, cure):
            assert not np.shares_memory(got[key], arg), key
    np.testing.assert_array_equal(got["cure"], [[0.0, 1.0], [2.0, 0.0], [3.0, 3.0], [4.0, 4.0]])
    np.testing.assert_array_equal(got["event"], [3, 1, 1, 4])


def test_a_failed_call_changes_nothing():
    event = np.array([nan, 9.0])
    with pytest.raises(ValueError), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        brisel.mirl_brisel(np.array([nan, 1.0]), event)
    assert np.isnan(event[0]) and event[1] == 9.0


# Converting `culprit` runs Python code (its __array__) after the times were counted; that code
# changes what the caller's time array (which _as_numeric hands on uncopied) holds: complex or
# float32 values in the same memory, or a one-value copy through a rebound `np`. Run in a child
# interpreter, so that a read past the end of the times fails the test instead of the suite.
CHANGED_TIME_CHILD = r"""
import sys, types, warnings
import numpy as np
import tovrak.brisel as mod

change, culprit, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
warnings.simplefilter("ignore")
time = np.arange(1.0, n + 1)
real_np = mod.np


class Changing:
    done = False

    def __array__(self, dtype=None, copy=None):
        if not Changing.done:
            Changing.done = True
            time.dtype = np.float32 if change == "float32" else np.complex128
            if change == "one value":
                fake = types.ModuleType("fakenp")
                fake.__dict__.update(real_np.__dict__)
                fake.ascontiguousarray = lambda *a, **k: real_np.ones(1)
                mod.np = fake
        return np.ones(n)


try:
    mod.mirl_brisel(time, np.ones(n, dtype=np.int64), **{culprit: Changing()})
    print("ok")
except Exception as e:
    print(f"{type(e).__name__}: {e}")
"""


@pytest.mark.parametrize(
    "change, culprit, held",
    [
        ("complex", "cure", lambda n: n // 2),
        ("float32", "cure", lambda n: 2 * n),
        ("one value", "cure", lambda n: 1),
        ("complex", "time2", lambda n: n // 2),
    ],
)
def test_times_changed_by_a_later_conversion_are_counted_again(change, culprit, held):
    n = 100_000
    res = subprocess.run([sys.executable, "-c", CHANGED_TIME_CHILD, change, culprit, str(n)],
                         capture_output=True, text=True, timeout=600)
    assert res.returncode == 0, res.stdout + res.stderr
    # numpy's masked assignment of the times, as in the transcription, meets the new count
    outcome = res.stdout.strip()
    assert re.fullmatch(rf"IndexError: boolean index did not match indexed array along .*"
                        rf"\b{held(n)}\b.*\b{n}\b", outcome), outcome


@pytest.mark.parametrize(
    "time2, truncation",
    [
        (np.arange(8.0)[::2] + 10, np.arange(8.0)[::2] * 0.1),  # strided views
        (np.array([10, 11, 12, 13]), np.array([0, 0, 0, 0], dtype=np.int16)),
        (np.array([10, 11, 12, 13], dtype=np.float32), [0.1, 0.2, 0.3, 0.4]),
        (np.array([10.0, 11.0, 12.0, 13.0]).astype(">f8"), None),
        (["10", "11", "12", "13"], None),
    ],
)
def test_element_types_and_layouts_of_the_inputs(time2, truncation):
    args = (np.array([1.0, 2.0, 3.0, 4.0]), np.array([3, 4, 1, 0]), time2, truncation, None)
    got, warned = run(brisel._mirl_brisel_1, *args)
    want, want_warned = run(ref.brisel_1, *args)
    assert warned == want_warned
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want)
    else:
        assert_same_response(got, want)


# ---- the constructor entry ------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(time2=[3, 4]), "Argument 'time2' is not allowed when 'subject' is used"),
        (dict(truncation=[0, 0]), "Argument 'truncation' is not allowed when 'subject' is used"),
        (dict(time2=[3, 4], truncation=[0, 0]),
         "Argument 'time2' is not allowed when 'subject' is used"),
        (dict(event=[1, 3]), MSG_NEED_TIME2),
        (dict(event=[4, 0]), MSG_NEED_TIME2),
    ],
)
def test_subject_refuses_interval_arguments(kwargs, message):
    with pytest.raises(ValueError) as info:
        brisel.mirl_brisel([1, 2], subject=[1, 1], **kwargs)
    assert str(info.value) == message


def test_an_empty_subject_counts_as_given():
    got, _ = run(brisel.mirl_brisel, [], subject=[])
    assert list(got) == KEYS_2 and got["subject"].shape == (0,)


def test_mirl_brisel_dispatches_through_the_module_namespace(monkeypatch):
    calls = []
    monkeypatch.setattr(brisel, "_mirl_brisel_1", lambda *a: calls.append(("1", a)) or "one")
    monkeypatch.setattr(brisel, "_mirl_brisel_2", lambda *a: calls.append(("2", a)) or "two")
    assert brisel.mirl_brisel("t", "e", "t2", "tr", None, "c") == "one"
    assert brisel.mirl_brisel("t", "e", subject="s", cure="c") == "two"
    assert calls == [("1", ("t", "e", "t2", "tr", "c")), ("2", ("t", "e", None, None, "c", "s"))]


def test_builders_convert_through_the_module_helpers(monkeypatch):
    seen = []
    real = brisel._as_numeric
    monkeypatch.setattr(brisel, "_as_numeric", lambda x, name: seen.append(name) or real(x, name))
    run(brisel.mirl_brisel, [1.0], [3], [2.0], [0.5])
    assert seen == ["time", "time2", "truncation"]


def test_cure_one_column_and_matrix():
    got, _ = run(brisel.mirl_brisel, [1, 2], cure=[0.5, 0.7])
    assert got["cure"].shape == (2, 1) and got["cure"].dtype == np.float64
    np.testing.assert_array_equal(got["cure"], [[0.5], [0.7]])
    got, _ = run(brisel.mirl_brisel, [1, 2], cure=[nan, 2.0])
    np.testing.assert_array_equal(got["cure"], [[0.0], [2.0]])


# ---- the subject form -----------------------------------------------------------------------


def test_subject_form_columns():
    subject = np.array([3, 3, 7])
    got, warned = run(brisel.mirl_brisel, [2.0, nan, 5.0], [0, 0, 2], subject=subject,
                      cure=[1.0, nan, 3.0])
    assert warned == []
    assert list(got) == KEYS_2
    np.testing.assert_array_equal(got["time"], [2.0, nan, 5.0])
    np.testing.assert_array_equal(got["lower"], [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(got["upper"], [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(got["event"], [0, 1, 2])
    np.testing.assert_array_equal(got["truncation"], [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(got["cure"], [[1.0], [0.0], [3.0]])
    assert got["subject"] is subject  # already an integer array: that very array
    assert got["event"].dtype == np.dtype(int) and got["subject"].dtype == np.dtype(int)


def test_subject_form_time_is_a_new_copy_and_subject_is_converted():
    time = np.array([1.0, 2.0])
    got, warned = run(brisel.mirl_brisel, time, [0.7, 1.2], subject=[1.0, 2.0])
    assert warned == []
    assert not np.shares_memory(got["time"], time)
    np.testing.assert_array_equal(got["event"], [0, 1])
    np.testing.assert_array_equal(got["subject"], [1, 2])
    assert got["subject"].dtype == np.dtype(int)


@pytest.mark.parametrize(
    "event, warned, codes",
    [
        (None, [MSG_EVENT_MISSING], [1, 1, 1]),
        ([1, nan, 0], [MSG_EVENT_NA], [1, 1, 0]),
    ],
)
def test_subject_form_event_warnings(event, warned, codes):
    got, texts = run(brisel.mirl_brisel, [1.0, 2.0, 3.0], event, subject=[1, 1, 2])
    assert texts == warned
    np.testing.assert_array_equal(got["event"], codes)


def test_subject_builder_called_directly():
    truncation = np.array([0.5, 1.0])
    got, warned = run(brisel._mirl_brisel_2, [1.0, 2.0], [1, 0], [4.0, 5.0], truncation, None,
                      [1, 2])
    assert warned == [MSG_TIME2_IGNORED]
    assert got["truncation"] is truncation  # a float vector and no missing time: shared
    assert "time2" not in got
    got, _ = run(brisel._mirl_brisel_2, [1.0], [3], [4.0], None, None, [1])
    np.testing.assert_array_equal(got["lower"], [0.0])
    np.testing.assert_array_equal(got["upper"], [0.0])
    with pytest.raises(ValueError, match="^'subject' is missing$"):
        brisel._mirl_brisel_2([1.0], [1], None, None, None, None)
    with pytest.raises(ValueError, match="^Negative times are not allowed$"):
        brisel._mirl_brisel_2([-1.0], [1], None, None, None, [1])


# ---- _as_numeric and _as_cure_matrix --------------------------------------------------------


@pytest.mark.parametrize(
    "x, want",
    [
        ([], []),
        ([1, nan], [1.0, nan]),
        (["1.5", None, True], [1.5, nan, 1.0]),
        ((2, 3), [2.0, 3.0]),
        (pd.Series([1, 2]), [1.0, 2.0]),
    ],
)
def test_as_numeric_values(x, want):
    got = brisel._as_numeric(x, "time")
    assert got.dtype == np.float64 and got.ndim == 1
    np.testing.assert_array_equal(got, want)


def test_as_numeric_does_not_copy_a_float_vector():
    a = np.array([1.0, 2.0])
    assert brisel._as_numeric(a, "x") is a


@pytest.mark.parametrize("x", [5.0, [[1, 2]], ["a"], [[1], [2, 3]], None, {"a": 1}, object()])
def test_as_numeric_refusals(x):
    with pytest.raises(TypeError) as info:
        brisel._as_numeric(x, "truncation")
    assert str(info.value) == "'truncation' variable is not numeric"
    assert info.value.__context__ is not None


@pytest.mark.parametrize("name", [None, 3, b"time", type("S", (str,), {})("time")])
def test_as_numeric_name_must_be_exactly_text(name):
    with pytest.raises(TypeError, match="name"):
        brisel._as_numeric([1.0], name)


@pytest.mark.parametrize(
    "cure, nn, want",
    [
        ([1, nan, 3], 3, [[1.0], [0.0], [3.0]]),
        (np.array([[1, 2], [3, 4]], dtype=np.int8), 2, [[1.0, 2.0], [3.0, 4.0]]),
        (np.array([[nan, np.inf], [1.0, nan]], order="F"), 2, [[0.0, np.inf], [1.0, 0.0]]),
        (np.arange(12.0).reshape(3, 4)[:, ::2], 3, [[0.0, 2.0], [4.0, 6.0], [8.0, 10.0]]),
        (np.zeros((2, 0)), 2, np.zeros((2, 0))),
        (pd.DataFrame({"c1": [1.0, nan, 3.0], "c2": [4, 5, 6]}), 3,
         [[1.0, 4.0], [0.0, 5.0], [3.0, 6.0]]),
        (pd.Series([nan, 1.0]), 2.9, [[0.0], [1.0]]),  # nn converted with int()
    ],
)
def test_as_cure_matrix_values(cure, nn, want):
    got = brisel._as_cure_matrix(cure, nn)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want)
    if isinstance(cure, np.ndarray):
        assert not np.shares_memory(got, cure)


@pytest.mark.parametrize(
    "cure, nn, message",
    [
        ([[1, 2], [3, 4]], 3, "cure has incompatible number of rows"),
        ([1, 2], 3, "cure has incompatible length"),
        (7, 1, "cure must be 1D or 2D array-like"),
        (np.zeros((1, 1, 1)), 1, "cure must be 1D or 2D array-like"),
        ([1.0], -1, "cure has incompatible length"),
        ([1.0], 10**30, "cure has incompatible length"),
    ],
)
def test_as_cure_matrix_refusals(cure, nn, message):
    with pytest.raises(ValueError) as info:
        brisel._as_cure_matrix(cure, nn)
    assert str(info.value) == message


@pytest.mark.parametrize("nn", [None, "3", [3]])
def test_as_cure_matrix_nn_must_be_a_number(nn):
    with pytest.raises(TypeError, match="nn"):
        brisel._as_cure_matrix([1.0], nn)


# ---- against the numpy transcription --------------------------------------------------------

TIMES = st.sampled_from([0.0, 1.5, 2.0, 3.25, 7.0, nan, nan, 1e-5, 1e16, -1.0])
CODES = st.sampled_from([0, 1, 2, 3, 4, 0, 1, 2, 3, 4, nan, 1.7, -0.5, 4.9, 5, np.inf])
SECOND = st.sampled_from([0.5, 4.0, 9.0, nan, -2.0])
TRUNC = st.sampled_from([0.0, 0.25, 0.5, 0.5, nan, -0.1])


def maybe_array(draw, values, dtype=float):
    return np.array(values, dtype=dtype) if draw(st.booleans()) else list(values)


@st.composite
def builder_args(draw):
    n = draw(st.integers(0, 7))
    time = maybe_array(draw, draw(st.lists(TIMES, min_size=n, max_size=n)))
    rare = st.integers(0, 9)

    def length():
        k = draw(rare)
        return n + 1 if k == 0 else max(n - 1, 0) if k == 1 else n

    def sized(elements):
        k = length()
        return st.lists(elements, min_size=k, max_size=k)

    event = draw(st.one_of(
        st.none(),
        sized(CODES),
        st.lists(st.integers(0, 4), min_size=n, max_size=n).map(
            lambda v: np.array(v, dtype=int)),
    ))
    if draw(rare) == 0 and event is not None:
        event = draw(st.sampled_from([1, 0, 3, np.array([[1] * n])]))
    time2 = draw(st.one_of(st.none(), sized(SECOND)))
    truncation = draw(st.one_of(st.none(), sized(TRUNC)))
    cure = draw(st.one_of(st.none(), sized(st.sampled_from([1.0, nan])),
                          st.just(np.full((n, 2), nan))))
    return time, event, time2, truncation, cure


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(builder_args())
def test_single_event_builder_matches_the_numpy_steps(args):
    got, warned = run(brisel._mirl_brisel_1, *args)
    want, want_warned = run(ref.brisel_1, *args)
    assert warned == want_warned
    if isinstance(want, Exception):
        assert type(got) is type(want), (got, want)
        assert str(got) == str(want)
    else:
        assert not isinstance(got, Exception), got
        assert_same_response(got, want)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(builder_args(), st.lists(st.integers(-2, 5), max_size=8))
def test_subject_builder_matches_the_numpy_steps(args, subject):
    got, warned = run(brisel._mirl_brisel_2, *args, subject)
    want, want_warned = run(ref.brisel_2, *args, subject)
    assert warned == want_warned
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want)
    else:
        assert_same_response(got, want)


def test_large_response_matches_the_numpy_steps():
    rng = np.random.default_rng(7)
    n = 20_000
    time = rng.exponential(3.0, n)
    time[rng.random(n) < 0.01] = nan
    event = rng.integers(0, 5, n).astype(float)
    event[rng.random(n) < 0.01] = nan
    time2 = time + 1.0
    truncation = rng.uniform(0, 0.5, n)
    cure = rng.normal(size=(n, 3))
    cure[rng.random((n, 3)) < 0.05] = nan
    args = (time, event, time2, truncation, cure)
    got, warned = run(brisel._mirl_brisel_1, *args)
    want, want_warned = run(ref.brisel_1, *args)
    assert warned == want_warned == [MSG_EVENT_NA]
    assert_same_response(got, want)
    assert math.isnan(got["time"][np.isnan(time)][0])


def test_warnings_go_through_the_module_warnings_at_call_time(monkeypatch):
    seen = []

    class Recorder:
        @staticmethod
        def warn(*args, **kwargs):
            seen.append((args, kwargs))

    monkeypatch.setattr(brisel, "warnings", Recorder)
    brisel.mirl_brisel([1.0], None, [2.0])
    assert [args for args, _ in seen] == [(MSG_EVENT_MISSING,), (MSG_TIME2_IGNORED,)]
    assert all(list(kwargs) == ["stacklevel"] for _, kwargs in seen)
