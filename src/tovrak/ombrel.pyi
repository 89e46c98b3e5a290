from dataclasses import dataclass
from typing import Any, Callable, Dict, type_check_only

@dataclass
class Ombrel:
    fn: Callable[[Any], float]
    code: str = ...
    context: Dict[str, Any] | None = None
    def __call__(self, theta: Any) -> float: ...

# The record that mirl_ombrel_define returns: an Ombrel whose context is always a dict (empty
# when the call gave no context), where one built directly may hold None. Only type checkers
# know this class; at run time the record is a plain Ombrel.
@type_check_only
class _DefinedOmbrel(Ombrel):
    context: Dict[str, Any]

def mirl_ombrel_code() -> str: ...
def mirl_ombrel_define(ombrel: Callable[[Any], float], /, **context: Any) -> _DefinedOmbrel: ...
def mirl_is_ombrel(obj: Any) -> bool: ...
