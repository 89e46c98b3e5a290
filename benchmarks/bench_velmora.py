"""Response writer, end to end: velmora against a plain numpy/pandas transcription.

Responses of 10^6 rows, each written into a data directory through the same host file writer:
a two-column data frame under the gaussian family with weights and a linear-predictor scale,
the same frame under the sem family, a Poisson response with an exposure and weights, and a
survival response table with two cure covariates. The transcription performs the writer's
steps the way a user of numpy and pandas would write them (response table, row numbers,
per-observation vectors, column binding, row filter, NaN check, four files). Prints the best
time of several runs, the ratio and the peak traced memory of one run of each.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np
import pandas as pd

from tovrak import velmora as vm
from tovrak.quillon import mirl_write_trelvan_file

N = 10**6
REPEATS = 11


# ---- the transcription --------------------------------------------------------------------

def _ensure_len(name, val, n):
    if val is None or callable(val):
        return None
    arr = np.asarray(val).astype(float)
    if arr.size == 1:
        return np.full(n, arr.reshape(-1)[0])
    if arr.size != n:
        raise ValueError(f"Length of `{name}` must equal number of observations: {arr.size} != {n}")
    return arr


def _cbind(*cols):
    return np.hstack([c.reshape(-1, 1) if c.ndim == 1 else np.asarray(c) for c in cols])


def _write(response, weights_vec, lp_vec, y_attr_vec, data_dir):
    created = []

    def temp():
        os.makedirs(data_dir, exist_ok=True)
        fd, path = tempfile.mkstemp(suffix=".dat", dir=data_dir)
        os.close(fd)
        return path

    try:
        paths = {}
        for key, arr in (("file.data", response), ("file.weights", weights_vec),
                         ("file.lp.scale", lp_vec),
                         ("file.attr", np.asarray(y_attr_vec, dtype=float).reshape(-1, 1))):
            path = temp()
            if arr is None:
                open(path, "wb").close()
            else:
                mirl_write_trelvan_file(arr, path, debug=False)
            created.append(path)
            paths[key] = path
    except Exception as e:
        for p in created:
            os.remove(p)
        raise ValueError(f"Failed to write files: {e}") from e
    d = os.path.abspath(data_dir)
    return {k: "$mirldatadir" + p[len(d):] for k, p in paths.items()}


def _prelude(y_orig, weights, lp_scale):
    y_df = pd.DataFrame({"Y": y_orig}) if isinstance(y_orig, np.ndarray) else y_orig.copy()
    if "cure" in y_df.columns and y_df["cure"].isna().all():
        y_df = y_df.drop(columns="cure")
    n = len(y_df)
    ind = np.arange(n)
    weights_vec = _ensure_len("weights", weights, n)
    lp_vec = _ensure_len("lp.scale", lp_scale, n)
    if lp_vec is not None:
        lp_vec = np.maximum(np.nan_to_num(lp_vec, nan=0.0), 0.0)
    return y_df, n, ind, weights_vec, lp_vec


def _stack_with_extra(ind, extra, y_df, message):
    """IDX, one per-observation column, the response columns; rows with a missing first
    response dropped; no NaN may remain."""
    response = _cbind(ind, extra, y_df.to_numpy())
    response = response[~np.isnan(response[:, 2])]
    if np.isnan(response).any():
        raise ValueError(message)
    return response


def numpy_gaussian(y_orig, weights, lp_scale, family, data_dir):
    y_df, n, ind, weights_vec, lp_vec = _prelude(y_orig, weights, lp_scale)
    response = _stack_with_extra(ind, np.ones(n), y_df,
                                 f"family:{family}. NA's in argument 'scale' are not allowed")
    return _write(response, weights_vec, lp_vec, np.array([0.0]), data_dir)


def numpy_sem(y_orig, family, data_dir):
    y_df, n, ind, weights_vec, lp_vec = _prelude(y_orig, None, None)
    response = _cbind(ind, y_df.to_numpy())
    response = response[~np.isnan(response[:, 1])]
    return _write(response, weights_vec, lp_vec, np.array([0.0]), data_dir)


def numpy_poisson(y_orig, E, weights, family, data_dir):
    y_df, n, ind, weights_vec, lp_vec = _prelude(y_orig, weights, None)
    e = _ensure_len("E", E, n)
    if e is None:
        e = np.ones(n)
    response = _stack_with_extra(ind, e, y_df,
                                 f"family:{family}. NA's in argument 'E' are not allowed")
    return _write(response, weights_vec, lp_vec, np.array([0.0]), data_dir)


def numpy_survival(y_orig, family, data_dir):
    y_df, n, ind, weights_vec, lp_vec = _prelude(y_orig, None, None)
    df = y_df.copy()
    for name, val in (("truncation", 0.0), ("lower", 0.0), ("upper", np.inf), ("event", 1.0)):
        if name not in df.columns:
            df[name] = val
    cure = [c for c in df.columns if re.match(r"^cure\.?[0-9]*$", c)]
    for c in cure:
        df[c] = df[c].fillna(0)
    keep = df["time"].notna().to_numpy()
    pieces = [ind[keep]] + [df[c].to_numpy()[keep] for c in ("event", "truncation", "lower", "upper")]
    pieces += [df[c].to_numpy()[keep] for c in cure] + [df["time"].to_numpy()[keep]]
    response = _cbind(*pieces)
    if np.isnan(response).any():
        raise ValueError(f"family:{family}. NA's in truncation/event/lower/upper/time are not allowed")
    return _write(response, weights_vec, lp_vec, np.array([0.0]), data_dir)


# ---- inputs -------------------------------------------------------------------------------

def two_column_frame(rng):
    y = rng.normal(size=(N, 2))
    y[rng.random(N) < 0.01, 0] = np.nan
    return pd.DataFrame(y, columns=["y", "x"])


def gaussian_inputs(rng):
    lp = rng.normal(1.0, 1.0, N)
    lp[rng.random(N) < 0.01] = np.nan
    return dict(y_orig=two_column_frame(rng), weights=rng.uniform(0.5, 1.5, N), lp_scale=lp,
                family="gaussian")


def sem_inputs(rng):
    return dict(y_orig=two_column_frame(rng), family="sem")


def poisson_inputs(rng):
    y = rng.poisson(3.0, N).astype(float)
    y[rng.random(N) < 0.01] = np.nan
    return dict(y_orig=y, E=rng.uniform(0.5, 2.0, N), weights=rng.uniform(0.5, 1.5, N),
                family="poisson")


def survival_inputs(rng):
    time_ = rng.exponential(2.0, N)
    time_[rng.random(N) < 0.01] = np.nan
    cure1 = rng.normal(size=N)
    cure1[rng.random(N) < 0.05] = np.nan
    table = pd.DataFrame({"time": time_, "event": rng.integers(0, 2, N).astype(float),
                          "upper": np.full(N, np.inf), "cure1": cure1, "cure2": rng.normal(size=N)})
    return dict(y_orig=table, family="weibullsurv")


# ---- measuring ----------------------------------------------------------------------------
#
# The writer runs once per model, so each measurement is one call in a fresh interpreter (after
# the imports, the inputs and a small warm-up call of the same function), the two sides taking
# turns; the best of several such processes is reported. A second line gives the best of
# repeated calls inside one process, where each call can reuse memory freed by the previous one.

CASES = {
    "gaussian": ("gaussian, 10^6 rows, 2-column frame, weights and lp_scale", gaussian_inputs,
                 numpy_gaussian),
    "sem": ("sem, 10^6 rows, 2-column frame", sem_inputs, numpy_sem),
    "poisson": ("poisson, 10^6 rows, E and weights", poisson_inputs, numpy_poisson),
    "survival": ("survival table, 10^6 rows, 2 cure columns", survival_inputs, numpy_survival),
}
PROCESSES = 5


def run_native(data_dir, y_orig, family, **kw):
    return vm.velmora(y_orig, family=family, data_dir=data_dir, **kw)


def _inputs(case, n):
    global N
    N, saved = n, N
    try:
        return CASES[case][1](np.random.default_rng(20261216))
    finally:
        N = saved


def one_call(case, side, measure):
    """Run in a child process: one timed (or traced) call; prints the figure."""
    fn = run_native if side == "velmora" else CASES[case][2]
    root = tempfile.mkdtemp(prefix="bench_velmora_")
    try:
        fn(data_dir=os.path.join(root, "warm"), **_inputs(case, 1000))
        kw = _inputs(case, N)
        d = os.path.join(root, "data")
        if measure == "time":
            t0 = time.perf_counter()
            fn(data_dir=d, **kw)
            print(time.perf_counter() - t0)
        else:
            tracemalloc.start()
            tracemalloc.reset_peak()
            fn(data_dir=d, **kw)
            print(tracemalloc.get_traced_memory()[1])
            tracemalloc.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def in_child(case, side, measure):
    out = subprocess.run([sys.executable, __file__, case, side, measure], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


def repeated_calls(case):
    """Best of REPEATS calls in this process, the two sides taking turns."""
    kw = _inputs(case, N)
    root = tempfile.mkdtemp(prefix="bench_velmora_")
    fns = [run_native, CASES[case][2]]
    best = [float("inf")] * 2
    try:
        for _ in range(REPEATS):
            for i, fn in enumerate(fns):
                d = os.path.join(root, str(i))
                shutil.rmtree(d, ignore_errors=True)
                t0 = time.perf_counter()
                fn(data_dir=d, **kw)
                best[i] = min(best[i], time.perf_counter() - t0)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return best


def same_files(case):
    from tovrak.quillon import mirl_read_trelvan_file as read
    kw = _inputs(case, 10**5)
    root = tempfile.mkdtemp(prefix="bench_velmora_")
    try:
        da, db = os.path.join(root, "a"), os.path.join(root, "b")
        a, b = run_native(da, **kw), CASES[case][2](data_dir=db, **kw)
        for key in ("file.data", "file.weights", "file.attr", "file.lp.scale"):
            pa, pb = a[key].replace("$mirldatadir", da), b[key].replace("$mirldatadir", db)
            if os.path.getsize(pa) == 0 or os.path.getsize(pb) == 0:
                assert os.path.getsize(pa) == os.path.getsize(pb) == 0, key
                continue
            np.testing.assert_array_equal(read(pa), read(pb), err_msg=key)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def compare(case):
    title = CASES[case][0]
    same_files(case)
    t = {"velmora": float("inf"), "numpy": float("inf")}
    m = {}
    for _ in range(PROCESSES):
        for side in t:
            t[side] = min(t[side], in_child(case, side, "time"))
    for side in t:
        m[side] = in_child(case, side, "memory")
    r_nat, r_np = repeated_calls(case)
    pad = " " * len(title)
    print(f"{title}: one call per process: velmora {t['velmora'] * 1e3:7.1f} ms   "
          f"numpy/pandas {t['numpy'] * 1e3:7.1f} ms   ratio {t['numpy'] / t['velmora']:5.2f}x")
    print(f"{pad}  repeated calls:       velmora {r_nat * 1e3:7.1f} ms   "
          f"numpy/pandas {r_np * 1e3:7.1f} ms   ratio {r_np / r_nat:5.2f}x")
    print(f"{pad}  peak traced memory:   velmora {m['velmora'] / 2**20:7.1f} MiB  "
          f"numpy/pandas {m['numpy'] / 2**20:7.1f} MiB  ratio {m['numpy'] / m['velmora']:5.2f}x")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        one_call(*sys.argv[1:])
    else:
        for case in CASES:
            compare(case)
