"""The writer's prelude, family dispatch and the gaussian-like and sem branches."""
import re

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm

# The 28 family groups in dispatch order.
GROUPS = [
    ["gaussian", "stdgaussian", "normal", "stdnormal", "lognormal", "gengaussian", "exppower",
     "t", "sn", "gev", "logistic", "circularnormal", "wrappedcauchy", "iidgamma", "simplex",
     "gamma", "mgamma", "beta", "obeta", "tweedie", "fmri", "vm"],
    ["sem"], ["bcgaussian"], ["tstrata"],
    ["poisson", "npoisson", "nzpoisson", "cenpoisson", "gammacount", "gpoisson", "xpoisson",
     "zeroinflatedcenpoisson0", "zeroinflatedcenpoisson1", "zeroinflatednbinomial0",
     "zeroinflatednbinomial1", "zeroinflatednbinomial2", "zeroinflatedpoisson0",
     "zeroinflatedpoisson1", "zeroinflatedpoisson2", "poisson.special1", "bell"],
    ["nbinomial"], ["exponential", "weibull", "loglogistic", "gammajw", "gompertz"],
    ["zeroinflatednbinomial1strata2", "zeroinflatednbinomial1strata3"], ["xbinomial"],
    ["binomial", "binomialtest", "betabinomial", "nbinomial2", "zeroinflatedbinomial0",
     "zeroinflatedbinomial1", "zeroinflatedbinomial2", "zeroninflatedbinomial2",
     "zeroninflatedbinomial3", "zeroinflatedbetabinomial0", "zeroinflatedbetabinomial1",
     "zeroinflatedbetabinomial2"],
    ["betabinomialna"], ["cbinomial"],
    ["exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv", "lognormalsurv",
     "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv", "gompertzsurv", "dgompertzsurv"],
    ["stochvol", "stochvolln", "stochvolt", "stochvolnig", "stochvolsn", "loggammafrailty",
     "iidlogitbeta", "qkumar", "qloglogistic", "gp", "dgp", "pom", "egp", "logperiodogram"],
    ["nmix", "nmixnb"], ["agaussian"], ["fl"], ["rcpoisson", "tpoisson"], ["cenpoisson2"],
    ["cennbinomial2"], ["gaussianjw"], ["ggaussian"], ["ggaussianS"],
    ["0poisson", "0poissonS", "0binomial", "0binomialS"], ["binomialmix"], ["occupancy"],
    ["cloglike"], ["bgev"],
]
KEYWORDS = [k for g in GROUPS for k in g]


def exact(message):
    return f"^{re.escape(message)}$"


@pytest.fixture
def write(data_dir, read_back):
    """Run the writer into a fresh data directory; return the written arrays by key."""

    def run(*args, **kwargs):
        rec = vm.velmora(*args, data_dir=data_dir, **kwargs)
        return {k: read_back(p, data_dir) for k, p in rec.items()}

    return run


# ---- response table and layout attribute ---------------------------------------------------

class Framed(pd.DataFrame):
    pass


def with_attrs(df, attrs=None, ncols=None):
    df = df.copy()
    if attrs is not None:
        df.attrs.update(attrs)
    if ncols is not None:
        object.__setattr__(df, "mirl_ncols", ncols)
    return df


class Carrier(list):
    """A list-like response with attributes of its own."""


def carrier(values, attrs="absent", ncols="absent"):
    c = Carrier(values)
    if attrs != "absent":
        c.attrs = attrs
    if ncols != "absent":
        c.mirl_ncols = ncols
    return c


@pytest.mark.parametrize("y, expected", [
    (carrier([1.0, 2.0]), [0.0]),
    (carrier([1.0, 2.0], attrs={"mirl.ncols": [2, 3, 4]}), [2.0, 3.0, 4.0]),
    (carrier([1.0, 2.0], attrs={"mirl.ncols": 1}), [1.0]),
    (carrier([1.0, 2.0], attrs={}, ncols=(1, 2)), [1.0, 2.0]),
    (carrier([1.0, 2.0], attrs={"mirl.ncols": None}, ncols=(1, 2)), [1.0, 2.0]),
    (carrier([1.0, 2.0], attrs={"mirl.ncols": [5]}, ncols=(1, 2)), [5.0]),
    (carrier([1.0, 2.0], attrs=[("mirl.ncols", 7)], ncols=3), [3.0]),
    (carrier([1.0, 2.0], ncols="4"), [4.0]),
    (with_attrs(pd.DataFrame({"y": [1.0, 2.0]}), attrs={"mirl.ncols": [2, 9]}), [2.0, 9.0]),
    ({"y": [1.0, 2.0]}, [0.0]),
])
def test_layout_attribute_is_written_as_a_column(y, expected, write):
    out = write(y, family="sem")
    assert out["file.attr"].shape == (len(expected), 1)
    assert out["file.attr"].dtype == np.float64
    np.testing.assert_array_equal(out["file.attr"][:, 0], expected)


def test_layout_attribute_errors_pass_through():
    class Odd(list):
        @property
        def attrs(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        vm.velmora(Odd([1.0]), family="sem")
    with pytest.raises(ValueError, match="could not convert"):
        vm.velmora(carrier([1.0], ncols="abc"), family="sem")


def test_model_frame_is_used_when_response_is_absent(write, capsys):
    mf = with_attrs(pd.DataFrame({"y": [1.0, np.nan, 3.0], "x": [7.0, 8.0, 9.0]}),
                    attrs={"mirl.ncols": [2, 3, 4]})
    out = write(mf=mf, family="sem", debug=True)
    np.testing.assert_array_equal(out["file.data"], [[0, 1], [2, 3]])
    np.testing.assert_array_equal(out["file.attr"], [[0.0]])
    assert "[velmora] n.data = 3" in capsys.readouterr().out


def test_model_frame_cure_column_stays_and_lists_are_converted(write):
    out = write(mf={"cure": [np.nan, np.nan], "x": [1, 2]}, family="sem")
    assert out["file.data"].shape == (0, 2)  # first value NaN in every row: all dropped
    with pytest.raises(IndexError):
        vm.velmora(mf=pd.DataFrame(index=range(3)), family="sem")


def test_missing_response_and_model_frame():
    with pytest.raises(ValueError, match=exact("`y_orig` is None and no `mf` provided.")):
        vm.velmora()
    with pytest.raises(ValueError, match=exact("`y_orig` is None and no `mf` provided.")):
        vm.velmora(family="nonsense", weights=[1, 2, 3])


@pytest.mark.parametrize("y, columns", [
    (pd.DataFrame({"y": [1.0, 2.0], "cure": [np.nan, None]}), 1),
    (pd.DataFrame({"y": [1.0, 2.0], "cure": [np.nan, 1.0]}), 2),
    (pd.DataFrame({"y": [1.0, 2.0], "cure1": [np.nan, np.nan]}), 2),
    ({"y": [1.0, 2.0], "cure": [np.nan, np.nan]}, 1),
])
def test_all_missing_cure_column_is_dropped(y, columns, write):
    assert write(y, family="sem")["file.data"].shape == (2, 1 + columns)


@pytest.mark.parametrize("frame", [Framed, pd.DataFrame])
@pytest.mark.parametrize("family, columns", [
    ("gaussian", {"a": [1.0, np.nan], "cure": [np.nan, np.nan]}),
    ("sem", {"a": [1.0, np.nan], "b": [2, 3]}),
    ("poisson", {"a": [1.0, np.nan]}),
    ("weibullsurv", {"time": [1.0, 2.0], "event": [1.0, 0.0], "cure": [0.5, np.nan]}),
    ("agaussian", {"Y1": [1.0, 2.0], "Y2": [1.0, 2.0], "Y3": [1.0, 2.0], "Y4": [1.0, 2.0],
                   "Y5": [1.0, 2.0]}),
])
def test_response_table_does_not_change_the_callers_frame(frame, family, columns, write):
    y = frame(columns)
    before = y.copy()
    write(y, family=family)
    pd.testing.assert_frame_equal(y, before)


def test_empty_table(write, capsys):
    out = write(pd.DataFrame({"y": np.array([], dtype=float)}), family="gaussian",
                lp_scale=0.5, weights=2.0, debug=True)
    assert out["file.data"].shape == (0, 3)
    assert out["file.weights"] is None or out["file.weights"].size == 0
    printed = capsys.readouterr().out.splitlines()
    assert "[velmora] n.data = 0" in printed and "[velmora] lp.scale: max=0" in printed


# ---- per-observation vectors -------------------------------------------------------------

def test_weights_and_scale_keep_every_row(write, capsys):
    y = [1.0, np.nan, 3.0, np.nan]
    out = write(y, family="gaussian", weights=[1.0, np.nan, -2.0, 4.0],
                lp_scale=[np.nan, -1.0, 2.0, np.inf], debug=True)
    np.testing.assert_array_equal(out["file.weights"], [1.0, np.nan, -2.0, 4.0])
    np.testing.assert_array_equal(out["file.lp.scale"], [0.0, 0.0, 2.0, np.inf])
    assert out["file.data"][:, 0].tolist() == [0, 2]
    lines = capsys.readouterr().out.splitlines()
    velmora_lines = [l for l in lines if l.startswith("[velmora]")]
    assert velmora_lines[:2] == ["[velmora] n.data = 4", "[velmora] lp.scale: max=inf"]


@pytest.mark.parametrize("lp, line", [
    (0.5, "[velmora] lp.scale: max=0.5"),
    ([1.0, 1234567.0], "[velmora] lp.scale: max=1.23457e+06"),
    ([-1.0, -np.inf], "[velmora] lp.scale: max=0"),
    (np.array([[2.5], [1.0]]), "[velmora] lp.scale: max=2.5"),
    ([-0.0, 0.0], "[velmora] lp.scale: max=0"),
    (-0.0, "[velmora] lp.scale: max=0"),
])
def test_scale_debug_line(lp, line, write, capsys):
    out = write([1.0, 2.0], family="sem", lp_scale=lp, debug=True)
    assert line in capsys.readouterr().out.splitlines()
    assert (out["file.lp.scale"] >= 0).all()
    assert not np.signbit(out["file.lp.scale"]).any()  # no negative zero is written


@pytest.mark.parametrize("view", ["whole", "every-other", "reversed", "read-only"])
def test_scale_array_in_any_layout(view, write, capsys):
    # long enough for the cleaning loop's blocks and its tail
    base = np.array([np.nan, -1.0, 2.0, np.inf, -0.0, 0.0, -np.inf, 0.5, 3.0, -2.5, 7.0,
                     1e-300, -1e-300, np.nan, 4.0, 6.0, -3.0, 2.5, 8.0, 0.25, 1.5, -1.5])
    lp = {"whole": base, "every-other": base[::2], "reversed": base[::-1],
          "read-only": base.copy()}[view]
    lp.flags.writeable = view != "read-only"
    kept = lp.copy()
    out = write(np.ones(lp.size), family="gaussian", lp_scale=lp, debug=True)
    expected = np.where(kept > 0, kept, 0.0)
    np.testing.assert_array_equal(out["file.lp.scale"], expected)
    assert not np.signbit(out["file.lp.scale"]).any()
    np.testing.assert_array_equal(lp, kept)  # the caller's array is left as it was
    peak = "inf" if np.isinf(expected).any() else f"{expected.max():.6g}"
    assert f"[velmora] lp.scale: max={peak}" in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("kwargs", [{"weights": len}, {"lp_scale": lambda i: i}])
def test_callable_vectors_count_as_absent(kwargs, write, capsys):
    out = write([1.0, 2.0], family="sem", debug=True, **kwargs)
    assert out["file.weights"] is None and out["file.lp.scale"] is None
    assert "lp.scale" not in capsys.readouterr().out


def test_vector_length_errors_come_before_the_family_check():
    with pytest.raises(ValueError, match=exact(
            "Length of `weights` must equal number of observations: 2 != 3")):
        vm.velmora([1.0, 2.0, 3.0], weights=[1.0, 2.0])
    with pytest.raises(ValueError, match=exact(
            "Length of `lp.scale` must equal number of observations: 4 != 3")):
        vm.velmora([1.0, 2.0, 3.0], lp_scale=[1, 2, 3, 4], family="gaussian")


# ---- family check and dispatch -----------------------------------------------------------

def test_keywords_are_109_in_28_groups():
    assert len(GROUPS) == 28 and len(KEYWORDS) == 109 and len(set(KEYWORDS)) == 109


@pytest.mark.parametrize("family", KEYWORDS)
def test_every_keyword_reaches_its_branch(family, tmp_path):
    y = pd.DataFrame({"Y1": [1.0, 2.0], "Y2": [1.0, 2.0], "Y3": [1.0, 2.0]})
    try:
        vm.velmora(y, family=family, data_dir=str(tmp_path))
    except NotImplementedError:  # every family group has its branch
        raise
    except Exception as exc:  # a branch may refuse this response, but must know the family
        assert "not recognised" not in str(exc)


@pytest.mark.parametrize("family", ["Gaussian", "", "gauss", " gaussian", "poisson.special",
                                    "g\u00e4ussian", "gaussian\x00"])
def test_unknown_family(family):
    with pytest.raises(ValueError, match=exact(f"Family '{family}' not recognised in velmora.")):
        vm.velmora([1.0, 2.0], family=family)


def test_missing_family():
    with pytest.raises(ValueError, match=exact("`family` must be provided.")):
        vm.velmora([1.0, 2.0])


# ---- gaussian-like and sem branches --------------------------------------------------------

def test_gaussian_drops_rows_with_missing_first_response(write):
    y = np.array([1.0, 2.0, np.nan, 4.0, 5.0, np.nan, 7.0])
    data = write(y, family="gaussian")["file.data"]
    assert data.shape == (5, 3) and data.dtype == np.float64
    assert data[:, 0].tolist() == [0, 1, 3, 4, 6]
    assert data[:, 1].tolist() == [1.0] * 5
    assert data[:, 2].tolist() == [1.0, 2.0, 4.0, 5.0, 7.0]


@pytest.mark.parametrize("family", ["gaussian", "t", "vm", "tweedie"])
def test_gaussian_scale_and_every_response_column(family, write):
    y = pd.DataFrame({"a": [1.0, np.nan, 3.0], "b": [4, 5, 6], "c": [0.5, 0.5, np.inf]})
    data = write(y, family=family, scale=[2.0, np.nan, 3.0])["file.data"]
    np.testing.assert_array_equal(data, [[0, 2.0, 1.0, 4, 0.5], [2, 3.0, 3.0, 6, np.inf]])


@pytest.mark.parametrize("y, scale", [
    (pd.DataFrame({"a": [1.0, 2.0], "b": [np.nan, 1.0]}), None),
    ([1.0, 2.0, 3.0], [1.0, np.nan, 1.0]),
])
def test_gaussian_refuses_remaining_missing_values(y, scale, data_dir, files_in):
    with pytest.raises(ValueError, match=exact(
            "family:lognormal. NA's in argument 'scale' are not allowed")):
        vm.velmora(y, family="lognormal", scale=scale, data_dir=data_dir)
    assert files_in(data_dir) == []


@pytest.mark.parametrize("kwargs, error", [
    ({"scale": [1.0, 2.0]}, ValueError),                               # length error
    ({"scale": np.ones((1, 3))}, ValueError),                          # binder: rows differ
    ({"y_orig": pd.DataFrame({"y": ["a", "b", "c"]})}, TypeError),     # text column
    ({"y_orig": pd.DataFrame({"y": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})}, TypeError),
    ({"y_orig": pd.DataFrame(index=range(3))}, IndexError),            # no column
])
def test_gaussian_library_errors_pass_through(kwargs, error, data_dir, files_in):
    kwargs.setdefault("y_orig", [1.0, 2.0, 3.0])
    with pytest.raises(error):
        vm.velmora(family="gaussian", data_dir=data_dir, **kwargs)
    assert files_in(data_dir) == []


def test_sem_keeps_integer_type_and_later_missing_values(write):
    data = write(np.array([[3, 4], [5, 6]]), family="sem")["file.data"]
    assert data.dtype == np.int64
    np.testing.assert_array_equal(data, [[0, 3, 4], [1, 5, 6]])
    data = write(pd.DataFrame({"a": [1.0, np.nan, 2.0], "b": [np.nan, 1.0, 2.0]}),
                 family="sem")["file.data"]
    np.testing.assert_array_equal(data, [[0, 1.0, np.nan], [2, 2.0, 2.0]])


def test_sem_with_one_matrix_column_per_response_column(write):
    y = np.arange(12.0).reshape(4, 3)
    y[1, 0] = np.nan
    data = write(y, family="sem")["file.data"]
    np.testing.assert_array_equal(data[:, 0], [0, 2, 3])
    np.testing.assert_array_equal(data[:, 1:], y[[0, 2, 3]])


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint64, np.float32, np.float64, bool])
@pytest.mark.parametrize("family", ["sem", "gaussian"])
def test_matrix_takes_numpys_common_type(dtype, family, write):
    y = np.array([[1, 0], [0, 1], [1, 1]], dtype=dtype)
    pieces = [np.arange(3)] + ([np.ones(3)] if family == "gaussian" else []) + [y]
    expected = np.hstack([p.reshape(3, -1) for p in pieces])
    data = write(y, family=family)["file.data"]
    assert data.dtype == expected.dtype
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("family", ["sem", "gaussian"])
def test_frame_of_a_type_numpy_binds(family, write):
    # float16 values are bound by numpy itself: row numbers, drop and element type as ever
    y = pd.DataFrame({"a": np.array([1.0, np.nan, 3.0, 4.0], dtype=np.float16),
                      "b": np.array([5.0, 6.0, 7.0, 8.0], dtype=np.float16)})
    data = write(y, family=family)["file.data"]
    ones = [[1.0]] * 3 if family == "gaussian" else np.empty((3, 0))
    expected = np.hstack([[[0], [2], [3]], ones, [[1.0, 5.0], [3.0, 7.0], [4.0, 8.0]]])
    assert data.dtype == np.float64
    np.testing.assert_array_equal(data, expected)


@pytest.mark.parametrize("order", ["C", "F"])
def test_strided_responses(order, write):
    base = np.arange(24.0).reshape(6, 4)
    base[3, 1] = np.nan
    y = np.asarray(base[::-2, 1:], order=order)  # rows 5, 3, 1 of columns 1..3
    data = write(y, family="sem")["file.data"]
    np.testing.assert_array_equal(data[:, 0], [0, 2])
    np.testing.assert_array_equal(data[:, 1:], y[[0, 2]])
