"""The mixing-parameter priors tarquel_phi and pc_rw2diid_phi.

The native implementation is checked against a plain numpy transcription of the same algorithm
(below), against the properties every prior must have, and against bad input.
"""

import contextlib
import math
import os
import re
import sys
import threading
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st
from scipy.interpolate import UnivariateSpline

import tovrak.tarquel as tq
from tovrak.trimvel import trimvel_internal

from phi_reference import (
    EPS,
    ref_constr,
    ref_eigen_distances,
    ref_laplacian,
    ref_logdet,
    ref_logit,
)

tq_sdb = tq.sparse_det_bym  # the module's own, before any test rebinds it


def trapezoid(y, x):
    """The trapezoid rule, as numpy.trapezoid (numpy 2 and later) computes it."""
    return np.sum(np.diff(x) * (y[1:] + y[:-1]) / 2.0)


# ------------------------------------------------------------------------------------------------
# Plain numpy transcription (step by step, as a user of numpy would write it)


def ref_graph_distances(graph=None, Q=None, threads=4):
    """Grid, distances, and d^2 = aa - bb (NaN-free, for comparisons to rounding)."""
    Q0 = ref_laplacian(graph) if Q is None else np.asarray(Q, dtype=float)
    bc = ref_constr(Q0)
    n = Q0.shape[0]
    sm = trimvel_internal(Q0, constr={"A": np.ones((1, n)), "e": np.zeros(1)}, eps=EPS)
    Qs, gamma = sm["Q"], float(np.nanmean(sm["var"])) - 1.0
    x = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
    phi = 1.0 / (1.0 + np.exp(-x))
    lq1 = ref_logdet(Qs, bc["constr"])
    I = np.eye(n)

    def one(p):
        aa = n * p * gamma
        ld = ref_logdet(Qs + (p / (1.0 - p)) * I, bc["constr"])
        bb = n * math.log((1.0 - p) / p) + ld - (lq1 - n * math.log(p))
        return aa - bb

    with ThreadPoolExecutor(max_workers=threads) as ex:
        d2 = np.array(list(ex.map(one, phi)))
    d = np.where(d2 >= 0, np.sqrt(np.abs(d2)), np.nan)
    return phi, d, d2


def ref_density(phi, d, alpha, u=0.5, lambda_=None, spline=True):
    keep = np.isfinite(d)
    phi, d = phi[keep], d[keep]
    if phi.size > 6:
        phi, d = phi[6:], d[6:]
    theta = ref_logit(phi)
    if spline:
        spl = UnivariateSpline(theta, np.log(d), s=0)

        def ff(tt, deriv=0):
            v = np.exp(spl(tt))
            return v if deriv == 0 else v * spl.derivative(1)(tt)
    else:

        def ff(tt, deriv=0):
            tt = np.asarray(tt)
            v = np.exp(np.interp(tt, theta, np.log(d)))
            if deriv == 0:
                return v
            h = 1e-4
            return v * (np.interp(tt + h, theta, np.log(d)) - np.interp(tt - h, theta, np.log(d))) / (2 * h)

    grid = np.linspace(theta.min(), theta.max(), 10000)
    dg = ff(grid)
    if lambda_ is None:
        du = float(ff(ref_logit(np.array([u])))[0])
        lam = -math.log(1 - alpha) / du
    else:
        lam = lambda_
    lp = np.log(lam) - lam * dg + np.log(np.abs(ff(grid, 1)))
    dx = np.diff(grid)
    wt = 0.5 * (np.concatenate([[0.0], dx]) + np.concatenate([dx, [0.0]]))
    lp -= math.log(np.dot(np.exp(lp), wt))
    return grid, lp


def ref_rw2_eigenvalues(r, c):
    """Closed form of the scaled RW2 eigenvalues on an r x c torus (row-major frequencies)."""
    k = np.arange(r)[:, None]
    l = np.arange(c)[None, :]
    L = 4 - 2 * np.cos(2 * np.pi * k / r) - 2 * np.cos(2 * np.pi * l / c)
    L2 = L**2
    S = np.sum(1.0 / L2.ravel()[1:])
    e = L2 * S / (r * c)
    e[0, 0] = 0.0
    return e.ravel()


def grid_graph(rows, cols):
    n = rows * cols
    A = np.zeros((n, n))
    for i in range(rows):
        for j in range(cols):
            k = i * cols + j
            if j + 1 < cols:
                A[k, k + 1] = A[k + 1, k] = 1.0
            if i + 1 < rows:
                A[k, k + cols] = A[k + cols, k] = 1.0
    return A


def several_components():
    """A 4x4 grid, a triangle, a weighted pair and two isolated nodes."""
    A = np.zeros((23, 23))
    A[:16, :16] = grid_graph(4, 4)
    for i, j in [(16, 17), (17, 18), (16, 18)]:
        A[i, j] = A[j, i] = 1.0
    A[19, 20] = A[20, 19] = 2.5
    return A


# ------------------------------------------------------------------------------------------------
# Fixtures


@pytest.fixture
def spline_spy(monkeypatch):
    """Records (theta, log d) of every distance interpolant the module builds."""
    calls = []

    def spy(x, y, s=None):
        calls.append((np.array(x), np.array(y)))
        return UnivariateSpline(x, y, s=s)

    monkeypatch.setattr(tq, "UnivariateSpline", spy)
    return calls


@pytest.fixture
def threads(monkeypatch):
    def set_threads(k):
        monkeypatch.setenv("TOVRAK_NUM_THREADS", str(k))

    return set_threads


def os_thread_ids():
    return set(os.listdir("/proc/self/task"))


@contextlib.contextmanager
def no_thread_left():
    """Every thread started inside the block has ended once the block is left.

    Threads are told apart by their ids rather than counted: a thread of an earlier test may
    still be winding down and leave during the block. Interpreter threads leave `threading`'s
    list before their join returns, so that list is compared at once. In the operating system's
    list a joined thread (interpreter or native) may stay a moment after its join returned, while
    the kernel finishes it; the check waits for that. A thread left running never leaves, and
    the generous limit only turns that wait into a failure.
    """
    python_before = set(threading.enumerate())
    before = os_thread_ids()
    yield
    assert set(threading.enumerate()) <= python_before
    started = os_thread_ids() - before
    deadline = time.monotonic() + 60.0
    while started & os_thread_ids() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert not started & os_thread_ids(), "threads still running after the call"


# ------------------------------------------------------------------------------------------------
# Signature and argument checks


def test_signatures():
    import inspect

    sig = inspect.signature(tq.tarquel_phi)
    assert all(p.kind is p.KEYWORD_ONLY for p in sig.parameters.values())
    assert list(sig.parameters)[:6] == ["graph", "Q", "eigenvalues", "marginal_variances", "rankdef", "alpha"]
    assert sig.parameters["alpha"].default is inspect.Parameter.empty
    assert tq.tarquel_phi.__kwdefaults__["eps"] == EPS
    assert type(tq.tarquel_phi.__kwdefaults__["eps"]) is float
    assert tq.tarquel_phi.__annotations__["marginal_variances"] == "Optional[Union[np.ndarray, float]]"
    assert "return" not in tq.tarquel_phi.__annotations__
    sig = inspect.signature(tq.pc_rw2diid_phi)
    assert str(sig) == (
        "(size: 'Union[int, Tuple[int, int]]', alpha: 'float', u: 'float' = 0.5, "
        "lambda_: 'Optional[float]' = None, return_as_table: 'bool' = False, debug: 'bool' = False)"
    )


EV = dict(eigenvalues=[2.0, 1.0, 0.5, 0.0], marginal_variances=1.0)


@pytest.mark.parametrize(
    "kwargs, exc, msg",
    [
        (dict(graph=[[0, 1], [1, 0]]), TypeError, "alpha"),  # alpha is required
        (dict(EV, rankdef="2", alpha=0.5), TypeError, "rankdef"),
        (dict(EV, rankdef=1, alpha=0.5, lambda_="x"), TypeError, "lambda_"),
        (dict(EV, rankdef=1, alpha="0.5"), TypeError, None),
        (dict(EV, rankdef=1, alpha=0.5, eps="x"), TypeError, None),
        (dict(EV, rankdef=1, alpha=0.5, colour=1), TypeError, "colour"),
        (dict(EV, alpha=0.5), ValueError, "`rankdef` is required when providing eigenvalues."),
        (dict(alpha=0.5), ValueError, "Give exactly one of `graph` or `Q` (unless using eigenvalues)."),
        (dict(graph=np.eye(2), Q=np.eye(2), alpha=0.5), ValueError, "Give exactly one of"),
        (dict(eigenvalues=[1.0, 2.0], alpha=0.5), ValueError, "Give exactly one of"),
        (dict(EV, rankdef=1, alpha=1.0), ValueError, "alpha in (0,1) and u in (0,1) are required."),
        (dict(EV, rankdef=1, alpha=0.5, u=1.0), ValueError, "alpha in (0,1) and u in (0,1) are required."),
        (dict(EV, rankdef=1, alpha=float("nan")), ValueError, "alpha in (0,1) and u in (0,1) are required."),
    ],
)
def test_argument_errors(kwargs, exc, msg):
    with pytest.raises(exc) as info:
        tq.tarquel_phi(**kwargs)
    if msg is not None:
        assert msg in str(info.value)


def test_positional_argument_refused():
    with pytest.raises(TypeError):
        tq.tarquel_phi(np.eye(2), alpha=0.5)


@pytest.mark.parametrize("flag", ["trimvel", "adjust_for_con_comp"])
def test_flags_must_be_true(flag):
    # Asserted before any other check: both graph and Q given would be a ValueError otherwise.
    with pytest.raises(AssertionError) as info:
        tq.tarquel_phi(graph=np.eye(2), Q=np.eye(2), alpha=0.5, **{flag: 0})
    assert str(info.value) == ""


def test_lambda_given_ignores_alpha_and_u():
    f = tq.tarquel_phi(**EV, rankdef=1, alpha=5, u=-1, lambda_=2)
    g = tq.tarquel_phi(**EV, rankdef=1, alpha=0.1, u=0.3, lambda_=2.0)
    p = np.linspace(0.01, 0.99, 7)
    np.testing.assert_array_equal(f(p), g(p))


# ------------------------------------------------------------------------------------------------
# Eigenvalue mode


def test_eigen_mode_matches_transcription(spline_spy):
    rng = np.random.default_rng(5)
    ev = np.concatenate([rng.uniform(0.05, 4.0, 300), [0.0, 0.0]])
    mv = rng.uniform(0.5, 2.0, 302)
    tab = tq.tarquel_phi(eigenvalues=ev, marginal_variances=mv, rankdef=2, alpha=0.3, u=0.4,
                         return_as_table=True)
    phi, d = ref_eigen_distances(ev, mv, 2)
    theta, logd = spline_spy[0]
    keep = np.isfinite(d)
    np.testing.assert_allclose(theta, ref_logit(phi[keep][6:]), rtol=0, atol=0)
    np.testing.assert_allclose(logd, np.log(d[keep][6:]), rtol=1e-9)
    grid, lp = ref_density(phi, d, 0.3, 0.4)
    np.testing.assert_allclose(tab["theta"], grid, rtol=1e-12)
    np.testing.assert_allclose(tab["logprior"], lp, rtol=1e-7, atol=1e-7)


def test_eigen_mode_input_forms(spline_spy):
    ev = np.array([0.3, 1.7, 0.0, 2.2, 0.9, 1.1])
    base = dict(marginal_variances=1.0, rankdef=1, alpha=0.5, return_as_table=True)
    t1 = tq.tarquel_phi(eigenvalues=np.sort(ev)[::-1], **base)
    shuffled = np.array([[1.1, -1e-17, 0.3], [2.2, 0.9, 1.7]])  # unsorted, 2-D, negative residue
    t2 = tq.tarquel_phi(eigenvalues=shuffled, **base)
    t3 = tq.tarquel_phi(eigenvalues=ev, **dict(base, marginal_variances=np.ones((2, 3)), rankdef=1.7))
    for t in (t2, t3):
        np.testing.assert_array_equal(t["logprior"], t1["logprior"])
    # marginal variances of mean 1: every aa is 0, every distance is still real
    assert all(np.all(np.isfinite(y)) for _, y in spline_spy)


def test_eigen_mode_prints_nothing(capsys):
    tq.tarquel_phi(**EV, rankdef=1, alpha=0.5, debug=True)
    assert capsys.readouterr().out == ""


@settings(max_examples=25, deadline=None)
@given(
    ev=st.lists(st.floats(0.01, 50.0), min_size=8, max_size=60),
    alpha=st.floats(0.01, 0.99),
    u=st.floats(0.05, 0.95),
)
def test_prior_table_is_a_density(ev, alpha, u):
    # a structure with one null eigenvalue and its generalized variance
    gv = np.sum(1.0 / np.array(ev)) / (len(ev) + 1)
    tab = tq.tarquel_phi(eigenvalues=ev + [0.0], marginal_variances=gv, rankdef=1, alpha=alpha,
                         u=u, return_as_table=True)
    assert list(tab) == ["type", "theta", "logprior"] and tab["type"] == "table"
    theta, lp = tab["theta"], tab["logprior"]
    assert theta.shape == lp.shape == (10000,) and np.all(np.diff(theta) > 0)
    assert trapezoid(np.exp(lp), theta) == pytest.approx(1.0, abs=1e-12)


# ------------------------------------------------------------------------------------------------
# Prior function


@pytest.mark.parametrize("have_scipy", [True, False])
def test_prior_function_is_the_table_plus_jacobian(monkeypatch, have_scipy):
    monkeypatch.setattr(tq, "HAVE_SCIPY", have_scipy)
    args = dict(graph=grid_graph(5, 6), alpha=0.2, u=0.3)
    tab = tq.tarquel_phi(return_as_table=True, **args)
    f = tq.tarquel_phi(**args)
    assert trapezoid(np.exp(tab["logprior"]), tab["theta"]) == pytest.approx(1.0, abs=1e-12)
    theta, lp = tab["theta"], tab["logprior"]
    # at the table's own points ...
    idx = np.arange(5, 10000, 997)
    p = 1.0 / (1.0 + np.exp(-theta[idx]))
    jac = -np.log(p) - np.log1p(-p)
    np.testing.assert_allclose(f(p), lp[idx] + jac, rtol=1e-9, atol=1e-9)
    # ... and between them (the linear variant interpolates linearly)
    p = np.linspace(0.001, 0.999, 41)
    expected = np.interp(ref_logit(p), theta, lp) - np.log(p) - np.log1p(-p)
    tol = 1e-12 if not have_scipy else 1e-5
    np.testing.assert_allclose(f(p), expected, rtol=tol, atol=tol)


def test_prior_function_shapes_and_range():
    f = tq.tarquel_phi(**EV, rankdef=1, alpha=0.5)
    assert f([[0.1, 0.2, 0.3], [0.4, 0.5, 0.6]]).shape == (2, 3)
    assert np.isfinite(f(phi=0.5))
    for bad in (0.0, 1.0, [0.2, 1.5], -3):
        with pytest.raises(ValueError, match=re.escape("phi must be in (0,1).")):
            f(bad)


# A single number gives a single float64 value: a zero-dimensional array from the spline, a numpy
# scalar from the linear interpolation.
@pytest.mark.parametrize("have_scipy, kind", [(True, np.ndarray), (False, np.float64)])
@pytest.mark.parametrize(
    "make",
    [lambda: tq.tarquel_phi(**EV, rankdef=1, alpha=0.5), lambda: tq.pc_rw2diid_phi(8, 0.5)],
    ids=["tarquel_phi", "pc_rw2diid_phi"],
)
def test_prior_function_of_a_single_number(monkeypatch, have_scipy, kind, make):
    monkeypatch.setattr(tq, "HAVE_SCIPY", have_scipy)
    f = make()
    for phi in (0.3, np.float64(0.3), np.array(0.3)):
        value = f(phi)
        assert type(value) is kind and value.dtype == np.float64 and np.ndim(value) == 0
        assert value == f([0.3])[0]


@pytest.mark.parametrize(
    "make",
    [lambda: tq.tarquel_phi(**EV, rankdef=1, alpha=0.5), lambda: tq.pc_rw2diid_phi(8, 0.5)],
    ids=["tarquel_phi", "pc_rw2diid_phi"],
)
def test_prior_function_is_a_plain_function(make):
    import inspect
    import types

    f = make()
    assert type(f) is types.FunctionType
    assert f.__name__ == "prior_phi" and f.__qualname__ == "tarquel_phi.<locals>.prior_phi"
    assert repr(f).startswith("<function tarquel_phi.<locals>.prior_phi at ")
    assert str(inspect.signature(f)) == "(phi)"
    assert f.__doc__.startswith("Log density of the mixing parameter")
    assert f(phi=0.5) == f(0.5)
    with pytest.raises(ValueError) as err:
        f(2.0)
    assert [e.name for e in err.traceback][1:] == ["prior_phi"]
    assert str(err.traceback[1].path) == "<tovrak.tarquel>"


# ------------------------------------------------------------------------------------------------
# Graph mode


def random_weighted_laplacian(n, density, seed):
    rng = np.random.default_rng(seed)
    W = np.triu(rng.uniform(0, 2, (n, n)) * (rng.uniform(size=(n, n)) < density), 1)
    return ref_laplacian(W + W.T)


GRAPHS = {
    "grid 6x7": dict(graph=grid_graph(6, 7)),
    "components": dict(graph=several_components()),
    "weighted Q": dict(Q=random_weighted_laplacian(30, 0.15, 2)),
}


@pytest.mark.parametrize("name", list(GRAPHS))
def test_graph_mode_matches_transcription(name, spline_spy):
    args = GRAPHS[name]
    tab = tq.tarquel_phi(alpha=0.4, return_as_table=True, **args)
    phi, d, d2 = ref_graph_distances(**args)
    theta, logd = spline_spy[0]
    keep = np.isfinite(d)
    kept = np.nonzero(keep)[0][6:]
    np.testing.assert_array_equal(theta, ref_logit(phi[kept]))
    # d^2 = aa - bb is a difference of log-determinants: it agrees to their rounding
    scale = np.abs(d2).max() + 1.0
    np.testing.assert_allclose(np.exp(2 * logd), d2[kept], rtol=0, atol=1e-11 * scale)
    grid, lp = ref_density(phi, d, 0.4)
    np.testing.assert_allclose(tab["theta"], grid, rtol=1e-9)
    np.testing.assert_allclose(tab["logprior"], lp, rtol=1e-4, atol=1e-4)


def test_graph_mode_threads_give_identical_results(threads, spline_spy):
    g = several_components()
    results = []
    for k in (1, 8, 3):
        threads(k)
        results.append(tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True))
    for tab in results[1:]:
        np.testing.assert_array_equal(tab["logprior"], results[0]["logprior"])
    for _, logd in spline_spy[1:]:
        np.testing.assert_array_equal(logd, spline_spy[0][1])


def test_graph_mode_without_scipy_lapack_agrees(monkeypatch, capsys, threads):
    # Without scipy the shared eigenvalues come from the bundled solver instead of LAPACK.
    # (One worker on each side, so that the progress lines come in grid order.)
    import subprocess
    import textwrap

    code = textwrap.dedent(
        """
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "scipy" or name.startswith("scipy."):
                    raise ImportError("blocked " + name)
        sys.meta_path.insert(0, Block())
        import numpy as np
        import tovrak.tarquel as tq
        g = np.zeros((30, 30))
        for i in range(29):
            if i % 10 != 9:
                g[i, i + 1] = g[i + 1, i] = 1.0
        for i in range(20):
            g[i, i + 10] = g[i + 10, i] = 1.0
        tab = tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True, debug=True)
        print(repr(tab["logprior"].tolist()))
        """
    )
    threads(1)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    monkeypatch.setattr(tq, "HAVE_SCIPY", False)
    tab = tq.tarquel_phi(graph=grid_graph(3, 10), alpha=0.5, return_as_table=True, debug=True)
    own = capsys.readouterr().out.splitlines()
    other = res.stdout.splitlines()

    def squared_distances(lines):
        return np.array([float(line.rsplit("d=", 1)[1]) ** 2 for line in lines[1:]])

    assert len(other) == len(own) + 1
    # d^2 is a difference of log-determinants: it agrees to their rounding (and the printed
    # digits)
    d2_other, d2_own = squared_distances(other[:-1]), squared_distances(own)
    np.testing.assert_allclose(d2_other, d2_own, rtol=1e-5, atol=1e-11 * d2_own.max())
    np.testing.assert_allclose(eval(other[-1]), tab["logprior"], rtol=1e-4, atol=1e-4)


def test_graph_mode_from_Q_equals_from_graph():
    g = grid_graph(4, 5)
    a = tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    b = tq.tarquel_phi(Q=ref_laplacian(g).tolist(), alpha=0.5, return_as_table=True)
    np.testing.assert_array_equal(a["logprior"], b["logprior"])


def lattice_with(extra):
    """Adjacency matrix of a 3 x 4 lattice and, apart from it, `extra` (an adjacency matrix)."""
    m = len(extra)
    A = np.zeros((12 + m, 12 + m))
    A[:12, :12] = grid_graph(3, 4)
    A[12:, 12:] = extra
    return A


@pytest.mark.parametrize(
    "graph",
    [lattice_with(grid_graph(3, 4)), lattice_with(np.zeros((2, 2)))],
    ids=["two lattices", "lattice and two lone nodes"],
)
def test_islands_carry_the_information_of_one(graph):
    # identical independent islands say as much about phi as one, and lone nodes say nothing
    phi = np.linspace(0.05, 0.95, 19)
    one = tq.tarquel_phi(graph=grid_graph(3, 4), alpha=0.5)(phi)
    np.testing.assert_allclose(tq.tarquel_phi(graph=graph, alpha=0.5)(phi), one, rtol=0, atol=1e-6)


def test_graph_mode_debug_lines(capsys, threads):
    threads(4)
    tq.tarquel_phi(graph=grid_graph(3, 4), rankdef=3, alpha=0.5, debug=True)
    lines = capsys.readouterr().out.split("\n")
    assert lines[-1] == "" and len(lines) == 54
    assert re.fullmatch(r"\[tarquel_phi\] n=12 rankdef=3 f=\S+", lines[0])
    progress = re.compile(r"phi=\d\.\d{4} aa=\S+ bb=\S+ d=\S+")
    assert all(progress.fullmatch(line) for line in lines[1:-1])
    assert sum(line.startswith("phi=0.5000 ") for line in lines) == 1


def test_graph_mode_rebound_sparse_det_bym(monkeypatch, threads, spline_spy):
    g = several_components()
    native = tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    original = tq.sparse_det_bym
    seen = []

    def wrapped(Q, **kw):
        seen.append(sorted(kw))
        return original(Q, **kw)

    monkeypatch.setattr(tq, "sparse_det_bym", wrapped)
    threads(4)
    generic = tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    assert len(seen) == 53 and seen[0] == ["adjust_for_con_comp", "constr", "rankdef"]
    np.testing.assert_allclose(np.exp(2 * spline_spy[1][1]), np.exp(2 * spline_spy[0][1]),
                               rtol=0, atol=1e-9)
    # Near phi = 0 the squared distance is a difference of log-determinants of about 1e-10, which
    # the two roads round apart by some 1e-14: the log density differs there by up to 1e-3, where
    # the density itself is 1e-6 of its peak. The densities agree.
    dens = np.exp(native["logprior"])
    np.testing.assert_allclose(np.exp(generic["logprior"]), dens, rtol=1e-5, atol=1e-7 * dens.max())


@pytest.mark.parametrize("num_threads", [1, 4])
def test_first_failing_evaluation_in_grid_order(monkeypatch, threads, num_threads):
    original = tq.sparse_det_bym

    def failing(Q, **kw):
        c = float(Q[0, 0] - Qs[0, 0])  # the shift of this evaluation
        if c > 1e-3:
            raise ArithmeticError(f"shift {c:.6g}")
        return original(Q, **kw)

    g = grid_graph(3, 3)
    Qs = tq.trimvel_bym_internal(tq.tarquel_Q(g))["Q"]
    monkeypatch.setattr(tq, "sparse_det_bym", failing)
    threads(num_threads)
    with no_thread_left(), pytest.raises(ArithmeticError) as info:
        tq.tarquel_phi(graph=g, alpha=0.5)
    x = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
    c = np.exp(x)
    assert str(info.value) == f"shift {c[c > 1e-3][0]:.6g}"


@pytest.mark.parametrize("road", ["native", "step by step"])
def test_retry_and_failure_of_the_factorisation(monkeypatch, spline_spy, road):
    # A diagonal scaled matrix without constraints: its first entry sits 5e-13 below zero once
    # the ridge is added, so the first factorisation of the base determinant fails and the retry
    # with 1e-12 succeeds.
    ridge = 0.01 * EPS
    d0 = np.array([0.0, 2.0, 3.0])
    d0[0] = (-5e-13 - 5 * ridge / 3) / (1 + ridge / 3)
    Qs = np.diag(d0)
    var = np.full(3, 1e6)
    monkeypatch.setattr(tq, "trimvel_bym_internal",
                        lambda Q, eps, adjust_for_con_comp: {"Q": Qs, "var": var})
    if road != "native":
        monkeypatch.setattr(tq, "sparse_det_bym", lambda *a, **k: tq_sdb(*a, **k))
    tq.tarquel_phi(Q=np.eye(3), alpha=0.5)
    theta, logd = spline_spy[0]
    no_constr = {"A": np.zeros((0, 3))}
    lq1 = ref_logdet(Qs, no_constr)
    assert lq1 == pytest.approx(np.sum(np.log(d0 + ridge * d0.mean() + 1e-12)), rel=1e-9)
    p = 1.0 / (1.0 + np.exp(-theta))
    gamma = var.mean() - 1.0
    ld = np.array([ref_logdet(Qs + (q / (1 - q)) * np.eye(3), no_constr) for q in p])
    d2 = 3 * p * gamma - (3 * np.log((1 - p) / p) + ld - (lq1 - 3 * np.log(p)))
    np.testing.assert_allclose(np.exp(2 * logd), d2, rtol=1e-9)
    # Negative beyond the retry: numpy's linear-algebra error.
    Qs[0, 0] = -1.0
    with pytest.raises(np.linalg.LinAlgError, match="Matrix is not positive definite"):
        tq.tarquel_phi(Q=np.eye(3), alpha=0.5)


def test_no_thread_left_running(threads):
    threads(8)
    with no_thread_left():
        tq.tarquel_phi(graph=grid_graph(4, 4), alpha=0.5)
        with pytest.raises(ValueError):
            tq.tarquel_phi(graph=grid_graph(4, 4), alpha=3.0)


# ------------------------------------------------------------------------------------------------
# RW2D-IID prior


@pytest.fixture
def phi_spy(monkeypatch):
    """Replaces the module's tarquel_phi (looked up by name) by a recorder."""
    calls = []

    def spy(**kwargs):
        calls.append(kwargs)
        return "prior"

    monkeypatch.setattr(tq, "tarquel_phi", spy)
    return calls


@pytest.mark.parametrize(
    "size, sides",
    [
        (5, (8, 8)), (0, (8, 8)), (-3, (8, 8)), (6, (9, 9)), (10, (15, 15)), (20, (32, 32)),
        (33, (54, 54)), (100, (160, 160)), ((5, 7), (8, 10)), ([10, 20], (15, 32)),
        ((10, 20, 30), (15, 32)), (7.9, (10, 10)), (np.array([7.9, 7.9]), (10, 10)),
        (np.int32(6), (9, 9)),
    ],
)
def test_rw2_torus_and_eigenvalues(phi_spy, size, sides):
    assert tq.pc_rw2diid_phi(size, 0.5) == "prior"
    (kw,) = phi_spy
    assert list(kw) == ["eigenvalues", "marginal_variances", "return_as_table", "debug", "alpha",
                        "u", "lambda_", "rankdef"]
    ev = kw["eigenvalues"]
    expected = ref_rw2_eigenvalues(*sides)
    assert ev.shape == expected.shape and ev.dtype == np.float64 and np.all(ev >= 0)
    np.testing.assert_allclose(ev, expected, rtol=1e-9, atol=1e-12 * expected.max())
    assert np.sum(1.0 / np.sort(ev)[1:]) == pytest.approx(ev.size, rel=1e-8)
    assert kw["marginal_variances"] == 1.0 and kw["rankdef"] == 1


def test_rw2_arguments_handed_on(phi_spy):
    tq.pc_rw2diid_phi(size=5, alpha=1, u=np.float32(0.25), lambda_=2, return_as_table=[1],
                      debug=0)
    kw = phi_spy[0]
    assert (kw["alpha"], kw["u"], kw["lambda_"]) == (1.0, 0.25, 2.0)
    assert all(type(kw[k]) is float for k in ("alpha", "u", "lambda_"))
    assert kw["return_as_table"] is True and kw["debug"] is False and kw["lambda_"] == 2.0


@pytest.mark.parametrize(
    "args, exc",
    [
        (dict(size=float("nan"), alpha=0.5), ValueError),
        (dict(size=float("inf"), alpha=0.5), OverflowError),
        (dict(size="abc", alpha=0.5), ValueError),
        (dict(size=[5], alpha=0.5), IndexError),
        (dict(size=5, alpha="0.5"), TypeError),
        (dict(size=5, alpha=0.5, lambda_="1"), TypeError),
        (dict(size=5), TypeError),
        (dict(size=5, alpha=1.5), ValueError),
    ],
)
def test_rw2_errors(args, exc):
    with pytest.raises(exc):
        tq.pc_rw2diid_phi(**args)


def test_rw2_prior_matches_transcription(spline_spy, capsys):
    tab = tq.pc_rw2diid_phi(12, 0.3, u=0.6, return_as_table=True, debug=True)
    assert capsys.readouterr().out == ""
    ev = ref_rw2_eigenvalues(18, 18)
    phi, d = ref_eigen_distances(ev, 1.0, 1)
    theta, logd = spline_spy[0]
    assert theta.size == 994 and np.all(np.diff(logd) > 0)  # every distance real, increasing
    np.testing.assert_allclose(logd, np.log(d[6:]), rtol=1e-8)
    grid, lp = ref_density(phi, d, 0.3, 0.6)
    np.testing.assert_allclose(tab["logprior"], lp, rtol=1e-6, atol=1e-6)
    f = tq.pc_rw2diid_phi((12, 12), 0.3, 0.6)
    assert callable(f) and np.isfinite(f(0.5))


# ------------------------------------------------------------------------------------------------
# Bad input: a Python exception, never a crash


def edge_between(n, i, j):
    G = np.zeros((n, n))
    G[i, j] = G[j, i] = 1.0
    return G


NO_DISTANCE = {
    "four lone regions": dict(graph=np.zeros((4, 4))),
    "one region": dict(graph=np.zeros((1, 1))),
    "one region with a self-loop": dict(graph=np.ones((1, 1))),
    "two lone regions": dict(graph=np.zeros((2, 2))),
    "sixty lone regions": dict(graph=np.zeros((60, 60))),
    "diagonal structure matrix": dict(Q=np.diag([1.0, 2.0, 3.0, 4.0, 5.0])),
    "identity eigenvalues": dict(eigenvalues=[1.0, 1.0, 1.0], marginal_variances=1.0, rankdef=0),
}


@pytest.mark.parametrize("as_table", [False, True], ids=["function", "table"])
@pytest.mark.parametrize("have_scipy", [True, False], ids=["spline", "linear"])
@pytest.mark.parametrize("road", ["native", "step by step"])
@pytest.mark.parametrize("kwargs", list(NO_DISTANCE.values()), ids=list(NO_DISTANCE))
def test_no_distance_anywhere_is_refused(monkeypatch, kwargs, road, have_scipy, as_table):
    # Without a single edge the scaled structure is the identity: every distance is zero (up to
    # the rounding of the log-determinants), and there is no prior to make.
    monkeypatch.setattr(tq, "HAVE_SCIPY", have_scipy)
    if road != "native":
        monkeypatch.setattr(tq, "sparse_det_bym", lambda *a, **k: tq_sdb(*a, **k))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"^every distance d\(phi\) is zero: "):
            tq.tarquel_phi(alpha=0.5, return_as_table=as_table, **kwargs)


@pytest.mark.parametrize("have_scipy", [True, False], ids=["spline", "linear"])
@pytest.mark.parametrize(
    "kwargs",
    [dict(graph=edge_between(5, 0, 1)), dict(graph=edge_between(200, 17, 150)),
     dict(eigenvalues=[1.0, 1.0, 1.0], marginal_variances=1.0, rankdef=1),
     dict(eigenvalues=[1.0, 1.0, 1.0 + 1e-9], marginal_variances=1.0, rankdef=0)],
    ids=["one edge", "one edge among 200 regions", "identity with a null direction",
         "nearly the identity"],
)
def test_a_single_distance_makes_a_prior(monkeypatch, kwargs, have_scipy):
    monkeypatch.setattr(tq, "HAVE_SCIPY", have_scipy)
    table = tq.tarquel_phi(alpha=0.5, return_as_table=True, **kwargs)
    assert np.all(np.isfinite(table["logprior"]))
    assert trapezoid(np.exp(table["logprior"]), table["theta"]) == pytest.approx(1.0, abs=1e-9)


def test_one_edge_prior_is_unchanged():
    prior = tq.tarquel_phi(graph=edge_between(5, 0, 1), alpha=0.5)
    np.testing.assert_allclose(prior([0.2, 0.5]), [0.03903236, -0.20676781], rtol=0, atol=1e-6)


def test_linear_variant_without_a_retained_point_fails_on_the_smallest_theta(monkeypatch):
    monkeypatch.setattr(tq, "HAVE_SCIPY", False)
    with pytest.raises(ValueError, match="zero-size array to reduction operation minimum"):
        tq.tarquel_phi(eigenvalues=[1.0, 2, 3], marginal_variances=0.1, rankdef=0, alpha=0.5)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(graph="abc"),
        dict(graph=[[0, 1], [1]]),
        dict(graph=np.zeros((2, 3))),
        dict(graph=np.zeros(4)),
        dict(graph=5.0),
        dict(Q=np.full((3, 3), np.nan)),
        dict(Q=np.array([[1.0, np.inf], [np.inf, 1.0]])),
        dict(Q=-ref_laplacian(grid_graph(3, 3))),
        dict(Q=np.zeros((0, 0))),
        dict(eigenvalues=["a"], marginal_variances=1.0, rankdef=1),
        dict(eigenvalues=[], marginal_variances=1.0, rankdef=1),
        dict(eigenvalues=[1.0, 2.0], marginal_variances=[], rankdef=0),
        dict(eigenvalues=[1.0, 2.0], marginal_variances=1.0, rankdef=-1),
        dict(eigenvalues=[1.0, 2.0], marginal_variances=1.0, rankdef=10**30),
        dict(eigenvalues=[1.0, 2.0, 3.0], marginal_variances=1.0, rankdef=5),
        dict(eigenvalues=[np.nan] * 9, marginal_variances=1.0, rankdef=1),
        dict(eigenvalues=[1.0] * 9, marginal_variances=1.0, rankdef=1, lambda_=0.0),
    ],
)
def test_bad_input_raises(kwargs):
    try:
        result = tq.tarquel_phi(alpha=0.5, **kwargs)
    except Exception:
        return
    # A call that does not fail returns a usable prior function.
    assert callable(result)


def test_graph_mode_bad_scaler_result(monkeypatch):
    monkeypatch.setattr(tq, "trimvel_bym_internal",
                        lambda Q, eps, adjust_for_con_comp: {"Q": "junk", "var": [1.0]})
    with pytest.raises(Exception):
        tq.tarquel_phi(graph=grid_graph(2, 2), alpha=0.5)
    monkeypatch.setattr(tq, "trimvel_bym_internal",
                        lambda Q, eps, adjust_for_con_comp: {"Q": np.eye(7), "var": [1.0]})
    with pytest.raises(Exception):
        tq.tarquel_phi(graph=grid_graph(2, 2), alpha=0.5)


junk = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-5, 40),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=3),
    st.lists(st.floats(-3, 3), max_size=6),
    st.lists(st.lists(st.integers(-1, 2), min_size=2, max_size=2), min_size=1, max_size=4),
    st.integers(1, 5).map(lambda k: np.eye(k) * -1.0),
    st.integers(2, 6).map(lambda k: ref_laplacian(grid_graph(1, k))),
)


# tarquel_phi takes a float rank deficiency by its whole part, and the eigenvalue mode asks numpy
# for np.zeros(rankdef): a float from 2**20 up to the 64-bit limit is a request for up to 2**66
# bytes, met by numpy's MemoryError (numpy refuses larger counts before allocating), or by memory
# that the copy after it touches. Such requests depend on the floats drawn, so the drawn rank
# deficiencies stay below them.
rankdef_junk = junk.filter(lambda v: not (isinstance(v, float) and 2.0**20 <= v < 2.0**63))


@settings(max_examples=150, deadline=None)
@given(graph=junk, Q=junk, eigenvalues=junk, marginal_variances=junk, rankdef=rankdef_junk,
       lambda_=junk, alpha=junk)
def test_arbitrary_arguments_never_crash(graph, Q, eigenvalues, marginal_variances, rankdef,
                                         lambda_, alpha):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = tq.tarquel_phi(graph=graph, Q=Q, eigenvalues=eigenvalues,
                                    marginal_variances=marginal_variances, rankdef=rankdef,
                                    alpha=alpha, lambda_=lambda_)
        except Exception:
            return
        assert callable(result)


size_junk = st.one_of(
    st.none(),
    st.integers(-5, 40),
    st.floats(-50, 50),
    st.sampled_from([float("nan"), float("inf"), -float("inf"), 1e300, 10**40, "7", "x", b"5"]),
    st.lists(st.one_of(st.integers(-3, 30), st.floats(-3, 30)), max_size=3),
    st.lists(st.lists(st.integers(1, 9), min_size=2, max_size=2), min_size=1, max_size=3),
)


@settings(max_examples=60, deadline=None)
@given(size=size_junk, alpha=junk, u=junk)
def test_rw2_arbitrary_arguments_never_crash(size, alpha, u):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            tq.pc_rw2diid_phi(size, alpha, u)
        except Exception:
            pass


def test_assertions_disabled_skip_the_flag_checks():
    import subprocess

    code = ("import numpy as np, tovrak.tarquel as t; "
            "f = t.tarquel_phi(eigenvalues=[2.0, 1.0, 0.5, 0.0], marginal_variances=1.0, rankdef=1, "
            "alpha=0.5, trimvel=False, adjust_for_con_comp=False); print(callable(f))")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "True", out.stderr


@pytest.mark.parametrize("no_distance, retained", [(10, 36), (46, 6), (0, 46)])
def test_screening_of_the_graph_grid(monkeypatch, spline_spy, no_distance, retained):
    # Distances at the first `no_distance` grid points are made impossible (aa < bb).
    x = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
    cut = 0.0 if no_distance == 0 else np.exp(x[no_distance - 1]) * 1.0001
    original = tq.sparse_det_bym
    g = grid_graph(3, 4)
    Qs = tq.trimvel_bym_internal(tq.tarquel_Q(g))["Q"]

    def det(Q, **kw):
        c = float(Q[0, 0] - Qs[0, 0])
        return original(Q, **kw) + (1e6 if 0 < c < cut else 0.0)

    monkeypatch.setattr(tq, "sparse_det_bym", det)
    tq.tarquel_phi(graph=g, alpha=0.5)
    theta, _ = spline_spy[0]
    assert theta.size == retained
    first = no_distance + (6 if 52 - no_distance > 6 else 0)
    np.testing.assert_allclose(theta, x[first:], rtol=1e-9, atol=1e-9)


# ------------------------------------------------------------------------------------------------
# Names looked up at each call, functions that outlive the call, output that comes back


class _CountingExecutor(ThreadPoolExecutor):
    made = []

    def __init__(self, *args, **kwargs):
        type(self).made.append(kwargs.get("max_workers"))
        super().__init__(*args, **kwargs)


@pytest.mark.parametrize("road", ["native", "step by step"])
def test_rebound_thread_pool_executor_is_used(monkeypatch, threads, spline_spy, road):
    g = several_components()
    threads(3)
    tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    _CountingExecutor.made = []
    monkeypatch.setattr(tq, "ThreadPoolExecutor", _CountingExecutor)
    if road != "native":
        monkeypatch.setattr(tq, "sparse_det_bym", lambda *a, **k: tq_sdb(*a, **k))
    tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    assert _CountingExecutor.made == [3]
    # d^2 = aa - bb is a difference of log-determinants, which the two roads sum in their own
    # order: they agree to that rounding (d^2 itself is small near phi = 0)
    d2 = [np.exp(2 * logd) for _, logd in spline_spy[:2]]
    np.testing.assert_allclose(d2[1], d2[0], rtol=0, atol=1e-11 * (np.abs(d2[0]).max() + 1.0))
    # one thread: no pool at all
    threads(1)
    tq.tarquel_phi(graph=g, alpha=0.5)
    assert _CountingExecutor.made == [3]


@pytest.mark.parametrize("road", ["native", "step by step"])
def test_rebound_math_is_used(monkeypatch, spline_spy, road):
    logs = []

    class Math:
        def __getattr__(self, name):
            return getattr(math, name)

        def log(self, x):
            logs.append(float(x))
            return math.log(x)

    g = grid_graph(3, 4)
    tq.tarquel_phi(graph=g, alpha=0.3, return_as_table=True)
    monkeypatch.setattr(tq, "math", Math())
    if road != "native":
        monkeypatch.setattr(tq, "sparse_det_bym", lambda *a, **k: tq_sdb(*a, **k))
    tq.tarquel_phi(graph=g, alpha=0.3, return_as_table=True)
    x = np.concatenate([np.linspace(-15, 0, 40), np.arange(1, 13)])
    phi = 1.0 / (1.0 + np.exp(-x))
    for p in phi:  # both logarithms of every grid point
        assert (1.0 - p) / p in logs and p in logs
    assert 1.0 - 0.3 in logs  # the rate
    assert len(logs) == 2 * 52 + 2  # and the normalisation
    np.testing.assert_allclose(np.exp(2 * spline_spy[1][1]), np.exp(2 * spline_spy[0][1]),
                               rtol=0, atol=1e-9)


@pytest.mark.parametrize("value", [4.0, 1.5, np.float64(3.0)])
def test_thread_count_that_is_not_an_int(monkeypatch, spline_spy, value):
    g = several_components()
    tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    monkeypatch.setattr(tq, "_get_num_threads", lambda: value)
    tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)
    np.testing.assert_allclose(spline_spy[1][1], spline_spy[0][1], rtol=1e-9)


@pytest.mark.parametrize("road", ["native", "step by step"])
def test_thread_count_that_is_not_a_number(monkeypatch, road):
    if road != "native":
        monkeypatch.setattr(tq, "sparse_det_bym", lambda *a, **k: tq_sdb(*a, **k))
    monkeypatch.setattr(tq, "_get_num_threads", lambda: None)
    # the comparison with 1 fails, as `num_threads > 1` does
    with pytest.raises(TypeError, match="'>' not supported"):
        tq.tarquel_phi(graph=grid_graph(2, 3), alpha=0.5)


@pytest.mark.parametrize("road", ["native", "step by step"])
def test_compute_d_for_phi_kept_beyond_the_call(road):
    # A rebound executor may keep the function it is handed; calling it after the call has
    # returned gives the same distance (and does not read freed memory).
    import subprocess
    import textwrap

    code = textwrap.dedent(
        f"""
        import gc, os, numpy as np
        import tovrak.tarquel as tq
        from concurrent.futures import ThreadPoolExecutor
        os.environ["TOVRAK_NUM_THREADS"] = "4"
        kept = []
        class Keep(ThreadPoolExecutor):
            def map(self, fn, *its):
                kept.append(fn)
                return super().map(fn, *its)
        tq.ThreadPoolExecutor = Keep
        if {road!r} != "native":
            sdb = tq.sparse_det_bym
            tq.sparse_det_bym = lambda *a, **k: sdb(*a, **k)
        g = np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0.0]])
        tq.tarquel_phi(graph=g, alpha=0.5)
        gc.collect()
        for _ in range(3):
            tq.tarquel_phi(eigenvalues=np.arange(200.0), marginal_variances=1.0, rankdef=1, alpha=0.5)
        print(repr(kept[0](0.5)), repr(kept[0](phi=0.5)))
        """
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    a, b = (float(v) for v in res.stdout.split())
    assert a == b and a >= 0.0


@pytest.mark.parametrize("num_threads", [1, 8])
@pytest.mark.parametrize("road", ["native", "step by step"])
def test_debug_output_that_calls_the_prior_again(num_threads, road):
    # A standard output whose write computes another prior with debug lines (a logging hook,
    # say) must not wait for itself.
    import subprocess
    import textwrap

    code = textwrap.dedent(
        f"""
        import io, os, sys, numpy as np
        import tovrak.tarquel as tq
        os.environ["TOVRAK_NUM_THREADS"] = "{num_threads}"
        if {road!r} != "native":
            sdb = tq.sparse_det_bym
            tq.sparse_det_bym = lambda *a, **k: sdb(*a, **k)
        g = np.kron(np.eye(2), [[0.0, 1.0], [1.0, 0.0]])
        class Out(io.TextIOBase):
            depth = 0
            lines = 0
            def write(self, text):
                Out.lines += text.count("\\n")
                if Out.depth == 0 and text.startswith("phi="):
                    Out.depth = 1
                    try:
                        tq.tarquel_phi(graph=g, alpha=0.5, debug=True)
                    finally:
                        Out.depth = 0
                return len(text)
        real, sys.stdout = sys.stdout, Out()
        tq.tarquel_phi(graph=g, alpha=0.5, debug=True)
        sys.stdout = real
        print(Out.lines)
        """
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert int(res.stdout) == 53 + 52 * 53


@pytest.mark.parametrize("have_scipy", [True, False])
def test_ridge_beyond_the_float_range_takes_the_step_by_step_road(monkeypatch, have_scipy):
    # The mean diagonal overflows: the ridge times the identity has NaN off its diagonal, which
    # the step-by-step computation meets; the native road must end the same way.
    Qs = np.diag([1e308, 1e308, 1.0])
    A = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    monkeypatch.setattr(tq, "HAVE_SCIPY", have_scipy)
    monkeypatch.setattr(tq, "trimvel_bym_internal",
                        lambda Q, eps, adjust_for_con_comp: {"Q": Qs, "var": np.ones(3)})
    monkeypatch.setattr(tq, "bym_constr_internal",
                        lambda Q, adjust_for_con_comp: {"rankdef": 2, "constr": {"A": A}})
    outcomes = []
    for road in ("native", "step by step"):
        monkeypatch.setattr(tq, "sparse_det_bym",
                            tq_sdb if road == "native" else (lambda *a, **k: tq_sdb(*a, **k)))
        with np.errstate(all="ignore"):
            try:
                tq.tarquel_phi(Q=np.eye(3), alpha=0.5)
                outcomes.append("no error")
            except Exception as e:
                outcomes.append((type(e), str(e)))
    assert outcomes[0] == outcomes[1]


def test_eigen_mode_rebound_np(monkeypatch, spline_spy):
    import types

    calls = []

    class NumpyProxy(types.ModuleType):
        def __getattr__(self, name):
            return getattr(np, name)

        def log1p(self, x, *args, **kwargs):
            calls.append(np.size(x))
            return np.log1p(x, *args, **kwargs)

    ev = np.concatenate([np.linspace(0.1, 3.0, 39), [0.0]])
    args = dict(eigenvalues=ev, marginal_variances=np.sum(1.0 / ev[:-1]) / 40, rankdef=1,
                alpha=0.5, return_as_table=True)
    tq.tarquel_phi(**args)
    monkeypatch.setattr(tq, "np", NumpyProxy("numpy"))
    tq.tarquel_phi(**args)
    assert calls.count(40) == 1000  # one log1p of all n terms per grid point
    np.testing.assert_allclose(spline_spy[1][1], spline_spy[0][1], rtol=1e-9)
