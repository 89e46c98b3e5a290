"""Arrays that a rebound `np` hands back to native code: a faulty one (too small, of another
element type, strided, read-only, unaligned) is refused with a TypeError, or left to numpy's own route,
never written past its end. And numpy itself patched by a caller (a test double, say): native
code does not fill what it hands back unchecked, nor write into memory it handed to numpy.

Each site runs in a fresh interpreter, so that a crash fails its test instead of the suite."""
import json
import subprocess
import sys

import numpy as np
import pytest

# The child rebinds `np` on one module (or, for a site with "patch": "numpy", patches the numpy
# module itself): `name` hands back a faulty array wherever numpy would have returned one of the
# site's shape and element type, and counts how often it did. A name "function.method" stands for
# the method of what np.function returns (np.asarray(x).astype). Each line the child prints holds
# the fault, the count, how the call ended and a digest of what it returned.
CHILD = r"""
import hashlib, json, pickle, sys, tempfile, types
import numpy as np, pandas as pd
import scipy.sparse as sp

site = json.loads(sys.argv[1])
FAULTS = json.loads(sys.argv[2])
mod = __import__("tovrak." + site["module"], fromlist=["_"])
d = tempfile.mkdtemp()


def faulty(a, fault):
    if fault == "small":
        return np.empty(1, a.dtype)
    if fault == "dtype":
        return np.empty(a.shape, np.float32)
    if fault == "strided":
        wide = np.empty(tuple(2 * s for s in a.shape), a.dtype)
        return wide[tuple(slice(None, None, 2) for _ in a.shape)]
    if fault == "readonly":
        a = a.copy()
        a.flags.writeable = False
        return a
    if fault == "unaligned":  # one byte past an aligned address, as np.frombuffer makes it
        out = np.frombuffer(bytearray(a.nbytes + 1), a.dtype, a.size, 1).reshape(a.shape)
        out[...] = a
        return out
    return a


function, _, method = site["name"].partition(".")
for fault in FAULTS:
    hits = []
    real = getattr(np, function)

    def checked(out):
        if out.shape == tuple(site["shape"]) and out.dtype == np.dtype(site["dtype"]):
            hits.append(fault)
            return faulty(out, fault)
        return out

    if method:
        # an ndarray subclass whose method hands back a plain (or faulty) array
        real_method = getattr(np.ndarray, method)
        Handing = type("Handing", (np.ndarray,), {
            method: lambda self, *a, **k: checked(real_method(self.view(np.ndarray), *a, **k))})
        handed_back = lambda *args, **kwargs: real(*args, **kwargs).view(Handing)
    else:
        handed_back = lambda *args, **kwargs: checked(real(*args, **kwargs))

    if site.get("patch") == "numpy":
        setattr(np, function, handed_back)
    else:
        fake = types.ModuleType("fakenp")
        fake.__dict__.update(np.__dict__)
        setattr(fake, function, handed_back)
        mod.np = fake
    digest = None
    try:
        res = eval(site["call"])
        outcome = "ok"
        try:
            digest = hashlib.sha256(pickle.dumps(res)).hexdigest()
        except Exception:  # a function, say
            pass
    except Exception as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        setattr(np, function, real)
    print(json.dumps([fault, len(hits), outcome, digest]), flush=True)
"""


def ring(n):
    return f"(np.roll(np.eye({n}), 1, 1) + np.roll(np.eye({n}), -1, 1))"


def path_precision(n):  # made without numpy.asarray of an n x n array
    return f"sp.diags([-1.0, 2.5, -1.0], [-1, 0, 1], shape=({n}, {n}), format='csr')"


BINOMIALMIX = 'pd.DataFrame({f"c{i}": np.arange(5.0) / 10 for i in range(7)})'
# position 3 shares its label with position 0: the middle block is made by pandas and its kept
# rows are gathered natively
BINOMIALMIX_REPEATED = ('pd.DataFrame(np.c_[[np.nan, 1, 2, 3, 4], np.ones((5, 6)) / 10], '
                        'columns=list("abcaefg"))')

FAULTS = ["none", "small", "dtype", "strided", "readonly", "unaligned"]

# What a site does with an array the check refuses:
#   "writes":  refuses every faulty array with the TypeError "np.<name> must return ...";
#   "reads":   the same, but only reads the array, so a read-only one will do;
#   "in place": cleans the array in place, and leaves any array the check refuses to numpy's own
#              masked assignment (which refuses the read-only one with its ValueError).
# And sites that do not take their array from the module's np; the child patches numpy itself:
#   "native":  the array is the extension's own, so numpy.<name> is never asked for it and every
#              fault gives the fault-free result;
#   "handed over": what numpy.<name> returns for the extension's own buffer is returned as it
#              is, and nothing is written into the buffer after numpy got it (the function
#              nanobind makes numpy arrays with stays the one bound at its first use, here the
#              patched one).
SITES = [
    # module, name, shape, dtype, call, what the site does
    ("velmora", "empty", (2000, 3), "float64",
     'mod.velmora(np.arange(2000.0), family="poisson", data_dir=d)', "writes"),
    ("velmora", "empty", (5, 8), "float64",
     f'mod.velmora({BINOMIALMIX}, family="binomialmix", data_dir=d)', "writes"),
    ("velmora", "empty", (4, 2), "float64",
     f'mod.velmora({BINOMIALMIX_REPEATED}, family="binomialmix", data_dir=d)', "writes"),
    ("velmora", "zeros", (5,), "bool",
     'mod.velmora(pd.DataFrame({"Y1": np.arange(5.0), "X1": pd.array(range(5), dtype="Int64")}),'
     ' family="nmix", data_dir=d)', "writes"),
    ("velmora", "ascontiguousarray", (5, 1), "uint8",
     'mod.velmora(pd.DataFrame({"Y1": pd.array(range(5), dtype="Int64"), "X1": np.arange(5.0)}),'
     ' family="nmix", data_dir=d)', "reads"),
    ("velmora", "empty", (5, 9), "float64",
     'mod.velmora(pd.DataFrame({"Y1": np.arange(5.0), "Y2": np.arange(5.0), "X1": np.arange(5.0)}),'
     ' family="nmix", data_dir=d)', "writes"),
    # one lp.scale value repeated for every observation by np.full, then cleaned in place
    ("velmora", "full", (2000,), "float64",
     'mod.velmora(np.arange(2000.0), family="poisson", lp_scale=-2.0, data_dir=d)', "in place"),
    ("brisel", "empty", (10,), "int64",
     "mod.mirl_brisel(np.ones(10), np.ones(10, dtype=np.int64))", "writes"),
    ("brisel", "empty", (10,), "float64", "mod.mirl_brisel(np.ones(10), np.ones(10))", "writes"),
    ("brisel", "empty", (10, 1), "float64",
     "mod.mirl_brisel(np.ones(10), np.ones(10), cure=np.ones(10))", "writes"),
    # cure values that are not float64: their float copy is cleaned in place
    ("brisel", "asarray.astype", (10, 2), "float64",
     "mod.mirl_brisel(np.ones(10), np.ones(10), cure=np.ones((10, 2), dtype=np.int64))",
     "in place"),
    ("brisel", "empty", (10,), "int64", "mod.mirl_strata(np.ones(10))", "writes"),
    ("tarquel", "empty", (1000,), "float64",
     "mod.tarquel_phi(eigenvalues=np.r_[np.linspace(0.1, 3, 9), 0.0], marginal_variances=1.0,"
     " rankdef=1, alpha=0.5)", "writes"),
    ("tarquel", "empty", (3000,), "int64", f"mod._connected_components_from_Q({ring(3000)})",
     "native"),
    ("tarquel", "empty", (3000,), "int64", f"mod.bym_constr_internal({ring(3000)})", "native"),
    ("tarquel", "empty", (400,), "int64",
     f"mod.tarquel_phi(graph={ring(400)}, alpha=0.5, return_as_table=True)", "native"),
    ("zorvat", "asarray", (300, 300), "float64", f"mod.zorvat({path_precision(300)})",
     "handed over"),
    ("zorvat", "asarray", (300, 300), "float64",
     f"mod.zorvat({path_precision(300)}, constr={{'A': np.ones((1, 300))}})", "handed over"),
]
SITE_IDS = ["velmora-row-packer", "velmora-column-stack", "velmora-kept-rows", "velmora-row-mask",
            "velmora-missing-rows", "velmora-nmix-rows", "velmora-lp-scale",
            "brisel-event-codes", "brisel-single-event-columns", "brisel-cure-matrix",
            "brisel-cure-copy", "brisel-strata", "tarquel-phi-distances",
            "tarquel-components", "tarquel-constraints", "tarquel-phi-graph", "zorvat-inverse",
            "zorvat-constrained-inverse"]


@pytest.mark.parametrize("module, name, shape, dtype, call, does", SITES, ids=SITE_IDS)
def test_faulty_array_from_rebound_numpy(module, name, shape, dtype, call, does):
    patch = "numpy" if does in ("native", "handed over") else "module"
    site = dict(module=module, name=name, shape=shape, dtype=dtype, call=call, patch=patch)
    res = subprocess.run([sys.executable, "-c", CHILD, json.dumps(site), json.dumps(FAULTS)],
                         capture_output=True, text=True, timeout=600)
    # a crash (segfault, heap corruption) shows as a negative return code
    assert res.returncode == 0, res.stdout + res.stderr
    outcomes = {fault: (hits, outcome, digest)
                for fault, hits, outcome, digest in map(json.loads, res.stdout.splitlines())}
    assert set(outcomes) == set(FAULTS)
    # elements of one byte are aligned wherever they start: such an "unaligned" array is not
    # faulty
    single_bytes = np.dtype(dtype).itemsize == 1
    for fault, (hits, outcome, digest) in outcomes.items():
        if does == "native":
            assert outcomes["none"][2] is not None, "the result has no digest"
            assert hits == 0, f"{fault}: the site asked numpy.{name} for its array"
            assert outcome == "ok", f"{fault}: {outcome}"
            assert digest == outcomes["none"][2], f"{fault}: another result"
            continue
        assert hits >= 1, f"{fault}: the site never asked np.{name} for its array"
        if does == "in place":
            # numpy's masked assignment takes what the check refuses: it fills the others, and
            # it alone refuses the read-only one (a native write would have filled that too)
            read_only = "ValueError: assignment destination is read-only"
            assert outcome == (read_only if fault == "readonly" else "ok"), f"{fault}: {outcome}"
        elif (fault == "none" or (fault == "readonly" and does == "reads")
              or (fault == "unaligned" and single_bytes) or does == "handed over"):
            assert outcome == "ok", f"{fault}: {outcome}"
        else:
            assert outcome.startswith(f"TypeError: np.{name} must return "), f"{fault}: {outcome}"


def test_unaligned_array_is_refused_as_the_check_says(monkeypatch, unaligned):
    # the refusal names what was wanted and what came, as for any other faulty array
    import types

    from tovrak import brisel

    fake = types.ModuleType("fakenp")
    fake.__dict__.update(np.__dict__)
    fake.empty = lambda shape, dtype=None: unaligned(np.empty(shape, dtype))
    monkeypatch.setattr(brisel, "np", fake)
    with pytest.raises(TypeError) as err:
        brisel.mirl_strata(np.ones(10))
    assert str(err.value) == (
        "np.empty must return a writable aligned C-ordered numpy.ndarray of int64 or int32 with "
        "shape (10,), not an unaligned numpy.ndarray of int64 with shape (10,)")
