"""Infinities and NaNs in every matrix argument that reaches an eigen-solver, an SVD or a
factorisation, with the outcome each call must end with.

Run as a script, it makes each call in turn and prints one JSON line per call: first
{"start": label}, then {"label": label, "verdict": "pass" or what went wrong}. The test runs it in
a child process with a time limit, so that a call that never returns fails instead of stalling
the suite.
"""

import json
import re
import warnings

import numpy as np
import pandas as pd

BAD = {"inf": np.inf, "-inf": -np.inf, "nan": np.nan}


def cycle_adjacency(n=6):
    return np.roll(np.eye(n), 1, 1) + np.roll(np.eye(n), -1, 1)


def cycle_laplacian(n=6):
    return 2.0 * np.eye(n) - cycle_adjacency(n)


def with_entry(M, i, j, v, symmetric=True):
    M = np.array(M, dtype=float)
    M[i, j] = v
    if symmetric:
        M[j, i] = v
    return M


# The issue's matrix: numpy's full SVD of it never returns.
ISSUE_A = np.array([[np.inf, 2.5, 1.0, 0.0], [np.inf, -1.0, 1e-300, -1.0],
                    [1e-300, 2.5, 1.0, -1.0], [1e300, 0.0, 1.0, 0.0]])


def constraint_matrices(v):
    """Constraint matrices holding v: one row, a few rows, more rows than columns (6 nodes)."""
    return {
        "1x6": with_entry(np.ones((1, 6)), 0, 0, v, symmetric=False),
        "3x6": with_entry(np.arange(18.0).reshape(3, 6), 1, 2, v, symmetric=False),
        "8x6": with_entry(np.arange(48.0).reshape(8, 6) % 5, 1, 2, v, symmetric=False),
    }


class SubArray(np.ndarray):
    pass


def unaligned(A):
    """A copy of A one byte past an aligned address (np.frombuffer makes such arrays)."""
    out = np.frombuffer(bytearray(A.nbytes + 1), A.dtype, A.size, 1).reshape(A.shape)
    out[...] = A
    return out


def containers(A):
    """A as other things than a plain float64 ndarray, all of which numpy converts."""
    return {
        "unaligned": unaligned(A),
        "DataFrame": pd.DataFrame(A),
        "float32 DataFrame": pd.DataFrame(A.astype(np.float32)),
        "matrix": np.matrix(A),
        "subclass": A.view(SubArray),
        "masked": np.ma.masked_invalid(A),  # numpy's decompositions see the masked entries too
        "Fortran-ordered": np.asfortranarray(A),
        "object array": A.astype(object),
        "list": A.tolist(),
    }


def structure_matrices(v):
    """Cycle Laplacians holding v on the diagonal or in a symmetric pair off it."""
    return {"diag": with_entry(cycle_laplacian(), 0, 0, v),
            "offdiag": with_entry(cycle_laplacian(), 0, 1, v)}


# Expected outcomes -----------------------------------------------------------------------------

class Raises:
    def __init__(self, kind, pattern):
        self.kind, self.pattern = kind, pattern

    def judge(self, call):
        try:
            res = call()
        except self.kind as e:
            if re.search(self.pattern, str(e)):
                return "pass"
            return f"{type(e).__name__}: {e} (message does not match {self.pattern!r})"
        except Exception as e:
            return f"{type(e).__name__}: {e} (wanted {self.kind.__name__})"
        return f"returned {res!r:.120}, wanted {self.kind.__name__}"


class SameAs:
    """Ends as the plain numpy/scipy computation of the same step ends: the same error and
    message, or an equal result (NaN where it has NaN)."""

    def __init__(self, reference):
        self.reference = reference

    def judge(self, call):
        got, want = outcome(call), outcome(self.reference)
        if got[0] != want[0] or (got[0] != "ok" and got[1] != want[1]):
            return f"ended with {got!r:.150}, numpy's computation with {want!r:.150}"
        if got[0] == "ok":
            try:
                np.testing.assert_array_equal(got[1], want[1])
            except AssertionError as e:
                return f"result differs from numpy's computation: {e}"
        return "pass"


class Returns:
    def __init__(self, check, what):
        self.check, self.what = check, what

    def judge(self, call):
        try:
            res = call()
        except Exception as e:
            return f"{type(e).__name__}: {e} (wanted a result: {self.what})"
        return "pass" if self.check(res) else f"returned {res!r:.150}, wanted {self.what}"


def outcome(f):
    try:
        return ("ok", f())
    except Exception as e:
        return (type(e).__name__, str(e))


CONSTR_A = r'^constr\["A"\] must not contain infs or NaNs$'
ARG_A = r"^A must not contain infs or NaNs$"
SCALER_A = r"^constraint matrix must not contain infs or NaNs$"
NON_FINITE = r"must not contain infs or NaNs"


def cases():
    """(label, call, expected outcome) for the whole sweep."""
    from scipy.interpolate import UnivariateSpline

    from tovrak import tarquel as tq
    from tovrak import zorvat as zv
    from tovrak.trimvel import trimvel_internal

    def zv_transcription(Q, A):
        U = zv._nullspace(np.asarray(A, dtype=float))
        n = Q.shape[0]
        S = U.T @ (Q + 1e-12 * float(np.trace(Q)) / n * np.eye(n)) @ U
        return (U @ np.linalg.inv(S)) @ U.T

    def laplacian(G):
        G = np.array(G, dtype=float)
        np.fill_diagonal(G, 0.0)
        return np.diag(G.sum(axis=1)) - G

    def spline_without_points():  # the prior's spline when no distance is finite
        return UnivariateSpline(np.zeros(0), np.zeros(0), s=0)

    L6 = cycle_laplacian()
    ones = {"A": np.ones((1, 6))}
    out = []
    for vname, v in BAD.items():
        G = with_entry(cycle_adjacency(), 0, 1, v)
        out += [
            (f"tarquel_Q(graph with {vname})", lambda G=G: tq.tarquel_Q(G), SameAs(lambda G=G: laplacian(G))),
            (f"tarquel_phi(graph with {vname})", lambda G=G: tq.tarquel_phi(graph=G, alpha=0.5),
             Raises(ValueError, NON_FINITE)),
        ]
        for where, Q in structure_matrices(v).items():
            tag = f"Q with {vname} {where}"
            # the block mode leaves out a node whose diagonal entry is not positive
            left_out = where == "diag" and not v > 0
            out += [
                (f"bym_constr_internal({tag})", lambda Q=Q: tq.bym_constr_internal(Q),
                 Returns(lambda r: r["rankdef"] == 1 and list(r["cc_n"]) == [6], "one component")),
                (f"sparse_det_bym({tag})", lambda Q=Q: tq.sparse_det_bym(Q), Raises(ValueError, NON_FINITE)),
                (f"sparse_det_bym({tag}, constr)", lambda Q=Q: tq.sparse_det_bym(Q, constr=ones),
                 Raises(ValueError, NON_FINITE)),
                (f"trimvel_bym({tag})", lambda Q=Q: tq.trimvel_bym(Q), Raises(ValueError, NON_FINITE)),
                (f"trimvel_bym_internal({tag})", lambda Q=Q: tq.trimvel_bym_internal(Q),
                 Raises(ValueError, NON_FINITE)),
                (f"trimvel_bym_internal({tag}, block mode)",
                 lambda Q=Q: tq.trimvel_bym_internal(Q, adjust_for_con_comp=False),
                 Returns(lambda r: np.isnan(r["var"][0]) and np.isfinite(r["var"][1:]).all(),
                         "node 0 left out")
                 if left_out else Raises(ValueError, NON_FINITE)),
                (f"tarquel_phi({tag})", lambda Q=Q: tq.tarquel_phi(Q=Q, alpha=0.5), Raises(ValueError, NON_FINITE)),
                (f"zorvat({tag})", lambda Q=Q: zv.zorvat(Q), SameAs(lambda Q=Q: np.linalg.inv(Q))),
                (f"zorvat({tag}, constr)", lambda Q=Q: zv.zorvat(Q, constr=ones),
                 SameAs(lambda Q=Q: zv_transcription(Q, ones["A"]))),
                (f"trimvel_internal({tag}, constr)", lambda Q=Q: trimvel_internal(Q, constr=ones),
                 Raises(ValueError, NON_FINITE)),
            ]
        for shape, A in constraint_matrices(v).items():
            tag = f"A {shape} with {vname}"
            out += [
                (f"tarquel._nullspace({tag})", lambda A=A: tq._nullspace(A), Raises(ValueError, ARG_A)),
                (f"zorvat._nullspace({tag})", lambda A=A: zv._nullspace(A), Raises(ValueError, ARG_A)),
                (f"sparse_det_bym(L, {tag})", lambda A=A: tq.sparse_det_bym(L6, constr={"A": A}),
                 Raises(ValueError, CONSTR_A)),
                (f"zorvat(L, {tag})", lambda A=A: zv.zorvat(L6, constr={"A": A}), Raises(ValueError, CONSTR_A)),
                (f"trimvel_internal(L, {tag})", lambda A=A: trimvel_internal(L6, constr={"A": A}),
                 Raises(ValueError, SCALER_A)),
            ]
        for dtype in (np.float32, np.complex128):  # other element types go through numpy's test
            A = constraint_matrices(v)["3x6"].astype(dtype)
            out += [
                (f"tarquel._nullspace(A 3x6 {dtype.__name__} with {vname})", lambda A=A: tq._nullspace(A),
                 Raises(ValueError, ARG_A)),
                (f"zorvat._nullspace(A 3x6 {dtype.__name__} with {vname})", lambda A=A: zv._nullspace(A),
                 Raises(ValueError, ARG_A)),
            ]
        eig = [v, 3.0, 1.0, 0.0]
        out += [
            # an infinite eigenvalue only adds a zero term; -inf and NaN leave no finite distance
            (f"tarquel_phi(eigenvalues with {vname})",
             lambda eig=eig: tq.tarquel_phi(eigenvalues=eig, marginal_variances=1.0, rankdef=1, alpha=0.5),
             Returns(callable, "a prior function") if v > 0 else SameAs(spline_without_points)),
            (f"tarquel_phi(marginal_variances with {vname})",
             lambda v=v: tq.tarquel_phi(eigenvalues=[3.0, 1.0, 2.0, 0.0], marginal_variances=[v, 1.0],
                                        rankdef=1, alpha=0.5),
             SameAs(spline_without_points)),
            (f"pc_rw2diid_phi(size {vname})", lambda v=v: tq.pc_rw2diid_phi(v, alpha=0.5),
             SameAs(lambda v=v: int(v))),
            (f"pc_rw2diid_phi(size (5, {vname}))", lambda v=v: tq.pc_rw2diid_phi((5, v), alpha=0.5),
             SameAs(lambda v=v: int(v))),
        ]
    two = 2.0 * np.eye(4)
    out += [
        ("tarquel._nullspace(issue matrix)", lambda: tq._nullspace(ISSUE_A), Raises(ValueError, ARG_A)),
        ("zorvat._nullspace(issue matrix)", lambda: zv._nullspace(ISSUE_A), Raises(ValueError, ARG_A)),
        ("sparse_det_bym(2I, issue matrix)", lambda: tq.sparse_det_bym(two, constr={"A": ISSUE_A}),
         Raises(ValueError, CONSTR_A)),
        ("zorvat(2I, issue matrix)", lambda: zv.zorvat(two, constr={"A": ISSUE_A}), Raises(ValueError, CONSTR_A)),
        # one row: numpy's SVD returns at once, with a NaN singular value that dropped the row
        ("sparse_det_bym(2I, issue row)", lambda: tq.sparse_det_bym(two, constr={"A": ISSUE_A[:1]}),
         Raises(ValueError, CONSTR_A)),
        ("zorvat(2I, issue row)", lambda: zv.zorvat(two, constr={"A": ISSUE_A[:1]}), Raises(ValueError, CONSTR_A)),
        ("trimvel_internal(2I, issue matrix)", lambda: trimvel_internal(two, constr={"A": ISSUE_A}),
         Raises(ValueError, SCALER_A)),
    ]
    # The issue's matrix in other containers: every one is checked as numpy converts it. Without
    # `size` and `shape` (a list) _nullspace fails at once; numpy's SVD refuses an object array.
    issue_rows = np.array([[np.inf, 1.0, 1.0], [1.0, 2.0, 3.0]])
    two3 = 2.0 * np.eye(3)
    kinds = [(f"{kind} with inf", A) for kind, A in containers(issue_rows).items()]
    kinds += [(f"DataFrame with {vname}", pd.DataFrame(with_entry(issue_rows, 0, 0, v, symmetric=False)))
              for vname, v in BAD.items() if vname != "inf"]
    for tag, A in kinds:
        if tag.startswith("list"):
            basis = Raises(AttributeError, "^'list' object has no attribute 'size'$")
        elif tag.startswith("object array"):
            basis = SameAs(lambda A=A: np.linalg.svd(A))
        else:
            basis = Raises(ValueError, ARG_A)
        out += [
            (f"tarquel._nullspace({tag})", lambda A=A: tq._nullspace(A), basis),
            (f"zorvat._nullspace({tag})", lambda A=A: zv._nullspace(A), basis),
            (f"sparse_det_bym(2I, {tag})", lambda A=A: tq.sparse_det_bym(two3, constr={"A": A}),
             Raises(ValueError, CONSTR_A)),
            (f"zorvat(2I, {tag})", lambda A=A: zv.zorvat(two3, constr={"A": A}), Raises(ValueError, CONSTR_A)),
        ]
    return out


def main():
    warnings.simplefilter("ignore")
    for label, call, expect in cases():
        print(json.dumps({"start": label}), flush=True)
        print(json.dumps({"label": label, "verdict": expect.judge(call)}), flush=True)


if __name__ == "__main__":
    main()
