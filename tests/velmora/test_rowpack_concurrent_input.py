"""A response array that changes while the writer reads it (another thread writing into an
array that a series shares with the caller) must not make the row packer write past the
matrix it allocated, nor hand on rows it never filled."""

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm


class NumpyThatMutates:
    """The module's numpy, except that allocating the packed matrix first rewrites `target`:
    the moment between counting the kept rows and packing them, made deterministic."""

    def __init__(self, target, value):
        self._target, self._value = target, value

    def __getattr__(self, name):
        return getattr(np, name)

    def empty(self, *args, **kw):
        self._target[:] = self._value
        return np.empty(*args, **kw)


@pytest.mark.parametrize("family", ["poisson", "binomial", "weibull", "tstrata"])
@pytest.mark.parametrize("first, later", [(np.nan, 1.0), (1.0, np.nan)],
                         ids=["rows-appear", "rows-vanish"])
def test_response_changed_between_count_and_pack(monkeypatch, tmp_path, family, first, later):
    a = np.full(50_000, first)
    a[0] = 2.0
    y = pd.Series(a, copy=False)  # the response table shares the caller's array
    monkeypatch.setattr(vm, "np", NumpyThatMutates(a, later))
    d = tmp_path / "d"
    with pytest.raises(RuntimeError, match="changed while it was being read"):
        vm.velmora(y, family=family, data_dir=str(d))
    assert not d.exists() or not any(d.iterdir())
