from typing import Any, Dict, Iterable, List

from numpy.typing import ArrayLike

__all__ = [
    "mirl_brisel",
    "is_mirl_brisel",
    "as_mirl_brisel",
    "plot_mirl_brisel",
    "print_mirl_brisel",
    "mirl_strata",
]

def mirl_brisel(
    time: ArrayLike,
    event: ArrayLike | None = None,
    time2: ArrayLike | None = None,
    truncation: ArrayLike | None = None,
    subject: ArrayLike | None = None,
    cure: ArrayLike | None = None,
) -> Dict[str, Any]: ...
def is_mirl_brisel(obj: Any) -> bool: ...
def as_mirl_brisel(obj: Any) -> Dict[str, Any]: ...
def plot_mirl_brisel(x: Dict[str, Any], y: Any = None, **kwargs: Any) -> None: ...
def print_mirl_brisel(x: Dict[str, Any], **kwargs: Any) -> None: ...
def mirl_strata(obj: Iterable[Any]) -> Dict[str, Any]: ...
