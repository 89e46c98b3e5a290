"""Precision-matrix inverse: tovrak.zorvat."""

import inspect
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st

import tovrak.zorvat as zv

L2 = [[1.0, -1.0], [-1.0, 1.0]]


def transcription(Q, A, jitter=None, keep=False):
    Qd = Q if keep else np.asarray(Q, dtype=float)
    n = Qd.shape[0]
    U = zv._nullspace(np.asarray(A, dtype=float))
    if U.shape[1] == 0:
        return np.zeros((n, n))
    if jitter is None:
        jitter = 1e-12 * float(np.trace(Qd)) / n
    S = U.T @ (Qd + jitter * np.eye(n)) @ U
    return (U @ np.linalg.inv(S)) @ U.T


def random_laplacian(rng, n, p):
    A = np.triu(rng.random((n, n)) < p, 1) * rng.uniform(0.2, 3.0, size=(n, n))
    A = A + A.T
    return np.diag(A.sum(axis=1)) - A


def test_namespace_and_signatures():
    import math
    import typing

    names = [k for k in vars(zv) if not k.startswith("__")]
    assert names == [
        "math", "Dict", "Optional", "Union", "np", "sp", "HAVE_SCIPY",
        "_to_dense", "_nullspace", "zorvat",
    ]
    assert zv.math is math and zv.np is np and zv.sp is sp and zv.HAVE_SCIPY is True
    assert zv.Dict is typing.Dict
    assert str(inspect.signature(zv.zorvat)) == (
        "(Q: \"Union[np.ndarray, 'sp.spmatrix']\", constr: 'Optional[Dict[str, np.ndarray]]' = None, "
        "jitter: 'Optional[float]' = None, return_sparse: 'bool' = False) "
        "-> \"Union[np.ndarray, 'sp.csr_matrix']\""
    )
    assert zv._to_dense.__annotations__ == {
        "Q": "Union[np.ndarray, 'sp.spmatrix']", "return": "np.ndarray"
    }
    assert zv._nullspace.__annotations__ == {
        "A": "np.ndarray", "rtol": "float", "return": "np.ndarray"
    }
    assert inspect.signature(zv._nullspace).parameters["rtol"].default == 1e-12


def test_does_not_import_other_modules():
    code = "import sys, tovrak.zorvat; print(sorted(m for m in sys.modules if m.startswith('tovrak.')))"
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "['tovrak.zorvat']"


def test_to_dense():
    a = np.eye(2)
    assert zv._to_dense(a) is a
    m = sp.csr_matrix(np.array([[1, 2], [0, 3]]))
    d = zv._to_dense(m)
    assert d.dtype == m.dtype and type(d) is np.ndarray
    np.testing.assert_array_equal(d, [[1, 2], [0, 3]])
    assert zv._to_dense([[1, 2]]).dtype == np.float64


def test_nullspace_is_numpys():
    A = np.array([[1.0, 2.0, 3.0]])
    np.testing.assert_array_equal(zv._nullspace(A), np.linalg.svd(A)[2][1:].T)
    np.testing.assert_array_equal(zv._nullspace(np.zeros((0, 3))), np.eye(3))


@pytest.mark.parametrize("constr", [None, {}, {"A": None}, {"e": [0.0]}])
def test_plain_inverse(constr):
    out = zv.zorvat([[2, 0], [0, 4]], constr=constr)
    np.testing.assert_allclose(out, [[0.5, 0.0], [0.0, 0.25]], rtol=1e-15)
    assert out.dtype == np.float64
    assert not np.signbit(out).any()


def test_constrained_two_node_laplacian():
    out = zv.zorvat(L2, constr={"A": [[1, 1]]})
    np.testing.assert_allclose(out, [[0.249999999999875, -0.249999999999875]] * 1
                               + [[-0.249999999999875, 0.249999999999875]], rtol=1e-14)
    same = zv.zorvat(L2, constr={"A": [[1, 1]], "e": "anything"})
    np.testing.assert_array_equal(out, same)


def test_singular_plain_inverse_is_numpys_error():
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        zv.zorvat(L2)
    with pytest.raises(np.linalg.LinAlgError):
        zv.zorvat(np.ones((2, 3)))


def test_singular_projected_matrix_is_numpys_error():
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        zv.zorvat(np.zeros((3, 3)), constr={"A": np.ones((1, 3))}, jitter=0)


def test_full_rank_constraints_give_zeros():
    out = zv.zorvat([[3.0, 1.0], [1.0, 2.0]], constr={"A": np.eye(2)})
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.zeros((2, 2)))
    sparse = zv.zorvat([[3.0, 1.0], [1.0, 2.0]], constr={"A": np.eye(2)}, return_sparse=True)
    assert isinstance(sparse, sp.csr_matrix) and sparse.nnz == 0


def test_empty_constraint_rows_add_jitter():
    Q = np.array([[2.0, 0.5], [0.5, 1.0]])
    out = zv.zorvat(Q, constr={"A": np.zeros((0, 2))}, jitter=0.5)
    np.testing.assert_allclose(out, np.linalg.inv(Q + 0.5 * np.eye(2)), rtol=1e-14)


@pytest.mark.parametrize("kind", ["csr_array", "coo_array", "csc_array", "lil_array", "dia_matrix"])
def test_sparse_arrays_are_expanded_like_sparse_matrices(kind):
    Q = np.array([[2, 1, 0], [1, 3, 1], [0, 1, 4]])
    S = getattr(sp, kind)(Q)
    d = zv._to_dense(S)
    assert type(d) is np.ndarray and d.dtype == S.dtype
    np.testing.assert_array_equal(d, Q)
    np.testing.assert_allclose(zv.zorvat(S), np.linalg.inv(Q), rtol=1e-14)
    A = getattr(sp, kind)(np.array([[1, 1, 1]]))
    want = zv.zorvat(Q, constr={"A": [[1.0, 1.0, 1.0]]})
    np.testing.assert_array_equal(zv.zorvat(S, constr={"A": A}), want)
    res = zv.zorvat(S, constr={"A": A}, return_sparse=True)
    assert isinstance(res, sp.csr_matrix)
    np.testing.assert_array_equal(res.toarray(), want)
    with pytest.raises(ValueError, match=r'^constr\["A"\] must not contain infs or NaNs$'):
        zv.zorvat(S, constr={"A": getattr(sp, kind)(np.array([[1.0, np.inf, 1.0]]))})


def test_sparse_input_and_output():
    Q = np.array([[2, 1, 0], [1, 3, 1], [0, 1, 4]])
    dense = zv.zorvat(Q)
    out = zv.zorvat(sp.csr_matrix(Q))
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, np.linalg.inv(Q), rtol=1e-14)
    np.testing.assert_allclose(out, dense, rtol=1e-14)
    res = zv.zorvat(sp.coo_matrix(Q.astype(float)), return_sparse=True)
    assert isinstance(res, sp.csr_matrix)
    np.testing.assert_allclose(res.toarray(), dense, rtol=1e-14)


def test_sparse_request_without_scipy_gives_dense(monkeypatch):
    monkeypatch.setattr(zv, "HAVE_SCIPY", False)
    out = zv.zorvat(np.eye(2) * 2, return_sparse=True)
    assert type(out) is np.ndarray
    with pytest.raises((TypeError, ValueError)):
        zv.zorvat(sp.csr_matrix(np.eye(2)))


@pytest.mark.parametrize("jitter, want", [(0, 0.0), (2, 2.0), (0.25, 0.25), (-0.1, -0.1)])
def test_jitter_values(jitter, want):
    Q = np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
    A = np.ones((1, 3))
    np.testing.assert_allclose(
        zv.zorvat(Q, constr={"A": A}, jitter=jitter), transcription(Q, A, want), rtol=1e-12
    )
    # no effect without constraints
    np.testing.assert_array_equal(zv.zorvat(Q, jitter=jitter), zv.zorvat(Q))


@pytest.mark.parametrize(
    "kwargs, match",
    [({"jitter": "x"}, "jitter"), ({"constr": [1]}, "constr"), ({"constr": "A"}, "constr")],
)
def test_argument_errors(kwargs, match):
    with pytest.raises(TypeError, match=match):
        zv.zorvat(np.eye(2), **kwargs)


def test_dict_subclass_and_missing_q():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="constr"):
        zv.zorvat(np.eye(2), constr=D())
    with pytest.raises(TypeError):
        zv.zorvat()


def test_bad_constraint_matrices():
    with pytest.raises(ValueError):
        zv.zorvat(np.eye(2), constr={"A": [["a", "b"]]})
    with pytest.raises(np.linalg.LinAlgError):
        zv.zorvat(np.eye(2), constr={"A": np.ones(2)})
    with pytest.raises(ValueError):
        zv.zorvat(np.ones((2, 3)), constr={"A": np.ones((1, 3))})
    with pytest.raises(ValueError):
        zv.zorvat(np.eye(3), constr={"A": np.ones((1, 2))})


def test_non_finite_and_non_symmetric_match_numpy():
    Q = np.array([[2.0, np.nan], [0.0, 1.0]])
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(np.isnan(zv.zorvat(Q)), np.isnan(np.linalg.inv(Q)))
    rng = np.random.default_rng(4)
    B = rng.normal(size=(7, 7)) + 7 * np.eye(7)
    A = rng.normal(size=(2, 7))
    np.testing.assert_allclose(zv.zorvat(B), np.linalg.inv(B), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(
        zv.zorvat(B, constr={"A": A}), transcription(B, A), rtol=1e-10, atol=1e-13
    )


def test_indefinite_symmetric_and_rank_deficient_constraints():
    Q = np.array([[1.0, 2.0, 0.0], [2.0, 1.0, 0.5], [0.0, 0.5, -3.0]])
    np.testing.assert_allclose(zv.zorvat(Q), np.linalg.inv(Q), rtol=1e-12)
    A = np.array([[1.0, 1.0, 0.0], [2.0, 2.0, 0.0]])  # rank 1
    np.testing.assert_allclose(zv.zorvat(Q, constr={"A": A}), transcription(Q, A), rtol=1e-12)
    A3 = np.vstack([np.eye(3), np.ones((1, 3))])  # more rows than columns, full rank
    np.testing.assert_array_equal(zv.zorvat(Q, constr={"A": A3}), np.zeros((3, 3)))


@pytest.mark.parametrize("n", [15, 16, 40])
def test_single_row_constraint_on_many_nodes(n):
    # one row and 16 or more columns: the shape whose rank check once reached a faulty path
    Q = 2 * np.eye(n) - np.eye(n, k=1) - np.eye(n, k=-1)
    A = np.ones((1, n))
    S = zv.zorvat(Q, constr={"A": A})
    np.testing.assert_allclose(S, transcription(Q, A), rtol=0, atol=1e-12 * np.abs(S).max())
    np.testing.assert_allclose(A @ S, 0.0, atol=1e-12 * np.abs(S).max())


def test_rebound_nullspace_takes_effect(monkeypatch):
    calls = []
    real = zv._nullspace
    monkeypatch.setattr(zv, "_nullspace", lambda A, rtol=1e-12: calls.append(1) or real(A))
    zv.zorvat(L2, constr={"A": [[1.0, 1.0]]})
    assert calls == [1]


def test_inputs_untouched():
    Q = random_laplacian(np.random.default_rng(2), 12, 0.4)
    A = np.ones((1, 12))
    q0, a0 = Q.copy(), A.copy()
    zv.zorvat(Q, constr={"A": A})
    np.testing.assert_array_equal(Q, q0)
    np.testing.assert_array_equal(A, a0)


@st.composite
def laplacians(draw):
    n = draw(st.integers(min_value=2, max_value=30))
    p = draw(st.sampled_from([0.05, 0.15, 0.4]))
    seed = draw(st.integers(min_value=0, max_value=2**32 - 1))
    return random_laplacian(np.random.default_rng(seed), n, p)


@settings(max_examples=50, deadline=None)
@given(laplacians())
def test_sum_to_zero_generalized_inverse(Q):
    n = Q.shape[0]
    # one sum-to-zero row per component, singletons included: the null space of Q is removed
    from scipy.sparse.csgraph import connected_components

    ncomp, labels = connected_components(sp.csr_matrix(Q != 0), directed=False)
    A = np.zeros((ncomp, n))
    A[labels, np.arange(n)] = 1.0
    S = zv.zorvat(Q, constr={"A": A})
    scale = max(1.0, np.abs(S).max())
    np.testing.assert_allclose(A @ S, 0.0, atol=1e-9 * scale)
    np.testing.assert_allclose(S @ Q @ S, S, atol=1e-7 * scale**2)
    np.testing.assert_allclose(S, S.T, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(S, transcription(Q, A), atol=1e-8 * scale)


def test_import_without_scipy():
    code = textwrap.dedent(
        """
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "scipy" or name.startswith("scipy."):
                    raise ImportError("blocked")
        sys.meta_path.insert(0, Block())
        import numpy as np
        import tovrak.zorvat as zv
        assert zv.HAVE_SCIPY is False and zv.sp is None
        out = zv.zorvat(np.eye(2) * 4, return_sparse=True)
        assert type(out) is np.ndarray and out[0, 0] == 0.25
        S = zv.zorvat([[1.0, -1.0], [-1.0, 1.0]], constr={"A": [[1.0, 1.0]]})
        assert abs(S[0, 0] - 0.249999999999875) < 1e-14
        print("ok")
        """
    )
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"


# ---------------------------------------------------------------------------------------------
# Review: singular and nearly singular matrices, rank decisions, scaling, name look-ups.


def _outcome(f):
    try:
        return ("ok", f())
    except np.linalg.LinAlgError as e:
        return ("LinAlgError", str(e))


def _same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "ok":
        scale = max(1e-300, np.abs(want[1]).max()) if want[1].size else 1.0
        np.testing.assert_allclose(got[1], want[1], rtol=0, atol=1e-8 * scale)
    else:
        assert got[1] == want[1]


def _numpys_outcome_exactly(got, want):
    """On an exactly singular matrix zorvat leaves the decision to numpy: numpy's error, or bit
    for bit numpy's own result (which of the two depends on the machine's rounding)."""
    assert got[0] == want[0], (got, want)
    if want[0] == "ok":
        np.testing.assert_array_equal(got[1], want[1])
    else:
        assert got[1] == want[1] == "Singular matrix"


@pytest.mark.parametrize(
    "Q",
    [
        [[2.0, -2.0], [-2.0, 2.0]],
        4 * np.eye(4) - np.ones((4, 4)),  # complete-graph Laplacian
        2 * np.eye(6) - np.roll(np.eye(6), 1, 1) - np.roll(np.eye(6), -1, 1),  # cycle
    ],
)
def test_singular_symmetric_matrix_ends_like_numpy(Q):
    # Whether numpy's LU meets an exact zero pivot (and raises) or rounds its way to an inverse
    # of size 1e15 depends on the machine's arithmetic. On an exactly singular matrix zorvat
    # must leave the decision to numpy: the same error, or bit for bit numpy's own result,
    # never an inverse of its own.
    _numpys_outcome_exactly(_outcome(lambda: zv.zorvat(Q)), _outcome(lambda: np.linalg.inv(Q)))


@pytest.mark.parametrize("n", [2, 3, 7, 20])
def test_singular_projected_matrix_ends_like_numpy(n):
    # a path-graph Laplacian under a constraint that leaves the constant vector free, no jitter:
    # the projected matrix is exactly singular, and numpy's steps decide (raise, or round their
    # way to a huge result, as the machine's arithmetic has it); zorvat must end the same way
    P = np.diag(np.r_[1.0, 2.0 * np.ones(n - 2), 1.0]) - np.eye(n, k=1) - np.eye(n, k=-1)
    A = np.zeros((1, n))
    A[0, :2] = [1.0, -1.0]
    _numpys_outcome_exactly(
        _outcome(lambda: zv.zorvat(P, constr={"A": A}, jitter=0)),
        _outcome(lambda: transcription(P, A, 0.0)),
    )


def test_singular_matrices_match_numpy_outcome():
    rng = np.random.default_rng(11)
    for _ in range(200):
        n = int(rng.integers(2, 40))
        Q = random_laplacian(rng, n, rng.choice([0.1, 0.4, 0.9]))
        if rng.integers(0, 2):
            Q = np.round(Q)
        _same_outcome(_outcome(lambda: zv.zorvat(Q)), _outcome(lambda: np.linalg.inv(Q)))
        A = np.zeros((1, n))
        A[0, 0] = 1.0
        _same_outcome(
            _outcome(lambda: zv.zorvat(Q, constr={"A": A}, jitter=0)),
            _outcome(lambda: transcription(Q, A, 0.0)),
        )


def test_rank_decision_at_the_tolerance_is_numpys():
    # a constraint matrix with a singular value within rounding of 1e-12 times the largest:
    # the rank, and so the whole result, must be the one numpy's decomposition gives
    rng = np.random.default_rng(5)
    n = 5
    B = rng.normal(size=(n, n))
    Q = B @ B.T + np.eye(n)
    for _ in range(300):
        L, _ = np.linalg.qr(rng.normal(size=(2, 2)))
        R, _ = np.linalg.qr(rng.normal(size=(n, n)))
        A = L @ np.diag([1.0, 1e-12 * (1 + rng.uniform(-1e-3, 1e-3))]) @ R[:2]
        np.testing.assert_allclose(
            zv.zorvat(Q, constr={"A": A}), transcription(Q, A), rtol=0, atol=1e-10
        )


@pytest.mark.parametrize("scale", [1e-310, 1e-200, 1e-160, 1e160, 1e200, 1e300])
def test_constraint_scale_does_not_matter(scale):
    Q = np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
    A = np.array([[1.0, 1.0, 1.0], [1.0, 0.0, -1.0]])
    want = zv.zorvat(Q, constr={"A": A})
    got = zv.zorvat(Q, constr={"A": A * scale})
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(got, transcription(Q, A * scale), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("constr", [None, {"A": [[1.0, 1.0, 1.0]]}])
def test_rebound_to_dense_returning_a_subclass(monkeypatch, constr):
    # numpy's inversion keeps the subclass of what _to_dense returns; so must zorvat
    class Sub(np.ndarray):
        pass

    Q = np.array([[2.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 2.0]])
    monkeypatch.setattr(zv, "_to_dense", lambda q: np.asarray(q, dtype=float).view(Sub))
    out = zv.zorvat(Q, constr=constr)
    want = np.linalg.inv(Q.view(Sub)) if constr is None else transcription(Q.view(Sub), [[1.0] * 3], keep=True)
    assert type(out) is type(want) is Sub
    np.testing.assert_allclose(out, want, rtol=1e-12)


def test_names_are_looked_up_when_used(monkeypatch):
    # _to_dense runs before numpy is looked up: a _to_dense that rebinds np is obeyed
    seen = []

    class NP:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(np, name)

    real = zv._to_dense

    def to_dense(q):
        monkeypatch.setattr(zv, "np", NP())
        return real(q)

    monkeypatch.setattr(zv, "_to_dense", to_dense)
    zv.zorvat(np.eye(2) * 2)
    assert "linalg" in seen


@pytest.mark.parametrize("name", ["np", "_to_dense", "_nullspace", "HAVE_SCIPY", "sp"])
def test_deleted_module_name_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(zv, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        zv.zorvat(np.eye(3), constr={"A": np.ones((1, 3))}, return_sparse=True)


def test_jitter_conversion_is_float():
    with pytest.raises(TypeError) as got:
        zv.zorvat(np.eye(2), jitter=1j)
    with pytest.raises(TypeError) as want:
        float(1j)
    assert str(got.value) == str(want.value)

    class F(float):
        def __float__(self):
            return 0.5

    Q = np.array([[2.0, -1.0], [-1.0, 2.0]])
    np.testing.assert_allclose(
        zv.zorvat(Q, constr={"A": [[1.0, 0.0]]}, jitter=F(3.0)),
        transcription(Q, [[1.0, 0.0]], 0.5), rtol=1e-14,
    )


def test_nullspace_rtol_conversion_is_float():
    with pytest.raises(TypeError) as got:
        zv._nullspace(np.ones((1, 3)), 1j)
    with pytest.raises(TypeError) as want:
        float(1j)
    assert str(got.value) == str(want.value)
