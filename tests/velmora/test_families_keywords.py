"""Every keyword of the scale/strata/exposure, trials, survival, response-only, rcpoisson and
censored-count groups through a successful call; the families' road example."""

import pathlib
import runpy

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

GROUPS = {
    "bcgaussian": ["bcgaussian"],
    "tstrata": ["tstrata"],
    "poisson": ["poisson", "npoisson", "nzpoisson", "cenpoisson", "gammacount", "gpoisson", "xpoisson",
                "zeroinflatedcenpoisson0", "zeroinflatedcenpoisson1", "zeroinflatednbinomial0",
                "zeroinflatednbinomial1", "zeroinflatednbinomial2", "zeroinflatedpoisson0",
                "zeroinflatedpoisson1", "zeroinflatedpoisson2", "poisson.special1", "bell"],
    "nbinomial": ["nbinomial"],
    "zinb_strata": ["zeroinflatednbinomial1strata2", "zeroinflatednbinomial1strata3"],
    "xbinomial": ["xbinomial"],
    "binomial": ["binomial", "binomialtest", "betabinomial", "nbinomial2", "zeroinflatedbinomial0",
                 "zeroinflatedbinomial1", "zeroinflatedbinomial2", "zeroninflatedbinomial2",
                 "zeroninflatedbinomial3", "zeroinflatedbetabinomial0", "zeroinflatedbetabinomial1",
                 "zeroinflatedbetabinomial2"],
    "betabinomialna": ["betabinomialna"],
    "cbinomial": ["cbinomial"],
    "brisel_basic": ["exponential", "weibull", "loglogistic", "gammajw", "gompertz"],
    "survival": ["exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv", "lognormalsurv",
                 "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv", "gompertzsurv", "dgompertzsurv"],
    "y_only": ["stochvol", "stochvolln", "stochvolt", "stochvolnig", "stochvolsn", "loggammafrailty",
               "iidlogitbeta", "qkumar", "qloglogistic", "gp", "dgp", "pom", "egp", "logperiodogram"],
    "rcpoisson": ["rcpoisson", "tpoisson"],
    "cenpoisson2": ["cenpoisson2"],
    "cennbinomial2": ["cennbinomial2"],
    "gaussianjw": ["gaussianjw"],
}
Y = np.array([[1.0, 2.0, 3.0, 4.0, 5.0], [np.nan, 1.0, 1.0, 1.0, 1.0], [6.0, 7.0, 8.0, 9.0, 10.0]])
CASES = {  # response and extra arguments of one successful call, and the matrix width
    "bcgaussian": (Y[:, :3], {}, 4),
    "tstrata": (Y[:, :1], {"strata": [1, 2, 3]}, 4),
    "poisson": (Y[:, :1], {"E": 2.0}, 3),
    "nbinomial": (Y[:, :1], {"E": 2.0, "scale": 0.5}, 4),
    "zinb_strata": (Y[:, :1], {"strata": 3}, 4),
    "xbinomial": (Y[:, :1], {"Ntrials": 9}, 4),
    "binomial": (Y[:, :1], {"Ntrials": [9, 9, 9]}, 3),
    "betabinomialna": (Y[:, :1], {"Ntrials": 9}, 4),
    "cbinomial": (Y[:, :1], {"Ntrials": np.ones((3, 2))}, 4),
    "brisel_basic": (Y[:, :2], {}, 3),
    "survival": (pd.DataFrame({"time": Y[:, 0], "event": [1, 0, 1]}), {}, 6),
    "y_only": (Y[:, :2], {}, 3),
    "rcpoisson": (Y, {}, 6),
    "cenpoisson2": (Y[:, :3], {}, 5),
    "cennbinomial2": (Y[:, :3], {}, 6),
    "gaussianjw": (Y[:, :4], {}, 5),
}


@pytest.mark.parametrize("group, family", [(g, f) for g, fams in GROUPS.items() for f in fams])
def test_every_keyword_writes_its_matrix(tmp_path, group, family):
    y, kw, width = CASES[group]
    rec = vm.velmora(y, family=family, data_dir=str(tmp_path), **kw)
    data = mirl_read_trelvan_file(rec["file.data"].replace("$mirldatadir", str(tmp_path)))
    assert data.shape == (2, width)
    np.testing.assert_array_equal(data[:, 0], [0, 2])  # the row without a response is dropped


def test_families_road_example(tmp_path, capsys):
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "road_velmora_families.py"
    if not example.exists():
        pytest.skip("examples are not part of this checkout")
    runpy.run_path(str(example))["run"](tmp_path)
    out = capsys.readouterr().out
    assert "columns IDX, E, count" in out and "cure1, cure2, time" in out
    assert sorted(p.name for p in (tmp_path / "velmora-survival").iterdir()) == [
        "attr.dat", "lp_scale.dat", "survival.dat", "weights.dat"]
