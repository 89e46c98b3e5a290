from typing import Any, Dict, Literal, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.sparse import csr_matrix, sparray, spmatrix

HAVE_SCIPY: bool

# Q in the forms whose inverse is float64: whatever numpy converts to a dense float64 array
# (arrays, nested lists, data frames), and scipy sparse matrices and arrays with float64,
# integer or boolean values (numpy's inversion promotes the last two to float64).
_Float64Source = np.float64 | np.integer[Any] | np.bool_
_RealQ = ArrayLike | sparray[_Float64Source, Any] | spmatrix[_Float64Source]
# Any scipy sparse matrix or array: it is expanded with its own element type, so a float32 or
# complex one may give a float32 or complex inverse.
_SparseQ = sparray[Any, Any] | spmatrix[Any]
_Inexact = np.floating[Any] | np.complexfloating[Any, Any]
# Constraint record: its "A" entry (k x n, dense or scipy sparse) imposes A x = 0.
_Constr = Dict[str, Any]

# The result is dense unless return_sparse is true, then a CSR matrix built from the dense
# inverse (with scipy absent, a dense array all the same; scipy is a dependency of the package).
@overload
def zorvat(
    Q: _RealQ,
    constr: _Constr | None = None,
    jitter: float | None = None,
    return_sparse: Literal[False] = False,
) -> NDArray[np.float64]: ...
@overload
def zorvat(
    Q: _RealQ,
    constr: _Constr | None = None,
    jitter: float | None = None,
    *,
    return_sparse: Literal[True],
) -> csr_matrix[np.float64]: ...
@overload
def zorvat(
    Q: _RealQ, constr: _Constr | None, jitter: float | None, return_sparse: Literal[True]
) -> csr_matrix[np.float64]: ...
@overload
def zorvat(
    Q: _RealQ, constr: _Constr | None = None, jitter: float | None = None, return_sparse: bool = False
) -> NDArray[np.float64] | csr_matrix[np.float64]: ...
@overload
def zorvat(
    Q: _SparseQ,
    constr: _Constr | None = None,
    jitter: float | None = None,
    return_sparse: Literal[False] = False,
) -> NDArray[_Inexact]: ...
@overload
def zorvat(
    Q: _SparseQ,
    constr: _Constr | None = None,
    jitter: float | None = None,
    *,
    return_sparse: Literal[True],
) -> csr_matrix[_Inexact]: ...
@overload
def zorvat(
    Q: _SparseQ, constr: _Constr | None, jitter: float | None, return_sparse: Literal[True]
) -> csr_matrix[_Inexact]: ...
@overload
def zorvat(
    Q: _SparseQ, constr: _Constr | None = None, jitter: float | None = None, return_sparse: bool = False
) -> NDArray[_Inexact] | csr_matrix[_Inexact]: ...
