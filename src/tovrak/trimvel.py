"""Generalized-variance scaling of intrinsic structure matrices.

``trimvel_internal`` scales a structure matrix Q so that the marginal variances of the model it
defines, under linear constraints A x = 0, have geometric mean 1.
"""

import math

import numpy as np

try:  # optional: triangular LAPACK routines
    import scipy.linalg as _sla
except Exception:  # pragma: no cover - exercised in a separate interpreter
    _sla = None

__all__ = ["trimvel_internal"]

_SQRT_EPS = math.sqrt(np.finfo(float).eps)


def _row_space(A, n, rtol=1e-12):
    """Orthonormal basis (n x r) of the row space of the k x n constraint matrix A."""
    if A is None:
        return np.zeros((n, 0))
    if A.ndim != 2 or A.shape[1] != n:
        raise ValueError(
            f"constraint matrix must have shape (k, {n}), got {A.shape}"
        )
    if A.shape[0] == 0:
        return np.zeros((n, 0))
    if not np.all(np.isfinite(A)):
        raise ValueError("constraint matrix must not contain infs or NaNs")
    _, s, vh = np.linalg.svd(A, full_matrices=False)
    thr = rtol * s.max() if s.size else 0.0
    r = int((s > thr).sum())
    return vh[:r].T


# The n x n products run in the same BLAS as the factorisation below when scipy is there: numpy
# and scipy may each bring their own copy of the library, and switching between two thread
# pools in one call leaves the idle one spinning while the other works.
def _matmul(X, V):
    """X @ V."""
    if _sla is not None:
        return _sla.blas.dgemm(1.0, X, V)
    return X @ V


def _add_product(X, B, W):
    """X += B @ W.T in place (X Fortran-ordered float64)."""
    if _sla is not None:
        out = _sla.blas.dgemm(1.0, B, W, beta=1.0, c=X, trans_b=True, overwrite_c=True)
        if out is not X:  # not updated in place after all
            X[...] = out
    else:
        X += B @ W.T


def trimvel_internal(Q, constr=None, eps=_SQRT_EPS):
    """Scale a structure matrix to marginal variances of geometric mean 1.

    With U an orthonormal basis of the null space of the constraints A x = 0, the constrained
    generalized inverse is Sigma = U (U^T (Q + eps * mean(diag Q) * I) U)^-1 U^T. Its diagonal v
    (the marginal variances) is found without forming Sigma: with V an orthonormal basis of the
    row space of A, P = I - V V^T and c > 0,

        (P X P + c V V^T)^-1 = Sigma + V V^T / c,

    so one Cholesky factorisation of that n x n matrix gives diag(Sigma).

    Parameters
    ----------
    Q : array_like
        n x n symmetric structure (precision) matrix.
    constr : dict, optional
        Constraint record; its "A" entry (k x n) gives the constraints. None, a record without
        "A" or an "A" of None means no constraint.
    eps : float
        Ridge factor, relative to the mean of the diagonal of Q.

    Returns
    -------
    dict
        {"Q": g * Q (a new float64 array), "var": v / g}, g the geometric mean of v.
    """
    Qd = np.asarray(Q, dtype=np.float64)
    if Qd.ndim != 2 or Qd.shape[0] != Qd.shape[1]:
        raise ValueError(f"Q must be a square matrix, got shape {Qd.shape}")
    n = Qd.shape[0]
    if n == 0:
        raise ValueError("Q must have at least one row")
    A = None
    if constr is not None:
        if not isinstance(constr, dict):
            raise TypeError(f"constr must be a dict or None, not {type(constr).__name__}")
        a = constr.get("A")
        if a is not None:
            A = np.asarray(a, dtype=np.float64)
            if A.ndim == 1 and A.size:
                A = A.reshape(1, -1)
    eps = float(eps)

    # X = Q + ridge I, in a copy of our own (it becomes M below), in the column order the
    # factorisation works in so that it can overwrite it
    X = np.array(Qd, dtype=np.float64, order="F", copy=True)
    diag = np.arange(n)
    X[diag, diag] += eps * float(np.mean(np.diag(Qd)))
    V = _row_space(A, n)
    r = V.shape[1]
    if r == n:
        raise ValueError("the constraints leave no free direction: nothing to scale")

    # M = P X P + c V V^T with P = I - V V^T, written as the rank-2r update
    # M = X + W K W^T, W = [V, X V], K = [[V^T X V + c I, -I], [-I, 0]].
    c = float(np.mean(np.diag(X)))
    if not (np.isfinite(c) and c > 0):
        c = 1.0
    if r:
        XV = _matmul(X, V)
        W = np.hstack([V, XV])
        K = np.zeros((2 * r, 2 * r))
        K[:r, :r] = V.T @ XV + c * np.eye(r)
        K[:r, r:] = K[r:, :r] = -np.eye(r)
        _add_product(X, W @ K, W)
    M = X

    if _sla is not None:
        if not np.all(np.isfinite(M)):
            raise ValueError("array must not contain infs or NaNs")
        L, info = _sla.lapack.dpotrf(M, lower=1, clean=1, overwrite_a=1)
        if info > 0:
            raise np.linalg.LinAlgError(
                f"{info}-th leading minor of the array is not positive definite"
            )
        Linv, info = _sla.lapack.dtrtri(L, lower=1, overwrite_c=1)
        if info != 0:
            raise np.linalg.LinAlgError("singular Cholesky factor")
    else:
        L = np.linalg.cholesky(M)
        Linv = np.linalg.inv(L)
    # diag(M^-1) = column sums of (L^-1)^2
    v = np.einsum("ij,ij->j", Linv, Linv)
    if r:
        v -= np.einsum("ij,ij->i", V, V) / c

    if not np.all(np.isfinite(v)) or np.any(v <= 0):
        raise ValueError(
            "the constrained model has a zero or non-finite marginal variance; cannot scale"
        )
    g = float(np.exp(np.mean(np.log(v))))
    return {"Q": g * Qd, "var": v / g}
