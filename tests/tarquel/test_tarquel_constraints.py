"""Connected components and the BYM constraint summary."""

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.sparse.csgraph import connected_components

import tovrak.tarquel as tq


def adjacency(n, edges):
    A = np.zeros((n, n))
    for i, j in edges:
        A[i, j] = A[j, i] = 1.0
    return A


def comps(Q):
    return [c.tolist() for c in tq._connected_components_from_Q(Q)]


@pytest.mark.parametrize(
    "Q, expected",
    [
        (np.zeros((0, 0)), []),
        (np.diag([1.0, 2.0, 3.0]), [[0], [1], [2]]),
        (adjacency(6, [(0, 1), (1, 2), (4, 5)]), [[0, 1, 2], [3], [4, 5]]),
        (adjacency(5, [(0, 4), (1, 3)]), [[0, 4], [1, 3], [2]]),
        (np.array([[0.0, 0.0], [1.0, 0.0]]), [[0], [1]]),  # only Q[1, 0]: direction matters
        (np.array([[0.0, 1.0], [0.0, 0.0]]), [[0, 1]]),
        (np.array([[0.0, np.nan], [np.nan, 0.0]]), [[0], [1]]),  # NaN links nothing
        (np.array([[0.0, -2.0], [-2.0, 0.0]]), [[0, 1]]),  # negative entries link
        (np.array([[5.0, 0.0], [0.0, 5.0]]), [[0], [1]]),  # diagonal never links
    ],
)
def test_components(Q, expected):
    out = tq._connected_components_from_Q(Q)
    assert [c.tolist() for c in out] == expected
    # numpy's own int64 (not another 64-bit integer type such as long long), in C order
    assert all(c.dtype.type is np.int64 and c.flags.c_contiguous for c in out)


def test_components_follow_the_walk_for_asymmetric_patterns():
    # 0 -> 2 and 1 -> 0: from 0 only 2 is reached; 1 starts its own component.
    Q = np.zeros((3, 3))
    Q[0, 2] = 1.0
    Q[1, 0] = 1.0
    assert comps(Q) == [[0, 2], [1]]


def test_components_accept_lists_and_errors():
    assert comps([[0, 1], [1, 0]]) == [[0, 1]]
    with pytest.raises(ValueError):
        tq._connected_components_from_Q(np.ones(3))
    with pytest.raises(IndexError):
        tq._connected_components_from_Q(np.array([[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]]))


def test_constraint_summary_three_components():
    Q = adjacency(6, [(0, 1), (1, 2), (4, 5)])
    res = tq.bym_constr_internal(Q)
    assert list(res) == ["rankdef", "constr", "cc_n", "cc_n1", "cc_n2"]
    assert res["rankdef"] == 2 and type(res["rankdef"]) is int
    np.testing.assert_array_equal(
        res["constr"]["A"], [[1, 1, 1, 0, 0, 0], [0, 0, 0, 0, 1, 1]]
    )
    assert list(res["constr"]) == ["A", "e"]
    np.testing.assert_array_equal(res["constr"]["e"], [0.0, 0.0])
    assert res["constr"]["A"].dtype == np.float64 and res["constr"]["e"].dtype == np.float64
    np.testing.assert_array_equal(res["cc_n"], [3, 1, 2])
    assert res["cc_n"].dtype == np.array([1]).dtype
    assert (res["cc_n1"], res["cc_n2"]) == (1, 2)

    flat = tq.bym_constr_internal(Q, adjust_for_con_comp=False)
    np.testing.assert_array_equal(flat["constr"]["A"], np.ones((1, 6)))
    np.testing.assert_array_equal(flat["constr"]["e"], [1.0])
    assert flat["rankdef"] == 2


@pytest.mark.parametrize(
    "Q, adjust, A_shape, e, rankdef, cc_n",
    [
        (np.zeros((0, 0)), True, (0, 0), [], 0, []),
        (np.zeros((0, 0)), False, (1, 0), [1.0], 1, []),
        (np.diag([1.0, 1.0, 1.0]), True, (0, 3), [], 0, [1, 1, 1]),
        (np.diag([1.0, 1.0, 1.0]), False, (1, 3), [1.0], 4, [1, 1, 1]),
        (adjacency(3, [(0, 1), (1, 2)]), True, (1, 3), [0.0], 1, [3]),
        (adjacency(3, [(0, 1), (1, 2)]), False, (1, 3), [1.0], 1, [3]),
        (adjacency(3, [(0, 1), (1, 2)]), None, (1, 3), [1.0], 1, [3]),  # None counts as False
        (adjacency(3, [(0, 1), (1, 2)]), 1, (1, 3), [0.0], 1, [3]),
    ],
)
def test_constraint_summary_edges(Q, adjust, A_shape, e, rankdef, cc_n):
    res = tq.bym_constr_internal(Q, adjust)
    assert res["constr"]["A"].shape == A_shape
    np.testing.assert_array_equal(res["constr"]["e"], e)
    assert res["rankdef"] == rankdef
    np.testing.assert_array_equal(res["cc_n"], cc_n)
    assert res["cc_n"].dtype == np.array([1]).dtype


def test_constraint_summary_bad_flag_raises_before_work():
    class NoBool:
        def __bool__(self):
            raise RuntimeError("no truth value")

    with pytest.raises(RuntimeError, match="no truth value"):
        tq.bym_constr_internal("not even a matrix", NoBool())


def test_constraints_use_rebound_component_finder(monkeypatch):
    monkeypatch.setattr(tq, "_connected_components_from_Q", lambda Q: [np.array([0, 2]), np.array([1])])
    res = tq.bym_constr_internal(np.eye(3))
    np.testing.assert_array_equal(res["constr"]["A"], [[1.0, 0.0, 1.0]])
    assert (res["cc_n1"], res["cc_n2"]) == (1, 1)


@st.composite
def random_graphs(draw):
    n = draw(st.integers(min_value=1, max_value=25))
    p = draw(st.sampled_from([0.0, 0.05, 0.1, 0.3]))
    seed = draw(st.integers(min_value=0, max_value=2**32 - 1))
    rng = np.random.default_rng(seed)
    A = np.triu(rng.random((n, n)) < p, 1).astype(float)
    A = A + A.T
    weights = rng.uniform(0.5, 2.0, size=A.shape)
    return A * (weights + weights.T) / 2


@settings(max_examples=60, deadline=None)
@given(random_graphs())
def test_summary_agrees_with_scipy_components(A):
    Q = tq.tarquel_Q(A)
    n = Q.shape[0]
    ncomp, labels = connected_components(sp.csr_matrix(A), directed=False)
    res = tq.bym_constr_internal(Q)
    sizes = np.bincount(labels, minlength=ncomp)
    assert sorted(res["cc_n"].tolist()) == sorted(sizes.tolist())
    assert res["cc_n1"] == int((sizes == 1).sum())
    assert res["cc_n2"] == int((sizes >= 2).sum())
    assert res["rankdef"] == res["cc_n2"]
    assert int(res["cc_n"].sum()) == n
    # each constraint row is the indicator of one scipy component of two or more nodes
    rows = {tuple(np.flatnonzero(r)) for r in res["constr"]["A"]}
    want = {tuple(np.flatnonzero(labels == c)) for c in range(ncomp) if sizes[c] >= 2}
    assert rows == want
    # components come in the order of their smallest node
    firsts = [c[0] for c in tq._connected_components_from_Q(Q)]
    assert firsts == sorted(firsts)


@pytest.mark.parametrize("Q", [np.array(5.0), 5.0, None])
def test_components_read_the_row_count_first(Q):
    # a matrix without a first dimension fails when its rows are counted
    with pytest.raises(IndexError):
        tq._connected_components_from_Q(Q)


def test_constraint_rows_index_the_nodes_as_numpy_does(monkeypatch):
    finder = lambda Q: [np.array([True, False, True]), np.array([1])]  # noqa: E731
    monkeypatch.setattr(tq, "_connected_components_from_Q", finder)
    res = tq.bym_constr_internal(np.eye(3))
    np.testing.assert_array_equal(res["constr"]["A"], [[1.0, 0.0, 1.0]])  # a boolean mask
    np.testing.assert_array_equal(res["cc_n"], [3, 1])
    monkeypatch.setattr(tq, "_connected_components_from_Q", lambda Q: [np.array([0.0, 2.0])])
    with pytest.raises(IndexError):
        tq.bym_constr_internal(np.eye(3))


def test_constraint_walk_reads_the_component_list_again(monkeypatch):
    # a one-shot iterable is used up by the size count: the walk finds no rows
    gen = lambda Q: (c for c in [np.array([0, 1]), np.array([2])])  # noqa: E731
    monkeypatch.setattr(tq, "_connected_components_from_Q", gen)
    with pytest.raises(AssertionError):
        tq.bym_constr_internal(np.eye(3))
    assert tq.bym_constr_internal(np.eye(3), adjust_for_con_comp=False)["cc_n2"] == 1
