"""Module frame of tovrak.tarquel and its small numeric helpers."""

import inspect
import math
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tovrak.tarquel as tq

SQRT_EPS = 2.0**-26

OWN_FUNCTIONS = [
    "_get_num_threads",
    "_to_dense",
    "_connected_components_from_Q",
    "_nullspace",
    "_logit",
    "_expit",
    "bym_constr_internal",
    "sparse_det_bym",
    "trimvel_bym_internal",
    "trimvel_bym",
    "tarquel_Q",
]


def test_namespace_binding_order():
    names = [k for k in vars(tq) if not k.startswith("__")]
    head = [
        "math", "os", "ThreadPoolExecutor", "Dict", "List", "Optional", "Tuple", "Union",
        "np", "trimvel_internal", "UnivariateSpline", "la", "HAVE_SCIPY",
    ]
    assert names[: len(head)] == head
    bound = [n for n in names if n in OWN_FUNCTIONS or n in ("tarquel_phi", "pc_rw2diid_phi")]
    assert bound[: len(OWN_FUNCTIONS)] == OWN_FUNCTIONS


def test_imported_names_are_the_real_objects():
    import concurrent.futures
    import scipy.interpolate
    import scipy.linalg
    import typing

    import tovrak.trimvel

    assert tq.math is math and tq.os is os and tq.np is np
    assert tq.ThreadPoolExecutor is concurrent.futures.ThreadPoolExecutor
    assert tq.Dict is typing.Dict and tq.Union is typing.Union
    assert tq.trimvel_internal is tovrak.trimvel.trimvel_internal
    assert tq.UnivariateSpline is scipy.interpolate.UnivariateSpline
    assert tq.la is scipy.linalg
    assert tq.HAVE_SCIPY is True


@pytest.mark.parametrize(
    "name, params, annotations",
    [
        ("_get_num_threads", [], {"return": "int"}),
        ("_to_dense", [("Q", inspect._empty)], {"Q": "np.ndarray", "return": "np.ndarray"}),
        (
            "_connected_components_from_Q",
            [("Q", inspect._empty)],
            {"Q": "np.ndarray", "return": "List[np.ndarray]"},
        ),
        (
            "_nullspace",
            [("A", inspect._empty), ("rtol", 1e-12)],
            {"A": "np.ndarray", "rtol": "float", "return": "np.ndarray"},
        ),
        ("_logit", [("p", inspect._empty)], {"p": "np.ndarray", "return": "np.ndarray"}),
        ("_expit", [("t", inspect._empty)], {"t": "np.ndarray", "return": "np.ndarray"}),
        (
            "bym_constr_internal",
            [("Q", inspect._empty), ("adjust_for_con_comp", True)],
            {"Q": "np.ndarray", "adjust_for_con_comp": "bool", "return": "Dict[str, object]"},
        ),
        (
            "sparse_det_bym",
            [
                ("Q", inspect._empty), ("rankdef", None), ("adjust_for_con_comp", True),
                ("log", True), ("constr", None), ("eps", 0.01 * SQRT_EPS),
            ],
            {
                "Q": "np.ndarray", "rankdef": "Optional[int]", "adjust_for_con_comp": "bool",
                "log": "bool", "constr": "Optional[Dict[str, np.ndarray]]", "eps": "float",
                "return": "float",
            },
        ),
        (
            "trimvel_bym_internal",
            [("Q", inspect._empty), ("eps", SQRT_EPS), ("adjust_for_con_comp", True)],
            {"Q": "np.ndarray", "eps": "float", "adjust_for_con_comp": "bool",
             "return": "Dict[str, object]"},
        ),
        (
            "trimvel_bym",
            [("Q", inspect._empty), ("eps", SQRT_EPS), ("adjust_for_con_comp", True)],
            {"Q": "np.ndarray", "eps": "float", "adjust_for_con_comp": "bool",
             "return": "np.ndarray"},
        ),
        ("tarquel_Q", [("graph", inspect._empty)], {"graph": "np.ndarray", "return": "np.ndarray"}),
    ],
)
def test_signatures_defaults_and_annotations(name, params, annotations):
    fn = getattr(tq, name)
    sig = inspect.signature(fn)
    got = [(p.name, p.default) for p in sig.parameters.values()]
    assert [g[0] for g in got] == [p[0] for p in params]
    for (_, d_got), (_, d_want) in zip(got, params):
        assert d_got == d_want and type(d_got) is type(d_want)
    assert all(
        p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values()
    )
    assert fn.__annotations__ == annotations
    assert fn.__doc__


def test_eps_defaults_are_floats_from_machine_epsilon():
    assert tq.sparse_det_bym.__defaults__[-1] == 0.01 * math.sqrt(np.finfo(float).eps)
    assert tq.trimvel_bym.__defaults__[0] == 1.4901161193847656e-08
    assert tq.trimvel_bym_internal.__defaults__[0] == 1.4901161193847656e-08


# ---------------------------------------------------------------------------------------------
# _get_num_threads


@pytest.mark.parametrize(
    "tovrak_env, omp_env, cpus, expected",
    [
        ("3", "6", 16, 3),
        ("64", None, 16, 64),
        ("0", None, 16, 1),
        ("-3", None, 16, 1),
        (" 5 ", None, 16, 5),
        ("", "6", 16, 6),
        (None, "6", 16, 6),
        ("abc", "6", 16, 8),  # falls through to the processor count, OMP not tried
        ("4.0", "6", 4, 4),
        (None, None, 16, 8),
        (None, None, 4, 4),
        (None, None, None, 1),
        (None, None, 0, 1),
        ("1_0", None, 16, 10),  # int() accepts underscores between digits
    ],
)
def test_get_num_threads(monkeypatch, tovrak_env, omp_env, cpus, expected):
    for var, val in (("TOVRAK_NUM_THREADS", tovrak_env), ("OMP_NUM_THREADS", omp_env)):
        if val is None:
            monkeypatch.delenv(var, raising=False)
        else:
            monkeypatch.setenv(var, val)
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    got = tq._get_num_threads()
    assert got == expected and type(got) is int


def test_get_num_threads_cpu_count_failure_gives_one(monkeypatch):
    monkeypatch.delenv("TOVRAK_NUM_THREADS", raising=False)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)

    def broken():
        raise OSError("no count")

    monkeypatch.setattr(os, "cpu_count", broken)
    assert tq._get_num_threads() == 1


def test_get_num_threads_reads_environment_each_call(monkeypatch):
    monkeypatch.setenv("TOVRAK_NUM_THREADS", "2")
    assert tq._get_num_threads() == 2
    monkeypatch.setenv("TOVRAK_NUM_THREADS", "7")
    assert tq._get_num_threads() == 7


# ---------------------------------------------------------------------------------------------
# _to_dense


def test_to_dense_returns_float64_array_itself():
    a = np.eye(3)
    assert tq._to_dense(a) is a


@pytest.mark.parametrize(
    "value",
    [np.arange(4).reshape(2, 2), [[1, 2], [3, 4]], np.matrix([[1.0, 2.0], [3.0, 4.0]]),
     np.eye(2, dtype=np.float32)],
)
def test_to_dense_converts_to_new_plain_float64_array(value):
    out = tq._to_dense(value)
    assert type(out) is np.ndarray and out.dtype == np.float64
    np.testing.assert_array_equal(out, np.asarray(value, dtype=float))
    assert out is not value


def test_to_dense_passes_numpy_errors():
    with pytest.raises(ValueError, match="could not convert"):
        tq._to_dense([[1.0, "x"]])


SPARSE_KINDS = ["csr_matrix", "coo_matrix", "csr_array", "coo_array", "lil_array"]
L3 = [[1.0, -1.0, 0.0], [-1.0, 2.0, -1.0], [0.0, -1.0, 1.0]]


@pytest.mark.parametrize("kind", SPARSE_KINDS)
@pytest.mark.parametrize(
    "name, call",
    [
        ("Q", lambda M, _: tq._to_dense(M)),
        ("graph", lambda M, _: tq.tarquel_Q(M)),
        ("Q", lambda M, _: tq.bym_constr_internal(M)),
        ("Q", lambda M, _: tq.sparse_det_bym(M)),
        ("Q", lambda M, _: tq.trimvel_bym(M)),
        ("Q", lambda M, _: tq.trimvel_bym_internal(M, adjust_for_con_comp=False)),
        ("graph", lambda M, _: tq.tarquel_phi(graph=M, alpha=0.5)),
        ("Q", lambda M, _: tq.tarquel_phi(Q=M, alpha=0.5)),
        ('constr["A"]', lambda _, row: tq.sparse_det_bym(L3, constr={"A": row})),
    ],
)
def test_sparse_input_is_refused_in_the_arguments_name(kind, name, call):
    import scipy.sparse as sp

    make = getattr(sp, kind)
    with pytest.raises(ValueError) as err:
        call(make(np.array(L3)), make(np.ones((1, 3))))
    assert str(err.value) == (
        f"{name} is a scipy sparse {kind}; tarquel takes dense arrays only: pass {name}.toarray()"
    )


def test_rebound_to_dense_may_accept_sparse(monkeypatch):
    # the refusal is _to_dense's: a _to_dense that expands sparse input is obeyed
    import scipy.sparse as sp

    monkeypatch.setattr(tq, "_to_dense", lambda q: np.asarray(q.toarray(), dtype=float))
    np.testing.assert_array_equal(tq.tarquel_Q(sp.csr_array(np.ones((2, 2)))),
                                  [[1.0, -1.0], [-1.0, 1.0]])


# ---------------------------------------------------------------------------------------------
# _nullspace


def test_nullspace_without_rows_is_identity():
    out = tq._nullspace(np.zeros((0, 5)))
    np.testing.assert_array_equal(out, np.eye(5))
    assert out.dtype == np.float64
    assert tq._nullspace(np.zeros((2, 0))).shape == (0, 0)


@pytest.mark.parametrize(
    "A, shape",
    [
        (np.ones((1, 3)), (3, 2)),
        (np.array([[1.0, 2.0, 3.0], [1.0, 2.0, 3.0]]), (3, 2)),
        (np.zeros((2, 4)), (4, 4)),
        (np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [1.0, 1.0, 1.0]]), (3, 0)),
    ],
)
def test_nullspace_shape_orthonormal_and_annihilated(A, shape):
    U = tq._nullspace(A)
    assert U.shape == shape
    np.testing.assert_allclose(U.T @ U, np.eye(shape[1]), atol=1e-12)
    np.testing.assert_allclose(A @ U, 0.0, atol=1e-12)


def test_nullspace_is_numpy_svd_basis():
    rng = np.random.default_rng(3)
    A = rng.normal(size=(2, 6))
    _, s, vh = np.linalg.svd(A, full_matrices=True)
    np.testing.assert_array_equal(tq._nullspace(A), vh[2:].T)


def test_nullspace_rtol_counts_singular_values():
    A = np.diag([1.0, 1e-6, 0.0])
    assert tq._nullspace(A).shape == (3, 1)
    assert tq._nullspace(A, rtol=1e-3).shape == (3, 2)
    assert tq._nullspace(A, rtol=-1).shape == (3, 0)
    assert tq._nullspace(A, rtol=True).shape == (3, 3)  # 1.0: nothing strictly above the largest


def test_nullspace_argument_errors():
    with pytest.raises(TypeError, match="rtol"):
        tq._nullspace(np.ones((1, 3)), rtol="x")
    with pytest.raises(AttributeError):
        tq._nullspace([[1.0, 1.0]])
    with pytest.raises(IndexError):
        tq._nullspace(np.zeros(0))
    with pytest.raises(np.linalg.LinAlgError):
        tq._nullspace(np.ones(3))


# ---------------------------------------------------------------------------------------------
# _logit, _expit


def test_logit_expit_values():
    assert tq._logit(0.5) == 0.0
    assert tq._expit(0.0) == 0.5
    p = np.linspace(0.01, 0.99, 25)
    np.testing.assert_allclose(tq._expit(tq._logit(p)), p, rtol=1e-14)
    assert tq._logit(p).shape == p.shape


def test_logit_edges_and_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = tq._logit(np.array([0.0, 1.0, 1.5]))
    assert out[0] == -np.inf and out[1] == np.inf and np.isnan(out[2])
    with pytest.warns(RuntimeWarning):
        tq._logit(np.array([0.0]))
    with pytest.warns(RuntimeWarning):
        assert tq._expit(np.array([-1000.0]))[0] == 0.0
    with pytest.raises(TypeError):
        tq._logit([0.5])
    with pytest.raises(TypeError):
        tq._expit([0.5])


# ---------------------------------------------------------------------------------------------
# Import with missing pieces (fresh interpreters)


def _run_blocked(blocked, body):
    code = textwrap.dedent(
        f"""
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name in {blocked!r} or any(name.startswith(b + ".") for b in {blocked!r}):
                    raise ImportError("blocked " + name)
                return None
        sys.meta_path.insert(0, Block())
        """
    ) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


def test_import_without_scipy_clears_flag():
    res = _run_blocked(
        ["scipy"],
        """
        import numpy as np
        import tovrak.tarquel as tq
        assert tq.HAVE_SCIPY is False and tq.la is None and tq.UnivariateSpline is None
        L = np.array([[1.0, -1.0], [-1.0, 1.0]])
        print(repr(float(tq.sparse_det_bym(L))))
        """,
    )
    assert res.returncode == 0, res.stderr
    assert abs(float(res.stdout) - math.log(2.0000000001490115)) < 1e-12


def test_import_without_host_scaler_fails():
    res = _run_blocked(["tovrak.trimvel"], "import tovrak.tarquel\n")
    assert res.returncode != 0
    assert "ImportError" in res.stderr or "ModuleNotFoundError" in res.stderr


def test_import_with_host_lacking_scaler_name_fails():
    res = _run_blocked(
        [],
        """
        import types, sys
        sys.modules["tovrak.trimvel"] = types.ModuleType("tovrak.trimvel")
        try:
            import tovrak.tarquel
        except ImportError as exc:
            print("ImportError:", exc, "|", exc.__cause__)
        """,
    )
    assert res.returncode == 0, res.stderr
    assert "cannot import name 'trimvel_internal' from 'tovrak.trimvel'" in res.stdout


def test_module_names_are_read_as_globals_of_the_functions(monkeypatch):
    L = np.array([[1.0, -1.0], [-1.0, 1.0]])
    want = math.log(2.0000000001490115)
    monkeypatch.setattr(tq, "HAVE_SCIPY", False)
    monkeypatch.delattr(tq, "la")  # not read while HAVE_SCIPY is false
    assert tq.sparse_det_bym(L) == pytest.approx(want, abs=1e-12)
    g = np.ones((4, 4)) - np.eye(4)
    assert np.isfinite(tq.tarquel_phi(graph=g, alpha=0.5, return_as_table=True)["logprior"]).all()
    monkeypatch.delattr(tq, "_nullspace")
    with pytest.raises(NameError, match="name '_nullspace' is not defined"):
        tq.sparse_det_bym(L)
