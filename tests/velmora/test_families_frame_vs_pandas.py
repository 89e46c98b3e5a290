"""The frame-based branches against a plain pandas/numpy transcription of the same steps, on
random tables whose columns mix the element types users pass (float64 with NaN and infinities,
int64, float32, bool, object with None, nullable Int64, text). The writer does the row filters,
fills and stacking natively for plain float and integer columns and hands everything else to
pandas; both roads must give the transcription's matrix, element type included, or its error."""

import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tovrak import velmora as vm

# pandas announces that filling a text column with a number will be refused one day; both the
# writer and the transcription meet it on the text columns drawn here
pytestmark = pytest.mark.filterwarnings("ignore:.*not supported as a fill value")

nan = np.nan
SETTINGS = settings(max_examples=60, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


# ---- transcriptions ----------------------------------------------------------------------------

def frame_with_idx(y):
    df = y.copy()
    df.insert(0, "IDX", np.arange(len(y)))
    return df


def grep(df, pattern):
    return [c for c in df.columns if re.match(pattern, c)]


def ref_covblock(y, family):
    df = frame_with_idx(y)
    df = df[~df.iloc[:, 1].isna()]
    ncov = df.shape[1] - 3
    if ncov < 0:
        raise ValueError("count")
    X = df.iloc[:, 3:] if ncov > 0 else pd.DataFrame(index=df.index)
    if not X.empty:
        X = X.fillna(0.0)
    xb = np.empty((len(df), 0)) if X.empty else X.to_numpy()
    resp = np.hstack([df.iloc[:, [0]].to_numpy(), df.iloc[:, [2]].to_numpy(), xb,
                      df.iloc[:, [1]].to_numpy()])
    if np.isnan(resp).any():
        raise ValueError("family:" + family + ". NA's in argument 's' are not allowed")
    return resp


def ref_binomialmix(y):
    ncy = y.shape[1]
    YY = y.iloc[:, [0, 1]].copy()
    WW = y.iloc[:, [ncy - 2, ncy - 1]].copy()
    ZZ = y.drop(columns=[y.columns[i] for i in (0, 1, ncy - 2, ncy - 1)]).copy()
    mask = ~YY.iloc[:, 0].isna()
    YY, WW, ZZ = YY[mask], WW[mask], ZZ[mask]
    ZZ = ZZ.fillna(0.0)
    if (WW < 0).to_numpy().any():
        raise ValueError("binomialmix: W entries must be >= 0.")
    if (WW.sum(axis=1) > 1.0).to_numpy().any():
        raise ValueError("binomialmix: rowSums(W) must be <= 1.")
    return np.hstack([np.arange(len(y))[mask.to_numpy()].reshape(-1, 1), ZZ.to_numpy(),
                      WW.to_numpy(), YY.iloc[:, [1]].to_numpy(), YY.iloc[:, [0]].to_numpy()])


def ref_occupancy(y, ny, m):
    df = frame_with_idx(y)
    df = df[~df.iloc[:, 1:ny + 1].isna().all(axis=1)]
    Y = df.iloc[:, 1:ny + 1]
    X = df.iloc[:, ny + 1:ny + m + 1]
    if X.shape[1] != m:
        raise ValueError("occupancy: mismatch in X block size vs `m`.")
    return np.hstack([df[["IDX"]].to_numpy(), Y.to_numpy(), X.to_numpy(),
                      np.zeros((len(df), 1))])


def ref_cloglike(y, ny):
    df = frame_with_idx(y)
    df = df[~df.iloc[:, 1:ny + 1].isna().all(axis=1)]
    return np.hstack([df[["IDX"]].to_numpy(), df.iloc[:, 1:ny + 1].to_numpy()])


def ref_bgev(y, scale):
    s = np.ones(len(y)) if scale is None else np.asarray(scale, dtype=float)
    df = frame_with_idx(y)
    xc, yc = grep(df, "^X[0-9]+$"), grep(df, "^Y[0-9]+$")
    mask = ~df[yc[0]].isna()
    df, s = df[mask], s[mask.to_numpy()]
    X = df[xc].fillna(0.0).to_numpy() if xc else np.empty((len(df), 0))
    resp = np.hstack([df[["IDX"]].to_numpy(), s.reshape(-1, 1), X, df[[yc[0]]].to_numpy()])
    if np.isnan(resp).any():
        raise ValueError("family:bgev. NA's in argument 'scale' are not allowed")
    return resp


def ref_agaussian(y):
    df = frame_with_idx(y)
    cy = grep(df, "^Y[0-9]+$")
    df = df[~df[cy].isna().all(axis=1)]
    return df[["IDX"] + cy].to_numpy()


def ref_fl(y):
    df = frame_with_idx(y)
    df["fake"] = 0
    ci = list(df.columns[1:10])
    df = df[~df[ci].isna().any(axis=1)]
    return df[["IDX"] + list(df.columns[1:])].to_numpy()


def ref_nmix(y, mmax=5):
    df = frame_with_idx(y)
    cx, cy = grep(df, "^X[0-9]+$"), grep(df, "^Y[0-9]+$")
    df = df[~df[cy].isna().all(axis=1)]
    # with no row left an object block holds no value for the NaN test to refuse
    untested = lambda b: len(b) == 0 and b.dtype == object  # noqa: E731
    X = df[cx].to_numpy()
    X = (X if untested(X) else np.where(np.isnan(X), 0.0, X)).astype(float)
    X = np.hstack([X, np.full((len(df), mmax - len(cx)), nan)])
    Y = df[cy].to_numpy()
    if not untested(Y):
        np.isnan(Y)
    rows = [np.concatenate([np.sort(r[~np.isnan(r)]), np.full(int(np.isnan(r).sum()), nan)])
            for r in Y.astype(float)]
    Ys = np.array(rows, dtype=float).reshape(len(df), len(cy))
    return np.hstack([df[["IDX"]].to_numpy(), X, Ys, np.full((len(df), 1), -1.0)]).astype(float)


# ---- random tables ---------------------------------------------------------------------------

KINDS = ["f8", "f8", "f8", "i8", "f4", "bool", "object", "Int64", "str"]
NUMERIC_KINDS = ["f8", "f8", "f8", "i8", "f4", "Int64"]


@st.composite
def column(draw, n, kinds=tuple(KINDS)):
    kind = draw(st.sampled_from(kinds))
    if kind in ("f8", "f4"):
        vals = draw(st.lists(st.sampled_from([nan, 0.0, 0.25, -1.5, 2.0, np.inf]),
                             min_size=n, max_size=n))
        return pd.Series(vals, dtype="float64" if kind == "f8" else "float32")
    if kind == "i8":
        return pd.Series(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n)),
                         dtype="int64")
    if kind == "bool":
        return pd.Series(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    if kind == "object":
        vals = draw(st.lists(st.sampled_from([None, 1.0, 2, nan, 0.5]), min_size=n, max_size=n))
        return pd.Series(vals, dtype=object)
    if kind == "Int64":
        vals = draw(st.lists(st.sampled_from([None, 0, 1, 2]), min_size=n, max_size=n))
        return pd.Series(pd.array(vals, dtype="Int64"))
    vals = draw(st.lists(st.sampled_from([None, "a", "b"]), min_size=n, max_size=n))
    return pd.Series(vals)


@st.composite
def table(draw, names, kinds=tuple(KINDS)):
    n = draw(st.integers(0, 6))
    return pd.DataFrame({name: draw(column(n, kinds)) for name in names})


# ---- comparison --------------------------------------------------------------------------------

@pytest.fixture
def matrix_of(monkeypatch):
    """Run the writer with a host writer that only records what it is given; return the data
    matrix, or the exception the call raised."""
    seen = []
    monkeypatch.setattr(vm, "mirl_write_trelvan_file", lambda arr, path, debug=False:
                        seen.append(arr))

    def run(y, family, **kw):
        seen.clear()
        try:
            vm.velmora(y, family=family, **kw)
        except Exception as e:  # compared with the transcription's outcome
            return e
        return seen[0]

    return run


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as e:
        return e


def same(got, ref):
    if isinstance(ref, Exception) or isinstance(got, Exception):
        assert type(got) is type(ref), (got, ref)
        if isinstance(ref, ValueError) and not str(ref).startswith("count"):
            assert str(got) == str(ref)
        return
    assert got.dtype == ref.dtype and got.shape == ref.shape, (got, ref)
    if ref.dtype == object:
        for a, b in zip(got.ravel(), ref.ravel()):
            assert (pd.isna(a) and pd.isna(b)) or (a == b and type(a) is type(b)), (got, ref)
    else:
        np.testing.assert_array_equal(got, ref)


# ---- properties ------------------------------------------------------------------------------

@SETTINGS
@given(data=st.data(), family=st.sampled_from(["ggaussian", "ggaussianS", "0poisson"]))
def test_covariate_block(matrix_of, data, family):
    ncol = data.draw(st.sampled_from([2, 3, 3, 4, 5]))
    y = data.draw(table([f"c{i}" for i in range(ncol)]))
    ref = outcome(ref_covblock, y, family)
    if isinstance(ref, ValueError) and "NA's" in str(ref):
        ref = ValueError({"ggaussian": "family:ggaussian. NA's in argument 's' are not allowed",
                          "ggaussianS": "family:ggaussianS. NA's in argument 'OFFSET' are not allowed",
                          "0poisson": "family:0poisson. NA's in argument 'E/Ntrials' are not allowed",
                          }[family])
    same(matrix_of(y, family), ref)


@SETTINGS
@given(data=st.data())
def test_binomialmix(matrix_of, data):
    ncol = data.draw(st.sampled_from([7, 9]))
    names = [f"c{i}" for i in range(ncol)]
    y = data.draw(table(names))
    for name in names[-2:]:  # weights: mostly valid, sometimes negative or too large
        kind = data.draw(st.sampled_from(["f8", "i8", "object"]))
        pool = {"f8": [nan, 0.0, 0.25, 0.5, -0.25, 0.75], "i8": [0, 0, 1],
                "object": [None, 0.25, 0.5]}[kind]
        vals = data.draw(st.lists(st.sampled_from(pool), min_size=len(y), max_size=len(y)))
        y[name] = pd.Series(vals, dtype={"f8": "float64", "i8": "int64", "object": object}[kind])
    same(matrix_of(y, "binomialmix"), outcome(ref_binomialmix, y))


@SETTINGS
@given(data=st.data())
def test_occupancy_and_cloglike(matrix_of, data):
    ny = data.draw(st.integers(1, 3))
    m = ny * data.draw(st.integers(1, 2))
    extra = data.draw(st.integers(-1, 1))
    y = data.draw(table([f"c{i}" for i in range(max(ny + m + extra, 0))]))
    y.attrs["mirl.ncols"] = [2, ny, m]
    same(matrix_of(y, "occupancy"), outcome(ref_occupancy, y, ny, m))
    y.attrs["mirl.ncols"] = [1, ny]
    same(matrix_of(y, "cloglike"), outcome(ref_cloglike, y, ny))


@SETTINGS
@given(data=st.data())
def test_bgev(matrix_of, data):
    xs = data.draw(st.lists(st.sampled_from(["X1", "X10", "X2"]), unique=True, max_size=3))
    names = data.draw(st.permutations(["Y1", "Z"] + xs))
    y = data.draw(table(names))
    scale = data.draw(st.one_of(st.none(), st.lists(st.sampled_from([1.0, 2.0, nan]),
                                                    min_size=len(y), max_size=len(y))))
    same(matrix_of(y, "bgev", scale=scale), outcome(ref_bgev, y, scale))


@SETTINGS
@given(data=st.data())
def test_agaussian_and_fl(matrix_of, data):
    y = data.draw(table(["Y1", "Y2", "W", "Y3", "Y4", "Y5"]))
    same(matrix_of(y, "agaussian"), outcome(ref_agaussian, y))
    y = data.draw(table([f"c{i}" for i in range(9)]))
    same(matrix_of(y, "fl"), outcome(ref_fl, y))


@SETTINGS
@given(data=st.data())
def test_nmix(matrix_of, data):
    names = data.draw(st.permutations(["X2", "X1", "Y1", "Y2", "Y3", "Z"]))
    y = data.draw(table(names, tuple(NUMERIC_KINDS + ["bool", "object"])))
    same(matrix_of(y, "nmix"), outcome(ref_nmix, y))
