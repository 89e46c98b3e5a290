import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file


def unmask(path, data_dir):
    return path.replace("$mirldatadir", data_dir, 1)


def test_gaussian_end_to_end(tmp_path):
    d = str(tmp_path / "data")
    y = pd.DataFrame({"y": [1.0, np.nan, 3.0, 4.0]})
    rec = vm.velmora(y, family="gaussian", data_dir=d, weights=[1, 2, 3, 4],
                     lp_scale=[np.nan, -1.0, 2.0, np.inf])
    assert list(rec) == ["file.data", "file.weights", "file.attr", "file.lp.scale"]
    assert all(p.startswith("$mirldatadir/") and p.endswith(".dat") for p in rec.values())
    data = mirl_read_trelvan_file(unmask(rec["file.data"], d))
    np.testing.assert_array_equal(data, [[0, 1, 1], [2, 1, 3], [3, 1, 4]])
    np.testing.assert_array_equal(mirl_read_trelvan_file(unmask(rec["file.weights"], d)), [1, 2, 3, 4])
    np.testing.assert_array_equal(mirl_read_trelvan_file(unmask(rec["file.lp.scale"], d)),
                                  [0, 0, 2, np.inf])
    np.testing.assert_array_equal(mirl_read_trelvan_file(unmask(rec["file.attr"], d)), [[0.0]])
