from typing import Any, Dict, Literal, Protocol, Tuple, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.sparse import spmatrix

HAVE_SCIPY: bool

_Matrix = ArrayLike | spmatrix

class _PriorFunction(Protocol):
    # The log density of the mixing parameter at phi, values in (0, 1), of any shape.
    def __call__(self, phi: ArrayLike) -> np.float64 | NDArray[np.float64]: ...

# {"type": "table", "theta": theta grid, "logprior": log density of theta}
_PriorTable = Dict[str, Any]

def bym_constr_internal(Q: _Matrix, adjust_for_con_comp: bool = True) -> Dict[str, Any]: ...
def sparse_det_bym(
    Q: _Matrix,
    rankdef: int | None = None,
    adjust_for_con_comp: bool = True,
    log: bool = True,
    constr: Dict[str, Any] | None = None,
    eps: float = ...,
) -> float: ...
def trimvel_bym_internal(
    Q: _Matrix, eps: float = ..., adjust_for_con_comp: bool = True
) -> Dict[str, Any]: ...
def trimvel_bym(Q: _Matrix, eps: float = ..., adjust_for_con_comp: bool = True) -> np.ndarray: ...
def tarquel_Q(graph: _Matrix) -> np.ndarray: ...
@overload
def tarquel_phi(
    *,
    graph: _Matrix | None = None,
    Q: _Matrix | None = None,
    eigenvalues: ArrayLike | None = None,
    marginal_variances: ArrayLike | None = None,
    rankdef: int | None = None,
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    trimvel: bool = True,
    return_as_table: Literal[False] = False,
    adjust_for_con_comp: bool = True,
    eps: float = ...,
    debug: bool = False,
) -> _PriorFunction: ...
@overload
def tarquel_phi(
    *,
    graph: _Matrix | None = None,
    Q: _Matrix | None = None,
    eigenvalues: ArrayLike | None = None,
    marginal_variances: ArrayLike | None = None,
    rankdef: int | None = None,
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    trimvel: bool = True,
    return_as_table: Literal[True],
    adjust_for_con_comp: bool = True,
    eps: float = ...,
    debug: bool = False,
) -> _PriorTable: ...
@overload
def tarquel_phi(
    *,
    graph: _Matrix | None = None,
    Q: _Matrix | None = None,
    eigenvalues: ArrayLike | None = None,
    marginal_variances: ArrayLike | None = None,
    rankdef: int | None = None,
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    trimvel: bool = True,
    return_as_table: bool,
    adjust_for_con_comp: bool = True,
    eps: float = ...,
    debug: bool = False,
) -> _PriorFunction | _PriorTable: ...
@overload
def pc_rw2diid_phi(
    size: int | Tuple[int, int],
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    return_as_table: Literal[False] = False,
    debug: bool = False,
) -> _PriorFunction: ...
@overload
def pc_rw2diid_phi(
    size: int | Tuple[int, int],
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    *,
    return_as_table: Literal[True],
    debug: bool = False,
) -> _PriorTable: ...
@overload
def pc_rw2diid_phi(
    size: int | Tuple[int, int],
    alpha: float,
    u: float,
    lambda_: float | None,
    return_as_table: Literal[True],
    debug: bool = False,
) -> _PriorTable: ...
@overload
def pc_rw2diid_phi(
    size: int | Tuple[int, int],
    alpha: float,
    u: float = 0.5,
    lambda_: float | None = None,
    return_as_table: bool = False,
    debug: bool = False,
) -> _PriorFunction | _PriorTable: ...
