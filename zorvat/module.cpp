// tovrak.zorvat: inverse of a precision matrix, plain or as the generalized inverse on the null
// space of linear constraints. Stands alone: it imports no other module of the package and
// carries its own build of the null-space routine.
//
// Binding layer here; the numerics are in zorvat/kernels.cpp (and linalg/nullspace.cpp).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <string>

#include "common/native_array.hpp"
#include "common/pyutil.hpp"
#include "linalg/f64matrix.hpp"
#include "linalg/dense.hpp"
#include "linalg/nullspace.hpp"
#include "zorvat/kernels.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tovrak::RowMat;
using Eigen::Index;

namespace {

PyObject *g_module = nullptr;
PyObject *g_np = nullptr;         // numpy as bound at load
PyObject *g_nullspace = nullptr;  // _nullspace as bound at load

// A module-level name as a Python function of the module sees it when it runs: the module's
// namespace, then the builtins; a name found in neither is the interpreter's NameError.
nb::object lookup(const char *name) {
    nb::str key(name);
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(g_module), key.ptr());
    if (!v && !PyErr_Occurred())
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.ptr());
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

using tovrak::steal_or_throw;

using tovrak::truth;

// `a == b` as an `if` takes it: the truth value of the rich comparison.
bool equals(nb::handle a, nb::handle b) {
    return truth(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

nb::object matmul(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

// A float argument: any number, converted by the interpreter's float(); anything else is the
// standard argument type error naming the argument.
nb::object float_arg(nb::handle obj, const char *name) {
    if (!tovrak::is_number(obj))
        tovrak::raise_arg_type(name, "float", obj);
    return steal_or_throw(PyNumber_Float(obj.ptr()));
}

template <typename F, typename... Names>
nb::object impl(F f, Names... names) {
    return nb::cpp_function(f, nb::arg(names).none()...);
}

// ----------------------------------------------------------------------------------------------
// numpy exchange

// Dense float64 copy of a matrix whose values numpy would give the inverse of in float64:
// float64 arrays, and integer or boolean arrays (numpy's inversion promotes them to float64).
// Only plain numpy arrays qualify: numpy's results keep the subclass of a subclass instance
// (which only a rebound _to_dense can produce), so those take numpy's road.
bool read_real_matrix(nb::handle np, nb::handle obj, RowMat &out) {
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject *>(np.attr("ndarray").ptr()))
        return false;
    if (tovrak::read_f64_matrix(obj, out))
        return true;
    nb::object kind = obj.attr("dtype").attr("kind");
    std::string k = nb::str(kind).c_str();
    if (k != "i" && k != "u" && k != "b")
        return false;
    return tovrak::read_f64_matrix(np.attr("asarray")(obj, "dtype"_a = np.attr("float64")), out);
}

// ----------------------------------------------------------------------------------------------
// _to_dense, _nullspace

// Whether scipy is in use and `obj` is one of its sparse matrices or sparse arrays.
bool is_sparse(nb::handle obj) {
    return truth(lookup("HAVE_SCIPY")) && truth(lookup("sp").attr("issparse")(obj));
}

nb::object to_dense_impl(nb::handle Q) {
    if (is_sparse(Q))
        return Q.attr("toarray")();
    nb::object np_asarray = lookup("np").attr("asarray");
    return np_asarray(Q, "dtype"_a = lookup("np").attr("float64"));
}

nb::object nullspace_impl(nb::handle A, nb::handle rtol) {
    nb::object rt = float_arg(rtol, "rtol");
    return tovrak::nullspace_py(lookup("np"), A, rt);
}

// ----------------------------------------------------------------------------------------------
// zorvat

bool exactly_symmetric(const RowMat &M) {
    for (Index i = 0; i < M.rows(); ++i)
        for (Index j = 0; j < i; ++j)
            if (M(i, j) != M(j, i))
                return false;
    return true;
}

// Steps 3 to 6 on numpy's road, with the module's names looked up where the steps use them.
nb::object constrained_generic(nb::handle Qd, nb::handle n, nb::handle A, nb::handle nullspace,
                               nb::handle jit) {
    nb::object U = nullspace(A);
    if (equals(U.attr("shape")[1], nb::int_(0))) {
        nb::object np_zeros = lookup("np").attr("zeros");
        return np_zeros(nb::make_tuple(n, n), "dtype"_a = lookup("np").attr("float64"));
    }
    nb::object j = nb::borrow(jit);
    if (j.is_none()) {
        nb::object tr = steal_or_throw(PyNumber_Float(lookup("np").attr("trace")(Qd).ptr()));
        nb::object scaled = steal_or_throw(PyNumber_Multiply(nb::float_(1e-12).ptr(), tr.ptr()));
        j = steal_or_throw(PyNumber_TrueDivide(scaled.ptr(), n.ptr()));
    }
    nb::object UT = U.attr("T");
    nb::object ridge = steal_or_throw(
        PyNumber_Multiply(j.ptr(), lookup("np").attr("eye")(n).ptr()));
    nb::object X = steal_or_throw(PyNumber_Add(Qd.ptr(), ridge.ptr()));
    nb::object S = matmul(matmul(UT, X), U);
    nb::object np_inv = lookup("np").attr("linalg").attr("inv");
    return matmul(matmul(U, np_inv(S)), UT);
}

nb::object zorvat_impl(nb::handle Q, nb::handle constr, nb::handle jitter, nb::handle return_sparse) {
    nb::object jit = jitter.is_none() ? nb::none() : float_arg(jitter, "jitter");
    const bool want_sparse = truth(return_sparse);
    tovrak::require_exact_dict_or_none(constr, "constr");

    nb::object Qd = lookup("_to_dense")(Q);
    nb::object n = nb::getattr(Qd, "shape")[0];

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
        // Plain inverse, computed in place in a native copy that numpy gets only when it is
        // complete; numpy's when the native road declines (numpy then raises its own error, or
        // returns its own result).
        nb::object np = lookup("np");
        RowMat M;
        if (np.ptr() == g_np && read_real_matrix(np, Qd, M) && M.rows() == M.cols() &&
            M.allFinite()) {
            tovrak::dense::ensure_lapack();
            const bool sym = exactly_symmetric(M);
            bool ok;
            {
                nb::gil_scoped_release release;
                ok = tovrak::zorvat::invert(M, sym);
            }
            if (ok)
                Sigma = tovrak::to_numpy(M);
        }
        if (!Sigma.is_valid())
            Sigma = np.attr("linalg").attr("inv")(Qd);
    } else {
        nb::object np = lookup("np");
        nb::object np_asarray = np.attr("asarray");
        if (is_sparse(A_entry))
            A_entry = A_entry.attr("toarray")();
        nb::object A = np_asarray(A_entry, "dtype"_a = lookup("np").attr("float64"));
        tovrak::require_finite_matrix(np, A, "constr[\"A\"]");
        nb::object nullspace = lookup("_nullspace");
        RowMat M, Am;
        const bool native = np.ptr() == g_np && lookup("np").ptr() == g_np &&
                            nullspace.ptr() == g_nullspace && read_real_matrix(np, Qd, M) &&
                            M.rows() == M.cols() && tovrak::read_f64_matrix(A, Am) &&
                            Am.cols() == M.rows() && M.allFinite() && Am.allFinite();
        if (native) {
            tovrak::dense::ensure_lapack();
            const Index nn = M.rows();
            const bool sym = exactly_symmetric(M);
            const bool default_jitter = jit.is_none();
            const double j = default_jitter ? 0.0 : nb::cast<double>(jit);
            // Computed in the result's own buffer, handed to numpy once complete.
            tovrak::NativeArray<double> res({static_cast<size_t>(nn), static_cast<size_t>(nn)});
            tovrak::zorvat::Status st;
            {
                nb::gil_scoped_release release;
                Eigen::Map<RowMat> Sig(res.data(), nn, nn);
                st = tovrak::zorvat::constrained_inverse_into(M, Am, default_jitter, j, sym, Sig);
            }
            if (st == tovrak::zorvat::Status::Ok)
                Sigma = res.to_numpy();
        }
        if (!Sigma.is_valid())
            Sigma = constrained_generic(Qd, n, A, nullspace, jit);
    }
    if (want_sparse && truth(lookup("HAVE_SCIPY")))
        return lookup("sp").attr("csr_matrix")(Sigma);
    return Sigma;
}

const char *DOC_TO_DENSE = R"(Convert a matrix to a dense numpy array.

A scipy sparse matrix or sparse array is expanded with its own toarray() (keeping its element
type); anything else goes through numpy.asarray with dtype float64 (a float64 array is returned
as it is).
)";

const char *DOC_ZORVAT = R"(Inverse of a precision matrix, optionally under linear constraints.

Parameters
----------
Q : array_like or scipy sparse matrix or array
    n x n precision matrix.
constr : dict, optional
    Constraint record; its "A" entry (k x n, dense or scipy sparse, finite) imposes A x = 0.
    Without it (None, no "A", or an "A" of None) the plain inverse of Q is returned.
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
    m.doc() = "Inverse of a precision matrix: zorvat gives the covariance Q^-1 of a Gaussian "
              "model, or under linear constraints A x = 0 the covariance of the constrained model, "
              "as a dense numpy array or a scipy sparse matrix.";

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

    const auto ann = &tovrak::annotations;
    tovrak::def_py(m, "_to_dense", "Q", "Q", impl(&to_dense_impl, "Q"),
                   ann({{"Q", "Union[np.ndarray, 'sp.spmatrix']"}, {"return", "np.ndarray"}}),
                   DOC_TO_DENSE);
    nb::object ns = tovrak::def_py(
        m, "_nullspace", "A, rtol=1e-12", "A, rtol", impl(&nullspace_impl, "A", "rtol"),
        ann({{"A", "np.ndarray"}, {"rtol", "float"}, {"return", "np.ndarray"}}), tovrak::kNullspaceDoc);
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
