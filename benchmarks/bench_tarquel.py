"""Dense BYM kernels against plain numpy transcriptions of the same algorithms.

On the Laplacians of 30x30 and 40x40 grid graphs (n = 900 and 1600):

- ``tarquel.sparse_det_bym`` with the graph's sum-to-zero constraint,
- ``zorvat.zorvat`` with one sum-to-zero constraint,
- ``trimvel.trimvel_internal`` with one sum-to-zero constraint,

each against the way a numpy user would write it: the null-space basis from numpy's full SVD,
the projection U^T (Q + ridge I) U by matrix products, then the factorisation or inverse. Times
are the best of several alternating runs; the ratio is numpy time / tovrak time (target: at least 1.5).
"""

import os
import subprocess
import sys
import time

import numpy as np
import scipy.linalg as sla

import tovrak.tarquel as tarquel
import tovrak.zorvat as zorvat
from tovrak.trimvel import trimvel_internal

TARGET = 1.5
SQRT_EPS = float(np.sqrt(np.finfo(float).eps))
# numpy and scipy may each bring their own copy of the BLAS library, and a copy that has just
# worked keeps its threads spinning for a while, slowing whatever runs next in the other copy.
# Each timed call starts after a pause long enough for those threads to go idle, so that the
# figures compare the two computations rather than which library ran last.
PAUSE = 0.25


def grid_laplacian(k):
    """Laplacian of the k x k grid graph (4-neighbour)."""
    n = k * k
    adj = np.zeros((n, n))
    idx = np.arange(n).reshape(k, k)
    right = (idx[:, :-1].ravel(), idx[:, 1:].ravel())
    down = (idx[:-1, :].ravel(), idx[1:, :].ravel())
    for a, b in (right, down):
        adj[a, b] = adj[b, a] = 1.0
    return np.diag(adj.sum(axis=1)) - adj


def np_nullspace(A, rtol=1e-12):
    _, s, vh = np.linalg.svd(A, full_matrices=True)
    r = int((s > rtol * s.max()).sum())
    return vh[r:].T


def np_sparse_det_bym(Q, A, eps=0.01 * SQRT_EPS):
    n = Q.shape[0]
    U = np_nullspace(A)
    R = U.T @ (Q + eps * float(np.mean(np.diag(Q))) * np.eye(n)) @ U
    c, _ = sla.cho_factor(R, lower=True)
    return 2.0 * np.sum(np.log(np.diag(c)))


def np_zorvat(Q, A):
    n = Q.shape[0]
    U = np_nullspace(A)
    jitter = 1e-12 * float(np.trace(Q)) / n
    S = U.T @ (Q + jitter * np.eye(n)) @ U
    return (U @ np.linalg.inv(S)) @ U.T


def np_trimvel(Q, A, eps=SQRT_EPS):
    n = Q.shape[0]
    U = np_nullspace(A)
    S = U.T @ (Q + eps * float(np.mean(np.diag(Q))) * np.eye(n)) @ U
    v = ((U @ np.linalg.inv(S)) * U).sum(axis=1)
    g = float(np.exp(np.mean(np.log(v))))
    return {"Q": g * Q, "var": v / g}


def best_times(ref, ours, budget=4.0):
    """Best time of each, the two run alternately so that both see the same machine load.

    Short cases are repeated more often (7 to 30 rounds, within about `budget` seconds), so
    that a passing burst of load on a shared machine does not decide the figure.
    """
    t0 = time.perf_counter()
    ref()
    ours()
    first = time.perf_counter() - t0
    repeat = int(min(30, max(7, budget / max(first, 1e-3))))
    t_ref, t_ours = [], []
    for _ in range(repeat):
        for fn, times in ((ref, t_ref), (ours, t_ours)):
            time.sleep(PAUSE)
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return min(t_ref), min(t_ours)


def blas_note():
    try:
        cfg = np.__config__.CONFIG["Build Dependencies"]["blas"]
        name = cfg.get("name", "?")
        conf = cfg.get("openblas configuration", "")
    except Exception:
        name, conf = "?", ""
    core = os.environ.get("OPENBLAS_CORETYPE")
    note = f"numpy BLAS: {name} {conf}".strip()
    if core:
        note += f" (OPENBLAS_CORETYPE={core})"
    return note


def main():
    print(blas_note())
    threads = os.environ.get("OPENBLAS_NUM_THREADS", "default")
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg()) if hasattr(os, "getloadavg") else "?"
    print(f"BLAS threads: {threads}; load average: {load} on {os.cpu_count()} processors")
    print(f"{'case':<34}{'n':>6}{'numpy s':>11}{'tovrak s':>11}{'ratio':>8}")
    worst = None
    for k in (30, 40):
        Q = grid_laplacian(k)
        n = Q.shape[0]
        A = np.ones((1, n))
        constr = {"A": A, "e": np.zeros(1)}
        cases = [
            (
                "sparse_det_bym",
                lambda: np_sparse_det_bym(Q, A),
                lambda: tarquel.sparse_det_bym(Q, constr=constr),
            ),
            (
                "zorvat (sum-to-zero)",
                lambda: np_zorvat(Q, A),
                lambda: zorvat.zorvat(Q, constr=constr),
            ),
            (
                "trimvel_internal (sum-to-zero)",
                lambda: np_trimvel(Q, A),
                lambda: trimvel_internal(Q, constr=constr, eps=SQRT_EPS),
            ),
        ]
        for name, ref, ours in cases:
            a, b = ref(), ours()
            if isinstance(a, dict):
                ok = np.allclose(a["var"], b["var"], rtol=1e-8, atol=0) and np.allclose(
                    a["Q"], b["Q"], rtol=1e-8, atol=0
                )
            else:
                ok = np.allclose(a, b, rtol=1e-8, atol=1e-10)
            if not ok:
                raise SystemExit(f"{name}: results differ from the numpy transcription")
            t_ref, t_ours = best_times(ref, ours)
            ratio = t_ref / t_ours
            worst = ratio if worst is None else min(worst, ratio)
            print(f"{name:<34}{n:>6}{t_ref:>11.4f}{t_ours:>11.4f}{ratio:>7.1f}x")
    status = "met" if worst >= TARGET else "NOT met"
    print(f"smallest ratio {worst:.1f}x (target {TARGET}x: {status})")


if __name__ == "__main__":
    main()
    if "OPENBLAS_NUM_THREADS" not in os.environ:
        # Multithreaded BLAS timings swing widely on a busy machine; the same comparison with
        # one BLAS thread on both sides is steadier.
        print("\n-- the same with single-threaded BLAS on both sides --", flush=True)
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, check=True)
