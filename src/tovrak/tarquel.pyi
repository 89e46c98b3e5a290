from typing import Any, Dict, Literal, Protocol, Tuple, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

HAVE_SCIPY: bool

# A matrix argument: whatever numpy converts to a dense float64 array (arrays, nested lists, data
# frames). Not a scipy sparse matrix or array: those are refused with a ValueError.
_Matrix = ArrayLike

class _PriorFunction(Protocol):
    # The log density of the mixing parameter at phi, values in (0, 1): a single float64 value for
    # a scalar phi (a zero-dimensional array where scipy interpolates, a numpy scalar where numpy
    # does), a float64 array of phi's shape for a sequence or an array.
    @overload
    def __call__(  # type: ignore[overload-overlap, unused-ignore]
        self, phi: float | np.floating[Any]
    ) -> NDArray[np.float64] | np.float64: ...
    @overload
    def __call__(self, phi: ArrayLike) -> NDArray[np.float64]: ...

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
def trimvel_bym(
    Q: _Matrix, eps: float = ..., adjust_for_con_comp: bool = True
) -> NDArray[np.float64]: ...
def tarquel_Q(graph: _Matrix) -> NDArray[np.float64]: ...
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
