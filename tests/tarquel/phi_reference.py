"""Plain numpy transcription of the steps the mixing-parameter priors share with the BYM algebra.

Written step by step, as a user of numpy and scipy would: the graph Laplacian, the sum-to-zero
constraints of its connected components, the null-space basis, the constrained log-determinant
with its retry, and the distances of the eigenvalue mode. The tests check the priors against
it, and the benchmark times the native priors against it.
"""

import math

import numpy as np
import scipy.linalg

EPS = math.sqrt(np.finfo(float).eps)


def ref_laplacian(graph):
    A = np.array(graph, dtype=float)
    np.fill_diagonal(A, 0.0)
    return np.diag(A.sum(axis=1)) - A


def ref_constr(Q):
    n = Q.shape[0]
    B = (np.abs(Q) > 0).astype(np.int8)
    np.fill_diagonal(B, 0)
    seen = np.zeros(n, bool)
    comps = []
    for s in range(n):
        if seen[s]:
            continue
        seen[s] = True
        stack, nodes = [s], [s]
        while stack:
            u = stack.pop()
            for v in np.nonzero(B[u])[0]:
                if not seen[v]:
                    seen[v] = True
                    stack.append(v)
                    nodes.append(v)
        comps.append(sorted(nodes))
    big = [c for c in comps if len(c) > 1]
    A = np.zeros((len(big), n))
    for i, c in enumerate(big):
        A[i, c] = 1.0
    return {"rankdef": len(big), "constr": {"A": A, "e": np.zeros(len(big))}}


def ref_nullspace(A, rtol=1e-12):
    if A.size == 0 or A.shape[0] == 0:
        return np.eye(A.shape[1])
    _, s, vh = np.linalg.svd(A, full_matrices=True)
    r = int((s > (rtol * s.max() if s.size else 0.0)).sum())
    return vh[r:].T


def ref_logdet(Q, constr, eps=0.01 * EPS):
    n = Q.shape[0]
    U = ref_nullspace(np.asarray(constr["A"], dtype=float))
    dmean = float(np.mean(np.diag(Q)))
    R = U.T @ (Q + eps * dmean * np.eye(n)) @ U
    try:
        c, _ = scipy.linalg.cho_factor(R, lower=True)
        return 2.0 * np.sum(np.log(np.diag(c)))
    except scipy.linalg.LinAlgError:
        L = np.linalg.cholesky(R + 1e-12 * np.eye(R.shape[0]))
        return 2.0 * np.sum(np.log(np.diag(L)))


def ref_logit(p):
    return np.log(p) - np.log1p(-p)


def ref_eigen_distances(eigenvalues, marginal_variances, rankdef):
    ev = np.asarray(eigenvalues, dtype=float).ravel()
    n = ev.size
    ev = np.maximum(np.sort(ev)[::-1], 0.0)
    gamma = float(np.asarray(marginal_variances, dtype=float).mean()) - 1.0
    phi_s = np.concatenate([1.0 / ev[: n - rankdef], np.zeros(rankdef)]) - 1.0
    phi = 1.0 / (1.0 + np.exp(-np.linspace(-15, 12, 1000)))
    d = np.empty(phi.size)
    for j, p in enumerate(phi):
        aa = n * p * gamma
        bb = np.sum(np.log1p(p * phi_s))
        d[j] = np.sqrt(aa - bb) if aa >= bb else np.nan
    return phi, d
