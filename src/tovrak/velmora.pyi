from dataclasses import dataclass
from typing import Any, Dict

from numpy.typing import ArrayLike

@dataclass
class LikelihoodProps:
    survival: bool
    hyper_count: int

def mirl_model_properties(model: str, section: str) -> LikelihoodProps: ...
def velmora(
    y_orig: Any = None,
    MPredictor: Any = None,
    mf: Any = None,
    scale: ArrayLike | None = None,
    weights: Any = None,
    E: ArrayLike | None = None,
    Ntrials: ArrayLike | None = None,
    strata: ArrayLike | None = None,
    lp_scale: Any = None,
    event: Any = None,
    family: str | None = None,
    data_dir: str | None = None,
    file: str | None = None,
    debug: bool = False,
    reuse_names: Dict[str, str] | None = None,
) -> Dict[str, str]: ...
