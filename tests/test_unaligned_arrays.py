"""Arrays whose elements do not start on a multiple of their size: numpy makes them at any byte
offset of a buffer (np.frombuffer(data, offset=1)), and they are ordinary arrays. Every array
argument that native code reads gives the same result unaligned as aligned: float64, int64 and
int32 values, vectors and matrices, plain arrays and the columns of a data frame.
"""
import contextlib
import io
import os

import numpy as np
import pandas as pd
import pytest

from tovrak import brisel as br
from tovrak import tarquel as tq
from tovrak import velmora as vm
from tovrak import zorvat as zv
from tovrak.quillon import mirl_read_trelvan_file

MARK = "$mirldatadir"
NAN = np.nan


def lattice(rows, cols):
    """Adjacency matrix of a rows x cols lattice."""
    n = rows * cols
    G = np.zeros((n, n))
    for i in range(n):
        if (i + 1) % cols:
            G[i, i + 1] = G[i + 1, i] = 1.0
        if i + cols < n:
            G[i, i + cols] = G[i + cols, i] = 1.0
    return G


G = lattice(3, 4)
Q = np.diag(G.sum(axis=1)) - G  # its structure matrix, one null direction
Q_PD = Q + np.eye(12)
A = np.vstack([np.ones(12), np.arange(12.0)])
EIG = np.r_[np.linspace(0.2, 3.0, 11), 0.0]
VARIANCES = np.linspace(0.5, 1.5, 12)
PHI = np.linspace(0.05, 0.95, 7)

TIME = np.array([4.0, 3.0, NAN, 7.5, 2.0, 6.0])
TIME2 = np.array([5.0, 4.0, 9.0, 8.0, 3.0, 6.5])
TRUNC = np.array([0.0, 0.5, 0.0, 1.0, 0.0, 0.5])
CURE = np.arange(12.0).reshape(6, 2) / 10
CURE[1, 0] = NAN


def written(rec, d):
    """What velmora wrote: every file of its record, read back (the names are its own)."""
    out = {}
    for key, path in rec.items():
        if isinstance(path, str) and path.startswith(MARK):
            path = d + path[len(MARK):]
            out[key] = mirl_read_trelvan_file(path) if os.path.getsize(path) else None
    return out


def write(y, family, d, **kw):
    return written(vm.velmora(y, family=family, data_dir=d, **kw), d)


def printed(x):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        br.print_mirl_brisel(x)
    return buf.getvalue()


def brisel_columns(u, x):
    """A survival response with each of its arrays replaced by u(array)."""
    return {k: u(v) if isinstance(v, np.ndarray) else v for k, v in x.items()}


Y = np.arange(30.0).reshape(10, 3)
Y[[2, 7], 0] = NAN
Y_INT = np.arange(30).reshape(10, 3)
LP = np.linspace(-1.0, 2.0, 10)
NMIX = np.c_[np.arange(8.0), np.arange(8.0)[::-1], np.linspace(0, 1, 8)]
NMIX[3, 1] = NAN

# label, call(u, d): u makes the array it is given unaligned (or leaves it as it is), d is a
# fresh data folder. Each call is made twice, and must give equal results.
CASES = [
    # tarquel
    ("tarquel_Q(float64 graph)", lambda u, d: tq.tarquel_Q(u(G))),
    ("tarquel_Q(int64 graph)", lambda u, d: tq.tarquel_Q(u(G.astype(np.int64)))),
    ("_connected_components_from_Q", lambda u, d: tq._connected_components_from_Q(u(Q))),
    ("bym_constr_internal", lambda u, d: tq.bym_constr_internal(u(Q))),
    ("sparse_det_bym", lambda u, d: tq.sparse_det_bym(u(Q))),
    ("sparse_det_bym(constr)", lambda u, d: tq.sparse_det_bym(u(Q), constr={"A": u(A[:1])})),
    ("trimvel_bym", lambda u, d: tq.trimvel_bym(u(Q))),
    ("tarquel._nullspace", lambda u, d: tq._nullspace(u(A))),
    ("tarquel_phi(graph)", lambda u, d: tq.tarquel_phi(graph=u(G), alpha=0.5)(PHI)),
    ("tarquel_phi(Q)", lambda u, d: tq.tarquel_phi(Q=u(Q), alpha=0.5)(PHI)),
    ("tarquel_phi(eigenvalues)",
     lambda u, d: tq.tarquel_phi(eigenvalues=u(EIG), marginal_variances=u(VARIANCES), rankdef=1,
                                 alpha=0.5)(PHI)),
    # zorvat
    ("zorvat(float64)", lambda u, d: zv.zorvat(u(Q_PD))),
    ("zorvat(int64)", lambda u, d: zv.zorvat(u((2 * Q_PD).astype(np.int64)))),
    ("zorvat(constr)", lambda u, d: zv.zorvat(u(Q), constr={"A": u(A[:1])})),
    ("zorvat._nullspace", lambda u, d: zv._nullspace(u(A))),
    # brisel
    ("mirl_brisel(int64 event)",
     lambda u, d: br.mirl_brisel(u(TIME), u(np.array([1, 0, 1, 3, 2, 4])), time2=u(TIME2),
                                 truncation=u(TRUNC))),
    ("mirl_brisel(int32 event)",
     lambda u, d: br.mirl_brisel(u(TIME), u(np.array([1, 0, 1, 3, 2, 4], dtype=np.int32)),
                                 time2=u(TIME2), truncation=u(TRUNC))),
    ("mirl_brisel(float64 event, cure)",
     lambda u, d: br.mirl_brisel(u(TIME), u(np.array([1.0, 0, 1, 3, 2, 4])), time2=u(TIME2),
                                 truncation=u(TRUNC), cure=u(CURE))),
    ("mirl_brisel(cure vector)",
     lambda u, d: br.mirl_brisel(u(TIME), u(np.ones(6)), cure=u(CURE[:, 0]))),
    ("mirl_brisel(subject)",
     lambda u, d: br.mirl_brisel(u(TIME[[0, 1, 3, 4]]), u(np.array([1, 0, 1, 1])),
                                 subject=u(np.array([1, 1, 2, 2])))),
    ("mirl_strata(float64)", lambda u, d: br.mirl_strata(u(np.array([2.5, 1.0, 2.5, 7.0, 1.0])))),
    ("mirl_strata(int64)", lambda u, d: br.mirl_strata(u(np.array([30, 10, 30, 20, 10])))),
    ("print_mirl_brisel",
     lambda u, d: printed(brisel_columns(u, br.mirl_brisel(TIME, np.array([1, 0, 1, 3, 2, 4]),
                                                            time2=TIME2, truncation=TRUNC)))),
    ("as_mirl_brisel",
     lambda u, d: br.as_mirl_brisel({k: v for k, v in brisel_columns(
         u, br.mirl_brisel(TIME, np.ones(6))).items() if k != "_class"})),
    # velmora
    ("velmora(float64 matrix, sem)", lambda u, d: write(u(Y), "sem", d)),
    ("velmora(float64 matrix, gaussian, lp_scale, weights)",
     lambda u, d: write(u(Y), "gaussian", d, lp_scale=u(LP), weights=u(LP + 2))),
    # unaligned and not C-ordered: read element by element into the aligned copy
    ("velmora(Fortran-ordered matrix, sem)", lambda u, d: write(u(Y.T).T, "sem", d)),
    ("velmora(every other row, gaussian)",
     lambda u, d: write(u(np.r_[Y, Y])[::2], "gaussian", d, lp_scale=u(np.r_[LP, LP])[::2])),
    ("velmora(int64 matrix, bcgaussian)", lambda u, d: write(u(Y_INT), "bcgaussian", d)),
    ("velmora(vector, poisson, E)", lambda u, d: write(u(Y[:, 0]), "poisson", d, E=u(LP + 2))),
    ("velmora(int64 strata)",
     lambda u, d: write(u(Y[:, 1]), "tstrata", d, strata=u(np.arange(10) % 3 + 1))),
    ("velmora(frame, nmix)",
     lambda u, d: write(pd.DataFrame(u(NMIX), columns=["Y1", "Y2", "X1"], copy=False), "nmix", d)),
    ("velmora(frame, binomialmix)",
     lambda u, d: write(pd.DataFrame(u(np.c_[np.arange(5.0), np.ones((5, 6)) / 10]),
                                     columns=[f"c{i}" for i in range(7)], copy=False),
                        "binomialmix", d)),
    ("velmora(brisel response, weibullsurv)",
     lambda u, d: write(brisel_columns(u, br.mirl_brisel(TIME, np.array([1, 0, 1, 3, 2, 4]),
                                                         time2=TIME2, truncation=TRUNC)),
                        "weibullsurv", d)),
    ("_drop_rows_on_first_y_nan", lambda u, d: vm._drop_rows_on_first_y_nan(u(Y), 0)),
]


def same(got, want):
    """Equal results: equal values (NaN where NaN), element types and containers."""
    assert type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            same(g, w)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.shape == want.shape
        np.testing.assert_array_equal(got, want)
    else:
        assert got == want or (got != got and want != want)


@pytest.mark.parametrize("label, call", CASES, ids=[c[0] for c in CASES])
def test_unaligned_arrays_give_the_aligned_result(tmp_path, unaligned, label, call):
    want = call(lambda a: np.array(a), str(tmp_path / "aligned"))
    got = call(unaligned, str(tmp_path / "unaligned"))
    same(got, want)


def test_unaligned_frame_columns_are_read_in_place_by_pandas(unaligned):
    # the frame cases above reach the native reader with unaligned memory only when pandas keeps
    # the array it was given
    df = pd.DataFrame(unaligned(NMIX), columns=["Y1", "Y2", "X1"], copy=False)
    assert not df["Y1"].to_numpy().flags.aligned
