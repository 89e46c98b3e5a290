from typing import Any, Dict

import numpy as np
from numpy.typing import ArrayLike
from scipy.sparse import csr_matrix, spmatrix

HAVE_SCIPY: bool

def zorvat(
    Q: ArrayLike | spmatrix,
    constr: Dict[str, Any] | None = None,
    jitter: float | None = None,
    return_sparse: bool = False,
) -> np.ndarray | csr_matrix: ...
