"""velmora's main road (gaussian-like, sem) on 10^6 rows against a numpy/pandas transcription.

Both sides take the same data frame, weights and linear-predictor scale, build the same data
matrix and write the same four files through the host writer; the ratio is transcription time
over velmora time (above 1 means velmora is faster).
"""

import os
import tempfile
import time

import numpy as np
import pandas as pd

from tovrak import velmora as vm
from tovrak.quillon import mirl_write_trelvan_file

N = 10**6
REPEAT = 5


def transcription(y, weights, lp_scale, family, data_dir, names):
    y_df = y.copy()
    n = len(y_df)
    ind = np.arange(n)
    w = np.asarray(weights).astype(float)
    lp = np.asarray(lp_scale).astype(float)
    lp[np.isnan(lp)] = 0.0
    lp = np.maximum(lp, 0.0)
    values = y_df.to_numpy()
    if family == "gaussian":
        mat = np.hstack([ind.reshape(-1, 1), np.ones((n, 1)), values])
        mat = mat[~np.isnan(mat[:, 2])]
        if np.isnan(mat).any():
            raise ValueError("NA")
    else:
        mat = np.hstack([ind.reshape(-1, 1), values])
        mat = mat[~np.isnan(mat[:, 1])]
    out = {k: os.path.join(data_dir, v) for k, v in names.items()}
    mirl_write_trelvan_file(mat, out["file.data"])
    mirl_write_trelvan_file(w, out["file.weights"])
    mirl_write_trelvan_file(lp, out["file.lp.scale"])
    mirl_write_trelvan_file(np.zeros((1, 1)), out["file.attr"])
    return out


def best(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    rng = np.random.default_rng(7)
    y = rng.normal(size=(N, 2))
    y[rng.random(N) < 0.05, 0] = np.nan
    frame = pd.DataFrame(y, columns=["a", "b"])
    weights = rng.uniform(size=N)
    lp_scale = rng.normal(size=N)
    names = {"file.data": "d.dat", "file.weights": "w.dat", "file.lp.scale": "l.dat",
             "file.attr": "a.dat"}
    with tempfile.TemporaryDirectory() as d:
        for family in ("gaussian", "sem"):
            t_ref = best(lambda: transcription(frame, weights, lp_scale, family, d, names))
            t_vm = best(lambda: vm.velmora(frame, family=family, weights=weights,
                                           lp_scale=lp_scale, data_dir=d, reuse_names=names))
            print(f"velmora {family:<9} n={N}: {t_vm * 1e3:7.1f} ms, transcription "
                  f"{t_ref * 1e3:7.1f} ms, ratio {t_ref / t_vm:.2f}")


if __name__ == "__main__":
    main()
