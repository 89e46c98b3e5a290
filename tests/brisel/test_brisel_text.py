"""Text form of survival responses and print_mirl_brisel."""

import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import brisel_reference as ref
import tovrak.brisel as brisel

nan = float("nan")


def single(event, time, lower, upper):
    return brisel.as_mirl_brisel({
        "time": np.array(time, dtype=float), "lower": np.array(lower, dtype=float),
        "upper": np.array(upper, dtype=float), "event": np.array(event)})


def printed(capsys, x, **kwargs):
    assert brisel.print_mirl_brisel(x, **kwargs) is None
    out = capsys.readouterr().out
    return out.split("\n")[:-1] if out else []


def test_single_event_lines(capsys):
    x = single([1, 0, 2, 3, 4], [4.0, 3.0, 0.0, 0.0, 4.5], [0.0, 3.0, 0.0, 2.0, 2.0],
               [0.0, 0.0, 1.5, 5.0, 5.0])
    want = ["4.0", "3.0+", "1.5-", "[2.0,5.0]", "[2.0,5.0] 4.5"]
    assert printed(capsys, x) == want
    assert printed(capsys, x, digits=2, color="red") == want  # extra keywords change nothing


def test_built_response_prints_its_rows(capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = brisel.mirl_brisel([1.0, 2.0, 3.0, 4.0, nan], [0, 1, 2, 3, 0], [0, 0, 0, 6.0, 0],
                               [0.5, 0.5, 0.5, 0.5, 0.5])
    assert printed(capsys, x) == ["1.0+", "2.0", "3.0-", "[4.0,6.0]", "nan"]


@pytest.mark.parametrize(
    "value, text",
    [(3.0, "3.0"), (2.5, "2.5"), (1e-4, "0.0001"), (1e-5, "1e-05"), (1e16, "1e+16"),
     (1e15, "1000000000000000.0"), (nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf"),
     (-0.0, "-0.0"), (0.1 + 0.2, "0.30000000000000004"), (5e-324, "5e-324"),
     (1.7976931348623157e308, "1.7976931348623157e+308"), (123456.789, "123456.789")],
)
def test_number_text(value, text):
    x = single([1], [value], [0.0], [0.0])
    assert brisel._as_character_mirl_brisel_1(x) == [text]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.floats(allow_nan=True, allow_infinity=True), min_size=1, max_size=20),
       st.lists(st.sampled_from([0, 1, 2, 3, 4, 5, -1]), min_size=1, max_size=20))
def test_texts_match_numpy_string_conversion(values, codes):
    n = min(len(values), len(codes))
    v = np.array(values[:n])
    x = {"event": np.array(codes[:n]), "time": v, "lower": v[::-1].copy(), "upper": v / 3}
    assert brisel._as_character_mirl_brisel_1(x) == ref.text_1(x)
    assert brisel._as_character_mirl_brisel_2(x) == ref.text_2(x)
    xf = dict(x, event=x["event"].astype(float))
    assert brisel._as_character_mirl_brisel_1(xf) == ref.text_1(x)


@pytest.mark.parametrize(
    "x",
    [
        # hand-made dicts with other element types take numpy's string conversion
        {"event": np.array([1, 0, 2, 3, 4]), "time": np.array([4, 3, 0, 0, 4]),
         "lower": np.array([0, 3, 0, 2, 2]), "upper": np.array([0, 0, 1, 5, 5])},
        {"event": np.array([1.0, 0.5, 3.0]), "time": np.array([0.1, 0.2, 0.3], dtype=np.float32),
         "lower": np.array([1.5, 2.5, 3.5]), "upper": np.array([9.0, 9.0, 9.0])},
    ],
)
def test_other_element_types_follow_numpy(x):
    assert brisel._as_character_mirl_brisel_1(x) == ref.text_1(x)


def test_legacy_printing_mode_texts_follow_numpy():
    """numpy's legacy printing mode shortens its float texts; the row texts follow it."""
    v = np.array([1 / 3, 2.0, 1e16, 0.1])
    x = {"event": np.array([1, 0, 3, 4]), "time": v, "lower": v / 7, "upper": v * 3}
    with np.printoptions(legacy="1.13"):
        assert brisel._as_character_mirl_brisel_1(x) == ref.text_1(x)
        assert brisel._as_character_mirl_brisel_2(x) == ref.text_2(x)
        assert brisel._as_character_mirl_brisel_1(x)[0] == str(v.astype(str)[0])
    assert brisel._as_character_mirl_brisel_1(x)[0] == "0.3333333333333333"


def test_code_outside_the_table_prints_an_empty_line(capsys):
    x = single([1, 7, 0], [1.0, 2.0, 0.0], [0.0, 0.0, 3.0], [0.0, 0.0, 0.0])
    assert printed(capsys, x) == ["1.0", "", "3.0+"]


def test_subject_form_lines(capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = brisel.mirl_brisel([2.0, 7.5, 1.25], [1, 0, 2], subject=[1, 1, 2])
    assert printed(capsys, x) == ["2.0", "7.5+", "None"]
    assert brisel._as_character_mirl_brisel_2(x) == ["2.0", "7.5+", None]


def test_subject_key_holding_none_prints_the_single_event_form(capsys):
    x = single([0], [0.0], [3.0], [0.0])
    x = brisel.as_mirl_brisel({**{k: v for k, v in x.items() if k != "_class"}, "subject": None})
    assert printed(capsys, x) == ["3.0+"]


def test_empty_response_prints_nothing(capsys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        x = brisel.mirl_brisel([])
    assert printed(capsys, x) == []


@pytest.mark.parametrize(
    "x, exc, message",
    [
        ({"event": np.array([1])}, TypeError, "x is not an mirl.brisel object"),
        (brisel.as_mirl_brisel({}), KeyError, "'event'"),
        (brisel.as_mirl_brisel({"event": np.array([1]), "time": np.array([1.0])}), KeyError,
         "'lower'"),
    ],
)
def test_print_refusals_print_nothing(capsys, x, exc, message):
    with pytest.raises(exc) as info:
        brisel.print_mirl_brisel(x)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""


class Sub(dict):
    pass


@pytest.mark.parametrize("fn", [brisel.print_mirl_brisel, brisel._as_character_mirl_brisel_1,
                                brisel._as_character_mirl_brisel_2])
@pytest.mark.parametrize("x", [None, [], Sub(_class="mirl.brisel")])
def test_argument_must_be_exactly_a_dict(fn, x):
    with pytest.raises(TypeError, match="'x'"):
        fn(x)


def test_list_columns_fail_with_a_python_error():
    x = brisel.as_mirl_brisel({"event": [1, 0], "time": [1.0, 2.0], "lower": [0.0, 2.0],
                               "upper": [0.0, 0.0]})
    with pytest.raises((AttributeError, TypeError, IndexError)):
        brisel.print_mirl_brisel(x)


def test_print_uses_the_module_text_function_and_builtin_print(monkeypatch, capsys):
    monkeypatch.setattr(brisel, "_as_character_mirl_brisel_1", lambda x: ["a", 3, None])
    brisel.print_mirl_brisel(brisel.as_mirl_brisel({}))
    assert capsys.readouterr().out == "a\n3\nNone\n"
