"""The scale/strata/exposure, trials, survival, response-only, rcpoisson and censored-count
branches against a plain numpy/pandas transcription of their steps.

The writer packs these matrices natively; the transcription below is the straightforward
numpy/pandas way of building the same matrix. Random responses of every plain element type,
with missing values in dropped and kept rows, long enough to cross the packer's row blocks,
must give the same matrix (values, shape and element type) or the same error.
"""

import re
import tempfile

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm


class Stop(Exception):
    pass


def _cbind(*pieces):
    return np.hstack([p.reshape(-1, 1) if p.ndim == 1 else np.asarray(p) for p in pieces])


def _drop(m, k):
    return m[~np.isnan(m[:, k])]


def _vec(name, val, n):
    v = vm._ensure_len(name, val, n)
    return np.ones(n) if v is None else v


def _refuse_nan(m, msg):
    if np.isnan(m).any():
        raise Stop(msg)
    return m


def _strata(strata, n):
    return vm._ensure_int_array("strata", 1 if strata is None else strata, n)


def reference(family, y_df, scale=None, E=None, Ntrials=None, strata=None):
    """The data matrix of one of these families, or Stop(message)."""
    if "cure" in y_df.columns and y_df["cure"].isna().all():
        y_df = y_df.drop(columns="cure")  # as the writer's prelude does
    n = len(y_df)
    ind = np.arange(n)
    y = y_df.to_numpy()
    f = family
    if f == "bcgaussian":
        if y_df.shape[1] != 3:
            raise Stop("For family='bcgaussian', y_orig must have exactly 3 columns: (y, mean, scale).")
        m = _drop(_cbind(ind, y[:, 1], y[:, 2], y[:, 0]), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'scale' or 'mean' are not allowed")
    if f == "tstrata":
        s = _vec("scale", scale, n)
        st = _strata(strata, n)
        if (st <= 0).any():
            raise Stop("'strata' must be > 0 for all entries.")
        m = _drop(_cbind(ind, s, st - 1, y), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'scale' or 'strata' are not allowed")
    if f in ("poisson", "xpoisson", "zeroinflatedpoisson1", "bell"):
        e = _vec("E", E, n)
        m = _drop(_cbind(ind, e, y), 2)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'E' are not allowed")
    if f == "nbinomial":
        e = vm._ensure_len("E", E, n)
        s = vm._ensure_len("scale", scale, n)
        e = np.ones(n) if e is None else e
        s = np.ones(n) if s is None else s
        m = _drop(_cbind(ind, e, s, y), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'E' or 'scale' are not allowed")
    if f.startswith("zeroinflatednbinomial1strata"):
        e = _vec("E", E, n)
        st = _strata(strata, n)
        if ((st < 1) | (st > 10)).any():
            raise Stop("'strata' must be in 1..10 for this family.")
        m = _drop(_cbind(ind, e, st - 1, y), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'E' or in the response columns "
                              "after the first are not allowed")
    if f == "xbinomial":
        s = _vec("scale", scale, n)
        nt = _vec("Ntrials", 1 if Ntrials is None else Ntrials, n)
        m = _drop(_cbind(ind, nt, s, y), 3)
        return _refuse_nan(m, "NA's in argument 'Ntrials' or 'scale' are not allowed")
    if f in ("binomial", "betabinomial", "nbinomial2", "zeroinflatedbetabinomial2"):
        nt = _vec("Ntrials", 1 if Ntrials is None else Ntrials, n)
        m = _drop(_cbind(ind, nt, y), 2)
        return _refuse_nan(m, "NA's in argument 'Ntrials' are not allowed")
    if f == "betabinomialna":
        nt = _vec("Ntrials", 1 if Ntrials is None else Ntrials, n)
        s = _vec("scale", 1.0 if scale is None else scale, n)
        m = _drop(_cbind(ind, nt, s, y), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'Ntrials' or 'scale' are not allowed")
    if f == "cbinomial":
        nt = np.asarray(Ntrials)
        if nt.ndim != 2 or nt.shape != (n, 2):
            raise Stop(f"Argument 'Ntrials' for family='cbinomial' must be an {n}x2 matrix.")
        m = _drop(_cbind(ind, nt, y), 3)
        return _refuse_nan(m, f"family:{f}. NA's in argument 'Ntrials' are not allowed")
    if f in ("weibull", "gompertz", "stochvol", "logperiodogram"):
        return _drop(_cbind(ind, y), 1)
    if f in ("weibullsurv", "dgompertzsurv"):
        cols = set(y_df.columns)
        if "time" not in cols or not ({"event", "lower", "upper", "truncation"} & cols):
            raise Stop("Response must contain columns: time (and event/lower/upper/truncation "
                       "as applicable).")
        df = y_df.copy()
        for name, val in (("truncation", 0.0), ("lower", 0.0), ("upper", np.inf), ("event", 1.0)):
            if name not in df.columns:
                df[name] = val
        cure = [c for c in df.columns if re.match(r"^cure\.?[0-9]*$", c)]
        for c in cure:
            df[c] = df[c].fillna(0)
        keep = df["time"].notna()
        pieces = [ind[keep.to_numpy()]]
        pieces += [np.asarray(df[c][keep]) for c in ("event", "truncation", "lower", "upper")]
        pieces += [np.asarray(df[c][keep]) for c in cure]
        pieces.append(np.asarray(df["time"][keep]))
        return _refuse_nan(_cbind(*pieces),
                           f"family:{f}. NA's in truncation/event/lower/upper/time are not allowed")
    if f in ("rcpoisson", "tpoisson"):
        df = y_df.copy()
        df.insert(0, "IDX", ind)
        df = df[~df.iloc[:, 1].isna()].copy()
        if df.shape[1] < 6:
            raise Stop(f"For family='{f}', expected at least 5 columns after IDX (Y, E, event, offset, ...).")
        blk = [df.iloc[:, [j]].to_numpy() for j in (0, 2, 3, 4)]
        return np.hstack(blk + [df.iloc[:, 5:].to_numpy(), df.iloc[:, [1]].to_numpy()])
    if f in ("cenpoisson2", "cennbinomial2"):
        nb2 = f == "cennbinomial2"
        s = _vec("scale", 1.0 if scale is None else scale, n) if nb2 else None
        e = _vec("E", 1.0 if E is None else E, n)
        m = _cbind(ind, e, s, y) if nb2 else _cbind(ind, e, y)
        c = 3 if nb2 else 2
        if m.shape[1] != c + 3:
            raise Stop(f"For family='{f}', y_orig must have 3 columns (Y1,Y2,Y3).")
        m = _drop(m, c)
        hi = m[:, c + 2].copy()
        hi[np.isinf(hi) | (hi < 0)] = -1
        lo = m[:, c + 1].copy()
        lo[np.isinf(lo) | (lo < 0)] = -1
        m = np.column_stack([m[:, j] for j in range(c)] + [lo, hi, m[:, c]])
        tail = ". NA's in E/S/LOW/HIGH not allowed" if nb2 else ". NA's in E/LOW/HIGH not allowed"
        return _refuse_nan(m, f"family:{f}{tail}")
    if f == "gaussianjw":
        m = _cbind(ind, y)
        if m.shape[1] != 5:
            raise Stop("For family='gaussianjw', y_orig must have exactly 4 columns (Y1..Y4).")
        m = _drop(_drop(m, 1), 2)[:, [0, 3, 4, 2, 1]]
        return _refuse_nan(m, f"family:{f}. NA's in N/DF/VAR not allowed")
    raise AssertionError(f)


def written_matrix(y, family, **kw):
    """Run velmora and return the data matrix handed to the writer."""
    seen = []
    real = vm.mirl_write_trelvan_file

    def spy(arr, path, debug=False):
        if not seen:
            seen.append(np.array(arr, copy=True))
        return real(arr, path, debug=debug)

    vm.mirl_write_trelvan_file = spy
    try:
        with tempfile.TemporaryDirectory() as d:
            vm.velmora(y, family=family, data_dir=d, **kw)
    finally:
        vm.mirl_write_trelvan_file = real
    return seen[0]


def assert_same(y_df, family, **kw):
    """velmora gives the transcription's matrix, or fails exactly as the transcription does."""
    try:
        want = reference(family, y_df, **kw)
    except Exception as e:  # noqa: BLE001 - the exception itself is what is compared
        kind = ValueError if isinstance(e, Stop) else type(e)
        with pytest.raises(kind) as got:
            written_matrix(y_df, family, **kw)
        assert str(got.value) == str(e)
        return None
    if want.dtype.kind not in "iuf" or want.dtype.itemsize > 8:
        # the file writer cannot write an object or long-double matrix; the call says so
        with pytest.raises(ValueError, match="^Failed to write files: "):
            written_matrix(y_df, family, **kw)
        return want
    got = written_matrix(y_df, family, **kw)
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    return got


# ---- random inputs --------------------------------------------------------------------------

DTYPES = ["float64", "float32", "int64", "int32", "int8", "uint8", "uint32", "uint64", "bool"]
# bool columns next to numbers make pandas' common type object; keep them rarer
WEIGHTS = np.array([4, 2, 2, 1, 1, 1, 1, 1, 0.5]) / 13.5


def dtypes_for(rng, k):
    return [str(t) for t in rng.choice(DTYPES, size=k, p=WEIGHTS)]


def column(rng, dtype, n, nan_rate):
    if dtype == "bool":
        return rng.random(n) < 0.5
    if dtype.startswith(("int", "uint")):
        lo = 0 if dtype.startswith("u") else -3
        return rng.integers(lo, 9, n).astype(dtype)
    v = rng.normal(size=n).astype(dtype) * 4
    v[rng.random(n) < nan_rate] = np.nan
    v[rng.random(n) < 0.02] = np.inf
    return v


def table(rng, n, dtypes, nan_rate=0.2, names=None):
    names = names or [f"c{j}" for j in range(len(dtypes))]
    return pd.DataFrame({nm: column(rng, dt, n, nan_rate) for nm, dt in zip(names, dtypes)})


def per_obs(rng, n, kind):
    """A per-observation argument: absent, a single value, a vector, a vector with NaN."""
    if kind == "none":
        return None
    if kind == "scalar":
        return 2.5
    v = rng.uniform(0.5, 2.0, n)
    if kind == "nan":
        v[rng.random(n) < 0.3] = np.nan
    if kind == "column":
        v = v.reshape(-1, 1)
    return v


SIMPLE = ["poisson", "xpoisson", "bell", "nbinomial", "tstrata", "zeroinflatednbinomial1strata2",
          "xbinomial", "binomial", "nbinomial2", "betabinomialna", "weibull", "stochvol",
          "bcgaussian", "cenpoisson2", "cennbinomial2", "gaussianjw"]
WIDTH = {"bcgaussian": 3, "cenpoisson2": 3, "cennbinomial2": 3, "gaussianjw": 4}


@pytest.mark.parametrize("family", SIMPLE)
@pytest.mark.parametrize("seed", range(10))
def test_matrix_response_families_match_numpy(family, seed):
    rng = np.random.default_rng(seed)
    n = [0, 1, 7, 5000][seed % 4]
    k = WIDTH.get(family, 1 + seed % 3)
    dtypes = dtypes_for(rng, k)
    if seed % 3 == 0:
        dtypes = ["float64"] * k  # a single block: to_numpy() is a strided view
    y = table(rng, n, dtypes, nan_rate=[0.0, 0.2, 0.5][seed % 3])
    kinds = ["none", "scalar", "vector", "nan", "column"]
    kw = {}
    if family in ("tstrata", "nbinomial", "xbinomial", "betabinomialna", "cennbinomial2"):
        kw["scale"] = per_obs(rng, n, kinds[seed % 5])
    if family in ("poisson", "xpoisson", "bell", "nbinomial", "zeroinflatednbinomial1strata2",
                  "cenpoisson2", "cennbinomial2"):
        kw["E"] = per_obs(rng, n, kinds[(seed + 1) % 5])
    if family in ("xbinomial", "binomial", "nbinomial2", "betabinomialna"):
        kw["Ntrials"] = per_obs(rng, n, kinds[(seed + 2) % 5])
    if family in ("tstrata", "zeroinflatednbinomial1strata2") and seed % 2:
        kw["strata"] = rng.integers(1, 11, n)
    if family in ("cenpoisson2", "cennbinomial2") and n:
        lower = y.columns[1]
        y[lower] = np.where(rng.random(n) < 0.3, -0.5, y[lower].astype(float))
    assert_same(y, family, **kw)


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("family", ["weibullsurv", "dgompertzsurv"])
def test_survival_tables_match_pandas(family, seed):
    rng = np.random.default_rng(100 + seed)
    n = [0, 3, 4100, 9][seed % 4]
    names = ["time", "event", "upper", "lower", "truncation", "cure", "cure.2", "cure3", "subject"]
    present = [nm for nm in names if nm == "time" or rng.random() < 0.6]
    if not set(present) & {"event", "upper", "lower", "truncation"}:
        present.append("event")
    rng.shuffle(present)
    dtypes = dtypes_for(rng, len(present))
    nan_rate = 0.0 if seed % 2 else 0.15
    y = table(rng, n, dtypes, nan_rate=nan_rate, names=present)
    if seed % 2:
        # missing values only where the time is missing, or in cure columns
        t = y["time"].astype(float).to_numpy().copy()
        t[rng.random(n) < 0.3] = np.nan
        y["time"] = t
        for c in y.columns:
            if c not in ("time", "subject") and not c.startswith("cure") and y[c].dtype.kind == "f":
                y.loc[np.isnan(t), c] = np.nan
    if seed % 4 == 2:
        y["event"] = column(rng, "float64", n, 0.0)
        y.loc[n // 2, "event"] = np.nan  # in a kept row unless that time is missing
    assert_same(y, family)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("family", ["rcpoisson", "tpoisson"])
def test_rcpoisson_tables_match_pandas(family, seed):
    rng = np.random.default_rng(200 + seed)
    n = [0, 5, 3000][seed % 3]
    k = 3 + seed  # 3 to 8 columns: too few, then one or more covariates
    dtypes = dtypes_for(rng, k)
    if seed == 5:
        dtypes[5:] = ["int16", "float32", "int16"]  # covariate block of its own common type
    y = table(rng, n, dtypes, nan_rate=0.3)
    assert_same(y, family)


@pytest.mark.parametrize("family", ["poisson", "binomial", "weibull", "weibullsurv", "rcpoisson",
                                    "gaussianjw", "cenpoisson2", "tstrata"])
def test_tables_numpy_cannot_test_go_numpys_way(family):
    """Text and nullable-integer columns are not packed natively: numpy's and pandas' own
    route runs, with their errors or results."""
    y = pd.DataFrame({"time": [1.0, 2.0, np.nan, 4.0], "event": ["a", "b", "c", "d"],
                      "c2": pd.array([1, None, 3, 4], dtype="Int64"), "c3": [1.0, 2.0, 3.0, 4.0],
                      "c4": [0, 1, 0, 1]})
    if family == "gaussianjw":
        y = y.iloc[:, :4]
    if family == "cenpoisson2":
        y = y.iloc[:, 1:4]
    assert_same(y, family)


@pytest.mark.parametrize("dtype", [">f8", "float16", ">i4", "longdouble"])
@pytest.mark.parametrize("family", ["poisson", "gaussianjw", "cennbinomial2", "weibullsurv", "tpoisson"])
def test_element_types_read_through_numpy(family, dtype):
    """Byte orders and float widths the packer does not read natively give numpy's result."""
    rng = np.random.default_rng(7)
    width = {"gaussianjw": 4, "cennbinomial2": 3, "weibullsurv": 2, "tpoisson": 5}.get(family, 2)
    vals = rng.integers(0, 5, (50, width)).astype(float)
    vals[rng.random((50, width)) < 0.1] = np.nan
    if dtype.endswith("i4"):
        vals = np.nan_to_num(vals)
    names = ["time", "event"] if family == "weibullsurv" else [f"c{j}" for j in range(width)]
    y = pd.DataFrame({nm: vals[:, j].astype(dtype) for j, nm in enumerate(names)})
    got = assert_same(y, family, **({"E": np.full(50, 2.0, dtype=">f8")} if family == "poisson" else {}))
    if got is not None and dtype != "longdouble":
        assert got.dtype.isnative


@pytest.mark.parametrize("dtype", [">f8", "float16", "float64"])
@pytest.mark.parametrize("width", [1, 4])
def test_rcpoisson_row_filter_comes_before_the_column_count(dtype, width):
    """A table with too few columns is filtered first: what the row filter refuses (pandas'
    filter of a big-endian column) is reported before the column-count message."""
    y = pd.DataFrame({f"c{j}": np.array([1.0, np.nan, 3.0], dtype=dtype) for j in range(width)})
    assert_same(y, "rcpoisson")
