"""Module frame: namespace, likelihood properties and the writer's entry checks."""
import dataclasses
import inspect
import os
import re
import tempfile
import typing

import numpy as np
import pandas as pd
import pytest

import tovrak.quillon
from tovrak import velmora as vm

FUNCTIONS = [
    "_one_of", "_as_dataframe", "_ensure_len", "_touch", "_mktemp", "_mask_datadir",
    "_is_brisel_like", "_ensure_int_array", "_drop_rows_on_first_y_nan", "_grep_columns",
    "LikelihoodProps", "mirl_model_properties", "velmora",
]


def test_namespace_holds_imports_and_functions_in_load_order():
    names = [n for n in vars(vm) if not n.startswith("__")]
    imports = ["os", "re", "tempfile", "dataclass", "Any", "Dict", "List", "Optional",
               "Sequence", "Tuple", "Union", "mirl_write_trelvan_file", "np", "pd"]
    assert names == imports + FUNCTIONS
    assert vm.os is os and vm.re is re and vm.tempfile is tempfile
    assert vm.np is np and vm.pd is pd
    assert vm.dataclass is dataclasses.dataclass and vm.Union is typing.Union
    assert vm.mirl_write_trelvan_file is tovrak.quillon.mirl_write_trelvan_file
    assert not hasattr(vm, "__all__")


@pytest.mark.parametrize("name, params, ret", [
    ("_one_of", [("x", "str"), ("group", "Union[str, Sequence[str]]")], "bool"),
    ("_as_dataframe", [("y_orig", "Any")], "pd.DataFrame"),
    ("_ensure_len", [("name", "str"), ("val", "Optional[Union[float, int, Sequence[float]]]"),
                     ("n", "int")], "Optional[np.ndarray]"),
    ("_touch", [("path", "str")], "None"),
    ("_mktemp", [("dirpath", "Optional[str]")], "str"),
    ("_mask_datadir", [("path", "str"), ("data_dir", "Optional[str]")], "str"),
    ("_is_brisel_like", [("df", "pd.DataFrame")], "bool"),
    ("_ensure_int_array", [("name", "str"), ("val", "Union[Sequence[int], np.ndarray]"),
                           ("n", "int")], "np.ndarray"),
    ("_drop_rows_on_first_y_nan", [("mat", "np.ndarray"), ("y_col_index_0based", "int")],
     "np.ndarray"),
    ("_grep_columns", [("df", "pd.DataFrame"), ("pattern", "str")], "List[str]"),
    ("mirl_model_properties", [("model", "str"), ("section", "str")], "LikelihoodProps"),
])
def test_helper_signatures(name, params, ret):
    fn = getattr(vm, name)
    sig = inspect.signature(fn)
    assert [(p.name, p.annotation) for p in sig.parameters.values()] == params
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())
    assert sig.return_annotation == ret
    assert fn.__module__ == "tovrak.velmora"


def test_writer_signature():
    sig = inspect.signature(vm.velmora)
    expected = [
        ("y_orig", "Optional[Any]"), ("MPredictor", "Optional[Any]"), ("mf", "Optional[Any]"),
        ("scale", "Optional[Union[float, Sequence[float]]]"),
        ("weights", "Optional[Union[float, Sequence[float], Any]]"),
        ("E", "Optional[Union[float, Sequence[float]]]"),
        ("Ntrials", "Optional[Union[int, Sequence[int], np.ndarray]]"),
        ("strata", "Optional[Union[int, Sequence[int]]]"),
        ("lp_scale", "Optional[Union[float, Sequence[float]]]"), ("event", "Optional[Any]"),
        ("family", "Optional[str]"), ("data_dir", "Optional[str]"), ("file", "Optional[str]"),
        ("debug", "bool"), ("reuse_names", "Optional[Dict[str, str]]"),
    ]
    params = list(sig.parameters.values())
    assert [(p.name, p.annotation) for p in params] == expected
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    assert [p.default for p in params] == [None] * 13 + [False, None]
    assert sig.return_annotation == "Dict[str, str]"


# ---- LikelihoodProps and mirl_model_properties ------------------------------------------

def test_likelihood_props_is_a_plain_dataclass():
    cls = vm.LikelihoodProps
    assert dataclasses.is_dataclass(cls)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "tovrak.velmora"
    assert cls.__annotations__ == {"survival": "bool", "hyper_count": "int"}
    assert [f.name for f in dataclasses.fields(cls)] == ["survival", "hyper_count"]
    rec = cls(True, 3)
    assert rec == cls(survival=True, hyper_count=3)
    assert rec != cls(True, 4) and rec != (True, 3)
    assert repr(rec) == "LikelihoodProps(survival=True, hyper_count=3)"
    rec.hyper_count = "x"  # mutable, nothing converted
    assert rec.hyper_count == "x"
    with pytest.raises(TypeError):
        hash(rec)
    with pytest.raises(TypeError):
        rec < rec
    with pytest.raises(TypeError):
        cls(True)


@pytest.mark.parametrize("model, section, survival, hyper", [
    ("weibullsurv", "likelihood", True, 0),
    ("dgompertzsurv", "likelihood", True, 0),
    ("weibull", "likelihood", False, 0),
    ("nmix", "likelihood", False, 5),
    ("nmixnb", "likelihood", False, 6),
    ("bgev", "likelihood", False, 4),
    ("nmix", "prior", False, 0),
    ("weibullsurv", "Likelihood", False, 0),
    ("Nmix", "likelihood", False, 0),
    ("", "", False, 0),
])
def test_model_properties(model, section, survival, hyper):
    rec = vm.mirl_model_properties(model, section)
    assert type(rec) is vm.LikelihoodProps
    assert rec.survival is survival and rec.hyper_count == hyper
    assert rec is not vm.mirl_model_properties(model, section)


class Text(str):
    pass


@pytest.mark.parametrize("args, message", [
    ((None, "likelihood"), "argument 'model' must be str, not NoneType"),
    ((Text("nmix"), "likelihood"), "argument 'model' must be str, not Text"),
    ((1, None), "argument 'model' must be str, not int"),
    (("nmix", b"likelihood"), "argument 'section' must be str, not bytes"),
])
def test_model_properties_type_errors(args, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        vm.mirl_model_properties(*args)


def test_model_properties_argument_binding():
    assert vm.mirl_model_properties(section="likelihood", model="bgev").hyper_count == 4
    with pytest.raises(TypeError):
        vm.mirl_model_properties("bgev")
    with pytest.raises(TypeError):
        vm.mirl_model_properties("bgev", "likelihood", kind=1)


# ---- entry checks -------------------------------------------------------------------------

class Mapping(dict):
    pass


@pytest.mark.parametrize("kwargs, message", [
    ({"family": Text("gaussian")}, "argument 'family' must be str or None, not Text"),
    ({"family": 1}, "argument 'family' must be str or None, not int"),
    ({"data_dir": __import__("pathlib").Path(".")},
     "argument 'data_dir' must be str or None, not PosixPath"),
    ({"file": b"x"}, "argument 'file' must be str or None, not bytes"),
    ({"reuse_names": Mapping()}, "argument 'reuse_names' must be dict or None, not Mapping"),
    ({"reuse_names": [("file.data", "a")]}, "argument 'reuse_names' must be dict or None, not list"),
    # family is checked before data_dir, data_dir before file, file before reuse_names
    ({"family": 1, "data_dir": 1}, "argument 'family' must be str or None, not int"),
    ({"file": 1, "reuse_names": 1}, "argument 'file' must be str or None, not int"),
])
def test_entry_type_checks_come_before_the_response(kwargs, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        vm.velmora(None, **kwargs)  # no response either: the type error wins


def test_debug_truth_value_error_comes_first():
    with pytest.raises(ValueError, match="truth value of an array"):
        vm.velmora(debug=np.array([1, 2]), family=1)


@pytest.mark.parametrize("debug, printed", [(None, False), (0, False), ("yes", True), ([1], True)])
def test_debug_is_taken_by_truth_value(debug, printed, tmp_path, capsys):
    vm.velmora([1.0, 2.0], family="sem", data_dir=str(tmp_path), debug=debug)
    out = capsys.readouterr().out
    assert ("[velmora] n.data = 2" in out) is printed


def test_all_fifteen_positional_and_no_more(tmp_path, read_back):
    d = str(tmp_path)
    args = [[1.0, 2.0], "mp", None, None, None, None, None, None, None, "ev", "sem", d,
            "unused.txt", False, None]
    rec = vm.velmora(*args)
    np.testing.assert_array_equal(read_back(rec["file.data"], d), [[0, 1], [1, 2]])
    with pytest.raises(TypeError):
        vm.velmora(*args, None)
    with pytest.raises(TypeError):
        vm.velmora(family="sem", colour=1)
    with pytest.raises(TypeError):
        vm.velmora([1.0], family="sem", y_orig=[1.0])


def test_mpredictor_event_and_file_have_no_effect(tmp_path, read_back):
    d = str(tmp_path / "d")
    keep = tmp_path / "keep.txt"
    keep.write_text("mine")
    y = [1.0, np.nan, 3.0]
    plain = vm.velmora(y, family="gaussian", data_dir=d)
    extra = vm.velmora(y, MPredictor=object(), event=[9, 9], family="gaussian", data_dir=d,
                       file=str(keep))
    for key in plain:
        a, b = read_back(plain[key], d), read_back(extra[key], d)
        assert (a is None and b is None) or np.array_equal(a, b)
    assert keep.read_text() == "mine"
    with pytest.raises(ValueError):
        vm.velmora([np.nan, 1.0, 2.0], scale=[1, np.nan, 1], family="gaussian", data_dir=d,
                   file=str(keep))
    assert keep.read_text() == "mine"
