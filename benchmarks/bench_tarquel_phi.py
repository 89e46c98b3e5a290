"""tarquel_phi (graph mode) and pc_rw2diid_phi against a plain numpy transcription.

The transcription follows the same algorithm step by step, as a user of numpy and scipy would
write it: 53 constrained log-determinants (null-space basis, projection, Cholesky with its retry)
on a thread pool, the spline density stage, the FFT eigenvalues of the RW2 torus. Both sides call
the same host scaler, so the ratios measure the prior itself.

Run: python benchmarks/bench_tarquel_phi.py   (or benchmarks/run.py)
"""

import math
import os
import pathlib
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy.interpolate import UnivariateSpline

import tovrak.tarquel as tq
from tovrak.trimvel import trimvel_internal

# The shared steps (Laplacian, constraints, null space, constrained log-determinant) are the
# transcription the tests check the priors against.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "tarquel"))
from phi_reference import (
    EPS,
    ref_constr as np_constr,
    ref_eigen_distances,
    ref_laplacian as np_laplacian,
    ref_logdet as np_sparse_det_bym,
    ref_logit as np_logit,
)


# ------------------------------------------------------------------------------------------------
# numpy transcription


def np_num_threads():
    for var in ("TOVRAK_NUM_THREADS", "OMP_NUM_THREADS"):
        val = os.environ.get(var)
        if val:
            try:
                return max(int(val), 1)
            except ValueError:
                break
    return min(os.cpu_count() or 1, 8)


def np_density(phi, d, alpha, u, lambda_, return_as_table):
    keep = np.isfinite(d)
    phi, d = phi[keep], d[keep]
    if phi.size > 6:
        phi, d = phi[6:], d[6:]
    theta = np_logit(phi)
    spl = UnivariateSpline(theta, np.log(d), s=0)

    def ff_d(tt, deriv=0):
        v = np.exp(spl(tt))
        return v if deriv == 0 else v * spl.derivative(1)(tt)

    grid = np.linspace(theta.min(), theta.max(), 10000)
    d_grid = ff_d(grid)
    if lambda_ is None:
        du = float(ff_d(np_logit(np.array([u], dtype=float)))[0])
        lam = -math.log(1 - alpha) / du
    else:
        lam = lambda_
    lp = np.log(lam) - lam * d_grid + np.log(np.abs(ff_d(grid, 1)))
    dx = np.diff(grid)
    wt = 0.5 * (np.concatenate([[0.0], dx]) + np.concatenate([dx, [0.0]]))
    lp -= math.log(np.dot(np.exp(lp), wt))
    if return_as_table:
        return {"type": "table", "theta": grid, "logprior": lp}
    spl_lp = UnivariateSpline(grid, lp, s=0)

    def prior_phi(p):
        p = np.asarray(p, dtype=float)
        if np.any((p <= 0) | (p >= 1)):
            raise ValueError("phi must be in (0,1).")
        th = np_logit(p)
        return np.asarray(spl_lp(th)) + th + 2.0 * np.log1p(np.exp(-th))

    return prior_phi


def np_tarquel_phi(graph=None, eigenvalues=None, marginal_variances=None, rankdef=None, alpha=None,
                   u=0.5, lambda_=None, return_as_table=False, scaler=trimvel_internal):
    if eigenvalues is not None and marginal_variances is not None:
        phi, d = ref_eigen_distances(eigenvalues, marginal_variances, rankdef)
        return np_density(phi, d, alpha, u, lambda_, return_as_table)

    Q0 = np_laplacian(graph)
    bc = np_constr(Q0)
    if rankdef is None:
        rankdef = int(bc["rankdef"])
    n = Q0.shape[0]
    sm = scaler(Q0, constr={"A": np.ones((1, n)), "e": np.zeros(1)}, eps=EPS)
    Qs = sm["Q"]
    gamma = float(np.nanmean(sm["var"])) - 1.0
    x = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
    phi = 1.0 / (1.0 + np.exp(-x))
    log_q1_det = np_sparse_det_bym(Qs, bc["constr"])
    I = np.eye(n)

    def compute_d(p):
        aa = n * p * gamma
        c = p / (1.0 - p)
        log_det_qc = np_sparse_det_bym(Qs + c * I, bc["constr"])
        bb = n * math.log((1.0 - p) / p) + log_det_qc - (log_q1_det - n * math.log(p))
        return math.sqrt(aa - bb) if aa >= bb else float("nan")

    with ThreadPoolExecutor(max_workers=np_num_threads()) as ex:
        d = np.asarray(list(ex.map(compute_d, phi)), dtype=float)
    return np_density(phi, d, alpha, u, lambda_, return_as_table)


GOOD = sorted(2**a * 3**b * 5**c for a in range(13) for b in range(8) for c in range(6)
              if 8 <= 2**a * 3**b * 5**c <= 4096)


def np_pc_rw2diid_phi(size, alpha, u=0.5, lambda_=None, return_as_table=False):
    sides = np.asarray((int(size), int(size)) if np.isscalar(size) else size, dtype=int)
    sides = np.maximum(1, np.floor(1.55 * sides)).astype(int)
    good = np.asarray(GOOD, dtype=int)
    r = int(good[min(np.searchsorted(good, sides[0]), len(good) - 1)])
    c = int(good[min(np.searchsorted(good, sides[1]), len(good) - 1)])

    def DFT2(x):
        return np.fft.fft2(x) / np.sqrt(x.size)

    def IDFT2(x):
        return np.fft.ifft2(x) / np.sqrt(x.size)

    b = np.zeros((r, c))
    b[0, 0], b[0, 1], b[1, 0], b[r - 1, 0], b[0, c - 1] = 4.0, -1.0, -1.0, -1.0, -1.0
    B = np.real(IDFT2(DFT2(b) ** 2)) * np.sqrt(b.size)
    eig = np.real(DFT2(B))
    thr = np.sort(eig.ravel())[1]
    inv = np.zeros_like(eig)
    inv[eig >= thr] = 1.0 / eig[eig >= thr]
    B = B * np.real(np.fft.ifft2(inv)[0, 0])
    e_values = np.maximum(0.0, np.real(DFT2(B))).ravel()
    return np_tarquel_phi(eigenvalues=e_values, marginal_variances=1.0, rankdef=1, alpha=alpha,
                          u=u, lambda_=lambda_, return_as_table=return_as_table)


# ------------------------------------------------------------------------------------------------


def grid_graph(rows, cols):
    n = rows * cols
    A = np.zeros((n, n))
    idx = np.arange(n).reshape(rows, cols)
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        A[a.ravel(), b.ravel()] = A[b.ravel(), a.ravel()] = 1.0
    return A


def best_time(fn, repeats):
    best = math.inf
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    print(f"worker threads: {tq._get_num_threads()}")
    rows = []
    scaler_rows = []
    for side, np_repeats in ((20, 2), (30, 1), (40, 1)):
        g = grid_graph(side, side)
        t_nat, tab = best_time(lambda: tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True),
                               5)
        t_np, ref = best_time(lambda: np_tarquel_phi(graph=g, alpha=0.5, return_as_table=True),
                              np_repeats)
        err = np.max(np.abs(tab["logprior"] - ref["logprior"]))
        rows.append((f"tarquel_phi graph, n={side * side}", t_np, t_nat, err))
        # The host's scaler runs inside both; its share of the time, for reference.
        Q0 = np_laplacian(g)
        con = {"A": np.ones((1, Q0.shape[0])), "e": np.zeros(1)}
        t_sc, _ = best_time(lambda: trimvel_internal(Q0, constr=con, eps=EPS), 3)
        scaler_rows.append((side * side, t_sc))
    # The prior without the host's scaler (its result computed once, on both sides): the 53
    # constrained log-determinants and the density stage alone.
    g = grid_graph(40, 40)
    Q0 = np_laplacian(g)
    con = {"A": np.ones((1, Q0.shape[0])), "e": np.zeros(1)}
    sm = trimvel_internal(Q0, constr=con, eps=EPS)
    own_scaler = tq.trimvel_bym_internal
    tq.trimvel_bym_internal = lambda Q, eps, adjust_for_con_comp: sm
    try:
        t_nat, tab = best_time(lambda: tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True),
                               5)
    finally:
        tq.trimvel_bym_internal = own_scaler
    t_np, ref = best_time(lambda: np_tarquel_phi(graph=g, alpha=0.5, return_as_table=True,
                                                 scaler=lambda *a, **k: sm), 1)
    rows.append(("  same, scaler result given, n=1600", t_np, t_nat,
                 np.max(np.abs(tab["logprior"] - ref["logprior"]))))

    t_nat, f = best_time(lambda: tq.pc_rw2diid_phi(60, 0.5), 20)
    t_np, f_ref = best_time(lambda: np_pc_rw2diid_phi(60, 0.5), 10)
    p = np.linspace(0.01, 0.99, 99)
    rows.append(("pc_rw2diid_phi, size 60", t_np, t_nat, np.max(np.abs(f(p) - f_ref(p)))))
    t_nat, tab = best_time(lambda: tq.pc_rw2diid_phi(60, 0.5, return_as_table=True), 20)
    t_np, ref = best_time(lambda: np_pc_rw2diid_phi(60, 0.5, return_as_table=True), 10)
    rows.append(("pc_rw2diid_phi, size 60, table", t_np, t_nat,
                 np.max(np.abs(tab["logprior"] - ref["logprior"]))))

    print(f"{'case':40s} {'numpy [s]':>10s} {'tovrak [s]':>10s} {'ratio':>8s} {'max |diff|':>11s}")
    for name, t_np, t_nat, err in rows:
        print(f"{name:40s} {t_np:10.4f} {t_nat:10.4f} {t_np / t_nat:7.1f}x {err:11.2e}")
    for n, t_sc in scaler_rows:
        print(f"  of which the host scaler trimvel_internal, n={n}: {t_sc:.4f} s on both sides")


if __name__ == "__main__":
    main()
