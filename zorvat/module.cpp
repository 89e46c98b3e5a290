// tovrak.zorvat: inverse of a precision matrix, plain or as the generalized inverse on the null
// space of linear constraints. Stands alone: it imports no other module of the package and
// carries its own build of the null-space routine.
//
// Binding layer here; the numerics are in zorvat/kernels.cpp (and tarquel/nullspace.cpp).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>

#include "common/pyutil.hpp"
#include "tarquel/dense.hpp"
#include "tarquel/nullspace.hpp"
#include "zorvat/kernels.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tovrak::RowMat;
using Eigen::Index;

namespace {

PyObject *g_module = nullptr;
PyObject *g_np = nullptr;         // numpy as bound at load
PyObject *g_nullspace = nullptr;  // _nullspace as bound at load

nb::object mod_attr(const char *name) { return nb::getattr(nb::handle(g_module), name); }

bool is_bound(const char *name, PyObject *original) {
    PyObject *cur = PyObject_GetAttrString(g_module, name);
    if (!cur) {
        PyErr_Clear();
        return false;
    }
    bool same = cur == original;
    Py_DECREF(cur);
    return same;
}

nb::object steal_or_throw(PyObject *o) {
    if (!o)
        throw nb::python_error();
    return nb::steal(o);
}

bool truth(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

Py_ssize_t first_dim(nb::handle arr) {
    nb::object d = nb::getattr(arr, "shape")[0];
    Py_ssize_t v = PyNumber_AsSsize_t(d.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

template <typename F, typename... Names>
nb::object impl(F f, Names... names) {
    return nb::cpp_function(f, nb::arg(names).none()...);
}

// ----------------------------------------------------------------------------------------------
// numpy exchange

using F64 = nb::ndarray<const double, nb::device::cpu>;

// Copy of a numpy float64 2-D array, or false.
bool read_f64(nb::handle obj, RowMat &out) {
    if (!nb::ndarray_check(obj))
        return false;
    F64 arr;
    if (!nb::try_cast(obj, arr, false) || arr.ndim() != 2)
        return false;
    const Index r = static_cast<Index>(arr.shape(0)), c = static_cast<Index>(arr.shape(1));
    const int64_t s0 = arr.stride(0), s1 = arr.stride(1);
    const double *p = arr.data();
    out.resize(r, c);
    for (Index i = 0; i < r; ++i)
        for (Index j = 0; j < c; ++j)
            out(i, j) = p[i * s0 + j * s1];
    return true;
}

// Dense float64 copy of a matrix whose values numpy would give the inverse of in float64:
// float64 arrays, and integer or boolean arrays (numpy's inversion promotes them to float64).
bool read_real_matrix(nb::handle np, nb::handle obj, RowMat &out) {
    if (read_f64(obj, out))
        return true;
    if (!nb::ndarray_check(obj) || !nb::hasattr(obj, "dtype"))
        return false;
    nb::object kind = obj.attr("dtype").attr("kind");
    std::string k = nb::str(kind).c_str();
    if (k != "i" && k != "u" && k != "b")
        return false;
    return read_f64(np.attr("asarray")(obj, "dtype"_a = np.attr("float64")), out);
}

// New C-ordered float64 numpy array of shape r x c and a writable map onto its data.
nb::object new_f64(Index r, Index c, double *&data) {
    const size_t shape[2] = {static_cast<size_t>(r), static_cast<size_t>(c)};
    double *buf = new double[r * c > 0 ? r * c : 1];
    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<double *>(p); });
    nb::ndarray<nb::numpy, double> arr(buf, 2, shape, owner);
    data = buf;
    return nb::cast(arr, nb::rv_policy::reference);
}

nb::object to_numpy(const RowMat &M) {
    const size_t shape[2] = {static_cast<size_t>(M.rows()), static_cast<size_t>(M.cols())};
    double *buf = new double[M.size() > 0 ? M.size() : 1];
    Eigen::Map<RowMat>(buf, M.rows(), M.cols()) = M;
    nb::capsule owner(buf, [](void *p) noexcept { delete[] static_cast<double *>(p); });
    nb::ndarray<nb::numpy, double> arr(buf, 2, shape, owner);
    return nb::cast(arr, nb::rv_policy::reference);
}

// ----------------------------------------------------------------------------------------------
// _to_dense, _nullspace

nb::object to_dense_impl(nb::handle Q) {
    nb::object np = mod_attr("np");
    if (truth(mod_attr("HAVE_SCIPY"))) {
        nb::object sp = mod_attr("sp");
        if (truth(sp.attr("isspmatrix")(Q)))
            return Q.attr("toarray")();
    }
    return np.attr("asarray")(Q, "dtype"_a = np.attr("float64"));
}

nb::object nullspace_impl(nb::handle A, nb::handle rtol) {
    return tovrak::nullspace_py(mod_attr("np"), A, rtol);
}

// ----------------------------------------------------------------------------------------------
// zorvat

// numpy's inverse of a matrix the native road declined (or found exactly singular): numpy raises
// its own error, or returns its own result.
nb::object np_inv(nb::handle np, nb::handle M) { return np.attr("linalg").attr("inv")(M); }

bool exactly_symmetric(const RowMat &M) {
    for (Index i = 0; i < M.rows(); ++i)
        for (Index j = 0; j < i; ++j)
            if (M(i, j) != M(j, i))
                return false;
    return true;
}

nb::object zorvat_impl(nb::handle Q, nb::handle constr, nb::handle jitter, nb::handle return_sparse) {
    nb::object jit = nb::none();
    if (!jitter.is_none())
        jit = nb::float_(tovrak::as_float_arg(jitter, "jitter"));
    const bool want_sparse = truth(return_sparse);
    tovrak::require_exact_dict_or_none(constr, "constr");

    nb::object np = mod_attr("np");
    const bool native = is_bound("np", g_np);
    nb::object Qd = mod_attr("_to_dense")(Q);
    const Py_ssize_t n = first_dim(Qd);

    nb::object A_entry = nb::none();
    if (!constr.is_none()) {
        PyObject *a = PyDict_GetItemWithError(constr.ptr(), nb::str("A").ptr());
        if (!a && PyErr_Occurred())
            throw nb::python_error();
        if (a)
            A_entry = nb::borrow(a);
    }

    nb::object Sigma;
    if (A_entry.is_none()) {
        // Plain inverse, computed in the result's own buffer.
        RowMat M;
        bool done = false;
        if (native && read_real_matrix(np, Qd, M) && M.rows() == M.cols() && M.allFinite()) {
            tovrak::dense::ensure_lapack();
            const bool sym = exactly_symmetric(M);
            bool ok;
            {
                nb::gil_scoped_release release;
                ok = tovrak::zorvat::invert(M, sym);
            }
            if (ok) {
                Sigma = to_numpy(M);
                done = true;
            }
        }
        if (!done)
            Sigma = np_inv(np, Qd);
    } else {
        nb::object A = np.attr("asarray")(A_entry, "dtype"_a = np.attr("float64"));
        RowMat M, Am;
        const bool native_c = native && is_bound("_nullspace", g_nullspace) &&
                              read_real_matrix(np, Qd, M) && M.rows() == n && M.cols() == n &&
                              read_f64(A, Am) && Am.cols() == n && M.allFinite() &&
                              Am.allFinite();
        if (native_c) {
            tovrak::dense::ensure_lapack();
            const bool sym = exactly_symmetric(M);
            const bool default_jitter = jit.is_none();
            const double j = default_jitter ? 0.0 : nb::cast<double>(jit);
            double *out = nullptr;
            Sigma = new_f64(n, n, out);
            tovrak::zorvat::Status st;
            RowMat U, S;
            {
                nb::gil_scoped_release release;
                Eigen::Map<RowMat> Sig(out, n, n);
                st = tovrak::zorvat::constrained_inverse_into(M, Am, default_jitter, j, sym, Sig,
                                                              U, S);
            }
            if (st == tovrak::zorvat::Status::Singular) {
                // numpy says what is wrong with the projected matrix (or inverts it after all)
                nb::object Un = to_numpy(U);
                nb::object US = steal_or_throw(
                    PyNumber_MatrixMultiply(Un.ptr(), np_inv(np, to_numpy(S)).ptr()));
                Sigma = steal_or_throw(PyNumber_MatrixMultiply(US.ptr(), Un.attr("T").ptr()));
            }
        } else {
            // Generic road, step by step with the module's own names.
            nb::object U = mod_attr("_nullspace")(A);
            if (nb::cast<Py_ssize_t>(U.attr("shape")[1]) == 0) {
                Sigma = np.attr("zeros")(nb::make_tuple(n, n), "dtype"_a = np.attr("float64"));
            } else {
                double j;
                if (jit.is_none()) {
                    double tr = nb::cast<double>(nb::float_(np.attr("trace")(Qd)));
                    if (n == 0)
                        tovrak::raise_py(PyExc_ZeroDivisionError, "float division by zero");
                    j = 1e-12 * tr / static_cast<double>(n);
                } else {
                    j = nb::cast<double>(jit);
                }
                nb::object X = Qd + nb::float_(j) * np.attr("eye")(n);
                nb::object UT = U.attr("T");
                nb::object S = steal_or_throw(PyNumber_MatrixMultiply(
                    steal_or_throw(PyNumber_MatrixMultiply(UT.ptr(), X.ptr())).ptr(), U.ptr()));
                nb::object US = steal_or_throw(
                    PyNumber_MatrixMultiply(U.ptr(), np_inv(np, S).ptr()));
                Sigma = steal_or_throw(PyNumber_MatrixMultiply(US.ptr(), UT.ptr()));
            }
        }
    }
    if (want_sparse && truth(mod_attr("HAVE_SCIPY")))
        return mod_attr("sp").attr("csr_matrix")(Sigma);
    return Sigma;
}

const char *DOC_TO_DENSE = R"(Convert a matrix to a dense numpy array.

A scipy sparse matrix is expanded with its own toarray() (keeping its element type); anything
else goes through numpy.asarray with dtype float64 (a float64 array is returned as it is).
)";

const char *DOC_NULLSPACE = R"(Orthonormal basis of the null space of a constraint matrix.

Parameters
----------
A : numpy.ndarray
    k x n constraint matrix, one constraint per row.
rtol : float
    Singular values above rtol times the largest count towards the rank.

Returns
-------
numpy.ndarray
    n x (n - rank) matrix: the right singular vectors of numpy's full SVD beyond the rank.
    An A without rows gives the n x n identity.
)";

const char *DOC_ZORVAT = R"(Inverse of a precision matrix, optionally under linear constraints.

Parameters
----------
Q : array_like or scipy sparse matrix
    n x n precision matrix.
constr : dict, optional
    Constraint record; its "A" entry (k x n) imposes A x = 0. Without it (None, no "A", or an
    "A" of None) the plain inverse of Q is returned.
jitter : float, optional
    Ridge added to Q before the projection on the constrained road; by default 1e-12 times the
    mean of the diagonal of Q.
return_sparse : bool
    Return a scipy CSR matrix (when scipy is available) instead of a dense array.

Returns
-------
numpy.ndarray or scipy.sparse.csr_matrix
    The inverse, or U (U^T (Q + jitter I) U)^-1 U^T with U an orthonormal basis of the null
    space of A (zeros when the constraints leave no free direction).
)";

} // namespace

NB_MODULE(zorvat, m) {
    g_module = m.ptr();
    Py_INCREF(g_module);

    m.attr("math") = nb::module_::import_("math");
    nb::object typing = nb::module_::import_("typing");
    for (const char *name : {"Dict", "Optional", "Union"}) {
        PyObject *o = PyObject_GetAttrString(typing.ptr(), name);
        if (!o) {
            PyErr_Clear();
            std::string msg = std::string("cannot import name '") + name + "' from 'typing'";
            PyErr_SetImportError(nb::str(msg.c_str()).ptr(), nb::str("typing").ptr(), nullptr);
            throw nb::python_error();
        }
        m.attr(name) = nb::steal(o);
    }
    m.attr("np") = nb::module_::import_("numpy");
    g_np = m.attr("np").ptr();
    Py_INCREF(g_np);

    nb::object sp = nb::none();
    bool have_scipy = false;
    try {
        sp = nb::module_::import_("scipy.sparse");
        have_scipy = true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        sp = nb::none();
    }
    m.attr("sp") = sp;
    m.attr("HAVE_SCIPY") = nb::bool_(have_scipy);

    auto ann = [](std::initializer_list<std::pair<const char *, const char *>> items) {
        nb::dict d;
        for (auto &kv : items)
            d[kv.first] = kv.second;
        return d;
    };
    tovrak::def_py(m, "_to_dense", "Q", "Q", impl(&to_dense_impl, "Q"),
                   ann({{"Q", "Union[np.ndarray, 'sp.spmatrix']"}, {"return", "np.ndarray"}}),
                   DOC_TO_DENSE);
    nb::object ns = tovrak::def_py(
        m, "_nullspace", "A, rtol=1e-12", "A, rtol", impl(&nullspace_impl, "A", "rtol"),
        ann({{"A", "np.ndarray"}, {"rtol", "float"}, {"return", "np.ndarray"}}), DOC_NULLSPACE);
    g_nullspace = ns.ptr();
    Py_INCREF(g_nullspace);
    tovrak::def_py(m, "zorvat", "Q, constr=None, jitter=None, return_sparse=False",
                   "Q, constr, jitter, return_sparse",
                   impl(&zorvat_impl, "Q", "constr", "jitter", "return_sparse"),
                   ann({{"Q", "Union[np.ndarray, 'sp.spmatrix']"},
                        {"constr", "Optional[Dict[str, np.ndarray]]"},
                        {"jitter", "Optional[float]"},
                        {"return_sparse", "bool"},
                        {"return", "Union[np.ndarray, 'sp.csr_matrix']"}}),
                   DOC_ZORVAT);
}
