// tovrak.tarquel: BYM structure-matrix algebra (Laplacians, connected components and their
// constraints, constrained log-determinants, scaling) and the mixing-parameter priors.
//
// This file is the binding layer: argument checks, Python objects, and the module's namespace as
// the functions see it at each call. The numerics live in kernels.cpp and nullspace.cpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/native_array.hpp"
#include "common/pyutil.hpp"
#include "tarquel/binding.hpp"
#include "tarquel/kernels.hpp"
#include "linalg/nullspace.hpp"
#include "tarquel/phi.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tovrak::tarquel;
using tovrak::NullSpace;
using tovrak::RowMat;

namespace {

// Native implementation of a module function: every argument may be None (the checks are ours).
template <typename F, typename... Names>
nb::object impl(F f, Names... names) {
    // Each name gets `.none()`, so Python may pass None for any parameter and the impl functions
    // do their own checks; the names must be given in the order of f's parameters.
    return nb::cpp_function(f, nb::arg(names).none()...);
}

// ----------------------------------------------------------------------------------------------
// Small Python helpers

using tovrak::steal_or_throw;

using tovrak::truth;

nb::object neg(nb::handle o) { return steal_or_throw(PyNumber_Negative(o.ptr())); }

nb::object py_len(nb::handle o) {
    // PyObject_Length returns -1 with the Python error already set, so that error is rethrown as
    // it stands.
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0)
        throw nb::python_error();
    return nb::int_(n);
}

Py_ssize_t as_ssize(nb::handle o) {
    // PyNumber_Index takes ints and objects with __index__ (numpy integers) but refuses floats
    // with TypeError; PyLong_AsSsize_t raises OverflowError past the Py_ssize_t range.
    nb::object idx = steal_or_throw(PyNumber_Index(o.ptr()));
    Py_ssize_t v = PyLong_AsSsize_t(idx.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// First dimension of an array-like through its `shape` (IndexError for a 0-d array).
Py_ssize_t first_dim(nb::handle arr) { return as_ssize(nb::getattr(arr, "shape")[0]); }

// Raise ImportError the way `from <module> import <name>` does when the name is missing.
nb::object from_import(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *obj = PyObject_GetAttrString(mod.ptr(), name);
    if (obj)
        return nb::steal(obj);
    // Only a missing attribute turns into ImportError; any other error raised while reading the
    // attribute propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    // The message copies the text of a failed from-import, with "unknown location" when the module
    // has no __file__.
    std::string where = file.is_none() ? "unknown location" : std::string(nb::str(file).c_str());
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" +
                      where + ")";
    nb::str pyname(name);
    // PyErr_SetImportError also fills the exception's name and path attributes; path stays unset
    // when there is no __file__.
    PyErr_SetImportError(nb::str(msg.c_str()).ptr(), nb::str(module).ptr(),
                         file.is_none() ? nullptr : file.ptr());
    throw nb::python_error();
}

nb::object f64(nb::handle np) { return np.attr("float64"); }

// True when the interpreter runs with optimisation switched on (assert statements skipped).
bool optimized() {
    PyObject *flags = PySys_GetObject("flags");  // borrowed
    if (!flags)
        return false;
    // sys.flags.optimize is 0 normally, 1 under -O and 2 under -OO; a missing attribute reads as
    // 0.
    nb::object opt = nb::getattr(nb::handle(flags), "optimize", nb::int_(0));
    return truth(opt);
}

// ----------------------------------------------------------------------------------------------
// _get_num_threads, _to_dense, _nullspace, _logit, _expit

nb::object get_num_threads_impl() {
    nb::object os = mod_attr("os");
    nb::object environ = os.attr("environ");
    nb::object val = environ.attr("get")("TOVRAK_NUM_THREADS");
    // An unset or empty TOVRAK_NUM_THREADS falls back to OMP_NUM_THREADS.
    if (!truth(val))
        val = environ.attr("get")("OMP_NUM_THREADS");
    if (truth(val)) {
        // int(val) as Python computes it: "4" gives 4, and "0" or "-3" give 1 through the
        // comparison below; "4.5" or "abc" raise ValueError and fall through to the processor
        // count.
        PyObject *r = PyObject_CallOneArg((PyObject *) &PyLong_Type, val.ptr());
        if (r) {
            nb::object v = nb::steal(r);
            nb::int_ one(1);
            int gt = PyObject_RichCompareBool(v.ptr(), one.ptr(), Py_GT);
            if (gt < 0)
                throw nb::python_error();
            return gt ? v : nb::object(one);
        }
        // Only ValueError is swallowed; any other error from int() propagates.
        if (!PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        PyErr_Clear();
    }
    try {
        // os is read through the module's namespace at each call. cpu_count may return None, which
        // becomes 1; 16 processors give 8. Any Exception here, such as a rebound os without
        // cpu_count, gives 1, while BaseException subclasses such as KeyboardInterrupt propagate.
        nb::object cnt = mod_attr("os").attr("cpu_count")();
        if (cnt.is_none() || !truth(cnt))
            cnt = nb::int_(1);
        nb::int_ eight(8);
        int lt = PyObject_RichCompareBool(cnt.ptr(), eight.ptr(), Py_LT);
        if (lt < 0)
            throw nb::python_error();
        return lt ? cnt : nb::object(eight);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return nb::int_(1);
    }
}

// Refuses a scipy sparse matrix or array with a ValueError naming the argument: this module
// works on dense arrays only, and numpy's own conversion of a sparse object fails with a message
// that does not say why. scipy need not be imported for this: a sparse object means it is.
void refuse_sparse(nb::handle obj, const char *what) {
    // PyImport_GetModule reads sys.modules: it returns null without an error when scipy.sparse was
    // never imported, and null with an error only on a real failure.
    PyObject *sparse = PyImport_GetModule(nb::str("scipy.sparse").ptr());
    if (!sparse) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return;
    }
    nb::object sp = nb::steal(sparse);
    if (!truth(sp.attr("issparse")(obj)))
        return;
    tovrak::raise_py(PyExc_ValueError, std::string(what) + " is a scipy sparse " +
                                           tovrak::py_type_name(obj) +
                                           "; tarquel takes dense arrays only: pass " + what +
                                           ".toarray()");
}

nb::object to_dense_impl(nb::handle Q) {
    refuse_sparse(Q, "Q");
    nb::object np = mod_attr("np");
    // asarray with dtype float64 returns a float64 ndarray without copying it.
    return np.attr("asarray")(Q, "dtype"_a = f64(np));
}

nb::object nullspace_impl(nb::handle A, nb::handle rtol) {
    return tovrak::nullspace_py(mod_attr("np"), A, rtol);
}

nb::object logit_impl(nb::handle p) {
    nb::object np = mod_attr("np");
    nb::object a = np.attr("log")(p);
    // log1p(-p) keeps precision for small p. Example: p = 0.5 gives log 0.5 - log 0.5 = 0; p = 0
    // gives -inf and p = 1 gives +inf.
    nb::object b = np.attr("log1p")(neg(p));
    return a - b;
}

nb::object expit_impl(nb::handle t) {
    nb::object np = mod_attr("np");
    nb::object e = np.attr("exp")(neg(t));
    // Example: t = 0 gives 1 / (1 + 1) = 0.5; numpy arrays go through elementwise.
    return nb::float_(1.0) / (nb::float_(1.0) + e);
}

// ----------------------------------------------------------------------------------------------
// Connected components and constraints

// Dense float64 2-D view of `_to_dense(Q)`; raises numpy's error (or ours) for other shapes.
RowMat dense_2d(nb::handle Q) {
    nb::object np = mod_attr("np");
    // _to_dense is looked up by name, so a rebound converter is used here too.
    nb::object Qd = mod_attr("_to_dense")(Q);
    // The result is discarded: the call runs only so that a 0-d array raises IndexError before any
    // other check.
    first_dim(Qd);  // the number of rows is read first: no first dimension is an IndexError
    RowMat M;
    if (read_f64_matrix(Qd, M))
        return M;
    // The asarray conversion is tried when the converter's result cannot be read directly.
    nb::object arr = np.attr("asarray")(Qd, "dtype"_a = f64(np));
    if (read_f64_matrix(arr, M))
        return M;
    // Not two-dimensional: numpy refuses to clear the diagonal of fewer than two dimensions.
    nb::object abs_ = np.attr("abs")(arr);
    nb::object B = steal_or_throw(PyObject_RichCompare(abs_.ptr(), nb::int_(0).ptr(), Py_GT));
    B = B.attr("astype")(np.attr("int8"));
    np.attr("fill_diagonal")(B, 0);
    tovrak::raise_py(PyExc_ValueError, "Q must be a two-dimensional matrix");
}

nb::object connected_components_impl(nb::handle Q) {
    // dense_2d returns a copy owned by C++, so the interpreter's lock can be released while the
    // walks read it.
    RowMat M = dense_2d(Q);
    const Index n = M.rows();
    std::vector<std::vector<Index>> comps;
    Index bad = -1;
    {
        nb::gil_scoped_release release;
        // With more columns than rows a link can point past the last node. Example: a 2 x 3 matrix
        // with M(0,2) = 1 gives "index 2 is out of bounds for axis 0 with size 2".
        if (M.cols() > n) {
            // Neighbour indices past the last node are met while walking; find the first one the
            // walk meets (rows are scanned in the walk's order).
            comps = connected_components(M.leftCols(n));
            std::vector<char> done(static_cast<size_t>(n), 0);
            std::vector<Index> stack;
            // The walk stops at the first out-of-range column it meets, and reads every column of
            // each row, not only the square part.
            for (Index s = 0; s < n && bad < 0; ++s) {
                if (done[s])
                    continue;
                done[s] = 1;
                stack.assign(1, s);
                while (!stack.empty() && bad < 0) {
                    Index u = stack.back();
                    stack.pop_back();
                    for (Index v = 0; v < M.cols(); ++v) {
                        if (v == u || !(std::abs(M(u, v)) > 0.0))
                            continue;
                        if (v >= n) {
                            bad = v;
                            break;
                        }
                        if (!done[v]) {
                            done[v] = 1;
                            stack.push_back(v);
                        }
                    }
                }
            }
        } else {
            comps = connected_components(M);
        }
    }
    if (bad >= 0)
        tovrak::raise_py(PyExc_IndexError, "index " + std::to_string(bad) +
                                               " is out of bounds for axis 0 with size " +
                                               std::to_string(n));
    nb::list out;
    for (const auto &c : comps)
        out.append(tovrak::int64_array(std::vector<long long>(c.begin(), c.end())));
    return out;
}

nb::object bym_constr_internal_impl(nb::handle Q, nb::handle adjust) {
    const bool adj = truth(adjust);
    nb::object np = mod_attr("np");
    nb::object Qd = mod_attr("_to_dense")(Q);
    // n comes from the dense form, while the components below are computed from the original Q
    // through the module's own name.
    const Index n = first_dim(Qd);
    nb::object comps = mod_attr("_connected_components_from_Q")(Q);

    nb::list sizes;
    long long cc_n1 = 0, cc_n2 = 0;
    nb::object it = steal_or_throw(PyObject_GetIter(comps.ptr()));
    // PyIter_Next returns null both at the end and on an error, so the error state is checked
    // after the loop.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object len = py_len(nb::steal(item));
        sizes.append(len);
        Py_ssize_t k = as_ssize(len);
        // A component of length 0 is counted in neither cc_n1 nor cc_n2, but its length still goes
        // into sizes.
        if (k == 1)
            ++cc_n1;
        else if (k >= 2)
            ++cc_n2;
    }
    if (PyErr_Occurred())
        throw nb::python_error();

    nb::object A, e;
    long long rankdef;
    if (adj) {
        // One sum-to-zero row per component of two or more nodes, in a second walk over the list;
        // numpy places the ones, so a component indexes the nodes as numpy indexing reads it.
        A = np.attr("zeros")(nb::make_tuple(cc_n2, n), "dtype"_a = f64(np));
        e = np.attr("zeros")(cc_n2, "dtype"_a = f64(np));
        long long row = 0;
        nb::float_ one(1.0);
        // The list is iterated a second time, so the number of multi-node components found here is
        // compared with the count from the first pass below.
        it = steal_or_throw(PyObject_GetIter(comps.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object c = nb::steal(item);
            if (as_ssize(py_len(c)) >= 2) {
                // c is used as a numpy index array, so row `row` gets a 1 in every column c names.
                A[nb::make_tuple(row, c)] = one;
                ++row;
            }
        }
        if (PyErr_Occurred())
            throw nb::python_error();
        // This behaves like a Python assert: it is skipped when the interpreter runs with -O.
        if (row != cc_n2 && !optimized()) {  // a bare assert: AssertionError without arguments
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
        rankdef = cc_n2;
    } else {
        A = np.attr("ones")(nb::make_tuple(1, n), "dtype"_a = f64(np));
        e = np.attr("ones")(1, "dtype"_a = f64(np));
        rankdef = cc_n1 + 1;
    }
    nb::dict constr;
    constr["A"] = A;
    constr["e"] = e;
    nb::dict res;
    res["rankdef"] = nb::int_(rankdef);
    res["constr"] = constr;
    // dtype int maps to numpy's default integer type.
    res["cc_n"] = np.attr("array")(sizes, "dtype"_a = nb::handle((PyObject *) &PyLong_Type));
    res["cc_n1"] = nb::int_(cc_n1);
    res["cc_n2"] = nb::int_(cc_n2);
    return res;
}

// ----------------------------------------------------------------------------------------------
// sparse_det_bym

// 2 * sum(log(diag(factor))) as numpy computes it.
nb::object logdet_of_factor(nb::handle np, nb::handle L) {
    // Only the diagonal of the factor is read, so anything left in its other triangle does not
    // matter.
    nb::object s = np.attr("sum")(np.attr("log")(np.attr("diag")(L)));
    return nb::float_(2.0) * s;
}

// `first, second = obj` as the interpreter unpacks a pair; returns the first.
nb::object first_of_pair(nb::handle obj) {
    // A non-iterable raises TypeError with the interpreter's own message, such as "cannot unpack
    // non-iterable int object".
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        tovrak::raise_py(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                              Py_TYPE(obj.ptr())->tp_name + " object");
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> items;
    // At most three items are read, which is enough to tell "too many" from exactly two without
    // draining a long or endless iterator.
    while (items.size() < 3) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item)
            break;
        items.push_back(nb::steal(item));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    if (items.size() < 2)
        tovrak::raise_py(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                               std::to_string(items.size()) + ")");
    if (items.size() > 2)
        tovrak::raise_py(PyExc_ValueError, "too many values to unpack (expected 2)");
    return items[0];
}

// The factorisation with its one retry, through scipy's cho_factor or numpy's cholesky as the
// module's names say at this call. The error class to catch is looked up only when an error comes.
nb::object cholesky_logdet_py(nb::handle np, nb::handle R) {
    // The retry always goes through numpy's cholesky, adding 1e-12 to every diagonal entry; if it
    // fails too, its LinAlgError propagates.
    auto retry = [&]() {
        nb::object I = np.attr("eye")(first_dim(R));
        return np.attr("linalg").attr("cholesky")(R + nb::float_(1e-12) * I);
    };
    if (truth(mod_attr("HAVE_SCIPY"))) {
        nb::object la = mod_attr("la");
        if (!la.is_none()) {
            try {
                // cho_factor returns (c, lower); c's diagonal is the factor's diagonal, which is
                // all logdet_of_factor reads.
                nb::object c = first_of_pair(la.attr("cho_factor")(R, "lower"_a = true));
                return logdet_of_factor(np, c);
            } catch (nb::python_error &e) {
                // la.LinAlgError is looked up only after an error is caught; any other error
                // propagates.
                if (!e.matches(la.attr("LinAlgError")))
                    throw;
            }
            return logdet_of_factor(np, retry());
        }
    }
    // This numpy road is taken when scipy is unavailable or la is None.
    nb::object L;
    try {
        L = np.attr("linalg").attr("cholesky")(R);
    } catch (nb::python_error &e) {
        if (!e.matches(np.attr("linalg").attr("LinAlgError")))
            throw;
        L = retry();
    }
    return logdet_of_factor(np, L);
}

bool exactly_symmetric(const Eigen::Ref<const RowMat> &M) {
    // Entries are compared exactly: any difference at all, even in the last bit, counts as
    // asymmetric and sends the call down the generic road.
    const Index n = M.rows();
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < i; ++j)
            if (M(i, j) != M(j, i))
                return false;
    return true;
}

// The native road applies while the module's names are those bound at load (a rebound numpy,
// scipy or null-space routine is honoured by the generic road below).
bool native_linalg_ok() {
    // Each name must still hold the object it held at load; otherwise the generic road below uses
    // the rebound one.
    if (!is_original("np") || !is_original("_nullspace"))
        return false;
    // scipy's la must be original only when the generic road would actually use it.
    if (truth(mod_attr("HAVE_SCIPY")) && !mod_attr("la").is_none())
        return is_original("la");
    return true;
}

nb::object sparse_det_bym_impl(nb::handle Q, nb::handle rankdef, nb::handle adjust, nb::handle log,
                               nb::handle constr, nb::handle eps) {
    // rankdef is type-checked here; the value does not enter the result.
    nb::object rd = rankdef.is_none() ? nb::none() : tovrak::as_int_arg(rankdef, "rankdef");
    const bool adj = truth(adjust);
    const bool lg = truth(log);
    const double ridge_factor = tovrak::as_float_arg(eps, "eps");
    // constr must be an exact dict or None; when None, the constraints are derived from the dense
    // Q.
    tovrak::require_exact_dict_or_none(constr, "constr");

    nb::object np = mod_attr("np");
    nb::object Qd = mod_attr("_to_dense")(Q);
    const Py_ssize_t n = first_dim(Qd);
    nb::object cons = nb::borrow(constr);
    if (cons.is_none()) {
        // The record is taken through the module's own name, so a rebound bym_constr_internal
        // supplies the constraints.
        nb::object res = mod_attr("bym_constr_internal")(Qd, "adjust_for_con_comp"_a = adj);
        cons = res["constr"];
        if (rd.is_none())
            rd = tovrak::as_int_arg(res["rankdef"], "rankdef");
    }
    nb::object A_entry = cons["A"];
    refuse_sparse(A_entry, "constr[\"A\"]");
    nb::object A = np.attr("asarray")(A_entry, "dtype"_a = f64(np));
    // A is checked for finite values before either road, so both roads see the same refusal.
    tovrak::require_finite_matrix(np, A, "constr[\"A\"]");

    nb::object logdet;
    MatView Qv, Av;
    int state = -1;  // -1: generic road; else the CholStatus of the native road
    double ld = 0.0;
    RowMat R;
    // An empty Q always takes the generic road.
    const bool native = n > 0 && native_linalg_ok();
    if (native)
        prepare_kernels();  // may import (run Python code): before the views are taken
    // When a view cannot be made or the shapes do not match, state stays -1 and the generic road
    // runs.
    if (native && view_f64_matrix(Qd, Qv) && Qv.rows == n && Qv.cols == n &&
        view_f64_matrix(A, Av) && Av.cols == n && tovrak::few_constraints(Av.rows, n)) {
        nb::gil_scoped_release release;
        const auto Qm = Qv.map();
        const auto Am = Av.map();
        // These checks read the views after the last call into Python. A non-finite or inexactly
        // symmetric Q leaves state at -1, so the generic road computes the result with numpy.
        if (Qm.allFinite() && Am.allFinite() && exactly_symmetric(Qm))
            state = static_cast<int>(constrained_logdet(Qm, Am, ridge_factor, ld, &R));
    }
    if (state >= 0) {
        // On Failed, the projected matrix is handed back to numpy or scipy, so any error that
        // comes from the factorisation is one of theirs; if that call succeeds, its value is
        // returned.
        if (static_cast<CholStatus>(state) == CholStatus::Failed)
            logdet = cholesky_logdet_py(np, to_numpy(R));  // raises the linear-algebra error
        else
            logdet = f64(np)(ld);
    } else {
        // Generic road, step by step with the module's own names.
        nb::object U = mod_attr("_nullspace")(A);
        // The ridge is relative to the mean of Q's diagonal. Example: the default eps ≈ 0.01 *
        // 1.49e-8 ≈ 1.49e-10 and diag mean 3 add about 4.5e-10 to every diagonal entry.
        double dmean = nb::cast<double>(nb::float_(np.attr("mean")(np.attr("diag")(Qd))));
        nb::object X = Qd + nb::float_(ridge_factor * dmean) * np.attr("eye")(n);
        nb::object UT = U.attr("T");
        // PyNumber_MatrixMultiply applies the @ operator, so numpy's own matmul computes U^T X U.
        nb::object T1 = steal_or_throw(PyNumber_MatrixMultiply(UT.ptr(), X.ptr()));
        nb::object R = steal_or_throw(PyNumber_MatrixMultiply(T1.ptr(), U.ptr()));
        logdet = cholesky_logdet_py(np, R);
    }
    if (lg)
        return logdet;
    // math.exp raises OverflowError for a log-determinant above about 709.78.
    return mod_attr("math").attr("exp")(logdet);
}

// ----------------------------------------------------------------------------------------------
// Laplacian and scaling

nb::object tarquel_Q_impl(nb::handle graph) {
    // Refusing here lets the error name the argument "graph"; a rebound _to_dense is left to
    // handle the argument itself.
    if (is_original("_to_dense"))  // its refusal, in this argument's name
        refuse_sparse(graph, "graph");
    nb::object np = mod_attr("np");
    nb::object G = mod_attr("_to_dense")(graph);
    RowMat M;
    // The converter's result is read directly first, then through a float64 np.array copy.
    bool ok = read_f64_matrix(G, M);
    if (!ok) {
        G = np.attr("array")(G, "dtype"_a = f64(np));
        ok = read_f64_matrix(G, M);
    }
    // The Laplacian is computed on the copy M, so the caller's array is not modified.
    if (ok && M.rows() == M.cols()) {
        RowMat L;
        {
            nb::gil_scoped_release release;
            L = laplacian(M);
        }
        return to_numpy(L);
    }
    // Not a square matrix: numpy's own arithmetic says what goes wrong.
    nb::object A = np.attr("array")(G, "dtype"_a = f64(np));
    np.attr("fill_diagonal")(A, 0.0);
    nb::object deg = A.attr("sum")("axis"_a = 1);
    return np.attr("diag")(deg) - A;
}

nb::dict one_row_constraint(nb::handle np, Py_ssize_t m) {
    nb::dict c;
    c["A"] = np.attr("ones")(nb::make_tuple(1, m), "dtype"_a = f64(np));
    // e is zeros here, whereas bym_constr_internal's single-row form uses ones.
    c["e"] = np.attr("zeros")(1, "dtype"_a = f64(np));
    return c;
}

nb::object trimvel_bym_internal_impl(nb::handle Q, nb::handle eps, nb::handle adjust) {
    nb::float_ e(tovrak::as_float_arg(eps, "eps"));
    const bool adj = truth(adjust);
    nb::object np = mod_attr("np");
    nb::object Qd0 = mod_attr("_to_dense")(Q);
    const Py_ssize_t n = first_dim(Qd0);
    nb::dict constr = one_row_constraint(np, n);
    if (adj) {
        // In this mode the original Q goes to the scaler under one constraint over all n nodes;
        // its result must be None or an exact dict.
        nb::object res = mod_attr("trimvel_internal")(Q, "constr"_a = constr, "eps"_a = e);
        if (!res.is_none() && !PyDict_CheckExact(res.ptr()))
            tovrak::raise_py(PyExc_TypeError, "trimvel_internal must return a dict, not " +
                                                  tovrak::py_type_name(res));
        return res;
    }
    // Block mode: scale only the nodes with a positive diagonal entry.
    nb::object Qd = np.attr("array")(Qd0, "dtype"_a = f64(np));  // a new float64 array
    nb::object mvar = np.attr("full")(n, np.attr("nan"), "dtype"_a = f64(np));
    nb::object pos = steal_or_throw(PyObject_RichCompare(np.attr("diagonal")(Qd).ptr(),
                                                         nb::int_(0).ptr(), Py_GT));
    // Example: diag (2, 0, 1) gives idx = [0, 2]; the 2 x 2 block of rows and columns 0 and 2 is
    // scaled, and var becomes [v0, nan, v2].
    nb::object idx = np.attr("flatnonzero")(pos);
    // When no diagonal entry is positive, Q comes back as an unscaled copy and var as all NaN.
    if (first_dim(idx) > 0) {
        nb::object ix = np.attr("ix_")(idx, idx);
        nb::object QQ = Qd[ix];
        nb::dict constr_loc = one_row_constraint(np, first_dim(QQ));
        nb::object res = mod_attr("trimvel_internal")(QQ, "constr"_a = constr_loc, "eps"_a = e);
        nb::object rq = res["Q"];
        // Only the block's own entries are replaced: entries linking a block node to a node
        // outside the block keep their values.
        Qd[ix] = rq;
        nb::object rv = res["var"];
        mvar[idx] = rv;
    }
    nb::dict out;
    out["Q"] = Qd;
    out["var"] = mvar;
    return out;
}

nb::object trimvel_bym_impl(nb::handle Q, nb::handle eps, nb::handle adjust) {
    nb::float_ e(tovrak::as_float_arg(eps, "eps"));
    nb::bool_ adj(truth(adjust));
    // The call goes through the module's name, so a rebound trimvel_bym_internal is used; only its
    // "Q" is returned.
    nb::object res = mod_attr("trimvel_bym_internal")(Q, "eps"_a = e, "adjust_for_con_comp"_a = adj);
    return res["Q"];
}

// ----------------------------------------------------------------------------------------------
// Docstrings

const char *DOC_GET_NUM_THREADS = R"(Number of worker threads for the BYM prior's distance grid.

TOVRAK_NUM_THREADS, or OMP_NUM_THREADS when the first is unset or empty, read as an integer and
raised to at least 1; when neither gives an integer, the processor count, between 1 and 8.
)";

const char *DOC_TO_DENSE = R"(Convert a matrix to a dense float64 numpy array.

A float64 array is returned as it is (not copied). A scipy sparse matrix or array is refused
with a ValueError: pass its toarray().
)";

const char *DOC_CC = R"(Connected components of the off-diagonal nonzero pattern of Q.

Returns
-------
list of numpy.ndarray
    One sorted int64 array of node indices per component, ordered by smallest node.
)";

const char *DOC_LOGIT = "Logit transform log(p) - log1p(-p), elementwise.\n";
const char *DOC_EXPIT = "Logistic function 1 / (1 + exp(-t)), elementwise.\n";

const char *DOC_BYM_CONSTR = R"(Sum-to-zero constraints and rank deficiency of a BYM structure matrix.

Parameters
----------
Q : array_like
    n x n structure matrix; its off-diagonal nonzeros define the graph.
adjust_for_con_comp : bool
    True: one sum-to-zero row per connected component of two or more nodes, rankdef = their
    number. False: one row over all nodes, rankdef = number of singletons + 1.

Returns
-------
dict
    {"rankdef", "constr": {"A", "e"}, "cc_n", "cc_n1", "cc_n2"}.
)";

const char *DOC_SPARSE_DET = R"(Log-determinant of a structure matrix on the null space of its constraints.

Computes log det(U^T (Q + eps * mean(diag Q) * I) U), U an orthonormal basis of {x : A x = 0},
by a Cholesky factorisation (retried once with 1e-12 added to the diagonal).

Parameters
----------
Q : array_like
    n x n structure matrix.
rankdef : int, optional
    Rank deficiency (accepted for compatibility; it does not enter the result).
adjust_for_con_comp : bool
    Used only when constr is None, to derive the constraints (see bym_constr_internal).
log : bool
    Return the log-determinant (True) or the determinant.
constr : dict, optional
    Constraint record with "A" (k x n); derived from Q when None.
eps : float
    Relative ridge factor.

Returns
-------
float
)";

const char *DOC_TRIMVEL_BYM_INTERNAL = R"(Scale a BYM structure matrix to generalized variances of geometric mean 1.

Parameters
----------
Q : array_like
    n x n structure matrix.
eps : float
    Ridge factor handed to the scaler.
adjust_for_con_comp : bool
    True: the whole matrix is handed to the scaler under one sum-to-zero constraint over all
    nodes and the scaler's record is returned. False: only the nodes with a positive diagonal
    entry are handed to it, under one sum-to-zero constraint over them; the others keep their
    entries and get NaN variances.

On a map with islands the scaler (tovrak.trimvel.trimvel_internal) scales each connected
component of two or more nodes on its own, under the sum-to-zero constraint over that component,
so that each island's variances have geometric mean 1 and its block of Q gets its own factor. A
node without neighbours gets the scaled entry 1 and the variance 1, and so does the one node of
a map of one region. Both modes are scaled so.

Returns
-------
dict
    {"Q": scaled matrix, "var": marginal variances}.
)";

const char *DOC_TRIMVEL_BYM = R"(Scaled BYM structure matrix: the "Q" of trimvel_bym_internal.
)";

const char *DOC_TARQUEL_Q = R"(Graph Laplacian Q = D - A of an adjacency matrix.

The diagonal of A (self-loops) is ignored; degrees are row sums. The argument is not modified.
)";

} // namespace

NB_MODULE(tarquel, m) {
    // The module must be stored before any function runs: mod_attr and is_original read its
    // namespace.
    set_this_module(m);
    m.doc() = "BYM scaling and penalised-complexity priors: graph Laplacians, connected components "
              "and sum-to-zero constraints, constrained log-determinants, the scaling of a BYM "
              "structure matrix to marginal variances of geometric mean 1, and the PC priors of "
              "the BYM mixing parameter (tarquel_phi) and of the RW2D-IID model (pc_rw2diid_phi).";

    // Imports, in order; any failure ends the import of the module.
    m.attr("math") = nb::module_::import_("math");
    m.attr("os") = nb::module_::import_("os");
    // from_import raises ImportError in the interpreter's wording, which ends the module import.
    m.attr("ThreadPoolExecutor") = from_import("concurrent.futures", "ThreadPoolExecutor");
    for (const char *name : {"Dict", "List", "Optional", "Tuple", "Union"})
        m.attr(name) = from_import("typing", name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("trimvel_internal") = from_import("tovrak.trimvel", "trimvel_internal");

    // Optional scipy.
    nb::object spline = nb::none(), la = nb::none();
    bool have_scipy = false;
    try {
        // Any Exception from either scipy import resets both names to None, so a partial import
        // leaves HAVE_SCIPY false.
        spline = from_import("scipy.interpolate", "UnivariateSpline");
        la = nb::module_::import_("scipy.linalg");
        have_scipy = true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        spline = nb::none();
        la = nb::none();
    }
    m.attr("UnivariateSpline") = spline;
    m.attr("la") = la;
    m.attr("HAVE_SCIPY") = nb::bool_(have_scipy);
    // These originals are what native_linalg_ok compares against; la is remembered even when it is
    // None.
    remember_original("np", m.attr("np"));
    remember_original("la", la);
    remember_original("math", m.attr("math"));

    nb::object np = m.attr("np");
    // Computed at each use: sqrt of float64's machine epsilon, about 1.49e-8.
    auto sqrt_eps = [&]() {
        return m.attr("math").attr("sqrt")(np.attr("finfo")(nb::handle((PyObject *) &PyFloat_Type))
                                               .attr("eps"));
    };
    const auto ann = &tovrak::annotations;
    auto bind = [&](const char *name, const char *params, const char *call, nb::object impl,
                    nb::dict annotations, const char *doc, nb::dict extra = nb::dict()) {
        nb::object fn = tovrak::def_py(m, name, params, call, impl, annotations, doc, extra);
        // The bound function is remembered so that is_original can later tell whether the user has
        // rebound the name.
        remember_original(name, fn);
    };

    bind("_get_num_threads", "", "", impl(&get_num_threads_impl),
         ann({{"return", "int"}}), DOC_GET_NUM_THREADS);
    bind("_to_dense", "Q", "Q", impl(&to_dense_impl, "Q"),
         ann({{"Q", "np.ndarray"}, {"return", "np.ndarray"}}), DOC_TO_DENSE);
    bind("_connected_components_from_Q", "Q", "Q", impl(&connected_components_impl, "Q"),
         ann({{"Q", "np.ndarray"}, {"return", "List[np.ndarray]"}}), DOC_CC);
    bind("_nullspace", "A, rtol=1e-12", "A, rtol", impl(&nullspace_impl, "A", "rtol"),
         ann({{"A", "np.ndarray"}, {"rtol", "float"}, {"return", "np.ndarray"}}), tovrak::kNullspaceDoc);
    bind("_logit", "p", "p", impl(&logit_impl, "p"),
         ann({{"p", "np.ndarray"}, {"return", "np.ndarray"}}), DOC_LOGIT);
    bind("_expit", "t", "t", impl(&expit_impl, "t"),
         ann({{"t", "np.ndarray"}, {"return", "np.ndarray"}}), DOC_EXPIT);
    bind("bym_constr_internal", "Q, adjust_for_con_comp=True", "Q, adjust_for_con_comp",
         impl(&bym_constr_internal_impl, "Q", "adjust_for_con_comp"),
         ann({{"Q", "np.ndarray"}, {"adjust_for_con_comp", "bool"}, {"return", "Dict[str, object]"}}),
         DOC_BYM_CONSTR);
    {
        nb::dict extra;
        // The params string refers to _eps_default, and extra supplies it: here 0.01 * sqrt_eps ≈
        // 1.49e-10, while both trimvel functions default to sqrt_eps ≈ 1.49e-8.
        extra["_eps_default"] = nb::float_(0.01) * sqrt_eps();
        bind("sparse_det_bym",
             "Q, rankdef=None, adjust_for_con_comp=True, log=True, constr=None, eps=_eps_default",
             "Q, rankdef, adjust_for_con_comp, log, constr, eps",
             impl(&sparse_det_bym_impl, "Q", "rankdef", "adjust_for_con_comp", "log", "constr", "eps"),
             ann({{"Q", "np.ndarray"},
                  {"rankdef", "Optional[int]"},
                  {"adjust_for_con_comp", "bool"},
                  {"log", "bool"},
                  {"constr", "Optional[Dict[str, np.ndarray]]"},
                  {"eps", "float"},
                  {"return", "float"}}),
             DOC_SPARSE_DET, extra);
    }
    {
        nb::dict extra;
        extra["_eps_default"] = sqrt_eps();
        bind("trimvel_bym_internal", "Q, eps=_eps_default, adjust_for_con_comp=True",
             "Q, eps, adjust_for_con_comp", impl(&trimvel_bym_internal_impl, "Q", "eps", "adjust_for_con_comp"),
             ann({{"Q", "np.ndarray"},
                  {"eps", "float"},
                  {"adjust_for_con_comp", "bool"},
                  {"return", "Dict[str, object]"}}),
             DOC_TRIMVEL_BYM_INTERNAL, extra);
    }
    {
        nb::dict extra;
        extra["_eps_default"] = sqrt_eps();
        bind("trimvel_bym", "Q, eps=_eps_default, adjust_for_con_comp=True",
             "Q, eps, adjust_for_con_comp", impl(&trimvel_bym_impl, "Q", "eps", "adjust_for_con_comp"),
             ann({{"Q", "np.ndarray"},
                  {"eps", "float"},
                  {"adjust_for_con_comp", "bool"},
                  {"return", "np.ndarray"}}),
             DOC_TRIMVEL_BYM, extra);
    }
    bind("tarquel_Q", "graph", "graph", impl(&tarquel_Q_impl, "graph"),
         ann({{"graph", "np.ndarray"}, {"return", "np.ndarray"}}), DOC_TARQUEL_Q);

    // tarquel_phi, pc_rw2diid_phi
    register_phi(m);
}
