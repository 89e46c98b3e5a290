"""Every one of the 109 family keywords through one successful call of the writer."""

import numpy as np
import pandas as pd
import pytest

from tovrak import velmora as vm
from tovrak.quillon import mirl_read_trelvan_file

nan = np.nan


def _with_layout(df, ncols):
    df.attrs["mirl.ncols"] = ncols
    return df


Y5 = np.array([[1.0, 2.0, 3.0, 4.0, 5.0], [nan, 1.0, 1.0, 1.0, 1.0], [6.0, 7.0, 8.0, 9.0, 10.0]])

# group: (keywords, response, extra arguments); the second row has no response in every case.
CASES = {
    "gauss_like": (["gaussian", "stdgaussian", "normal", "stdnormal", "lognormal", "gengaussian",
                    "exppower", "t", "sn", "gev", "logistic", "circularnormal", "wrappedcauchy",
                    "iidgamma", "simplex", "gamma", "mgamma", "beta", "obeta", "tweedie", "fmri",
                    "vm"], Y5[:, :1], {"scale": 2.0}),
    "sem": (["sem"], Y5[:, :2], {}),
    "bcgauss": (["bcgaussian"], Y5[:, :3], {}),
    "tstrata": (["tstrata"], Y5[:, :1], {"strata": [1, 2, 3]}),
    "poisson_like": (["poisson", "npoisson", "nzpoisson", "cenpoisson", "gammacount", "gpoisson",
                      "xpoisson", "zeroinflatedcenpoisson0", "zeroinflatedcenpoisson1",
                      "zeroinflatednbinomial0", "zeroinflatednbinomial1", "zeroinflatednbinomial2",
                      "zeroinflatedpoisson0", "zeroinflatedpoisson1", "zeroinflatedpoisson2",
                      "poisson.special1", "bell"], Y5[:, :1], {"E": [1.0, 2.0, 3.0]}),
    "nbinomial": (["nbinomial"], Y5[:, :1], {"E": 2.0, "scale": 0.5}),
    "brisel_basic": (["exponential", "weibull", "loglogistic", "gammajw", "gompertz"], Y5[:, :2], {}),
    "zinb_strata": (["zeroinflatednbinomial1strata2", "zeroinflatednbinomial1strata3"], Y5[:, :1],
                    {"strata": 3}),
    "xbinom": (["xbinomial"], Y5[:, :1], {"Ntrials": 9}),
    "binomial": (["binomial", "binomialtest", "betabinomial", "nbinomial2", "zeroinflatedbinomial0",
                  "zeroinflatedbinomial1", "zeroinflatedbinomial2", "zeroninflatedbinomial2",
                  "zeroninflatedbinomial3", "zeroinflatedbetabinomial0",
                  "zeroinflatedbetabinomial1", "zeroinflatedbetabinomial2"], Y5[:, :1],
                 {"Ntrials": [9, 9, 9]}),
    "betabinomialna": (["betabinomialna"], Y5[:, :1], {"Ntrials": 9}),
    "cbinomial": (["cbinomial"], Y5[:, :1], {"Ntrials": np.ones((3, 2))}),
    "survival": (["exponentialsurv", "weibullsurv", "loglogisticsurv", "qloglogisticsurv",
                  "lognormalsurv", "gammasurv", "mgammasurv", "gammajwsurv", "fmrisurv",
                  "gompertzsurv", "dgompertzsurv"],
                 pd.DataFrame({"time": Y5[:, 0], "event": [1, 0, 1]}), {}),
    "y_only": (["stochvol", "stochvolln", "stochvolt", "stochvolnig", "stochvolsn",
                "loggammafrailty", "iidlogitbeta", "qkumar", "qloglogistic", "gp", "dgp", "pom",
                "egp", "logperiodogram"], Y5[:, :2], {}),
    "nmix": (["nmix", "nmixnb"],
             pd.DataFrame({"X1": [0.3, 1.2, 0.8], "Y1": [3, nan, 1], "Y2": [2, nan, nan]}), {}),
    "agaussian": (["agaussian"],  # a row is dropped only when all five values are missing
                  pd.DataFrame({f"Y{i}": [1.0 * i, nan, 2.0 * i] for i in range(1, 6)}), {}),
    "fl": (["fl"], np.column_stack([Y5, Y5[:, :4]]), {}),
    "rcpoisson": (["rcpoisson", "tpoisson"], Y5, {}),
    "cenpoisson2": (["cenpoisson2"], Y5[:, :3], {}),
    "cennbinomial2": (["cennbinomial2"], Y5[:, :3], {}),
    "gaussianjw": (["gaussianjw"], Y5[:, :4], {}),
    "ggaussian": (["ggaussian"], pd.DataFrame({"y": Y5[:, 0], "s": [1.0, 2.0, 3.0]}), {}),
    "ggaussianS": (["ggaussianS"], pd.DataFrame({"y": Y5[:, 0], "s": [1.0, 2.0, 3.0]}), {}),
    "zero_prefix": (["0poisson", "0poissonS", "0binomial", "0binomialS"],
                    pd.DataFrame({"y": Y5[:, 0], "s": [1.0, 2.0, 3.0], "x": [0.1, 0.2, 0.3]}), {}),
    "binomialmix": (["binomialmix"],
                    pd.DataFrame({"c0": Y5[:, 0], "c1": [10.0, 20.0, 30.0], "c2": [2.0] * 3,
                                  "c3": [3.0] * 3, "c4": [4.0] * 3, "c5": [0.2] * 3,
                                  "c6": [0.3] * 3}), {}),
    "occupancy": (["occupancy"],
                  _with_layout(pd.DataFrame({"y1": Y5[:, 0], "y2": [0.0, nan, 1.0],
                                             "x1": [1.0, 2.0, 3.0], "x2": [1.0, 2.0, 3.0]}),
                               [2, 2, 2]), {}),
    "cloglike": (["cloglike"], _with_layout(pd.DataFrame({"a": Y5[:, 0], "b": [3.0, nan, 4.0]}),
                                            [1, 2]), {}),
    "bgev": (["bgev"], pd.DataFrame({"Y1": Y5[:, 0], "X1": [0.0, 1.0, 2.0]}), {}),
}

WALK = [(group, family) for group, (families, _, _) in CASES.items() for family in families]


def test_the_walk_covers_every_keyword_once():
    families = [family for _, family in WALK]
    assert len(families) == len(set(families)) == 109
    assert len(CASES) == 28


@pytest.mark.parametrize("group, family", WALK)
def test_every_keyword_writes_its_files(tmp_path, group, family):
    _, y, extra = CASES[group]
    rec = vm.velmora(y, family=family, data_dir=str(tmp_path), **extra)
    assert list(rec) == ["file.data", "file.weights", "file.attr", "file.lp.scale"]
    data = mirl_read_trelvan_file(rec["file.data"].replace("$mirldatadir", str(tmp_path)))
    assert data.ndim == 2 and data.shape[0] == 2
    np.testing.assert_array_equal(data[:, 0], [0, 2])  # the row without a response is dropped
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        p.rsplit("/", 1)[1] for p in rec.values())


def test_the_docstring_documents_every_parameter_and_lists_the_keywords_by_group():
    import inspect
    import re

    doc = inspect.getdoc(vm.velmora)
    params = doc.split("Parameters\n----------\n", 1)[1].split("\n\nReturns\n", 1)[0]
    documented = re.findall(r"^(\w+) :", params, flags=re.MULTILINE)
    assert documented == list(inspect.signature(vm.velmora).parameters)
    # the family list: a group name at the margin, its keywords indented below it
    listing = re.findall(r"^fam_(\w+)\n((?:    .*\n)+)", doc, flags=re.MULTILINE)
    assert [(group, re.split(r",\s*", keywords.strip())) for group, keywords in listing] == [
        (group, families) for group, (families, _, _) in CASES.items()
    ]
