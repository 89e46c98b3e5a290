"""Host generalized-variance scaler: tovrak.trimvel.trimvel_internal."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tovrak import trimvel
from tovrak.trimvel import trimvel_internal

SQRT_EPS = math.sqrt(np.finfo(float).eps)


def reference(Q, A, eps=SQRT_EPS):
    """Marginal variances by forming the generalized inverse outright."""
    Qd = np.asarray(Q, dtype=float)
    n = Qd.shape[0]
    if A is None or np.asarray(A).size == 0:
        U = np.eye(n)
    else:
        _, s, vh = np.linalg.svd(np.asarray(A, dtype=float), full_matrices=True)
        U = vh[int((s > 1e-12 * s.max()).sum()):].T
    S = U.T @ (Qd + eps * float(np.mean(np.diag(Qd))) * np.eye(n)) @ U
    v = np.diag(U @ np.linalg.inv(S) @ U.T)
    g = float(np.exp(np.mean(np.log(v))))
    return g * Qd, v / g


def path_laplacian(n, w=1.0):
    Q = np.zeros((n, n))
    for i in range(n - 1):
        Q[i, i + 1] = Q[i + 1, i] = -w
    return Q - np.diag(Q.sum(axis=1))


def test_two_node_laplacian():
    Q = path_laplacian(2)
    out = trimvel_internal(Q, constr={"A": np.ones((1, 2)), "e": np.zeros(1)}, eps=SQRT_EPS)
    assert list(out) == ["Q", "var"]
    # Sigma = [[1, -1], [-1, 1]] / (4 + 2 * ridge): both variances equal, so var = 1, g = v
    np.testing.assert_allclose(out["var"], [1.0, 1.0], rtol=1e-14)
    np.testing.assert_allclose(out["Q"], 0.25 * Q, rtol=1e-7)
    assert out["Q"] is not Q and out["Q"].dtype == np.float64


@pytest.mark.parametrize("n", [3, 10, 40])
def test_path_graph_matches_formed_inverse(n):
    Q = path_laplacian(n, 0.7)
    A = np.ones((1, n))
    out = trimvel_internal(Q, constr={"A": A}, eps=SQRT_EPS)
    Qs, v = reference(Q, A)
    np.testing.assert_allclose(out["var"], v, rtol=1e-9)
    np.testing.assert_allclose(out["Q"], Qs, rtol=1e-9)
    assert math.exp(np.mean(np.log(out["var"]))) == pytest.approx(1.0, rel=1e-12)


def test_without_constraints_is_ridged_inverse():
    Q = np.array([[2.0, -1.0], [-1.0, 3.0]])
    for constr in (None, {}, {"A": None}, {"A": np.zeros((0, 2))}):
        out = trimvel_internal(Q, constr=constr, eps=0.0)
        v = np.diag(np.linalg.inv(Q))
        g = math.exp(np.mean(np.log(v)))
        np.testing.assert_allclose(out["var"], v / g, rtol=1e-14)
        np.testing.assert_allclose(out["Q"], g * Q, rtol=1e-14)


def test_accepts_nested_lists_and_does_not_modify_input():
    Q = path_laplacian(5)
    keep = Q.copy()
    a = trimvel_internal(Q, constr={"A": np.ones((1, 5))})
    b = trimvel_internal(Q.tolist(), constr={"A": [[1.0] * 5]})
    np.testing.assert_array_equal(Q, keep)
    np.testing.assert_allclose(a["var"], b["var"], rtol=1e-15)


@pytest.mark.parametrize(
    "Q, constr, exc",
    [
        (np.ones(3), None, ValueError),
        (np.ones((2, 3)), None, ValueError),
        (np.zeros((0, 0)), None, ValueError),
        (np.eye(2), {"A": np.eye(2)}, ValueError),  # no free direction
        (np.eye(3), {"A": np.ones((1, 2))}, ValueError),
        (np.eye(2), [np.ones((1, 2))], TypeError),
        (-np.eye(2), None, np.linalg.LinAlgError),
        (path_laplacian(3), None, np.linalg.LinAlgError),  # singular without ridge
    ],
)
def test_bad_input(Q, constr, exc):
    with pytest.raises(exc):
        trimvel_internal(Q, constr=constr, eps=0.0)


def test_fully_constrained_node_has_no_variance():
    with pytest.raises(ValueError, match="marginal variance"):
        trimvel_internal(np.eye(3), constr={"A": np.array([[1.0, 0.0, 0.0]])})


@st.composite
def constrained_models(draw):
    n = draw(st.integers(min_value=2, max_value=25))
    seed = draw(st.integers(min_value=0, max_value=2**32 - 1))
    rng = np.random.default_rng(seed)
    A = np.triu(rng.random((n, n)) < 0.3, 1) * rng.uniform(0.2, 2.0, size=(n, n))
    A = A + A.T
    Q = np.diag(A.sum(axis=1)) - A + np.diag(rng.uniform(0.0, 0.5, n) * (rng.random(n) < 0.3))
    Q[0, 0] += 0.1  # a positive ridge: the relative ridge of an all-zero Q would be zero
    k = draw(st.integers(min_value=1, max_value=min(3, n - 1)))
    C = rng.normal(size=(k, n))
    if k > 1 and draw(st.booleans()):
        C[-1] = C[0]  # a repeated constraint
    return Q, C


@pytest.fixture(params=["scipy", "numpy only"])
def road(request, monkeypatch):
    """Both roads of the scaler: scipy's BLAS and LAPACK, or numpy alone."""
    if request.param == "numpy only":
        monkeypatch.setattr(trimvel, "_sla", None)
    return request.param


@settings(max_examples=40, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(model=constrained_models())
def test_random_models_match_formed_inverse(road, model):
    Q, C = model
    out = trimvel_internal(Q, constr={"A": C}, eps=1e-6)
    Qs, v = reference(Q, C, eps=1e-6)
    np.testing.assert_allclose(out["var"], v, rtol=1e-6)
    np.testing.assert_allclose(out["Q"], Qs, rtol=1e-6)


@pytest.mark.parametrize(
    "A",
    [
        np.array(1.0),  # no rows at all
        np.zeros((0, 5)),  # no constraint, but for another number of nodes
        np.zeros((2, 0)),
        np.zeros(0),
        np.array([[np.inf, 1.0, 1.0]]),
        np.array([[np.nan, 1.0, 1.0]]),
    ],
)
def test_malformed_constraint_matrix_is_refused(A):
    with pytest.raises(ValueError, match="constraint matrix"):
        trimvel_internal(path_laplacian(3), constr={"A": A})
