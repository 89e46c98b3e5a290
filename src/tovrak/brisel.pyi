from typing import Any, Dict, Iterable, Sequence

import pandas as pd
from numpy.typing import ArrayLike

# A vector of values: whatever numpy converts to a float array; None elements count as missing
# values (a missing time or event code, a missing cure covariate).
_Values = ArrayLike | Sequence[float | None]

__all__ = [
    "mirl_brisel",
    "is_mirl_brisel",
    "as_mirl_brisel",
    "plot_mirl_brisel",
    "print_mirl_brisel",
    "mirl_strata",
]

def mirl_brisel(
    time: _Values,
    event: _Values | None = None,
    time2: _Values | None = None,
    truncation: ArrayLike | None = None,
    subject: ArrayLike | None = None,
    cure: _Values | None = None,
) -> Dict[str, Any]: ...
def is_mirl_brisel(obj: Any) -> bool: ...
def as_mirl_brisel(obj: Dict[str, Any] | pd.DataFrame) -> Dict[str, Any]: ...
def plot_mirl_brisel(x: Dict[str, Any], y: Any = None, **kwargs: Any) -> None: ...
def print_mirl_brisel(x: Dict[str, Any], **kwargs: Any) -> None: ...
def mirl_strata(obj: Iterable[Any]) -> Dict[str, Any]: ...
