"""Constrained log-determinant: sparse_det_bym."""

import math

import numpy as np
import pytest
import scipy.linalg as sla
from hypothesis import given, settings
from hypothesis import strategies as st

import tovrak.tarquel as tq

EPS = 0.01 * 2.0**-26
L2 = np.array([[1.0, -1.0], [-1.0, 1.0]])


def transcription(Q, A, eps=EPS, use_scipy=True):
    """The algorithm written out with numpy (and scipy's Cholesky)."""
    Qd = np.asarray(Q, dtype=float)
    n = Qd.shape[0]
    U = tq._nullspace(np.asarray(A, dtype=float))
    R = U.T @ (Qd + (eps * float(np.mean(np.diag(Qd)))) * np.eye(n)) @ U
    try:
        c = sla.cho_factor(R, lower=True)[0] if use_scipy else np.linalg.cholesky(R)
    except np.linalg.LinAlgError:
        c = np.linalg.cholesky(R + 1e-12 * np.eye(R.shape[0]))
    return 2.0 * np.sum(np.log(np.diag(c)))


def laplacian_of_random_graph(rng, n, p, weighted=True):
    A = np.triu(rng.random((n, n)) < p, 1).astype(float)
    if weighted:
        A *= rng.uniform(0.2, 3.0, size=A.shape)
    A = A + A.T
    return tq.tarquel_Q(A)


def test_two_node_laplacian():
    out = tq.sparse_det_bym(L2)
    assert isinstance(out, np.float64)
    assert out == pytest.approx(math.log(2.0000000001490115), abs=1e-15)
    det = tq.sparse_det_bym(L2, log=False)
    assert type(det) is float and det == pytest.approx(2.0000000001490115, rel=1e-15)


def test_empty_constraint_matrix_means_no_projection():
    out = tq.sparse_det_bym(L2, constr={"A": np.zeros((0, 2))})
    assert out == pytest.approx(np.log(np.linalg.det(L2 + EPS * np.eye(2))), rel=1e-6)
    assert out == pytest.approx(-21.93, abs=0.01)


def test_full_rank_constraints_leave_empty_factor():
    assert tq.sparse_det_bym(L2, constr={"A": np.eye(2)}) == 0.0
    assert tq.sparse_det_bym(L2, constr={"A": np.eye(2)}, log=False) == 1.0


def test_rankdef_is_accepted_but_unused():
    base = tq.sparse_det_bym(L2)
    assert tq.sparse_det_bym(L2, rankdef=3.7) == base
    assert tq.sparse_det_bym(L2, rankdef=True) == base


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"rankdef": "2"}, "rankdef"),
        ({"constr": {"A": np.ones((1, 2))}.items()}, "constr"),
        ({"constr": [np.ones((1, 2))]}, "constr"),
        ({"eps": "x"}, "eps"),
        ({"eps": None}, "eps"),
    ],
)
def test_argument_type_errors(kwargs, match):
    with pytest.raises(TypeError, match=match):
        tq.sparse_det_bym(L2, **kwargs)


def test_dict_subclass_constraint_is_refused():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="constr"):
        tq.sparse_det_bym(L2, constr=D(A=np.ones((1, 2))))


def test_missing_argument_and_bad_constraint_entries():
    with pytest.raises(TypeError):
        tq.sparse_det_bym()
    with pytest.raises(KeyError):
        tq.sparse_det_bym(L2, constr={"e": np.zeros(1)})
    with pytest.raises(ValueError):
        tq.sparse_det_bym(L2, constr={"A": [["a", "b"]]})
    with pytest.raises(np.linalg.LinAlgError):
        tq.sparse_det_bym(L2, constr={"A": np.ones(2)})
    with pytest.raises(ValueError):  # not square: numpy's broadcasting error
        tq.sparse_det_bym(np.ones((2, 3)), constr={"A": np.ones((1, 3))})


def test_constraint_right_hand_side_is_ignored_and_flag_unused_with_constr():
    Q = laplacian_of_random_graph(np.random.default_rng(5), 12, 0.3)
    A = np.ones((1, 12))
    base = tq.sparse_det_bym(Q, constr={"A": A})
    assert tq.sparse_det_bym(Q, constr={"A": A, "e": "anything"}) == base
    assert tq.sparse_det_bym(Q, constr={"A": A}, adjust_for_con_comp=False) == base


def test_flag_chooses_derived_constraints():
    # two components of two nodes plus a singleton
    A = np.zeros((5, 5))
    A[0, 1] = A[1, 0] = 1.0
    A[2, 3] = A[3, 2] = 2.0
    Q = tq.tarquel_Q(A)
    adj = tq.sparse_det_bym(Q)
    flat = tq.sparse_det_bym(Q, adjust_for_con_comp=False)
    per_comp = tq.bym_constr_internal(Q)["constr"]
    one_row = tq.bym_constr_internal(Q, adjust_for_con_comp=False)["constr"]
    assert adj == pytest.approx(transcription(Q, per_comp["A"]), rel=1e-12)
    # Under the single row, two directions of Q's null space survive and only the ridge lifts
    # them: each of those eigenvalues of R (about ridge = EPS * mean(diag Q)) carries rounding of
    # order n eps ||Q||, so two roads agree on the log-determinant only to about
    # 2 n eps ||Q|| / ridge (here ~5e-5), however the machine happens to round.
    ridge = EPS * float(np.mean(np.diag(Q)))
    tol = 2 * Q.shape[0] * np.finfo(float).eps * np.linalg.norm(Q, 2) / ridge
    assert flat == pytest.approx(transcription(Q, one_row["A"]), abs=tol)
    assert abs(adj - flat) > 1e4 * tol


def test_retry_with_absolute_ridge_succeeds(monkeypatch):
    # Q = 0 projects to R = 0 (a relative ridge of zero): only R + 1e-12 I factorises.
    Q = np.zeros((3, 3))
    want = 2 * 3 * 0.5 * math.log(1e-12)
    assert tq.sparse_det_bym(Q, constr={"A": np.zeros((0, 3))}) == pytest.approx(want, rel=1e-12)
    monkeypatch.setattr(tq, "HAVE_SCIPY", False)
    assert tq.sparse_det_bym(Q, constr={"A": np.zeros((0, 3))}) == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("no_scipy", [False, True])
def test_failure_after_retry_is_numpys_error(monkeypatch, no_scipy):
    if no_scipy:
        monkeypatch.setattr(tq, "la", None)
    Q = -np.eye(3)
    with pytest.raises(np.linalg.LinAlgError):
        tq.sparse_det_bym(Q, constr={"A": np.zeros((0, 3))})


def test_non_finite_matrix_gives_scipy_error_not_retry():
    Q = np.array([[np.nan, -1.0], [-1.0, 1.0]])
    with pytest.raises(ValueError, match="infs or NaNs"):
        tq.sparse_det_bym(Q, constr={"A": np.ones((1, 2))})


def test_log_false_overflow():
    Q = np.diag([1e300, 1e300, 1e300])
    with pytest.raises(OverflowError):
        tq.sparse_det_bym(Q, constr={"A": np.zeros((0, 3))}, log=False)


def test_caller_matrix_untouched_and_lists_accepted():
    Q = laplacian_of_random_graph(np.random.default_rng(1), 10, 0.4)
    keep = Q.copy()
    out = tq.sparse_det_bym(Q)
    np.testing.assert_array_equal(Q, keep)
    assert tq.sparse_det_bym(Q.tolist()) == pytest.approx(out, rel=1e-13)
    assert tq.sparse_det_bym(np.asfortranarray(Q)) == pytest.approx(out, rel=1e-13)


def test_scipy_and_numpy_roads_agree(monkeypatch):
    Q = laplacian_of_random_graph(np.random.default_rng(2), 30, 0.15)
    with_scipy = tq.sparse_det_bym(Q)
    monkeypatch.setattr(tq, "HAVE_SCIPY", False)
    assert tq.sparse_det_bym(Q) == pytest.approx(with_scipy, rel=1e-12)


def test_rebound_helpers_take_effect(monkeypatch):
    calls = []
    real = tq._nullspace

    def spy(A, rtol=1e-12):
        calls.append(A.shape)
        return real(A, rtol)

    monkeypatch.setattr(tq, "_nullspace", spy)
    tq.sparse_det_bym(L2)
    assert calls == [(1, 2)]

    class FakeLa:
        LinAlgError = np.linalg.LinAlgError

        @staticmethod
        def cho_factor(R, lower):
            return np.array([[np.e]]), lower

    monkeypatch.setattr(tq, "la", FakeLa)
    assert tq.sparse_det_bym(L2) == pytest.approx(2.0)


def test_non_symmetric_matrix_reads_lower_triangle_like_numpy():
    rng = np.random.default_rng(7)
    B = rng.normal(size=(6, 6))
    Q = B @ B.T + 6 * np.eye(6)
    Q[0, 5] += 3.0  # upper triangle only
    A = rng.normal(size=(2, 6))
    assert tq.sparse_det_bym(Q, constr={"A": A}) == pytest.approx(transcription(Q, A), rel=1e-12)


@st.composite
def random_laplacians(draw):
    n = draw(st.integers(min_value=2, max_value=40))
    p = draw(st.sampled_from([0.03, 0.08, 0.2, 0.5]))
    seed = draw(st.integers(min_value=0, max_value=2**32 - 1))
    return laplacian_of_random_graph(np.random.default_rng(seed), n, p)


@settings(max_examples=50, deadline=None)
@given(random_laplacians())
def test_log_product_of_nonzero_eigenvalues_up_to_ridge(Q):
    n = Q.shape[0]
    summary = tq.bym_constr_internal(Q)
    out = tq.sparse_det_bym(Q)
    # The sum-to-zero rows remove one null direction per component of two or more nodes; a
    # singleton keeps its null direction, which the ridge alone lifts.
    ridge = EPS * float(np.mean(np.diag(Q)))
    ev = np.linalg.eigvalsh(Q)
    nonzero = np.sort(ev)[n - np.linalg.matrix_rank(Q):]
    if summary["cc_n1"] == n:  # no edges: ridge 0, the retry's 1e-12 is what remains
        want = n * math.log(1e-12)
    else:
        want = np.sum(np.log(nonzero + ridge)) + summary["cc_n1"] * math.log(ridge)
    # a direction lifted by the ridge alone (~1e-10) carries rounding of order 1e-16 / 1e-10
    tol = 1e-8 * max(1.0, abs(want)) + 1e-5 * summary["cc_n1"]
    assert out == pytest.approx(want, abs=tol)
    assert out == pytest.approx(transcription(Q, summary["constr"]["A"]), abs=tol)


def test_concurrent_calls_agree():
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(11)
    Q = laplacian_of_random_graph(rng, 60, 0.1)
    constr = tq.bym_constr_internal(Q)["constr"]
    shifts = np.linspace(0.0, 2.0, 24)
    serial = [tq.sparse_det_bym(Q + c * np.eye(60), constr=constr) for c in shifts]
    with ThreadPoolExecutor(max_workers=6) as pool:
        threaded = list(pool.map(lambda c: tq.sparse_det_bym(Q + c * np.eye(60), constr=constr), shifts))
    assert threaded == serial


@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e170, 1e300])
@pytest.mark.parametrize("rows", [1, 2, 5])
def test_constraint_scale_leaves_result_unchanged(scale, rows):
    # Scaling A scales its singular values alike: the null space, the rank and so the result
    # stay the same, also far outside the range where squares of the entries are representable.
    Q = laplacian_of_random_graph(np.random.default_rng(4), 4, 0.7) + np.eye(4)
    A = np.ones((rows, 4))
    if rows > 1:
        A[1, :2] = 0.0  # two independent rows; any further ones repeat the first
    base = tq.sparse_det_bym(Q, constr={"A": A})
    assert base == pytest.approx(transcription(Q, A), rel=1e-12)
    assert tq.sparse_det_bym(Q, constr={"A": A * scale}) == pytest.approx(base, rel=1e-12)


def test_rebound_factorisation_is_used_as_the_interpreter_would(monkeypatch):
    class Factor:  # no LinAlgError: only looked up when the factorisation fails
        @staticmethod
        def cho_factor(R, lower):
            return np.array([[np.e]]), lower

    monkeypatch.setattr(tq, "la", Factor)
    assert tq.sparse_det_bym(L2) == pytest.approx(2.0)

    class Triple:
        LinAlgError = np.linalg.LinAlgError

        @staticmethod
        def cho_factor(R, lower):
            return np.array([[np.e]]), lower, None

    monkeypatch.setattr(tq, "la", Triple)
    with pytest.raises(ValueError, match="too many values to unpack"):
        tq.sparse_det_bym(L2)
