"""Graph Laplacian and BYM scaling through the host's scaler."""

import numpy as np
import pytest

import tovrak.tarquel as tq
from tovrak.trimvel import trimvel_internal

SQRT_EPS = 2.0**-26


@pytest.mark.parametrize(
    "graph, expected",
    [
        ([[0, 1], [1, 0]], [[1, -1], [-1, 1]]),
        ([[5, 1], [1, 7]], [[1, -1], [-1, 1]]),
        ([[0, 2, 0], [2, 0, 1], [0, 1, 0]], [[2, -2, 0], [-2, 3, -1], [0, -1, 1]]),
        ([[0, 1], [0, 0]], [[1, -1], [0, 0]]),
        ([[0, 1, 0], [1, 0, 0], [0, 0, 0]], [[1, -1, 0], [-1, 1, 0], [0, 0, 0]]),
        (np.zeros((0, 0)), np.zeros((0, 0))),
    ],
)
def test_laplacian(graph, expected):
    out = tq.tarquel_Q(graph)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)
    # zeros off the diagonal are +0.0, as numpy's diag(deg) - A gives
    assert not np.signbit(out[out == 0]).any()


def test_laplacian_leaves_input_alone():
    g = np.array([[5.0, 1.0], [1.0, 7.0]])
    out = tq.tarquel_Q(g)
    assert g[0, 0] == 5.0 and g[1, 1] == 7.0
    assert out is not g


def test_laplacian_matches_numpy_on_weighted_graph():
    rng = np.random.default_rng(0)
    A = rng.random((15, 15))
    want = A.copy()
    np.fill_diagonal(want, 0.0)
    want = np.diag(want.sum(axis=1)) - want
    np.testing.assert_allclose(tq.tarquel_Q(A), want, rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(tq.tarquel_Q(A[:, ::1].T.T), want, rtol=1e-14, atol=1e-14)


def test_laplacian_numpy_errors():
    with pytest.raises(ValueError):
        tq.tarquel_Q(np.ones(3))
    with pytest.raises(ValueError):
        tq.tarquel_Q(np.ones((2, 3)))


class Host:
    """Stand-in for the host's scaler that records its calls."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, Q, *args, **kwargs):
        self.calls.append((Q, args, kwargs))
        if self.result is not None:
            return self.result
        m = np.asarray(Q).shape[0]
        return {"Q": 2.0 * np.asarray(Q, dtype=float), "var": np.arange(1.0, m + 1)}


def test_adjusting_mode_hands_caller_object_to_host(monkeypatch):
    record = {"Q": "scaled", "var": "v"}
    host = Host(record)
    monkeypatch.setattr(tq, "trimvel_internal", host)
    Q = [[1, -1], [-1, 1]]
    out = tq.trimvel_bym_internal(Q, eps=1)
    assert out is record
    (passed, args, kwargs), = host.calls
    assert passed is Q and args == ()
    assert list(kwargs) == ["constr", "eps"]
    assert kwargs["eps"] == 1.0 and type(kwargs["eps"]) is float
    constr = kwargs["constr"]
    assert list(constr) == ["A", "e"]
    np.testing.assert_array_equal(constr["A"], np.ones((1, 2)))
    assert constr["A"].dtype == np.float64
    np.testing.assert_array_equal(constr["e"], [0.0])


@pytest.mark.parametrize("bad", [[1, 2], "text", 3.0])
def test_adjusting_mode_refuses_non_dict_result(monkeypatch, bad):
    monkeypatch.setattr(tq, "trimvel_internal", Host(bad))
    with pytest.raises(TypeError, match="dict"):
        tq.trimvel_bym_internal(np.eye(2))


def test_adjusting_mode_passes_none_and_front_fails(monkeypatch):
    monkeypatch.setattr(tq, "trimvel_internal", lambda Q, constr, eps: None)
    assert tq.trimvel_bym_internal(np.eye(2)) is None
    with pytest.raises(TypeError):
        tq.trimvel_bym(np.eye(2))


def test_block_mode_scales_positive_diagonal_nodes(monkeypatch):
    host = Host()
    monkeypatch.setattr(tq, "trimvel_internal", host)
    Q = np.array([[1.0, 0.5, -1.0], [0.5, 0.0, 0.25], [-1.0, 0.25, 1.0]])
    keep = Q.copy()
    out = tq.trimvel_bym_internal(Q, adjust_for_con_comp=False)
    (block, args, kwargs), = host.calls
    np.testing.assert_array_equal(block, [[1.0, -1.0], [-1.0, 1.0]])
    np.testing.assert_array_equal(kwargs["constr"]["A"], np.ones((1, 2)))
    assert kwargs["eps"] == SQRT_EPS
    np.testing.assert_array_equal(out["Q"], [[2.0, 0.5, -2.0], [0.5, 0.0, 0.25], [-2.0, 0.25, 2.0]])
    np.testing.assert_array_equal(out["var"], [1.0, np.nan, 2.0])
    np.testing.assert_array_equal(Q, keep)
    assert list(out) == ["Q", "var"]


def test_block_mode_without_positive_diagonal_skips_host(monkeypatch):
    host = Host()
    monkeypatch.setattr(tq, "trimvel_internal", host)
    Q = [[0, 0], [0, -1]]
    out = tq.trimvel_bym_internal(Q, adjust_for_con_comp=False)
    assert host.calls == []
    assert out["Q"].dtype == np.float64
    np.testing.assert_array_equal(out["Q"], Q)
    assert np.isnan(out["var"]).all() and out["var"].shape == (2,)


def test_block_mode_host_result_errors(monkeypatch):
    monkeypatch.setattr(tq, "trimvel_internal", Host({"Q": np.eye(2)}))
    with pytest.raises(KeyError):
        tq.trimvel_bym_internal(np.eye(2), adjust_for_con_comp=False)
    monkeypatch.setattr(tq, "trimvel_internal", Host({"Q": np.eye(3), "var": np.ones(2)}))
    with pytest.raises(ValueError):
        tq.trimvel_bym_internal(np.eye(2), adjust_for_con_comp=False)


@pytest.mark.parametrize("fn", [tq.trimvel_bym_internal, tq.trimvel_bym])
def test_eps_must_be_a_number(monkeypatch, fn):
    host = Host()
    monkeypatch.setattr(tq, "trimvel_internal", host)
    with pytest.raises(TypeError, match="eps"):
        fn(np.eye(2), eps="x")
    assert host.calls == []


def test_sparse_input_fails_before_host(monkeypatch):
    import scipy.sparse as sp

    host = Host()
    monkeypatch.setattr(tq, "trimvel_internal", host)
    with pytest.raises(ValueError, match="^Q is a scipy sparse csr_matrix"):
        tq.trimvel_bym_internal(sp.csr_matrix(np.eye(2)))
    assert host.calls == []


def test_front_returns_internal_q(monkeypatch):
    seen = []

    def internal(Q, eps=None, adjust_for_con_comp=None):
        seen.append((eps, adjust_for_con_comp))
        return {"Q": "the Q", "var": None}

    monkeypatch.setattr(tq, "trimvel_bym_internal", internal)
    assert tq.trimvel_bym(np.eye(2), eps=2, adjust_for_con_comp=[]) == "the Q"
    assert seen == [(2.0, False)]
    assert type(seen[0][0]) is float and seen[0][1] is False


def test_real_host_scales_to_geometric_mean_one():
    A = np.zeros((6, 6))
    for i, j in [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (0, 5)]:
        A[i, j] = A[j, i] = 1.0
    Q = tq.tarquel_Q(A)
    rec = tq.trimvel_bym_internal(Q)
    assert np.exp(np.mean(np.log(rec["var"]))) == pytest.approx(1.0, rel=1e-12)
    np.testing.assert_array_equal(tq.trimvel_bym(Q), rec["Q"])
    ref = trimvel_internal(Q, constr={"A": np.ones((1, 6)), "e": np.zeros(1)}, eps=SQRT_EPS)
    np.testing.assert_allclose(rec["Q"], ref["Q"], rtol=1e-14)


def test_block_mode_result_is_float64_whatever_the_converter_gives(monkeypatch):
    monkeypatch.setattr(tq, "_to_dense", lambda Q: np.asarray(Q, dtype=np.float32))
    out = tq.trimvel_bym_internal([[0, 1], [1, -1]], adjust_for_con_comp=False)
    assert out["Q"].dtype == np.float64
    np.testing.assert_array_equal(out["Q"], [[0, 1], [1, -1]])


# --- Maps with islands -------------------------------------------------------------------------


def ring_and_pair():
    """Laplacian of a ring of four regions (0-3) and a separate pair (4, 5)."""
    adj = np.zeros((6, 6))
    for i, j in [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5)]:
        adj[i, j] = adj[j, i] = 1.0
    return tq.tarquel_Q(adj)


def test_islands_do_not_depend_on_eps():
    Q = ring_and_pair()
    small, smaller = (tq.trimvel_bym(Q, eps=e) for e in (1e-6, 1e-10))
    assert np.abs(smaller).max() < 1.0
    np.testing.assert_allclose(small, smaller, rtol=0, atol=1e-5)


@pytest.mark.parametrize("adjust", [True, False], ids=["adjusting", "block"])
def test_each_island_has_geometric_mean_one(adjust):
    Q = ring_and_pair()
    rec = tq.trimvel_bym_internal(Q, adjust_for_con_comp=adjust)
    for island in ([0, 1, 2, 3], [4, 5]):
        assert np.exp(np.mean(np.log(rec["var"][island]))) == pytest.approx(1.0, rel=1e-12)
    # ring: every node has variance 5/16 before scaling; pair: 1/4
    np.testing.assert_allclose(rec["Q"][:4, :4], Q[:4, :4] * 5 / 16, rtol=1e-7)
    np.testing.assert_allclose(rec["Q"][4:, 4:], Q[4:, 4:] / 4, rtol=1e-7)
    assert not rec["Q"][:4, 4:].any() and not rec["Q"][4:, :4].any()


def test_block_mode_scales_islands_as_the_adjusting_mode():
    # a lone region (zero diagonal) is left out of the block, and the block has two islands
    adj = np.zeros((7, 7))
    for i, j in [(0, 1), (1, 2), (2, 0), (4, 5), (5, 6)]:
        adj[i, j] = adj[j, i] = 1.0
    Q = tq.tarquel_Q(adj)
    block = tq.trimvel_bym_internal(Q, adjust_for_con_comp=False)
    whole = tq.trimvel_bym_internal(Q)
    keep = [0, 1, 2, 4, 5, 6]
    np.testing.assert_array_equal(block["Q"][np.ix_(keep, keep)], whole["Q"][np.ix_(keep, keep)])
    np.testing.assert_array_equal(block["var"][keep], whole["var"][keep])
    assert np.isnan(block["var"][3]) and block["Q"][3, 3] == 0.0
    assert whole["var"][3] == 1.0 and whole["Q"][3, 3] == 1.0


@pytest.mark.parametrize("Q", [np.zeros((1, 1)), np.ones((1, 1)), [[3]]], ids=["zero", "one", "list"])
def test_map_of_one_region_is_a_lone_node(Q):
    # the sum-to-zero row over one region would pin it: it is scaled as a lone region instead
    rec = tq.trimvel_bym_internal(Q)
    np.testing.assert_array_equal(rec["Q"], [[1.0]])
    np.testing.assert_array_equal(rec["var"], [1.0])
    np.testing.assert_array_equal(tq.trimvel_bym(Q), [[1.0]])
