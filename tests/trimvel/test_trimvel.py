"""Host generalized-variance scaler: tovrak.trimvel.trimvel_internal."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.sparse.csgraph import connected_components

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


def islands(*blocks):
    """The block-diagonal matrix of the given square blocks: a graph with one island each."""
    n = sum(len(b) for b in blocks)
    Q = np.zeros((n, n))
    at = 0
    for b in blocks:
        m = len(b)
        Q[at:at + m, at:at + m] = b
        at += m
    return Q


def ring_laplacian(n):
    Q = path_laplacian(n)
    Q[0, n - 1] = Q[n - 1, 0] = -1.0
    Q[0, 0] = Q[n - 1, n - 1] = 2.0
    return Q


def lattice_laplacian(rows, cols):
    idx = np.arange(rows * cols).reshape(rows, cols)
    adj = np.zeros((rows * cols, rows * cols))
    for a, b in [(idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])]:
        adj[a.ravel(), b.ravel()] = adj[b.ravel(), a.ravel()] = 1.0
    return np.diag(adj.sum(axis=1)) - adj


def reference_by_island(Q, A, eps=SQRT_EPS):
    """The islands of Q's symmetrised pattern found by scipy, each scaled by the formed inverse
    under the rows of A restricted to it (rows zero there dropped); a lone node gives 1 and 1.
    None when an island's constraints leave it no free direction."""
    Qd = np.asarray(Q, dtype=float)
    n = Qd.shape[0]
    pattern = (Qd != 0) & ~np.eye(n, dtype=bool)
    k, labels = connected_components(pattern | pattern.T, directed=False)
    Qs, var = Qd.copy(), np.empty(n)
    for label in range(k):
        c = np.flatnonzero(labels == label)
        if c.size == 1:
            Qs[c[0], c[0]], var[c[0]] = 1.0, 1.0
            continue
        Ac = None if A is None else np.asarray(A, dtype=float)[:, c]
        if Ac is not None:
            Ac = Ac[np.abs(Ac).sum(axis=1) > 0]
            if np.linalg.matrix_rank(Ac) == c.size:
                return None
        Qc, v = reference(Qd[np.ix_(c, c)], Ac, eps)
        Qs[np.ix_(c, c)], var[c] = Qc, v
    return Qs, var


def geometric_mean(v):
    return math.exp(np.mean(np.log(v)))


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


@pytest.mark.parametrize(
    "Q, A",
    [
        (path_laplacian(3) + np.eye(3), [[1.0, 0.0, 0.0]]),  # connected
        # a component of two nodes held by two constraints, beside a free one
        (islands(path_laplacian(2), path_laplacian(3)),
         [[1.0, 2.0, 0.0, 0.0, 1.0], [1.0, -1.0, 0.0, 0.0, 0.0]]),
    ],
)
def test_fully_constrained_node_has_no_variance(Q, A):
    with pytest.raises(ValueError, match="marginal variance"):
        trimvel_internal(Q, constr={"A": np.array(A)})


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
    # sparse random graphs: often connected, often with islands and lone nodes
    Q, C = model
    want = reference_by_island(Q, C, eps=1e-6)
    if want is None:
        with pytest.raises(ValueError, match="marginal variance"):
            trimvel_internal(Q, constr={"A": C}, eps=1e-6)
        return
    out = trimvel_internal(Q, constr={"A": C}, eps=1e-6)
    np.testing.assert_allclose(out["var"], want[1], rtol=1e-6)
    np.testing.assert_allclose(out["Q"], want[0], rtol=1e-6)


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


# --- Graphs with several connected components (islands) ----------------------------------------

RING_AND_PAIR = islands(ring_laplacian(4), path_laplacian(2))


def with_edge(Q, i, j):
    """Q with the edge i-j (weight 1) added to its Laplacian."""
    Q = Q.copy()
    Q[i, j] -= 1.0
    Q[j, i] -= 1.0
    Q[i, i] += 1.0
    Q[j, j] += 1.0
    return Q


@pytest.mark.parametrize(
    "Q",
    [path_laplacian(7, 0.3), lattice_laplacian(3, 4), with_edge(RING_AND_PAIR, 3, 4)],
    ids=["path", "lattice", "ring and pair joined"],
)
def test_connected_graph_is_scaled_as_one_piece(road, Q):
    n = len(Q)
    A = np.vstack([np.ones(n), np.linspace(-1.0, 1.0, n)])
    out = trimvel_internal(Q, constr={"A": A})
    Qs, v = reference(Q, A)
    np.testing.assert_allclose(out["var"], v, rtol=1e-9)
    np.testing.assert_allclose(out["Q"], Qs, rtol=1e-9)


def test_connected_graph_gives_the_numbers_of_a_single_piece():
    # A stored case: the ring of 4 under the sum-to-zero row, Sigma = pinv(Q) up to the ridge,
    # whose diagonal is 5/16 at every node; so var = 1 and Q is scaled by 5/16 / (1 + O(eps)).
    out = trimvel_internal(ring_laplacian(4), constr={"A": np.ones((1, 4))})
    np.testing.assert_allclose(out["var"], np.ones(4), rtol=1e-14)
    np.testing.assert_allclose(out["Q"], ring_laplacian(4) * 5 / 16, rtol=1e-7)


@pytest.mark.parametrize(
    "blocks",
    [
        [ring_laplacian(4), path_laplacian(2)],
        [lattice_laplacian(3, 4), lattice_laplacian(3, 4)],
        [path_laplacian(3, 0.5), np.zeros((1, 1)), ring_laplacian(5), 2.5 * np.ones((1, 1))],
    ],
    ids=["ring and pair", "two lattices", "islands and lone nodes"],
)
def test_each_island_is_scaled_on_its_own(road, blocks):
    Q = islands(*blocks)
    keep = Q.copy()
    out = trimvel_internal(Q, constr={"A": np.ones((1, len(Q))), "e": np.zeros(1)})
    np.testing.assert_array_equal(Q, keep)
    assert out["Q"] is not Q and out["Q"].dtype == np.float64
    at, Qs = 0, np.zeros_like(Q)
    for b in blocks:
        m = len(b)
        nodes = slice(at, at + m)
        if m == 1:  # a lone node: entry 1, variance 1, whatever its diagonal
            Qs[nodes, nodes] = 1.0
            assert out["var"][at] == 1.0
        else:
            # the island's block and variances are those of the island alone
            alone = trimvel_internal(b, constr={"A": np.ones((1, m))})
            Qs[nodes, nodes] = alone["Q"]
            np.testing.assert_array_equal(out["var"][nodes], alone["var"])
            assert geometric_mean(out["var"][nodes]) == pytest.approx(1.0, rel=1e-12)
        at += m
    np.testing.assert_array_equal(out["Q"], Qs)


def test_ring_and_pair_does_not_depend_on_eps():
    # one sum-to-zero row over all six nodes held the second island only by the ridge
    A = {"A": np.ones((1, 6))}
    small, smaller = (trimvel_internal(RING_AND_PAIR, constr=A, eps=e) for e in (1e-6, 1e-10))
    np.testing.assert_allclose(small["Q"], smaller["Q"], rtol=0, atol=1e-5)
    np.testing.assert_allclose(small["var"], smaller["var"], rtol=1e-5)
    Qs, _ = reference(RING_AND_PAIR[:4, :4], np.ones((1, 4)), eps=0.0)
    np.testing.assert_allclose(smaller["Q"][:4, :4], Qs, rtol=1e-9)


def test_several_constraint_rows_over_two_islands(road):
    Q = islands(lattice_laplacian(2, 3), ring_laplacian(5))
    A = np.zeros((4, 11))
    A[0] = 1.0  # sum to zero over all: over each island
    A[1, :6] = np.linspace(1.0, 2.0, 6)  # on the lattice only
    A[2, [0, 2, 7, 9]] = [1.0, -1.0, -2.0, 0.5]  # across both
    A[3, 6:] = 2.0 * A[0, 6:]  # repeats the first row on the ring
    out = trimvel_internal(Q, constr={"A": A})
    lat, ring = np.ix_(range(6), range(6)), np.ix_(range(6, 11), range(6, 11))
    Qlat, vlat = reference(Q[lat], A[:3, :6])
    Qring, vring = reference(Q[ring], A[[0, 2], 6:])
    np.testing.assert_allclose(out["var"], np.concatenate([vlat, vring]), rtol=1e-9)
    np.testing.assert_allclose(out["Q"][lat], Qlat, rtol=1e-9)
    np.testing.assert_allclose(out["Q"][ring], Qring, rtol=1e-9)
    assert not out["Q"][:6, 6:].any() and not out["Q"][6:, :6].any()


def test_non_symmetric_pattern_links_both_ways():
    # only Q[2, 0] links nodes 0 and 2: they form one island, node 1 is a lone node
    Q = np.array([[1.0, 0.0, 0.0], [0.0, 3.0, 0.0], [-0.5, 0.0, 1.0]])
    out = trimvel_internal(Q, constr={"A": np.ones((1, 3))})
    pair = np.ix_([0, 2], [0, 2])
    alone = trimvel_internal(Q[pair], constr={"A": np.ones((1, 2))})
    np.testing.assert_array_equal(out["Q"][pair], alone["Q"])
    assert out["Q"][2, 0] != 0.0 and out["Q"][1, 1] == 1.0
    np.testing.assert_array_equal(out["var"], [alone["var"][0], 1.0, alone["var"][1]])


@pytest.mark.parametrize("q", [0.0, 1.0, 2.5])
@pytest.mark.parametrize("constr", [None, {"A": np.ones((1, 1)), "e": np.zeros(1)}, {"A": None}],
                         ids=["no constraint", "sum to zero", "A of None"])
def test_map_of_one_region_is_a_lone_node(road, q, constr):
    # one region has no neighbour: scaled as the lone nodes of a larger map, also when the
    # sum-to-zero row would pin it to zero
    Q = np.array([[q]])
    out = trimvel_internal(Q, constr=constr)
    np.testing.assert_array_equal(out["Q"], [[1.0]])
    np.testing.assert_array_equal(out["var"], [1.0])
    assert out["Q"].dtype == out["var"].dtype == np.float64
    assert Q[0, 0] == q


def test_map_of_one_region_with_a_negative_entry_is_refused():
    with pytest.raises(np.linalg.LinAlgError, match="node 0"):
        trimvel_internal(-np.ones((1, 1)), constr={"A": np.ones((1, 1))})


@pytest.mark.parametrize("kind", ["csr_matrix", "csc_array", "coo_matrix"])
@pytest.mark.parametrize("where", ["Q", 'constr["A"]'])
def test_sparse_input_is_refused_by_name(kind, where):
    import scipy.sparse as sp

    Q, A = ring_laplacian(4), np.ones((1, 4))
    if where == "Q":
        Q = getattr(sp, kind)(Q)
    else:
        A = getattr(sp, kind)(A)
    with pytest.raises(ValueError) as err:
        trimvel_internal(Q, constr={"A": A})
    assert str(err.value) == (f"{where} is a scipy sparse {kind}; trimvel_internal takes dense "
                              f"arrays only: pass {where}.toarray()")


@pytest.mark.parametrize(
    "Q, exc, match",
    [
        (islands(path_laplacian(2), -np.ones((1, 1))), np.linalg.LinAlgError, "node 2"),
        # a NaN links nothing, but it is not dropped with the entries between islands
        (np.where(np.eye(3, k=2) > 0, np.nan, np.eye(3)), ValueError, None),
        (np.where(np.eye(3, k=2) > 0, np.inf, np.eye(3)), ValueError, None),
    ],
    ids=["negative lone node", "NaN between lone nodes", "inf between lone nodes"],
)
def test_bad_islands(road, Q, exc, match):
    with pytest.raises(exc, match=match):
        trimvel_internal(Q, constr={"A": np.ones((1, 3))})
