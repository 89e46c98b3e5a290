"""Generalized-variance scaling of intrinsic structure matrices.

``trimvel_internal`` scales a structure matrix Q so that the marginal variances of the model it
defines, under linear constraints A x = 0, have geometric mean 1. A matrix whose graph falls
apart into several connected components (a map with islands) is scaled one component at a time.
"""

import math
import sys
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:  # optional: triangular LAPACK routines
    import scipy.linalg as _sla
except Exception:  # pragma: no cover - exercised in a separate interpreter
    _sla = None  # type: ignore[assignment, unused-ignore]

__all__ = ["trimvel_internal"]

_SQRT_EPS = math.sqrt(np.finfo(float).eps)

_Float64Array = NDArray[np.float64]


def _refuse_sparse(obj: object, what: str) -> None:
    """A scipy sparse matrix or array is refused with a ValueError naming the argument: numpy's
    own conversion of one fails with a message that does not say why. scipy need not be imported
    for this: a sparse object means it is."""
    sparse = sys.modules.get("scipy.sparse")
    if sparse is not None and sparse.issparse(obj):
        raise ValueError(
            f"{what} is a scipy sparse {type(obj).__name__}; trimvel_internal takes dense arrays "
            f"only: pass {what}.toarray()"
        )


def _row_space(A: Optional[_Float64Array], n: int, rtol: float = 1e-12) -> _Float64Array:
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
    out: _Float64Array = vh[:r].T
    return out


# The n x n products run in the same BLAS as the factorisation below when scipy is there: numpy
# and scipy may each bring their own copy of the library, and switching between two thread
# pools in one call leaves the idle one spinning while the other works.
def _matmul(X: _Float64Array, V: _Float64Array) -> _Float64Array:
    """X @ V."""
    if _sla is not None:
        out: _Float64Array = _sla.blas.dgemm(1.0, X, V)
        return out
    return X @ V


def _add_product(X: _Float64Array, B: _Float64Array, W: _Float64Array) -> None:
    """X += B @ W.T in place (X Fortran-ordered float64)."""
    if _sla is not None:
        out = _sla.blas.dgemm(1.0, B, W, beta=1.0, c=X, trans_b=True, overwrite_c=True)
        if out is not X:  # not updated in place after all
            X[...] = out
    else:
        X += B @ W.T


def _components(Qd: _Float64Array) -> List[NDArray[np.intp]]:
    """Connected components of the off-diagonal nonzero pattern of the square matrix Qd, taken
    as an undirected graph (an entry at [i, j] or at [j, i], NaN included, links i and j): one
    sorted index array per component, in the order of their smallest nodes."""
    n = Qd.shape[0]
    linked = Qd != 0.0
    np.fill_diagonal(linked, False)
    linked = linked | linked.T
    seen = np.zeros(n, dtype=bool)
    comps = []
    for s in range(n):
        if seen[s]:
            continue
        seen[s] = True
        frontier = np.array([s], dtype=np.intp)
        parts = [frontier]
        while frontier.size:
            reached = linked[frontier].any(axis=0)
            reached &= ~seen
            frontier = np.flatnonzero(reached)
            seen[frontier] = True
            parts.append(frontier)
        comps.append(np.sort(np.concatenate(parts)))
    return comps


def _scale(Qd: _Float64Array, V: _Float64Array, eps: float) -> Tuple[_Float64Array, float]:
    """Marginal variances v of the model of Qd (m x m) under the constraints whose row space has
    the orthonormal basis V (m x r, r < m), and their geometric mean g."""
    n = Qd.shape[0]
    # X = Q + ridge I, in a copy of our own (it becomes M below), in the column order the
    # factorisation works in so that it can overwrite it
    X = np.array(Qd, dtype=np.float64, order="F", copy=True)
    diag = np.arange(n)
    X[diag, diag] += eps * float(np.mean(np.diag(Qd)))
    r = V.shape[1]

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
    v: _Float64Array = np.einsum("ij,ij->j", Linv, Linv)
    if r:
        v -= np.einsum("ij,ij->i", V, V) / c

    if not np.all(np.isfinite(v)) or np.any(v <= 0):
        raise ValueError(
            "the constrained model has a zero or non-finite marginal variance; cannot scale"
        )
    g = float(np.exp(np.mean(np.log(v))))
    return v, g


def _scale_by_component(
    Qd: _Float64Array, A: Optional[_Float64Array], eps: float, comps: List[NDArray[np.intp]]
) -> Dict[str, _Float64Array]:
    """The scaled record of a matrix whose graph has the components comps (two or more)."""
    Qs = np.array(Qd, dtype=np.float64, copy=True)
    var = np.empty(Qd.shape[0])
    for comp in comps:
        m = comp.size
        if m == 1:
            i = int(comp[0])
            if Qd[i, i] < 0:
                raise np.linalg.LinAlgError(
                    f"node {i} has no neighbour and a negative diagonal entry: the matrix is "
                    "not positive semi-definite"
                )
            Qs[i, i] = 1.0
            var[i] = 1.0
            continue
        block = np.ix_(comp, comp)
        Qc = Qd[block]
        Ac = None
        if A is not None and A.shape[0]:
            Ac = A[:, comp]
            Ac = Ac[np.any(Ac != 0.0, axis=1)]
        V = _row_space(Ac, m)
        if V.shape[1] == m:
            raise ValueError(
                "the constrained model has a zero or non-finite marginal variance; cannot scale"
            )
        v, g = _scale(Qc, V, eps)
        Qs[block] = g * Qc
        var[comp] = v / g
    return {"Q": Qs, "var": var}


def trimvel_internal(
    Q: ArrayLike, constr: Optional[Dict[str, Any]] = None, eps: float = _SQRT_EPS
) -> Dict[str, NDArray[np.float64]]:
    """Scale a structure matrix to marginal variances of geometric mean 1.

    With U an orthonormal basis of the null space of the constraints A x = 0, the constrained
    generalized inverse is Sigma = U (U^T (Q + eps * mean(diag Q) * I) U)^-1 U^T. Its diagonal v
    (the marginal variances) is found without forming Sigma: with V an orthonormal basis of the
    row space of A, P = I - V V^T and c > 0,

        (P X P + c V V^T)^-1 = Sigma + V V^T / c,

    so one Cholesky factorisation of that n x n matrix gives diag(Sigma).

    Islands. The graph of Q is its off-diagonal nonzero pattern, taken as undirected: an entry at
    [i, j] or at [j, i] links nodes i and j. For a symmetric pattern its connected components
    are those of tovrak.tarquel._connected_components_from_Q; for a non-symmetric one they may
    be coarser, as that function follows the entries of each row only. When the graph is
    connected, the whole matrix is scaled as above. When it has several components, or only one
    node (a map of one region):

    - each component of two or more nodes is scaled on its own as above (one factorisation of
      its block, its own ridge eps * mean of its block's diagonal), under the rows of A restricted
      to its nodes, rows that are zero there dropped: a row over all nodes, such as a sum-to-zero
      row, becomes the same constraint over the component. Its block of Q is multiplied by its
      own factor, and its variances have geometric mean 1;
    - a lone node (no nonzero entry off the diagonal in its row or its column) is not
      constrained: it gets the scaled entry 1 and the variance 1. Its diagonal entry may be 0
      (an isolated region of a graph Laplacian) or positive; a negative one is a LinAlgError.
      So is the single node of a 1 x 1 matrix, whatever the constraints say of it;
    - by the definition of the components no nonzero entry lies between two of them: the zeros
      there are kept as they are.

    A matrix with an infinite or NaN entry is taken as one piece, and fails as such.

    Parameters
    ----------
    Q : array_like
        n x n symmetric structure (precision) matrix, dense. A scipy sparse matrix or array is
        refused with a ValueError: pass its toarray().
    constr : dict, optional
        Constraint record; its "A" entry (k x n, dense like Q) gives the constraints. None, a
        record without "A" or an "A" of None means no constraint.
    eps : float
        Ridge factor, relative to the mean of the diagonal of Q (of the component's block for a
        graph with several components).

    Returns
    -------
    dict
        {"Q": g * Q (a new float64 array), "var": v / g}, g the geometric mean of v; for a graph
        with several components, each component's block of Q and its variances with its own g,
        and 1 for a lone node.
    """
    _refuse_sparse(Q, "Q")
    Qd = np.asarray(Q, dtype=np.float64)
    if Qd.ndim != 2 or Qd.shape[0] != Qd.shape[1]:
        raise ValueError(f"Q must be a square matrix, got shape {Qd.shape}")
    n = Qd.shape[0]
    if n == 0:
        raise ValueError("Q must have at least one row")
    A: Optional[_Float64Array] = None
    if constr is not None:
        if not isinstance(constr, dict):
            raise TypeError(f"constr must be a dict or None, not {type(constr).__name__}")
        a = constr.get("A")
        if a is not None:
            _refuse_sparse(a, 'constr["A"]')
            A = np.asarray(a, dtype=np.float64)
            if A.ndim == 1 and A.size:
                A = A.reshape(1, -1)
    eps = float(eps)

    V = _row_space(A, n)
    if V.shape[1] == n and n > 1:
        raise ValueError("the constraints leave no free direction: nothing to scale")
    comps = _components(Qd)
    # a matrix of one row is one lone node, scaled as the lone nodes of a larger graph
    if (len(comps) > 1 or n == 1) and np.all(np.isfinite(Qd)):
        return _scale_by_component(Qd, A, eps, comps)
    v, g = _scale(Qd, V, eps)
    return {"Q": g * Qd, "var": v / g}
